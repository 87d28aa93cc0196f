// What the workbook editing commands work with, made once at start-up and handed to them.
#pragma once

#include "local_files/services.h"
#include "platform/app_dirs.h"

namespace local_edit {

struct Services {
  local_files::Services files;  // the folder store, the approval questions, the runtime
  platform::AppDirs dirs;       // the edit history lives under the data directory
};

}  // namespace local_edit
