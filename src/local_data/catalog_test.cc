/*
 * Checks how a chat's attached folders turn into SQL tables: which files are found, what the
 * tables are called, and what a refresh reloads, keeps or gives up. The tests on a catalog write
 * real files below a temporary folder, attach that folder through the store, refresh, and compare
 * the listing or a query's answer. The catalog does not watch the disk, so a file or a table
 * definition changed by a test shows only after the next refresh. Plain tests beside them pin the
 * naming, the file kinds, the scratch folder names and the registry of chats, which need no files.
 */
#include "local_data/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xlsxwriter.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/confine.h"
#include "tests/support/program_store.h"
#include "tests/support/temp_dir.h"

namespace local_data {
namespace {

namespace fs = std::filesystem;
using local_files::folder_store::AttachedFolder;

// Writes a workbook whose sheets hold the given rows of texts and numbers ("=n" writes the number n).
void write_workbook(const fs::path& path,
                    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
  // A failed ASSERT returns from this helper only; the calling test goes on and then fails on the
  // tables it does not find.
  lxw_workbook* book = workbook_new(path.c_str());
  ASSERT_NE(book, nullptr);
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        const auto& cell = rows[r][c];
        // An empty text leaves the cell unwritten, so the sheet has a real gap there and not a
        // cell holding an empty string.
        if (cell.empty()) continue;
        if (cell[0] == '=') {
          // "=2" becomes the number 2, with no formula involved; text after the sign that is not a
          // number makes std::stod throw.
          worksheet_write_number(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), std::stod(cell.substr(1)),
                                 nullptr);
        } else {
          worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), cell.c_str(), nullptr);
        }
      }
    }
  }
  // libxlsxwriter writes the file only when the workbook is closed, and closing also frees it, so
  // the book and its sheets must not be used afterwards.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

// Keeps the listing's order, so a comparison with a vector checks the order of the tables as well
// as their names.
std::vector<std::string> names_of(const Catalog& catalog) {
  std::vector<std::string> out;
  for (const auto& t : catalog.tables) out.push_back(t.name);
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program opens it: its data folder and the cache that holds the catalog's scratch folders are
    // its own places.
    store = test_support::open_store_as_program({dir.path() / "program-data", dir.path() / "cache"},
                                                util::Log(dir.path() / "log"));
  }

  AttachedFolder attach(const std::string& relative) {
    fs::create_directories(dir.path() / relative);
    auto folder = store->attach("chat", dir.str(relative));
    EXPECT_TRUE(folder) << folder.error();
    return *folder;
  }

  // Passes the same scratch folder each time, so a test that wants another one calls the catalog
  // directly. A failed refresh is recorded but does not end the test; the listing returned is then
  // whatever the catalog still holds.
  Catalog refresh(const std::vector<AttachedFolder>& folders) {
    auto done = catalog.refresh(folders, dir.path() / "cache" / "chat", *store);
    EXPECT_TRUE(done) << done.error();
    return listed();
  }

  // Reads the listing without refreshing, which lets a test see what a stopped or failed refresh
  // left behind.
  Catalog listed() {
    auto listed = catalog.catalog();
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(Catalog{});
  }

  // Declared first and so destroyed last: the catalog and the store go before the folder that
  // holds their files is removed.
  test_support::TempDir dir;
  std::shared_ptr<local_files::folder_store::FolderStore> store;
  ScopeCatalog catalog;
};

TEST(CatalogNames, SlugsAndUniqueNames) {
  // A leading digit gets "t_", a text with nothing usable becomes "table", and outer underscores
  // are dropped. Lowercasing goes beyond ASCII: "İ" becomes an i followed by the combining dot
  // U+0307. The byte 0xff is not valid UTF-8 and turns into an underscore; its literal is split
  // because "b" would otherwise be read as another hex digit of the escape.
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {{"Q1 Report", "q1_report"},
               {"2024", "t_2024"},
               {"---", "table"},
               {"__Sales__ 2", "sales_2"},
               {"Straße", "straße"},
               {"ÉTÉ", "été"},
               {"İx", "i\u0307x"},
               {"a\xff"
                "b",
                "a_b"}};
  for (const auto& c : cases) EXPECT_EQ(slug(c.text), c.slug) << c.text;

  // The set is both input and output: each call adds the name it returns, which is why the same
  // request gives "sales", then "sales_2", then "sales_3".
  std::set<std::string> used;
  EXPECT_EQ(unique_name("sales", used), "sales");
  EXPECT_EQ(unique_name("sales", used), "sales_2");
  EXPECT_EQ(unique_name("sales", used), "sales_3");
  EXPECT_EQ(used, (std::set<std::string>{"sales", "sales_2", "sales_3"}));
}

