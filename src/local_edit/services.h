// What the workbook editing commands work with, made once at start-up and handed to them.
#pragma once

#include <memory>

#include "formula/budget.h"
#include "local_edit/change_lock.h"
#include "local_files/services.h"
#include "platform/app_dirs.h"

namespace local_edit {

struct Services {
  local_files::Services files;  // the folder store, the approval questions, the runtime
  platform::AppDirs dirs;       // the edit history lives under the data directory
  // Workbook changes run one at a time (change_lock.h); copies of these services share the one lock.
  std::shared_ptr<ChangeLock> change_lock = std::make_shared<ChangeLock>();
  // What recalculating a changed workbook may spend; the program keeps the default.
  formula::EvaluationBudget evaluation_budget{};

  const util::Log& log() const { return files.log(); }
};

}  // namespace local_edit
