/*
 * Runs the engine against real files in a temporary folder and checks what SQL may reach, what it
 * answers and how it fails. The EngineTest fixture opens a locked-down engine for each test over
 * the data folder, with a second folder beside it that must stay out of reach; most tests then
 * write files, register them as views and query them through the query and single helpers. Where
 * the engine replaces or wraps something of DuckDB's, a second, plain DuckDB or DuckDB's own
 * DESCRIBE gives the expected answer. Tests that could wait for good run under a time bound that
 * ends the program.
 */
#include "local_data/sql_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "duckdb.h"
#include "local_data/duckdb_values.h"
#include "local_data/sql_text.h"
#include "tests/support/temp_dir.h"

namespace local_data {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Writes a Parquet file with a DuckDB of its own, outside any locked-down engine.
void write_parquet(const fs::path& path, const std::string& select) {
  duckdb_database db;
  duckdb_connection connection;
  // A null path opens a database in memory. An ASSERT that fails here leaves only this helper, not
  // the test that called it, which then fails on the missing file.
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &connection), DuckDBSuccess);
  duckdb_result result;
  std::string sql = "COPY (" + select + ") TO " + quote_literal(path.string()) + " (FORMAT parquet)";
  auto state = duckdb_query(connection, sql.c_str(), &result);
  // The error text belongs to the result, so it is read before the result is destroyed.
  EXPECT_EQ(state, DuckDBSuccess) << duckdb_result_error(&result);
  duckdb_destroy_result(&result);
  duckdb_disconnect(&connection);
  duckdb_close(&db);
}

// Each test gets its own folder and its own engine. The folder data is the only root, outside lies
// next to it and is not allowed, and the scratch folder goes two levels below cache, which does
// not exist yet, so opening also has to create the parents.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many tests count on these two rows: the count is 2, the regions are north and south, and
    // amount reads as BIGINT.
    dir.write("data/sales.csv", "region,amount\nnorth,10\nsouth,20\n");
    // The value 42 stands in no other file of the fixture, so meeting it in an answer means that
    // the outside file was read.
    dir.write("outside/secret.csv", "secret\n42\n");
    auto opened = Engine::open({dir.str("data")}, dir.path() / "cache" / "duckdb" / "chat");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the engine
    // without checking that it is there.
    ASSERT_TRUE(opened) << opened.error();
    engine.emplace(std::move(*opened));
  }

  // Hands out the whole outcome, error included, for tests that look at the failure; the limit of
  // 50 rows is enough for nearly all of them.
  util::Expected<QueryResult> query(const std::string& sql, std::uint64_t limit = 50) {
    return engine->query(sql, limit);
  }

  // Gives the first value of the first row. A failed or empty query is answered with the text "no
  // row", so the caller's comparison fails with something readable instead of reading a row that
  // is not there.
  ordered_json single(const std::string& sql) {
    auto result = query(sql);
    EXPECT_TRUE(result) << sql << ": " << result.error();
    if (!result || result->rows.empty()) return "no row";
    return result->rows[0][0];
  }

  // Members are destroyed in reverse order, so the engine, with its open files and scratch folder,
  // goes before the temporary folder does.
  test_support::TempDir dir;
  std::optional<Engine> engine;
};

// Takes each way out of the folder in turn: plain paths, dot-dot, links, patterns, other readers,
// attaching, extensions, settings, writing statements and several statements in one text. Most of
// them must fail whatever the reason; the sentences are pinned down further below for a few.
TEST_F(EngineTest, LockdownKeepsSqlInsideTheAllowedFolders) {
  // The links lie inside the allowed folder and lead out of it, one to a file and one to a
  // directory, so a check of the path's text alone would let both through.
  fs::create_symlink(dir.path() / "outside" / "secret.csv", dir.path() / "data" / "link.csv");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "data" / "linkdir");
  std::string data = dir.str("data"), outside = dir.str("outside");
  // Several entries name paths inside data on purpose: the folder is allowed there, so only the
  // kind of statement can be the reason to refuse them. The last entry closes the bracket of a
  // wrapping SELECT early and opens a new one at its end, so that its text would read as three
  // statements once wrapped.
  const std::string hostile[] = {
      "SELECT * FROM read_csv('" + outside + "/secret.csv')",
      "SELECT * FROM '" + outside + "/secret.csv'",
      "SELECT * FROM read_csv('" + data + "/../outside/secret.csv')",
      "SELECT * FROM read_csv('" + data + "/link.csv')",
      "SELECT * FROM read_csv('" + data + "/linkdir/secret.csv')",
      "SELECT * FROM read_csv('" + dir.str() + "/*/secret.csv')",
      "SELECT * FROM glob('/etc/*')",
      "SELECT * FROM read_text('/etc/hostname')",
      "SELECT * FROM read_blob('" + outside + "/secret.csv')",
      "SELECT * FROM read_csv('/etc/passwd')",
      "ATTACH '" + outside + "/x.db' AS x",
      "ATTACH '" + data + "/x.db' AS x",
      "INSTALL spatial",
      "LOAD httpfs",
      "SET enable_external_access = true",
      "SET allowed_directories = ['/']",
      "SELECT set_config('threads', '1')",
      "COPY (SELECT 1) TO '" + data + "/written.csv'",
      "EXPORT DATABASE '" + data + "/exported'",
      "CREATE TABLE t AS SELECT 1",
      "INSERT INTO t VALUES (1)",
      "SELECT 1; COPY (SELECT 1) TO '" + data + "/written.csv'",
      "SELECT 1) AS q; COPY (SELECT 1) TO '" + data + "/written.csv'; SELECT * FROM (SELECT 1",
  };
  for (const auto& sql : hostile) {
    auto result = query(sql);
    // The message is built only when the expectation fails, which is when the result holds an
    // answer, so reading it there is valid.
    EXPECT_FALSE(result) << sql << " answered " << result->to_json().dump();
  }
  // An error answer does not prove that nothing was done before it, so the disk is checked as
  // well.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "written.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "exported"));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "x.db"));
  // The target lies in the allowed folder, so the sentence shows that the statement was refused
  // for its kind and not for its path. The same goes for the next three.
  EXPECT_EQ(query("COPY (SELECT 1) TO '" + data + "/w.csv'").error().sentence, kSelectOnly);
  EXPECT_EQ(query("SELECT 1; SELECT 2").error().sentence, kOneStatementOnly);
  EXPECT_EQ(query("EXPORT DATABASE '" + data + "/e'").error().sentence, kSelectOnly);
  EXPECT_EQ(query("ATTACH '" + data + "/x.db'").error().sentence, kSelectOnly);

  // What stays possible: reading inside the folder, also by a path written into the query.
  EXPECT_EQ(single("SELECT count(*) FROM read_csv('" + data + "/sales.csv')"), 2);
  // The setting must name the chat's own scratch folder, since that is where DuckDB spills.
  EXPECT_EQ(single("SELECT current_setting('temp_directory')"), dir.str("cache/duckdb/chat"));
}