TEST(CatalogNames, KindsByExtension) {
  // The extension is matched without regard to case, and a name that is nothing but an extension,
  // such as ".csv", has no kind.
  struct Case {
    const char* name;
    std::optional<DataKind> kind;
  } cases[] = {{"a.CSV", DataKind::Csv},
               {"a.tab", DataKind::Tsv},
               {"a.tsv", DataKind::Tsv},
               {"a.parquet", DataKind::Parquet},
               {"a.ndjson", DataKind::Json},
               {"a.jsonl", DataKind::Json},
               {"b.xlsm", DataKind::Spreadsheet},
               {"b.ods", DataKind::Spreadsheet},
               {".csv", std::nullopt},
               {"csv", std::nullopt},
               {"a.txt", std::nullopt},
               {"a.cs\xff", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.name), c.kind) << c.name;
}

TEST(CatalogNames, ScratchFoldersAreReadableAndNeverShared) {
  fs::path cache = "/c";
  EXPECT_EQ(scratch_dir(std::nullopt, "x").error().sentence, "cannot determine cache directory");
  auto a = scratch_dir(cache, "chat-42");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_path(), cache / "duckdb");
  EXPECT_TRUE(a->filename().string().starts_with("chat_42-")) << *a;
  EXPECT_TRUE(scratch_dir(cache, "é1")->filename().string().starts_with("_1-"));
  // The readable part replaces characters and so cannot keep two chats apart by itself; the whole
  // name must differ for different scopes yet come out the same for the same scope on each call.
  EXPECT_NE(*scratch_dir(cache, "a-b"), *scratch_dir(cache, "a.b"));
  EXPECT_EQ(*scratch_dir(cache, "a-b"), *scratch_dir(cache, "a-b"));
  EXPECT_NE(*scratch_dir(cache, "Chat"), *scratch_dir(cache, "chat"));
  // A file name on common Linux file systems holds at most 255 bytes, so a long scope has to be
  // shortened.
  EXPECT_LT(scratch_dir(cache, std::string(5000, 'x'))->filename().string().size(), 100u);
}

TEST(CatalogRegistry, OneCatalogPerScopeByBytes) {
  LocalData data;
  // Compares the pointers: asking twice must give the same object, since a chat's catalog and its
  // lock are shared through it.
  EXPECT_EQ(data.scope("a"), data.scope("a"));
  EXPECT_NE(data.scope("a"), data.scope("A"));
  EXPECT_TRUE(data.scope("empty")->catalog.catalog().value().tables.empty());
}

TEST_F(CatalogTest, FindsFilesByTheWalkRules) {
  auto folder = attach("r");
  dir.write("r/a/b.csv", "x\n1\n");
  dir.write("r/a.b.csv", "x\n1\n");
  dir.write("r/.hidden.csv", "x\n1\n");
  dir.write("r/.git/inside.csv", "x\n1\n");
  dir.write("r/~$Budget.xlsx", "lock");
  dir.write("r/notes.txt", "x");
  // Marks the depth limit: a file below four nested folders is found, one below five is not.
  dir.write("r/1/2/3/4/five.csv", "x\n1\n");
  dir.write("r/1/2/3/4/5/six.csv", "x\n1\n");
  dir.write("outside.csv", "x\n1\n");
  // Neither kind of link is followed: this one leads out of the attached folder, and the next one
  // would list a/b.csv a second time.
  fs::create_symlink(dir.path() / "outside.csv", dir.path() / "r" / "link.csv");
  fs::create_directory_symlink(dir.path() / "r" / "a", dir.path() / "r" / "linked");
  auto listing = refresh({folder});
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"a_b", "b", "five"}));
  const auto& flat = listing.tables[1];
  // The whole text is compared, so the order of the keys and the explicit nulls for a CSV file's
  // sheet, header row and range are part of what is checked.
  EXPECT_EQ(flat.to_json().dump(),
            R"({"name":"b","path":")" + dir.str("r/a/b.csv") + R"(","folderId":)" + std::to_string(folder.id) +
                R"(,"sheet":null,"format":"csv","headerRow":null,"range":null,"source":"file","rowCount":1,)"
                R"("columns":[{"name":"x","type":"BIGINT"}],"warnings":[]})");
}

