#include "local_files/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace beneath {
namespace {

std::string content_of(const platform::Fd& fd) {
  char buffer[64];
  ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Both ways of resolving must agree: the kernel's, and the walk that stands in where it is missing.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  test_support::TempDir dir;
  platform::Fd folder;

  void SetUp() override {
    use_component_walk(GetParam());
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
  void TearDown() override { use_component_walk(false); }
};

TEST_P(Beneath, LinksInsideAreFollowedAndNothingLeadsOut) {
  struct Case {
    std::string path;
    Links links;
    std::string content;  // empty: refused with `error`
    int error = 0;
  };
  const Case cases[] = {
      {"file.txt", Links::inside, "inside"},
      {"sub/deep.txt", Links::inside, "deep"},
      {"to_deep", Links::inside, "deep"},
      {"sub/up_to_file", Links::inside, "inside"},
      {"sub_link/deep.txt", Links::inside, "deep"},
      {"sub/../file.txt", Links::inside, "inside"},
      {"to_deep", Links::none, "", ELOOP},
      {"sub_link/deep.txt", Links::none, "", ELOOP},
      {"../outside/secret", Links::inside, "", EXDEV},
      {"sub/../../outside/secret", Links::inside, "", EXDEV},
      {"relative_out", Links::inside, "", EXDEV},
      {"absolute_out", Links::inside, "", EXDEV},
      {"sub/out_dir/secret", Links::inside, "", EXDEV},
      {"magic", Links::inside, "", EXDEV},
      {"loop_a", Links::inside, "", ELOOP},
      {"missing.txt", Links::inside, "", ENOENT},
      {"file.txt/x", Links::inside, "", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto opened = open(folder.get(), c.path, O_RDONLY, c.links);
    if (c.content.empty()) {
      ASSERT_FALSE(opened) << c.path << " opened " << content_of(*opened);
      EXPECT_EQ(opened.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(opened) << c.path << ": " << std::strerror(opened.error());
      EXPECT_EQ(content_of(*opened), c.content) << c.path;
    }
  }
}

TEST_P(Beneath, CreatesOnlyInsideAndTheFolderItselfIsEmptyText) {
  auto created = open(folder.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, Links::inside, 0600);
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "folder/sub/new.txt"));
  std::filesystem::create_symlink("../outside/planted", dir.path() / "folder/dangling_out");
  EXPECT_FALSE(open(folder.get(), "dangling_out", O_WRONLY | O_CREAT, Links::inside, 0600));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside/planted"));

  auto itself = open(folder.get(), "", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(itself);
  EXPECT_EQ(content_of(*reopen(open(folder.get(), "file.txt", O_PATH)->get(), O_RDONLY)), "inside");
}

TEST_P(Beneath, APathNamesTheHeldFileOnlyWithNoLinkOnItsWay) {
  auto base = std::filesystem::canonical(dir.path() / "folder").string();
  auto deep = open(folder.get(), "sub/deep.txt", O_PATH);
  auto sub = open(folder.get(), "sub", O_PATH);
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

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace beneath
