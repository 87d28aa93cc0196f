/*
 * Runs the edit history against real files in a temporary folder and compares the resulting files,
 * records and exact sentences. The fixture's `change` records an edit and then writes the
 * workbook, as the editing commands must, and `undo_command` runs the real command on the shell's
 * runtime. `history()` builds a new object on each call, so what a test reads back comes from disk
 * and not from memory. Age is tested in two ways: by setting a folder's times, and by moving the
 * history's clock.
 */
#include "local_edit/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "local_edit/workbook_file.h"
#include "platform/app_dirs.h"
#include "tests/support/files_fixture.h"
#include "tests/support/moved_clock.h"
#include "tests/support/run_task.h"

namespace local_edit::history {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;

struct HistoryTest : ::testing::Test, test_support::FilesFixture {
  local_edit::Services editing{services, platform::AppDirs{dir.path() / "app", {}}};
  // `value()` throws on failure, so a test that expects the history to be refused calls
  // `in_app_data` itself.
  History history() { return History::in_app_data(editing.dirs).value(); }
  local_files::folder_store::Access access(const std::string& path) {
    return local_files::folder_store::validate_access(*store, "chat", path).value();
  }

  // What an edit flow does: record, then put the new bytes in place.
  EditRecord change(const std::string& path, const std::string& new_bytes) {
    // The old bytes must be read before the write below; they are what undo later puts back.
    auto before = slurp(path);
    auto record = history().record("chat", path, EditKind::changed, before, new_bytes);
    EXPECT_TRUE(record) << record.error();
    EXPECT_TRUE(replace_atomically(access(path), path, new_bytes));
    return *record;
  }
  // Takes the scope separately, because `change` always records under "chat" and a test may want
  // to ask from another one.
  util::Expected<UndoResult> undo_command(const std::string& scope, const std::string& id) {
    return test_support::run_task(shell->runtime(), local_edit::cmd_undo_edit(editing, scope, id));
  }
};

mode_t bits(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The mask includes the setuid, setgid and sticky bits, so a comparison with 0700 rules those
  // out too.
  return info.st_mode & 07777;
}

TEST(Fingerprint, SixteenHexDigitsOfFnv1a) {
  // With no bytes the loop never runs and the starting value comes out unchanged; "a" is a single
  // round of xor and multiply.
  EXPECT_EQ(fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(fingerprint("a"), "af63dc4c8601ec8c");
  // Many different hashes make it likely that some begin with a zero digit, which must still be
  // printed.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(fingerprint(std::string(i, 'q')).size(), 16u);
}

TEST(Rfc3339, FractionOnlyWhenNotZeroInTheFewestExactDigits) {
  // One row for each branch: no fraction, then 500000000 as milliseconds, 120000 as microseconds
  // and 1 as nanoseconds.
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1766000000, 500000000, "2025-12-17T19:33:20.500+00:00"},
      {0, 120000, "1970-01-01T00:00:00.000120+00:00"},
      {0, 1, "1970-01-01T00:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.seconds, c.nanos), c.text);
}

TEST(EditRecordText, WrittenInOrderAndReadInAnyOrder) {
  EditRecord record{"0f8c2c7e-3b1d-4c55-9a0e-2b7d6f1c9a41",
                    "chat",
                    "/w/a \"b\".xlsx",
                    EditKind::created,
                    "cbf29ce484222325",
                    "2026-01-01T00:00:00+00:00",
                    false,
                    {}};
  // The exact text is pinned because the seal is computed over it. The record has no seal, so no
  // "seal" key may appear, and the quotes in the path must be escaped.
  EXPECT_EQ(record.to_text(),
            "{\n  \"id\": \"0f8c2c7e-3b1d-4c55-9a0e-2b7d6f1c9a41\",\n  \"scope\": \"chat\",\n  \"path\": \"/w/a "
            "\\\"b\\\".xlsx\",\n  \"kind\": \"created\",\n  \"after\": \"cbf29ce484222325\",\n  \"at\": "
            "\"2026-01-01T00:00:00+00:00\",\n  \"undone\": false\n}");
  auto back = EditRecord::from_text(record.to_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to_text(), record.to_text());

  // The first row reverses the keys and adds an unknown one, the second is the array form; the
  // others each break a single rule, so the sentence shows which check answered.
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: read fine
  } cases[] = {
      {R"({"undone":true,"at":"t","after":"f","kind":"changed","path":"p","scope":"s","id":"1","more":1})", {}},
      {R"(["1","s","p","changed","f","t",false])", {}},
      {R"({"id":"1","scope":"s","path":"p","kind":"changed","at":"t","undone":false})", "missing field `after`"},
      {R"({"id":"1","id":"2","scope":"s","path":"p","kind":"changed","after":"f","at":"t","undone":false})",
       "duplicate field `id`"},
      {R"({"id":"1","scope":"s","path":"p","kind":"moved","after":"f","at":"t","undone":false})",
       "unknown variant `moved`, expected `changed` or `created`"},
      {R"({"id":"1","scope":"s","path":"p","kind":"changed","after":"f","at":"t","undone":"no"})",
       "invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = EditRecord::from_text(c.text);
    if (c.error) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().sentence, *c.error);
    } else {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    }
  }
  // For text cut short the sentence comes from the JSON parser, so only the failure is checked.
  EXPECT_FALSE(EditRecord::from_text("{\"id\":"));
}

