// How long the texts that callers hand in to be searched for, run or stored as names may be. The work and
// memory each one costs grow with its length (a query of megabytes held the program for minutes), so a
// longer one is refused with a sentence before any work. Every bound is far above a real text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace local_files {

// Queries of name search and of document text search. No path is longer than 4096 bytes, so a longer name
// query could match nothing; document search passes over every document once for each word of its query.
inline constexpr std::size_t kLargestSearchQuery = 4096;
// Names of tables and sheets that a caller gives (a table's name is stored with its definition). Sheet
// names are at most 31 characters in workbooks, table names are made from file and sheet names.
inline constexpr std::size_t kLargestName = 1024;

// "{what} is too long: {} bytes, at most {}" (invalid_argument) when `text` is longer than `limit`.
inline std::optional<util::Error> too_long(std::string_view what, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::nullopt;
  return util::Error{
      util::ErrorKind::invalid_argument,
      std::string(what) + " is too long: " + std::to_string(text.size()) + " bytes, at most " + std::to_string(limit)};
}

}  // namespace local_files
