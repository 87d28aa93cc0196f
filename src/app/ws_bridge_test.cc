#include "app/ws_bridge.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "platform/headless_shell.h"
#include "tests/support/commands_fixture.h"
#include "tests/support/run_task.h"

namespace app::ws_bridge {
namespace {

using nlohmann::json;

TEST(ParseRequest, ObjectsArraysAndFaults) {
  auto object = parse_request(R"({"id":"1","method":"ping","params":{"a":1},"extra":true})").value();
  EXPECT_EQ(object.id, "1");
  EXPECT_EQ(object.method, "ping");
  EXPECT_EQ(object.params, json({{"a", 1}}));
  // An empty id is still an id and is accepted. Parameters left out arrive as null, not as an
  // empty object.
  EXPECT_TRUE(parse_request(R"({"id":"","method":"x"})")->params.is_null());
  auto array = parse_request(R"(["7","list_dir",{"scope":"s"}])").value();
  EXPECT_EQ(array.id, "7");
  EXPECT_EQ(array.params["scope"], "s");

  struct Case {
    const char* text;
    // Compared as a prefix, because the JSON library's sentence goes on with an error number and a
    // position that this test does not pin down.
    const char* error_start;
  } faults[] = {
      {"not json", "[json.exception.parse_error"},
      {R"({"method":"ping"})", "missing field `id`"},
      {R"({"id":"1"})", "missing field `method`"},
      {R"({"id":1,"method":"ping"})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"1","method":"ping","id":"2"})", "duplicate field `id`"},
      {R"("text")", "invalid type: string \"text\", expected struct RpcRequest"},
  };
  for (const auto& f : faults) {
    auto parsed = parse_request(f.text);
    // Stops the test here when a faulty text was accepted, since the next line reads the error,
    // which a successful result does not have.
    ASSERT_FALSE(parsed.has_value()) << f.text;
    EXPECT_TRUE(parsed.error().sentence.starts_with(f.error_start)) << f.text << ": " << parsed.error();
  }
  // Nested objects may repeat keys of the request itself.
  EXPECT_TRUE(parse_request(R"({"id":"1","method":"m","params":{"id":1,"x":{"id":2}}})").has_value());
}

// The second case is the token cut short by one byte, so a comparison over the given length alone
// would wrongly accept it. The third differs in its last byte only, and the empty one shows that
// nothing given does not count as a match.
TEST(TokenMatches, SameLengthAndBytesOnly) {
  EXPECT_TRUE(token_matches("abc-123", "abc-123"));
  EXPECT_FALSE(token_matches("abc-12", "abc-123"));
  EXPECT_FALSE(token_matches("abc-124", "abc-123"));
  EXPECT_FALSE(token_matches("", "abc-123"));
}

// The bridge's side of the command table: which row a method reaches with which arguments, and how the
// row's answer comes back. The program's rows, each standing in with one that records the call and answers
// what the case says.
class BridgeRoutes : public ::testing::Test, public test_support::CommandsFixture {
 protected:
  // The last call that reached a row. Empty after a request means that the bridge answered it
  // without running a row.
  std::optional<app::Invocation> seen;
  app::Outcome answer = nlohmann::ordered_json(nullptr);
  // Off, a row drops its calls unanswered.
  bool answers = true;

