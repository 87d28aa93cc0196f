// DuckDB's results and values as the program hands them on: column names and types as DESCRIBE writes them,
// fetched values as JSON, and sheet cells as DuckDB values.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb.h"
#include "local_data/duckdb_statements.h"
#include "local_data/sheet_table.h"
#include "local_data/sql_records.h"

namespace local_data::duckdb_values {

struct DestroyDuckdbValue {
  void operator()(_duckdb_value* value) const;
};
using DuckdbValue = std::unique_ptr<_duckdb_value, DestroyDuckdbValue>;

// The select-list item that brings a column of the given DuckDB type out as a JSON-friendly value.
std::string json_safe(std::string_view alias, std::string_view type);
// One fetched value; `type` is DuckDB's type id of the vector.
nlohmann::ordered_json value_json(duckdb_vector vector, int type, std::uint64_t row);
// At most 500 characters, then "…".
std::string cut(std::string_view text);
DuckdbValue cell_value(const excel::Cell& cell);
// The DuckDB type a table column of this kind is created with.
std::string_view column_type(excel::ColumnKind kind);

// The result columns of a prepared statement, named and typed as DESCRIBE would write them; none when a
// type's name does not follow from the type alone.
std::optional<std::vector<ColumnInfo>> prepared_columns(duckdb_prepared_statement prepared);

// The text of a VARCHAR value as DuckDB holds it.
std::string text_at(duckdb_vector vector, idx_t row);
bool is_null_at(duckdb_vector vector, idx_t row);

// The column names and types of a DESCRIBE result, whole: names and types are not values to shorten.
util::Expected<std::vector<ColumnInfo>> described_columns(duckdb_statements::ResultHandle& result);

}  // namespace local_data::duckdb_values
