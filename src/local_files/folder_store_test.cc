/*
 * Exercises the folder store against a real database file in a temporary directory. The fixture
 * gives each test its own store, and most checks go through the public methods: change something,
 * then list it again. One test writes to the file over a second connection to plant values the
 * store itself does not write. The last two tests need no fixture and cover failures on opening
 * and the names shown for paths.
 */
#include "local_files/folder_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/temp_dir.h"

namespace local_files::folder_store {
namespace {

// The store is opened without a set of own places, so attach skips that check here.
class FolderStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store: the store's initializer uses its path, and members are
  // destroyed in reverse order, so the connection closes first.
  test_support::TempDir dir;
  std::shared_ptr<FolderStore> store = FolderStore::open(dir.path() / "app").value();
};

TEST_F(FolderStoreTest, BlankScopesAreRefusedBeforeTheDatabase) {
  // Covers the empty text, ASCII blanks and a blank outside ASCII.
  for (std::string scope : {"", " ", "\t\n", "\xE3\x80\x80"}) {
    EXPECT_EQ(store->list(scope).error().sentence, kNoScope);
    EXPECT_EQ(store->attach(scope, "/x").error().sentence, kNoScope);
    EXPECT_EQ(store->detach(scope, 1).error().sentence, kNoScope);
    EXPECT_EQ(store->set_approval(scope, 1, ApprovalMode::automatic).error().sentence, kNoScope);
    EXPECT_EQ(store->rebind(scope, "b").error().sentence, kNoScope);
    EXPECT_EQ(store->rebind("a", scope).error().sentence, kNoScope);
  }
  // A scope with content keeps its surrounding blanks: it is used unchanged.
  ASSERT_TRUE(store->attach(" a ", "/x"));
  EXPECT_TRUE(store->list("a")->empty());
  EXPECT_EQ(store->list(" a ")->size(), 1u);
}

// These folders need not exist: attach records a path even when it names no directory.
TEST_F(FolderStoreTest, AttachNamesTheFolderAndKeepsThePathAsGiven) {
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/Users/a/Reports/", "Reports"},
      {"/Users/a/Reports", "Reports"},
      {"relative/dir", "dir"},
      {".", "."},
      {"/a/..", "/a/.."},
  };
  for (const auto& c : cases) {
    auto folder = store->attach("chat", c.path).value();
    EXPECT_EQ(folder.path, c.path);
    EXPECT_EQ(folder.name, c.name) << c.path;
    EXPECT_EQ(folder.approval_mode, ApprovalMode::manual);
    // SQLite's datetime gives "YYYY-MM-DD HH:MM:SS", which is 19 characters.
    EXPECT_EQ(folder.attached_at.size(), 19u);
  }
}

TEST_F(FolderStoreTest, AttachingAgainReturnsTheSameRowButAnotherTextIsAnotherRow) {
  auto first = store->attach("chat", "/data/Reports").value();
  // A mode other than the default shows that the second attach does not reset the row.
  ASSERT_TRUE(store->set_approval("chat", first.id, ApprovalMode::automatic));
  auto again = store->attach("chat", "/data/Reports").value();
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.attached_at, first.attached_at);
  EXPECT_EQ(again.approval_mode, ApprovalMode::automatic);
  // The name comes out the same, but the stored path differs by its last character, so the unique
  // pair does not match.
  auto slash = store->attach("chat", "/data/Reports/").value();
  EXPECT_NE(slash.id, first.id);
  // Within one second the order is by id.
  auto listed = store->list("chat").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, first.id);
  EXPECT_EQ(listed[1].id, slash.id);
  // Compares the whole text, so the order of the keys is checked along with their values.
  EXPECT_EQ(listed[0].to_json().dump(),
            R"({"id":)" + std::to_string(first.id) +
                R"(,"path":"/data/Reports","name":"Reports","approval_mode":"auto","attached_at":")" +
                first.attached_at + R"("})");
}

TEST_F(FolderStoreTest, ChangesNeverReachAnotherScope) {
  auto mine = store->attach("mine", "/m").value();
  auto theirs = store->attach("theirs", "/t").value();
  // These calls match no row and still report success, so only the other chat's list can show that
  // nothing was changed.
  EXPECT_TRUE(store->detach("mine", theirs.id));
  EXPECT_TRUE(store->set_approval("mine", theirs.id, ApprovalMode::automatic));
  EXPECT_TRUE(store->detach("mine", 987654));
  auto listed = store->list("theirs").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].approval_mode, ApprovalMode::manual);
  EXPECT_TRUE(store->detach("mine", mine.id));
  EXPECT_TRUE(store->list("mine")->empty());
}

