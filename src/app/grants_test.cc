#include "app/grants.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace app::grants
