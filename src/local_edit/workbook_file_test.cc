#include "local_edit/workbook_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fd.h"
#include "tests/support/files_fixture.h"

namespace local_edit::history {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;

struct WorkbookFile : ::testing::Test, test_support::FilesFixture {
  local_files::folder_store::Access access(const std::string& path) {
    auto checked = local_files::folder_store::validate_access(*store, "chat", path);
    EXPECT_TRUE(checked) << checked.error();
    return std::move(*checked);
  }
  std::vector<std::string> hidden_leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().find(".dalmet-") != std::string::npos) out.push_back(entry.path());
    return out;
  }
};

TEST(FileName, FinalComponentOrWholePath) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/a/Report.xlsx", "Report.xlsx"},
      {"Report.xlsx", "Report.xlsx"},
      {"/a/b/", "b"},
      {"/a/b/.", "b"},
      {"/", "/"},
      {"/a/..", "/a/.."},
      {"/a/\xff.xlsx", "\xEF\xBF\xBD.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name(c.path), c.name) << c.path;
}

TEST_F(WorkbookFile, OpenInNamesTheApplicationWhoseLockFileLiesBeside) {
  struct Case {
    std::string workbook;
    std::vector<std::string> beside;
    std::optional<std::string> application;
  } cases[] = {
      {"Report.xlsx", {"~$Report.xlsx"}, "Excel"},
      {"Report.xlsx", {"~$port.xlsx"}, "Excel"},
      {"Report.xlsx", {".~lock.Report.xlsx#"}, "LibreOffice"},
      {"Report.xlsx", {".~lock.Report.xlsx#", "~$port.xlsx"}, "Excel"},
      {"Report.xlsx", {"~$Report.xls", ".~lock.Report.xlsx", "~$eport.xlsx"}, std::nullopt},
      {"ab", {"~$"}, std::nullopt},  // a two-character name has no shortened form
      {"ab", {"~$ab"}, "Excel"},
      {"\u00e9t\u00e9.xlsx", {"~$\u00e9.xlsx"}, "Excel"},  // characters, not bytes, are dropped
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string folder = "case" + std::to_string(n++);
    write(folder + "/" + c.workbook, "x");
    for (const auto& lock : c.beside) write(folder + "/" + lock, "");
    EXPECT_EQ(open_in(at(folder + "/" + c.workbook)), c.application) << c.workbook << " in " << folder;
  }
  EXPECT_EQ(open_in("/"), std::nullopt);
}

TEST(OpenElsewhereError, NamesTheFileAndTheApplication) {
  EXPECT_EQ(open_elsewhere_error("/x/Report.xlsx", "Excel").sentence,
            "\u201cReport.xlsx\u201d is open in Excel. Ask the user to save and close it there, then try again; "
            "writing it now would collide with Excel's next save.");
}

TEST_F(WorkbookFile, ReplacementKeepsPermissionBitsAndNewFilesGetTheUmask) {
  auto kept = write("private.xlsx", "old");
  ::chmod(kept.c_str(), 0640);
  ASSERT_TRUE(replace_atomically(access(kept), kept, "new"));
  EXPECT_EQ(slurp(kept), "new");
  struct stat info;
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  mode_t mask = ::umask(022);
  ::umask(mask);
  auto fresh = at("deep/er/new.xlsx");  // the missing folders are made on the way
  ASSERT_TRUE(replace_atomically(access(fresh), fresh, "made"));
  EXPECT_EQ(slurp(fresh), "made");
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
  EXPECT_TRUE(hidden_leftovers(at("deep/er")).empty());
}

TEST_F(WorkbookFile, ALinkInsideTheFolderStaysALinkAndItsFileIsReplaced) {
  auto real = write("real/Book.xlsx", "old");
  auto link = at("Book.xlsx");
  fs::create_symlink("real/Book.xlsx", link);
  ASSERT_TRUE(replace_atomically(access(link), link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "new");
}

TEST_F(WorkbookFile, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  auto target = at("taken.xlsx");
  fs::create_directories(target + "/inside");  // a folder that is not empty cannot be renamed over
  auto result = replace_atomically(access(target), target, "new");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().sentence.starts_with("cannot replace the file: ")) << result.error();
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  EXPECT_TRUE(hidden_leftovers(root).empty());
}