TEST_F(HistoryTest, IdsThatCouldReachOutsideAreNoEdits) {
  // Each id fails on a character outside the hexadecimal digits and hyphen, except the empty one,
  // which is refused for being empty.
  for (std::string id : {"..", "", "a/b", "xyz", "0f8c/../x"}) {
    EXPECT_EQ(history().load(id).error().sentence, "no such edit") << id;
    EXPECT_EQ(undo_command("chat", id).error().sentence, "no such edit") << id;
    EXPECT_EQ(undo_command("chat", id).error().kind, util::ErrorKind::not_found) << id;
  }
  // This id has a permitted form but no folder, so it passes the check on characters and fails on
  // reading record.json, with a different sentence.
  EXPECT_EQ(history().load("0123abcd-ef").error().sentence, "that change is no longer kept, so it cannot be undone");
}

TEST_F(HistoryTest, RecordKeepsAPrivateCopyAndTheFingerprintOfTheWrite) {
  auto path = write("Budget.xlsx", "before");
  auto record = change(path, "after");
  auto folder = history().dir(record.id).value();
  EXPECT_EQ(slurp(folder / "Budget.xlsx"), "before");
  EXPECT_EQ(record.after, fingerprint("after"));
  EXPECT_EQ(record.path, path);
  EXPECT_EQ(bits(history().root()), 0700u);
  EXPECT_EQ(bits(folder), 0700u);
  EXPECT_EQ(bits(folder / "Budget.xlsx"), 0600u);
  // Equal texts mean that the seal came back from disk as well, since `to_text` includes it.
  EXPECT_EQ(history().load(record.id).value().to_text(), record.to_text());
}

TEST_F(HistoryTest, UndoRestoresTheBytesExactlyOnce) {
  constexpr char kBefore[] = "PK\x03\x04 old \0 bytes\xff";
  // The length is given because the bytes hold a zero in the middle, where a plain C string would
  // end; the 1 taken off is the terminating zero alone.
  std::string before(kBefore, sizeof kBefore - 1);
  auto path = write("Budget.xlsx", before);
  auto record = change(path, "new bytes");
  auto undone = undo_command("chat", record.id);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->to_json().dump(), "{\"editId\":\"" + record.id + "\",\"path\":\"" + path + "\"}");
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(history().load(record.id).value().undone);
  // The workbook now holds the old bytes, so a comparison of contents would refuse too; this
  // sentence shows that the undone flag is looked at first.
  EXPECT_EQ(undo_command("chat", record.id).error().sentence, "that change was already undone");
  EXPECT_NE(slurp(dir.path() / "log").find("undid change " + record.id + " to " + path), std::string::npos);
}

