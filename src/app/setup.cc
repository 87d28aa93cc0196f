#include "app/setup.h"

#include "app/dispatcher.h"
#include "local_files/folder_store.h"
#include "local_files/ws_bridge.h"
#include "util/log.h"

namespace app {

void setup(platform::Shell& shell, const SetupConfig& config) {
  shell.manage(std::make_shared<platform::AppDirs>(config.dirs));
  shell.manage(std::make_shared<approvals::Approvals>(config.approval_limit));
  shell.manage(std::make_shared<local_data::LocalData>(config.query_limit));
  if (auto store = folder_store::FolderStore::open(config.dirs.data)) {
    util::log("folder store opened");
    shell.manage(std::move(*store));
  } else {
    util::log("folder store failed to open: " + store.error());
  }
  // Registers BridgeState once it listens; setup does not wait for it. The bridge's requests go through the
  // page's command table.
  if (!config.start_bridge) return;
  shell.runtime().spawn(
      ws_bridge::start_task(shell, [&shell](Invocation call) { return dispatch(shell, std::move(call)); }));
}

}  // namespace app