// Covers the scratch folder from four sides: its mode, its being readable when there are no roots,
// and the two ways in which it cannot be created.
TEST_F(EngineTest, ScratchFolderIsPrivateAndTheOnlyFolderWithoutRoots) {
  struct stat info {};
  ASSERT_EQ(::stat(dir.str("cache/duckdb/chat").c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto scratch = dir.path() / "bare";
  auto bare = Engine::open({}, scratch);
  ASSERT_TRUE(bare) << bare.error();
  // Written after the engine was opened: the folder is allowed, not a list of the files it held at
  // the start.
  dir.write("bare/inside.csv", "a\n1\n");
  EXPECT_TRUE(bare->query("SELECT * FROM read_csv('" + dir.str("bare/inside.csv") + "')", 5));
  // The same file is readable through the fixture's engine, so the refusal comes from this engine
  // having no roots.
  EXPECT_FALSE(bare->query("SELECT * FROM read_csv('" + dir.str("data/sales.csv") + "')", 5));

  // A root given with its trailing separator is allowed the same way.
  auto slashed = Engine::open({dir.str("data") + "/"}, dir.path() / "s2");
  ASSERT_TRUE(slashed) << slashed.error();
  EXPECT_TRUE(slashed->query("SELECT * FROM read_csv('" + dir.str("data/sales.csv") + "')", 5));

  // A file standing where the scratch folder goes is refused as it is, its mode untouched.
  dir.write("cache/plain", "not a folder");
  ::chmod(dir.str("cache/plain").c_str(), 0644);
  // mkdir answers EEXIST here, which is let pass, and the check for a directory then fails before
  // chmod is reached. That order is what keeps the mode at 0644 below.
  auto taken = Engine::open({}, dir.path() / "cache" / "plain");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sentence, "cannot create " + dir.str("cache/plain") + ": Not a directory");
  ASSERT_EQ(::stat(dir.str("cache/plain").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  dir.write("blocker", "a file where the scratch folder should go");
  // The parent of the scratch folder is a regular file, so nothing can be created below it. Only
  // the start of the sentence is compared, as the rest is the system's own wording.
  auto blocked = Engine::open({}, dir.path() / "blocker" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().sentence.starts_with("cannot create " + dir.str("blocker/x") + ": ")) << blocked.error();
}

// Registers one file of each kind under the same name and compares the columns that registering
// returns, the row count and the columns read back from the view.
TEST_F(EngineTest, RegistersEachKindOfFlatFile) {
  dir.write("data/tab.tab", "a\tb\n1\tx\n2\ty\n");
  // Only the first line has tags and at, so the columns must be the union of the keys over the
  // lines, with a list and a structure typed as such.
  dir.write("data/lines.jsonl", "{\"k\": 1, \"tags\": [\"a\"], \"at\": {\"x\": 1.5}}\n{\"k\": 2}\n{\"k\": 3}\n");
  // The quote is in the file's name this time, so it has to survive being put into a SQL literal.
  dir.write("data/it's.csv", "q\n1\n");
  // Column names come from the file: quotes in them must neither break nor extend the view's definition.
  dir.write("data/odd.csv",
            "it's,\"c\"\"d\",\"a': 'VARCHAR'}); COPY (SELECT 1) TO '" + dir.str("data/pwn.csv") + "'; --\"\n1,x,y\n");
  // range(4) gives 0 to 3, hence four rows in one BIGINT column.
  write_parquet(dir.path() / "data" / "p.parquet", "SELECT range AS n FROM range(4)");
  struct Case {
    const char* file;
    DataKind kind;
    std::int64_t rows;
    std::vector<ColumnInfo> columns;
  } cases[] = {
      {"sales.csv", DataKind::Csv, 2, {{"region", "VARCHAR"}, {"amount", "BIGINT"}}},
      {"tab.tab", DataKind::Tsv, 2, {{"a", "BIGINT"}, {"b", "VARCHAR"}}},
      {"lines.jsonl", DataKind::Json, 3, {{"k", "BIGINT"}, {"tags", "VARCHAR[]"}, {"at", "STRUCT(x DOUBLE)"}}},
      {"it's.csv", DataKind::Csv, 1, {{"q", "BIGINT"}}},
      {"p.parquet", DataKind::Parquet, 4, {{"n", "BIGINT"}}},
      {"odd.csv",
       DataKind::Csv,
       1,
       {{"it's", "BIGINT"},
        {"c\"d", "VARCHAR"},
        {"a': 'VARCHAR'}); COPY (SELECT 1) TO '" + dir.str("data/pwn.csv") + "'; --", "VARCHAR"}}},
  };
  // The name t is used for every file without a drop in between, so registering also has to
  // replace the view that the previous round left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto registered = engine->register_file("t", dir.path() / "data" / c.file, c.kind);
    ASSERT_TRUE(registered) << registered.error();
    // Compared with the view's own columns two lines below: both must agree with the table above,
    // so a caller may trust the returned list without a second query.
    EXPECT_EQ(*registered, c.columns);
    EXPECT_EQ(engine->row_count("t"), c.rows);
    EXPECT_EQ(engine->columns("t"), c.columns);
  }
  // One column name of odd.csv ends a literal and goes on with a COPY to this path; the file would
  // exist if the name had been run as SQL.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "pwn.csv"));
}

TEST_F(EngineTest, GlobCharactersInAFileNameReadOnlyThatFile) {
  dir.write("data/st*r.csv", "a\n1\n");
  dir.write("data/stAr.csv", "a\n1\n2\n3\n");
  dir.write("data/q?.csv", "a\n1\n");
  dir.write("data/qX.csv", "a\n1\n2\n");
  dir.write("data/[x].csv", "a\n1\n");
  dir.write("data/x.csv", "a\n1\n2\n");
  for (const char* name : {"st*r.csv", "q?.csv", "[x].csv"}) {
    ASSERT_TRUE(engine->register_file("g", dir.path() / "data" / name, DataKind::Csv)) << name;
    EXPECT_EQ(engine->row_count("g"), 1) << name;
  }
}

// A registration that fails must leave the name as if it had not been tried: not queryable, and
// free for the next file.
TEST_F(EngineTest, UnreadableFileLeavesNoViewAndFreesTheName) {
  dir.write("data/bad.parquet", "not parquet at all");
  // The content is not Parquet, so the failure comes from reading the file and not from its path,
  // which is allowed.
  auto failed = engine->register_file("t", dir.path() / "data" / "bad.parquet", DataKind::Parquet);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().sentence.starts_with("cannot read it: ")) << failed.error();
  EXPECT_FALSE(engine->columns("t"));
  EXPECT_TRUE(engine->register_file("t", dir.path() / "data" / "sales.csv", DataKind::Csv));
  engine->drop_relation("t");
  // Dropping again, and dropping a name that was not there, must be harmless: drop_relation has no
  // result to report it with.
  engine->drop_relation("t");
  engine->drop_relation("never there");
  EXPECT_FALSE(engine->columns("t"));
}

// Loads one row of values and one row of empty cells, so that each column kind is seen both filled
// and null, then compares the whole JSON text, in which the order of the keys counts too.
TEST_F(EngineTest, LoadsSheetTablesWithTheirTypes) {
  using namespace excel;
  SheetTable table;
  // The second name holds quotes, which must be doubled when the table is created and come back as
  // they were.
  table.columns = {{"id", ColumnKind::Int},  {"say \"hi\"", ColumnKind::Text}, {"x", ColumnKind::Float},
                   {"ok", ColumnKind::Bool}, {"day", ColumnKind::Date},        {"at", ColumnKind::DateTime}};
  // The timestamp lies one nanosecond before 1970, so its count of microseconds is negative.
  // TIMESTAMP keeps microseconds: 999999999 ns must be cut to .999999 and not rounded up into the
  // next day. An empty cell is a monostate and arrives as null in every column.
  table.rows = {
      {std::int64_t{1}, std::string("a"), 2.5, true, Date{2024, 1, 31},
       DateTime{{1969, 12, 31}, 23, 59, 59, 999999999}},
      {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}},
  };
  ASSERT_TRUE(engine->load_sheet("sheet", table));
  auto result = query("SELECT * FROM sheet");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_json().dump(),
            R"({"columns":[{"name":"id","type":"BIGINT"},{"name":"say \"hi\"","type":"VARCHAR"},)"
            R"({"name":"x","type":"DOUBLE"},{"name":"ok","type":"BOOLEAN"},{"name":"day","type":"DATE"},)"
            R"({"name":"at","type":"TIMESTAMP"}],"rows":[[1,"a",2.5,true,"2024-01-31","1969-12-31 23:59:59.999999"],)"
            R"([null,null,null,null,null,null]],"totalRows":2,"truncated":false})");
}

// Loads a valid table first, then one with a bad second row under the same name. The first row of
// the broken table is valid, so the failure comes after loading has begun.
TEST_F(EngineTest, SheetThatFailsHalfWayIsDropped) {
  using namespace excel;
  SheetTable good;
  good.columns = {{"n", ColumnKind::Int}};
  good.rows = {{std::int64_t{1}}};
  ASSERT_TRUE(engine->load_sheet("t", good));
  SheetTable broken = good;
  broken.rows.push_back({std::int64_t{2}, std::int64_t{3}});  // one value too many
  auto failed = engine->load_sheet("t", broken);
  ASSERT_FALSE(failed);
  // The sentence tells a failure on the rows from one on creating the table.
  EXPECT_TRUE(failed.error().sentence.starts_with("cannot load rows: ")) << failed.error();
  // The valid table loaded earlier under this name is gone as well: a failed load does not bring
  // it back.
  EXPECT_FALSE(engine->columns("t")) << "the half-loaded table must not stay queryable";
}

// Leading and trailing blanks and a run of closing semicolons are taken off before the query is
// checked and wrapped; a text with nothing else in it has a sentence of its own.
TEST_F(EngineTest, CleansTheQueryText) {
  EXPECT_EQ(single("  SELECT 42 ;; "), 42);
  // The text starts with an ideographic space and has a no-break space before the semicolon. Both
  // are several bytes long in UTF-8, so trimming ASCII blanks alone would not remove them.
  EXPECT_EQ(single("\u3000SELECT 'x'\u00a0;\n"), "x");
  for (const char* empty : {"", "  ", " ;; ; ", "\n;\t"})
    EXPECT_EQ(query(empty).error().sentence, kQueryEmpty) << empty;
  // In contrast to the run ;; above, one semicolon stays behind here, and the text fails in
  // DuckDB's parser rather than as a second statement.
  auto wrapped = query("SELECT 1; ;");
  ASSERT_FALSE(wrapped) << "the space stops the removal, leaving a statement the wrapper cannot hold";
  EXPECT_TRUE(wrapped.error().sentence.starts_with("Parser Error")) << wrapped.error();
}

