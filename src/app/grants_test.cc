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

// What each grant admits: the program's own pages reach every row a page may call, the hosted app on its
// production origin only the rows granted to it, and every other caller nothing.
TEST(Grants, EachGrantAdmitsItsCallersOnly) {
  const Caller own{"main", true, std::nullopt};
  const Caller hosted{"main", false, kProduction};
  struct Case {
    Grant grant;
    bool own;
    bool hosted;
  } cases[] = {
      {Grant::app, true, true},
      {Grant::own_pages, true, false},
      {Grant::no_page, false, false},
  };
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
  const std::string refusal = "Command cmd_x not allowed by ACL";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.grant));
    EXPECT_EQ(check("cmd_x", c.grant, own, kProduction).has_value(), c.own);
    auto from_hosted = check("cmd_x", c.grant, hosted, kProduction);
    EXPECT_EQ(from_hosted.has_value(), c.hosted);
    if (!c.hosted) {
      EXPECT_EQ(from_hosted.error().sentence, refusal);
      EXPECT_EQ(from_hosted.error().kind, util::ErrorKind::denied);
    }
    for (const auto& caller : refused)
      EXPECT_EQ(check("cmd_x", c.grant, caller, kProduction).error().sentence, refusal);
  }
}

// Every row of the command table, walked: the program's own pages may call all but the bridge's own row,
// the hosted app on its production origin all but those and the two the sign-in page needs, and every
// other caller none.
TEST(Grants, EveryRowOfTheTableIsGrantedToItsCallersOnly) {
  test_support::TempDir dir;
  platform::Runtime runtime{1, 1, util::Log(dir.path() / "log")};
  platform::HeadlessShell shell{runtime, {}};
  SetupConfig config{platform::AppDirs{dir.path() / "data", dir.path() / "cache"}};
  config.start_bridge = false;
  auto commands = setup(shell, config);
  auto decide = [&](std::string_view command, const Caller& caller) {
    return check(command, commands->grant_of(command), caller, kProduction).has_value();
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
  // Names outside the table are refused whoever calls, letter case included.
  for (const char* name : {"cmd_LIST_attached", "plugin:opener|open_url", "pick_folder"}) {
    EXPECT_FALSE(decide(name, own)) << name;
  }
}

}  // namespace
}  // namespace app::grants
