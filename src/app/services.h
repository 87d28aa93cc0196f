// The shared state that setup makes once and hands to the command groups that work with it.
#pragma once

#include <memory>

#include "app/sign_in.h"
#include "local_data/catalog.h"
#include "local_data/services.h"
#include "local_edit/services.h"
#include "local_files/approvals.h"
#include "local_files/bridge_state.h"
#include "local_files/services.h"
#include "platform/app_dirs.h"

namespace app {

struct Services {
  platform::AppDirs dirs;
  std::shared_ptr<local_files::approvals::Approvals> approvals;
  std::shared_ptr<local_data::LocalData> data;
  local_files::Services files;  // refers to *approvals
  local_edit::Services edits;
  local_data::Services catalog;  // refers to *data
  sign_in::Services sign_in;
  std::shared_ptr<local_files::BridgeSlot> bridge = std::make_shared<local_files::BridgeSlot>();
};

}  // namespace app