TEST_F(HistoryTest, UndoRefusesWhatWouldLoseLaterWorkOrCollide) {
  auto path = write("Sheet.xlsx", "v1");
  auto record = change(path, "v2");
  // The refusals in this test leave the record not undone, so the same edit can be tried again
  // under the next condition.
  auto elsewhere = undo_command("other chat", record.id);
  EXPECT_EQ(elsewhere.error().sentence, "that change was made in another chat");
  EXPECT_EQ(elsewhere.error().kind, util::ErrorKind::denied);

  // Excel keeps a file of this name beside a workbook it has open. The workbook still holds "v2",
  // so the refusal can come only from the check for an open file.
  write("~$Sheet.xlsx", "");
  EXPECT_EQ(undo_command("chat", record.id).error().sentence, open_elsewhere_error(path, "Excel").sentence);
  fs::remove(at("~$Sheet.xlsx"));

  write("Sheet.xlsx", "v3 by the user");
  auto kept = history().original_path(record).value();
  EXPECT_EQ(undo_command("chat", record.id).error().sentence,
            "the file has changed since this edit, so undoing it would lose those changes. The original is kept at " +
                kept.string() + ".");
  // A refusal must leave both sides alone: the user's later text in place, and the old copy still
  // there to be fetched by hand.
  EXPECT_EQ(slurp(path), "v3 by the user");
  EXPECT_EQ(slurp(kept), "v1");
}

TEST_F(HistoryTest, UndoOfACreatedWorkbookDeletesItUnlessItIsGone) {
  auto path = at("New.xlsx");
  // Recorded while no workbook exists yet, with no old bytes; undoing it therefore means deletion.
  auto record = history().record("chat", path, EditKind::created, std::nullopt, "made").value();
  ASSERT_TRUE(replace_atomically(access(path), path, "made"));
  ASSERT_TRUE(undo_command("chat", record.id));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(history().load(record.id).value().undone);

  // The workbook for this second record is never written, so undo finds no file and refuses. No
  // kept original is named, because a created workbook has none.
  auto again = history().record("chat", path, EditKind::created, std::nullopt, "made").value();
  EXPECT_EQ(undo_command("chat", again.id).error().sentence,
            "the file has changed since this edit, so undoing it would lose those changes.");
}

TEST_F(HistoryTest, UndoNeverFollowsALinkOutOfTheFolder) {
  test_support::TempDir outside;
  auto secret = outside.write("Budget.xlsx", "v2");  // the very bytes the edit wrote
  auto path = write("Budget.xlsx", "v1");
  auto record = change(path, "v2");
  fs::remove(path);
  // Following the link would read "v2" and match the fingerprint, so the comparison of contents
  // could not stop this undo; the access check has to.
  fs::create_symlink(secret, path);
  auto refused = undo_command("chat", record.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().sentence.starts_with("access denied")) << refused.error();
  EXPECT_EQ(slurp(secret), "v2");
}

TEST_F(HistoryTest, PruneRemovesEditsOlderThanThirtyDays) {
  auto path = write("Old.xlsx", "x");
  auto make = [&](std::int64_t age_seconds) {
    auto record = history().record("chat", path, EditKind::changed, "x", "y").value();
    auto folder = history().dir(record.id).value();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Set after `record` has finished, since writing files into the folder would move its time to
    // the present again.
    timespec times[2] = {{now.tv_sec - age_seconds, 0}, {now.tv_sec - age_seconds, 0}};
    ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
    return folder;
  };
  // A minute short of the limit leaves room for a slow run, while one second past it is enough for
  // removal. The negative age puts the third folder an hour into the future, which `prune` keeps.
  auto young = make(kKeptSeconds - 60);
  auto old = make(kKeptSeconds + 1);
  auto future = make(-3600);
  history().prune();
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(future));
}

}  // namespace
}  // namespace local_edit::history

