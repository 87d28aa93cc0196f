/*
 * Runs cell edits against workbook files written to a test folder and checks the answer, the
 * question put to the user, the log, the undo history and the bytes left on disk. The fixture
 * gives the shell a dialog hook that records the question's text and returns whatever the test's
 * callback decides. That callback runs in the middle of an edit, so tests also use it to change
 * the folder between the question and the write. Tests that expect a question first switch the
 * chat to manual approval. The last test checks the wording helpers alone, with no workbook.
 */
#include "local_edit/edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "formula/budget.h"
#include "local_data/excel.h"
#include "local_edit/history.h"
#include "package/zip_package.h"
#include "platform/app_dirs.h"
#include "tests/support/files_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/workbook_bytes.h"

namespace local_edit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::slurp;

// Every question the user is shown, answered as the test says.
struct Asked {
  // Held by the dialog hook while it records a message and calls `answer`. The tests read
  // `messages` without it, after `run` has returned.
  std::mutex mutex;
  std::vector<std::string> messages;
  // Called with `mutex` held, so a replacement must not lock it again. Allows the edit unless a
  // test replaces it.
  std::function<bool()> answer = [] { return true; };
};

struct EditFlow : ::testing::Test, test_support::FilesFixture {
  // Built from `services` and `dir`, which the base class sets up first. The "app" folder given
  // here is where `edits_kept` looks for the history.
  local_edit::Services editing{services, platform::AppDirs{dir.path() / "app", {}}};
  std::shared_ptr<Asked> asked;

  // The default argument creates the `Asked` before any base is constructed. The base needs the
  // hooks at once, while the member `asked` is set later, so both take the same object from the
  // parameter.
  explicit EditFlow(std::shared_ptr<Asked> a = std::make_shared<Asked>())
      : test_support::FilesFixture(hooks(a)), asked(a) {}
  // Static because it runs before the fixture exists. The hook captures the shared pointer by
  // value, which keeps the `Asked` alive for as long as the shell holds the hook.
  static platform::HeadlessShell::Hooks hooks(std::shared_ptr<Asked> a) {
    platform::HeadlessShell::Hooks h;
    h.dialog = [a](const platform::MessageDialog& d) -> std::optional<bool> {
      std::lock_guard lock(a->mutex);
      a->messages.push_back(d.message);
      return a->answer();
    };
    return h;
  }
  // Sets the mode for the scope "chat", the same one `run` passes; a different scope there would
  // not be covered by this setting.
  void ask_first() { store->set_approval("chat", folder.id, local_files::folder_store::ApprovalMode::manual).value(); }

