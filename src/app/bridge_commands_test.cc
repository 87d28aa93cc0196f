// The bridge and the page reach the same command table: the same request gives the same answer, or the
// same failure sentence, whichever way it comes.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app/dispatcher.h"
#include "app/ws_bridge.h"
#include "local_data/catalog.h"
#include "tests/support/commands_fixture.h"
#include "tests/support/run_task.h"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Puts requests to the command dispatcher and to the bridge's dispatch over one fixture, so both
// act on the same folder, store, approvals and data catalogs. The helper for the page waits for a
// reply handed over from the main thread; the one for the bridge runs a task to its end, with no
// socket or token involved. The tests then compare the two answers, or look at the shared state a
// request left behind: grants dropped, refreshes stopped. The picker test builds its own fixture,
// because the picker's answer has to be hooked in at construction, and reads the log file instead.
class BridgeAndPage : public ::testing::Test, public test_support::CommandsFixture {
 protected:
  Outcome page(const std::string& command, json args) {
    // The reply holds its own share of the promise, so the promise lives for as long as the reply
    // does, whatever becomes of this call's locals.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // Only the dispatch happens inside the block, which borrows the arguments by reference.
    // Waiting for the reply there would hold the main thread, and a command that finishes its
    // answer on that thread later could then never reply.
    shell->run_on_main_and_wait([&] {
      commands.dispatch({command, std::move(args), Reply([promise](Outcome o) { promise->set_value(std::move(o)); })});
    });
    // Blocks until the command replies; a command that drops its reply without calling it makes
    // this throw instead of returning an outcome.
    return future.get();
  }

  // Calls the bridge's dispatch directly and waits for its response. The request id is fixed as
  // "r", which is why the expected texts below begin with {"id":"r".
  ws_bridge::RpcResponse bridge(const std::string& method, json params) {
    return test_support::run_task(
        runtime, ws_bridge::dispatch(*shell, table(), ws_bridge::RpcRequest{"r", method, std::move(params)}));
  }
};