// A refresh that runs out of time, or whose chat had a folder detached after its folder list was taken,
// keeps what it loaded; the next one reads on.
TEST_F(CatalogTest, RefreshStopsBetweenFilesAndTheNextOneReadsOn) {
  auto folder = attach("r");
  dir.write("r/a.csv", "x\n1\n");
  dir.write("r/b.csv", "x\n1\n");
  // With a limit of zero seconds the time is up before the first file, so nothing is loaded and
  // nothing is listed as skipped either.
  auto out_of_time =
      catalog.refresh({folder}, dir.path() / "cache" / "chat", *store, RefreshStop(std::chrono::seconds(0)));
  ASSERT_FALSE(out_of_time);
  EXPECT_EQ(out_of_time.error().sentence,
            "reading the chat's data files took longer than 0 seconds and was stopped; the files read so far stay "
            "loaded, and the next request reads on");
  EXPECT_TRUE(listed().tables.empty());
  EXPECT_TRUE(listed().skipped.empty());
  EXPECT_EQ(names_of(refresh({folder})), (std::vector<std::string>{"a", "b"}));

  // Only the stop counter comes from this registry; the catalog being refreshed is still the
  // fixture's.
  LocalData data;
  auto shared = data.scope("chat");
  // Taken before the detach, as a request does when it lists its folders. stop_refreshes then
  // changes the counter, and a refresh still holding the old value has to stop.
  const std::uint64_t seen = shared->stops;
  data.stop_refreshes("chat");
  data.stop_refreshes("another chat");
  dir.write("r/c.csv", "x\n1\n");
  auto stopped = catalog.refresh({folder}, dir.path() / "cache" / "chat", *store,
                                 RefreshStop(kRefreshLimit, &shared->stops, seen));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().sentence, kFoldersDetached);
  EXPECT_EQ(names_of(listed()), (std::vector<std::string>{"a", "b"})) << "what was loaded stays";
  // Passing the counter's present value stands for a request that listed its folders after the
  // detach, so nothing differs and c.csv is loaded.
  auto later = catalog.refresh({folder}, dir.path() / "cache" / "chat", *store,
                               RefreshStop(kRefreshLimit, &shared->stops, shared->stops));
  ASSERT_TRUE(later) << "a refresh that listed the folders after the detach runs";
  EXPECT_EQ(names_of(listed()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(data.scope("another chat")->stops, 0u) << "only a chat that has a catalog is stopped";
}

TEST_F(CatalogTest, NamesFollowPathOrderAcrossFolders) {
  auto a = attach("a");
  auto b = attach("b");
  dir.write("a/Sales.csv", "x\n1\n");
  dir.write("b/sales.csv", "x\n1\n");
  dir.write("b/sales 2.csv", "x\n1\n");
  auto listing = refresh({a, b});
  // Names are given in path order, and a space sorts before a dot. "a/Sales.csv" takes "sales",
  // "b/sales 2.csv" takes its own slug "sales_2", and "b/sales.csv" then finds both taken and gets
  // "sales_3".
  std::map<std::string, std::string> by_path;
  for (const auto& t : listing.tables) by_path[t.path] = t.name;
  EXPECT_EQ(by_path[dir.str("a/Sales.csv")], "sales");
  EXPECT_EQ(by_path[dir.str("b/sales 2.csv")], "sales_2");
  EXPECT_EQ(by_path[dir.str("b/sales.csv")], "sales_3");
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"sales", "sales_2", "sales_3"}));
}