namespace local_edit::history {
namespace {

// Undo asks nothing: a record it did not write itself (planted in the history, or written by an earlier
// version) is never acted on, whatever it says.
TEST_F(HistoryTest, UndoActsOnlyOnRecordsThatCarryItsSeal) {
  struct Case {
    std::string name;
    // Gets the parsed record and the edit's folder, so a case can alter the fields, the kept copy
    // or both; the loop writes the record back afterwards.
    std::function<void(nlohmann::json& record, const fs::path& folder)> tamper;
  };
  const std::string other = write("Other.xlsx", "someone else's work");
  // The seal made of 64 letters has the length of a real one, so it has to be turned down by its
  // contents and not by its size.
  const Case cases[] = {
      {"no seal", [](nlohmann::json& r, const fs::path&) { r.erase("seal"); }},
      {"a seal of another key", [](nlohmann::json& r, const fs::path&) { r["seal"] = std::string(64, 'a'); }},
      {"another file",
       [&](nlohmann::json& r, const fs::path& folder) {
         // Path, fingerprint and copy are altered so that they agree with one another; every check
         // but the seal would find this record in order.
         r["path"] = other;
         r["after"] = fingerprint("someone else's work");
         std::ofstream(folder / "Other.xlsx", std::ios::binary) << "the attacker's text";
       }},
      {"changed into created", [](nlohmann::json& r, const fs::path&) { r["kind"] = "created"; }},
      {"the kept copy replaced",
       [](nlohmann::json&, const fs::path& folder) {
         std::ofstream(folder / "Budget.xlsx", std::ios::binary) << "the attacker's text";
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh edit of the same workbook, so the tampering of one does not
    // carry over to the next.
    auto path = write("Budget.xlsx", "v1");
    auto record = change(path, "v2");
    auto folder = history().dir(record.id).value();
    auto json = nlohmann::json::parse(slurp(folder / "record.json"));
    c.tamper(json, folder);
    // Writing the record back sorts its keys, which does no harm: the seal is computed over the
    // text `to_text` builds again, not over the file. The refusal is thus due to the tampering
    // alone.
    std::ofstream(folder / "record.json", std::ios::binary) << json.dump(2);
    auto refused = undo_command("chat", record.id);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().sentence.find("does not carry Dalmet's seal"), std::string::npos) << c.name;
    EXPECT_EQ(refused.error().kind, util::ErrorKind::denied) << c.name;
    // Had the record been acted on, the workbook would hold other bytes or be gone.
    EXPECT_EQ(slurp(path), "v2") << c.name;
    EXPECT_EQ(slurp(other), "someone else's work") << c.name;
  }
}

TEST_F(HistoryTest, TheKeyIsPrivateAndOneThatIsNotIsNeverUsed) {
  auto key = *editing.dirs.data / std::string(kKeyFile);
  // Called for its effect: the first use makes the key file that the next lines examine.
  history();
  EXPECT_EQ(bits(key), 0600u);
  EXPECT_EQ(fs::file_size(key), kKeyBytes);
  // A key that others could read, or could have written, seals nothing.
  ::chmod(key.c_str(), 0644);
  // The contents of the key are unchanged and only its mode differs, so the refusal rests on the
  // permission bits.
  auto refused = History::in_app_data(editing.dirs);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().sentence.starts_with("cannot keep the edit history's key: ")) << refused.error();
}

// An edit is stamped with its history's clock and kept for thirty days on it: moving the clock on a month
// ends the edit's undo without any file's times being set.
TEST_F(HistoryTest, EditsAreStampedAndKeptOnTheHistorysClock) {
  using namespace std::chrono;
  auto path = write("Clocked.xlsx", "x");
  test_support::MovedClock clock;
  auto on_clock = [&] { return History::in_app_data(editing.dirs, clock).value(); };
  const auto stamped = on_clock().record("chat", path, EditKind::changed, "x", "y").value();
  const auto at = duration_cast<nanoseconds>(clock.calendar_now().time_since_epoch());
  const auto whole = floor<seconds>(at);
  // The clock must not run on by itself between the stamp and the reading above, or the two texts
  // would differ.
  EXPECT_EQ(stamped.at, rfc3339(whole.count(), static_cast<std::uint32_t>((at - whole).count())));
  // The clock plays no part in finding a folder, so the ordinary history serves here.
  const auto folder = history().dir(stamped.id).value();

  // The folder's time comes from the file system and not from this clock, so the test stays a
  // minute clear of the limit: first 60 seconds before it, then 60 seconds past it.
  clock.advance(seconds(kKeptSeconds - 60));
  on_clock().prune();
  EXPECT_TRUE(fs::exists(folder)) << "still within its thirty days";
  clock.advance(seconds(120));
  on_clock().prune();
  EXPECT_FALSE(fs::exists(folder)) << "past its thirty days";
}

}  // namespace
}  // namespace local_edit::history
