#include "app/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>

#include "app/setup.h"
#include "local_data/catalog.h"
#include "local_files/folder_store.h"
#include "local_files/local_files.h"
#include "local_files/text_bounds.h"
#include "platform/headless_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workbook_bytes.h"
#include "util/json_text.h"
#include "util/log.h"

namespace app {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // One runtime worker: a command that held it would hold up every other task.
  platform::Runtime runtime{1, 2, util::Log(dir.path() / "log")};
  platform::HeadlessShell shell{runtime, {}};
  std::shared_ptr<const Commands> commands;

  void SetUp() override { commands = setup(shell, {platform::AppDirs{dir.path() / "data", dir.path() / "cache"}}); }

  struct Call {
    bool handled;
    std::future<Outcome> answer;
  };
  Call call(std::string command, std::variant<nlohmann::json, Bytes> args) {
    return call(std::move(command), std::move(args), commands->table());
  }
  Call call(std::string command, std::variant<nlohmann::json, Bytes> args, const CommandTable& table,
            std::vector<util::RepeatedKey> repeated = {}) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    Invocation invocation{std::move(command), std::move(args),
                          Reply([promise](Outcome o) { promise->set_value(std::move(o)); }), std::move(repeated)};
    bool handled = false;
    shell.run_on_main_and_wait([&] { handled = dispatch(std::move(invocation), table); });
    return {handled, std::move(future)};
  }
  // An attached folder in mode "auto" holding note.txt, so that reads need no question.
  std::int64_t attach_files() {
    dir.write("files/note.txt", "hello");
    auto& store = **commands->services().files.store;
    auto folder = store.attach("chat", dir.str("files"));
    EXPECT_TRUE(folder) << folder.error();
    EXPECT_TRUE(store.set_approval("chat", folder->id, local_files::folder_store::ApprovalMode::automatic));
    return folder->id;
  }
  // The failure sentence of a handled call, or "" when it succeeded.
  std::string error_of(std::string command, nlohmann::json args) {
    auto c = call(std::move(command), std::move(args));
    EXPECT_TRUE(c.handled);
    auto outcome = c.answer.get();
    if (auto* f = std::get_if<Failure>(&outcome)) return f->sentence;
    return "";
  }
  nlohmann::ordered_json value_of(std::string command, nlohmann::json args) {
    auto c = call(std::move(command), std::move(args));
    EXPECT_TRUE(c.handled);
    auto outcome = c.answer.get();
    if (auto* f = std::get_if<Failure>(&outcome)) ADD_FAILURE() << f->sentence;
    if (auto* t = std::get_if<util::JsonText>(&outcome)) return nlohmann::ordered_json::parse(t->value());
    auto* v = std::get_if<nlohmann::ordered_json>(&outcome);
    return v ? *v : nullptr;
  }
};

