/*
 * Drives the bridge from request text to response text: parsing a request, comparing tokens, and
 * dispatching methods against the folder, store and shell of a files fixture. The dispatch tests
 * go through call(), which runs one request to its end and returns the response, or text(), which
 * serialises that response so the exact JSON can be compared. The last test also works on the
 * approvals held in the shell, the same state the dispatched methods change, so the order of its
 * steps matters.
 */
#include "local_files/ws_bridge.h"

#include <gtest/gtest.h>

#include "tests/support/files_fixture.h"
#include "tests/support/run_task.h"

namespace ws_bridge {
namespace {

using nlohmann::json;

// A request may be an object with named fields or an array read by position as id, method, params.
// Unknown fields such as `extra` are ignored.
TEST(ParseRequest, ObjectsArraysAndFaults) {
  auto object = parse_request(R"({"id":"1","method":"ping","params":{"a":1},"extra":true})").value();
  EXPECT_EQ(object.id, "1");
  EXPECT_EQ(object.method, "ping");
  EXPECT_EQ(object.params, json({{"a", 1}}));
  // An empty id is accepted, since only a missing one is a fault, and absent params become null.
  EXPECT_TRUE(parse_request(R"({"id":"","method":"x"})")->params.is_null());
  auto array = parse_request(R"(["7","list_dir",{"scope":"s"}])").value();
  EXPECT_EQ(array.id, "7");
  EXPECT_EQ(array.params["scope"], "s");

  // Only the start of each error is compared, because the JSON library's own parse message goes on
  // with details of position.
  struct Case {
    const char* text;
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
    // Stops here on an unexpected success, as error() may not be read while a value is held.
    ASSERT_FALSE(parsed.has_value()) << f.text;
    EXPECT_TRUE(parsed.error().starts_with(f.error_start)) << f.text << ": " << parsed.error();
  }
  // Nested objects may repeat keys of the request itself.
  EXPECT_TRUE(parse_request(R"({"id":"1","method":"m","params":{"id":1,"x":{"id":2}}})").has_value());
}

// The second case is a pure prefix of the expected token and the third differs only in its last
// byte; neither may pass.
TEST(TokenMatches, SameLengthAndBytesOnly) {
  EXPECT_TRUE(token_matches("abc-123", "abc-123"));
  EXPECT_FALSE(token_matches("abc-12", "abc-123"));
  EXPECT_FALSE(token_matches("abc-124", "abc-123"));
  EXPECT_FALSE(token_matches("", "abc-123"));
}

class BridgeMethods : public ::testing::Test, public test_support::FilesFixture {
 protected:
  // Each request carries the id "r", which is why the expected answers below contain it.
  RpcResponse call(const std::string& method, json params) {
    return test_support::run_task(runtime, dispatch(*shell, RpcRequest{"r", method, std::move(params)}));
  }
  std::string text(const std::string& method, json params) { return call(method, std::move(params)).to_text(); }
};

// The first parameter found missing is the one reported: write_file with only a scope names path,
// and with scope and path it names content. A value of the wrong type counts as missing, so both
// "12" and 1.0 fail as an id. An empty scope does count as given and fails later, with code -1
// instead of -32602. Method names are case-sensitive.
TEST_F(BridgeMethods, ParametersAreReadInTableOrder) {
  struct Case {
    const char* method;
    json params;
    const char* answer;
  } cases[] = {
      {"ping", nullptr, R"({"id":"r","result":{"pong":true}})"},
      {"list_dir", json::object(), R"({"id":"r","error":{"code":-32602,"message":"missing param: scope"}})"},
      {"write_file", {{"scope", "chat"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: path"}})"},
      {"write_file", {{"scope", "chat"}, {"path", "/x"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: content"}})"},
      {"search_files", {{"scope", "chat"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: query"}})"},
      {"set_approval", {{"scope", "chat"}, {"id", "12"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"detach_folder", {{"scope", "chat"}, {"id", 1.0}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: id"}})"},
      {"rebind_scope", {{"from", "a"}}, R"({"id":"r","error":{"code":-32602,"message":"missing param: from/to"}})"},
      {"list_attached", {{"scope", ""}}, R"({"id":"r","error":{"code":-1,"message":"no scope: folders are attached per chat thread"}})"},
      {"List_Dir", nullptr, R"({"id":"r","error":{"code":-32601,"message":"unknown method: List_Dir"}})"},
      {"auth", {{"token", "x"}}, R"({"id":"r","error":{"code":-32601,"message":"unknown method: auth"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.method, c.params), c.answer) << c.method << " " << c.params;
}

TEST_F(BridgeMethods, FileAndFolderMethodsUseTheSameOperations) {
  write("sub/a.csv", "x,y");
  write("notes.txt", "hello");
  // The two writes account for three entries: sub, sub/a.csv and notes.txt. Finding all three
  // shows that the listing goes into subfolders by default.
  auto listed = call("list_dir", {{"scope", "chat"}, {"path", root}, {"recursive", "yes"}, {"max_depth", -1}});
  ASSERT_TRUE(listed.result);
  EXPECT_EQ(listed.result->size(), 3u) << "a text recursive and a negative depth count as not given";
  // The query matches notes.txt in spite of its case, and a folder_id of 3.0 does not keep the
  // file from being found.
  EXPECT_EQ(call("search_files", {{"scope", "chat"}, {"query", "NOTES"}, {"folder_id", 3.0}}).result->size(), 1u);
  EXPECT_EQ((*call("scan_data_files", {{"scope", "chat"}}).result)[0]["extension"], "csv");
  EXPECT_EQ((*call("read_file", {{"scope", "chat"}, {"path", at("notes.txt")}}).result)["content"], "hello");
  EXPECT_EQ(text("write_file", {{"scope", "chat"}, {"path", at("new.txt")}, {"content", "c"}}),
            R"({"id":"r","result":{"ok":true}})");
  auto outside = call("read_file", {{"scope", "chat"}, {"path", dir.str("elsewhere.txt")}});
  ASSERT_TRUE(outside.error);
  EXPECT_EQ(outside.error->code, kOperationFailed);
  // A scope with nothing attached is no error; it moves zero folders.
  EXPECT_EQ(text("rebind_scope", {{"from", "nobody"}, {"to", "chat"}}), R"({"id":"r","result":{"moved":0}})");
}

TEST_F(BridgeMethods, ApprovalChangesAndDetachForgetWhatWasAllowed) {
  store->set_approval("chat", folder.id, folder_store::ApprovalMode::manual).value();
  auto& approvals = shell->state<approvals::Approvals>();
  approvals::Key read_key{"chat", folder.id, approvals::Action::read};
  // Answers a new question with yes and checks that the next begin is granted. It needs a key with
  // no standing grant, and a failed ASSERT leaves only the lambda, not the test.
  auto allow = [&] {
    auto begun = approvals.begin(read_key);
    ASSERT_EQ(begun.kind, approvals::Approvals::Begun::Kind::new_question);
    approvals.finish(begun.id, true);
    ASSERT_EQ(approvals.begin(read_key).kind, approvals::Approvals::Begun::Kind::granted);
  };
  // Whether a read would go through unasked; a question it opens is refused at once.
  auto granted = [&] {
    // Asking has a side effect, as begin may open a question; finishing it keeps it from staying
    // open for later steps.
    auto begun = approvals.begin(read_key);
    if (begun.kind == approvals::Approvals::Begun::Kind::new_question) approvals.finish(begun.id, false);
    return begun.kind == approvals::Approvals::Begun::Kind::granted;
  };
  allow();
  // The mode is manual before and after this call, yet the earlier permission must be gone:
  // setting a mode drops it even when the stored value stays the same.
  EXPECT_EQ(text("set_approval", {{"scope", "chat"}, {"id", folder.id}, {"mode", "AUTO"}}), R"({"id":"r","result":{"ok":true}})");
  EXPECT_EQ(store->list("chat")->at(0).approval_mode, folder_store::ApprovalMode::manual) << "only \"auto\" is auto";
  EXPECT_FALSE(granted());
  EXPECT_EQ(text("set_approval", {{"scope", "chat"}, {"id", folder.id}, {"mode", "auto"}}), R"({"id":"r","result":{"ok":true}})");
  EXPECT_EQ(store->list("chat")->at(0).approval_mode, folder_store::ApprovalMode::automatic);

  // This goes to the store directly and not through dispatch, so the approvals are revoked by hand
  // to let allow() start from a new question.
  store->set_approval("chat", folder.id, folder_store::ApprovalMode::manual).value();
  approvals.revoke("chat", folder.id);
  allow();
  EXPECT_EQ(text("detach_folder", {{"scope", "chat"}, {"id", folder.id}}), R"({"id":"r","result":{"ok":true}})");
  EXPECT_TRUE(store->list("chat")->empty());
  // The key still names the detached folder's id, so a permission left behind would show here as
  // granted.
  EXPECT_FALSE(granted());
}

}  // namespace
}  // namespace ws_bridge
