#include "local_data/bounded_functions.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "duckdb.h"
#include "util/text.h"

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

std::string_view text_at(duckdb_vector vector, idx_t row) {
  auto* data = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
  return {duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row])};
}

// a × b, held at the largest value instead of wrapping.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
}

std::string value_too_large(std::string_view name) {
  return std::string(name) + " would make a value of more than " + megabytes(kMaxValueBytes) +
         ", the most one value may hold here; ask for less";
}

std::string call_too_large(std::string_view name) {
  return std::string(name) + " would make more than " + megabytes(kMaxBytesPerCall) +
         " of values at once, the most a query may build here; ask for fewer rows or shorter values";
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
    if (bytes > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large("repeat").c_str());
    made += static_cast<std::uint64_t>(bytes);
    if (made > kMaxBytesPerCall) return duckdb_scalar_function_set_error(info, call_too_large("repeat").c_str());
    // Doubling what is made so far copies each byte about twice, whatever the count.
    const auto size = static_cast<std::size_t>(bytes);
    value.clear();
    value.reserve(size);
    if (size > 0) value.assign(text);
    while (value.size() < size) value.append(value, 0, std::min(value.size(), size - value.size()));
    duckdb_vector_assign_string_element_len(output, row, value.data(), value.size());
  }
}

// What one row of a vector takes beyond its fixed size, near enough: the bytes of its texts, and 8 for every
// item of a list.
class ValueSize {
 public:
  explicit ValueSize(duckdb_vector vector) : vector_(vector), type_(duckdb_vector_get_column_type(vector)) {}
  ValueSize(const ValueSize&) = delete;
  ValueSize& operator=(const ValueSize&) = delete;
  ~ValueSize() { duckdb_destroy_logical_type(&type_); }

  std::uint64_t at(idx_t row) {
    if (!valid_at(vector_, row)) return 0;
    switch (duckdb_get_type_id(type_)) {
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB:
      case DUCKDB_TYPE_BIT: return text_at(vector_, row).size();
      case DUCKDB_TYPE_LIST:
      case DUCKDB_TYPE_MAP: {
        const auto entry = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vector_))[row];
        return items(duckdb_list_vector_get_child(vector_), entry.offset, entry.length);
      }
      case DUCKDB_TYPE_ARRAY: {
        const idx_t size = duckdb_array_type_array_size(type_);
        return items(duckdb_array_vector_get_child(vector_), row * size, size);
      }
      case DUCKDB_TYPE_STRUCT:
      case DUCKDB_TYPE_UNION: {
        std::uint64_t total = 0;
        for (idx_t field = 0; field < duckdb_struct_type_child_count(type_); ++field) {
          total += ValueSize(duckdb_struct_vector_get_child(vector_, field)).at(row);
        }
        return total;
      }
      default: return 0;
    }
  }

  static constexpr std::uint64_t kItemBytes = 8;

 private:
  static std::uint64_t items(duckdb_vector child, idx_t offset, idx_t length) {
    ValueSize item(child);
    std::uint64_t total = 0;
    for (idx_t i = 0; i < length; ++i) total += kItemBytes + item.at(offset + i);
    return total;
  }

  duckdb_vector vector_;
  duckdb_logical_type type_;
};

bool is_pad(std::string_view name) { return name == "lpad" || name == "rpad"; }
bool is_bits(std::string_view name) { return name == "bitstring"; }
bool is_resize(std::string_view name) { return name == "list_resize" || name == "array_resize"; }

// bounded_count(count, value, name): `count` unchanged, once the value that `name` makes from `count`
// copies of `value` is known to stay within the bounds (for a padding, `count` characters; for a bit
// string, `count` bits).
template <class Count>
void bounded_count(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector counts = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector values = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 2);
  auto* count_data = static_cast<Count*>(duckdb_vector_get_data(counts));
  ValueSize size_of(values);
  auto* out = static_cast<Count*>(duckdb_vector_get_data(output));
  std::uint64_t bytes_in_call = 0, items_in_call = 0;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(counts, row)) {
      set_null(output, row);
      continue;
    }
    out[row] = count_data[row];
    const std::string_view name = valid_at(names, row) ? text_at(names, row) : std::string_view("repeat");
    const std::uint64_t count = count_data[row] > 0 ? static_cast<std::uint64_t>(count_data[row]) : 0;
    if (is_bits(name)) {
      const std::uint64_t bytes = count / 8;
      if (bytes > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large(name).c_str());
      bytes_in_call += bytes;
    } else if (is_pad(name)) {
      if (count > kMaxPadCharacters) {
        std::string error = std::string(name) + " would make a value of more than " +
                            std::to_string(kMaxPadCharacters) +
                            " characters, the most one value may hold here; ask for less";
        return duckdb_scalar_function_set_error(info, error.c_str());
      }
      bytes_in_call += count * 4;
    } else {
      if (is_resize(name) && count > kMaxListItems) {
        std::string error = std::string(name) + " would make a list of more than " + std::to_string(kMaxListItems) +
                            " items, the most one list may hold here; ask for less";
        return duckdb_scalar_function_set_error(info, error.c_str());
      }
      // A list is resized with items of the filling value; repeat copies the value's own texts and items.
      const std::uint64_t each = size_of.at(row) + (is_resize(name) ? ValueSize::kItemBytes : 0);
      const std::uint64_t bytes = times(count, each);
      if (bytes > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large(name).c_str());
      bytes_in_call += bytes;
      if (is_resize(name)) items_in_call += count;
    }
    if (bytes_in_call > kMaxBytesPerCall) return duckdb_scalar_function_set_error(info, call_too_large(name).c_str());
    if (items_in_call > kMaxListItemsPerCall) {
      std::string error = std::string(name) + " would make more than " + std::to_string(kMaxListItemsPerCall) +
                          " items at once, the most a query may build here; ask for fewer or shorter lists";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
  }
}