  // Sends one request through dispatch and returns the response as text. The id is always "r",
  // which is why the expected texts begin with it. The record is cleared first, so that a call
  // left over from an earlier case cannot pass for this one.
  std::string text(const std::string& method, json params) {
    seen.reset();
    auto table = std::make_shared<app::CommandTable>(commands.table());
    for (auto& [name, row] : *table) {
      row.run = [this](app::Invocation call) {
        // Returning here destroys the call together with its unsent reply, and dispatch must still
        // finish with a response. The flag is read when the row runs, so a test can change it
        // between requests.
        if (!answers) return;
        // Noted before answering: the answer wakes the test, which then reads what was seen.
        seen.emplace(app::Invocation{call.command, call.args, app::Reply(nullptr)});
        call.reply.send(answer);
      };
    }
    return test_support::run_task(runtime, dispatch(*shell, table, RpcRequest{"r", method, std::move(params)}))
        .to_text();
  }
};

// Walks the table: a method names one row only, no two of its parameters fill the same key, and a row
// that no page may call is reached over the bridge, or by nothing at all.
TEST_F(BridgeRoutes, EachMethodNamesOneRowAndEveryRowIsReachable) {
  // Gathered over the whole walk, so inserting a method that an earlier row already named reports
  // false in `second`.
  std::set<std::string_view> methods;
  for (const auto& [name, row] : commands.table()) {
    SCOPED_TRACE(std::string(name));
    if (row.bridge) {
      EXPECT_FALSE(row.bridge->name.empty());
      EXPECT_TRUE(methods.insert(row.bridge->name).second) << row.bridge->name << " names two rows";
      // The lookup must lead back to the row being visited, which ties the table's declarations to
      // the function that dispatch relies on for routing.
      EXPECT_EQ(row_of_method(commands.table(), row.bridge->name)->first, name);
      // Starts empty for each row: different rows may share a key such as `scope`, but within one
      // row a second parameter with the same key would compete for the same value.
      std::set<std::string_view> keys;
      for (const auto& param : row.bridge->params) EXPECT_TRUE(keys.insert(param.key).second) << param.key;
    }
    EXPECT_TRUE(row.bridge || row.grant != app::grants::Grant::no_page) << "no caller reaches it";
  }
  // The full list, so a bridge method added, renamed or dropped fails here until the list follows.
  // `ping` is not in it because it is answered without a row.
  EXPECT_EQ(methods, (std::set<std::string_view>{"list_dir", "read_file", "write_file", "pick_folder", "rebind_scope",
                                                 "set_approval", "search_files", "list_attached", "detach_folder",
                                                 "scan_data_files"}));
}

TEST_F(BridgeRoutes, MethodsReachTheirRowsUnderTheRowsOwnKeys) {
  // The stand-in row answers null; the bridge answers that in its own shape.
  constexpr auto kNull = R"({"id":"r","result":null})";
  // The answer of methods that report only success: write_file, detach_folder and set_approval
  // give this whatever value the row returned.
  constexpr auto kDone = R"({"id":"r","result":{"ok":true}})";
  struct Case {
    const char* method;
    json params;
    const char* command;
    // What the row must receive: keys under its own spelling, as `max_depth` 2 becomes `maxDepth`
    // 2, and undeclared keys such as `other` left out. The number cases mark the ranges:
    // `max_depth` takes 18446744073709551615, the largest unsigned 64-bit value, but not -1, while
    // `folder_id` takes -3 but not 9223372036854775808, one past the largest signed one. A number
    // written with a fraction, even 2.0, is not taken as an integer.
    json args;
    const char* answer;
  } cases[] = {
      {"list_dir",
       {{"scope", "c"}, {"path", "/p"}, {"recursive", true}, {"max_depth", 2}, {"other", 1}},
       "cmd_list_dir",
       {{"scope", "c"}, {"path", "/p"}, {"recursive", true}, {"maxDepth", 2}},
       kNull},
      {"list_dir",
       {{"scope", "c"}, {"path", "/p"}, {"max_depth", nullptr}},
       "cmd_list_dir",
       {{"scope", "c"}, {"path", "/p"}},
       kNull},
      // Optional parameters of another type count as not given, whatever the command would make of them.
      {"list_dir",
       {{"scope", "c"}, {"path", "/p"}, {"recursive", "yes"}, {"max_depth", -1}},
       "cmd_list_dir",
       {{"scope", "c"}, {"path", "/p"}},
       kNull},
      {"list_dir",
       {{"scope", "c"}, {"path", "/p"}, {"recursive", 1}, {"max_depth", 2.5}},
       "cmd_list_dir",
       {{"scope", "c"}, {"path", "/p"}},
       kNull},
      {"list_dir",
       json::parse(R"({"scope":"c","path":"/p","max_depth":2.0})"),
       "cmd_list_dir",
       {{"scope", "c"}, {"path", "/p"}},
       kNull},
      {"list_dir", json::parse(R"({"scope":"c","path":"/p","max_depth":18446744073709551615})"), "cmd_list_dir",
       json::parse(R"({"scope":"c","path":"/p","maxDepth":18446744073709551615})"), kNull},
      {"read_file", {{"scope", ""}, {"path", "/p"}}, "cmd_read_file", {{"scope", ""}, {"path", "/p"}}, kNull},
      {"write_file",
       {{"scope", "c"}, {"path", "/p"}, {"content", ""}},
       "cmd_write_file",
       {{"scope", "c"}, {"path", "/p"}, {"content", ""}},
       kDone},
      {"pick_folder", {{"scope", "c"}}, "bridge_pick_folder", {{"scope", "c"}}, kNull},
      {"rebind_scope",
       {{"from", "a"}, {"to", "b"}},
       "cmd_rebind_scope",
       {{"from", "a"}, {"to", "b"}},
       R"({"id":"r","result":{"moved":null}})"},
      {"search_files",
       {{"scope", "c"}, {"query", "q"}, {"folder_id", -3}},
       "cmd_search_files",
       {{"scope", "c"}, {"query", "q"}, {"folderId", -3}},
       kNull},
      {"search_files",
       {{"scope", "c"}, {"query", "q"}, {"folder_id", 3.0}},
       "cmd_search_files",
       {{"scope", "c"}, {"query", "q"}},
       kNull},
      {"scan_data_files", {{"scope", "c"}, {"folder_id", "3"}}, "cmd_scan_data_files", {{"scope", "c"}}, kNull},
      {"scan_data_files",
       json::parse(R"({"scope":"c","folder_id":9223372036854775808})"),
       "cmd_scan_data_files",
       {{"scope", "c"}},
       kNull},
      {"scan_data_files", {{"scope", "c"}}, "cmd_scan_data_files", {{"scope", "c"}}, kNull},
      {"list_attached", {{"scope", "c"}}, "cmd_list_attached", {{"scope", "c"}}, kNull},
      {"detach_folder", {{"scope", "c"}, {"id", -12}}, "cmd_detach_folder", {{"scope", "c"}, {"id", -12}}, kDone},
      // Only exactly "auto" leaves a folder unasked; any other mode, or none, asks.
      {"set_approval",
       {{"scope", "c"}, {"id", 1}, {"mode", "auto"}},
       "cmd_set_approval",
       {{"scope", "c"}, {"id", 1}, {"mode", "auto"}},
       kDone},
      {"set_approval",
       {{"scope", "c"}, {"id", 1}, {"mode", "AUTO"}},
       "cmd_set_approval",
       {{"scope", "c"}, {"id", 1}, {"mode", "manual"}},
       kDone},
      {"set_approval",
       {{"scope", "c"}, {"id", 1}},
       "cmd_set_approval",
       {{"scope", "c"}, {"id", 1}, {"mode", "manual"}},
       kDone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.method, c.params), c.answer) << c.method;
    // Must stop the test when no row ran, because the lines below read through the optional.
    ASSERT_TRUE(seen.has_value()) << c.method;
    EXPECT_EQ(seen->command, c.command);
    EXPECT_EQ(std::get<json>(seen->args), c.args) << c.method;
  }
}

// A missing parameter is reported in the row's order, so write_file with just a scope names `path`
// and not `content`. An array has no keys and fails at the first one, null counts as missing, and
// rebind_scope has one sentence for either of its two. Method names are matched by exact case, and
// `auth` is no method at this stage.
TEST_F(BridgeRoutes, AbsentParametersAndUnknownMethodsNeverReachTheTable) {
  struct Case {
    const char* method;
    json params;
    const char* answer;
  } cases[] = {
      {"ping", {{"anything", 1}}, R"({"id":"r","result":{"pong":true}})"},
      {"list_dir", json::object(), R"({"id":"r","error":{"code":-32602,"message":"missing param: scope"}})"},
      {"list_dir", json::array({"c", "/p"}), R"({"id":"r","error":{"code":-32602,"message":"missing param: scope"}})"},
      {"write_file", {{"scope", "c"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: path"}})"},
      {"write_file",
       {{"scope", "c"}, {"path", "/x"}, {"content", nullptr}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: content"}})"},
      {"search_files", {{"scope", "c"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: query"}})"},
      {"detach_folder", {{"scope", "c"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      // Required parameters of another type are missing ones.
      {"read_file",
       {{"scope", ""}, {"path", 5}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: path"}})"},
      {"list_attached", {{"scope", 7}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: scope"}})"},
      {"detach_folder",
       {{"scope", "c"}, {"id", "12"}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"set_approval",
       {{"scope", "c"}, {"id", "1"}, {"mode", "auto"}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"set_approval",
       {{"scope", "c"}, {"id", 1.5}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"detach_folder", json::parse(R"({"scope":"c","id":1.0})"),
       R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"detach_folder", json::parse(R"({"scope":"c","id":9223372036854775808})"),
       R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"search_files",
       {{"scope", "c"}, {"query", true}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: query"}})"},
      {"rebind_scope",
       {{"from", "a"}, {"to", 2}},
       R"({"id":"r","error":{"code":-32602,"message":"missing param: from/to"}})"},
      {"rebind_scope", {{"from", "a"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: from/to"}})"},
      {"rebind_scope", {{"to", "a"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: from/to"}})"},
      {"List_Dir", nullptr, R"({"id":"r","error":{"code":-32601,"message":"unknown method: List_Dir"}})"},
      {"auth", {{"token", "x"}}, R"({"id":"r","error":{"code":-32601,"message":"unknown method: auth"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.method, c.params), c.answer) << c.method << " " << c.params;
    // The error text alone could also have come from a row; the empty record shows that the bridge
    // refused or answered by itself.
    EXPECT_FALSE(seen.has_value()) << c.method;
  }
}

TEST_F(BridgeRoutes, CodesComeFromWhetherTheArgumentsOrTheOperationFailed) {
  json scope = {{"scope", "c"}};
  answer = app::Failure::arguments("invalid args `scope` for command `cmd_list_attached`: whatever");
  EXPECT_EQ(
      text("list_attached", scope),
      R"({"id":"r","error":{"code":-32602,"message":"invalid args `scope` for command `cmd_list_attached`: whatever"}})");
  // An operation's failure is -1 whatever its kind and however its sentence begins.
  for (auto kind : {util::ErrorKind::invalid_argument, util::ErrorKind::denied, util::ErrorKind::io}) {
    // The sentence imitates the bridge's own wording for a missing parameter, so a code chosen by
    // reading the text would come out as -32602 instead of -1.
    answer = app::Failure::of(util::Error(kind, "missing param: looks like an argument error"));
    EXPECT_EQ(text("list_attached", scope),
              R"({"id":"r","error":{"code":-1,"message":"missing param: looks like an argument error"}})");
  }
  answer = nlohmann::ordered_json(4);
  EXPECT_EQ(text("rebind_scope", {{"from", "a"}, {"to", "b"}}), R"({"id":"r","result":{"moved":4}})");
  // A row that drops its call gives the same response as a method that does not exist, so the
  // client is answered and not left waiting. This comes last because the flag stays off for the
  // rest of the test.
  answers = false;
  EXPECT_EQ(text("list_attached", scope),
            R"({"id":"r","error":{"code":-32601,"message":"unknown method: list_attached"}})");
}

// An answer already written as JSON text goes out inside the response as it is, in the method's shape.
TEST_F(BridgeRoutes, WrittenAnswersGoOutAsTheyWereWritten) {
  answer = util::JsonText{R"([{"name":"a\"\u0001\u00e9","size":18446744073709551615}])"};
  struct Case {
    const char* method;
    json params;
    std::string response;
  } cases[] = {
      {"list_dir",
       {{"scope", "c"}, {"path", "/p"}},
       R"({"id":"r","result":[{"name":"a\"\u0001\u00e9","size":18446744073709551615}]})"},
      {"rebind_scope",
       {{"from", "a"}, {"to", "b"}},
       R"({"id":"r","result":{"moved":[{"name":"a\"\u0001\u00e9","size":18446744073709551615}]}})"},
      {"write_file", {{"scope", "c"}, {"path", "/p"}, {"content", ""}}, R"({"id":"r","result":{"ok":true}})"},
  };
  // The text appears bare for list_dir, inside `moved` for rebind_scope, and not at all for
  // write_file, whose fixed answer replaces it.
  for (const auto& c : cases) EXPECT_EQ(text(c.method, c.params), c.response) << c.method;
  // The response's id is written as the JSON library writes it, an invalid byte replaced.
  EXPECT_EQ(RpcResponse::ok_text("a\"\xFF\n", util::JsonText("[]")).to_text(), R"({"id":"a\")"
                                                               "\xEF\xBF\xBD"
                                                               R"(\n","result":[]})");
}

}  // namespace
}  // namespace app::ws_bridge
