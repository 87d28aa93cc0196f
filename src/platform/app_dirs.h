// Where the program keeps its own files: the data folder (folders.db, settings.json, edit-history/), the
// cache folder (the SQL engine's scratch folders) and the state folder (the log, when the shared name is
// taken), each named by the application identifier.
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

// The program's folder in the user's state directory (XDG_STATE_HOME, else ~/.local/state); none when the
// user has none.
std::optional<std::filesystem::path> state_dir();

// Where this user's program logs: the shared name in the temporary folder, unless that name is already
// taken by another user (or is not a plain file), whose file this user could never write; then the log
// file of that name in the user's own state folder, which is made, private, when missing.
std::filesystem::path log_file(const std::filesystem::path& shared, const std::optional<std::filesystem::path>& state);

}  // namespace platform