  // Waits for the edit to finish and returns its result or refusal. Each JSON edit must parse,
  // since `value()` throws on a malformed one; the refusals tested here therefore come from
  // `change_cells` and not from the parsing.
  util::Expected<EditResult> run(const std::string& path, json edits, bool by_user,
                                 std::optional<std::string> sheet = {}) {
    std::vector<CellEditInput> inputs;
    for (const auto& e : edits) inputs.push_back(edit_input_from_json(e).value());
    return test_support::run_task(shell->runtime(),
                                  change_cells(editing, "chat", path, std::move(sheet), std::move(inputs), by_user));
  }
  // "Budget" comes first, so it is the sheet an edit without a sheet name changes. Calling this
  // again with the same name replaces the file, which one test does while the question is open.
  std::string workbook(const std::string& name, const std::string& cells = kCells) {
    return write(name, test_support::workbook_bytes({{"Budget", cells}, {"Other", ""}}));
  }
  // Counts the entries directly under the history folder. A folder that does not exist yet counts
  // as 0.
  std::size_t edits_kept() {
    auto root = dir.path() / "app" / "edit-history";
    if (!fs::exists(root)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }

  // B1 depends on A1 and carries the stored result 10, so setting A1 to 7 must turn it into 14. A2
  // is text that no formula reads.
  static inline const std::string kCells =
      R"(<row r="1"><c r="A1"><v>5</v></c><c r="B1"><f>A1*2</f><v>10</v></c></row>)"
      R"(<row r="2"><c r="A2" t="inlineStr"><is><t>old</t></is></c></row>)";
};

TEST_F(EditFlow, TheUsersEditWritesAsksNothingAndAnswersInOrder) {
  auto path = workbook("Budget.xlsx");
  const auto original = slurp(path);
  // "a1" is given in lower case and comes back as "A1". The edits are deliberately out of sheet
  // order: `changes` keeps the order A1, C3, A2, while `shown` comes back as A1, A2, B1, C3.
  auto done =
      run(path, json::parse(R"([{"cell":"a1","value":7},{"cell":"C3","formula":"=A1+1"},{"cell":"A2","clear":true}])"),
          true);
  ASSERT_TRUE(done) << done.error();
  auto answer = done->to_json();
  std::vector<std::string> keys;
  // Collected by iterating because the order of the keys is part of what is checked; `to_json`
  // returns an ordered object that keeps it.
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"editId", "path", "sheet", "changes", "shown", "uncalculated", "note"}));
  EXPECT_EQ(answer["path"], path);
  EXPECT_EQ(answer["sheet"], "Budget");
  // Compared as text so that 5 and 7.0 stay distinct: the old content prints as it was read, the
  // new number as a double.
  EXPECT_EQ(answer["changes"].dump(),
            R"([{"cell":"A1","before":5,"after":7.0},{"cell":"C3","before":null,"after":"=A1+1"},)"
            R"({"cell":"A2","before":"old","after":null}])");
  // B1 was not edited but is listed because it reads A1: 7*2 = 14, and C3 is 7+1 = 8. The cleared
  // A2 is listed too, with empty text.
  EXPECT_EQ(answer["shown"].dump(), R"([{"sheet":"Budget","cell":"A1","text":"7","calculated":true},)"
                                    R"({"sheet":"Budget","cell":"A2","text":"","calculated":true},)"
                                    R"({"sheet":"Budget","cell":"B1","text":"14","calculated":true},)"
                                    R"({"sheet":"Budget","cell":"C3","text":"8","calculated":true}])");
  EXPECT_EQ(answer["uncalculated"], json::array());
  EXPECT_EQ(answer["note"],
            "Saved to the file on the user's computer. The user can undo it from the chat. Formula results "
            "were worked out and saved with it, so reading the file back now shows them.");
  EXPECT_TRUE(asked->messages.empty());
  EXPECT_NE(slurp(dir.path() / "log").find("the user changed 3 cells in " + path), std::string::npos);

  // Read back, the file shows the new contents and results; undo brings back the very bytes.
  auto now = local_data::excel::cells_now(path, std::nullopt, {{0, 0}, {0, 1}, {2, 2}}).value();
  // The cells were asked for as zero-based row and column, so {0, 1} is B1 and {2, 2} is C3. A
  // formula cell reads back as its formula with "=", not as its result.
  EXPECT_EQ(json(now.values).dump(), R"([7,"=A1*2","=A1+1"])");
  ASSERT_TRUE(test_support::run_task(shell->runtime(), cmd_undo_edit(editing, "chat", done->edit_id)));
  EXPECT_EQ(slurp(path), original);
}

TEST_F(EditFlow, TheAssistantsEditAsksOnceWithTheChangeLines) {
  ask_first();
  auto path = workbook("Budget.xlsx");
  json edits = json::array();
  // Thirteen edits are one more than `kMostQuestionLines`, so the question has to shorten its
  // list.
  for (int row = 1; row <= 13; ++row) edits.push_back({{"cell", "D" + std::to_string(row)}, {"value", row}});
  // Takes the place of D1, leaving A1 and D2 to D13. The twelve lines shown are A1 and D2 to D12,
  // and D13 becomes the "1 more".
  edits[0] = {{"cell", "A1"}, {"value", true}};
  auto done = run(path, edits, false);
  ASSERT_TRUE(done) << done.error();
  // One question covers the whole edit, however many cells it changes.
  ASSERT_EQ(asked->messages.size(), 1u);
  std::string lines = "\n  A1: 5 \u2192 true";
  for (int row = 2; row <= 12; ++row)
    lines += "\n  D" + std::to_string(row) + ": (blank) \u2192 " + std::to_string(row) + ".0";
  lines += "\n  and 1 more cells";
  EXPECT_EQ(asked->messages[0], "Dalmet wants to use a file from this folder.\nFile: Budget.xlsx" + lines);
  EXPECT_NE(slurp(dir.path() / "log").find("the agent changed 13 cells in " + path), std::string::npos);
}

