#include "app/grants.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/setup.h"
#include "platform/headless_shell.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace app::grants {
namespace {

const util::Origin kProduction{"https", "dalmet.app", 443};

TEST(Grants, OwnPagesCallEverythingAndTheHostedAppAllButTwo) {
  Caller own{"main", true, std::nullopt};
  Caller hosted{"main", false, kProduction};
  for (const char* command : {"cmd_list_attached", "cmd_read_bytes", "cmd_undo_edit", "cmd_resolve_approval"}) {
    EXPECT_TRUE(check(command, own, kProduction)) << command;
    EXPECT_TRUE(check(command, hosted, kProduction)) << command;
  }
  for (const char* command : {"cmd_get_app_url", "cmd_sign_in"}) {
    EXPECT_TRUE(check(command, own, kProduction)) << command;
    EXPECT_EQ(check(command, hosted, kProduction).error(), "Command " + std::string(command) + " not allowed by ACL");
  }
  // The bridge's own row is for bridge clients alone: no page reaches it.
  for (const Caller& caller : {own, hosted}) {
    EXPECT_EQ(check("bridge_pick_folder", caller, kProduction).error(), "Command bridge_pick_folder not allowed by ACL");
  }
}

TEST(Grants, EveryOtherCallerIsRefused) {
  const Caller refused[] = {
      {"main", false, util::Origin{"https", "dev.dalmet.app", 443}},
      {"main", false, util::Origin{"https", "sub.dalmet.app", 443}},
      {"main", false, util::Origin{"https", "dalmet.app", 8443}},
      {"main", false, util::Origin{"http", "dalmet.app", 80}},
      {"main", false, util::Origin{"http", "localhost", 3000}},
      {"main", false, std::nullopt},
      {"other", false, kProduction},
      {"other", true, std::nullopt},
  };
  for (const auto& caller : refused) {
    EXPECT_EQ(check("cmd_list_attached", caller, kProduction).error(), "Command cmd_list_attached not allowed by ACL");
  }
  // Names outside the table are refused whoever calls, letter case included.
  EXPECT_FALSE(check("cmd_LIST_attached", Caller{"main", true, std::nullopt}, kProduction));
  EXPECT_FALSE(check("plugin:opener|open_url", Caller{"main", true, std::nullopt}, kProduction));
}

// Every row of the command table, walked: the program's own pages may call all but the bridge's own row,
// the hosted app on its production origin all but those and the two the sign-in page needs, and every
// other caller none.
TEST(Grants, EveryRowOfTheTableIsGrantedToItsCallersOnly) {
  test_support::TempDir dir;
  util::set_log_path(dir.path() / "log");
  platform::Runtime runtime{1, 1};
  platform::HeadlessShell shell{runtime, {}};
  SetupConfig config{platform::AppDirs{dir.path() / "data", dir.path() / "cache"}};
  config.start_bridge = false;
  auto commands = setup(shell, config);
  auto decide = [&](std::string_view command, const Caller& caller) {
    return check(command, caller, kProduction).has_value();
  };

  const std::set<std::string_view> own_pages_only = {"cmd_get_app_url", "cmd_sign_in"};
  const std::set<std::string_view> no_page = {"bridge_pick_folder"};
  const Caller own{"main", true, std::nullopt};
  const Caller hosted{"main", false, kProduction};
  const Caller others[] = {
      {"main", false, util::Origin{"https", "dev.dalmet.app", 443}},
      {"main", false, std::nullopt},
      {"other", true, std::nullopt},
      {"other", false, kProduction},
  };
  std::size_t seen = 0;
  for (const auto& [name, row] : commands->table()) {
    SCOPED_TRACE(std::string(name));
    seen += own_pages_only.contains(name) + no_page.contains(name);
    EXPECT_EQ(decide(name, own), !no_page.contains(name));
    EXPECT_EQ(decide(name, hosted), !no_page.contains(name) && !own_pages_only.contains(name));
    for (const auto& caller : others) EXPECT_FALSE(decide(name, caller));
  }
  // The exceptions name rows that are there.
  EXPECT_EQ(seen, own_pages_only.size() + no_page.size());
  util::set_log_path(std::string(util::kLogPath));
}

}  // namespace
}  // namespace app::grants
