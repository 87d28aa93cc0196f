// What the SQL engine answers and how a query of it is stopped: the columns and rows of a result as JSON-ready
// records, the interrupt, and the sentences of the queries it refuses.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/thread_annotations.h"

// DuckDB's connection handle, as its C header declares it.
struct _duckdb_connection;

namespace local_data {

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

}  // namespace local_data