// What the checks before a query answer: DuckDB's own sentence for its syntax errors, ours for what may not
// run, and nothing in the way of a statement that DuckDB expands into several of its own.
TEST_F(EngineTest, StatementChecksAnswerWithTheRightSentence) {
  ASSERT_TRUE(engine->register_file("sales", dir.path() / "data" / "sales.csv", DataKind::Csv));
  const std::string csv = dir.str("data/sales.csv");
  // The kind defaults to invalid_argument, which covers syntax, binder and conversion errors and
  // the engine's own refusals. Cases about something missing, unreadable or not allowed name their
  // kind, since callers tell failures apart by it.
  struct Case {
    std::string sql;
    std::string error_start;  // empty: the query runs
    util::ErrorKind kind = util::ErrorKind::invalid_argument;
  } cases[] = {
      {"SELEC 1", "Parser Error"},
      {"SELECT 1 FROM", "Parser Error"},
      {"SELECT 1; SELECT 2", std::string(kOneStatementOnly)},
      {"INSERT INTO sales VALUES ('x', 1)", std::string(kSelectOnly)},
      {"SELECT * FROM read_csv('" + csv + "', store_rejects = true)", std::string(kLeavesTablesBehind)},
      {"SELECT * FROM read_csv('" + csv + "', \"REJECTS_TABLE\" = 'sales')", std::string(kLeavesTablesBehind)},
      // What a statement names that is not there, by DuckDB's class of the failure.
      {"SELECT * FROM no_such_table", "Catalog Error", util::ErrorKind::not_found},
      {"SELECT no_such_function(amount) FROM sales", "Catalog Error", util::ErrorKind::not_found},
      {"SELECT no_such_column FROM sales", "Binder Error"},
      {"SELECT * FROM read_csv('" + dir.str("data/gone.csv") + "')", "IO Error", util::ErrorKind::io},
      {"SELECT * FROM read_csv('" + dir.str("outside/secret.csv") + "')", "Permission Error", util::ErrorKind::denied},
      {"SELECT 'abc'::INTEGER", "Conversion Error"},
      {"PIVOT sales ON region USING sum(amount)", ""},
      {"PIVOT sales ON region IN ('north') USING sum(amount)", ""},
  };
  for (const auto& c : cases) {
    auto result = query(c.sql);
    // An empty start cannot be used as a prefix to compare, since every sentence starts with it,
    // so it marks the queries that must succeed.
    if (c.error_start.empty()) {
      EXPECT_TRUE(result) << c.sql << ": " << result.error();
    } else {
      // Fatal, because the next two lines read the error, which is there only when the query
      // failed.
      ASSERT_FALSE(result) << c.sql;
      EXPECT_TRUE(result.error().sentence.starts_with(c.error_start)) << c.sql << ": " << result.error();
      EXPECT_EQ(result.error().kind, c.kind) << c.sql << ": " << result.error();
    }
  }
  // DuckDB's sentence speaks of the text as written, not of the wrapper the engine puts around it.
  auto unknown = query("SELECT nope FROM sales");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().sentence.starts_with("Binder Error")) << unknown.error();
  // DuckDB quotes the offending line in its message. With the wrapper in it, the line would start
  // with the wrapper's SELECT and the position would not fit what the user wrote.
  EXPECT_NE(unknown.error().sentence.find("LINE 1: SELECT nope FROM sales"), std::string::npos) << unknown.error();
  auto pivot = query("PIVOT sales ON region USING sum(amount)");
  ASSERT_TRUE(pivot) << pivot.error();
  // Without an IN list the columns come from the data: one for each region. The amounts are
  // BIGINT, and DuckDB sums those into HUGEINT.
  EXPECT_EQ(pivot->columns, (std::vector<ColumnInfo>{{"north", "HUGEINT"}, {"south", "HUGEINT"}}));
  auto counted = query("PIVOT (SELECT region FROM sales) ON region USING count(*)");
  ASSERT_TRUE(counted) << counted.error();
  // The same pivot over a subquery, now counting, so the type is BIGINT; each region stands in one
  // row of the file, hence the 1 and 1 below.
  EXPECT_EQ(counted->columns, (std::vector<ColumnInfo>{{"north", "BIGINT"}, {"south", "BIGINT"}}));
  EXPECT_EQ(counted->rows, (std::vector<std::vector<ordered_json>>{{1, 1}}));
  // Nothing a query made stays behind for the next one to see.
  EXPECT_EQ(single("SELECT count(*) FROM duckdb_types() WHERE NOT internal"), 0);
  // The file registered above is a view, so it is not counted here, and the loaded cases must not
  // have left a table, including the ones that asked for rejects to be stored.
  EXPECT_EQ(single("SELECT count(*) FROM duckdb_tables()"), 0);
}

// A query stuck in the kernel cannot be stopped from outside, and waiting on it would hang the whole run:
// the test program ends when the work is not done within the bound.
template <class Work>
void finishes_within(std::chrono::seconds bound, Work work) {
  // The async policy forces a thread of its own; a deferred task would not start until asked for,
  // and wait_for would answer deferred instead of timeout.
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(bound) == std::future_status::timeout) {
    std::fprintf(stderr, "the queries were still running after %lld s\n", static_cast<long long>(bound.count()));
    // Returning or throwing would not help: the destructor of a future from std::async waits for
    // its task, which is the very wait to be avoided.
    std::abort();
  }
  // Passes on an exception thrown by the work, which would otherwise be lost with the future.
  done.get();
}

// A named pipe would keep the reading thread waiting for a writer for good: DuckDB is not let open it,
// whether the query names it, a view was made over the file while it was still a regular file, or the
// catalog registers it; a pattern that matches it passes over it.
// A program started while a query reads a file (the web view's processes, the development server) must not
// inherit the file: the engine opens files without close-on-exec of its own accord.
TEST_F(EngineTest, FilesTheEngineReadsAreNotHandedToChildPrograms) {
  // 300000 rows keep the file open long enough for the watcher to catch a query in the act.
  std::string big = "a,b\n";
  for (int i = 0; i < 300000; ++i) big += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  dir.write("data/big.csv", big);
  const std::string path = dir.str("data/big.csv");
  std::atomic<bool> done = false;
  // These count sightings, not files: one descriptor seen in two rounds of the watcher is counted
  // twice.
  std::atomic<int> seen = 0, inherited = 0;
  // Looks through the process's own descriptors for links to the file while the queries run.
  // Descriptors come and go meanwhile, so one that vanishes between two steps is skipped.
  std::thread watcher([&] {
    while (!done) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        if (fs::read_symlink(entry.path(), error) != path || error) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key, flags;
        // Reads word by word up to the flags entry; the word after it is the value wanted.
        while (info >> key && key != "flags:") {
        }
        if (!(info >> flags)) continue;
        ++seen;
        // The kernel prints the flags in octal, hence base 8, and includes close-on-exec among
        // them.
        if (!(std::stoul(flags, nullptr, 8) & O_CLOEXEC)) ++inherited;
      }
    }
  });
  // Queries go on until the watcher has seen the file once, at most 50 times, as the scheduler may
  // keep it from looking during a short query.
  for (int i = 0; i < 50 && seen == 0; ++i) single("SELECT count(*) FROM read_csv('" + path + "')");
  done = true;
  watcher.join();
  // Without a sighting the zero below would prove nothing.
  ASSERT_GT(seen, 0) << "no query was seen holding the file";
  EXPECT_EQ(inherited, 0);
}

