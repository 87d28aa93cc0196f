// The user's one setting of their own: whether update checks follow the release-candidate feed. It lives in
// "settings.json" in the program's data folder and is read afresh at every load, so a change takes effect at
// the next update check without a restart.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/error.h"

namespace app {

namespace settings {

// The data folder's "settings.json", or "cannot determine the app's data directory".
util::Expected<std::filesystem::path> settings_path();

}  // namespace settings

struct Settings {
  bool releaseCandidates = false;

  // Never fails: a missing data folder, a missing or unreadable file and any content that is not exactly
  // an object with at most one boolean "releaseCandidates" all give the default.
  static Settings load();
  static Settings load_from(const std::filesystem::path& path);

  // Fails with "cannot determine the app's data directory", "cannot create data dir: {}" or
  // "cannot save settings: {}".
  util::Expected<void> save() const;
  util::Expected<void> save_to(const std::filesystem::path& path) const;
};

}  // namespace app
