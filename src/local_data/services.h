// What the catalog commands work with, made once at start-up and handed to them.
#pragma once

#include "local_data/catalog.h"
#include "local_files/services.h"
#include "platform/app_dirs.h"

namespace local_data {

struct Services {
  local_files::Services files;  // the folder store, the approval questions, the runtime
  LocalData& data;              // each chat's catalog, and the time limits of queries and refreshes
  platform::AppDirs dirs;       // the engine's scratch folders live under the cache directory
};

}  // namespace local_data
