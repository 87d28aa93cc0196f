// One folder listed a page at a time in a stable order: breadth-first, each folder's entries sorted by
// name bytes, stopping after 200,000 entries or 2 seconds, with what was left out described beside the
// page. Nothing is kept between pages: each call walks again from the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "local_files/local_files.h"

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_files::dir_page {

struct UnlistedFolder {
  std::string path;
  std::uint64_t entries = 0;

  nlohmann::ordered_json to_json() const;
};

struct DirPage {
  std::vector<local_files::DirEntry> entries;
  std::uint64_t remaining = 0;
  std::optional<std::uint64_t> next_offset;
  std::vector<UnlistedFolder> unlisted;
  bool complete = true;
  std::vector<std::string> unopened;
  std::vector<std::string> unreadable;

  nlohmann::ordered_json to_json() const;
};

struct Limits {
  std::size_t found_entries = 200000;  // checked before each folder but the first
  std::chrono::steady_clock::duration elapsed = std::chrono::seconds(2);
  const util::Clock* clock = &util::system_clock();  // measures `elapsed`
};

inline constexpr std::uint64_t kDefaultPageSize = 200;
inline constexpr std::uint64_t kLargestPageSize = 1000;
inline constexpr std::uint64_t kRecursiveLevels = 2;
inline constexpr std::size_t kMostUnlisted = 50;

struct PageRequest {
  std::optional<bool> recursive = std::nullopt;
  std::optional<std::uint64_t> max_depth = std::nullopt;
  std::optional<std::uint64_t> limit = std::nullopt;
  std::optional<std::uint64_t> offset = std::nullopt;
};

// Lists below the folder open as `start`; `shown` is the caller's spelling that entries are reported under.
// The program's own places in `keep_out` are neither listed nor entered.
util::Expected<DirPage> page_of(int start, const std::string& shown, const PageRequest& request,
                                const Limits& limits = {}, const own_places::OwnPlaces* keep_out = nullptr);
// The same for a path opened as it is (tests and benchmarks).
util::Expected<DirPage> page_of(const std::string& path, const PageRequest& request, const Limits& limits = {});

// Blocking: the command table runs it on the blocking pool.
util::Expected<DirPage> cmd_list_dir_page(const local_files::Services& services, const std::string& scope,
                                          const std::string& path, std::optional<bool> recursive,
                                          std::optional<std::uint64_t> max_depth, std::optional<std::uint64_t> limit,
                                          std::optional<std::uint64_t> offset);

}  // namespace local_files::dir_page