TEST_F(FolderStoreTest, RebindMovesFoldersAndTheTargetKeepsItsOwnDuplicates) {
  EXPECT_EQ(store->rebind("a", "a").value(), 0u);
  // Both chats hold /p, and only "a" holds /q, in automatic mode. The rebind therefore moves one
  // row, /q with its id, mode and time, while a's /p is dropped in favour of b's.
  auto a_p = store->attach("a", "/p").value();
  auto a_q = store->attach("a", "/q").value();
  ASSERT_TRUE(store->set_approval("a", a_q.id, ApprovalMode::automatic));
  auto b_p = store->attach("b", "/p").value();
  EXPECT_EQ(store->rebind("a", "b").value(), 1u);
  EXPECT_TRUE(store->list("a")->empty());
  auto b = store->list("b").value();
  ASSERT_EQ(b.size(), 2u);
  auto p = std::find_if(b.begin(), b.end(), [](auto& f) { return f.path == "/p"; });
  auto q = std::find_if(b.begin(), b.end(), [](auto& f) { return f.path == "/q"; });
  EXPECT_EQ(p->id, b_p.id);
  EXPECT_EQ(q->id, a_q.id);
  EXPECT_EQ(q->approval_mode, ApprovalMode::automatic);
  EXPECT_EQ(q->attached_at, a_q.attached_at);
  // Shows that the two /p rows were distinct, without which the id check above would not tell
  // whose row survived.
  EXPECT_NE(a_p.id, b_p.id);
  EXPECT_EQ(store->rebind("empty", "b").value(), 0u);
}

TEST_F(FolderStoreTest, OnlyTheExactWordAutoIsAutomatic) {
  auto folder = store->attach("chat", "/x").value();
  sqlite3* db = nullptr;
  // A second connection, because set_approval can write only the two known words. The store reads
  // the file again at each list, so it sees the change at once.
  ASSERT_EQ(sqlite3_open((dir.path() / "app" / "folders.db").c_str(), &db), SQLITE_OK);
  for (std::string text : {"AUTO", "Auto", "auto ", "yes"}) {
    std::string sql = "UPDATE folder_attachments SET approval = '" + text + "'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(store->list("chat").value().at(0).approval_mode, ApprovalMode::manual) << text;
  }
  sqlite3_close(db);
  // The value returned by attach is a snapshot, untouched by the later updates.
  EXPECT_EQ(folder.approval_mode, ApprovalMode::manual);
}

TEST_F(FolderStoreTest, TableDefinitionsKeepOrderAndCountWhatIsForgotten) {
  TableDef sales{"Sheet1", "A1:C10", 1, "sales"};
  TableDef costs{"Sheet2", "B2:D5", 2, std::nullopt};
  ASSERT_TRUE(store->define_table("/w.xlsx", sales));
  ASSERT_TRUE(store->define_table("/w.xlsx", costs));
  auto redefined = sales;
  // Same path, sheet and range, so this replaces the first definition. The new row comes last,
  // which is why costs is expected before it.
  redefined.header_rows = 3;
  ASSERT_TRUE(store->define_table("/w.xlsx", redefined));
  EXPECT_EQ(store->table_defs("/w.xlsx").value(), (std::vector<TableDef>{costs, redefined}));
  EXPECT_TRUE(store->table_defs("/other.xlsx")->empty());
  EXPECT_EQ(store->forget_tables("/w.xlsx", "Nope").value(), 0u);
  ASSERT_TRUE(store->forget_table_at("/w.xlsx", "Sheet2", "B2:D5"));
  // Puts the forgotten definition back, so that forgetting the whole workbook has two rows to
  // count.
  ASSERT_TRUE(store->define_table("/w.xlsx", costs));
  EXPECT_EQ(store->forget_tables("/w.xlsx", std::nullopt).value(), 2u);
  EXPECT_TRUE(store->table_defs("/w.xlsx")->empty());
}

TEST(FolderStoreOpen, FailuresAreSentences) {
  EXPECT_EQ(FolderStore::open(std::nullopt).error().sentence, "cannot determine app data directory");
  test_support::TempDir dir;
  // A plain file where a parent directory is needed: creating "app" below it fails with ENOTDIR,
  // which is 20 on Linux.
  auto file = dir.write("not-a-folder", "x");
  auto failed = FolderStore::open(file / "app");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().sentence.starts_with("cannot create data dir: ")) << failed.error();
  EXPECT_TRUE(failed.error().sentence.ends_with("(os error 20)")) << failed.error();
  // Opening twice over one file works: the schema is created only when missing.
  ASSERT_TRUE(FolderStore::open(dir.path() / "app"));
  // The store of the line before is already closed, so this one finds the file and its tables in
  // place.
  ASSERT_TRUE(FolderStore::open(dir.path() / "app"));
}

// The name a sentence shows for a path: its last named component, with "." components and separators at the
// end naming nothing of their own.
TEST(DisplayName, LastNamedComponent) {
  // Where no component can be named, as in "/.", "./." or "//", the expected name is the whole
  // text, with nothing trimmed from its end.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/a/b.txt", "b.txt"},
      {"/a/newdir/.", "newdir"},
      {"/a/newdir/./", "newdir"},
      {"a/b/././", "b"},
      {"b", "b"},
      {"/", "/"},
      {"/.", "/."},
      {".", "."},
      {"./.", "./."},
      {"/a/..", "/a/.."},
      {"", ""},
      {"//", "//"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace local_files::folder_store
