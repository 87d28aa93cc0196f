// SQL text built from names and paths that come from outside: quoted so that they stay one name or one literal.
#pragma once

#include <string>
#include <string_view>

namespace local_data {

// "name" with inner quotes doubled.
std::string quote_identifier(std::string_view name);
// 'text' with inner single quotes doubled.
std::string quote_literal(std::string_view text);
// The path as DuckDB's file readers should see it: glob characters made literal, so that a file named
// with "*", "?" or "[" reads only that file.
std::string literal_glob(std::string_view path);

}  // namespace local_data
