#include "app/setup.h"

#include "app/dispatcher.h"
#include "app/ws_bridge.h"
#include "local_files/folder_store.h"
#include "local_files/own_places.h"
#include "util/log.h"

namespace app {

std::shared_ptr<const Commands> setup(platform::Shell& shell, const SetupConfig& config) {
  auto approvals = std::make_shared<local_files::approvals::Approvals>(config.approval_limit);
  auto data = std::make_shared<local_data::LocalData>(config.query_limit);
  auto store = local_files::folder_store::FolderStore::open(
      config.dirs.data, local_files::own_places::OwnPlaces::of_program(config.dirs, shell.runtime().log()));
  if (store) {
    shell.runtime().log().write("folder store opened");
  } else {
    shell.runtime().log().write("folder store failed to open: " + store.error().sentence);
    if (config.store_failed) config.store_failed(store.error().sentence);
    store = local_files::folder_store::missing_store();
  }
  local_files::Services files{shell, *approvals, std::move(store)};
  sign_in::Services sign_in{shell, config.app_url, config.window};
  sign_in.settings = config.sign_in;
  auto commands = std::make_shared<const Commands>(
      shell, Services{config.dirs, approvals, data, files, local_edit::Services{files, config.dirs},
                      local_data::Services{files, *data, config.dirs}, std::move(sign_in)});
  // The bridge publishes its port and token once it listens; setup does not wait for it. Its requests go
  // through the page's command table, which it keeps, with the commands' services, while it listens.
  if (config.start_bridge) {
    ws_bridge::SharedTable table(commands, &commands->table());
    shell.runtime().spawn(
        ws_bridge::start_task(shell, std::move(table), commands->services().bridge, {}, config.bridge_origins));
  }
  return commands;
}

}  // namespace app
