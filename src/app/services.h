// The shared state that setup makes once and hands to the command groups that work with it.
#pragma once

#include <memory>

#include "local_data/catalog.h"
#include "local_data/services.h"
#include "local_edit/services.h"
#include "local_files/approvals.h"
#include "local_files/services.h"
#include "platform/app_dirs.h"

namespace app {

struct Services {
  platform::AppDirs dirs;
  std::shared_ptr<approvals::Approvals> approvals;
  std::shared_ptr<local_data::LocalData> data;
  local_files::Services files;  // refers to *approvals
  local_edit::Services edits;
  local_data::Services catalog;  // refers to *data
};

}  // namespace app
