/*
 * Translates between DuckDB's data and the program's own: result columns to names and types,
 * fetched cells to JSON, and sheet cells to DuckDB values. Columns come from a prepared statement
 * where the type names can be built, or else from the rows of a DESCRIBE. json_safe and value_json
 * form a pair: the first casts a column in SQL to a type that the second can read from a vector.
 * column_type and cell_value pair up in the same way for loading sheets. Text is copied out of
 * DuckDB's memory, so what is returned outlives the chunk it came from.
 */
#include "local_data/duckdb_values.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <type_traits>
#include <variant>

#include "util/text.h"

namespace local_data::duckdb_values {

using namespace duckdb_statements;
using util::ErrorKind;

namespace {

// DuckDB's name of a type, as its DESCRIBE writes it, for the types whose name follows from the type alone;
// none for the others (lists, structs, enums, a type under another name such as JSON...).
std::optional<std::string> type_name(duckdb_logical_type type) {
  // Asked before the type id, because a type under another name has the id of the type beneath it:
  // JSON would pass for VARCHAR. Only the alias's presence matters, but its text still has to be
  // freed.
  if (char* alias = duckdb_logical_type_get_alias(type)) {
    duckdb_free(alias);
    return std::nullopt;
  }
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_BIT: return "BIT";
    // Width 10 and scale 2 give "DECIMAL(10,2)"; json_safe recognises such a name by its prefix.
    case DUCKDB_TYPE_DECIMAL:
      return "DECIMAL(" + std::to_string(duckdb_decimal_width(type)) + "," +
             std::to_string(duckdb_decimal_scale(type)) + ")";
    default: return std::nullopt;
  }
}

// Counts days from 1970-01-01 in the Gregorian calendar, negative before it. For 2024-03-01, era
// is 5, yoe 24, doy 0 and doe 8766, so the result is 730485 + 8766 - 719468 = 19783. Month and day
// are not checked; the caller must pass a real date.
int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Rounds down for negative years as well: year -1 gives era -1 and yoe 399, where plain division
  // would give era 0 and a negative yoe.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0 to February = 11, and the fraction gives the days before each: April
  // is 1, and (153 + 2) / 5 = 31. The -3 wraps in unsigned arithmetic, which still comes out right
  // for months 3 to 12.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// All or nothing: one column without a plain type name or without a name makes the whole answer
// none, so the caller never gets a partial list. A statement without columns gives an empty list
// instead.
std::optional<std::vector<ColumnInfo>> prepared_columns(duckdb_prepared_statement prepared) {
  std::vector<ColumnInfo> columns;
  idx_t count = duckdb_prepared_statement_column_count(prepared);
  for (idx_t c = 0; c < count; ++c) {
    duckdb_logical_type type = duckdb_prepared_statement_column_logical_type(prepared, c);
    auto name = type_name(type);
    duckdb_destroy_logical_type(&type);
    // DuckDB hands out a copy of the name for the caller to free.
    std::unique_ptr<char, decltype(&duckdb_free)> column(
        const_cast<char*>(duckdb_prepared_statement_column_name(prepared, c)), &duckdb_free);
    if (!name || !column) return std::nullopt;
    columns.push_back({util::to_valid_utf8(column.get()), std::move(*name)});
  }
  return columns;
}

// The text of a VARCHAR value as DuckDB holds it.
std::string text_at(duckdb_vector vector, idx_t row) {
  // The small string struct is copied, and a short text lies inside the struct itself, so the
  // pointer may lead into this local copy and the bytes must be copied before returning. The row
  // must not be NULL; ask is_null_at first.
  auto text = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector))[row];
  return std::string(duckdb_string_t_data(&text), duckdb_string_t_length(text));
}

bool is_null_at(duckdb_vector vector, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  // DuckDB gives no validity mask when the vector holds no NULLs, so a missing mask means the row
  // is valid.
  return validity && !duckdb_validity_row_is_valid(validity, row);
}

