/*
 * Looks up a release in a feed, downloads and installs it when its version is greater than the
 * running one, then offers a restart. Control runs from check through install_available to
 * find_release, which fetches and parses the manifest, and on to download_and_install, which hands
 * the archive to verify_and_install. HTTP requests, signature checking and unpacking go to the
 * runtime's blocking pool while the coroutines wait. Errors travel up as Expected values, and
 * check turns them into a log line and, in interactive mode, a dialog. Checks share one mutex,
 * held only around the installation.
 */
#include "app/updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/updater_signature.h"
#include "util/json_mismatch.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace app::updater {
namespace {

// Two checks that both found a release must not replace the program at the same time.
util::Mutex install_mutex;

// Tests the bounds before reading, so a string that is too short yields false instead of an
// out-of-range access.
bool digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects a range that digits has already accepted, since nothing is checked here. With
// "1985-04-12", at 5 and count 2, n goes 0, then 4. At most four digits are requested, so int
// cannot overflow.
int number(std::string_view s, std::size_t at, std::size_t count) {
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}

// "1985-04-12T23:20:50.52Z" or with an offset such as "+02:00".
bool is_rfc3339(std::string_view s) {
  // The size test must come before the fixed indexes, because s[4] to s[18] are read without
  // further checks. The shortest accepted form, "1985-04-12T23:20:50Z", has exactly 20 characters.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
      s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested before kDays[month - 1] is read, which keeps the index within 0 to
  // 11. The table allows 29 days in February, and the last clause takes that back outside leap
  // years: 1900-02-29 is refused, 2000-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // Seconds may reach 60 because RFC 3339 allows leap seconds.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // At least one digit must follow the dot, so "23:20:50.Z" is refused. Afterwards i stands on
    // the zone part, whether or not there was a fraction.
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // Comparing with the size refuses anything that trails the zone letter. The offset branch does
  // the same with i + 6, the length of "+02:00".
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
  }
  return false;
}

// Has three results: an error when the value has the wrong type, an empty optional when the key is
// absent or null, and otherwise the text. Callers must therefore test the Expected first and the
// optional second.
util::Expected<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(*it, "a string") + " for `" + key + "`");
  return it->get<std::string>();
}

platform::MessageDialog dialog_of(std::string title, std::string message, DialogKind kind) {
  platform::MessageDialog dialog{std::move(title), std::move(message), "OK", "", platform::MessageKind::info};
  if (kind == DialogKind::error) dialog.kind = platform::MessageKind::error;
  return dialog;
}

// Verifies the archive and the version it was signed for, then installs it; runs on the blocking pool.
util::Expected<void> verify_and_install(const UpdaterConfig& config, const std::string& archive,
                                        const std::string& signature, const Version& announced) {
  // Comes first so that install_archive only receives bytes that passed verify_signature, and
  // because the signed version compared below is part of its result.
  auto verified = verify_signature(archive, config.pubkey, signature);
  if (!verified) return std::unexpected(verified.error());
  if (config.require_signed_version) {
    if (!verified->signed_version) {
      return util::fail(
          util::ErrorKind::denied,
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    }
    // Ties the signature to the announced version. An archive signed for 1.2.0 but announced as
    // 1.3.0 is denied, as is one whose signed version does not parse.
    auto signed_version = Version::parse(*verified->signed_version);
    if (!signed_version || *signed_version != announced) {
      return util::fail(util::ErrorKind::denied,
                        "The update was signed for version " + *verified->signed_version +
                            " but the update endpoint announced version " + announced.text() +
                            ". The endpoint response may have been tampered with to force installing a different "
                            "release.");
    }
  }
  // Taken after the checks, so a second caller can verify its archive while another installs, and
  // waits only here. The lock is held until install_archive returns.
  util::Lock lock(install_mutex);
  return install_archive(archive, config.install_dir, config.unpack_limits);
}

}  // namespace

