// The program's command table over a FilesFixture's shell, folder store and approval service, for tests
// that go through the table as the page and the bridge do.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "local_data/catalog.h"
#include "tests/support/files_fixture.h"

namespace test_support {

struct CommandsFixture : FilesFixture {
  explicit CommandsFixture(platform::HeadlessShell::Hooks hooks = {}) : FilesFixture(std::move(hooks)) {}
  std::shared_ptr<local_data::LocalData> data = std::make_shared<local_data::LocalData>();
  platform::AppDirs dirs{dir.path() / "app", std::nullopt};
  app::Commands commands{*shell, app::Services{dirs,
                                               approval_service,
                                               data,
                                               services,
                                               {services, dirs},
                                               {services, *data, dirs},
                                               {*shell, "https://dalmet.app"}}};

  // The table as the bridge takes it; the fixture keeps the commands for as long as the test runs.
  std::shared_ptr<const app::CommandTable> table() const { return {std::shared_ptr<void>(), &commands.table()}; }

  // The commands' services go before the base fixture's: the runtime stops before either.
  ~CommandsFixture() { runtime.stop(); }
};

}  // namespace test_support