// What the specifications of a format text ask for: how many fields, and the sum of the widths and
// precisions written in them (the room they pad to).
struct FormatDemand {
  std::uint64_t fields = 0;
  std::uint64_t room = 0;
  bool from_argument = false;  // a width or precision taken from an argument: `{:>{}}`, `%*d`
};

void add_numbers(std::string_view spec, std::uint64_t& room) {
  for (std::size_t i = 0; i < spec.size();) {
    if (!std::isdigit(static_cast<unsigned char>(spec[i]))) {
      ++i;
      continue;
    }
    std::uint64_t number = 0;
    for (; i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])); ++i) {
      number = std::min<std::uint64_t>(times(number, 10) + static_cast<unsigned>(spec[i] - '0'), UINT64_MAX / 4);
    }
    // `%2$d` names an argument, not a width.
    if (i < spec.size() && spec[i] == '$') continue;
    room = std::min(room + number, UINT64_MAX / 2);
  }
}

// format: `{index:spec}` fields, `{{` and `}}` for braces.
FormatDemand brace_demand(std::string_view text) {
  FormatDemand demand;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    for (int depth = 1; end < text.size() && depth > 0; ++end) {
      if (text[end] == '{') {
        ++depth;
        demand.from_argument = true;
      } else if (text[end] == '}') {
        --depth;
      }
    }
    ++demand.fields;
    const std::string_view field = text.substr(i + 1, end - i - 1);
    if (auto colon = field.find(':'); colon != std::string_view::npos) add_numbers(field.substr(colon), demand.room);
    i = end - 1;
  }
  return demand;
}

// printf: `%[position$][flags][width][.precision][length]conversion`, `%%` for a percent sign.
FormatDemand percent_demand(std::string_view text) {
  FormatDemand demand;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 std::string_view("-+ #'.*$hlLqjzt").find(text[end]) != std::string_view::npos)) {
      if (text[end] == '*') demand.from_argument = true;
      ++end;
    }
    ++demand.fields;
    add_numbers(text.substr(i + 1, end - i - 1), demand.room);
    i = end > i + 1 ? end - 1 : i;
  }
  return demand;
}

// bounded_format(format, arguments, name): the format text unchanged, once what its fields ask for is known
// to stay within the bounds.
void bounded_format(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector formats = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector arguments = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 2);
  auto* argument_data = static_cast<int32_t*>(duckdb_vector_get_data(arguments));
  std::uint64_t room_in_call = 0;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(formats, row)) {
      set_null(output, row);
      continue;
    }
    const std::string_view format = text_at(formats, row);
    const std::string name(valid_at(names, row) ? text_at(names, row) : std::string_view("format"));
    const FormatDemand demand = name == "printf" ? percent_demand(format) : brace_demand(format);
    if (demand.from_argument) {
      std::string error = name + " cannot take a width or precision from an argument here; write the number " +
                          "into the format instead";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    const std::uint64_t given =
        valid_at(arguments, row) ? static_cast<std::uint64_t>(std::max(argument_data[row], 0)) : 0;
    if (demand.fields > given + kMaxExtraFormatFields) {
      std::string error = name + " has " + std::to_string(demand.fields) + " fields for " + std::to_string(given) +
                          " values; each field may copy a whole value, so at most " +
                          std::to_string(kMaxExtraFormatFields) + " more fields than values are allowed here";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    if (demand.room > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large(name).c_str());
    room_in_call += demand.room;
    if (room_in_call > kMaxBytesPerCall) return duckdb_scalar_function_set_error(info, call_too_large(name).c_str());
    duckdb_vector_assign_string_element_len(output, row, format.data(), format.size());
  }
}

// bounded_text(text, source, other, name): `text` unchanged, once the value that `name` makes of `source`
// with it is known to stay within the bounds: replace(source, other, text) puts `text` for each `other`;
// regexp_replace(source, pattern, text, other) for each match (every match with the option g), each
// `\1` of `text` copying up to the whole source.
void bounded_text(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector texts = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector sources = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector others = duckdb_data_chunk_get_vector(input, 2);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 3);
  ValueSize size_of(sources);
  duckdb_logical_type source_type = duckdb_vector_get_column_type(sources);
  const duckdb_type source_id = duckdb_get_type_id(source_type);
  duckdb_destroy_logical_type(&source_type);
  std::uint64_t made = 0;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(texts, row)) {
      set_null(output, row);
      continue;
    }
    const std::string_view text = text_at(texts, row);
    const std::string name(valid_at(names, row) ? text_at(names, row) : std::string_view("replace"));
    const std::uint64_t source = size_of.at(row);
    const std::string_view other = valid_at(others, row) ? text_at(others, row) : std::string_view();
    std::uint64_t bytes = source;
    if (name == "replace") {
      std::uint64_t found = 0;
      if (source_id == DUCKDB_TYPE_VARCHAR && valid_at(sources, row) && !other.empty()) {
        const std::string_view haystack = text_at(sources, row);
        for (auto at = haystack.find(other); at != std::string_view::npos;
             at = haystack.find(other, at + other.size())) {
          ++found;
        }
      }
      bytes += times(found, text.size());
    } else if (name == "regexp_replace") {
      std::uint64_t copies = 0;
      for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++copies, ++i;
      }
      const std::uint64_t matches = other.find('g') != std::string_view::npos ? source + 1 : 1;
      bytes += times(source, copies) + times(matches, text.size());
    }
    if (bytes > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large(name).c_str());
    made += bytes;
    if (made > kMaxBytesPerCall) return duckdb_scalar_function_set_error(info, call_too_large(name).c_str());
    duckdb_vector_assign_string_element_len(output, row, text.data(), text.size());
  }
}

