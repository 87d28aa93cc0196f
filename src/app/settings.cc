#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/app_dirs.h"
#include "platform/fd.h"
#include "platform/read_file.h"
#include "platform/replace_file.h"

namespace app {
namespace {

constexpr const char* kFileName = "settings.json";
constexpr const char* kKey = "releaseCandidates";

util::Error save_failure(int error) {
  return {util::kind_of_errno(error), std::string("cannot save settings: ") + std::strerror(error)};
}

// The file that `path` leads to: the path itself, or the end of its chain of links, a relative target
// read from its link's folder. A chain that never ends fails as the system's own walk would.
std::expected<std::filesystem::path, int> file_behind(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::is_symlink(status)) return path;  // a file, or nothing yet: written as it is
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(ELOOP);
}

// Puts the whole text in place of the file `path` leads to, so that a failed or interrupted save leaves the
// previous file whole instead of empty or cut short. Like a write in place, the save goes through a link to
// its file, leaving the link a link, and keeps the file's permission bits.
util::Expected<void> replace_file(const std::filesystem::path& settings, const std::string& text) {
  auto behind = file_behind(settings);
  if (!behind) return std::unexpected(save_failure(behind.error()));
  const auto& path = *behind;
  // A settings file the user made read-only stays as it is, as it would if it were written in place.
  if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(save_failure(errno));
  }
  const auto parent = path.parent_path();
  platform::Fd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(save_failure(errno));
  auto put = platform::put_file(folder.get(), path.filename().string(), text, platform::Put::replace);
  if (!put) return std::unexpected(save_failure(put.error().error));
  return {};
}

}  // namespace

namespace settings {

util::Expected<std::filesystem::path> settings_path() {
  auto dirs = platform::AppDirs::from_environment();
  if (!dirs.data) return util::fail(util::ErrorKind::unavailable, "cannot determine the app's data directory");
  return *dirs.data / kFileName;
}

}  // namespace settings

Settings Settings::load() {
  auto path = settings::settings_path();
  return path ? load_from(*path) : Settings{};
}

Settings Settings::load_from(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (!read) return {};
  std::string text = std::move(*read);
  // The key given twice is refused even with equal values: which one counts would be a guess.
  int seen = 0;
  auto count_key = [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == kKey) ++seen;
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, count_key, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object() || seen > 1) return {};
  auto it = value.find(kKey);
  if (it == value.end()) return {};
  if (!it->is_boolean()) return {};
  return Settings{it->get<bool>()};
}

util::Expected<void> Settings::save() const {
  auto path = settings::settings_path();
  if (!path) return std::unexpected(path.error());
  return save_to(*path);
}

util::Expected<void> Settings::save_to(const std::filesystem::path& path) const {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return util::fail(util::kind_of_errno(error.value()), "cannot create data dir: " + error.message());
  std::string text = std::string("{\n  \"") + kKey + "\": " + (releaseCandidates ? "true" : "false") + "\n}";
  return replace_file(path, text);
}

}  // namespace app
