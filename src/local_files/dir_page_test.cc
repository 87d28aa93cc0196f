/*
 * Builds real folder trees in a temporary directory and checks the pages that page_of cuts from
 * them: the edges of pages, the order and depth of the walk, and the report when it stops early or
 * meets a folder it cannot read. The helpers unwrap a successful page and reduce it to names, so a
 * case that expects an error calls page_of directly.
 */
#include "local_files/dir_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"

namespace local_files::dir_page {
namespace {

using test_support::TempDir;

std::vector<std::string> names(const DirPage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.entries) out.push_back(e.name);
  return out;
}

DirPage page(const TempDir& dir, PageRequest request, Limits limits = {}) {
  return page_of(dir.str(), request, limits).value();
}

TEST(DirPage, PagesThroughALargeFolder) {
  TempDir dir;
  for (int i = 0; i < 450; ++i) {
    char name[16];
    // Zero padding makes byte order agree with number order, so f000 comes first and offset 400
    // starts at f400.
    std::snprintf(name, sizeof name, "f%03d", i);
    dir.write(name, "");
  }
  auto first = page(dir, {});
  EXPECT_EQ(first.entries.size(), 200u);
  EXPECT_EQ(first.entries.front().name, "f000");
  EXPECT_EQ(first.remaining, 250u);
  EXPECT_EQ(first.next_offset, 200u);
  ASSERT_EQ(first.unlisted.size(), 1u);
  EXPECT_EQ(first.unlisted[0].path, dir.str());
  EXPECT_EQ(first.unlisted[0].entries, 250u);

  auto last = page(dir, {.offset = 400});
  EXPECT_EQ(last.entries.size(), 50u);
  EXPECT_EQ(last.remaining, 0u);
  EXPECT_EQ(last.next_offset, std::nullopt);
  EXPECT_TRUE(last.unlisted.empty());

  auto beyond = page(dir, {.offset = 1000});
  EXPECT_TRUE(beyond.entries.empty());
  EXPECT_EQ(beyond.next_offset, std::nullopt);
  // A limit of 0 is raised to one entry, and 5000 is lowered to the largest page size, which still
  // covers all 450 files.
  EXPECT_EQ(page(dir, {.limit = 0}).entries.size(), 1u);
  EXPECT_EQ(page(dir, {.limit = 5000}).entries.size(), 450u);
  EXPECT_EQ(page(dir, {.limit = 5000, .offset = std::numeric_limits<std::uint64_t>::max()}).entries.size(), 0u);
  EXPECT_EQ(first.to_json().dump().substr(0, 12), R"({"entries":[)");
}

TEST(DirPage, BreadthFirstSortedByBytesAndBoundedByLevels) {
  TempDir dir;
  dir.write("b/inner/deep.txt", "");
  dir.write("b/b1.txt", "");
  dir.write("a/a1.txt", "");
  dir.write("Z.txt", "");
  // The link to a folder is listed by its own name but not entered: a1.txt appears once in the
  // recursive list below, not a second time under link.
  std::filesystem::create_symlink(dir.str("a"), dir.str("link"));

  // Capital letters have lower byte values than small ones, which puts Z.txt ahead of a.
  EXPECT_EQ(names(page(dir, {})), (std::vector<std::string>{"Z.txt", "a", "b", "link"}));
  EXPECT_TRUE(page(dir, {}).unopened.empty());
  EXPECT_EQ(names(page(dir, {.recursive = true})),
            (std::vector<std::string>{"Z.txt", "a", "b", "link", "a1.txt", "b1.txt", "inner"}));
  EXPECT_EQ(names(page(dir, {.recursive = true, .max_depth = 0})),
            names(page(dir, {.recursive = true, .max_depth = 1})));
  // The third level adds deep.txt to the seven entries of the default two levels.
  EXPECT_EQ(page(dir, {.recursive = true, .max_depth = 3}).entries.size(), 8u);

  // A page that ends inside the starting folder's own entries.
  auto small = page(dir, {.recursive = true, .limit = 2});
  EXPECT_EQ(names(small), (std::vector<std::string>{"Z.txt", "a"}));
  ASSERT_EQ(small.unlisted.size(), 2u);
  EXPECT_EQ(small.unlisted[0].path, dir.str()) << "b, link, b1.txt and inner lie under no folder already shown";
  EXPECT_EQ(small.unlisted[0].entries, 4u);
  EXPECT_EQ(small.unlisted[1].path, dir.str("a"));
  EXPECT_EQ(small.unlisted[1].entries, 1u);
}

TEST(DirPage, StopsEarlyAndReportsUnopenedAndUnreadableFolders) {
  TempDir dir;
  dir.write("a/x.txt", "");
  dir.write("b/y.txt", "");
  // The start is read whatever the cap, which finds a and b. The cap of 1 is then passed, so the
  // walk stops with both still queued.
  auto stopped = page(dir, {.recursive = true}, Limits{.found_entries = 1});
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(stopped.unopened, (std::vector<std::string>{dir.str("a"), dir.str("b")}));
  // With one entry on the page only a has been shown, so b is not named although it was not opened
  // either.
  EXPECT_EQ(page(dir, {.recursive = true, .limit = 1}, Limits{.found_entries = 1}).unopened,
            std::vector<std::string>{dir.str("a")});
  EXPECT_TRUE(page(dir, {.recursive = true}).complete);

  // The start is opened as a directory, so a plain file fails there with the system's own error.
  auto file = dir.write("file.txt", "").string();
  EXPECT_EQ(page_of(file, {}).error().sentence, "could not list " + file + ": Not a directory (os error 20)");

  ::chmod(dir.str("b").c_str(), 0);
  std::optional<DirPage> partial;
  {
    // Mode bits do not keep root out of a folder, so the walk with b closed runs inside this
    // guard's scope.
    test_support::AsNobody nobody;
    partial = page(dir, {.recursive = true});
  }
  ::chmod(dir.str("b").c_str(), 0755);
  EXPECT_EQ(partial->unreadable, std::vector<std::string>{dir.str("b")});
  // b keeps its entry in the list; only y.txt inside it is missing.
  EXPECT_EQ(names(*partial), (std::vector<std::string>{"a", "b", "file.txt", "x.txt"})) << "the walk goes on";
}

}  // namespace
}  // namespace local_files::dir_page