// A point in time of a vector as microseconds, for the types a series of timestamps is given in.
std::optional<__int128> microseconds_at(duckdb_vector vector, duckdb_type type, idx_t row) {
  const void* data = duckdb_vector_get_data(vector);
  switch (type) {
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: return static_cast<const int64_t*>(data)[row];
    case DUCKDB_TYPE_TIMESTAMP_S: return static_cast<__int128>(static_cast<const int64_t*>(data)[row]) * 1000000;
    case DUCKDB_TYPE_TIMESTAMP_MS: return static_cast<__int128>(static_cast<const int64_t*>(data)[row]) * 1000;
    case DUCKDB_TYPE_TIMESTAMP_NS: return static_cast<const int64_t*>(data)[row] / 1000;
    case DUCKDB_TYPE_DATE: return static_cast<__int128>(static_cast<const int32_t*>(data)[row]) * 86400000000;
    default: return std::nullopt;
  }
}

// bounded_series(start, end, step, name): true, once a series of timestamps from `start` to `end` in
// steps of `step` is known to stay within the bounds; for numbers, which range itself bounds, true at
// once. A month counts as 28 days and a day as 23 hours, the shortest they are, so the count is never
// underestimated.
void bounded_series(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector starts = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector ends = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector steps = duckdb_data_chunk_get_vector(input, 2);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 3);
  auto type_of = [](duckdb_vector vector) {
    duckdb_logical_type type = duckdb_vector_get_column_type(vector);
    const duckdb_type id = duckdb_get_type_id(type);
    duckdb_destroy_logical_type(&type);
    return id;
  };
  const duckdb_type start_type = type_of(starts), end_type = type_of(ends), step_type = type_of(steps);
  auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
  std::uint64_t total = 0;
  for (idx_t row = 0; row < rows; ++row) {
    out[row] = true;
    if (step_type != DUCKDB_TYPE_INTERVAL || !valid_at(starts, row) || !valid_at(ends, row) || !valid_at(steps, row)) {
      continue;
    }
    const std::string name(valid_at(names, row) ? text_at(names, row) : std::string_view("range"));
    const auto start = microseconds_at(starts, start_type, row), end = microseconds_at(ends, end_type, row);
    if (!start || !end) {
      std::string error = name + " over timestamps takes its start and end as timestamps or dates here; cast them "
                                 "(TIMESTAMP '2024-01-01')";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    const auto step = static_cast<duckdb_interval*>(duckdb_vector_get_data(steps))[row];
    const bool forward = step.months > 0 || step.days > 0 || step.micros > 0;
    const bool backward = step.months < 0 || step.days < 0 || step.micros < 0;
    if (forward == backward) continue;  // zero, or mixed signs: DuckDB refuses the step itself
    auto magnitude = [](auto value) {
      return value < 0 ? -static_cast<__int128>(value) : static_cast<__int128>(value);
    };
    const __int128 shortest =
        magnitude(step.months) * 28 * 86400000000 + magnitude(step.days) * 23 * 3600000000 + magnitude(step.micros);
    const __int128 span = *end > *start ? *end - *start : *start - *end;
    const __int128 count = span / shortest + 1;
    if (count > static_cast<__int128>(kMaxListItems)) {
      std::string error = name + " would make a list of more than " + std::to_string(kMaxListItems) +
                          " timestamps, the most one list may hold here; for a long series use " + name +
                          " as a table (FROM " + name + "(...)), which is read piece by piece";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
    total += static_cast<std::uint64_t>(count);
    if (total > kMaxListItemsPerCall) {
      std::string error = name + " would make more than " + std::to_string(kMaxListItemsPerCall) +
                          " timestamps at once, the most a query may build here; ask for fewer or shorter lists";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
  }
}

// bounded_sleep(milliseconds): unchanged, once all the waits of one call stay within a second: DuckDB
// looks at the query's interrupt only between calls.
void bounded_sleep(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector waits = duckdb_data_chunk_get_vector(input, 0);
  auto* wait_data = static_cast<int64_t*>(duckdb_vector_get_data(waits));
  auto* out = static_cast<int64_t*>(duckdb_vector_get_data(output));
  std::uint64_t waited = 0;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(waits, row)) {
      set_null(output, row);
      continue;
    }
    out[row] = wait_data[row];
    waited +=
        wait_data[row] > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(wait_data[row]), UINT64_MAX / 4) : 0;
    if (waited > kMaxSleepMillisecondsPerCall) {
      std::string error = "sleep_ms would wait more than " + std::to_string(kMaxSleepMillisecondsPerCall) +
                          " ms at once, the most a query may wait here; ask for less";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
  }
}

// bounded_join(list, separator, name): the list of texts unchanged, once joining its items with the
// separator (NULL items left out, a NULL separator read as ",", as the joining aggregate does) is known to
// stay within the bounds. DuckDB folds a join of constants while it plans the statement, where nothing
// interrupts it: a list of 3,000 items joined by a 1 MB separator would hold the engine for minutes.
void bounded_join(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector lists = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector separators = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 2);
  duckdb_vector items = duckdb_list_vector_get_child(lists);
  const auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(lists));
  std::uint64_t made = 0;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(lists, row)) continue;
    const std::string name(valid_at(names, row) ? text_at(names, row) : std::string_view("array_to_string"));
    const std::uint64_t separator = valid_at(separators, row) ? text_at(separators, row).size() : 1;
    std::uint64_t bytes = 0, joined = 0;
    for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; ++i) {
      if (!valid_at(items, i)) continue;
      bytes += text_at(items, i).size() + (joined++ > 0 ? separator : 0);
      if (bytes > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large(name).c_str());
    }
    made += bytes;
    if (made > kMaxBytesPerCall) return duckdb_scalar_function_set_error(info, call_too_large(name).c_str());
  }
  duckdb_vector_reference_vector(output, lists);
}

