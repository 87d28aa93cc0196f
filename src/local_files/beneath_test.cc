#include "local_files/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "local_files/own_places.h"
#include "tests/support/temp_dir.h"

namespace local_files::beneath {
namespace {

std::string content_of(const platform::Fd& fd) {
  char buffer[64];
  ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The roads an open takes: the kernel's openat2; the name-by-name walk that stands in where it is missing;
// and the same walk judging each folder on the way against the program's own places, as every open in the
// program does.
enum class Road { kernel, walk, program };

// All roads must agree.
class Beneath : public ::testing::TestWithParam<Road> {
 protected:
  test_support::TempDir dir;
  platform::Fd folder;
  own_places::OwnPlaces own{{dir.str("own")}};

  void SetUp() override {
    dir.write("own/folders.db", "x");
    own.refresh();
    dir.write("outside/secret", "SECRET");
    dir.write("folder/file.txt", "inside");
    dir.write("folder/sub/deep.txt", "deep");
    auto at = [&](const char* name) { return dir.path() / "folder" / name; };
    std::filesystem::create_symlink("sub/deep.txt", at("to_deep"));
    std::filesystem::create_symlink("../file.txt", at("sub/up_to_file"));
    std::filesystem::create_symlink("sub", at("sub_link"));
    std::filesystem::create_symlink("../outside/secret", at("relative_out"));
    std::filesystem::create_symlink(dir.path() / "outside/secret", at("absolute_out"));
    std::filesystem::create_symlink("../../outside", at("sub/out_dir"));
    std::filesystem::create_symlink("/proc/self/root/etc/hostname", at("magic"));
    std::filesystem::create_symlink("loop_b", at("loop_a"));
    std::filesystem::create_symlink("loop_a", at("loop_b"));
    folder = platform::Fd(::open(dir.str("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
  }

  std::expected<platform::Fd, int> open_below(std::string_view path, int flags, Links links = Links::inside,
                                              mode_t mode = 0) {
    return open(folder.get(), path, flags, links, mode, GetParam() == Road::program ? &own : nullptr,
                GetParam() == Road::walk ? Walk::by_name : Walk::kernel_first);
  }
  // Whether `fd` holds the very object that `relative` below the folder names itself (a link as the link).
  bool holds(const platform::Fd& fd, const std::string& relative) {
    struct stat held, named;
    return ::fstat(fd.get(), &held) == 0 && ::lstat((dir.path() / "folder" / relative).c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }
};

TEST_P(Beneath, LinksInsideAreFollowedAndNothingLeadsOut) {
  struct Case {
    std::string path;
    int flags;
    Links links;
    std::string opens;  // what it opens, named below the folder without a link; empty: refused with `error`
    int error = 0;
  };
  const Case cases[] = {
      {"file.txt", O_RDONLY, Links::inside, "file.txt"},
      {"sub/deep.txt", O_RDONLY, Links::inside, "sub/deep.txt"},
      {"to_deep", O_RDONLY, Links::inside, "sub/deep.txt"},
      {"sub/up_to_file", O_RDONLY, Links::inside, "file.txt"},
      {"sub_link/deep.txt", O_RDONLY, Links::inside, "sub/deep.txt"},
      {"sub/../file.txt", O_RDONLY, Links::inside, "file.txt"},
      {"to_deep", O_RDONLY, Links::none, "", ELOOP},
      {"sub_link/deep.txt", O_RDONLY, Links::none, "", ELOOP},
      {"../outside/secret", O_RDONLY, Links::inside, "", EXDEV},
      {"sub/../../outside/secret", O_RDONLY, Links::inside, "", EXDEV},
      {"relative_out", O_RDONLY, Links::inside, "", EXDEV},
      {"absolute_out", O_RDONLY, Links::inside, "", EXDEV},
      {"sub/out_dir/secret", O_RDONLY, Links::inside, "", EXDEV},
      {"magic", O_RDONLY, Links::inside, "", EXDEV},
      {"loop_a", O_RDONLY, Links::inside, "", ELOOP},
      {"missing.txt", O_RDONLY, Links::inside, "", ENOENT},
      {"file.txt/x", O_RDONLY, Links::inside, "", ENOTDIR},
      // O_PATH with O_NOFOLLOW: a link named last is opened as itself, wherever it points; one on the way
      // is still followed, and still only inside.
      {"to_deep", O_PATH | O_NOFOLLOW, Links::inside, "to_deep"},
      {"sub_link", O_PATH | O_NOFOLLOW, Links::inside, "sub_link"},
      {"relative_out", O_PATH | O_NOFOLLOW, Links::inside, "relative_out"},
      {"absolute_out", O_PATH | O_NOFOLLOW, Links::inside, "absolute_out"},
      {"sub_link", O_PATH | O_NOFOLLOW, Links::none, "sub_link"},
      {"sub_link/up_to_file", O_PATH | O_NOFOLLOW, Links::inside, "sub/up_to_file"},
      {"sub/out_dir/secret", O_PATH | O_NOFOLLOW, Links::inside, "", EXDEV},
      {"file.txt", O_PATH | O_NOFOLLOW, Links::inside, "file.txt"},
      // O_NOFOLLOW alone: a link named last is refused, one on the way followed.
      {"to_deep", O_RDONLY | O_NOFOLLOW, Links::inside, "", ELOOP},
      {"sub_link/deep.txt", O_RDONLY | O_NOFOLLOW, Links::inside, "sub/deep.txt"},
      // O_PATH alone follows a link named last as any open does.
      {"to_deep", O_PATH, Links::inside, "sub/deep.txt"},
      {"sub_link", O_PATH, Links::inside, "sub"},
      {"relative_out", O_PATH, Links::inside, "", EXDEV},
      {"to_deep", O_PATH, Links::none, "", ELOOP},
      // O_DIRECTORY through a link: to a folder inside it opens, to a file it is no folder, out it is refused.
      {"sub_link", O_RDONLY | O_DIRECTORY, Links::inside, "sub"},
      {"sub_link/", O_RDONLY | O_DIRECTORY, Links::inside, "sub"},
      {"to_deep", O_RDONLY | O_DIRECTORY, Links::inside, "", ENOTDIR},
      {"sub/out_dir", O_RDONLY | O_DIRECTORY, Links::inside, "", EXDEV},
      {"sub_link", O_RDONLY | O_DIRECTORY, Links::none, "", ELOOP},
  };
  for (const auto& c : cases) {
    auto opened = open_below(c.path, c.flags, c.links);
    const std::string row = c.path + " flags " + std::to_string(c.flags);
    if (c.opens.empty()) {
      ASSERT_FALSE(opened) << row << " opened " << content_of(*opened);
      EXPECT_EQ(opened.error(), c.error) << row << ": " << std::strerror(opened.error());
    } else {
      ASSERT_TRUE(opened) << row << ": " << std::strerror(opened.error());
      EXPECT_TRUE(holds(*opened, c.opens)) << row << " opened something else than " << c.opens;
    }
  }
  EXPECT_EQ(content_of(*open_below("to_deep", O_RDONLY)), "deep");
}

TEST_P(Beneath, CreatesOnlyInsideAndTheFolderItselfIsEmptyText) {
  auto created = open_below("sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, Links::inside, 0600);
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "folder/sub/new.txt"));
  std::filesystem::create_symlink("../outside/planted", dir.path() / "folder/dangling_out");
  EXPECT_FALSE(open_below("dangling_out", O_WRONLY | O_CREAT, Links::inside, 0600));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside/planted"));

  auto itself = open_below("", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(itself);
  EXPECT_EQ(content_of(*reopen(open_below("file.txt", O_PATH)->get(), O_RDONLY)), "inside");
}

TEST_P(Beneath, APathNamesTheHeldFileOnlyWithNoLinkOnItsWay) {
  auto base = std::filesystem::canonical(dir.path() / "folder").string();
  auto deep = open_below("sub/deep.txt", O_PATH);
  auto sub = open_below("sub", O_PATH);
  ASSERT_TRUE(deep && sub);
  struct Case {
    std::string path;
    int fd;
    bool names;
  };
  const Case cases[] = {
      {base + "/sub/deep.txt", deep->get(), true},       {base + "/sub", sub->get(), true},
      {base + "/sub_link/deep.txt", deep->get(), false},  // the same file, but through a link
      {base + "/to_deep", deep->get(), false},           {base + "/file.txt", deep->get(), false},
      {base + "/sub/deep.txt", sub->get(), false},       {"sub/deep.txt", deep->get(), false},  // relative
  };
  for (const auto& c : cases) EXPECT_EQ(names_file(c.path, c.fd), c.names) << c.path;

  // Swapped after it was opened: the name now holds another file, then nothing.
  dir.write("folder/sub/other.txt", "other");
  std::filesystem::rename(dir.path() / "folder/sub/other.txt", dir.path() / "folder/sub/deep.txt");
  EXPECT_FALSE(names_file(base + "/sub/deep.txt", deep->get()));
  std::filesystem::remove(dir.path() / "folder/sub/deep.txt");
  EXPECT_FALSE(names_file(base + "/sub/deep.txt", deep->get()));
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, Beneath, ::testing::Values(Road::kernel, Road::walk, Road::program),
                         [](const auto& info) {
                           return info.param == Road::kernel ? "Openat2"
                                  : info.param == Road::walk ? "ComponentWalk"
                                                             : "ComponentWalkJudgingOwnPlaces";
                         });

}  // namespace
}  // namespace local_files::beneath