// The rows run in order over one fixture, and each request is carried out twice, by the page and
// then by the bridge. A row must therefore leave things so that its second run answers the same:
// writing new.txt again is still done, the detach has a blank scope and keeps the folder attached,
// and the rebind starts from a scope that has nothing to move.
TEST_F(BridgeAndPage, SameCommandsGiveTheSameAnswers) {
  write("notes.txt", "hello");
  write("data/t.csv", "a,b\n1,2\n");
  // missing_param: the page's row refuses the argument, and the bridge answers which parameter it lacks.
  enum class Expect { value, done, moved, failure, argument_error, missing_param };
  // One request in both spellings. The keys are kept apart because they can differ, as maxDepth
  // for the page and max_depth for the bridge do.
  struct Case {
    const char* command;
    json args;  // the page's keys
    const char* method;
    json params;  // the bridge's keys
    Expect expect;
  } cases[] = {
      {"cmd_list_attached", {{"scope", "chat"}}, "list_attached", {{"scope", "chat"}}, Expect::value},
      {"cmd_list_attached", {{"scope", "  "}}, "list_attached", {{"scope", "  "}}, Expect::failure},
      {"cmd_list_dir",
       {{"scope", "chat"}, {"path", root}, {"recursive", true}, {"maxDepth", 1u}},
       "list_dir",
       {{"scope", "chat"}, {"path", root}, {"recursive", true}, {"max_depth", 1u}},
       Expect::value},
      // The bridge takes an optional parameter of another type as not given.
      {"cmd_list_dir",
       {{"scope", "chat"}, {"path", root}},
       "list_dir",
       {{"scope", "chat"}, {"path", root}, {"recursive", "yes"}, {"max_depth", -1}},
       Expect::value},
      {"cmd_read_file",
       {{"scope", "chat"}, {"path", at("notes.txt")}},
       "read_file",
       {{"scope", "chat"}, {"path", at("notes.txt")}},
       Expect::value},
      {"cmd_read_file",
       {{"scope", "chat"}, {"path", at("gone.txt")}},
       "read_file",
       {{"scope", "chat"}, {"path", at("gone.txt")}},
       Expect::failure},
      {"cmd_read_file",
       {{"scope", "chat"}, {"path", dir.str("outside.txt")}},
       "read_file",
       {{"scope", "chat"}, {"path", dir.str("outside.txt")}},
       Expect::failure},
      {"cmd_read_file",
       {{"scope", "chat"}, {"path", 5}},
       "read_file",
       {{"scope", "chat"}, {"path", 5}},
       Expect::missing_param},
      {"cmd_write_file",
       {{"scope", "chat"}, {"path", at("new.txt")}, {"content", "c"}},
       "write_file",
       {{"scope", "chat"}, {"path", at("new.txt")}, {"content", "c"}},
       Expect::done},
      {"cmd_search_files",
       {{"scope", "chat"}, {"query", "NOTES"}},
       "search_files",
       {{"scope", "chat"}, {"query", "NOTES"}},
       Expect::value},
      {"cmd_search_files",
       {{"scope", "chat"}, {"query", "NOTES"}},
       "search_files",
       {{"scope", "chat"}, {"query", "NOTES"}, {"folder_id", 3.0}},
       Expect::value},
      {"cmd_scan_data_files", {{"scope", "chat"}}, "scan_data_files", {{"scope", "chat"}}, Expect::value},
      {"cmd_set_approval",
       {{"scope", "chat"}, {"id", folder.id}, {"mode", "auto"}},
       "set_approval",
       {{"scope", "chat"}, {"id", folder.id}, {"mode", "auto"}},
       Expect::done},
      {"cmd_set_approval",
       {{"scope", "chat"}, {"id", "12"}, {"mode", "auto"}},
       "set_approval",
       {{"scope", "chat"}, {"id", "12"}, {"mode", "auto"}},
       Expect::missing_param},
      {"cmd_detach_folder",
       {{"scope", " "}, {"id", folder.id}},
       "detach_folder",
       {{"scope", " "}, {"id", folder.id}},
       Expect::failure},
      {"cmd_rebind_scope",
       {{"from", "nobody"}, {"to", "chat"}},
       "rebind_scope",
       {{"from", "nobody"}, {"to", "chat"}},
       Expect::moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.params.dump()));
    auto from_page = page(c.command, c.args);
    auto from_bridge = bridge(c.method, c.params);
    if (auto* failure = std::get_if<Failure>(&from_page)) {
      // A row that should have succeeded ends the whole test here and shows the page's sentence;
      // later rows would run on a state this one did not set up.
      ASSERT_TRUE(c.expect != Expect::value && c.expect != Expect::done && c.expect != Expect::moved)
          << failure->sentence;
      // The page marks a refusal of the arguments apart from a command that ran and failed: the
      // path 5 must set the flag, while the path of the absent gone.txt must not.
      EXPECT_EQ(failure->bad_arguments, c.expect != Expect::failure);
      ASSERT_TRUE(from_bridge.error.has_value());
      // Here the two sides word the refusal differently, so only the start of the bridge's
      // sentence is checked. The id "12" counts as missing because it is a string, not a number.
      if (c.expect == Expect::missing_param) {
        EXPECT_EQ(from_bridge.error->code, ws_bridge::kInvalidParams);
        EXPECT_TRUE(from_bridge.error->message.starts_with("missing param: ")) << from_bridge.error->message;
        continue;
      }
      EXPECT_EQ(from_bridge.error->message, failure->sentence);
      EXPECT_EQ(from_bridge.error->code,
                c.expect == Expect::argument_error ? ws_bridge::kInvalidParams : ws_bridge::kOperationFailed);
      continue;
    }
    // The long answers are written once as text and reach the bridge as they are.
    bool long_answer = c.command == std::string("cmd_list_dir") || c.command == std::string("cmd_search_files");
    // The two texts are compared character by character, so a difference in key order or spacing
    // fails too. The parse afterwards proves that the shared text is JSON and holds something,
    // since two equal but empty answers would otherwise pass.
    if (auto* written = std::get_if<util::JsonText>(&from_page)) {
      ASSERT_TRUE(long_answer);
      ASSERT_TRUE(from_bridge.result_text.has_value()) << from_bridge.to_text();
      EXPECT_EQ(from_bridge.result_text->value(), written->value());
      EXPECT_FALSE(ordered_json::parse(written->value()).empty());
      continue;
    }
    // Catches a long answer that came back as a JSON value instead of as written text.
    ASSERT_FALSE(long_answer) << c.command;
    auto value = std::get<ordered_json>(from_page);
    ASSERT_TRUE(from_bridge.result.has_value()) << from_bridge.to_text();
    // The bridge wraps what the page answers bare: the page's null becomes {"ok":true}, and a
    // count of 0 would become {"moved":0}. Plain values must be equal and not empty.
    switch (c.expect) {
      case Expect::done:
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(*from_bridge.result, (ordered_json{{"ok", true}}));
        break;
      case Expect::moved: EXPECT_EQ(*from_bridge.result, (ordered_json{{"moved", value}})); break;
      case Expect::value:
        EXPECT_FALSE(value.empty());
        EXPECT_EQ(*from_bridge.result, value);
        break;
      default: ADD_FAILURE() << "answered " << value.dump() << " where a failure was expected";
    }
  }
}

