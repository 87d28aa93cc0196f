#include "platform/replace_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace {

// What each fsync of the process synced, by identity, in order, while a test notes them.
struct Synced {
  dev_t device;
  ino_t inode;
  bool folder;
  bool operator==(const Synced&) const = default;
};
std::atomic<bool> noting_syncs{false};
std::mutex syncs_mutex;
std::vector<Synced> syncs;

}  // namespace

// Stands in for the system's fsync (the test program defines it, so put_file's calls come here): notes what
// each call syncs, then syncs it.
extern "C" int fsync(int fd) {
  static auto* const real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (struct stat info; noting_syncs && ::fstat(fd, &info) == 0) {
    std::lock_guard lock(syncs_mutex);
    syncs.push_back({info.st_dev, info.st_ino, S_ISDIR(info.st_mode)});
  }
  return real(fd);
}

namespace {

namespace fs = std::filesystem;
using platform::Put;

Synced identity_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {info.st_dev, info.st_ino, S_ISDIR(info.st_mode)};
}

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
// setuid and setgid; a new file's from the umask, or the owner's alone when asked) and no hidden file.
TEST(PutFile, ContentAndBitsForEachWay) {
  const mode_t fresh = 0666 & ~platform::current_umask();
  struct Case {
    const char* what;
    Put how;
    std::optional<mode_t> existing;  // bits of the file already there, if any
    bool want_put;
    const char* want_content;
    mode_t want_bits;
    platform::NewBits bits = platform::NewBits::usual;
  } cases[] = {
      {"replace keeps the bits", Put::replace, 0640, true, "new", 0640},
      {"replace drops setuid and setgid", Put::replace, 06750, true, "new", 0750},
      {"replace creates a new file", Put::replace, std::nullopt, true, "new", fresh},
      {"only_new creates a new file", Put::only_new, std::nullopt, true, "new", fresh},
      {"only_new leaves a file that is there", Put::only_new, 0600, false, "old", 0600},
      {"a new private file is the owner's alone", Put::only_new, std::nullopt, true, "new", 0600,
       platform::NewBits::owner_only},
      {"a private replacement keeps the bits", Put::replace, 0640, true, "new", 0640, platform::NewBits::owner_only},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const auto target = dir.path() / "book.xlsx";
    if (c.existing) {
      dir.write("book.xlsx", "old");
      fs::permissions(target, static_cast<fs::perms>(*c.existing));
    }
    platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto put = platform::put_file(folder.get(), "book.xlsx", "new", c.how, c.bits);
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

// The new file reaches the disk before it takes the name, and the folder after, so that a power cut brings
// back either the old file or the whole new one: without the folder's sync the rename itself may be lost.
TEST(PutFile, SyncsTheFileThenItsFolder) {
  for (Put how : {Put::replace, Put::only_new}) {
    test_support::TempDir dir;
    if (how == Put::replace) dir.write("book.xlsx", "old");
    platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
      std::lock_guard lock(syncs_mutex);
      syncs.clear();
    }
    noting_syncs = true;
    auto put = platform::put_file(folder.get(), "book.xlsx", "new", how);
    noting_syncs = false;
    ASSERT_TRUE(put && *put);
    std::lock_guard lock(syncs_mutex);
    const std::vector<Synced> want = {identity_of(dir.path() / "book.xlsx"), identity_of(dir.path())};
    EXPECT_EQ(syncs, want) << (how == Put::replace ? "replace" : "only_new");
  }
}

// A write the system refuses part-way (here a file-size limit, which holds whoever runs the test): the target
// keeps its old content whole and the hidden file goes.
TEST(PutFile, AWriteRefusedPartWayLeavesTheOldFileWhole) {
  test_support::TempDir dir;
  const std::string old(100, 'o');
  dir.write("book.xlsx", old);
  platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto put = platform::put_file(
      folder.get(), "book.xlsx",
      [](const platform::WritePiece& write) {
        for (int piece = 0; piece < 4; ++piece)
          if (write(std::string(2000, 'n')) != 0) return false;
        return true;
      },
      Put::replace);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().step, platform::PutStep::write);
  EXPECT_EQ(put.error().error, EFBIG);
  EXPECT_EQ(test_support::slurp(dir.path() / "book.xlsx"), old);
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