// Tries the pipe by each route that can open it. Nobody writes to the pipe, so an open for reading
// that got through would block; that is why the work runs under finishes_within.
TEST_F(EngineTest, PipesAreRefusedBeforeAnythingWaitsOnThem) {
  ASSERT_EQ(::mkfifo(dir.str("data/pipe.csv").c_str(), 0600), 0);
  const std::string data = dir.str("data");
  // Builds the full sentence expected, so that the comparison also shows which file is named,
  // above all where a query lists a regular file and the pipe together.
  auto refused = [&](const std::string& name) {
    return data + "/" + name + " is not a regular file; only regular files can be read here";
  };
  finishes_within(std::chrono::seconds(60), [&] {
    struct Case {
      std::string sql, refused;
    } cases[] = {
        {"SELECT * FROM read_csv('" + data + "/pipe.csv')", "pipe.csv"},
        {"SELECT * FROM '" + data + "/pipe.csv'", "pipe.csv"},
        {"SELECT * FROM read_csv(['" + data + "/sales.csv', '" + data + "/pipe.csv'])", "pipe.csv"},
        {"SELECT * FROM read_blob('" + data + "/pipe.csv')", "pipe.csv"},
    };
    for (const auto& c : cases) {
      auto result = query(c.sql);
      // Inside the lambda a fatal failure leaves only the lambda; the outer test goes on to its
      // end.
      ASSERT_FALSE(result) << c.sql;
      EXPECT_EQ(result.error().sentence, refused(c.refused)) << c.sql;
    }
    // Registering puts its own words in front of the same sentence.
    EXPECT_EQ(engine->register_file("pipe", dir.path() / "data" / "pipe.csv", DataKind::Csv).error().sentence,
              "cannot read it: " + refused("pipe.csv"));
    // The pattern matches pipe.csv and sales.csv. The pipe is passed over without an error, and
    // the two rows are those of sales.csv.
    EXPECT_EQ(single("SELECT count(*) FROM read_csv('" + data + "/*.csv')"), 2);

    // The view is made while the file is regular and stays in place when the file is swapped, so
    // the check has to happen when the file is opened and not only when it is registered.
    ASSERT_TRUE(engine->register_file("sales", dir.path() / "data" / "sales.csv", DataKind::Csv));
    fs::remove(dir.path() / "data" / "sales.csv");
    ASSERT_EQ(::mkfifo(dir.str("data/sales.csv").c_str(), 0600), 0);
    EXPECT_EQ(query("SELECT * FROM sales").error().sentence, refused("sales.csv"));
  });
}

// The file under a view, and named by a query, keeps turning into a pipe, a link to a file outside the
// folder, a device (where the test may make one: /dev/zero's numbers, which would read without end) and
// back while queries run: every query answers, and none with what lies outside.
TEST_F(EngineTest, FilesChangingKindUnderQueriesNeitherHangThemNorLeadOutside) {
  const fs::path file = dir.path() / "data" / "flip.csv";
  dir.write("data/flip.csv", "n\n1\n");
  ASSERT_TRUE(engine->register_file("flip", file, DataKind::Csv));
  // Ends the flipper's loop; atomic because the two threads share it without a lock.
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each new thing is made under this second name and then renamed over the file. A rename
    // replaces the target in one step, so the queries see one kind or the next and not a gap
    // between them.
    const fs::path next = dir.path() / "data" / "next";
    for (int round = 0; !stop; ++round) {
      std::error_code ignored;
      // Clears what a failed rename may have left, as mkfifo, mknod and the link would fail on a
      // name already taken.
      fs::remove(next, ignored);
      // Four rounds make one turn: pipe, link to the outside file, device, regular file. Where the
      // device may not be made, the rename finds nothing to move and the link of the round before
      // stays for one round more.
      switch (round % 4) {
        case 0: ::mkfifo(next.c_str(), 0600); break;
        case 1: fs::create_symlink(dir.path() / "outside" / "secret.csv", next, ignored); break;
        case 2: ::mknod(next.c_str(), S_IFCHR | 0600, makedev(1, 5)); break;
        default: dir.write("data/next", "n\n1\n");
      }
      fs::rename(next, file, ignored);
      std::this_thread::yield();
    }
  });
  // 200 rounds of two queries race with the flipper, one through the view and one naming the path,
  // since the two may open the file in different ways.
  finishes_within(std::chrono::seconds(120), [&] {
    for (int round = 0; round < 200; ++round) {
      for (const std::string& sql :
           {std::string("SELECT * FROM flip"), "SELECT * FROM read_csv('" + file.string() + "')"}) {
        // A refusal is as good as an answer here, because the file may be of any kind at that
        // moment; only the rows of an answer are judged.
        if (auto result = query(sql)) {
          // The regular file holds 1 and the outside file 42, so the value alone tells which of
          // them was read.
          for (const auto& row : result->rows) EXPECT_NE(row.at(0), 42) << sql;
        }
      }
    }
  });
  // Set before the join, or the flipper would go on for good and the join with it.
  stop = true;
  flipper.join();
  // Whatever kind the last round left is removed first. Writing straight to the name could wait on
  // a pipe or go through the link into the outside file.
  fs::remove(file);
  dir.write("data/flip.csv", "n\n1\n");
  // The view made at the start must still read the file once it is regular again: the refusals in
  // between have not damaged it.
  EXPECT_EQ(single("SELECT n FROM flip"), 1);
}

// A name of 600 characters is used both as the column's name and inside its type. The type is then
// 7 + 600 + 9 = 616 characters long and must arrive whole, since names and types are not subject
// to the cut that long values get.
TEST_F(EngineTest, ColumnNamesAndTypesAreNotShortened) {
  const std::string name(600, 'n');
  auto result = query("SELECT {'" + name + "': 1} AS \"" + name + "\"");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->columns.at(0).name, name);
  EXPECT_EQ(result->columns.at(0).type, "STRUCT(" + name + " INTEGER)");
}

// Each file has a comment line before the header and another between the rows. The view must take
// the header from the second line and skip the later comment, or the joined text would not be
// exactly start,stop.
TEST_F(EngineTest, CsvCommentLinesAndDetectedDialectSurviveTheFixedView) {
  struct Case {
    // The two cases differ in their delimiter: a semicolon, which has to be detected for a file of
    // kind Csv, and a tab for kind Tsv.
    const char* file;
    DataKind kind;
    const char* content;
  } cases[] = {
      {"notes.csv", DataKind::Csv, "# exported by a logger\nwhen;what\n1;start\n# paused here\n2;stop\n"},
      {"notes.tsv", DataKind::Tsv, "# exported by a logger\nwhen\twhat\n1\tstart\n# paused here\n2\tstop\n"},
  };
  for (const auto& c : cases) {
    dir.write(std::string("data/") + c.file, c.content);
    ASSERT_TRUE(engine->register_file("notes", dir.path() / "data" / c.file, c.kind)) << c.file;
    // The column when is quoted because it is a keyword in SQL. Ordering by it makes the joined
    // text independent of the order in which rows are read.
    EXPECT_EQ(single("SELECT string_agg(what, ',' ORDER BY \"when\") FROM notes"), "start,stop") << c.file;
  }
}

