#include "local_edit/workbook_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "package/zip_package.h"
#include "platform/app_dirs.h"
#include "tests/support/files_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/workbook_bytes.h"

namespace local_edit {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;

// The folder asks before every change; while the question is shown, `meanwhile` changes the world, and
// then the user allows.
struct WorldChangesWhileAsked : ::testing::Test, test_support::FilesFixture {
  local_edit::Services editing{services, platform::AppDirs{dir.path() / "app", {}}};
  std::function<void()> meanwhile = [] {};

  WorldChangesWhileAsked() : test_support::FilesFixture(hooks(this)) {
    store->set_approval("chat", folder.id, local_files::folder_store::ApprovalMode::manual).value();
  }
  static platform::HeadlessShell::Hooks hooks(WorldChangesWhileAsked* self) {
    platform::HeadlessShell::Hooks h;
    h.dialog = [self](const platform::MessageDialog&) -> std::optional<bool> {
      self->meanwhile();
      return true;
    };
    return h;
  }
  bool history_is_empty() {
    auto root = dir.path() / "app" / "edit-history";
    return !fs::exists(root) || fs::is_empty(root);
  }
  // The command's failure, or none when it succeeded.
  template <class T>
  std::optional<util::Error> failure_of(platform::Task<util::Expected<T>> task) {
    auto done = test_support::run_task(shell->runtime(), std::move(task));
    if (done) return std::nullopt;
    return done.error();
  }
  static std::vector<new_workbook::NewSheet> one_sheet() {
    return {{"Data", {{nlohmann::json(1), nlohmann::json(2)}}, true}};
  }
};

// Whatever the change, the answer holds for the folder that was asked about: once a link to a folder
// outside took its place, nothing outside is written and nothing is recorded.
TEST_F(WorldChangesWhileAsked, AFolderSwappedForALinkIsNotTouched) {
  const std::string book = test_support::workbook_bytes({{"Plan", ""}, {"Notes", ""}});
  const std::string path = at("sub/Budget.xlsx");
  struct Case {
    std::string what;
    std::function<std::optional<util::Error>()> change;
  } cases[] = {
      {"add", [&] { return failure_of(cmd_add_sheet(editing, "chat", path, "Q3")); }},
      {"rename", [&] { return failure_of(cmd_rename_sheet(editing, "chat", path, "Notes", "Remarks")); }},
      {"new workbook",
       [&] { return failure_of(cmd_write_workbook(editing, "chat", at("sub/New.xlsx"), one_sheet())); }},
  };
  meanwhile = [this] {
    fs::rename(at("sub"), at("sub.aside"));
    fs::create_symlink(dir.path() / "outside", at("sub"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("sub/Budget.xlsx", book);
    const auto outside = dir.write("outside/Budget.xlsx", book);
    auto failure = c.change();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, util::ErrorKind::denied) << *failure;
    EXPECT_EQ(slurp(outside), book);
    EXPECT_EQ(slurp(at("sub.aside/Budget.xlsx")), book);
    EXPECT_FALSE(fs::exists(dir.path() / "outside/New.xlsx"));
    EXPECT_FALSE(fs::exists(at("sub.aside/New.xlsx")));
    EXPECT_TRUE(history_is_empty());
    fs::remove(at("sub"));
    fs::remove_all(at("sub.aside"));
  }
}

// A sheet change reads its workbook's file and package once, for the change, the sheet names it answers
// with and the history's copy; a new workbook reads none.
TEST_F(WorldChangesWhileAsked, AChangeReadsItsFileAndPackageOnce) {
  write("Budget.xlsx", test_support::workbook_bytes({{"Plan", ""}, {"Notes", ""}}));
  const std::string path = at("Budget.xlsx");
  struct Case {
    std::string what;
    std::function<std::optional<util::Error>()> change;
    std::uint64_t reads;
  } cases[] = {
      {"add", [&] { return failure_of(cmd_add_sheet(editing, "chat", path, "Q3")); }, 1},
      {"user's add", [&] { return failure_of(cmd_user_add_sheet(editing, "chat", path, "Q4")); }, 1},
      {"rename", [&] { return failure_of(cmd_rename_sheet(editing, "chat", path, "Notes", "Remarks")); }, 1},
      {"new workbook", [&] { return failure_of(cmd_write_workbook(editing, "chat", at("New.xlsx"), one_sheet())); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = package::read_counts();
    auto failure = c.change();
    const auto after = package::read_counts();
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(after.files - before.files, c.reads);
    EXPECT_EQ(after.packages - before.packages, c.reads);
  }
}

// A file that appears at the path while the user is asked is kept, and the new workbook is not written.
TEST_F(WorldChangesWhileAsked, ANewWorkbookNeverReplacesAFileThatAppeared) {
  meanwhile = [this] { write("New.xlsx", "theirs"); };
  auto failure = failure_of(cmd_write_workbook(editing, "chat", at("New.xlsx"), one_sheet()));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->sentence, "New.xlsx appeared while it was being written; nothing was changed");
  EXPECT_EQ(slurp(at("New.xlsx")), "theirs");
  EXPECT_TRUE(history_is_empty());
}

}  // namespace
}  // namespace local_edit