TEST_F(DispatcherTest, NamesMatchExactlyOrNotAtAll) {
  for (std::string name : {"CMD_LIST_ATTACHED", "cmd_list_attached ", "cmd_list_attache", "", "cmd_nope"}) {
    auto c = call(name, nlohmann::json::object());
    EXPECT_FALSE(c.handled) << name;
    // Released unanswered: the reply was dropped without a value.
    EXPECT_THROW(c.answer.get(), std::future_error) << name;
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyCommandAndReason) {
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {"cmd_list_attached", nlohmann::json::object(),
       "invalid args `scope` for command `cmd_list_attached`: command cmd_list_attached missing required key scope"},
      {"cmd_list_attached", nlohmann::json::array(),
       "invalid args `scope` for command `cmd_list_attached`: command cmd_list_attached missing required key scope"},
      {"cmd_detach_folder",
       {{"scope", "c"}, {"id", "1"}},
       "invalid args `id` for command `cmd_detach_folder`: invalid type: string \"1\", expected i64"},
      {"cmd_detach_folder",
       {{"scope", 5}, {"id", 1}},
       "invalid args `scope` for command `cmd_detach_folder`: invalid type: integer `5`, expected a string"},
      {"cmd_set_approval",
       {{"scope", "c"}, {"id", 1}, {"mode", "sometimes"}},
       "invalid args `mode` for command `cmd_set_approval`: unknown variant `sometimes`, expected one of `manual`, "
       "`auto`"},
      {"cmd_resolve_approval",
       {{"id", "x"}, {"decision", "maybe"}},
       "invalid args `decision` for command `cmd_resolve_approval`: unknown variant `maybe`, expected one of "
       "`allow`, `always`, `deny`"},
      {"cmd_pick_folder",
       {{"scope", nullptr}},
       "invalid args `scope` for command `cmd_pick_folder`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error);
  auto bytes = call("cmd_list_attached", Bytes{1, 2});
  EXPECT_EQ(std::get<Failure>(bytes.answer.get()).sentence,
            "invalid args `scope` for command `cmd_list_attached`: command cmd_list_attached expected a value for "
            "key scope but the IPC call used a bytes payload");
}

// Arguments read from text keep a key given twice in sight: the argument holding it is refused, in the
// order the command reads its arguments, wherever in the argument the repeat stands.
TEST_F(DispatcherTest, AKeyGivenTwiceRefusesTheArgumentHoldingIt) {
  struct Case {
    std::string command, text, error;
  };
  const Case cases[] = {
      {"cmd_user_edit_cells", R"({"scope":"chat","path":"/x/a.xlsx","edits":[{"cell":"A1","value":1,"value":2}]})",
       "invalid args `edits` for command `cmd_user_edit_cells`: duplicate field `value`"},
      {"cmd_edit_cells",
       R"({"scope":"chat","path":"/x/a.xlsx","edits":[{"cell":"A1","value":1},{"cell":"B1","cell":"B2","value":1}]})",
       "invalid args `edits` for command `cmd_edit_cells`: duplicate field `cell`"},
      {"cmd_user_edit_cells", R"({"scope":"chat","scope":"other","path":"/x/a.xlsx","edits":[]})",
       "invalid args `scope` for command `cmd_user_edit_cells`: duplicate field `scope`"},
      {"cmd_user_edit_cells", R"({"path":"/x/a.xlsx","edits":[{"cell":"A1","value":1,"value":2}]})",
       "invalid args `scope` for command `cmd_user_edit_cells`: command cmd_user_edit_cells missing required key "
       "scope"},
      {"cmd_write_workbook",
       R"({"scope":"chat","path":"/x/n.xlsx","sheets":[{"name":"A","rows":[[{"formula":"=1","formula":"=2"}]]}]})",
       "invalid args `sheets` for command `cmd_write_workbook`: duplicate field `formula`"},
      {"cmd_user_rename_sheet", R"({"scope":"chat","path":"/x/a.xlsx","sheet":"S","name":"A","name":"B"})",
       "invalid args `name` for command `cmd_user_rename_sheet`: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto answer = call(c.command, parsed->value, commands->table(), parsed->repeated).answer.get();
    auto* failure = std::get_if<Failure>(&answer);
    ASSERT_NE(failure, nullptr) << c.text;
    EXPECT_EQ(failure->sentence, c.error) << c.text;
    EXPECT_TRUE(failure->bad_arguments) << c.text;
  }
}

// An unsigned argument is read by its value, whether the JSON holds it signed (built in C++ from an int)
// or unsigned (parsed from text).
TEST_F(DispatcherTest, UnsignedArgumentsAreReadByValue) {
  attach_files();
  struct Case {
    nlohmann::json depth;
    std::string error;  // empty: accepted
  } cases[] = {
      {nlohmann::json(std::int64_t{1}), ""},
      {nlohmann::json(std::uint64_t{1}), ""},
      {nlohmann::json::parse("1"), ""},
      {nlohmann::json(std::int64_t{-1}),
       "invalid args `maxDepth` for command `cmd_list_dir`: invalid value: integer `-1`, expected u64"},
      {nlohmann::json(1.5), "invalid args `maxDepth` for command `cmd_list_dir`: invalid type: floating point `1.5`, "
                            "expected u64"},
  };
  for (const auto& c : cases) {
    nlohmann::json args{{"scope", "chat"}, {"path", dir.str("files")}, {"recursive", true}, {"maxDepth", c.depth}};
    EXPECT_EQ(error_of("cmd_list_dir", args), c.error) << c.depth.dump();
  }
}

TEST_F(DispatcherTest, FolderCommandsRoundTrip) {
  EXPECT_EQ(value_of("cmd_list_attached", {{"scope", "chat"}, {"extra", true}}), nlohmann::ordered_json::array());
  EXPECT_EQ(error_of("cmd_list_attached", {{"scope", "  "}}), "no scope: folders are attached per chat thread");
  EXPECT_EQ(value_of("cmd_rebind_scope", {{"from", "a"}, {"to", "b"}}), 0);
  EXPECT_EQ(error_of("cmd_open_folder", {{"scope", "chat"}, {"id", 3}}), "that folder is not attached to this chat");
  EXPECT_EQ(value_of("cmd_set_approval", {{"scope", "chat"}, {"id", 3}, {"mode", {{"auto", nullptr}}}}), nullptr);
  EXPECT_EQ(error_of("cmd_resolve_approval", {{"id", "gone"}, {"decision", "allow"}}),
            "that question is no longer open");
  EXPECT_EQ(value_of("cmd_register_approval_ui", "not even an object"), nullptr);
}

// A detach stops the chat's refresh that read the folder list before it; a detach that fails stops nothing.
TEST_F(DispatcherTest, DetachingAFolderStopsItsChatsRefresh) {
  auto store = commands->services().files.store;
  ASSERT_TRUE(store);
  std::filesystem::create_directories(dir.path() / "folder");
  auto folder = (*store)->attach("chat", dir.str("folder"));
  ASSERT_TRUE(folder);
  auto catalog = commands->services().data->scope("chat");
  auto blank = commands->services().data->scope("  ");
  EXPECT_EQ(error_of("cmd_detach_folder", {{"scope", "  "}, {"id", folder->id}}),
            "no scope: folders are attached per chat thread");
  EXPECT_EQ(blank->stops, 0u);
  EXPECT_EQ(catalog->stops, 0u);
  EXPECT_EQ(value_of("cmd_detach_folder", {{"scope", "chat"}, {"id", folder->id}}), nullptr);
  EXPECT_EQ(catalog->stops, 1u);
}

// The bridge's codes and the callers' decisions rest on the kind, so each road to a failure must carry
// the right one while the sentence stays as it was.
TEST_F(DispatcherTest, FailuresCarryTheirKind) {
  auto folder_id = attach_files();
  dir.write("files/sales.csv", "region,amount\nnorth,1\n");
  {
    // A file larger than the raw read cap, costing no disk: only its size is looked at.
    std::ofstream(dir.path() / "files/huge.bin").close();
    std::filesystem::resize_file(dir.path() / "files/huge.bin", local_files::kRawReadCap + 1);
  }
  using util::ErrorKind;
  struct Case {
    std::string command;
    nlohmann::json args;
    ErrorKind kind;
    bool bad_arguments;
  };
  const Case cases[] = {
      {"cmd_list_attached", {{"scope", " "}}, ErrorKind::invalid_argument, false},
      {"cmd_list_attached", nlohmann::json::object(), ErrorKind::invalid_argument, true},
      {"cmd_read_file", {{"scope", "chat"}, {"path", "/etc/hostname"}}, ErrorKind::denied, false},
      {"cmd_read_file", {{"scope", "chat"}, {"path", dir.str("files/gone.txt")}}, ErrorKind::not_found, false},
      {"cmd_read_bytes", {{"scope", "chat"}, {"path", dir.str("files/huge.bin")}}, ErrorKind::too_large, false},
      {"cmd_open_folder", {{"scope", "chat"}, {"id", folder_id + 100}}, ErrorKind::not_found, false},
      {"cmd_resolve_approval", {{"id", "gone"}, {"decision", "allow"}}, ErrorKind::not_found, false},
      // Statements that fail before they run, by DuckDB's class of the failure.
      {"cmd_local_query", {{"scope", "chat"}, {"sql", "SELECT * FROM no_such_table"}}, ErrorKind::not_found, false},
      {"cmd_local_query",
       {{"scope", "chat"}, {"sql", "SELECT * FROM read_csv('" + dir.str("files/gone.csv") + "')"}},
       ErrorKind::io,
       false},
      {"cmd_local_query",
       {{"scope", "chat"}, {"sql", "SELECT * FROM read_csv('/etc/hostname')"}},
       ErrorKind::denied,
       false},
      {"cmd_local_query",
       {{"scope", "chat"}, {"sql", "SELECT no_such_column FROM sales"}},
       ErrorKind::invalid_argument,
       false},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    auto outcome = answer.answer.get();
    auto* failure = std::get_if<Failure>(&outcome);
    ASSERT_NE(failure, nullptr) << c.command << " " << c.args;
    EXPECT_EQ(failure->kind, c.kind) << c.command << " " << c.args << ": " << failure->sentence;
    EXPECT_EQ(failure->bad_arguments, c.bad_arguments) << c.command << " " << c.args;
  }
  EXPECT_EQ(value_of("cmd_read_file", {{"scope", "chat"}, {"path", dir.str("files/note.txt")}})["content"], "hello");
}

// Texts to search for, to run or to store as names are refused by their length before any work. The chat
// "empty" has no folder: a text at its bound gets as far as looking for one; a byte more is refused first.
TEST_F(DispatcherTest, OverlongTextsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* command;
    const char* key;
    std::size_t bound;
    const char* what;
    nlohmann::json args;
  };
  const nlohmann::json workbook = {{"path", dir.str("nowhere/book.xlsx")}, {"range", "A1:B2"}};
  nlohmann::json named = workbook;
  named["sheet"] = "Sheet1";
  const Case cases[] = {
      {"cmd_local_query", "sql", local_data::kLargestQueryText, "the query", nlohmann::json::object()},
      {"cmd_search_text", "query", local_files::kLargestSearchQuery, "the search text", nlohmann::json::object()},
      {"cmd_search_files", "query", local_files::kLargestSearchQuery, "the search text", nlohmann::json::object()},
      {"cmd_local_describe", "table", local_files::kLargestName, "the table name", nlohmann::json::object()},
      {"cmd_local_define_table", "sheet", local_files::kLargestName, "the sheet name", workbook},
      {"cmd_local_define_table", "name", local_files::kLargestName, "the table name", named},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args["scope"] = "empty";
    args[c.key] = std::string(c.bound, 'a');
    EXPECT_EQ(error_of(c.command, args).find("is too long"), std::string::npos) << c.command << " " << c.key;
    args[c.key] = std::string(c.bound + 1, 'a');
    EXPECT_EQ(error_of(c.command, args), std::string(c.what) + " is too long: " + std::to_string(c.bound + 1) +
                                             " bytes, at most " + std::to_string(c.bound))
        << c.command << " " << c.key;
  }
}

// The folder store held by another program stands in for a slow disk under the access checks, the store's
// reads and the catalog's set-up: a command waiting there waits on the blocking pool, so a task of another
// command still runs on the one runtime worker. Each command is held alone, leaving a pool thread free.
TEST_F(DispatcherTest, ACommandWaitingOnTheStoreHoldsNoRuntimeWorker) {
  attach_files();
  dir.write("files/sales.csv", "region,amount\nnorth,1\n");
  dir.write("files/book.xlsx", test_support::workbook_bytes({{"Data", R"(<row r="1"><c r="A1"><v>7</v></c></row>)"}}));
  const std::string book = dir.str("files/book.xlsx");
  const auto one_cell = nlohmann::json::parse(R"([{"cell": "B1", "value": 2}])");
  const auto edit_id =
      value_of("cmd_user_edit_cells", {{"scope", "chat"}, {"path", book}, {"edits", one_cell}})["editId"];
  const std::pair<std::string, nlohmann::json> held[] = {
      {"cmd_read_file", {{"scope", "chat"}, {"path", dir.str("files/note.txt")}}},
      {"cmd_write_file", {{"scope", "chat"}, {"path", dir.str("files/out.txt")}, {"content", "x"}}},
      {"cmd_search_text", {{"scope", "chat"}, {"query", "hello"}}},
      {"cmd_local_tables", {{"scope", "chat"}}},
      {"cmd_local_read_range", {{"scope", "chat"}, {"path", book}}},
      {"cmd_undo_edit", {{"scope", "chat"}, {"editId", edit_id}}},
      {"cmd_user_edit_cells", {{"scope", "chat"}, {"path", book}, {"edits", one_cell}}},
      {"cmd_user_add_sheet", {{"scope", "chat"}, {"path", book}, {"name", "More"}}},
      {"cmd_write_workbook",
       {{"scope", "chat"},
        {"path", dir.str("files/new.xlsx")},
        {"sheets", nlohmann::json::parse(R"([["Data", [[1]]]])")}}},
  };
  for (const auto& [command, args] : held) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.str("data/folders.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto waiting = call(command, args);
    auto probe = call("cmd_formula_functions", nlohmann::json{{"names", {"SUM"}}});
    EXPECT_EQ(probe.answer.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "held by " << command;
    EXPECT_EQ(waiting.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << command << " did not wait for the store";
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    auto outcome = waiting.answer.get();
    EXPECT_FALSE(std::holds_alternative<Failure>(outcome)) << command << ": " << std::get<Failure>(outcome).sentence;
  }
}

// A stand-in for a slow document or disk: a blocking command that runs until the test releases it.
TEST_F(DispatcherTest, ASlowBlockingCommandHoldsUpNoOtherCommand) {
  attach_files();
  std::promise<void> release;
  auto released = release.get_future().share();
  auto table = commands->table();
  table.emplace("slow", Row(grants::Grant::app,
                            blocking_row<std::string>(
                                runtime, shell,
                                [released](platform::Shell&, const std::string& name) -> util::Expected<std::string> {
                                  released.wait();
                                  return name;
                                },
                                {"name"})));
  auto slow = call("slow", nlohmann::json{{"name", "done"}}, table);
  ASSERT_TRUE(slow.handled);
  // The main thread, the one runtime worker and the rest of the blocking pool are all still free.
  const std::pair<std::string, nlohmann::json> others[] = {
      {"cmd_list_attached", {{"scope", "chat"}}},
      {"cmd_read_file", {{"scope", "chat"}, {"path", dir.str("files/note.txt")}}},
      {"cmd_list_dir", {{"scope", "chat"}, {"path", dir.str("files")}}},
      {"cmd_search_files", {{"scope", "chat"}, {"query", "note"}}},
  };
  for (const auto& [command, args] : others) {
    auto other = call(command, args, table);
    ASSERT_EQ(other.answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command;
    auto outcome = other.answer.get();
    EXPECT_FALSE(std::holds_alternative<Failure>(outcome)) << command << ": " << std::get<Failure>(outcome).sentence;
  }
  EXPECT_EQ(slow.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(std::get<nlohmann::ordered_json>(slow.answer.get()), "done");
}

// Whatever an operation throws, wherever it runs, is answered as a sentence with the kind it stands for;
// running out of descriptors is the case that used to end the process.
TEST_F(DispatcherTest, AThrowingOperationIsAnsweredNotFatal) {
  auto throws_emfile = [](platform::Shell&) -> util::Expected<void> {
    throw std::system_error(EMFILE, std::generic_category(), "cannot open the catalog");
  };
  auto throws_logic = [](platform::Shell&) -> util::Expected<void> { throw std::logic_error("a broken rule"); };
  CommandTable table;
  const auto app = grants::Grant::app;
  table.emplace("main", Row(app, main_row<>(shell, throws_emfile, {})));
  table.emplace("blocking", Row(app, blocking_row<>(runtime, shell, throws_emfile, {}, "the listing could not run: ")));
  table.emplace("task", Row(app, task_row<>(runtime, shell,
                                            [](platform::Shell&) -> platform::Task<util::Expected<void>> {
                                              co_await platform::Runtime::sleep(std::chrono::milliseconds(1));
                                              throw std::system_error(EMFILE, std::generic_category(),
                                                                      "cannot open the catalog");
                                            },
                                            {})));
  table.emplace("logic", Row(app, blocking_row<>(runtime, shell, throws_logic, {})));
  struct Case {
    std::string command;
    std::string sentence;
    util::ErrorKind kind;
  };
  const std::string emfile = "cannot open the catalog: " + std::error_code(EMFILE, std::generic_category()).message();
  const Case cases[] = {
      {"main", emfile, util::ErrorKind::unavailable},
      {"blocking", "the listing could not run: " + emfile, util::ErrorKind::unavailable},
      {"task", emfile, util::ErrorKind::unavailable},
      {"logic", "a broken rule", util::ErrorKind::io},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, nlohmann::json::object(), table);
    ASSERT_EQ(answer.answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.command;
    auto failure = std::get<Failure>(answer.answer.get());
    EXPECT_EQ(failure.sentence, c.sentence) << c.command;
    EXPECT_EQ(failure.kind, c.kind) << c.command;
  }
}

// Every descriptor the process may have is taken but `left`, as a thousand idle connections would take
// them, until the test gives them back.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(std::size_t left = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    for (; left > 0 && !taken_.empty(); --left) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST_F(DispatcherTest, ACatalogQueryWithoutDescriptorsIsAnsweredAndTheProcessLives) {
  attach_files();
  dir.write("files/sales.csv", "region,amount\nnorth,1\nsouth,2\n");
  const nlohmann::json query{{"scope", "chat"}, {"sql", "SELECT sum(amount) AS total FROM sales"}};
  {
    DescriptorsTaken taken;
    auto answer = call("cmd_local_query", query);
    ASSERT_EQ(answer.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto outcome = answer.answer.get();
    auto* failure = std::get_if<Failure>(&outcome);
    ASSERT_NE(failure, nullptr) << "a query cannot run without a single descriptor";
    EXPECT_FALSE(failure->sentence.empty());
  }
  auto answer = value_of("cmd_local_query", query);
  EXPECT_EQ(answer["rows"], nlohmann::ordered_json::parse("[[3]]")) << answer;
}

// An answer as text, to compare one with another: the JSON as written, less the time a search took, or the
// bytes.
std::string answer_text(const Outcome& outcome) {
  if (auto* bytes = std::get_if<Bytes>(&outcome)) return std::string(bytes->begin(), bytes->end());
  if (auto* failure = std::get_if<Failure>(&outcome)) return "failure: " + failure->sentence;
  auto* text = std::get_if<util::JsonText>(&outcome);
  auto json = text ? nlohmann::ordered_json::parse(text->value()) : std::get<nlohmann::ordered_json>(outcome);
  if (json.is_object()) json.erase("millis");
  return json.dump();
}

// With no descriptor to spare, or too few to finish, every command that opens a file, a folder, a workbook
// or the catalog answers with a sentence instead of ending the process or answering a cut-short result as
// whole, and works again once descriptors are back. Each command runs out at each step of its work, over
// folders nested deeper than the descriptors it is left, and what it answers is the whole answer.
TEST_F(DispatcherTest, EveryCommandAnswersWithoutDescriptorsAndWorksAfterwards) {
  const auto id = attach_files();
  dir.write("files/sales.csv", "region,amount\nnorth,1\nsouth,2\n");
  dir.write("files/book.xlsx", test_support::workbook_bytes({{"Data", R"(<row r="1"><c r="A1"><v>7</v></c></row>)"}}));
  const std::string letter =
      test_support::zip_bytes({{"word/document.xml", R"(<w:document xmlns:w="http://schemas.openxmlformats.org/)"
                                                     R"(wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)"
                                                     R"(Dear reader, hello</w:t></w:r></w:p></w:body></w:document>)"}});
  dir.write("files/letter.docx", letter);
  // What lies deeper than the first folders is part of every walk's answer.
  dir.write("files/nest/a/note-a.txt", "hello from a");
  dir.write("files/nest/a/b/note-b.txt", "hello from b");
  dir.write("files/nest/a/b/c/deep.csv", "region,amount\neast,4\n");
  dir.write("files/nest/a/b/c/letter-deep.docx", letter);
  dir.write("files/nest/z/later.tsv", "x\ty\n1\t2\n");
  const std::string files = dir.str("files");
  const std::string book = dir.str("files/book.xlsx");
  const nlohmann::json one_cell = nlohmann::json::parse(R"([{"cell": "B1", "value": 2}])");
  struct Case {
    std::string command;
    nlohmann::json args;
    bool same_answer = true;  // false where each call answers anew (an edit's own id)
  } cases[] = {
      {"cmd_read_file", {{"path", files + "/note.txt"}}},
      {"cmd_read_bytes", {{"path", files + "/note.txt"}}},
      {"cmd_read_file", {{"path", files + "/letter.docx"}}},
      {"cmd_write_file", {{"path", files + "/out.txt"}, {"content", "written"}}},
      {"cmd_list_dir", {{"path", files}, {"recursive", true}}},
      {"cmd_list_dir_page", {{"path", files}, {"recursive", true}}},
      {"cmd_search_files", {{"query", "note"}}},
      {"cmd_scan_data_files", nlohmann::json::object()},
      {"cmd_search_text", {{"query", "hello"}}},
      {"cmd_local_read_range", {{"path", book}}},
      {"cmd_local_tables", nlohmann::json::object()},
      {"cmd_local_query", {{"sql", "SELECT count(*) AS n FROM sales"}}},
      {"cmd_user_edit_cells", {{"path", book}, {"edits", one_cell}}, false},
      {"cmd_list_attached", nlohmann::json::object()},
      {"cmd_set_approval", {{"id", id}, {"mode", "auto"}}},
  };
  for (auto& c : cases) c.args["scope"] = "chat";
  for (const auto& c : cases) {
    const std::string whole = answer_text(call(c.command, c.args).answer.get());
    ASSERT_FALSE(whole.starts_with("failure: ")) << c.command << ": " << whole;
    // More descriptors each time, until the command has all it needs.
    for (std::size_t left = 0;; ++left) {
      ASSERT_LT(left, 100u) << c.command << " never succeeds";
      bool succeeded = false;
      {
        DescriptorsTaken taken(left);
        auto answer = call(c.command, c.args);
        ASSERT_EQ(answer.answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.command;
        auto outcome = answer.answer.get();
        auto* failure = std::get_if<Failure>(&outcome);
        succeeded = !failure;
        if (failure) {
          EXPECT_NE(failure->sentence.find("Too many open files"), std::string::npos)
              << c.command << " with " << left << " left: " << failure->sentence;
          EXPECT_EQ(failure->kind, util::ErrorKind::unavailable)
              << c.command << " with " << left << " left: " << failure->sentence;
        } else if (c.same_answer) {
          EXPECT_EQ(answer_text(outcome), whole) << c.command << " with " << left << " left answered less";
        }
      }
      auto again = call(c.command, c.args).answer.get();
      auto* failure = std::get_if<Failure>(&again);
      ASSERT_EQ(failure, nullptr) << c.command << " afterwards: " << failure->sentence;
      if (c.same_answer) {
        EXPECT_EQ(answer_text(again), whole) << c.command << " afterwards";
      }
      if (succeeded) break;
    }
  }
}

TEST_F(DispatcherTest, AppUrlIsAnsweredExactlyAsStartUpResolvedIt) {
  EXPECT_EQ(value_of("cmd_get_app_url", {{"anything", 1}}), "https://dev.dalmet.app");
  SetupConfig config{platform::AppDirs{dir.path() / "data", dir.path() / "cache"}};
  config.app_url = "http://localhost:3000/";
  commands = setup(shell, config);
  EXPECT_EQ(value_of("cmd_get_app_url", {{"anything", 1}}), "http://localhost:3000/");
}

// The command table, row for row: every name, where it runs, and its keys in order with their types and
// whether they are required.
TEST_F(DispatcherTest, TableMatchesTheCommandSurface) {
  constexpr auto main = RunsOn::main_thread;
  constexpr auto task = RunsOn::task;
  // Folder walks run on the blocking pool, holding neither the window nor a runtime worker.
  constexpr auto pool = RunsOn::blocking_pool;
  struct Expected {
    std::string name;
    RunsOn runs_on;
    // One entry per key in reading order: its name, its type ('t' text, 'i' 64-bit integer, 'u' unsigned,
    // 'b' true/false, 'l' list, 'd' decision, 'm' approval mode) and '?' when it is optional.
    std::vector<std::string> keys;
  };
  const Expected rows[] = {
      {"cmd_list_attached", main, {"scope t"}},
      {"cmd_rebind_scope", main, {"from t", "to t"}},
      {"cmd_detach_folder", main, {"scope t", "id i"}},
      {"cmd_open_folder", main, {"scope t", "id i"}},
      {"cmd_set_approval", main, {"scope t", "id i", "mode m"}},
      {"cmd_open_file", main, {"scope t", "path t", "reveal b"}},
      {"cmd_search_files", pool, {"scope t", "query t", "folderId i?"}},
      {"cmd_scan_data_files", pool, {"scope t", "folderId i?"}},
      {"cmd_register_approval_ui", main, {}},
      {"cmd_resolve_approval", main, {"id t", "decision d"}},
      {"cmd_pick_folder", task, {"scope t"}},
      {"bridge_pick_folder", task, {"scope t"}},
      {"cmd_list_dir", pool, {"scope t", "path t", "recursive b?", "maxDepth u?"}},
      {"cmd_list_dir_page", pool, {"scope t", "path t", "recursive b?", "maxDepth u?", "limit u?", "offset u?"}},
      {"cmd_read_file", task, {"scope t", "path t"}},
      {"cmd_read_bytes", task, {"scope t", "path t"}},
      {"cmd_write_file", task, {"scope t", "path t", "content t"}},
      {"cmd_search_text", task, {"scope t", "query t", "folderId i?", "path t?", "limit u?"}},
      {"cmd_recognize_text", task, {"scope t", "path t"}},
      {"cmd_upload_file", task, {"scope t", "path t", "url t", "mime t"}},
      {"cmd_upload_to_source", task, {"scope t", "path t", "sourceUrl t", "token t", "mime t"}},
      {"cmd_local_tables", task, {"scope t"}},
      {"cmd_local_describe", task, {"scope t", "table t"}},
      {"cmd_local_query", task, {"scope t", "sql t", "limit u?"}},
      {"cmd_local_read_range", task, {"scope t", "path t", "sheet t?", "range t?"}},
      {"cmd_local_define_table", task, {"scope t", "path t", "sheet t", "range t", "headerRows u?", "name t?"}},
      {"cmd_local_forget_tables", task, {"scope t", "path t", "sheet t?"}},
      {"cmd_edit_cells", task, {"scope t", "path t", "sheet t?", "edits l"}},
      {"cmd_user_edit_cells", task, {"scope t", "path t", "sheet t?", "edits l"}},
      {"cmd_add_sheet", task, {"scope t", "path t", "name t?"}},
      {"cmd_user_add_sheet", task, {"scope t", "path t", "name t?"}},
      {"cmd_rename_sheet", task, {"scope t", "path t", "sheet t", "name t"}},
      {"cmd_user_rename_sheet", task, {"scope t", "path t", "sheet t", "name t"}},
      {"cmd_write_workbook", task, {"scope t", "path t", "sheets l"}},
      {"cmd_undo_edit", task, {"scope t", "editId t"}},
      {"cmd_formula_functions", task, {"names l"}},
      {"cmd_sign_in", task, {}},
      {"cmd_get_app_url", main, {}},
  };
  ASSERT_EQ(std::size(rows), 38u);
  EXPECT_EQ(commands->table().size(), std::size(rows));
  const auto valid = [](char type) -> nlohmann::json {
    switch (type) {
      case 't': return "x";
      case 'b': return true;
      case 'l': return nlohmann::json::array();
      case 'd': return "deny";
      case 'm': return "manual";
      case 'u': return 1u;  // as a page's JSON text reads
      default: return 1;
    }
  };
  const auto lead = [](const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto found = commands->table().find(row.name);
    ASSERT_NE(found, commands->table().end());
    EXPECT_EQ(found->second.runs_on, row.runs_on);
    // A value of the wrong type at each key in turn, the keys before it well typed: the reading order.
    // Leaving out a required key names it as missing; an optional one may be null.
    nlohmann::json before = nlohmann::json::object();
    for (std::size_t k = 0; k < row.keys.size(); ++k) {
      const std::string key = row.keys[k].substr(0, row.keys[k].find(' '));
      const char type = row.keys[k][key.size() + 1];
      const bool optional = row.keys[k].ends_with('?');
      auto wrong = before;
      wrong[key] = nlohmann::json::object();
      const std::string refusal = error_of(row.name, wrong);
      EXPECT_EQ(refusal.rfind(lead(key, row.name), 0), 0u) << key << ": " << refusal;
      if (!optional) {
        EXPECT_EQ(error_of(row.name, before),
                  lead(key, row.name) + "command " + row.name + " missing required key " + key);
      } else if (k + 1 < row.keys.size()) {
        auto null_then_wrong = before;
        null_then_wrong[key] = nullptr;
        const std::string next = row.keys[k + 1].substr(0, row.keys[k + 1].find(' '));
        null_then_wrong[next] = nlohmann::json::object();
        EXPECT_EQ(error_of(row.name, null_then_wrong).rfind(lead(next, row.name), 0), 0u) << key << " null";
      }
      before[key] = valid(type);
    }
  }
}

TEST(DispatcherWithoutStore, FolderCommandsSayTheStoreIsMissing) {
  test_support::TempDir dir;
  platform::Runtime runtime{1, 1, util::Log(dir.path() / "log")};
  platform::HeadlessShell shell{runtime, {}};
  auto blocker = dir.write("file", "x");
  auto commands = setup(shell, {platform::AppDirs{blocker / "data", std::nullopt}});
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  shell.run_on_main_and_wait([&] {
    commands->dispatch({"cmd_list_attached", nlohmann::json{{"scope", "c"}},
                        Reply([promise](Outcome o) { promise->set_value(std::move(o)); })});
  });
  EXPECT_EQ(std::get<Failure>(future.get()).sentence, local_files::folder_store::kMissingStore);
}

}  // namespace
}  // namespace app
