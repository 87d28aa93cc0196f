#include "local_files/access.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace folder_store {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::shared_ptr<FolderStore> store = FolderStore::open(dir.path() / "app").value();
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

}  // namespace
}  // namespace folder_store