TEST_F(EditFlow, ARefusalOrAWorkbookOpenedMeanwhileChangesNothing) {
  ask_first();
  auto path = workbook("Budget.xlsx");
  const auto before = slurp(path);
  asked->answer = [] { return false; };
  EXPECT_EQ(run(path, json::parse(R"([{"cell":"A1","value":1}])"), false).error().sentence,
            "permission denied by user");

  // The user opens the workbook in Excel while the question is shown, then allows.
  asked->answer = [this] {
    // Excel keeps a file named "~$" plus the workbook's name beside a workbook it has open; an
    // empty one is enough here. It appears after the question was raised, so the refusal must come
    // from a check made after the answer. It also stays for the next run.
    write("~$Budget.xlsx", "");
    return true;
  };
  EXPECT_EQ(run(path, json::parse(R"([{"cell":"A1","value":1}])"), false).error().sentence,
            history::open_elsewhere_error(path, "Excel").sentence);
  // Still open: refused before anything is read or asked.
  EXPECT_EQ(run(path, json::parse(R"([{"cell":"A1","value":1}])"), true).error().sentence,
            "\u201cBudget.xlsx\u201d is open in Excel. Ask the user to save and close it there, then try again; "
            "writing it now would collide with Excel's next save.");
  // The refused edit and the allowed one asked once each; the user's own edit added no question.
  EXPECT_EQ(asked->messages.size(), 2u);
  EXPECT_EQ(slurp(path), before);
  // Neither the denial nor the open workbook may leave an undo entry for an edit that was not
  // made.
  EXPECT_EQ(edits_kept(), 0u);
}

// The check, the patch, recalculation, the results' caching, the history's copy and the write share one
// read of the workbook's file and one of its package, whoever asked for the edit.
TEST_F(EditFlow, AnEditReadsItsFileAndItsPackageOnce) {
  // Each pass has its own workbook, and manual approval is set just before the assistant's pass,
  // so that pass includes the question.
  for (const bool by_user : {true, false}) {
    if (!by_user) ask_first();
    auto path = workbook(by_user ? "Mine.xlsx" : "Asked.xlsx");
    // Taken after the workbook is written, and compared by difference, so reads made earlier do
    // not count.
    const auto before = package::read_counts();
    auto done = run(path, json::parse(R"([{"cell":"A1","value":7}])"), by_user);
    const auto after = package::read_counts();
    ASSERT_TRUE(done) << done.error();
    // Two shown cells prove that recalculation ran; without it the single read would say nothing
    // about that step.
    ASSERT_EQ(done->shown.size(), 2u) << "recalculated: A1 and B1";
    EXPECT_EQ(after.files - before.files, 1u) << "by user: " << by_user;
    EXPECT_EQ(after.packages - before.packages, 1u) << "by user: " << by_user;
  }
}

// Another program may save the workbook while the user is asked: the edit is made to what it saved, not to
// the copy read before the question.
TEST_F(EditFlow, AWorkbookSavedWhileTheUserIsAskedIsReadAgain) {
  ask_first();
  auto path = workbook("Budget.xlsx");
  asked->answer = [this] {
    // Differs from `kCells` in A2 alone. If the edit were applied to the copy read before the
    // question, A2 would go back to "old".
    workbook("Budget.xlsx", R"(<row r="1"><c r="A1"><v>5</v></c><c r="B1"><f>A1*2</f><v>10</v></c></row>)"
                            R"(<row r="2"><c r="A2" t="inlineStr"><is><t>saved meanwhile</t></is></c></row>)");
    return true;
  };
  auto done = run(path, json::parse(R"([{"cell":"A1","value":7}])"), false);
  ASSERT_TRUE(done) << done.error();
  auto now = local_data::excel::cells_now(path, std::nullopt, {{0, 0}, {1, 0}, {0, 1}}).value();
  EXPECT_EQ(json(now.values).dump(), R"([7,"saved meanwhile","=A1*2"])");
  // Index 1 is B1, after A1: 7*2 = 14.
  EXPECT_EQ(done->shown.at(1).text, "14");
}

