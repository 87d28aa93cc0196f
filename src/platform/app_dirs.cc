/*
 * Works out the program's own folders from the XDG variables, with the user's home as the
 * fallback, and adds the application identifier to each. When neither a variable nor a home gives
 * a base, the result is none, which callers must handle. These functions only compute paths;
 * log_file alone looks at the disk and may create folders.
 */
#include "platform/app_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // Reached when HOME is unset or empty; the entry is that of the real user id.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

// XDG says a relative value is invalid and must be ignored.
std::optional<std::filesystem::path> base_dir(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback_under_home;
}

}  // namespace

AppDirs AppDirs::from_environment() {
  AppDirs dirs;
  if (auto data = base_dir("XDG_DATA_HOME", ".local/share")) dirs.data = *data / kAppIdentifier;
  if (auto cache = base_dir("XDG_CACHE_HOME", ".cache")) dirs.cache = *cache / kAppIdentifier;
  return dirs;
}

std::optional<std::filesystem::path> state_dir() {
  auto state = base_dir("XDG_STATE_HOME", ".local/state");
  if (!state) return std::nullopt;
  return *state / kAppIdentifier;
}

std::filesystem::path log_file(const std::filesystem::path& shared, const std::optional<std::filesystem::path>& state) {
  struct stat info;
  // lstat judges the name itself, so a symbolic link counts as taken wherever it points, while a
  // name that does not exist yet counts as free.
  bool taken = ::lstat(shared.c_str(), &info) == 0 && (info.st_uid != ::geteuid() || !S_ISREG(info.st_mode));
  if (!taken || !state) return shared;
  std::error_code error;
  // An error here is not examined, because the mkdir below then fails as well and the shared name
  // is returned.
  std::filesystem::create_directories(state->parent_path(), error);
  // The log names the user's folders: its own folder is the user's alone.
  if (::mkdir(state->c_str(), 0700) != 0 && errno != EEXIST) return shared;
  return *state / shared.filename();
}

}  // namespace platform
