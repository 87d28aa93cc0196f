// One chat's SQL engine: an in-memory DuckDB database with one connection, locked down so that SQL run on
// it reads files only inside the chat's attached folders and can change no setting. Flat data files become
// views over DuckDB's file readers, workbook tables become in-memory tables, and every answer leaves as a
// JSON-ready record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_data/bounded_functions.h"
#include "local_data/sheet_table.h"
#include "util/thread_annotations.h"

// DuckDB's handles, as its C header declares them.
struct _duckdb_database;
struct _duckdb_connection;
struct _duckdb_vector;
struct _duckdb_value;

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_data {

template <class T>
using Result = util::Expected<T>;

enum class DataKind { Csv, Tsv, Parquet, Json, Spreadsheet };

struct ColumnInfo {
  std::string name;
  std::string type;

  bool operator==(const ColumnInfo&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct QueryResult {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<nlohmann::ordered_json>> rows;
  std::uint64_t total_rows = 0;
  bool truncated = false;

  nlohmann::ordered_json to_json() const;
};

// Stops one query, and only that query, from another thread. DuckDB forgets an interrupt that arrives
// while no statement runs, and would stop whatever statement runs next if one arrived late; so the
// engine tells this handle when the query's own statements run, and an interrupt that comes before the
// query has started makes the query refuse to start.
struct QueryInterruptAccess;

class QueryInterrupt {
 public:
  void interrupt();
  bool interrupted();

 private:
  friend struct QueryInterruptAccess;
  util::Mutex mutex_;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  _duckdb_connection* running_on_ GUARDED_BY(mutex_) = nullptr;
};

inline constexpr std::string_view kQueryEmpty = "the query is empty";
inline constexpr std::string_view kOneStatementOnly =
    "only one statement can run at a time; send the queries one by one";
inline constexpr std::string_view kSelectOnly =
    "only SELECT queries can run here; statements that write files, attach databases or change data "
    "(COPY, EXPORT, ATTACH, INSERT and the like) are refused";
inline constexpr std::string_view kQueryStopped = "the query was stopped";
inline constexpr std::string_view kCannotCheckSizes =
    "this statement calls a function whose result's size must be checked here (format, printf, repeat, lpad, rpad, "
    "list_resize, replace, regexp_replace, range, sleep_ms and the like), but a statement of this form cannot be "
    "looked into; write it as a plain SELECT";
inline constexpr std::string_view kLeavesTablesBehind =
    "CSV options that keep rejected lines in tables (store_rejects, rejects_table, rejects_scan) are refused "
    "here: such tables would hide the chat's own";

// Each chat has its own database: these bound what one chat can take from the machine.
inline constexpr std::string_view kEngineMemoryLimit = "2GiB";
// What a chat's queries may spill into its scratch folder: DuckDB would otherwise fill the disk up to 90%.
inline constexpr std::string_view kEngineSpillLimit = "8GiB";
inline constexpr unsigned kEngineMaxThreads = 4;
// Descriptors that must be free before DuckDB is started: it opens files and pipes while starting.
inline constexpr std::size_t kEngineDescriptorHeadroom = 64;

class Engine {
 public:
  // Opens the database, creates the scratch folder (private to the user) and locks the database down to
  // the roots and the scratch folder. `root_dirs` are the roots open as directories (checked to be the
  // folders that were attached); without them the roots are opened by their paths here. DuckDB's opens
  // never reach `keep_out`, the program's own places, but for the scratch folder.
  static Result<Engine> open(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                             std::span<const int> root_dirs = {},
                             std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out = nullptr);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  // Whether the kernel holds the engine's file access to its roots and scratch folder, beyond DuckDB's own
  // check of the paths it is given.
  bool confined() const { return confined_; }

  // Makes the file a view named `name` and answers its columns.
  Result<std::vector<ColumnInfo>> register_file(const std::string& name, const std::filesystem::path& path,
                                                DataKind kind);
  Result<void> load_sheet(const std::string& name, const excel::SheetTable& table);
  void drop_relation(const std::string& name);

  // Runs one read-only statement and answers at most `limit` rows. The interrupt, when given, stops it.
  Result<QueryResult> query(std::string_view sql, std::uint64_t limit, QueryInterrupt* interrupt = nullptr);
  // DuckDB's error text on failure.
  Result<std::vector<ColumnInfo>> describe(const std::string& sql);
  Result<std::vector<ColumnInfo>> columns(const std::string& name);
  Result<QueryResult> profile(const std::string& name);
  Result<std::int64_t> row_count(const std::string& name);

 private:
  struct CloseDatabase {
    void operator()(_duckdb_database* db) const;
  };
  struct CloseConnection {
    void operator()(_duckdb_connection* connection) const;
  };

  // The one thread that works on the database. DuckDB checks a path against the allowed folders and then
  // opens it by name, so a folder swapped for a link in between would lead it outside; the kernel confines
  // this thread, and the worker threads DuckDB starts from it, to the roots and the scratch folder.
  class Thread;
  struct StopThread {
    void operator()(Thread* thread) const;
  };

  Engine() = default;
  Result<void> open_here(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                         std::span<const int> root_dirs,
                         std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out);
  // Runs `work` on the engine's thread and waits for it; inline when already there.
  template <class Work>
  auto on_thread(Work&& work) -> decltype(work());
  // Runs a batch of our own statements (never text from a page).
  Result<void> execute_batch(const std::string& sql);
  Result<std::vector<std::vector<std::string>>> text_rows(const std::string& sql);
  std::optional<std::string> detected_csv_call(const std::string& path_literal, DataKind kind);
  // The columns of a view as the catalog recorded them when it was created.
  Result<std::vector<ColumnInfo>> view_columns(const std::string& name);
  // Whether DuckDB's parser reads the text as SELECT statements only, without binding or running anything.
  bool parses_as_select(const std::string& sql);
  // The statement in the JSON form of DuckDB's parser; none when it has no such form (only a SELECT has).
  std::optional<nlohmann::json> statement_tree(const std::string& sql);
  // The SQL text of a statement's tree, and of one expression of such a tree.
  Result<std::string> tree_sql(const nlohmann::json& tree);
  Result<std::string> expression_text(const nlohmann::json& expression);
  // The names the size checks look up, listed at the first statement that needs them.
  util::Expected<const bounded_functions::CatalogNames*> catalog_names();
  // The types created on this connection, each as a qualified, quoted name.
  std::vector<std::string> own_types();
  // Whether DuckDB prepares the text as a SELECT; DuckDB's sentence when it cannot prepare it.
  Result<void> prepares_as_select(const std::string& cleaned);
  // Describes, runs and counts a query that passed the checks of `query`; `expanded` when DuckDB expands its
  // one statement into several.
  Result<QueryResult> run_query(const std::string& inner, const std::string& cleaned, bool expanded,
                                std::uint64_t limit, QueryInterrupt* interrupt);

  // What the bounded functions add up over one statement, held apart so that moving the engine keeps the
  // address DuckDB was given; it outlives the connection.
  std::unique_ptr<bounded_functions::StatementTally> tally_ = std::make_unique<bounded_functions::StatementTally>();
  // Declared in this order: the thread outlives the database, and the connection closes before it.
  std::unique_ptr<Thread, StopThread> thread_;
  std::unique_ptr<_duckdb_database, CloseDatabase> database_;
  std::unique_ptr<_duckdb_connection, CloseConnection> connection_;
  bool confined_ = false;
  std::optional<bounded_functions::CatalogNames> catalog_names_;
};

namespace engine {

struct DestroyValue {
  void operator()(_duckdb_value* value) const;
};
using Value = std::unique_ptr<_duckdb_value, DestroyValue>;

// "name" with inner quotes doubled.
std::string quote_identifier(std::string_view name);
// 'text' with inner single quotes doubled.
std::string quote_literal(std::string_view text);
// The path as DuckDB's file readers should see it: glob characters made literal, so that a file named
// with "*", "?" or "[" reads only that file.
std::string literal_glob(std::string_view path);

// The select-list item that brings a column of the given DuckDB type out as a JSON-friendly value.
std::string json_safe(std::string_view alias, std::string_view type);
// One fetched value; `type` is DuckDB's type id of the vector.
nlohmann::ordered_json value_json(_duckdb_vector* vector, int type, std::uint64_t row);
// At most 500 characters, then "…".
std::string cut(std::string_view text);
Value cell_value(const excel::Cell& cell);

}  // namespace engine
}  // namespace local_data