TEST_F(EditFlow, RefusalsBeforeTheFileIsTouched) {
  auto path = workbook("Budget.xlsx");
  // The upper-case extension must be accepted like the lower-case one.
  workbook("Upper.XLSX");
  // A folder with a workbook's name must be refused as if no file were there.
  fs::create_directories(at("Folder.xlsx"));
  write("old.xls", "x");
  // All 1001 edits name A1, yet the expected error is about the number, so the limit is checked
  // before duplicates. Likewise the case ending in "nope" reports the bad reference and not the
  // repeated A1.
  json many = json::array();
  for (int i = 0; i < 1001; ++i) many.push_back({{"cell", "A1"}, {"value", i}});
  // A case that names no `kind` expects `invalid_argument`.
  struct Case {
    std::string path;
    json edits;
    bool by_user;
    std::string error;  // empty: accepted
    util::ErrorKind kind = util::ErrorKind::invalid_argument;
  } cases[] = {
      {path, json::array(), true, "no cells to change"},
      {path, many, true,
       "1001 cells is more than one edit changes (1000); write the result as a new workbook with "
       "desktop_write_workbook instead",
       util::ErrorKind::too_large},
      {path, json::parse(R"([{"cell":"A1","value":1},{"cell":"$a$1","value":2}])"), true,
       "A1 is changed twice in one edit"},
      {path, json::parse(R"([{"cell":"A1","value":1},{"cell":"$a$1","value":2},{"cell":"nope","value":3}])"), true,
       "\"nope\" is not a cell like B12"},
      {
          path,
          json::parse(R"([{"cell":"A3","value":1}])"),
          true,
          "",
      },
      {at("Upper.XLSX"), json::parse(R"([{"cell":"A1","value":1}])"), true, ""},
      {at("Missing.xlsx"), json::parse(R"([{"cell":"A1","value":1}])"), true,
       "Missing.xlsx does not exist; to make a new workbook use desktop_write_workbook", util::ErrorKind::not_found},
      {at("Folder.xlsx"), json::parse(R"([{"cell":"A1","value":1}])"), true,
       "Folder.xlsx does not exist; to make a new workbook use desktop_write_workbook", util::ErrorKind::not_found},
      {at("data.csv"), json::parse(R"([{"cell":"A1","value":1}])"), true,
       "not a spreadsheet that can be changed in place (.xlsx or .xlsm)"},
      {at("old.xls"), json::parse(R"([{"cell":"A1","value":1}])"), true,
       "old.xls cannot be changed here; only .xlsx and .xlsm workbooks can"},
      {at("old.xls"), json::parse(R"([{"cell":"A1","value":1}])"), false,
       "old.xls cannot be changed in place (only .xlsx and .xlsm can). Write the changed sheet as a new .xlsx beside "
       "it with desktop_write_workbook"},
      {dir.str("elsewhere.xlsx"), json::parse(R"([{"cell":"A1","value":1}])"), true,
       "access denied: '" + dir.str("elsewhere.xlsx") + "' is not inside a folder attached to this chat",
       util::ErrorKind::denied},
  };
  for (const auto& c : cases) {
    auto done = run(c.path, c.edits, c.by_user);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.path << ": " << done.error();
    } else {
      // The edits are cut to 80 characters because one case holds 1001 of them.
      ASSERT_FALSE(done) << c.path << " " << c.edits.dump().substr(0, 80);
      EXPECT_EQ(done.error().sentence, c.error);
      EXPECT_EQ(done.error().kind, c.kind) << c.error;
    }
  }
}

TEST_F(EditFlow, SheetsAndMergedCells) {
  auto path = write("Merged.xlsx", test_support::workbook_bytes({{"First", ""}, {"Second", ""}}));
  // With no sheet named, the workbook's first sheet is changed.
  auto done = run(path, json::parse(R"([{"cell":"A1","value":1}])"), true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->sheet, "First");
  // Sheet names must match in letter case: "second" does not find "Second", and the error lists
  // the names that exist.
  auto unknown = run(path, json::parse(R"([{"cell":"A1","value":1}])"), true, "second");
  EXPECT_EQ(unknown.error().sentence, "no sheet named \"second\"; the sheets are [\"First\", \"Second\"]");
  EXPECT_EQ(unknown.error().kind, util::ErrorKind::not_found);
  EXPECT_TRUE(run(path, json::parse(R"([{"cell":"A1","value":1}])"), true, "Second"));
}