util::Expected<Release> parse_manifest(const std::string& body) {
  // With exceptions off, malformed input gives a discarded value, which the next test turns into
  // an ordinary error.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded())
    return util::fail(util::ErrorKind::invalid_argument, "the release manifest is not valid JSON");
  if (!manifest.is_object())
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(manifest, "a release manifest object"));
  auto version_text = optional_text(manifest, "version");
  if (!version_text) return std::unexpected(version_text.error());
  // Falls back to `name` only when `version` is absent or null. A `version` of another type, such
  // as a number, has already failed above.
  if (!*version_text) {
    version_text = optional_text(manifest, "name");
    if (!version_text) return std::unexpected(version_text.error());
  }
  if (!*version_text)
    return util::fail(util::ErrorKind::invalid_argument, "missing field `version` in the release manifest");
  auto version = Version::parse(**version_text);
  if (!version)
    return std::unexpected(
        version.error().with_lead_in("the release manifest's version `" + **version_text + "` is invalid: "));
  Release release{std::move(*version), std::nullopt, std::nullopt, std::nullopt};

  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) {
    return util::fail(util::ErrorKind::invalid_argument,
                      "the release manifest's `pub_date` is not an RFC 3339 date and time: " + **pub_date);
  }

  // Points at the object that holds `url` and `signature`: the manifest itself when `platforms` is
  // absent or null, otherwise the entry under kPlatformKey.
  const nlohmann::json* source = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return util::fail(util::ErrorKind::invalid_argument,
                        util::json_mismatch(*platforms, "a map") + " for `platforms`");
    auto entry = platforms->find(kPlatformKey);
    source = entry != platforms->end() && entry->is_object() ? &*entry : nullptr;
    if (!source) {
      // Reported inside a successful result so that find_release can compare versions first. A
      // manifest that is not newer then means "nothing to install", even if it lacks this
      // platform.
      release.platforms_missing = "the release manifest has no update for the platform " + std::string(kPlatformKey);
      return release;
    }
  }
  auto url = optional_text(*source, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_text(*source, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*url) return util::fail(util::ErrorKind::invalid_argument, "missing field `url` in the release manifest");
  if (!*signature)
    return util::fail(util::ErrorKind::invalid_argument, "missing field `signature` in the release manifest");
  // A release returned from here has both url and signature set; the only other successful return
  // sets platforms_missing instead. download_and_install relies on this when it dereferences both.
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

namespace {

// One GET on the blocking pool, since the HTTP client waits.
platform::Task<util::Expected<HttpAnswer>> fetch(platform::Shell& shell, const HttpClient& client, std::string url,
                                                 std::string accept, HttpLimits limits) {
  // The client is captured by reference, so the caller must keep it alive until the await
  // finishes; the other values belong to the job. Any HTTP status counts as an answer here, and
  // callers judge it themselves.
  auto job = [&client, url = std::move(url), accept = std::move(accept), limits] {
    return http_get(client, url, accept, limits);
  };
  auto answer = co_await shell.runtime().blocking(job);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

// The release the feed offers when it is newer than the running program; none when nothing newer exists.
platform::Task<util::Expected<std::optional<Release>>> find_release(platform::Shell& shell,
                                                                    const UpdaterConfig& config) {
  // Loaded on each check rather than once at startup, so the choice between the two feeds is made
  // anew every time.
  Settings settings = config.load_settings();
  std::string feed = settings.releaseCandidates ? config.release_candidate_feed : config.stable_feed;
  if (!feed.starts_with("https://"))
    co_return util::fail(util::ErrorKind::invalid_argument, "the update feed address is not an https address: " + feed);
  auto running = Version::parse(config.running_version);
  if (!running) co_return std::unexpected(running.error().with_lead_in("the running version is invalid: "));
  auto answer = co_await fetch(shell, config.client, feed, "application/json", config.feed_limits);
  if (!answer) co_return std::unexpected(answer.error());
  // 204 means No Content: the feed has nothing to offer, and there is no body to parse. It must be
  // handled before the 2xx test below, which would let it through to parse_manifest.
  if (answer->status == 204) co_return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    co_return util::fail(util::ErrorKind::io, "Could not fetch a valid release JSON from the remote");
  }
  auto release = parse_manifest(answer->body);
  if (!release) co_return std::unexpected(release.error());
  // Only a greater version counts, so the program never goes back to an older release.
  if (!(release->version > *running)) co_return std::nullopt;
  if (release->platforms_missing) co_return util::fail(util::ErrorKind::not_found, *release->platforms_missing);
  co_return std::move(*release);
}

platform::Task<util::Expected<void>> download_and_install(platform::Shell& shell, const UpdaterConfig& config,
                                                          Release release) {
  auto archive = co_await fetch(shell, config.client, *release.url, "application/octet-stream", config.download_limits);
  if (!archive) co_return std::unexpected(archive.error());
  if (archive->status < 200 || archive->status > 299) {
    std::string status = std::to_string(archive->status) + (archive->reason.empty() ? "" : " " + archive->reason);
    co_return util::fail(util::ErrorKind::io, "Download request failed with status: " + status);
  }
  // The job owns the archive body and its own copies of the signature and version, while config is
  // borrowed. That holds because this coroutine waits for the job before it ends.
  auto job = [&config, body = std::move(archive->body), signature = *release.signature, announced = release.version] {
    return verify_and_install(config, body, signature, announced);
  };
  auto installed = co_await shell.runtime().blocking(job);
  if (!installed) co_return std::unexpected(installed.error());
  co_return *installed;
}

}  // namespace

// Distinguishes three endings for check: an error, an empty optional when there is nothing newer,
// and the version text once the release has been installed.
platform::Task<Outcome> install_available(platform::Shell& shell, const UpdaterConfig& config) {
  auto release = co_await find_release(shell, config);
  if (!release) co_return std::unexpected(release.error());
  if (!*release) co_return std::nullopt;
  std::string version = (*release)->version.text();
  shell.runtime().log().write("updater: installing " + version);
  auto installed = co_await download_and_install(shell, config, **release);
  if (!installed) co_return std::unexpected(installed.error());
  shell.runtime().log().write("updater: installed " + version);
  co_return version;
}

// Takes the shared pointer by value, so the config outlives every suspension in the coroutines
// below, which only hold references to it. Quiet mode leaves failures and "up to date" in the log,
// but an installed release leads to the restart question in either mode.
platform::Task<void> check(platform::Shell& shell, std::shared_ptr<const UpdaterConfig> config, CheckMode mode) {
  Outcome outcome = co_await install_available(shell, *config);
  if (!outcome) {
    shell.runtime().log().write("updater: check failed: " + outcome.error().sentence);
    if (mode == CheckMode::interactive)
      tell(shell, "Couldn't check for updates", outcome.error().sentence, DialogKind::error);
  } else if (!*outcome) {
    shell.runtime().log().write("updater: up to date");
    if (mode == CheckMode::interactive) {
      tell(shell, "You're up to date", "Version " + config->running_version + " is the newest available.",
           DialogKind::info);
    }
  } else {
    co_await offer_restart(shell, *config, **outcome);
  }
}

void start_background_checks(platform::Shell& shell, std::shared_ptr<const UpdaterConfig> config,
                             channel::Channel channel) {
  if (channel == channel::Channel::Dev) {
    shell.runtime().log().write("updater: dev build, background checks off");
    return;
  }
  // The lambda captures nothing and receives everything as parameters, which are kept in the
  // coroutine frame. Captures would live in the lambda object, which is gone once this function
  // returns while the loop still runs.
  auto background = [](platform::Shell& shell, std::shared_ptr<const UpdaterConfig> config) -> platform::Task<void> {
    co_await platform::Runtime::sleep(config->first_check);
    while (true) {
      co_await check(shell, config, CheckMode::quiet);
      // The pause starts when the check has finished, including the wait for an answer to the
      // restart dialog, so checks from this loop never overlap.
      co_await platform::Runtime::sleep(config->between_checks);
    }
  };
  shell.runtime().spawn(background(shell, std::move(config)));
}

void tell(platform::Shell& shell, std::string title, std::string message, DialogKind kind) {
  shell.show_message_dialog(dialog_of(std::move(title), std::move(message), kind), [](bool) {});
}

platform::Task<void> offer_restart(platform::Shell& shell, const UpdaterConfig& config, std::string version) {
  platform::MessageDialog dialog{"Update ready",
                                 "Version " + version + " is installed and will be used the next time Dalmet opens.",
                                 "Restart Now", "Later", platform::MessageKind::info};
  // The release is already installed at this point, so declining only postpones its use.
  if (!co_await platform::ask_message_dialog(shell, std::move(dialog))) co_return;
  // exec_program returns only when it fails, so its result is always an error text. A configured
  // restart hook takes its place, and whatever it returns is logged as a failure too.
  std::string failure = config.restart ? config.restart() : exec_program(config.program);
  shell.runtime().log().write("updater: restart failed: " + failure);
}

// On success execv replaces the running process and nothing after it executes. The new program
// receives its path as the sole argument, so the current command line is not passed on.
std::string exec_program(const std::filesystem::path& program) {
  std::string path = program.string();
  // The array must end with a null pointer, as execv requires, and it points into path, which has
  // to stay alive until the call.
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  return std::strerror(errno);
}

}  // namespace app::updater
