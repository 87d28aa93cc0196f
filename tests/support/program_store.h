// The folder store opened as the program's start-up opens it: with the program's own places (its data and
// cache folders and its log) kept out of reach. Those send every open below an attached folder through the
// walk that judges each folder on the way, so a fixture that left them out would test another road than
// the one the program takes.
#pragma once

#include <memory>

#include "local_files/folder_store.h"
#include "local_files/own_places.h"
#include "platform/app_dirs.h"
#include "util/log.h"

namespace test_support {

inline std::shared_ptr<local_files::folder_store::FolderStore> open_store_as_program(const platform::AppDirs& dirs,
                                                                                     const util::Log& log) {
  return local_files::folder_store::FolderStore::open(dirs.data,
                                                      local_files::own_places::OwnPlaces::of_program(dirs, log))
      .value();
}

}  // namespace test_support
