// Test support for workbook changes: what a package holds entry by entry as stored (so that a test can
// tell a raw copy from a rewrite), fixtures, and LibreOffice as an outside judge of what we write.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/libreoffice.h"
#include "tests/support/temp_dir.h"

namespace local_edit::testing {

namespace fs = std::filesystem;

using test_support::slurp;

inline std::string fixture(std::string_view name) { return slurp(fs::path(DALMET_FIXTURES) / name); }

// What a ZIP entry is on disk: its compressed bytes and the header fields a raw copy must keep.
struct RawEntry {
  std::string compressed;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
  bool operator==(const RawEntry&) const = default;
};

inline std::vector<std::pair<std::string, RawEntry>> raw_entries(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  std::vector<std::pair<std::string, RawEntry>> out;
  if (archive == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    RawEntry entry{{}, stat.crc, stat.comp_method, stat.mtime};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    char buffer[8192];
    for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;) entry.compressed.append(buffer, n);
    zip_fclose(file);
    out.emplace_back(stat.name, std::move(entry));
  }
  zip_discard(archive);
  return out;
}

inline std::vector<std::string> names_of(const std::vector<std::pair<std::string, RawEntry>>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  return names;
}

// Every entry of `before` that is not in `changed` or `removed` must come out as the very same bytes.
inline void expect_untouched_entries_raw(const std::string& before, const std::string& after,
                                         const std::vector<std::string>& changed,
                                         const std::vector<std::string>& removed) {
  const auto old_entries = raw_entries(before);
  const auto new_entries = raw_entries(after);
  std::map<std::string, RawEntry> by_name(new_entries.begin(), new_entries.end());
  std::vector<std::string> expected_order;
  for (const auto& [name, entry] : old_entries) {
    if (std::find(removed.begin(), removed.end(), name) != removed.end()) {
      EXPECT_FALSE(by_name.contains(name)) << name << " should be gone";
      continue;
    }
    expected_order.push_back(name);
    ASSERT_TRUE(by_name.contains(name)) << name;
    if (std::find(changed.begin(), changed.end(), name) != changed.end()) continue;
    EXPECT_TRUE(by_name[name] == entry) << name << " was not copied raw";
  }
  std::vector<std::string> kept_order;  // parts new to the package may follow; they are checked apart
  for (const auto& name : names_of(new_entries))
    if (std::any_of(old_entries.begin(), old_entries.end(), [&](const auto& old) { return old.first == name; }))
      kept_order.push_back(name);
  EXPECT_EQ(kept_order, expected_order);
}

using test_support::libreoffice_convert;
using test_support::libreoffice_installed;
using test_support::libreoffice_required;

}  // namespace local_edit::testing
