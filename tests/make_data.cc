// dalmet-make-data: writes data files for scenario tests, which have no Parquet or workbook writer of
// their own.
//   dalmet-make-data parquet OUT "SELECT ..."             the query's rows as a Parquet file
//   dalmet-make-data xlsx OUT SHEET ROWS [SHEET ROWS]...   ROWS is a JSON list of rows of strings/numbers;
//                                                          a string that begins with "=" is a formula
//   dalmet-make-data text-png OUT LINE [LINE]...           a picture of the lines, one under the other
#include <xlsxwriter.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "duckdb.h"
#include "local_data/sql_text.h"
#include "tests/support/text_image.h"

namespace {

int parquet(const std::string& out, const std::string& select) {
  duckdb_database db;
  duckdb_connection connection;
  if (duckdb_open(nullptr, &db) == DuckDBError || duckdb_connect(db, &connection) == DuckDBError) return 1;
  std::string sql = "COPY (" + select + ") TO " + local_data::quote_literal(out) + " (FORMAT parquet)";
  duckdb_result result;
  bool failed = duckdb_query(connection, sql.c_str(), &result) == DuckDBError;
  if (failed) std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  duckdb_disconnect(&connection);
  duckdb_close(&db);
  return failed ? 1 : 0;
}

int xlsx(const std::string& out, int count, char** sheets) {
  lxw_workbook* book = workbook_new(out.c_str());
  if (!book) return 1;
  for (int i = 0; i + 1 < count; i += 2) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, sheets[i]);
    auto rows = nlohmann::json::parse(sheets[i + 1]);
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        const auto& cell = rows[r][c];
        auto row = static_cast<lxw_row_t>(r);
        auto col = static_cast<lxw_col_t>(c);
        if (cell.is_number()) worksheet_write_number(sheet, row, col, cell.get<double>(), nullptr);
        else if (cell.is_string() && cell.get<std::string>().starts_with("="))
          worksheet_write_formula(sheet, row, col, cell.get<std::string>().c_str(), nullptr);
        else if (cell.is_string())
          worksheet_write_string(sheet, row, col, cell.get<std::string>().c_str(), nullptr);
      }
    }
  }
  return workbook_close(book) == LXW_NO_ERROR ? 0 : 1;
}

int text_png(const std::string& out, int count, char** lines) {
  std::vector<test_support::PlacedText> placed;
  for (int i = 0; i < count; ++i) placed.push_back({lines[i], 60, 40 + 90 * i});
  std::ofstream(out, std::ios::binary) << test_support::text_png(1600, 80 + 90 * count, placed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "parquet" && argc == 4) return parquet(argv[2], argv[3]);
  if (mode == "xlsx" && argc >= 5) return xlsx(argv[2], argc - 3, argv + 3);
  if (mode == "text-png" && argc >= 4) return text_png(argv[2], argc - 3, argv + 3);
  std::fprintf(
      stderr,
      "usage: dalmet-make-data parquet OUT SELECT | xlsx OUT SHEET ROWS [SHEET ROWS]... | text-png OUT LINE...\n");
  return 2;
}