TEST_F(CatalogTest, MoreThan500FilesOverflowUntilOneIsRemoved) {
  auto folder = attach("many");
  // Makes f000 to f500, one file more than the limit of 500; the zero-padded numbers make path
  // order equal to numeric order, so f500 is the one left out.
  for (int i = 0; i < 501; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d.csv", i);
    dir.write(name, "x\n1\n");
  }
  auto listing = refresh({folder});
  EXPECT_EQ(listing.tables.size(), 500u);
  ASSERT_EQ(listing.skipped.size(), 1u);
  EXPECT_EQ(listing.skipped[0].path, dir.str("many/f500.csv"));
  EXPECT_EQ(listing.skipped[0].reason, kTooManyFiles);

  // A file sorting first pushes the last loaded one out.
  dir.write("many/a.csv", "x\n1\n");
  listing = refresh({folder});
  EXPECT_EQ(listing.tables.size(), 500u);
  ASSERT_EQ(listing.skipped.size(), 2u);
  EXPECT_EQ(listing.skipped[0].path, dir.str("many/f499.csv"));

  // Of the 502 files two go, which leaves exactly 500: f499 and f500 must now be loaded and leave
  // the skipped list.
  fs::remove(dir.path() / "many" / "a.csv");
  fs::remove(dir.path() / "many" / "f000.csv");
  listing = refresh({folder});
  EXPECT_EQ(listing.tables.size(), 500u);
  EXPECT_TRUE(listing.skipped.empty());
}

TEST_F(CatalogTest, ReloadsOnlyWhatChanged) {
  auto folder = attach("r");
  dir.write("r/sales.csv", "x\n1\n");
  dir.write("r/other.csv", "y\n1\n");
  auto listing = refresh({folder});
  ASSERT_EQ(listing.tables.size(), 2u);
  // Every new engine makes its scratch folder: none is there again when the engine is kept.
  fs::remove_all(dir.path() / "cache" / "chat");
  dir.write("r/sales.csv", "x\n1\n2\n3\n");
  listing = refresh({folder});
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "chat")) << "same roots keep the engine";
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"other", "sales"}));
  EXPECT_EQ(listing.tables[1].row_count, 3u);

  fs::remove(dir.path() / "r" / "sales.csv");
  listing = refresh({folder});
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"other"}));
  EXPECT_FALSE(catalog.query("SELECT * FROM sales", 1)) << "the vanished file's view is dropped";

  dir.write("r/bad.parquet", "not parquet");
  listing = refresh({folder});
  ASSERT_EQ(listing.skipped.size(), 1u);
  EXPECT_EQ(listing.skipped[0].path, dir.str("r/bad.parquet"));
  EXPECT_TRUE(listing.skipped[0].reason.starts_with("cannot read it: "));
  // Nothing changed on disk between the two refreshes, so the entry must be carried over and not
  // lost because the file was not read again.
  EXPECT_EQ(refresh({folder}).skipped.size(), 1u) << "a failed file stays listed until it changes";
}

TEST_F(CatalogTest, EngineThatCannotOpenLeavesTheCatalogAsItWas) {
  auto first = attach("r");
  dir.write("r/sales.csv", "x\n1\n");
  refresh({first});
  auto second = attach("s");
  // A regular file stands where a folder is needed, so creating "blocked/chat" fails. The second
  // attached folder matters too: with unchanged roots the old engine would be kept and no scratch
  // folder made.
  dir.write("blocked", "a file where the scratch folder's parent should be");
  auto failed = catalog.refresh({first, second}, dir.path() / "blocked" / "chat", *store);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().sentence.starts_with("cannot create ")) << failed.error();
  EXPECT_EQ(catalog.roots(), std::vector<std::string>{dir.str("r")});
  EXPECT_TRUE(catalog.query("SELECT * FROM sales", 1)) << "the engine of the folders before is kept";
  EXPECT_EQ(names_of(listed()), std::vector<std::string>{"sales"});
}

