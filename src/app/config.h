// Which mode the program runs in and where the hosted app lives, from the environment: the hosted app at
// an address (the built-in one unless DALMET_DESKTOP_APP_URL names another), or, when that variable is set
// but blank, the development mode that starts the hosted app's web server locally.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::config {

struct Hosted {
  std::string app_url;
  std::vector<std::string> auth_origins;
};

struct EmbeddedConfig {
  std::string host;
  std::string base_url;
  std::map<std::string, std::string> env;
  std::uint16_t port = 0;
};

using DesktopMode = std::variant<Hosted, EmbeddedConfig>;

// What the mode resolution reads from the outside world; `from_process` takes the real environment and
// the real ".env.local" candidates.
struct Environment {
  std::optional<std::string> app_url;       // DALMET_DESKTOP_APP_URL, none when unset or not UTF-8
  std::optional<std::string> auth_origins;  // DALMET_DESKTOP_AUTH_ORIGINS, likewise
  std::vector<std::filesystem::path> env_local_candidates;

  static Environment from_process();
};

// Never fails. In the development mode it may write one line to standard error (`warn`).
DesktopMode resolve_mode(const std::string& built_in_url, const Environment& environment, std::ostream& warn);

std::vector<std::string> parse_auth_origins(std::string_view text);

// The entries of one ".env.local" text; later lines replace earlier ones of the same name.
std::map<std::string, std::string> parse_env_file(std::string_view text);

// Builds the embedded server's configuration and writes the backend warning to `warn` when an address
// pair is missing.
EmbeddedConfig build_embedded_config(const std::map<std::string, std::string>& file_entries, std::ostream& warn);

// The hosted app's address and the auth origins that the rest of start-up needs, whatever the mode.
std::string app_address(const DesktopMode& mode);
std::vector<std::string> auth_origins(const DesktopMode& mode);

}  // namespace app::config