// Content written as it is made may fail halfway, by its own fault or the disk's: the workbook is then
// as it was and nothing is left beside it; otherwise the pieces make the file.
TEST_F(WorkbookFile, ContentWrittenPieceByPieceReplacesTheFileOnlyWhenAllOfItIsWritten) {
  auto target = write("Book.xlsx", "old");
  const auto pieces = [](std::optional<util::Error> failure) -> Content {
    return [failure](const Put& put) -> util::Expected<void> {
      for (std::string_view piece : {"first ", "second ", "third"}) {
        if (auto done = put(piece); !done) return done;
        if (failure && piece == "second ") return std::unexpected(*failure);
      }
      return {};
    };
  };
  auto failed = replace_atomically(access(target), target,
                                   pieces(util::Error(util::ErrorKind::io, "writing the workbook failed: no")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sentence, "writing the workbook failed: no");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(hidden_leftovers(root).empty());

  ASSERT_TRUE(replace_atomically(access(target), target, pieces(std::nullopt)));
  EXPECT_EQ(slurp(target), "first second third");
  EXPECT_TRUE(hidden_leftovers(root).empty());
}

// A new workbook takes only a free place: whatever is at the path already (a file, a link, even one that
// leads nowhere, a folder) stays as it was, and nothing is left beside it.
TEST_F(WorkbookFile, CreatingNeverTakesThePlaceOfWhatIsThere) {
  write("file.xlsx", "theirs");
  fs::create_symlink("nowhere.xlsx", at("dangling.xlsx"));
  fs::create_directories(at("folder.xlsx"));
  struct Case {
    std::string name;
    bool created;
  } cases[] = {{"new.xlsx", true},
               {"sub/new.xlsx", true},
               {"file.xlsx", false},
               {"dangling.xlsx", false},
               {"folder.xlsx", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = at(c.name);
    auto put = create_exclusively(access(path), path, "ours");
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(*put, c.created);
    if (c.created) {
      EXPECT_EQ(slurp(path), "ours");
    }
  }
  EXPECT_EQ(slurp(at("file.xlsx")), "theirs");
  EXPECT_EQ(fs::read_symlink(at("dangling.xlsx")), "nowhere.xlsx");
  EXPECT_FALSE(fs::exists(at("nowhere.xlsx")));
  EXPECT_TRUE(fs::is_directory(at("folder.xlsx")));
  EXPECT_TRUE(hidden_leftovers(root).empty());
  EXPECT_TRUE(hidden_leftovers(at("sub")).empty());
}

// Another program creating the same file at the same moment: exactly one of the two gets it, and the
// loser's bytes never replace the winner's.
TEST_F(WorkbookFile, ARaceForANewFileHasOneWinner) {
  for (int round = 0; round < 100; ++round) {
    auto path = at("race" + std::to_string(round) + ".xlsx");
    auto checked = access(path);
    std::atomic<bool> go{false};
    bool theirs_created = false;
    std::thread other([&] {
      while (!go) {
      }
      platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      theirs_created = static_cast<bool>(fd);
      if (fd) {
        EXPECT_EQ(::write(fd.get(), "theirs", 6), 6);
      }
    });
    go = true;
    auto ours = create_exclusively(checked, path, "ours");
    other.join();
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_NE(*ours, theirs_created) << round;
    EXPECT_EQ(slurp(path), *ours ? "ours" : "theirs") << round;
  }
  EXPECT_TRUE(hidden_leftovers(root).empty());
}

// A file flipped between a regular file and a link to a file outside the folder, while the workbook is
// replaced over and over: the outside file is never written, and no read follows the link out.
TEST_F(WorkbookFile, AFileFlippedToALinkNeverLeadsOut) {
  test_support::TempDir outside;
  auto secret = outside.write("secret.xlsx", "secret");
  auto target = write("flip.xlsx", "start");
  auto checked = access(target);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    auto aside = at(".flip-link");
    while (!stop) {
      fs::remove(aside);
      fs::create_symlink(secret, aside);
      ::rename(aside.c_str(), target.c_str());
      std::ofstream(aside) << "plain";
      ::rename(aside.c_str(), target.c_str());
    }
  });
  for (int i = 0; i < 100; ++i) {
    (void)replace_atomically(checked, target, "written " + std::to_string(i));
    auto read = read_workbook(checked, target);
    if (read) {
      EXPECT_NE(*read, "secret");
    } else {
      EXPECT_TRUE(read.error().sentence.starts_with("access denied") ||
                  read.error().sentence.starts_with("cannot read the file"))
          << read.error();
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(slurp(secret), "secret");
}

TEST_F(WorkbookFile, ReadingRefusesWhatIsNoRegularFileWithoutWaiting) {
  auto pipe = at("pipe.xlsx");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = read_workbook(access(pipe), pipe);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().sentence, "cannot read the file: it is not a regular file");

  auto missing = at("missing.xlsx");
  auto absent = read_if_present(access(missing), missing);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(read_workbook(access(missing), missing).error().sentence.starts_with("cannot read the file: "));

  // A workbook is read whole, so a file too large to change in memory is refused before it is read; a
  // sparse file claims the size without the disk.
  auto huge = write("huge.xlsx", "PK");
  fs::resize_file(huge, kLargestWorkbookFile + 1);
  const std::string sentence =
      "cannot read the file: it is larger than 256 MB, the most a workbook changed here may be";
  auto read = read_workbook(access(huge), huge);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().sentence, sentence);
  EXPECT_EQ(read.error().kind, util::ErrorKind::too_large);
  auto present = read_if_present(access(huge), huge);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().sentence, sentence);
}

}  // namespace
}  // namespace local_edit::history