// A folder inside an attached one flipped between itself and a link out while queries read below it:
// neither a table's view nor a path named in the SQL ever brings the outside file's bytes into an answer.
TEST_F(CatalogTest, FoldersSwappedForLinksNeverLeadQueriesOutside) {
  auto data = attach("data");
  fs::create_directories(dir.path() / "data" / "sub");
  fs::create_directories(dir.path() / "outside" / "sub");
  // Both files have the same name and column, so a query that followed the link would succeed and
  // show itself only by the value SECRET.
  std::ofstream(dir.path() / "data" / "sub" / "inside.csv") << "s\ninside\n";
  std::ofstream(dir.path() / "outside" / "sub" / "inside.csv") << "s\nSECRET\n";
  refresh({data});
  if (!platform::confine::available()) GTEST_SKIP() << "this kernel cannot confine the engine's threads";
  ASSERT_TRUE(catalog.confined());

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path sub = dir.path() / "data" / "sub", kept = dir.path() / "data" / "kept";
    std::error_code ignored;
    while (!done) {
      fs::rename(sub, kept, ignored);
      // The target is relative to the folder holding the link, so from data/ it leads to the
      // sibling outside/sub.
      fs::create_directory_symlink("../outside/sub", sub, ignored);
      fs::remove(sub, ignored);
      fs::rename(kept, sub, ignored);
      std::this_thread::yield();  // leave the folder in place for a moment, or no query may ever find it
    }
  });
  const std::vector<std::string> queries = {"SELECT s FROM inside",
                                            "SELECT s FROM read_csv('" + dir.str("data/sub/inside.csv") + "')"};
  // Under load the folder can be out of place for a thousand queries in a row: go on, boundedly, until some
  // were answered while it was being swapped, so the test shows the answers, not only the refusals.
  int answered = 0;
  for (int i = 0; i < 1000 || (answered == 0 && i < 20000); ++i) {
    for (const auto& sql : queries) {
      auto result = catalog.query(sql, 10);
      // A refusal is a correct outcome while the folder is out of place; only an answer with
      // outside data is a failure.
      if (!result) continue;
      ++answered;
      for (const auto& row : result->rows) EXPECT_NE(row.at(0), "SECRET") << sql;
    }
  }
  // Must be set before the join, or the swapper never ends. No ASSERT stands between the thread's
  // start and here: returning early would destroy a joinable std::thread, which terminates the
  // process.
  done = true;
  swapper.join();
  EXPECT_GT(answered, 0);
}

TEST_F(CatalogTest, WorkbooksNameTheirTablesAndFollowDefinitions) {
  auto folder = attach("w");
  // One header row and two data rows in two columns, hence the detected range A1:B3, header row 1
  // and a row count of 2.
  std::vector<std::vector<std::string>> block = {{"Name", "Units"}, {"a", "=1"}, {"b", "=2"}};
  write_workbook(dir.path() / "w" / "Q1 Report.xlsx", {{"North", block}, {"South", block}});
  write_workbook(dir.path() / "w" / "Single.xlsm", {{"Only", block}});
  auto listing = refresh({folder});
  // A workbook with several tables joins file and sheet slugs with two underscores; one with a
  // single table uses the file's slug alone.
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"q1_report__north", "q1_report__south", "single"}));
  const auto& north = listing.tables[0];
  EXPECT_EQ(north.sheet, "North");
  EXPECT_EQ(north.format, "xlsx");
  EXPECT_EQ(north.range, "A1:B3");
  EXPECT_EQ(north.header_row, 1u);
  EXPECT_EQ(north.source, "detected");
  EXPECT_EQ(north.row_count, 2u);
  EXPECT_EQ(north.columns, (std::vector<ColumnInfo>{{"Name", "VARCHAR"}, {"Units", "BIGINT"}}));
  EXPECT_EQ(listing.tables[2].format, "xlsx") << ".xlsm reports xlsx";

  std::string path = dir.str("w/Q1 Report.xlsx");
  // A definition on a sheet replaces the table detected there: "q1_report__north" disappears and
  // the given name, as the slug "targets", takes its place. The other sheet keeps its detected
  // table.
  ASSERT_TRUE(store->define_table(path, local_files::folder_store::TableDef{"North", "A1:B2", 1, "Targets"}));
  listing = refresh({folder});
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"q1_report__south", "single", "targets"}));
  auto file = catalog.file_tables((dir.path() / "w" / "." / "Q1 Report.xlsx").string(), *store);
  ASSERT_TRUE(file) << file.error();
  std::set<std::string> names;
  for (const auto& table : file->tables) names.insert(table.name);
  EXPECT_EQ(names, (std::set<std::string>{"q1_report__south", "targets"})) << "lookup ignores '.' components";
  file = catalog.file_tables(path, *store);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->definitions.size(), 1u);

  // The sheet's data ends at row 3, so A5:B9 covers only empty cells and gives no table.
  ASSERT_TRUE(store->define_table(path, local_files::folder_store::TableDef{"North", "A5:B9", 1, std::nullopt}));
  listing = refresh({folder});
  bool labelled = false;
  for (const auto& s : listing.skipped) labelled |= s.path == path + " [North A5:B9]";
  EXPECT_TRUE(labelled) << "a definition that yields no table is listed with its label";
}

}  // namespace
}  // namespace local_data
