// Built-in SQL functions that build a value from a count, replaced on a chat's connection by forms that
// refuse a value beyond a fixed size. DuckDB checks for an interrupt only between pieces of work, and one
// call of such a function is one piece: `repeat('x', 2000000000)` would run for minutes and take gigabytes
// whatever the query's time limit says, even while the statement is only being planned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

struct _duckdb_connection;

namespace local_data::bounded_functions {

// DuckDB itself slows down steeply on a constant of many megabytes (a value of 60 MB that a later function
// refuses costs it half a minute), so one value stays far below that.
inline constexpr std::uint64_t kMaxValueBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxBytesPerCall = 128ull << 20;
inline constexpr std::uint64_t kMaxListItems = 2ull << 20;
inline constexpr std::uint64_t kMaxListItemsPerCall = 16ull << 20;

// Replaces repeat (of a text or a blob) and the list forms of range and generate_series; the table
// functions of the same names already stop between pieces and stay. DuckDB's error text on failure.
std::expected<void, std::string> install(_duckdb_connection* connection);

}  // namespace local_data::bounded_functions
