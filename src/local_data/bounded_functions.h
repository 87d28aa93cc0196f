// Built-in SQL functions that build a value from a count, replaced on a chat's connection by forms that
// refuse a value beyond a fixed size. DuckDB checks for an interrupt only between pieces of work, and one
// call of such a function is one piece: `repeat('x', 2000000000)` would run for minutes and take gigabytes
// whatever the query's time limit says, even while the statement is only being planned.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "util/error.h"

struct _duckdb_connection;

namespace local_data::bounded_functions {

// DuckDB itself slows down steeply on a constant of many megabytes (a value of 60 MB that a later function
// refuses costs it half a minute), so one value stays far below that.
inline constexpr std::uint64_t kMaxValueBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxBytesPerCall = 128ull << 20;
inline constexpr std::uint64_t kMaxListItems = 2ull << 20;
inline constexpr std::uint64_t kMaxListItemsPerCall = 16ull << 20;
// Padding counts characters, and a character takes up to four bytes.
inline constexpr std::uint64_t kMaxPadCharacters = kMaxValueBytes / 4;
// Format specifications beyond one per argument (`{0}{0}`, `%1$s%1$s`): each may copy a whole argument.
inline constexpr std::uint64_t kMaxExtraFormatFields = 16;
// sleep_ms holds the engine without looking at the query's interrupt.
inline constexpr std::uint64_t kMaxSleepMillisecondsPerCall = 1000;
// The texts and lists that list_reduce carries from step to step, summed over one statement: about a second
// of copying.
inline constexpr std::uint64_t kMaxReducedBytesPerStatement = 1ull << 30;

// What the joining aggregates (string_agg and its aliases) may take in, and give out, over one statement: the
// texts and separators all groups hold at once, and the joined values made (a window makes one per row).
inline constexpr std::uint64_t kMaxJoinedBytesPerStatement = 1ull << 30;

// What the checks add up over one statement; the engine sets it back to nothing before each statement.
struct StatementTally {
  std::atomic<std::uint64_t> reduced_bytes{0};
  std::atomic<std::uint64_t> joined_input_bytes{0};
  std::atomic<std::uint64_t> joined_output_bytes{0};
  void reset() {
    reduced_bytes = 0;
    joined_input_bytes = 0;
    joined_output_bytes = 0;
  }
};

// Replaces repeat (of a text or a blob) and the list forms of range and generate_series; the table
// functions of the same names already stop between pieces and stay. DuckDB's error text on failure.
util::Expected<void> install(_duckdb_connection* connection, StatementTally& tally);

// Functions whose result's size an argument decides but that cannot be replaced as a whole (their types
// follow their arguments, or their formatting is DuckDB's own) are checked instead: in the statement's
// parsed tree (DuckDB's JSON form), the argument that decides the size is wrapped in a call of a check
// installed above, which passes the value through unchanged or fails with a sentence. The function that
// then runs is DuckDB's own. A check that needs another argument too evaluates that argument a second time,
// so such an argument may not hold a volatile call or a subquery.
// Answers whether the tree was changed, or the sentence that refuses the statement.
struct CatalogNames {
  // Functions whose every call may answer differently, such as random().
  std::set<std::string> volatile_functions;
  // Schema and database names: `a.f(x)` calls f in schema a if there is one, and is `f(a, x)` otherwise.
  std::set<std::string> schemas;
};
// A changed select-list item without an alias is given its old text as its alias (`text_of` answers it), so
// that the answer's columns keep the names DuckDB gives them.
using ExpressionText = std::function<util::Expected<std::string>(const nlohmann::json& expression)>;
// The names are asked for only when the tree calls a checked function.
using NamesSource = std::function<util::Expected<const CatalogNames*>()>;
util::Expected<bool> guard_calls(nlohmann::json& tree, const NamesSource& names, const ExpressionText& text_of);
// Whether SQL text that could not be parsed into a tree calls one of the checked functions.
bool calls_guarded_function(std::string_view sql);

}  // namespace local_data::bounded_functions
