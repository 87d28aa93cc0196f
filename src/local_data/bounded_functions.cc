#include "local_data/bounded_functions.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "duckdb.h"

namespace local_data::bounded_functions {
namespace {

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

bool valid_at(duckdb_vector vector, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  return !validity || duckdb_validity_row_is_valid(validity, row);
}

void set_null(duckdb_vector output, idx_t row) {
  duckdb_vector_ensure_validity_writable(output);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), row);
}

// repeat(text or blob, count): the text `count` times, empty for a count below 1.
void repeat(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector texts = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector counts = duckdb_data_chunk_get_vector(input, 1);
  auto* text_data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(texts));
  auto* count_data = static_cast<int64_t*>(duckdb_vector_get_data(counts));
  std::uint64_t made = 0;
  std::string value;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(texts, row) || !valid_at(counts, row)) {
      set_null(output, row);
      continue;
    }
    const std::string_view text(duckdb_string_t_data(&text_data[row]), duckdb_string_t_length(text_data[row]));
    const auto times = static_cast<unsigned __int128>(std::max<int64_t>(count_data[row], 0));
    const unsigned __int128 bytes = times * text.size();
    if (bytes > kMaxValueBytes) {
      std::string error = "repeat would make a value of more than " + megabytes(kMaxValueBytes) +
                          ", the most one value may hold here; ask for less";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    made += static_cast<std::uint64_t>(bytes);
    if (made > kMaxBytesPerCall) {
      std::string error = "repeat would make more than " + megabytes(kMaxBytesPerCall) +
                          " of values at once, the most a query may build here; ask for fewer rows or shorter values";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    // Doubling what is made so far copies each byte about twice, whatever the count.
    const auto size = static_cast<std::size_t>(bytes);
    value.clear();
    value.reserve(size);
    if (size > 0) value.assign(text);
    while (value.size() < size) value.append(value, 0, std::min(value.size(), size - value.size()));
    duckdb_vector_assign_string_element_len(output, row, value.data(), value.size());
  }
}

// How many numbers run from `start` towards `end` in steps of `step`: up to before `end`, or up to and
// including it. A step of 0, or one that leads away from `end`, gives none.
unsigned __int128 series_length(__int128 start, __int128 end, __int128 step, bool inclusive) {
  if (step == 0) return 0;
  if (step < 0) {
    start = -start;
    end = -end;
    step = -step;
  }
  if (inclusive) return start <= end ? static_cast<unsigned __int128>((end - start) / step + 1) : 0;
  return start < end ? static_cast<unsigned __int128>((end - start + step - 1) / step) : 0;
}

// range and generate_series as lists: (end), (start, end) or (start, end, step); generate_series includes
// its end.
template <bool kInclusive>
void series(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  const idx_t arguments = duckdb_data_chunk_get_column_count(input);
  const char* name = kInclusive ? "generate_series" : "range";
  struct Series {
    int64_t start = 0;
    int64_t step = 1;
    std::uint64_t length = 0;
  };
  std::vector<Series> all(rows);
  std::uint64_t total = 0;
  for (idx_t row = 0; row < rows; ++row) {
    int64_t values[3] = {0, 0, 1};
    bool null = false;
    for (idx_t a = 0; a < arguments; ++a) {
      duckdb_vector vector = duckdb_data_chunk_get_vector(input, a);
      if (!valid_at(vector, row)) null = true;
      else values[arguments == 1 ? 1 : a] = static_cast<int64_t*>(duckdb_vector_get_data(vector))[row];
    }
    if (null) {
      set_null(output, row);
      continue;
    }
    const unsigned __int128 length = series_length(values[0], values[1], values[2], kInclusive);
    if (length > kMaxListItems) {
      std::string error = std::string(name) + " would make a list of more than " + std::to_string(kMaxListItems) +
                          " numbers, the most one list may hold here; for a long series use " + name +
                          " as a table (FROM " + name + "(...)), which is read piece by piece";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    total += static_cast<std::uint64_t>(length);
    if (total > kMaxListItemsPerCall) {
      std::string error = std::string(name) + " would make more than " + std::to_string(kMaxListItemsPerCall) +
                          " numbers at once, the most a query may build here; ask for fewer or shorter lists";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    all[row] = {values[0], values[2], static_cast<std::uint64_t>(length)};
  }
  if (duckdb_list_vector_reserve(output, total) == DuckDBError || duckdb_list_vector_set_size(output, total) == DuckDBError) {
    return duckdb_scalar_function_set_error(info, "cannot make room for the list");
  }
  auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(output));
  auto* numbers = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_list_vector_get_child(output)));
  std::uint64_t offset = 0;
  for (idx_t row = 0; row < rows; ++row) {
    entries[row] = {offset, all[row].length};
    for (std::uint64_t i = 0; i < all[row].length; ++i) {
      numbers[offset + i] = static_cast<int64_t>(static_cast<__int128>(all[row].start) + static_cast<__int128>(i) * all[row].step);
    }
    offset += all[row].length;
  }
}

struct LogicalType {
  duckdb_logical_type type;
  explicit LogicalType(duckdb_logical_type t) : type(t) {}
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
  ~LogicalType() { duckdb_destroy_logical_type(&type); }
};

struct FunctionSet {
  duckdb_scalar_function_set set;
  explicit FunctionSet(const char* name) : set(duckdb_create_scalar_function_set(name)) {}
  FunctionSet(const FunctionSet&) = delete;
  FunctionSet& operator=(const FunctionSet&) = delete;
  ~FunctionSet() { duckdb_destroy_scalar_function_set(&set); }

  bool add(const char* name, std::initializer_list<duckdb_logical_type> parameters, duckdb_logical_type result,
           duckdb_scalar_function_t function) {
    duckdb_scalar_function added = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(added, name);
    for (auto parameter : parameters) duckdb_scalar_function_add_parameter(added, parameter);
    duckdb_scalar_function_set_return_type(added, result);
    duckdb_scalar_function_set_function(added, function);
    const bool done = duckdb_add_scalar_function_to_set(set, added) == DuckDBSuccess;
    duckdb_destroy_scalar_function(&added);
    return done;
  }
};

}  // namespace

std::expected<void, std::string> install(duckdb_connection connection) {
  LogicalType text(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
  LogicalType blob(duckdb_create_logical_type(DUCKDB_TYPE_BLOB));
  LogicalType number(duckdb_create_logical_type(DUCKDB_TYPE_BIGINT));
  LogicalType numbers(duckdb_create_list_type(number.type));

  FunctionSet repeats("repeat");
  bool made = repeats.add("repeat", {text.type, number.type}, text.type, repeat) &&
              repeats.add("repeat", {blob.type, number.type}, blob.type, repeat);
  FunctionSet ranges("range"), serieses("generate_series");
  const std::initializer_list<duckdb_logical_type> arities[] = {
      {number.type}, {number.type, number.type}, {number.type, number.type, number.type}};
  for (const auto& parameters : arities) {
    made = made && ranges.add("range", parameters, numbers.type, series<false>) &&
           serieses.add("generate_series", parameters, numbers.type, series<true>);
  }
  if (!made) return std::unexpected(std::string("cannot define the bounded functions"));
  for (auto* set : {&repeats, &ranges, &serieses}) {
    if (duckdb_register_scalar_function_set(connection, set->set) == DuckDBError) {
      return std::unexpected(std::string("cannot register the bounded functions"));
    }
  }
  return {};
}

}  // namespace local_data::bounded_functions