// A formula whose work has no practical end does not hold the workbook-change lock for it: the edit is
// saved with that cell not worked out, and the next change goes ahead.
TEST_F(EditFlow, AFormulaWithoutAPracticalEndIsSavedNotWorkedOut) {
  // The formula calls itself twice at each of 30 levels, about 2^30 or a billion calls, far more
  // than this budget allows. It must be set before `run`, which passes `editing` on.
  editing.evaluation_budget = {2'000'000, std::chrono::milliseconds(500)};
  auto path = workbook("Budget.xlsx");
  // The raw string needs the delimiter "j" because the formula ends in a parenthesis followed by a
  // quote, which would close a plain one.
  auto done =
      run(path, json::parse(R"j([{"cell":"C1","formula":"=LET(f,LAMBDA(g,n,IF(n=0,1,g(g,n-1)+g(g,n-1))),f(f,30))"}])j"),
          true);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->uncalculated, std::vector<std::string>{"Budget!C1"});
  // The cell is still listed, marked as not calculated, so the answer does not hide it.
  ASSERT_EQ(done->shown.size(), 1u);
  EXPECT_FALSE(done->shown[0].calculated);
  EXPECT_TRUE(run(path, json::parse(R"([{"cell":"A1","value":6}])"), true));
}

TEST(EditTexts, ShownDescribedAndNoted) {
  EXPECT_EQ(shown({NewValue::Number{5}}).dump(), "5.0");
  // JSON has no infinity, so the library prints null, the same text as for a cleared cell.
  EXPECT_EQ(shown({NewValue::Number{std::numeric_limits<double>::infinity()}}).dump(), "null");
  // Text that starts with "=" prints just like a formula would; the "=" is part of the text here,
  // whereas a formula is stored without it and gains it when shown.
  EXPECT_EQ(shown({NewValue::Text{"=not a formula"}}).dump(), "\"=not a formula\"");
  EXPECT_EQ(shown({NewValue::Formula{"SUM(A1:A2)"}}).dump(), "\"=SUM(A1:A2)\"");
  EXPECT_EQ(shown({NewValue::Bool{false}}).dump(), "false");
  EXPECT_EQ(shown({NewValue::Clear{}}).dump(), "null");
  EXPECT_EQ(describe({"B2", 5, 7.0}), "B2: 5 \u2192 7.0");
  // An empty cell reads "(blank)", and text appears without quotes.
  EXPECT_EQ(describe({"B3", nullptr, "x"}), "B3: (blank) \u2192 x");

  Calculated six;
  // One more than the five cells the note names, so the sixth becomes "and 1 more".
  for (int i = 1; i <= 6; ++i) six.uncalculated.push_back("S!A" + std::to_string(i));
  six.causes = {NotWorkedOut::function};
  Calculated linked = six;
  linked.uncalculated.resize(2);
  // `other` adds no words of its own: the note names just the other workbook. With `circular`
  // added below, the two named causes are joined by "or".
  linked.causes = {NotWorkedOut::other_workbook, NotWorkedOut::other};
  Calculated mixed = linked;
  mixed.causes.insert(NotWorkedOut::circular);
  struct Case {
    std::optional<Calculated> calculated;
    bool writes_formula;
    std::string note;
  } cases[] = {
      {Calculated{}, false,
       " Formula results were worked out and saved with it, so reading the file back now shows them."},
      {six, true,
       " Formula results were worked out and saved, except for S!A1, S!A2, S!A3, S!A4, S!A5 and 1 more (a function not "
       "available here), which show results once the file is opened in Excel or LibreOffice."},
      // A cell that reads another workbook is not missing a function; one that reads such a cell shares its cause.
      {linked, true,
       " Formula results were worked out and saved, except for S!A1, S!A2 (a reference to another workbook), which "
       "show results once the file is opened in Excel or LibreOffice."},
      {mixed, true,
       " Formula results were worked out and saved, except for S!A1, S!A2 (a reference to another workbook or a "
       "circular reference), which show results once the file is opened in Excel or LibreOffice."},
      {std::nullopt, true,
       " New formulas, and formulas that depend on the changed cells, show their results once the file is opened in "
       "Excel or LibreOffice; reading it back now shows their old results."},
      {std::nullopt, false,
       " Formulas that depend on the changed cells show updated results once the file is opened in Excel or "
       "LibreOffice."},
  };
  for (const auto& c : cases) EXPECT_EQ(formula_note(c.calculated, c.writes_formula), c.note);
  EXPECT_EQ(extension("/a/Report.XLSX"), "xlsx");
  EXPECT_EQ(extension("/a/.xlsx"), "");
}

}  // namespace
}  // namespace local_edit