// bounded_reduce(carried, name): true, once the value a reduction carries into its next step stays within a
// value's bound and everything carried so far in the statement within its total. A reduction's steps all
// run within one piece of work, and a step that copies what it carries (a text grown by each item) makes
// the work grow with the square of the list's length: 20,000 items held the engine for minutes.
void bounded_reduce(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  auto* tally = static_cast<StatementTally*>(duckdb_scalar_function_get_extra_info(info));
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector carried = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 1);
  ValueSize size_of(carried);
  auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
  for (idx_t row = 0; row < rows; ++row) {
    out[row] = true;
    const std::string name(valid_at(names, row) ? text_at(names, row) : std::string_view("list_reduce"));
    const std::uint64_t size = size_of.at(row);
    if (size > kMaxValueBytes) return duckdb_scalar_function_set_error(info, value_too_large(name).c_str());
    if (tally->reduced_bytes.fetch_add(size) + size > kMaxReducedBytesPerStatement) {
      std::string error = name + " would carry more than " + megabytes(kMaxReducedBytesPerStatement) +
                          " from step to step in one query, the most a query may build here; reduce shorter "
                          "lists, or use an aggregate such as string_agg";
      return duckdb_scalar_function_set_error(info, error.c_str());
    }
  }
}

// bounded_joining(text, separator, name), an aggregate that stands beside a joining aggregate over the same
// rows (string_agg(text, separator) and its aliases) and answers true, once what that aggregate will join in
// each group stays within a value's bound, and what all groups hold and make within the statement's. DuckDB
// updates the aggregates of one operator in order, and the check comes first: it refuses a piece of rows
// before the joining aggregate has copied it. A separator between every two texts, 3,000 rows with a 1 MB
// separator held the engine for minutes before the memory limit stopped it.
struct JoinedSize {
  std::uint64_t bytes;
  std::uint64_t texts;
  std::uint64_t separator;
  std::size_t called_as;  // in kJoiningAggregates
};

// The aggregates that join texts, which a list's aggregate function may be asked to run too.
constexpr std::string_view kJoiningAggregates[] = {"string_agg", "group_concat", "listagg"};

std::size_t joining_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kJoiningAggregates); ++i) {
    if (kJoiningAggregates[i] == name) return i;
  }
  return 0;
}

idx_t joined_size_bytes(duckdb_function_info) { return sizeof(JoinedSize); }

void joined_size_init(duckdb_function_info, duckdb_aggregate_state state) {
  *reinterpret_cast<JoinedSize*>(state) = {0, 0, 0, 0};
}

std::string joined_too_much(std::string_view name, std::string_view what) {
  return std::string(name) + " would " + std::string(what) + " more than " + megabytes(kMaxJoinedBytesPerStatement) +
         " of joined text in one query, the most a query may build here; join fewer or shorter texts, or use a "
         "shorter separator";
}

void joined_size_update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state* states) {
  auto* tally = static_cast<StatementTally*>(duckdb_aggregate_function_get_extra_info(info));
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector texts = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector separators = duckdb_data_chunk_get_vector(input, 1);
  duckdb_vector names = duckdb_data_chunk_get_vector(input, 2);
  std::uint64_t added = 0;
  for (idx_t row = 0; row < rows; ++row) {
    if (!valid_at(texts, row)) continue;
    auto& state = *reinterpret_cast<JoinedSize*>(states[row]);
    state.separator = valid_at(separators, row) ? text_at(separators, row).size() : 0;
    state.called_as = joining_index(valid_at(names, row) ? text_at(names, row) : std::string_view());
    const std::uint64_t bytes = text_at(texts, row).size() + (state.texts++ > 0 ? state.separator : 0);
    state.bytes += bytes;
    added += bytes;
    const std::string_view name = kJoiningAggregates[state.called_as];
    if (state.bytes > kMaxValueBytes) return duckdb_aggregate_function_set_error(info, value_too_large(name).c_str());
    if (row + 1 == rows || added > kMaxBytesPerCall) {
      if (tally->joined_input_bytes.fetch_add(added) + added > kMaxJoinedBytesPerStatement) {
        return duckdb_aggregate_function_set_error(info, joined_too_much(name, "hold").c_str());
      }
      added = 0;
    }
  }
}

// A window's aggregates are combined into nodes over many more rows than any one frame holds: a combined
// state is measured only once it is a value (in finalize).
void joined_size_combine(duckdb_function_info, duckdb_aggregate_state* sources, duckdb_aggregate_state* targets,
                         idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    const auto& source = *reinterpret_cast<JoinedSize*>(sources[i]);
    auto& target = *reinterpret_cast<JoinedSize*>(targets[i]);
    if (source.texts == 0) continue;
    target.separator = source.separator;
    target.called_as = source.called_as;
    target.bytes += source.bytes + (target.texts > 0 ? source.separator : 0);
    target.texts += source.texts;
  }
}

