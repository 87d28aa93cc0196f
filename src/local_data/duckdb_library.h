// DuckDB's library is loaded when the first engine opens, not when the program starts: it is the largest
// library the program uses and the first page never needs it. Its C API is defined by the program itself
// (platform/lazy_functions.h), taken from libduckdb.so in the program's folder, so the code that calls
// DuckDB stays as it is.
//
// `load` is called before anything else of DuckDB's runs: a missing library is then a sentence, and the
// file is read before the engine's thread is confined to the chat's folders. A function called without
// `load` loads the library the same way and ends the process with that sentence if it cannot: that is a
// programming error, not a state of the machine.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace local_data::duckdb_library {

inline constexpr std::string_view kFileName = "libduckdb.so";

// Loads the library; any thread, any number of times.
std::expected<void, std::string> load();

}  // namespace local_data::duckdb_library
