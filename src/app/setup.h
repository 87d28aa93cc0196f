// The program's start-up step, run once on the main thread before any page exists: opens the folder store,
// makes the services that the command groups are handed and starts the bridge.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/sign_in.h"
#include "local_data/catalog.h"
#include "local_files/approvals.h"
#include "platform/app_dirs.h"
#include "platform/main_window.h"
#include "platform/shell.h"

namespace app {

struct SetupConfig {
  platform::AppDirs dirs;
  std::chrono::steady_clock::duration approval_limit = local_files::approvals::kAnswerLimit;
  std::chrono::steady_clock::duration query_limit = local_data::kQueryLimit;
  // Tests of the window's rules publish a bridge of their own and need none to appear behind their back.
  bool start_bridge = true;
  // The origins of the pages that may open the bridge (the app's own, as `location.origin` writes them).
  std::vector<std::string> bridge_origins = {};
  // The hosted app's resolved base address; the hosted app on the development host unless start-up names one.
  std::string app_url = "https://dev.dalmet.app";
  std::shared_ptr<platform::MainWindow> window = nullptr;  // none where there is no window
  sign_in::SignInSettings sign_in = {};
  // Told why the folder store did not open, besides the log; the program goes on without it.
  std::function<void(const std::string& reason)> store_failed = nullptr;
};

// The program's commands with their services; the caller keeps them for as long as pages may call.
std::shared_ptr<const Commands> setup(platform::Shell& shell, const SetupConfig& config);

}  // namespace app
