// Release versions as the update feed and the signatures give them: semantic versions, ordered by major,
// minor and patch, then by pre-release as semantic versioning ranks it, and last by build metadata, which
// plain precedence ignores but this order does not (a version without metadata ranks below one with it).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace app::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Leading "v" characters are dropped first; the rest must be a whole semantic version.
  static util::Expected<Version> parse(std::string_view text);
  std::string text() const;

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

}  // namespace app::updater
