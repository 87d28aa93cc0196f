#include "platform/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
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

}  // namespace platform