// The dialect is detected once at registration from a sample of 20,480 rows, and the view reads through smaller
// buffers than DuckDB's own; where the sample reaches beyond the first megabytes of a file, one line is very
// long, or quoted line breaks fall across buffers, the view still has DuckDB's own columns and rows.
TEST_F(EngineTest, DetectedColumnsAreDuckDBsOwnWhereTheSampleSpansMegabytes) {
  const std::string padding(120, 'p');
  // Whole numbers up to row 18,999 and decimals from there on, about 2.5 MB into the file. All
  // 20,000 rows are within the sample, so amount must become a decimal type; looking at the
  // beginning alone would give BIGINT and fail later on 19000.5.
  std::string late_decimals = "id,amount,note\n";
  for (int i = 0; i < 20'000; ++i) {
    late_decimals += std::to_string(i) + "," + std::to_string(i) + (i >= 19'000 ? ".5," : ",") + padding + "\n";
  }
  // Row 50 is a single line of 1.5 million characters between lines of about a dozen, so a reading
  // buffer must be able to hold it.
  std::string long_line = "id,note\n";
  for (int i = 0; i < 100; ++i)
    long_line += std::to_string(i) + "," + std::string(i == 50 ? 1'500'000 : 10, 'y') + "\n";
  // Every record spans two lines, with doubled quotes and a comma inside the quoted text. The
  // padding runs from 0 to 299 characters, so the line breaks fall at shifting places in relation
  // to the buffers.
  std::string quoted_lines = "id,text\n";
  for (int i = 0; i < 16'000; ++i) {
    quoted_lines +=
        std::to_string(i) + ",\"" + std::string(i % 300, 'q') + "\n\"\"line\"\", " + std::to_string(i) + "\"\n";
  }
  struct Case {
    const char* file;
    // A reference, so the texts of several megabytes are not copied into the table; they are
    // declared before it and outlive it.
    const std::string& content;
    std::int64_t rows;
  } cases[] = {{"late_decimals.csv", late_decimals, 20'000},
               {"long_line.csv", long_line, 100},
               {"quoted_lines.csv", quoted_lines, 16'000}};
  for (const auto& c : cases) {
    dir.write(std::string("data/") + c.file, c.content);
    auto path = dir.path() / "data" / c.file;
    auto registered = engine->register_file("t", path, DataKind::Csv);
    ASSERT_TRUE(registered) << c.file << ": " << registered.error();
    // DuckDB's own reader with its own settings gives the expected columns for the same file.
    auto own = engine->describe("SELECT * FROM read_csv(" + quote_literal(path.string()) + ")");
    ASSERT_TRUE(own) << c.file << ": " << own.error();
    EXPECT_EQ(*registered, *own) << c.file;
    EXPECT_EQ(single("SELECT count(*) FROM t"), c.rows) << c.file;
    // Compares the contents without fetching them: a sum of row hashes does not depend on the
    // order of the rows. The cast to text matters, because a HUGEINT arrives as a double and would
    // lose its last digits, letting different sums look equal.
    EXPECT_EQ(single("SELECT sum(hash(t))::VARCHAR FROM t"),
              single("SELECT sum(hash(x))::VARCHAR FROM read_csv(" + quote_literal(path.string()) + ") x"))
        << c.file;
  }
}

// A query's columns carry the names and types DuckDB's DESCRIBE gives for it, whatever the types are.
TEST_F(EngineTest, QueryColumnsAreTheOnesDuckDBDescribes) {
  ASSERT_TRUE(engine->register_file("sales", dir.path() / "data" / "sales.csv", DataKind::Csv));
  // Chosen for names and types that are easily lost on the way: the same name twice, quotes and
  // letters beyond ASCII in names, time types with zones and other precisions, enums, fixed
  // arrays, maps, unions, and the statements PIVOT and SUMMARIZE, which are not plain SELECTs.
  const std::string queries[] = {
      "SELECT region, sum(amount) AS total, avg(amount), count(*) FROM sales GROUP BY region",
      "SELECT 1 AS a, 2 AS a, 'x' AS \"quoted \"\" name\", 'é' AS \"größe\"",
      "SELECT TIMESTAMPTZ '2024-01-01 10:00:00+00' AS tz, TIMETZ '10:00:00+01' AS ttz, TIMESTAMP_S '2024-01-01' AS s, "
      "TIMESTAMP_MS '2024-01-01' AS ms, TIMESTAMP_NS '2024-01-01' AS ns, INTERVAL 1 DAY AS i, TIME '10:00:00' AS t",
      "SELECT gen_random_uuid() AS u, '101'::BIT AS b, 1::UHUGEINT AS uh, 1::VARINT AS v, 1::UTINYINT AS ut, NULL AS n",
      "SELECT 'a'::ENUM('a', 'b') AS e, '{}'::JSON AS j, [1, 2]::INTEGER[2] AS arr, MAP {'a': 1} AS m, "
      "union_value(k := 1) AS un, 'a' COLLATE nocase AS c, CAST(1 AS NUMERIC) AS d, 123456789012345678901234567.5 AS "
      "wide",
      "PIVOT sales ON region IN ('north', 'south') USING sum(amount)",
      "SUMMARIZE sales",
  };
  for (const auto& sql : queries) {
    auto result = query(sql);
    ASSERT_TRUE(result) << sql << ": " << result.error();
    // Put into a subquery, since PIVOT and SUMMARIZE are to be described in the same form as the
    // ordinary queries.
    auto described = engine->describe("SELECT * FROM (" + sql + ") AS q");
    ASSERT_TRUE(described) << sql << ": " << described.error();
    // Compares names, types and their order in one go.
    EXPECT_EQ(result->columns, *described) << sql;
  }
}

// The total counts what the query yields, not what is returned. With limit 5, a query of 5 rows is
// complete, while one of 6 returns 5 rows, a total of 6 and the truncated mark. A limit of 0 is a
// valid request: it returns no rows but still counts, so one row yielded is already truncated.
TEST_F(EngineTest, LimitsRowsAndCountsTheWhole) {
  struct Case {
    std::uint64_t limit, yielded;
    size_t rows;
    std::uint64_t total;
    bool truncated;
  } cases[] = {
      {5, 5, 5, 5, false}, {5, 6, 5, 6, true}, {0, 1, 0, 1, true}, {0, 0, 0, 0, false}, {50, 1000, 50, 1000, true}};
  for (const auto& c : cases) {
    // range(n) yields n rows, which makes the wanted total plain from the query.
    auto result = engine->query("SELECT * FROM range(" + std::to_string(c.yielded) + ")", c.limit);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->rows.size(), c.rows) << c.limit << "/" << c.yielded;
    EXPECT_EQ(result->total_rows, c.total) << c.limit << "/" << c.yielded;
    EXPECT_EQ(result->truncated, c.truncated) << c.limit << "/" << c.yielded;
  }
}

// Numbers arrive as JSON numbers, also where a double holds them only roughly, as with the largest
// HUGEINT. Dates and nested values arrive as text, and NaN and infinity as null, for which JSON
// has no number. The FLOAT 0.1 shows the digits of its widening to double, 0.10000000149011612.
TEST_F(EngineTest, ValuesArriveAsJsonFriendlyValues) {
  struct Case {
    const char* expression;
    const char* type;
    ordered_json value;
  } cases[] = {
      {"CAST(1.5 AS DECIMAL(18,3))", "DECIMAL(18,3)", 1.5},
      {"CAST(170141183460469231731687303715884105727 AS HUGEINT)", "HUGEINT", 1.7014118346046923e38},
      {"CAST(18446744073709551615 AS UBIGINT)", "UBIGINT", 1.8446744073709552e19},
      {"DATE '2024-01-31'", "DATE", "2024-01-31"},
      {"TIMESTAMP '2024-01-31 12:00:00'", "TIMESTAMP", "2024-01-31 12:00:00"},
      {"'\\x41'::BLOB", "BLOB", "A"},
      {"[1, 2]", "INTEGER[]", "[1, 2]"},
      {"{'a': 1}", "STRUCT(a INTEGER)", "{'a': 1}"},
      {"CAST(0.1 AS FLOAT)", "FLOAT", 0.10000000149011612},
      {"'nan'::DOUBLE", "DOUBLE", nullptr},
      {"'-inf'::DOUBLE", "DOUBLE", nullptr},
      {"-7::TINYINT", "TINYINT", -7},
      {"true", "BOOLEAN", true},
      {"NULL::INTEGER", "INTEGER", nullptr},
  };
  for (const auto& c : cases) {
    // The alias is a reserved word, so each case also shows that the engine quotes column names or
    // does without them when it wraps the query.
    auto result = query("SELECT " + std::string(c.expression) + " AS \"select\"");
    ASSERT_TRUE(result) << c.expression << ": " << result.error();
    EXPECT_EQ(result->columns, (std::vector<ColumnInfo>{{"select", c.type}})) << c.expression;
    EXPECT_EQ(result->rows.at(0).at(0), c.value) << c.expression;
  }
}

// The limit counts characters and not bytes: a text of exactly 500 is kept, and one of 501 becomes
// 500 characters followed by an ellipsis.
TEST_F(EngineTest, LongTextsAreCutAt500Characters) {
  EXPECT_EQ(duckdb_values::cut(std::string(500, 'a')), std::string(500, 'a'));
  // This letter takes two bytes in UTF-8, so 500 of them are 1000 bytes; a cut by bytes would keep
  // only half.
  std::string e500;
  for (int i = 0; i < 500; ++i) e500 += "\u00e9";
  EXPECT_EQ(duckdb_values::cut(e500 + "\u00e9"), e500 + "\u2026");
  // The same cut, now seen through a whole query rather than by calling the function.
  EXPECT_EQ(single("SELECT repeat('\u00e9', 501)"), e500 + "\u2026");
}

// The profile has one row for each column of the file, here region and amount, so it counts 2
// because there are two columns, not because the file has two rows.
TEST_F(EngineTest, ProfileAndDescribe) {
  ASSERT_TRUE(engine->register_file("sales", dir.path() / "data" / "sales.csv", DataKind::Csv));
  auto profile = engine->profile("sales");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->rows.size(), 2u);
  EXPECT_EQ(profile->columns.at(0).name, "column_name");
  // Describing what does not exist is an error and not an empty list of columns.
  EXPECT_FALSE(engine->describe("SELECT * FROM missing"));
}

// Interrupts a query at three moments: while it runs, before it starts and after it has ended.
// Each block has its own QueryInterrupt, as an interrupt belongs to one query and not to the
// connection.
TEST_F(EngineTest, InterruptStopsOnlyItsOwnQuery) {
  // A billion hashes take far longer than the 10 seconds allowed below, so a quick return can only
  // come from the interrupt.
  const std::string slow = "SELECT max(md5(range::VARCHAR)) FROM range(1000000000)";
  {
    // Declared before the future, so it is destroyed after it: the future's destructor waits for
    // the query, which still uses the interrupt until then.
    QueryInterrupt interrupt;
    auto running = std::async(std::launch::async, [&] { return engine->query(slow, 5, &interrupt); });
    // Gives the query time to get going. An interrupt that came before the start would be answered
    // with kQueryStopped, as in the next block, and not with DuckDB's own word.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    interrupt.interrupt();
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().sentence.find("Interrupted"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().kind, util::ErrorKind::cancelled);
    // Measured from the interrupt, not from the start of the query.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  {
    QueryInterrupt early;
    early.interrupt();
    auto stopped = engine->query(slow, 5, &early);
    // The sentence differs from the running case because DuckDB was not asked at all, but the kind
    // is cancelled in both, so callers need to check only the kind.
    EXPECT_EQ(stopped.error().sentence, kQueryStopped) << "an interrupt before the start is not lost";
    EXPECT_EQ(stopped.error().kind, util::ErrorKind::cancelled);
  }
  {
    QueryInterrupt late;
    ASSERT_TRUE(engine->query("SELECT 1", 5, &late));
    late.interrupt();  // the query is over: the next statement of the connection must not be hit
    // Runs on the same connection as the finished query, so an interrupt left pending there would
    // show up here.
    EXPECT_EQ(single("SELECT count(*) FROM range(1000000)"), 1000000);
  }
}

// Functions that build one value from a count cannot be interrupted while they build it, planning
// included: a value beyond the bound fails at once with a sentence, and the connection stays usable.
TEST_F(EngineTest, ValuesBuiltFromACountAreBounded) {
  // Serves as a separator that makes joins large with few items: 3000 items take 2999 separators,
  // about 3 GB, though the items themselves are tiny.
  const std::string megabyte(1000000, 'x');
  // Bounds apply to one value and also to all values of a query together. Ten repeats of
  // 15,000,000 bytes each stay under 16 MB apiece but add up to 150,000,000, over 128 MB; two
  // sleeps of 600 ms are 1200 ms against 1000. Arguments whose size cannot be told beforehand,
  // such as a width taken from another argument, get a sentence of their own.
  struct Case {
    std::string sql;
    std::string sentence;
  } cases[] = {
      {"SELECT repeat('x', 2000000000)", "repeat would make a value of more than 16 MB"},
      {"SELECT octet_length(repeat('xy'::BLOB, 100000000))", "repeat would make a value of more than 16 MB"},
      {"SELECT length(repeat(repeat('x', 10000000), 2))", "repeat would make a value of more than 16 MB"},
      {"SELECT length(repeat(s, 15000000)) FROM (VALUES ('a'), ('b'), ('c'), ('d'), ('e'), ('f'), ('g'), ('h'), "
       "('i'), ('j')) t(s)",
       "repeat would make more than 128 MB"},
      {"SELECT range(1000000000000)", "range would make a list of more than 2097152 numbers"},
      {"SELECT len(generate_series(-9223372036854775808, 9223372036854775807))",
       "generate_series would make a list of more than 2097152 numbers"},
      {"SELECT len(range(i, 2000000)) FROM range(9) t(i)", "range would make more than 16777216 numbers"},
      {"SELECT length(lpad('x', 2000000000, 'y'))", "lpad would make a value of more than 4194304 characters"},
      {"SELECT length(rpad('x', n, 'y')) FROM (VALUES (5), (2147483647)) t(n)",
       "rpad would make a value of more than 4194304 characters"},
      {"SELECT length(s.rpad(2147483647, 'y')) FROM (VALUES ('x')) t(s)",
       "rpad would make a value of more than 4194304 characters"},
      {"SELECT length(main.lpad('x', 2147483647, 'y'))", "lpad would make a value of more than 4194304"},
      {"SELECT length(lpad('x', 4000000 + i::INTEGER, 'y')) FROM range(40) t(i)", "lpad would make more than 128 MB"},
      {"SELECT len(list_resize([1], 1000000000))", "list_resize would make a list of more than 2097152 items"},
      {"SELECT len(array_resize([1], 1000000000, 0))", "array_resize would make a list of more than 2097152"},
      {"SELECT len(list_resize(['x'], 200000, repeat('x', 10000000)))", "list_resize would make a value of more "},
      {"SELECT len(list_transform([1], x -> list_resize([x], 1000000000)))", "list_resize would make a list of more"},
      {"SELECT len(repeat([1], 1000000000))", "repeat would make a value of more than 16 MB"},
      {"SELECT len(repeat(range(200000), 200))", "repeat would make a value of more than 16 MB"},
      {"SELECT len(repeat(l, 1000000)) FROM (SELECT range(20) AS l)", "repeat would make a value of more than 16 MB"},
      {"SELECT len(repeat(range((random() * 3)::BIGINT), 1000))",
       "repeat cannot be bounded here when the value it works on"},
      {"SELECT len(repeat((SELECT [1]), 1000))", "repeat cannot be bounded here when the value"},
      {"SELECT length(format('{:>1000000000}', 1))", "format would make a value of more than 16 MB"},
      {"SELECT length(format('{:.1000000000f}', 1.0))", "format would make a value of more than 16 MB"},
      {"SELECT length(format('{:>{}}', 1, 1000000000))", "format cannot take a width or precision from an argument"},
      {"SELECT length(format(repeat('{0}', 100), repeat('x', 10000000)))", "format has 100 fields for 1 values"},
      {"SELECT length(printf('%1000000000d', 1))", "printf would make a value of more than 16 MB"},
      {"SELECT length(printf('%.1000000000f', 1.0))", "printf would make a value of more than 16 MB"},
      {"SELECT length(printf('%*d', 1000000000, 1))", "printf cannot take a width or precision from an argument"},
      {"SELECT length(printf('%-10000000s|' || i, 'x')) FROM range(20) t(i)", "printf would make more than 128 MB"},
      {"SELECT sleep_ms(100000000)", "sleep_ms would wait more than 1000 ms at once"},
      {"SELECT sleep_ms(600) FROM range(2)", "sleep_ms would wait more than 1000 ms at once"},
      {"SELECT * FROM query('SELECT lpad(''x'', 2000000000, ''y'')')", "query runs SQL given as a value"},
      {"SELECT bit_length(bitstring('1', 2000000000))", "bitstring would make a value of more than 16 MB"},
      {"SELECT length(replace(repeat('a', 100000), 'a', repeat('b', 1000)))", "replace would make a value of more"},
      {"SELECT length(regexp_replace(repeat('a', 100000), 'a', repeat('b', 1000), 'g'))",
       "regexp_replace would make a value of more than 16 MB"},
      {"SELECT length(regexp_replace(repeat('a', 5000000), '(a+)', '\\1\\1\\1\\1'))",
       "regexp_replace would make a value of more than 16 MB"},
      {"SELECT len(range(TIMESTAMP '2000-01-01', TIMESTAMP '3000-01-01', INTERVAL 1 SECOND))",
       "range would make a list of more than 2097152 timestamps"},
      {"SELECT len(generate_series(DATE '2000-01-01', DATE '3000-01-01', INTERVAL 1 MINUTE))",
       "generate_series would make a list of more than 2097152 timestamps"},
      {"SELECT len(range(TIMESTAMPTZ '3000-01-01', TIMESTAMPTZ '2000-01-01', -INTERVAL 1 SECOND))",
       "range would make a list of more than 2097152 timestamps"},
      {"SELECT len(range('2000-01-01', TIMESTAMP '3000-01-01', INTERVAL 1 DAY))",
       "range over timestamps takes its start and end as timestamps or dates here"},
      // A separator must be a constant, and a long text written out in the query is one.
      {"SELECT length(array_to_string(range(3000), '" + megabyte + "'))",
       "array_to_string would make a value of more than 16 MB"},
      {"SELECT length(range(3000).array_to_string('" + megabyte + "'))",
       "array_to_string would make a value of more than 16 MB"},
      {"SELECT length(array_to_string_comma_default(sep := '" + megabyte + "', arr := range(3000)))",
       "array_to_string_comma_default would make a value of more than 16 MB"},
      {"SELECT length(list_aggr(range(3000), 'string_agg', '" + megabyte + "'))",
       "list_aggr would make a value of more than 16 MB"},
      {"SELECT length(aggregate(list_transform(range(40), i -> CASE WHEN i % 2 = 0 THEN 'a' END), 'GROUP_CONCAT', '" +
           megabyte + "'))",
       "aggregate would make a value of more than 16 MB"},
      {"SELECT length(array_aggr((SELECT list(i) FROM range(3000000) t(i)), 'listagg'))",
       "array_aggr would make a value of more than 16 MB"},
      {"SELECT length(array_to_string(list_resize([i], 10, i), '" + megabyte + "')) FROM range(20) t(i)",
       "array_to_string would make more than 128 MB"},
      // Over table rows, a separator goes between every two texts of a group: each group's value is measured,
      // and what all groups (or a window's frames) hold is measured over the query.
      {"SELECT length(string_agg(i::VARCHAR, '" + megabyte + "')) FROM range(3000) t(i)",
       "string_agg would make a value of more than 16 MB"},
      {"SELECT length(group_concat(i, '" + megabyte + "' ORDER BY i DESC)) FROM range(3000) t(i) GROUP BY i % 3",
       "group_concat would make a value of more than 16 MB"},
      {"SELECT length(listagg(i::VARCHAR, '" + megabyte + "') FILTER (WHERE i > 10)) FROM range(3000) t(i)",
       "listagg would make a value of more than 16 MB"},
      {"SELECT length(string_agg(i::VARCHAR, '" + megabyte + "') OVER (ORDER BY i)) FROM range(3000) t(i)",
       "string_agg would hold more than 1024 MB of joined text in one query"},
      {"SELECT length(string_agg(i::VARCHAR, '" + megabyte + "')) FROM range(3000) t(i) GROUP BY i % 300",
       "string_agg would hold more than 1024 MB of joined text in one query"},
      {"SELECT string_agg(i::VARCHAR || random()::VARCHAR, ',') FROM range(3) t(i)",
       "string_agg cannot be bounded here when the value it works on"},
      {"SELECT list_aggr(['a'], 'string' || '_agg', ',')",
       "list_aggr takes the name of the aggregate it runs as plain"},
      // Each step copies what the last one made: the work grows with the square of the list's length.
      {"SELECT length(list_reduce(list_resize(['x'], 20000, 'x'), (a, b) -> a || b || '" + std::string(1000, 'y') +
           "'))",
       "list_reduce would carry more than 1024 MB from step to step in one query"},
      {"SELECT length(reduce(list_resize(['x'], 100, 'x'), lambda a, b: a || a))",
       "reduce would make a value of more than 16 MB"},
  };
  // In the list_reduce case the step bound is met before the value bound: step k carries about
  // 1000 × k bytes, so the sum passes 1024 MB near step 1465, when the value itself is only about
  // 1.5 MB. The case with a || a doubles at each step and passes 16 MB after some 25 steps.
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto result = query(c.sql);
    // Cases with the long separator are shown by their first 100 and last 150 bytes, or one
    // failure would fill the log with a megabyte of text.
    const std::string shown =
        c.sql.size() <= 300 ? c.sql : c.sql.substr(0, 100) + "…" + c.sql.substr(c.sql.size() - 150);
    ASSERT_FALSE(result) << shown;
    EXPECT_NE(result.error().sentence.find(c.sentence), std::string::npos) << shown << ": " << result.error();
    // The right sentence after a long wait would still be a failure: the bound has to act before
    // or early in the building of the value.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << shown;
  }
  // Checked calls keep working wherever a query may hold them.
  ASSERT_TRUE(engine->register_file("sales", dir.path() / "data" / "sales.csv", DataKind::Csv));
  // The checked calls stand in grouping keys, common table expressions, unions, subqueries, pivots
  // and HAVING. In the first query the call in GROUP BY must still be recognised as the one in the
  // SELECT list, or DuckDB would refuse the ungrouped column.
  for (const std::string sql : {
           "SELECT lpad(region, 6, '-') AS r, count(*) FROM sales GROUP BY lpad(region, 6, '-') ORDER BY 1",
           "WITH w AS (SELECT rpad(region, 6, '.') AS r FROM sales) SELECT r FROM w ORDER BY r",
           "SELECT format('{}', region) FROM sales UNION ALL SELECT printf('%s', 'x') ORDER BY 1",
           "SELECT * FROM (SELECT list_resize([amount], 2) AS l FROM sales) WHERE len(l) = 2",
           "PIVOT (SELECT region, amount FROM sales) ON region USING sum(amount)",
           "PIVOT (SELECT region, amount FROM sales) ON region USING string_agg(amount, ',')",
           "SELECT array_to_string([region, 'x'], '-') AS r, count(*) FROM sales GROUP BY array_to_string([region, "
           "'x'], "
           "'-') ORDER BY 1",
           "SELECT list_reduce(list(region), (a, b) -> a || b) FROM sales HAVING list_aggr(list(region), 'string_agg') "
           "<> ''",
       }) {
    auto result = query(sql);
    EXPECT_TRUE(result) << sql << ": " << result.error();
  }
  ASSERT_TRUE(engine->register_file("sales", dir.path() / "data" / "sales.csv", DataKind::Csv));
  // Here a checked call stands in the source of a pivot whose columns come from the data. This is
  // answered with a refusal of its own rather than run unmeasured, while the pivots in the list
  // above, without such a call in their source, do run.
  EXPECT_EQ(query("PIVOT (SELECT lpad(region, 9, '-') AS region, amount FROM sales) ON region USING sum(amount)")
                .error()
                .sentence,
            kCannotCheckSizes);
  // The same count as a list would be refused, as 3,000,000 is over 2,097,152; as a table function
  // range is not held to that bound.
  EXPECT_EQ(single("SELECT count(*) FROM range(3000000)"), 3000000) << "the table function reads piece by piece";
  EXPECT_EQ(single("SELECT current_setting('max_temp_directory_size')"), "8.0 GiB") << "spilling is bounded too";
  // Lengths under the bound are answered in full. The join below has 17 texts, one for each even
  // number under 34, and so 16 separators: 16 × 1,000,000 + 17 = 16,000,017, just under the
  // 16,777,216 bytes of 16 MB. Counting all 34 items would give 33 separators and a refusal.
  EXPECT_EQ(single("SELECT length(repeat('ab', 1000000))"), 2000000);
  // A join is measured exactly: items left out are not joined, so they take no separator.
  EXPECT_EQ(single("SELECT length(array_to_string(list_transform(range(34), i -> CASE WHEN i % 2 = 0 THEN 'a' END), '" +
                   megabyte + "'))"),
            16000017);
}

// Below the bounds the replacements answer as DuckDB's own functions do.
TEST_F(EngineTest, BoundedFunctionsAgreeWithDuckDbsOwn) {
  // This DuckDB has neither the lockdown nor the replaced functions, so its answers are the
  // reference for each expression.
  duckdb_database db;
  duckdb_connection plain;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &plain), DuckDBSuccess);
  // The list leans on edges: counts of zero and below, NULL in each place, steps of zero or in the
  // wrong direction, letters of two bytes, and ranges at the ends of the 64-bit numbers.
  // range(9223372036854775806, 9223372036854775807, 5) has one item, and adding the step to it
  // would overflow. The entries with s, l and n take their arguments from columns, so that calls
  // over rows are compared and not only constants.
  for (const std::string expression : {"repeat('ab', 3)",
                                       "repeat('ab', 0)",
                                       "repeat('ab', -2)",
                                       "repeat('', 5)",
                                       "repeat(NULL, 2)",
                                       "repeat('é', 2)",
                                       "repeat('a'::BLOB, 2)",
                                       "repeat([1, 2], 2)",
                                       "range(3)",
                                       "range(-2)",
                                       "range(2, 5)",
                                       "range(5, 1, -2)",
                                       "range(1, 3, 0)",
                                       "range(1, 3, -1)",
                                       "range(1, 10, 3)",
                                       "range(NULL)",
                                       "range(1, 3, NULL)",
                                       "range(9223372036854775806, 9223372036854775807, 5)",
                                       "range(-9223372036854775808, -9223372036854775806)",
                                       "generate_series(3)",
                                       "generate_series(2, 2)",
                                       "generate_series(5, 2, -2)",
                                       "generate_series(1, 10, 3)",
                                       "generate_series(1, 3, 0)",
                                       "generate_series(9223372036854775806, 9223372036854775807)",
                                       "range(TIMESTAMP '2000-01-01', TIMESTAMP '2000-01-03', INTERVAL 1 DAY)",
                                       "lpad('ab', 5, 'xy')",
                                       "lpad('abcdef', 3, 'x')",
                                       "rpad('é', 4, 'ü')",
                                       "rpad('ab', -1, 'x')",
                                       "lpad('ab', '4', '*')",
                                       "lpad(NULL, 3, 'x')",
                                       "rpad('ab', NULL, 'x')",
                                       "list_resize([1, 2, 3], 2)",
                                       "list_resize([1], 3)",
                                       "list_resize(['a'], 3, 'b')",
                                       "array_resize([[1]], 2, [7, 8])",
                                       "list_resize([1], NULL)",
                                       "list_resize(NULL, 2)",
                                       "list_resize([1], 0)",
                                       "repeat([[1, 2]], 2)",
                                       "repeat(['x'], 0)",
                                       "repeat(['x'], -1)",
                                       "repeat([1], NULL)",
                                       "repeat(NULL::INT[], 2)",
                                       "format('{}-{:>5}-{:.2f}', 'a', 7, 3.14159)",
                                       "format('{{}}{0}{0}', 'x')",
                                       "format(NULL, 1)",
                                       "printf('%5d|%-4s|%.3f|%%', 42, 'ab', 2.5)",
                                       "printf('%2$s %1$s', 'a', 'b')",
                                       "printf('%s', NULL)",
                                       "sleep_ms(1)",
                                       "list_transform([1, 2], x -> lpad(x::VARCHAR, 3, '0'))",
                                       "s.lpad(n, '*')",
                                       "l.list_resize(n)",
                                       "repeat(l, n)",
                                       "rpad(s, n + 1, s)",
                                       "format('{:>4}', s)",
                                       "length(repeat(s, n))",
                                       "bitstring('101', 5)",
                                       "replace('banana', 'an', 'AN')",
                                       "replace(s, '', 'x')",
                                       "replace(NULL, 'a', 'b')",
                                       "replace(s, 'b', NULL)",
                                       "regexp_replace('banana', 'a', '<\\0>', 'g')",
                                       "regexp_replace('banana', '(an)', '[\\1]')",
                                       "regexp_replace(s, 'B', 'c', 'i')",
                                       "range(TIMESTAMP '2000-01-31', TIMESTAMP '2000-06-01', INTERVAL 1 MONTH)",
                                       "generate_series(DATE '2000-01-01', DATE '2000-01-03', INTERVAL 1 DAY)",
                                       "range(TIMESTAMP '2000-01-03', TIMESTAMP '2000-01-01', -INTERVAL 12 HOUR)",
                                       "range(n, 9, n)",
                                       "generate_series(1, n)",
                                       "array_to_string([1, 2], '-')",
                                       "array_to_string(['a', NULL, 'b'], '--')",
                                       "array_to_string([], ',')",
                                       "array_to_string(NULL, ',')",
                                       "array_to_string(['a', 'b'], NULL)",
                                       "array_to_string([[1, 2], [3]], ';')",
                                       "array_to_string(['x', 'y']::VARCHAR[2], ',')",
                                       "array_to_string('[a, b]', '+')",
                                       "l.array_to_string('.')",
                                       "array_to_string_comma_default(l)",
                                       "array_to_string_comma_default(l, sep := '/')",
                                       "list_aggr([1.5, 2], 'string_agg')",
                                       "list_aggr(['a', 'b'], 'GROUP_CONCAT', '|')",
                                       "list_aggr([{'a': 1}], 'listagg', '-')",
                                       "aggregate(['a'::BLOB, '\\xFF'::BLOB], 'string_agg', ',')",
                                       "array_aggr([], 'string_agg', '-')",
                                       "list_aggr(NULL, 'string_agg')",
                                       "list_aggregate([3, 1], 'min')",
                                       "list_reduce([1, 2, 3], (a, b) -> a + b)",
                                       "array_reduce(['a', 'b', 'c'], (x, y) -> x || '-' || y)",
                                       "list_reduce(l, (a, b) -> a * b, 10)",
                                       "reduce([[1], [2, 3]], (a, b) -> a || b)",
                                       "list_reduce(l, (a, b, i) -> a + b * i)",
                                       "list_aggr([[1], [2, 3]], 'string_agg', ' ')"}) {
    // The name of the column counts as well: a checked call must keep the name DuckDB gives it.
    const std::string sql = "SELECT CAST(" + expression + " AS VARCHAR) FROM (SELECT 'ab' AS s, [1, 2] AS l, 3 AS n)";
    // Both sides run the same text, and its cast to VARCHAR lets results of any type be compared
    // as text.
    duckdb_result expected;
    ASSERT_EQ(duckdb_query(plain, sql.c_str(), &expected), DuckDBSuccess) << sql;
    // Null stands for a SQL NULL and must stay apart from the empty text, so it becomes a JSON
    // null. The text is allocated by DuckDB and is freed below once it has been copied.
    char* text = duckdb_value_varchar(&expected, 0, 0);
    const ordered_json want = text ? ordered_json(text) : ordered_json(nullptr);
    // The name belongs to the result, so it is copied before the result is destroyed.
    const std::string name = duckdb_column_name(&expected, 0);
    duckdb_free(text);
    duckdb_destroy_result(&expected);
    auto answer = query(sql);
    ASSERT_TRUE(answer) << sql << ": " << answer.error();
    EXPECT_EQ(answer->rows.at(0).at(0), want) << expression;
    // Type names in casts may lose their quotes ("BLOB" becomes BLOB) when the statement is rewritten.
    auto unquoted = [](std::string text) { return std::erase(text, '"'), text; };
    // Quotes are taken off both names, so the comparison is blind to them and to nothing else.
    EXPECT_EQ(unquoted(answer->columns.at(0).name), unquoted(name)) << expression;
  }
  duckdb_disconnect(&plain);
  duckdb_close(&db);
}

