// The chat's relations: data files as views over DuckDB's readers, workbook tables loaded as tables.
#include <charconv>
#include <string_view>

#include "local_data/duckdb_statements.h"
#include "local_data/duckdb_values.h"
#include "local_data/sql_engine.h"
#include "local_data/sql_text.h"
#include "util/text.h"

namespace local_data {

using namespace duckdb_statements;
using namespace duckdb_values;
using util::ErrorKind;

namespace {

// DuckDB's CSV reader reads through buffers of 32 MB by default: a scan of a file of a few dozen megabytes
// then runs on one or two threads, and a fresh buffer is fresh memory the system has to hand over page by
// page. Buffers the size of its longest line (2,000,000 bytes, which a buffer's size also sets) share the
// scan among every thread and are used again, while the same lines are read and the same ones refused.
constexpr std::string_view kCsvBuffers = ", buffer_size = 2000000";

std::string reader_call(const std::filesystem::path& path, DataKind kind) {
  std::string p = quote_literal(literal_glob(util::to_valid_utf8(path.native())));
  switch (kind) {
    case DataKind::Csv: return "read_csv(" + p + ", sample_size = 20480" + std::string(kCsvBuffers) + ")";
    case DataKind::Tsv:
      return "read_csv(" + p + ", delim = '\\t', sample_size = 20480" + std::string(kCsvBuffers) + ")";
    case DataKind::Parquet: return "read_parquet(" + p + ")";
    case DataKind::Json: return "read_json_auto(" + p + ")";
    case DataKind::Spreadsheet: break;
  }
  return {};
}

}  // namespace

// A view over read_csv detects the file's dialect and column types again at every statement that uses
// it (about 50 ms on a file of a million rows). The dialect is detected here once, with the same sample,
// and written into the view with every option the detection settled (comment lines included), so queries
// do not pay for it; the catalog reloads a file that changes. The call is built from the detected values
// with our own quoting, never from DuckDB's ready-made text, which does not escape quotes in the column
// names it takes from the file. One detection gives the options and the columns, one row per column.
// The detection reads through the same smaller buffers as the scans (kCsvBuffers): it reads on from buffer to
// buffer until it has its 20,480 rows, so it settles the options DuckDB's default buffers would, without
// reading the first 32 MB of a large file one more time.
std::optional<std::string> Engine::detected_csv_call(const std::string& path_literal, DataKind kind) {
  auto rows = text_rows("SELECT Delimiter, Quote, Escape, NewLineDelimiter, Comment, CAST(SkipRows AS VARCHAR), "
                        "CAST(HasHeader AS VARCHAR), DateFormat, TimestampFormat, c.name, c.type "
                        "FROM (SELECT *, unnest(Columns) AS c FROM sniff_csv(" +
                        path_literal + (kind == DataKind::Tsv ? ", delim = '\\t'" : "") + ", sample_size = 20480" +
                        std::string(kCsvBuffers) + "))");
  if (!rows || rows->empty()) return std::nullopt;
  auto o = rows->front();
  // sniff_csv writes an option that is not set as the text "(empty)".
  for (auto& value : o) {
    if (value == "(empty)") value.clear();
  }
  std::string column_list;
  for (const auto& column : *rows) {
    if (!column_list.empty()) column_list += ", ";
    column_list += quote_literal(column[9]) + ": " + quote_literal(column[10]);
  }
  std::uint64_t skip = 0;
  if (auto [end, error] = std::from_chars(o[5].data(), o[5].data() + o[5].size(), skip);
      error != std::errc() || end != o[5].data() + o[5].size()) {
    return std::nullopt;
  }
  std::string call = "read_csv(" + path_literal + ", auto_detect = false, delim = " + quote_literal(o[0]) +
                     ", quote = " + quote_literal(o[1]) + ", escape = " + quote_literal(o[2]) +
                     ", new_line = " + quote_literal(o[3]) + ", comment = " + quote_literal(o[4]) +
                     ", skip = " + std::to_string(skip) + ", header = " + (o[6] == "true" ? "true" : "false") +
                     ", columns = {" + column_list + "}" + std::string(kCsvBuffers);
  if (!o[7].empty()) call += ", dateformat = " + quote_literal(o[7]);
  if (!o[8].empty()) call += ", timestampformat = " + quote_literal(o[8]);
  return call + ")";
}

util::Expected<std::vector<ColumnInfo>> Engine::register_file(const std::string& name,
                                                              const std::filesystem::path& path, DataKind kind) {
  return on_thread([&]() -> util::Expected<std::vector<ColumnInfo>> {
    drop_relation(name);
    auto view_over = [&](const std::string& call) -> util::Expected<std::vector<ColumnInfo>> {
      std::string create = "CREATE VIEW " + quote_identifier(name) + " AS SELECT * FROM " + call + ";";
      if (auto done = execute_batch(create); !done)
        return std::unexpected(done.error().with_lead_in("cannot read it: "));
      auto described = view_columns(name);
      if (!described) {
        (void)execute_batch("DROP VIEW IF EXISTS " + quote_identifier(name) + ";");
        return std::unexpected(described.error().with_lead_in("cannot read it: "));
      }
      return described;
    };
    if (kind == DataKind::Csv || kind == DataKind::Tsv) {
      std::string literal = quote_literal(literal_glob(util::to_valid_utf8(path.native())));
      // Should the fixed dialect not read the file, the reader's own detection at every statement still may.
      if (auto detected = detected_csv_call(literal, kind)) {
        if (auto described = view_over(*detected)) return described;
      }
    }
    return view_over(reader_call(path, kind));
  });
}

util::Expected<void> Engine::load_sheet(const std::string& name, const excel::SheetTable& table) {
  return on_thread([&]() -> util::Expected<void> {
    std::string definitions;
    for (const auto& column : table.columns) {
      if (!definitions.empty()) definitions += ", ";
      definitions += quote_identifier(column.name) + " " + std::string(column_type(column.kind));
    }
    drop_relation(name);
    if (auto done = execute_batch("CREATE TABLE " + quote_identifier(name) + " (" + definitions + ");"); !done) {
      return std::unexpected(done.error().with_lead_in("cannot create table: "));
    }
    // A table that stops loading half-way is dropped: its name goes back to the catalog, and a query must not
    // find the rows loaded so far under it.
    auto fail = [&](std::string error) -> util::Expected<void> {
      drop_relation(name);
      return util::fail(ErrorKind::io, "cannot load rows: " + error);
    };
    Appender appender;
    if (duckdb_appender_create(connection_.get(), nullptr, name.c_str(), &appender.appender) == DuckDBError) {
      return fail(appender.appender ? appender.error() : "cannot open the appender");
    }
    for (const auto& row : table.rows) {
      if (row.size() != table.columns.size()) {
        return fail("a row holds " + std::to_string(row.size()) + " values for " +
                    std::to_string(table.columns.size()) + " columns");
      }
      for (const auto& cell : row) {
        auto value = cell_value(cell);
        if (duckdb_append_value(appender.appender, value.get()) == DuckDBError) return fail(appender.error());
      }
      if (duckdb_appender_end_row(appender.appender) == DuckDBError) return fail(appender.error());
    }
    if (duckdb_appender_flush(appender.appender) == DuckDBError) return fail(appender.error());
    return {};
  });
}

// Creating the view bound its reader, which opened the file and settled the columns; the catalog keeps them,
// so reading them there spares a reader that detects the file's format at every statement one more pass.
util::Expected<std::vector<ColumnInfo>> Engine::view_columns(const std::string& name) {
  Prepared prepared;
  if (duckdb_prepare(connection_.get(),
                     "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
                     "AND schema_name = current_schema() AND table_name = $1 ORDER BY column_index",
                     &prepared.handle) == DuckDBError) {
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  if (duckdb_bind_varchar(prepared.handle, 1, name.c_str()) == DuckDBError) {
    return util::fail(ErrorKind::io, "cannot look up the columns of " + name);
  }
  ResultHandle result;
  if (auto done = execute(connection_.get(), prepared, result); !done) return std::unexpected(done.error());
  auto listed = described_columns(result);
  // A view the catalog holds no columns for is described the long way.
  if (listed && listed->empty()) return columns(name);
  return listed;
}

}  // namespace local_data
