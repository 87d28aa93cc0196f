// The program's start-up step, run once on the main thread before any page exists: opens the folder store
// and makes the shared state that the command groups are handed.
#pragma once

#include <chrono>
#include <memory>

#include "app/dispatcher.h"
#include "local_data/catalog.h"
#include "local_files/approvals.h"
#include "platform/app_dirs.h"
#include "platform/shell.h"

namespace app {

struct SetupConfig {
  platform::AppDirs dirs;
  std::chrono::steady_clock::duration approval_limit = approvals::kAnswerLimit;
  std::chrono::steady_clock::duration query_limit = local_data::kQueryLimit;
  // Tests of the window's rules register a bridge of their own and need none to appear behind their back.
  bool start_bridge = true;
};

// The program's commands with their services; the caller keeps them for as long as pages may call.
std::shared_ptr<const Commands> setup(platform::Shell& shell, const SetupConfig& config);

}  // namespace app