// A folder set back to asking, or detached, is asked about again: what the user allowed earlier in the run
// goes with the change, whether the page or the bridge made it.
TEST_F(BridgeAndPage, ApprovalChangesAndDetachForgetWhatWasAllowed) {
  // Starts from manual so that the first read opens a question, which the allow helper insists on.
  store->set_approval("chat", folder.id, local_files::folder_store::ApprovalMode::manual).value();
  auto& approvals = *approval_service;
  local_files::approvals::Key read_key{"chat", folder.id, local_files::approvals::Action::read, {}};
  // Plays the user saying yes: the read must open a new question, and after the yes the same read
  // must pass unasked. An assertion that fails in here leaves only the lambda, not the test.
  auto allow = [&] {
    auto begun = approvals.begin(read_key);
    ASSERT_EQ(begun.kind, local_files::approvals::Approvals::Begun::Kind::new_question);
    approvals.finish(begun.id, true);
    ASSERT_EQ(approvals.begin(read_key).kind, local_files::approvals::Approvals::Begun::Kind::granted);
  };
  // Whether a read would go through unasked; a question it opens is refused at once.
  auto granted = [&] {
    auto begun = approvals.begin(read_key);
    // Asking is not free of effects, as it may open a question. Closing that one with a refusal
    // lets the next call of the allow helper open a new question again.
    if (begun.kind == local_files::approvals::Approvals::Begun::Kind::new_question) approvals.finish(begun.id, false);
    return begun.kind == local_files::approvals::Approvals::Begun::Kind::granted;
  };
  allow();
  // The mode is matched with its case: "AUTO" is accepted but does not mean "auto", so the folder
  // stays on manual and the earlier yes is dropped all the same.
  EXPECT_EQ(bridge("set_approval", {{"scope", "chat"}, {"id", folder.id}, {"mode", "AUTO"}}).to_text(),
            R"({"id":"r","result":{"ok":true}})");
  EXPECT_EQ(store->list("chat")->at(0).approval_mode, local_files::folder_store::ApprovalMode::manual);
  EXPECT_FALSE(granted());

  allow();
  EXPECT_EQ(bridge("detach_folder", {{"scope", "chat"}, {"id", folder.id}}).to_text(),
            R"({"id":"r","result":{"ok":true}})");
  EXPECT_TRUE(store->list("chat")->empty());
  // The key still names the detached folder's id, so a grant that outlived the detach would show
  // here.
  EXPECT_FALSE(granted());
}

// A detach stops the chat's running refresh of its data files whichever way it comes; a detach refused for a
// blank scope stops nothing.
TEST_F(BridgeAndPage, DetachStopsTheChatsRefreshEitherWay) {
  // Taken once and kept, so the same counter is read through the refused detach, both accepted
  // ones and the attach between them.
  auto catalog = data->scope("chat");
  EXPECT_TRUE(bridge("detach_folder", {{"scope", " "}, {"id", folder.id}}).error.has_value());
  EXPECT_EQ(catalog->stops, 0u);
  EXPECT_EQ(bridge("detach_folder", {{"scope", "chat"}, {"id", folder.id}}).to_text(),
            R"({"id":"r","result":{"ok":true}})");
  EXPECT_EQ(catalog->stops, 1u);
  // The first detach removed the folder, so the page needs a fresh attachment to detach, with the
  // id that this attach returned.
  auto again = store->attach("chat", root);
  ASSERT_TRUE(again) << again.error();
  auto from_page = page("cmd_detach_folder", {{"scope", "chat"}, {"id", again->id}});
  ASSERT_TRUE(std::holds_alternative<ordered_json>(from_page));
  EXPECT_EQ(catalog->stops, 2u);
}