void joined_size_finalize(duckdb_function_info info, duckdb_aggregate_state* states, duckdb_vector output, idx_t count,
                          idx_t offset) {
  auto* tally = static_cast<StatementTally*>(duckdb_aggregate_function_get_extra_info(info));
  auto* out = static_cast<bool*>(duckdb_vector_get_data(output));
  std::uint64_t made = 0;
  std::size_t called_as = 0;
  for (idx_t i = 0; i < count; ++i) {
    const auto& state = *reinterpret_cast<JoinedSize*>(states[i]);
    if (state.bytes > kMaxValueBytes) {
      return duckdb_aggregate_function_set_error(info, value_too_large(kJoiningAggregates[state.called_as]).c_str());
    }
    made += state.bytes;
    if (state.texts > 0) called_as = state.called_as;
    out[offset + i] = true;
  }
  if (tally->joined_output_bytes.fetch_add(made) + made > kMaxJoinedBytesPerStatement) {
    duckdb_aggregate_function_set_error(info, joined_too_much(kJoiningAggregates[called_as], "make").c_str());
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
      else
        values[arguments == 1 ? 1 : a] = static_cast<int64_t*>(duckdb_vector_get_data(vector))[row];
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
  if (duckdb_list_vector_reserve(output, total) == DuckDBError ||
      duckdb_list_vector_set_size(output, total) == DuckDBError) {
    return duckdb_scalar_function_set_error(info, "cannot make room for the list");
  }
  auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(output));
  auto* numbers = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_list_vector_get_child(output)));
  std::uint64_t offset = 0;
  for (idx_t row = 0; row < rows; ++row) {
    entries[row] = {offset, all[row].length};
    for (std::uint64_t i = 0; i < all[row].length; ++i) {
      numbers[offset + i] =
          static_cast<int64_t>(static_cast<__int128>(all[row].start) + static_cast<__int128>(i) * all[row].step);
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

  // A check is called for NULL arguments too, instead of answering NULL unasked, and is never folded into a
  // constant while the statement is planned: it must see every row, or the sizes of a whole call could not be
  // added up (`lpad(name, 4000000, ' ')` over a column).
  bool add(const char* name, std::initializer_list<duckdb_logical_type> parameters, duckdb_logical_type result,
           duckdb_scalar_function_t function, bool check = false, StatementTally* tally = nullptr) {
    duckdb_scalar_function added = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(added, name);
    if (tally) duckdb_scalar_function_set_extra_info(added, tally, nullptr);
    if (check) {
      duckdb_scalar_function_set_special_handling(added);
      duckdb_scalar_function_set_volatile(added);
    }
    for (auto parameter : parameters) duckdb_scalar_function_add_parameter(added, parameter);
    duckdb_scalar_function_set_return_type(added, result);
    duckdb_scalar_function_set_function(added, function);
    const bool done = duckdb_add_scalar_function_to_set(set, added) == DuckDBSuccess;
    duckdb_destroy_scalar_function(&added);
    return done;
  }
};

}  // namespace

util::Expected<void> install(duckdb_connection connection, StatementTally& tally) {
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
  LogicalType small_number(duckdb_create_logical_type(DUCKDB_TYPE_INTEGER));
  LogicalType any(duckdb_create_logical_type(DUCKDB_TYPE_ANY));
  // A check returns its argument's own type, so that the checked function binds as it would unchecked.
  // One signature each, of the type the checked argument has, so that literals and NULL bind alike; a
  // step of a series, which may be a number or an interval, is checked by a condition instead.
  FunctionSet lengths("bounded_length"), counts("bounded_count"), formats("bounded_format"), sleeps("bounded_sleep"),
      texts("bounded_text"), series_checks("bounded_series"), joins("bounded_join"), reductions("bounded_reduce");
  LogicalType texts_list(duckdb_create_list_type(text.type));
  LogicalType truth(duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN));
  made = made &&
         lengths.add("bounded_length", {small_number.type, any.type, text.type}, small_number.type,
                     bounded_count<int32_t>, true) &&
         counts.add("bounded_count", {number.type, any.type, text.type}, number.type, bounded_count<int64_t>, true) &&
         formats.add("bounded_format", {text.type, small_number.type, text.type}, text.type, bounded_format, true) &&
         sleeps.add("bounded_sleep", {number.type}, number.type, bounded_sleep, true) &&
         texts.add("bounded_text", {text.type, any.type, text.type, text.type}, text.type, bounded_text, true) &&
         series_checks.add("bounded_series", {any.type, any.type, any.type, text.type}, truth.type, bounded_series,
                           true) &&
         joins.add("bounded_join", {texts_list.type, text.type, text.type}, texts_list.type, bounded_join, true) &&
         reductions.add("bounded_reduce", {any.type, text.type}, truth.type, bounded_reduce, true, &tally);
  if (!made) return util::fail(util::ErrorKind::unavailable, "cannot define the bounded functions");
  {
    duckdb_aggregate_function joining = duckdb_create_aggregate_function();
    duckdb_aggregate_function_set_name(joining, "bounded_joining");
    for (int i = 0; i < 3; ++i) duckdb_aggregate_function_add_parameter(joining, text.type);
    duckdb_aggregate_function_set_return_type(joining, truth.type);
    duckdb_aggregate_function_set_functions(joining, joined_size_bytes, joined_size_init, joined_size_update,
                                            joined_size_combine, joined_size_finalize);
    duckdb_aggregate_function_set_extra_info(joining, &tally, nullptr);
    const bool registered = duckdb_register_aggregate_function(connection, joining) == DuckDBSuccess;
    duckdb_destroy_aggregate_function(&joining);
    if (!registered) return util::fail(util::ErrorKind::unavailable, "cannot register the bounded functions");
  }
  for (auto* set : {&repeats, &ranges, &serieses, &lengths, &counts, &formats, &sleeps, &texts, &series_checks, &joins,
                    &reductions}) {
    if (duckdb_register_scalar_function_set(connection, set->set) == DuckDBError) {
      return util::fail(util::ErrorKind::unavailable, "cannot register the bounded functions");
    }
  }
  return {};
}

