#include "local_files/access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_store.h"
#include "tests/support/temp_dir.h"

namespace local_files::folder_store {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Opened as the program opens it, with its own places (outside the attached folder here).
  std::shared_ptr<FolderStore> store =
      test_support::open_store_as_program({dir.path() / "app", dir.path() / "cache"}, util::Log(dir.path() / "log"));
  std::string att = dir.str("att");

  void SetUp() override {
    dir.write("att/file.txt", "x");
    dir.write("att/sub/inner.txt", "x");
    dir.write("outside/secret", "x");
    dir.write("att-sibling/file", "x");
    std::filesystem::create_symlink(dir.path() / "outside", dir.path() / "att/link_out");
    std::filesystem::create_symlink(dir.path() / "att", dir.path() / "att_link");
    ASSERT_TRUE(store->attach("chat", att));
  }
};

TEST_F(AccessTest, PathsInsideAreAcceptedWithTheirResolvedForm) {
  struct Case {
    std::string request, resolved;
  };
  const Case cases[] = {
      {att, att},
      {att + "/", att},
      {att + "/file.txt", att + "/file.txt"},
      {att + "/sub/../file.txt", att + "/file.txt"},
      {att + "/new/deeper/file.txt", att + "/new/deeper/file.txt"},
      {dir.str("att_link") + "/sub/inner.txt", att + "/sub/inner.txt"},
      // A "." at the end names the component before it, here one that does not exist yet.
      {att + "/newdir/.", att + "/newdir"},
      {att + "/new/./deeper/././", att + "/new/deeper"},
      {att + "/.", att},
  };
  for (const auto& c : cases) {
    auto access = validate_access(*store, "chat", c.request);
    ASSERT_TRUE(access) << c.request << ": " << access.error();
    EXPECT_EQ(access->folder.path, att);
    EXPECT_EQ(access->path, c.resolved);
  }
}

TEST_F(AccessTest, PathsThatLeadOutAreRefused) {
  auto denied = [](const std::string& p) {
    return "access denied: '" + p + "' is not inside a folder attached to this chat";
  };
  struct Case {
    std::string request, error;
  };
  const Case cases[] = {
      {att + "/../outside/secret", denied(att + "/../outside/secret")},
      {att + "/link_out/secret", denied(att + "/link_out/secret")},
      {att + "/link_out/not-yet", denied(att + "/link_out/not-yet")},
      {dir.str("att-sibling/file"), denied(dir.str("att-sibling/file"))},
      {att + "/nope/../../etc/x", "invalid path: No such file or directory (os error 2)"},
      {att + "/file.txt/x", "invalid path: Not a directory (os error 20)"},
      {att + "/nope/../.", "invalid path: No such file or directory (os error 2)"},
      {"", "invalid path: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto access = validate_access(*store, "chat", c.request);
    ASSERT_FALSE(access) << c.request;
    EXPECT_EQ(access.error().sentence, c.error);
  }
  EXPECT_EQ(validate_access(*store, "other chat", att + "/file.txt").error().sentence, denied(att + "/file.txt"));
}

TEST_F(AccessTest, PathIsCheckedBeforeTheScope) {
  EXPECT_EQ(validate_access(*store, " ", att + "/nope/../x").error().sentence,
            "invalid path: No such file or directory (os error 2)");
  EXPECT_EQ(validate_access(*store, " ", att + "/file.txt").error().sentence, kNoScope);
}

TEST_F(AccessTest, EarliestAttachedFolderWinsForNestedFolders) {
  ASSERT_TRUE(store->attach("nested", att));
  ASSERT_TRUE(store->attach("nested", att + "/sub"));
  EXPECT_EQ(validate_access(*store, "nested", att + "/sub/inner.txt")->folder.path, att);
  ASSERT_TRUE(store->attach("inner-first", att + "/sub"));
  ASSERT_TRUE(store->attach("inner-first", att));
  EXPECT_EQ(validate_access(*store, "inner-first", att + "/sub/inner.txt")->folder.path, att + "/sub");
}

TEST_F(AccessTest, FolderAttachedThroughALinkContainsWhatIsUnderIt) {
  ASSERT_TRUE(store->attach("linked", dir.str("att_link")));
  auto access = validate_access(*store, "linked", att + "/file.txt");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->folder.path, dir.str("att_link"));
}

// The folders on the way are made one at a time below the attached folder; a link that leads out, or a file
// where a folder should be, ends the making with the caller's lead (or the access-denied sentence) and
// leaves nothing made outside.
TEST_F(AccessTest, MakeFoldersMakesTheMissingOnesBelowTheFolder) {
  auto access = validate_access(*store, "chat", att);
  ASSERT_TRUE(access) << access.error();
  struct Case {
    std::string relative;
    std::string failure;  // empty when the folder is made and opened
  };
  const Case cases[] = {
      {"sub", ""},
      {"new/deeper/deepest", ""},
      {"sub/new", ""},
      {"link_out/made", "access denied: '" + att + "/x' is not inside a folder attached to this chat"},
      {"sub/../../outside/made", "access denied: '" + att + "/x' is not inside a folder attached to this chat"},
      {"file.txt/made", "making: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto made = make_folders(*access, c.relative, O_RDONLY, "making: ", att + "/x");
    if (c.failure.empty()) {
      ASSERT_TRUE(made) << c.relative << ": " << made.error();
      struct stat info;
      ASSERT_EQ(::fstat(made->get(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.relative;
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "att" / c.relative)) << c.relative;
    } else {
      ASSERT_FALSE(made) << c.relative;
      EXPECT_EQ(made.error().sentence, c.failure) << c.relative;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside/made"));
}

// A folder on the way swapped for a link to outside, over and over, while folders are made below it: a
// making may fail, but nothing is ever made outside.
TEST_F(AccessTest, MakeFoldersNeverFollowsAFolderSwappedForALink) {
  auto access = validate_access(*store, "chat", att);
  ASSERT_TRUE(access) << access.error();
  const auto flip = dir.path() / "att/flip", other = dir.path() / "att/flip-other";
  std::filesystem::create_directory(flip);
  std::filesystem::create_symlink(dir.path() / "outside", other);
  std::atomic<bool> done = false;
  std::thread swapper([&] {
    for (int i = 0; !done && i < 1'000'000; ++i) {
      ASSERT_EQ(::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    }
  });
  for (int i = 0; i < 5000; ++i) {
    // A new name each time, so that every making starts with a folder missing.
    const auto relative = "flip/made" + std::to_string(i) + "/deeper";
    (void)make_folders(*access, relative, O_PATH, "making: ", att + "/" + relative);
  }
  done = true;
  swapper.join();
  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "outside"))
    outside.push_back(entry.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"secret"});
}
}  // namespace
}  // namespace local_files::folder_store