// The bridge's picker logs each step in its own words: the folder picked before it is attached, then the
// attach or the reason it was refused. A picker that is cancelled, or never answers, answers null.
TEST(BridgePicker, LogsThePickedFolderBeforeTheAttach) {
  // The outer optional says whether the picker answers at all, the inner one whether a folder was
  // picked. An empty outer value is the dialog that never answers; a present outer value with an
  // empty inner one is the user cancelling.
  std::optional<std::optional<std::string>> answer;
  platform::HeadlessShell::Hooks hooks;
  // The hook reads the variable by reference at each call, so one fixture serves all rows. The
  // variable is declared before the fixture and so outlives it.
  hooks.pick = [&answer] { return answer; };
  test_support::CommandsFixture f(std::move(hooks));
  auto picked = f.dir.str("picked");
  std::filesystem::create_directories(picked);
  struct Case {
    std::optional<std::optional<std::string>> pick;
    const char* scope;
    // Left empty for the successful attach, where the answer is the folder's record and only its
    // path is checked.
    std::string answer;
    std::string log;  // the bridge's lines after "WS bridge: pick_folder called"
  } cases[] = {
      {std::optional<std::string>(picked), " ",
       R"({"id":"r","error":{"code":-1,"message":"no scope: folders are attached per chat thread"}})",
       "WS bridge: picked folder: " + picked +
           "\nWS bridge: attach error: no scope: folders are attached per chat thread\n"},
      {std::optional<std::string>(picked), "other", "",
       "WS bridge: picked folder: " + picked + "\nWS bridge: attached folder: " + picked + "\n"},
      {std::optional<std::string>(), "other", R"({"id":"r","result":null})",
       "WS bridge: pick_folder: user cancelled\n"},
      {std::nullopt, "other", R"({"id":"r","result":null})",
       "WS bridge: pick_folder dialog cancelled (channel dropped)\n"},
  };
  auto log_path = f.dir.path() / "log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // Each row starts without a log, so the lines read below are its own. Nothing to remove, as
    // may be the case at first, is no error.
    std::filesystem::remove(log_path);
    answer = c.pick;
    auto response = test_support::run_task(
        f.runtime,
        ws_bridge::dispatch(*f.shell, f.table(), ws_bridge::RpcRequest{"r", "pick_folder", {{"scope", c.scope}}}));
    if (c.answer.empty()) {
      ASSERT_TRUE(response.result.has_value()) << response.to_text();
      EXPECT_EQ(response.result->value("path", ""), picked);
    } else {
      EXPECT_EQ(response.to_text(), c.answer);
    }
    std::ifstream in(log_path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string bridge_lines;
    // Walks the log line by line with the newline kept: in "ab\ncd\n" the first newline is at 2,
    // so the line is the 3 characters from 0 and the next one starts at 3.
    for (std::size_t start = 0; start < log.size();) {
      auto end = log.find('\n', start);
      auto line = log.substr(start, end - start + 1);
      // Skips lines from elsewhere and the opening line of each call. "pick_folder: user
      // cancelled" stays, since it lacks the words "pick_folder called".
      if (line.find("WS bridge: ") != std::string::npos && line.find("pick_folder called") == std::string::npos) {
        // Cuts off whatever the log puts before the bridge's words, which the expected text does
        // not contain.
        bridge_lines += line.substr(line.find("WS bridge: "));
      }
      start = end + 1;
    }
    // Comparing the joined lines checks their order as well, and that the bridge logged nothing
    // more.
    EXPECT_EQ(bridge_lines, c.log);
  }
}

}  // namespace
}  // namespace app
