#include "local_files/walker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace local_files::walker {
namespace {

platform::Fd open_dir(const std::string& path) {
  return platform::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> paths_below(const std::string& start, std::size_t depth, std::size_t most_open = kMostOpen,
                                     std::function<void(const Entry&)> also = {}) {
  std::vector<std::string> seen;
  Walk walk{depth, most_open,
            [&](const Entry& entry) {
              seen.emplace_back(entry.path);
              if (also) also(entry);
              return Go::on;
            },
            [&](std::string_view path, int error) {
              ADD_FAILURE() << "walk error at " << path << ": " << std::strerror(error);
              return Go::on;
            }};
  auto fd = open_dir(start);
  below(fd.get(), start, walk);
  return seen;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(Walker, DepthFirstWithFoldersBeforeTheirContentsAndLinksNeverEntered) {
  test_support::TempDir dir;
  dir.write("a/b/c/file", "x");
  dir.write("a/side", "x");
  std::filesystem::create_symlink(dir.path() / "a", dir.path() / "a/b/back");
  auto seen = paths_below(dir.str(), 10);
  auto index = [&](const std::string& relative) {
    return std::find(seen.begin(), seen.end(), dir.str() + "/" + relative) - seen.begin();
  };
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_LT(index("a/b"), index("a/b/c"));
  EXPECT_EQ(index("a/b/c") + 1, index("a/b/c/file")) << "a folder's contents follow it at once";
  EXPECT_LT(index("a/b/back"), static_cast<long>(seen.size()));
  EXPECT_TRUE(
      std::none_of(seen.begin(), seen.end(), [](const auto& p) { return p.find("back/") != std::string::npos; }));
  EXPECT_EQ(paths_below(dir.str(), 1), std::vector<std::string>{dir.str() + "/a"});
}

// A tree deeper than the descriptors a process may open, walked with a few handles and without running out.
TEST(Walker, DeepTreeUnderALowDescriptorLimit) {
  test_support::TempDir dir;
  std::string deep = dir.str();
  for (int level = 0; level < 60; ++level) {
    deep += "/d";
    std::filesystem::create_directory(deep);
    std::ofstream(deep + "/f");
  }
  const std::size_t base = open_descriptors();
  std::size_t most = 0;
  auto seen = paths_below(dir.str(), 100, 4, [&](const Entry&) { most = std::max(most, open_descriptors()); });
  EXPECT_EQ(seen.size(), 120u);
  EXPECT_LE(most, base + 4 + 1) << "the walk's own handles, and the one that lists them";

  // In a child with a descriptor limit far below the depth: the whole tree is still walked.
  pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::size_t count = 0;
    Walk walk{100, kMostOpen,
              [&](const Entry&) {
                ++count;
                return Go::on;
              },
              [](std::string_view, int) { return Go::stop; }};
    auto fd = open_dir(dir.str());
    bool finished = below(fd.get(), dir.str(), walk);
    ::_exit(finished && count == 120 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Walker, WhatVanishesOrIsReplacedDuringTheWalkIsSkipped) {
  test_support::TempDir dir;
  for (const char* name : {"a", "b", "c"}) dir.write(std::string("top/") + name + "/inner/file", "x");
  dir.write("elsewhere/inner/secret", "x");
  // Entries are visited in the file system's order: whichever folder comes first removes the others.
  bool removed = false;
  auto seen = paths_below(dir.str("top"), 10, 2, [&](const Entry& entry) {
    if (removed || entry.depth != 1) return;
    removed = true;
    for (const char* name : {"a", "b", "c"}) {
      if (entry.name != name) std::filesystem::remove_all(dir.path() / "top" / name);
    }
  });
  // The names were read before they went: they are still produced, but not entered, and raise no error.
  EXPECT_EQ(seen.size(), 5u);

  // With one handle to spare the walk closes shallow folders and opens them again on the way back; a
  // folder replaced meanwhile is not the one it was reading, and nothing of the replacement is shown, even
  // where the replacement holds the very names the old folder had (the folder read on is never the old one).
  dir.write("top2/x/p/d/file", "x");
  dir.write("top2/x/q/d/file", "x");
  dir.write("replacement/p/secret", "x");
  dir.write("replacement/q/secret", "x");
  bool swapped = false;
  auto after = paths_below(dir.str("top2"), 10, 3, [&](const Entry& entry) {
    if (swapped || entry.name != "file") return;
    swapped = true;
    std::filesystem::rename(dir.path() / "top2/x", dir.path() / "moved");
    std::filesystem::rename(dir.path() / "replacement", dir.path() / "top2/x");
  });
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const auto& p) {
    return p.find("secret") != std::string::npos;
  })) << ::testing::PrintToString(after);
  EXPECT_EQ(after.size(), 4u) << "top2/x and the branch walked before the swap: " << ::testing::PrintToString(after);
}

TEST(Walker, ReadFolderGivesOwnTypes) {
  test_support::TempDir dir;
  dir.write("f/file", "x");
  std::filesystem::create_directory(dir.path() / "f/sub");
  std::filesystem::create_symlink(dir.path() / "f/sub", dir.path() / "f/link");
  auto fd = open_dir(dir.str("f"));
  auto children = read_folder(fd.get(), nullptr).value();
  std::map<std::string, bool> types;
  for (const auto& child : children) types[child.name] = child.is_dir;
  EXPECT_EQ(types, (std::map<std::string, bool>{{"file", false}, {"link", false}, {"sub", true}}));
}

}  // namespace
}  // namespace local_files::walker
