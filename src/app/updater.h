// Keeps the program current from the release feed. A Stable build checks quietly 10 seconds after start
// and then every 4 hours; "Check for Updates…" runs the same check and also tells the user when nothing
// newer exists or the check failed. A newer release is downloaded, its signature verified against the
// compiled-in key (and the version it was signed for against the feed's), unpacked beside the installed
// program and swapped into place; then the user is asked whether to restart.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/channel.h"
#include "app/settings.h"
#include "app/updater_archive.h"
#include "app/updater_http.h"
#include "app/updater_version.h"
#include "platform/shell.h"
#include "util/error.h"

namespace app::updater {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct UpdaterConfig {
  std::string stable_feed;
  std::string release_candidate_feed;
  std::string pubkey;  // base64 of a two-line minisign public-key file
  bool require_signed_version = true;
  std::string running_version;
  std::filesystem::path install_dir;  // the installed program's folder, replaced whole by an update
  std::filesystem::path program;      // what a restart starts: the program inside that folder
  HttpClient client;
  HttpLimits feed_limits{std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(30), 1 << 20};
  HttpLimits download_limits{std::chrono::seconds(30), std::chrono::minutes(30), std::chrono::seconds(60),
                             512ull << 20};
  UnpackLimits unpack_limits;
  std::chrono::steady_clock::duration first_check = std::chrono::seconds(10);
  std::chrono::steady_clock::duration between_checks = std::chrono::hours(4);
  std::function<Settings()> load_settings = [] { return Settings::load(); };
  // Starts the installed program again in place of this process; returns only when it could not.
  std::function<std::string()> restart;
};

// A release the feed offers, as the manifest gives it.
struct Release {
  Version version;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::string> platforms_missing;  // set when `platforms` has no entry for this platform
};

// Reads a release manifest; fails with the reader's sentence.
util::Expected<Release> parse_manifest(const std::string& body);

// What one check came to: the version installed, none when nothing newer exists, or the failure sentence.
using Outcome = util::Expected<std::optional<std::string>>;

platform::Task<Outcome> install_available(platform::Shell& shell, const UpdaterConfig& config);

enum class CheckMode { quiet, interactive };

platform::Task<void> check(platform::Shell& shell, std::shared_ptr<const UpdaterConfig> config, CheckMode mode);

void start_background_checks(platform::Shell& shell, std::shared_ptr<const UpdaterConfig> config,
                             channel::Channel channel);

enum class DialogKind { info, error };
void tell(platform::Shell& shell, std::string title, std::string message, DialogKind kind);

platform::Task<void> offer_restart(platform::Shell& shell, const UpdaterConfig& config, std::string version);

// Replaces this process with `program`; returns the failure when it could not.
std::string exec_program(const std::filesystem::path& program);

}  // namespace app::updater