// The column names and types of a DESCRIBE result, whole: names and types are not values to shorten.
util::Expected<std::vector<ColumnInfo>> described_columns(ResultHandle& result) {
  std::vector<ColumnInfo> columns;
  for (;;) {
    // Fetching uses the result up: each turn takes the next chunk and frees it at the end of the
    // turn, until none or an empty one comes.
    Chunk chunk(duckdb_fetch_chunk(result.result));
    if (!chunk.handle) break;
    idx_t size = duckdb_data_chunk_get_size(chunk.handle);
    if (size == 0) break;
    // Columns are taken by position, name first and type second, and both must be VARCHAR vectors.
    auto* names = duckdb_data_chunk_get_vector(chunk.handle, 0);
    auto* types = duckdb_data_chunk_get_vector(chunk.handle, 1);
    for (idx_t row = 0; row < size; ++row) {
      if (is_null_at(names, row) || is_null_at(types, row)) {
        return util::fail(ErrorKind::io, "DESCRIBE gave no column name or type");
      }
      columns.push_back({util::to_valid_utf8(text_at(names, row)), util::to_valid_utf8(text_at(types, row))});
    }
  }
  return columns;
}

// Each type fits the value cell_value makes for such a cell, for example BIGINT for a 64-bit
// integer and TIMESTAMP for a date with a time.
std::string_view column_type(excel::ColumnKind kind) {
  switch (kind) {
    case excel::ColumnKind::Int: return "BIGINT";
    case excel::ColumnKind::Float: return "DOUBLE";
    case excel::ColumnKind::Bool: return "BOOLEAN";
    case excel::ColumnKind::Date: return "DATE";
    case excel::ColumnKind::DateTime: return "TIMESTAMP";
    case excel::ColumnKind::Text: return "VARCHAR";
  }
  return "VARCHAR";
}

// ---- records

void DestroyDuckdbValue::operator()(_duckdb_value* value) const {
  // DuckDB's destroy function wants the address of a handle, so it is given that of a local copy.
  duckdb_value handle = value;
  duckdb_destroy_value(&handle);
}

// Gives back the bare alias when no cast is needed, and otherwise a cast that keeps the alias as
// the column's name: "c1" with "DECIMAL(10,2)" gives "CAST(c1 AS DOUBLE) AS c1". The alias goes in
// unquoted, so it must be a plain identifier.
std::string json_safe(std::string_view alias, std::string_view type) {
  std::string upper(type);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every name here needs a case of its own in value_json, or its values would come out as the
  // placeholder text.
  static constexpr std::string_view kAsIs[] = {"BOOLEAN",   "TINYINT",  "SMALLINT", "INTEGER", "BIGINT", "UTINYINT",
                                               "USMALLINT", "UINTEGER", "FLOAT",    "DOUBLE",  "VARCHAR"};
  if (std::find(std::begin(kAsIs), std::end(kAsIs), upper) != std::end(kAsIs)) return std::string(alias);
  std::string a(alias);
  // These come out as JSON numbers at the price of precision: a DOUBLE holds every whole number
  // only up to 2^53, and larger ones may be rounded.
  if (upper == "HUGEINT" || upper == "UHUGEINT" || upper == "UBIGINT" || upper.starts_with("DECIMAL")) {
    return "CAST(" + a + " AS DOUBLE) AS " + a;
  }
  return "CAST(" + a + " AS VARCHAR) AS " + a;
}

std::string cut(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (int count = 0; i < length; ++count) {
    // Tested only while text remains, so exactly 500 characters come back unchanged and 501 become
    // the first 500 and the ellipsis. Characters are code points, not bytes, and `i` stands
    // between two of them, so none is split.
    if (count == 500) return std::string(text.substr(0, static_cast<size_t>(i))) + "\xE2\x80\xA6";
    UChar32 c;
    U8_NEXT(s, i, length, c);
  }
  return std::string(text);
}