// Below the bounds the joining aggregates answer as DuckDB's own do, over groups, filters and windows alike.
TEST_F(EngineTest, JoiningAggregatesAgreeWithDuckDbsOwn) {
  // As above, a plain DuckDB gives the expected answers; here whole result tables are compared
  // instead of single values.
  duckdb_database db;
  duckdb_connection plain;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &plain), DuckDBSuccess);
  // Small but uneven rows: a NULL text, which a join leaves out, a letter of two bytes, and groups
  // of two and three rows. They are written into the statement itself, so both databases see the
  // same data without loading any.
  const std::string rows =
      "WITH t(i, s, g) AS (VALUES (1, 'a', 10), (2, NULL, 10), (3, 'c', 20), (4, 'd', 20), (5, 'é', 20)) ";
  // Each query covers one clause that an aggregate can carry. The filter i > 100 leaves no rows,
  // so the join is NULL and not an empty text. In the HAVING query group 10 joins to a, of length
  // 1, and group 20 to three letters and two commas, of length 5, so only 20 is left. Every result
  // of several rows is ordered, as the rows are compared by position.
  for (const std::string select : {
           "SELECT string_agg(s ORDER BY i) FROM t",
           "SELECT string_agg(s, ' - ' ORDER BY i DESC) FROM t",
           "SELECT g, group_concat(s, '|' ORDER BY s) FILTER (WHERE i > 1) FROM t GROUP BY g ORDER BY g",
           "SELECT g, listagg(DISTINCT g, ';') FROM t GROUP BY g ORDER BY g",
           "SELECT string_agg(i, NULL ORDER BY i) FROM t",
           "SELECT string_agg(s, ',' ORDER BY i) FILTER (WHERE i > 100) FROM t",
           "SELECT i, string_agg(s, '+') OVER (ORDER BY i ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t ORDER BY i",
           "SELECT i, STRING_AGG(s, '/' ORDER BY i) OVER (PARTITION BY g) AS joined FROM t ORDER BY i",
           "SELECT g FROM t GROUP BY g HAVING length(string_agg(s, ',')) > 3 ORDER BY g",
       }) {
    const std::string statement = rows + select;
    duckdb_result expected;
    ASSERT_EQ(duckdb_query(plain, statement.c_str(), &expected), DuckDBSuccess) << statement;
    auto answer = query(statement);
    ASSERT_TRUE(answer) << statement << ": " << answer.error();
    // Fatal, because the loops below use the reference's row numbers to index the engine's rows.
    ASSERT_EQ(answer->rows.size(), duckdb_row_count(&expected)) << statement;
    for (idx_t column = 0; column < duckdb_column_count(&expected); ++column) {
      // A replaced aggregate must not show through in the column's name, with or without an alias.
      EXPECT_EQ(answer->columns.at(column).name, duckdb_column_name(&expected, column)) << statement;
      for (idx_t row = 0; row < duckdb_row_count(&expected); ++row) {
        char* text = duckdb_value_varchar(&expected, column, row);
        const ordered_json want = text ? ordered_json(text) : ordered_json(nullptr);
        duckdb_free(text);
        const auto& got = answer->rows.at(row).at(column);
        // The reference is read as text while the engine gives numbers as JSON numbers, so a value
        // such as 10 is turned into the text 10 first; texts and nulls are compared as they are.
        EXPECT_EQ(got.is_string() || got.is_null() ? got : ordered_json(got.dump()), want) << statement;
      }
    }
    duckdb_destroy_result(&expected);
  }
  duckdb_disconnect(&plain);
  duckdb_close(&db);
}

// Checks the text helpers without an engine, as the lockdown, the views and the queries are all
// put together from them.
TEST(EngineQuoting, DoublesQuotesAndEscapesGlobs) {
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_literal("it's"), "'it''s'");
  // The characters that open a pattern are each put into brackets, where they stand for
  // themselves. The closing bracket stays as it is, since without an open one before it it has no
  // special meaning.
  EXPECT_EQ(literal_glob("/d/a*b?c[d].csv"), "/d/a[*]b[?]c[[]d].csv");
  // The type is given in lower case here and in upper case two lines below, so its spelling must
  // not matter. A cast column is given its own name back, or the cast would rename it.
  EXPECT_EQ(duckdb_values::json_safe("c0", "decimal(18,3)"), "CAST(c0 AS DOUBLE) AS c0");
  EXPECT_EQ(duckdb_values::json_safe("c1", "varchar"), "c1");
  EXPECT_EQ(duckdb_values::json_safe("c2", "TIMESTAMP WITH TIME ZONE"), "CAST(c2 AS VARCHAR) AS c2");
}

}  // namespace
}  // namespace local_data