namespace {

using nlohmann::json;

enum class Check {
  Length,
  ListLength,
  RepeatCount,
  FormatText,
  SleepTime,
  Replacement,
  SeriesStep,
  Join,
  Aggregate,
  JoiningAggregate,
  Reduce
};

struct Guarded {
  std::string_view name;
  Check check;
};

// Every name a checked function answers to.
constexpr Guarded kGuarded[] = {
    {"lpad", Check::Length},
    {"rpad", Check::Length},
    {"bitstring", Check::Length},
    {"list_resize", Check::ListLength},
    {"array_resize", Check::ListLength},
    {"repeat", Check::RepeatCount},
    {"format", Check::FormatText},
    {"printf", Check::FormatText},
    {"sleep_ms", Check::SleepTime},
    {"replace", Check::Replacement},
    {"regexp_replace", Check::Replacement},
    {"range", Check::SeriesStep},
    {"generate_series", Check::SeriesStep},
    {"array_to_string", Check::Join},
    {"array_to_string_comma_default", Check::Join},
    {"list_aggr", Check::Aggregate},
    {"list_aggregate", Check::Aggregate},
    {"array_aggr", Check::Aggregate},
    {"array_aggregate", Check::Aggregate},
    {"aggregate", Check::Aggregate},
    {"string_agg", Check::JoiningAggregate},
    {"group_concat", Check::JoiningAggregate},
    {"listagg", Check::JoiningAggregate},
    {"list_reduce", Check::Reduce},
    {"array_reduce", Check::Reduce},
    {"reduce", Check::Reduce},
};

// The checks themselves: volatile only so that they are never folded away, they answer their argument.
constexpr std::string_view kChecks[] = {"bounded_length", "bounded_count",  "bounded_format",
                                        "bounded_sleep",  "bounded_text",   "bounded_series",
                                        "bounded_join",   "bounded_reduce", "bounded_joining"};

// Table functions that run SQL given as text or as a tree, which no check here would see.
constexpr std::string_view kRunsOtherSql[] = {"query", "json_execute_serialized_sql"};

// A key's text; empty when the node has no such text (the same keys hold objects elsewhere in the tree).
std::string text_of(const json& node, const char* key) {
  auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

const Guarded* guarded(const std::string& name) {
  for (const auto& entry : kGuarded) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

json constant(json value, const char* type, const json& near) {
  return {
      {"class", "CONSTANT"},
      {"type", "VALUE_CONSTANT"},
      {"alias", ""},
      {"query_location", near.value("query_location", json(UINT64_MAX))},
      {"value", {{"type", {{"id", type}, {"type_info", nullptr}}}, {"is_null", value.is_null()}, {"value", value}}}};
}

json call(std::string_view name, json children, const json& near) {
  return {{"class", "FUNCTION"},
          {"type", "FUNCTION"},
          {"alias", ""},
          {"query_location", near.value("query_location", json(UINT64_MAX))},
          {"function_name", name},
          {"schema", ""},
          {"children", std::move(children)},
          {"filter", nullptr},
          {"order_bys", {{"type", "ORDER_MODIFIER"}, {"orders", json::array()}}},
          {"distinct", false},
          {"is_operator", false},
          {"export_state", false},
          {"catalog", ""}};
}

json cast_to(json child, json type) {
  child["alias"] = "";
  const json location = child.value("query_location", json(UINT64_MAX));
  return {{"class", "CAST"},           {"type", "OPERATOR_CAST"},      {"alias", ""},      {"query_location", location},
          {"child", std::move(child)}, {"cast_type", std::move(type)}, {"try_cast", false}};
}

const json kTextType = {{"id", "VARCHAR"}, {"type_info", nullptr}};

// CASE WHEN condition THEN value END: the value, of its own type, once the condition holds.
json when(json condition, json value, const json& near) {
  const json location = value.value("query_location", json(UINT64_MAX));
  return {{"class", "CASE"},
          {"type", "CASE_EXPR"},
          {"alias", ""},
          {"query_location", location},
          {"case_checks", json::array({{{"when_expr", std::move(condition)}, {"then_expr", std::move(value)}}})},
          {"else_expr", constant(nullptr, "NULL", near)}};
}

class Guard {
 public:
  Guard(const NamesSource& names, const ExpressionText& text_of) : names_source_(names), text_of_(text_of) {}

  util::Expected<bool> walk(json& node) {
    if (node.is_array()) {
      for (auto& child : node) {
        if (auto done = walk(child); !done) return done;
      }
    } else if (node.is_object()) {
      if (text_of(node, "type") == "TABLE_FUNCTION" && node.contains("function") && node["function"].is_object()) {
        json& function = node["function"];
        const std::string name = util::ascii_lower(text_of(function, "function_name"));
        for (auto refused : kRunsOtherSql) {
          if (name == refused) {
            return util::fail(util::ErrorKind::invalid_argument,
                              std::string(refused) +
                                  " runs SQL given as a value, which cannot be checked here; write that query itself");
          }
        }
        // The table function itself makes its rows piece by piece; only its arguments are looked into.
        if (function.contains("children")) {
          if (auto done = walk(function["children"]); !done) return done;
        }
        for (auto& [key, child] : node.items()) {
          if (key == "function") continue;
          if (auto done = walk(child); !done) return done;
        }
        return changed_;
      }
      for (auto& [key, child] : node.items()) {
        if (key == "select_list" && child.is_array()) {
          for (auto& item : child) {
            if (auto done = walk_select_item(item); !done) return done;
          }
        } else if (auto done = walk(child); !done) {
          return done;
        }
      }
      if (const std::string kind = text_of(node, "class"); kind == "FUNCTION" || kind == "WINDOW") {
        if (auto done = check(node); !done) return std::unexpected(done.error());
      }
    }
    return changed_;
  }

 private:
  util::Expected<bool> walk_select_item(json& item) {
    if (!item.is_object() || !text_of(item, "alias").empty()) return walk(item);
    const json before = item;
    if (auto done = walk(item); !done) return done;
    if (item == before) return changed_;
    auto name = text_of_(before);
    if (!name) return std::unexpected(name.error());
    item["alias"] = *name;
    return changed_;
  }

  // Wraps the argument that decides the size of this call's value in its check.
  util::Expected<void> check(json& function) {
    const std::string name = util::ascii_lower(text_of(function, "function_name"));
    const Guarded* entry = guarded(name);
    if (!entry || !function.contains("children") || !function["children"].is_array()) return {};
    // Over a window, only the joining aggregates build values whose size is checked.
    if (text_of(function, "class") == "WINDOW" && entry->check != Check::JoiningAggregate) return {};
    if (!names_) {
      auto names = names_source_();
      if (!names) return std::unexpected(names.error());
      names_ = *names;
    }
    spell_out_method_call(function);
    json& children = function["children"];
    const json called_as = constant(name, "VARCHAR", function);
    auto wrap = [&](std::size_t index, std::string_view check_name, json extra) {
      json& argument = children[index];
      json arguments = json::array({argument});
      for (auto& value : extra) arguments.push_back(std::move(value));
      argument = call(check_name, std::move(arguments), argument);
      changed_ = true;
    };
    switch (entry->check) {
      case Check::Length:
        if (children.size() >= 2) {
          wrap(1, "bounded_length", json::array({constant(nullptr, "BIGINT", function), called_as}));
        }
        break;
      case Check::ListLength:
      case Check::RepeatCount: {
        if (children.size() < 2) break;
        // The size of one repetition: the repeated value, or the value a list is filled with.
        const std::size_t repeated = entry->check == Check::RepeatCount ? 0 : 2;
        json value = constant(nullptr, "BIGINT", function);
        if (repeated < children.size()) {
          if (auto refused = evaluated_twice(children[repeated], name); !refused) return refused;
          value = children[repeated];
        }
        wrap(1, "bounded_count", json::array({std::move(value), called_as}));
        break;
      }
      case Check::FormatText:
        if (!children.empty()) {
          const auto values = static_cast<std::int64_t>(children.size() - 1);
          wrap(0, "bounded_format", json::array({constant(values, "INTEGER", function), called_as}));
        }
        break;
      case Check::SleepTime:
        if (!children.empty()) wrap(0, "bounded_sleep", json::array());
        break;
      case Check::Replacement: {
        if (children.size() < 3) break;
        // replace(source, from, text), regexp_replace(source, pattern, text[, options])
        const std::size_t other = name == "replace" ? 1 : 3;
        json other_value = other < children.size() ? children[other] : constant(nullptr, "VARCHAR", function);
        for (std::size_t index : {std::size_t{0}, other}) {
          if (index >= children.size()) continue;
          if (auto refused = evaluated_twice(children[index], name); !refused) return refused;
        }
        wrap(2, "bounded_text", json::array({children[0], std::move(other_value), called_as}));
        break;
      }
      case Check::Join:
      case Check::Aggregate: {
        // array_to_string(list, separator) is a macro over list_aggr(CAST(list AS VARCHAR[]), 'string_agg',
        // separator); the list is cast here already, so that the check sees the texts that will be joined.
        std::optional<std::size_t> list, separator;
        if (entry->check == Check::Aggregate) {
          if (children.size() < 2) break;
          const json& aggregate = children[1];
          if (text_of(aggregate, "class") != "CONSTANT" || !aggregate.contains("value") ||
              !aggregate["value"].value("value", json()).is_string()) {
            return util::fail(util::ErrorKind::invalid_argument,
                              name + " takes the name of the aggregate it runs as plain text here, such as "
                                     "'sum'; write the name itself");
          }
          const std::string aggregate_name = util::ascii_lower(aggregate["value"]["value"].get<std::string>());
          if (std::find(std::begin(kJoiningAggregates), std::end(kJoiningAggregates), aggregate_name) ==
              std::end(kJoiningAggregates)) {
            break;
          }
          list = 0;
          if (children.size() > 2) separator = 2;
        } else {
          // A macro's parameters may be named (sep := '-'), and named ones may come in any order.
          std::vector<std::size_t> positional;
          for (std::size_t i = 0; i < children.size(); ++i) {
            const std::string alias = text_of(children[i], "alias");
            if (alias == "arr") list = i;
            else if (alias == "sep")
              separator = i;
            else if (alias.empty())
              positional.push_back(i);
          }
          auto next = positional.begin();
          if (!list && next != positional.end()) list = *next++;
          if (!separator && next != positional.end()) separator = *next;
          if (!list) break;
        }
        json separator_value = constant(nullptr, "VARCHAR", function);
        if (separator) {
          separator_value = children[*separator];
          separator_value["alias"] = "";
        }
        json& argument = children[*list];
        const std::string alias = text_of(argument, "alias");
        json texts = cast_to(
            argument,
            {{"id", "LIST"},
             {"type_info",
              {{"type", "LIST_TYPE_INFO"}, {"alias", ""}, {"extension_info", nullptr}, {"child_type", kTextType}}}});
        argument =
            call("bounded_join", json::array({std::move(texts), std::move(separator_value), called_as}), argument);
        argument["alias"] = alias;
        changed_ = true;
        break;
      }
      case Check::JoiningAggregate: {
        // CASE WHEN bounded_joining(text, separator) THEN string_agg(text, separator) END, the check over the same
        // rows (the same DISTINCT, FILTER and window) and ahead of the joining aggregate in its operator.
        if (children.empty()) break;
        for (const auto& argument : children) {
          if (auto refused = evaluated_twice(argument, name); !refused) return refused;
        }
        json measured = function;
        measured["function_name"] = "bounded_joining";
        measured["schema"] = "";
        measured["catalog"] = "";
        measured["alias"] = "";
        // The order the texts are joined in leaves the size as it is.
        if (measured.contains("order_bys")) measured["order_bys"]["orders"] = json::array();
        if (measured.contains("arg_orders")) measured["arg_orders"] = json::array();
        json separator = children.size() > 1 ? children[1] : constant(",", "VARCHAR", function);
        measured["children"] =
            json::array({cast_to(children[0], kTextType), cast_to(std::move(separator), kTextType), called_as});
        const std::string alias = text_of(function, "alias");
        json joined = function;
        joined["alias"] = "";
        function = when(std::move(measured), std::move(joined), function);
        function["alias"] = alias;
        changed_ = true;
        break;
      }
      case Check::SeriesStep: {
        // Only a step makes a series of timestamps. The step may be a number or an interval, so no check can
        // return it: CASE WHEN bounded_series(start, end, step) THEN step END keeps its type.
        if (children.size() != 3) break;
        for (const auto& argument : children) {
          if (auto refused = evaluated_twice(argument, name); !refused) return refused;
        }
        json condition =
            call("bounded_series", json::array({children[0], children[1], children[2], called_as}), function);
        children[2] = when(std::move(condition), children[2], function);
        changed_ = true;
        break;
      }
      case Check::Reduce: {
        // Each step of a reduction hands its value to the next, all within one piece of work: the value
        // carried into each step is measured, CASE WHEN bounded_reduce(carried) THEN step END.
        if (children.size() < 2 || text_of(children[1], "class") != "LAMBDA") break;
        json& lambda = children[1];
        if (!lambda.contains("lhs") || !lambda.contains("expr")) break;
        const json& parameters = lambda["lhs"];
        const json carried = text_of(parameters, "class") == "FUNCTION" && parameters.contains("children") &&
                                     parameters["children"].is_array() && !parameters["children"].empty()
                                 ? parameters["children"][0]
                                 : parameters;
        if (text_of(carried, "class") != "COLUMN_REF") break;
        json condition = call("bounded_reduce", json::array({carried, called_as}), function);
        lambda["expr"] = when(std::move(condition), lambda["expr"], function);
        changed_ = true;
        break;
      }
    }
    return {};
  }

  // The check measures a value that the function then computes again: both must be the same value.
  util::Expected<void> evaluated_twice(const json& value, const std::string& name) {
    bool varies = false;
    auto look = [&](auto& self, const json& node) -> void {
      if (node.is_object()) {
        const std::string kind = text_of(node, "class");
        if (kind == "SUBQUERY") varies = true;
        const std::string name = util::ascii_lower(text_of(node, "function_name"));
        if (kind == "FUNCTION" && names_->volatile_functions.contains(name) &&
            std::find(std::begin(kChecks), std::end(kChecks), name) == std::end(kChecks)) {
          varies = true;
        }
      }
      if (node.is_structured()) {
        for (const auto& child : node) self(self, child);
      }
    };
    look(look, value);
    if (!varies) return {};
    return util::fail(util::ErrorKind::invalid_argument,
                      name + " cannot be bounded here when the value it works on comes from a subquery or a "
                             "random function; compute that value in a subquery of the FROM clause first");
  }

  // `a.f(x)` where `a` names no schema is f(a, x): the column is made the first argument, so that the
  // arguments are counted as the function sees them.
  void spell_out_method_call(json& function) {
    const std::string catalog = text_of(function, "catalog"), schema = text_of(function, "schema");
    if (schema.empty() || names_->schemas.contains(util::ascii_lower(catalog.empty() ? schema : catalog))) return;
    json column = json::array();
    if (!catalog.empty()) column.push_back(catalog);
    column.push_back(schema);
    json reference = {{"class", "COLUMN_REF"},
                      {"type", "COLUMN_REF"},
                      {"alias", ""},
                      {"query_location", function.value("query_location", json(UINT64_MAX))},
                      {"column_names", std::move(column)}};
    function["children"].insert(function["children"].begin(), std::move(reference));
    function["schema"] = "";
    function["catalog"] = "";
  }

  const NamesSource& names_source_;
  const CatalogNames* names_ = nullptr;  // from the source, at the first checked call
  const ExpressionText& text_of_;
  bool changed_ = false;
};

}  // namespace

util::Expected<bool> guard_calls(json& tree, const NamesSource& names, const ExpressionText& text_of) {
  Guard guard(names, text_of);
  return guard.walk(tree);
}

bool calls_guarded_function(std::string_view sql) {
  const std::string lower = util::ascii_lower(sql);
  auto called = [&](std::string_view name) {
    for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(lower[at - 1])) || lower[at - 1] == '_');
      std::size_t after = at + name.size();
      while (after < lower.size() && std::isspace(static_cast<unsigned char>(lower[after]))) ++after;
      if (starts && after < lower.size() && lower[after] == '(') return true;
    }
    return false;
  };
  // A joining aggregate over table rows is still held by the memory limit without its check, and a PIVOT
  // that joins texts is common enough to keep.
  for (const auto& entry : kGuarded) {
    if (entry.check != Check::JoiningAggregate && called(entry.name)) return true;
  }
  for (auto name : kRunsOtherSql) {
    if (called(name)) return true;
  }
  return false;
}

}  // namespace local_data::bounded_functions
