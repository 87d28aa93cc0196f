// Where the program keeps its own files: the data folder (folders.db, settings.json, edit-history/) and
// the cache folder (the SQL engine's scratch folders), each named by the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr std::string_view kAppIdentifier = "app.dalmet.desktop";

struct AppDirs {
  std::optional<std::filesystem::path> data;   // none when the user has no data directory
  std::optional<std::filesystem::path> cache;  // none when the user has no cache directory

  // From XDG_DATA_HOME / XDG_CACHE_HOME, else ~/.local/share and ~/.cache.
  static AppDirs from_environment();
};

}  // namespace platform
