#include "platform/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Put;

std::vector<std::string> hidden_leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".dalmet-") != std::string::npos) out.push_back(entry.path());
  return out;
}

mode_t bits_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(TemporaryName, HiddenUniqueAndWithinTheNameLimit) {
  auto first = platform::temporary_name("Budget.xlsx"), second = platform::temporary_name("Budget.xlsx");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with(".Budget.xlsx.dalmet-")) << first;
  EXPECT_TRUE(first.ends_with(".tmp"));
  EXPECT_EQ(first.size(), std::string(".Budget.xlsx.dalmet-").size() + 32 + 4);
  EXPECT_LE(platform::temporary_name(std::string(250, 'x') + ".xlsx").size(), 255u);
  // Cut at a character boundary: "é" is two bytes, and half of one would be invalid UTF-8 in the name.
  const auto cut = platform::temporary_name(std::string(1, 'x') + [] {
    std::string e;
    for (int i = 0; i < 120; ++i) e += "\xC3\xA9";
    return e;
  }());
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.find("\xEF\xBF\xBD"), std::string::npos) << "a character was cut in half";
}

// What each way of putting a file leaves behind: the content, the permission bits (the target's own, less
// setuid and setgid; a new file's from the umask) and no hidden file.
TEST(PutFile, ContentAndBitsForEachWay) {
  const mode_t fresh = 0666 & ~platform::current_umask();
  struct Case {
    const char* what;
    Put how;
    std::optional<mode_t> existing;  // bits of the file already there, if any
    bool want_put;
    const char* want_content;
    mode_t want_bits;
  } cases[] = {
      {"replace keeps the bits", Put::replace, 0640, true, "new", 0640},
      {"replace drops setuid and setgid", Put::replace, 06750, true, "new", 0750},
      {"replace creates a new file", Put::replace, std::nullopt, true, "new", fresh},
      {"only_new creates a new file", Put::only_new, std::nullopt, true, "new", fresh},
      {"only_new leaves a file that is there", Put::only_new, 0600, false, "old", 0600},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const auto target = dir.path() / "book.xlsx";
    if (c.existing) {
      dir.write("book.xlsx", "old");
      fs::permissions(target, static_cast<fs::perms>(*c.existing));
    }
    platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto put = platform::put_file(folder.get(), "book.xlsx", "new", c.how);
    ASSERT_TRUE(put) << c.what << ": " << put.error().error;
    EXPECT_EQ(*put, c.want_put) << c.what;
    EXPECT_EQ(test_support::slurp(target), c.want_content) << c.what;
    EXPECT_EQ(bits_of(target), c.want_bits) << c.what;
    EXPECT_TRUE(hidden_leftovers(dir.path()).empty()) << c.what;
  }
}

// A target that cannot be replaced (a folder with something in it) fails at the last step, with the
// hidden file gone and the folder untouched.
TEST(PutFile, AFailedReplacementLeavesNothingBehind) {
  test_support::TempDir dir;
  dir.write("book.xlsx/inside", "kept");
  platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto put = platform::put_file(folder.get(), "book.xlsx", "new", Put::replace);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().step, platform::PutStep::replace);
  EXPECT_EQ(test_support::slurp(dir.path() / "book.xlsx" / "inside"), "kept");
  EXPECT_TRUE(hidden_leftovers(dir.path()).empty());
}

// Content that fails after writing part of itself: the target keeps its old content and the hidden file goes;
// the failure is the content's own, not an error of the system.
TEST(PutFile, ContentThatFailsPartWayLeavesTheTarget) {
  test_support::TempDir dir;
  dir.write("book.xlsx", "old");
  platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto put = platform::put_file(
      folder.get(), "book.xlsx", [](const platform::WritePiece& write) { return write("half") == 0 && false; },
      Put::replace);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().step, platform::PutStep::content);
  EXPECT_EQ(test_support::slurp(dir.path() / "book.xlsx"), "old");
  EXPECT_TRUE(hidden_leftovers(dir.path()).empty());
}

// A link at the name is replaced by the file, never written through: the file it led to stays as it was.
TEST(PutFile, ALinkAtTheNameIsReplacedNotFollowed) {
  test_support::TempDir dir, outside;
  const auto secret = outside.write("secret", "secret");
  fs::create_symlink(secret, dir.path() / "book.xlsx");
  platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (Put how : {Put::only_new, Put::replace}) (void)platform::put_file(folder.get(), "book.xlsx", "new", how);
  EXPECT_EQ(test_support::slurp(secret), "secret");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "book.xlsx"));
  EXPECT_EQ(test_support::slurp(dir.path() / "book.xlsx"), "new");
}

}  // namespace
