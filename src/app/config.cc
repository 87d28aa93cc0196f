/*
 * Decides where the web app comes from and prepares what each choice needs.
 * Environment::from_process takes a snapshot of variables and candidate paths, and resolve_mode
 * works from that snapshot and the candidate files, so a test can pass its own. A non-blank
 * address ends in Hosted; a blank one leads through parse_env_file into build_embedded_config.
 * Text that is not UTF-8 is treated as absent, for variables and files alike.
 */
#include "app/config.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <ostream>

#include "platform/app_dirs.h"
#include "platform/read_file.h"
#include "util/text.h"

namespace app::config {
namespace {

constexpr std::string_view kLocalHost = "localhost";
constexpr std::uint16_t kEmbeddedPort = 3000;

// Each pair: the first name, then the alternative that the hosted app's server also accepts.
constexpr std::pair<std::string_view, std::string_view> kBackendPairs[] = {
    {"DALMET_MANAGEMENT_ROOT", "DALMET_BASE_URL__MANAGEMENT_BASE_URL"},
    {"DALMET_CONTROL_ROOT", "DALMET_BASE_URL__CONTROL_BASE_URL"},
    {"DALMET_TOKEN_ROOT", "DALMET_BASE_URL__TOKEN_BASE_URL"},
};

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  // U8_NEXT moves i past each character itself and sets c negative on an ill-formed sequence, so
  // the loop has no increment. Empty text passes.
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing comes back as an empty string, not as nullopt; resolve_mode needs
  // the difference to choose the mode.
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto read = platform::read_file(path);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

Environment Environment::from_process() {
  Environment environment;
  environment.app_url = utf8_variable("DALMET_DESKTOP_APP_URL");
  environment.auth_origins = utf8_variable("DALMET_DESKTOP_AUTH_ORIGINS");
  // The order of the candidates matters, since resolve_mode stops at the first one with entries:
  // the data folder, the executable's folder, then the working directory, which the relative path
  // refers to.
  if (auto data = platform::AppDirs::from_environment().data) {
    environment.env_local_candidates.push_back(*data / ".env.local");
  }
  if (auto folder = executable_folder()) environment.env_local_candidates.push_back(*folder / ".env.local");
  environment.env_local_candidates.emplace_back(".env.local");
  return environment;
}

std::vector<std::string> parse_auth_origins(std::string_view text) {
  std::vector<std::string> origins;
  size_t start = 0;
  // With <= the piece after the last comma is examined too: for "a," the second round starts at 2,
  // equal to the size, drops an empty piece, and start becomes 3, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = util::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) origins.emplace_back(piece);
    start = comma + 1;
  }
  return origins;
}

std::map<std::string, std::string> parse_env_file(std::string_view text) {
  std::map<std::string, std::string> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) newline = text.size();
    auto line = text.substr(start, newline - start);
    start = newline + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto name = util::trim_white_space(line.substr(0, equals));
    auto value = util::trim_white_space(line.substr(equals + 1));
    // Quotes are removed only as a matching pair and after trimming, so blanks inside them
    // survive; the size check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    entries[std::string(name)] = std::string(value);
  }
  return entries;
}

EmbeddedConfig build_embedded_config(const std::map<std::string, std::string>& file_entries, std::ostream& warn) {
  EmbeddedConfig config;
  config.host = std::string(kLocalHost);
  config.port = kEmbeddedPort;
  config.base_url = "http://" + config.host + ":" + std::to_string(config.port);
  auto& env = config.env;
  env["NEXT_PUBLIC_DALMET_AUTH_PROVIDER"] = "workos";
  // The file may replace the provider set above, but the assignments below overwrite its PORT,
  // HOSTNAME, NODE_ENV and BASE_URL; otherwise the server's settings could disagree with base_url.
  for (const auto& [name, value] : file_entries) env[name] = value;
  env["PORT"] = std::to_string(config.port);
  env["HOSTNAME"] = config.host;
  env["NODE_ENV"] = "production";
  env["BASE_URL"] = config.base_url;
  // try_emplace keeps a redirect address that the file has set, even a blank one.
  env.try_emplace("DALMET_AUTHORIZATION__REDIRECT_URI", config.base_url + "/callback/workos");

  auto has_value = [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it != env.end() && !util::trim_white_space(it->second).empty();
  };
  std::string missing;
  for (const auto& [first, alternative] : kBackendPairs) {
    // Either name of a pair is enough, and a blank value counts as missing; the warning gives only
    // the first name.
    if (has_value(first) || has_value(alternative)) continue;
    if (!missing.empty()) missing += ", ";
    missing += first;
  }
  if (!missing.empty()) warn << "Dalmet does not know where its backend is. Missing: " << missing << "\n";
  return config;
}

DesktopMode resolve_mode(const std::string& built_in_url, const Environment& environment, std::ostream& warn) {
  std::string_view chosen = environment.app_url ? std::string_view(*environment.app_url) : built_in_url;
  auto app_url = util::trim_white_space(chosen);
  if (!app_url.empty()) {
    Hosted hosted{std::string(app_url), {}};
    if (environment.auth_origins) hosted.auth_origins = parse_auth_origins(*environment.auth_origins);
    return hosted;
  }
  std::map<std::string, std::string> entries;
  for (const auto& candidate : environment.env_local_candidates) {
    auto text = read_utf8_file(candidate);
    if (!text) continue;
    // Candidates are not merged: a file that is unreadable or holds no entries is passed over, and
    // the first with an entry supplies them all.
    entries = parse_env_file(*text);
    if (!entries.empty()) break;
  }
  return build_embedded_config(entries, warn);
}

std::string app_address(const DesktopMode& mode) {
  if (const auto* hosted = std::get_if<Hosted>(&mode)) return hosted->app_url;
  return std::get<EmbeddedConfig>(mode).base_url;
}

std::vector<std::string> auth_origins(const DesktopMode& mode) {
  if (const auto* hosted = std::get_if<Hosted>(&mode)) return hosted->auth_origins;
  return {};
}

}  // namespace app::config