// The type must be the vector's own, since it decides how the raw memory is read. A NULL becomes
// JSON null.
nlohmann::ordered_json value_json(duckdb_vector vector, int type, std::uint64_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return nullptr;
  void* data = duckdb_vector_get_data(vector);
  // The pointer argument only names the type to read and is never followed, which is why null is
  // passed.
  auto at = [&]<class T>(T*) { return static_cast<const T*>(data)[row]; };
  auto number = [](double v) -> nlohmann::ordered_json {
    // JSON has no form for NaN or infinity, so they become null, just like a NULL.
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN: return at(static_cast<bool*>(nullptr));
    case DUCKDB_TYPE_TINYINT: return at(static_cast<int8_t*>(nullptr));
    case DUCKDB_TYPE_SMALLINT: return at(static_cast<int16_t*>(nullptr));
    case DUCKDB_TYPE_INTEGER: return at(static_cast<int32_t*>(nullptr));
    case DUCKDB_TYPE_BIGINT: return at(static_cast<int64_t*>(nullptr));
    case DUCKDB_TYPE_UTINYINT: return at(static_cast<uint8_t*>(nullptr));
    case DUCKDB_TYPE_USMALLINT: return at(static_cast<uint16_t*>(nullptr));
    case DUCKDB_TYPE_UINTEGER: return at(static_cast<uint32_t*>(nullptr));
    case DUCKDB_TYPE_UBIGINT: return at(static_cast<uint64_t*>(nullptr));
    // Widening shows the float's real value: 0.1 stored as FLOAT comes out as about 0.10000000149.
    case DUCKDB_TYPE_FLOAT: return number(static_cast<double>(at(static_cast<float*>(nullptr))));
    case DUCKDB_TYPE_DOUBLE: return number(at(static_cast<double*>(nullptr)));
    case DUCKDB_TYPE_VARCHAR: {
      duckdb_string_t text = at(static_cast<duckdb_string_t*>(nullptr));
      uint32_t size = duckdb_string_t_length(text);
      const char* bytes = duckdb_string_t_data(&text);
      // Made valid UTF-8 first, so that cut counts the characters the reader will get.
      return cut(util::to_valid_utf8(std::string_view(bytes, size)));
    }
    default: return cut("<value of DuckDB type " + std::to_string(type) + ">");
  }
}

// The value follows the cell's own type, not the column's kind; an empty cell becomes a NULL. The
// last branch takes text, with its length given, so a zero byte does not end it.
DuckdbValue cell_value(const excel::Cell& cell) {
  return std::visit(
      [](const auto& v) -> DuckdbValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return DuckdbValue(duckdb_create_null_value());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return DuckdbValue(duckdb_create_int64(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return DuckdbValue(duckdb_create_double(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          return DuckdbValue(duckdb_create_bool(v));
        } else if constexpr (std::is_same_v<T, excel::Date>) {
          duckdb_date date{static_cast<int32_t>(days_from_civil(v.year, v.month, v.day))};
          return DuckdbValue(duckdb_create_date(date));
        } else if constexpr (std::is_same_v<T, excel::DateTime>) {
          int64_t days = days_from_civil(v.date.year, v.date.month, v.date.day);
          int64_t seconds = days * 86400 + v.hour * 3600 + v.minute * 60 + v.second;
          // DuckDB counts timestamps in microseconds, so the rest of the nanoseconds is dropped:
          // 1970-01-02 00:00:01 with 1500 ns gives 86401 * 1000000 + 1 = 86401000001.
          return DuckdbValue(duckdb_create_timestamp(duckdb_timestamp{seconds * 1000000 + v.nanosecond / 1000}));
        } else {
          return DuckdbValue(duckdb_create_varchar_length(v.data(), v.size()));
        }
      },
      cell);
}

}  // namespace local_data::duckdb_values
