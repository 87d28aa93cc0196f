/*
 * Exercises the approval rules end to end against a headless shell whose hooks record page events
 * and dialogs. A test starts a request as a task, waits until its question shows up in the
 * recorded events, answers it by id as the page would, and then reads the task's result. The hooks
 * and the tests share the recorded lists under one mutex. Questions are counted over the whole
 * test, so the number passed to wait_for_request rises with each one expected.
 */
#include "local_files/approvals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "platform/headless_shell.h"
#include "tests/support/program_store.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace local_files::approvals {
namespace {

using namespace std::chrono_literals;
using test_support::run_task;
using test_support::start_task;

// Records what reaches the page and the dialogs; a test answers questions itself.
class ApprovalsTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, because the runtime's log and the store's places lie
  // inside it.
  test_support::TempDir dir;
  platform::Runtime runtime{4, 2, util::Log(dir.path() / "log")};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<platform::MessageDialog> dialogs;
  // What the dialog hook returns: true for allow, false for cancel, and no value for a dialog that
  // stays open.
  std::optional<bool> dialog_answer = true;
  bool emit_fails = false;
  std::unique_ptr<platform::HeadlessShell> shell;
  // A short limit in place of the default 120 seconds lets the time-out test end quickly; the
  // other tests must answer page questions within it.
  std::shared_ptr<Approvals> approval_service = std::make_shared<Approvals>(300ms);
  std::shared_ptr<folder_store::FolderStore> store;
  // Optional because it can only be built in SetUp, once the shell and the store exist.
  std::optional<local_files::Services> files;
  AttachedFolder reports;

  void SetUp() override {
    platform::HeadlessShell::Hooks hooks;
    hooks.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) -> util::Expected<void> {
      std::lock_guard lock(mutex);
      // Checked before recording, so a question that failed to reach the page is not counted as
      // asked.
      if (emit_fails) return util::fail(util::ErrorKind::unavailable, "no window");
      events.emplace_back(std::string(name), payload);
      changed.notify_all();
      return {};
    };
    hooks.dialog = [this](const platform::MessageDialog& d) {
      std::lock_guard lock(mutex);
      dialogs.push_back(d);
      return dialog_answer;
    };
    shell = std::make_unique<platform::HeadlessShell>(runtime, hooks);
    store = test_support::open_store_as_program({dir.path() / "app", dir.path() / "cache"}, runtime.log());
    files.emplace(*shell, *approval_service, store);
    reports = store->attach("chat", "/data/Reports").value();
    // Sends questions to the page by default; tests of the native dialogs switch this off again.
    cmd_register_approval_ui(*files);
  }

  // Waits until the page has been asked `count` questions in all, and returns the last one.
  nlohmann::ordered_json wait_for_request(size_t count) {
    std::unique_lock lock(mutex);
    // Only request events count, since the notice that a question closed lands in the same list.
    // The wait gives up after five seconds without failing the test itself.
    changed.wait_for(lock, 5s, [&] {
      return std::count_if(events.begin(), events.end(),
                           [](auto& e) { return e.first == "dalmet-approval-request"; }) >= (long)count;
    });
    // Searches from the newest event back. After a wait that timed out this may be an older
    // request, whose id is no longer open, so answering it fails the caller's assertion.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == "dalmet-approval-request") return it->second;
    }
    return nullptr;
  }
  size_t request_count() {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(), [](auto& e) { return e.first == "dalmet-approval-request"; });
  }
  // Starts the request without waiting for it, so the test can answer the question while the
  // request is pending.
  auto read(const AttachedFolder& folder, Action action = Action::read) {
    return start_task(runtime, ensure(*files, "chat", folder, "a.txt", action));
  }
  // Reads the file anew on every call, so lines logged since the last call are seen.
  std::string log_text() {
    std::ifstream in(dir.path() / "log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(ApprovalsTest, AutoFolderPassesWithoutAsking) {
  auto automatic = reports;
  // Only this copy changes, not the stored folder: ensure goes by the mode in the folder value it
  // is handed.
  automatic.approval_mode = folder_store::ApprovalMode::automatic;
  EXPECT_TRUE(run_task(runtime, ensure(*files, "chat", automatic, "a.txt", Action::read)));
  EXPECT_TRUE(run_task(runtime, ensure_change(*files, "chat", automatic, "a.xlsx", {"B2: 1 -> 2"})));
  EXPECT_EQ(request_count(), 0u);
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(ApprovalsTest, ConcurrentReadsShareOneQuestionAndAnAllowIsRemembered) {
  // Asked while a question about the same folder and action is open: joined, not asked again, and each
  // that joined gets the one answer; asked after the allow: granted.
  const Key key{"chat", reports.id, Action::read, {}};
  // Drives the service directly first, because only then is it certain that the later calls find
  // the question still open.
  auto first = approval_service->begin(key);
  ASSERT_EQ(first.kind, Approvals::Begun::Kind::new_question);
  std::vector<Approvals::Receiver> joined;
  for (int i = 0; i < 7; ++i) {
    auto again = approval_service->begin(key);
    ASSERT_EQ(again.kind, Approvals::Begun::Kind::joined);
    joined.push_back(std::move(*again.receiver));
  }
  // Opened while the read question is still waiting, so the two must be told apart by action
  // alone.
  auto write = approval_service->begin({"chat", reports.id, Action::write, {}});
  EXPECT_EQ(write.kind, Approvals::Begun::Kind::new_question) << "another action is another question";
  ASSERT_TRUE(approval_service->finish(first.id, true));
  ASSERT_TRUE(approval_service->finish(write.id, false));
  for (auto& receiver : joined)
    EXPECT_EQ(run_task(runtime, receiver.recv(1s)), (std::variant<bool, platform::RecvFailure>(true)));
  EXPECT_EQ(approval_service->begin(key).kind, Approvals::Begun::Kind::granted);
  // Takes back the grant just made; otherwise the reads below would pass without asking the page.
  approval_service->revoke("chat", reports.id);

  // Through the page: however the reads fall around the answer, they are asked once and all go ahead.
  std::vector<std::future<util::Expected<void>>> reads;
  // Some of the eight may join the open question and others may arrive after the allow and find
  // the grant; both ways lead to a single request event.
  for (int i = 0; i < 8; ++i) reads.push_back(read(reports));
  auto request = wait_for_request(1);
  EXPECT_EQ(request["action"], "read");
  EXPECT_EQ(request["folderName"], "Reports");
  EXPECT_EQ(request["folderPath"], "/data/Reports");
  EXPECT_EQ(request["fileName"], "a.txt");
  EXPECT_FALSE(request.contains("changes"));
  std::vector<std::string> keys;
  for (auto& [key, value] : request.items()) keys.push_back(key);
  // The order is compared as well as the names, which relies on the ordered JSON type.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "folderName", "folderPath", "action", "fileName"}));
  ASSERT_TRUE(cmd_resolve_approval(*files, request["id"], Decision::allow));
  for (auto& r : reads) EXPECT_TRUE(r.get());
  EXPECT_EQ(request_count(), 1u);
  // A ninth read, started after the answer, passes on the remembered grant and leaves the count at
  // one.
  EXPECT_TRUE(read(reports).get());
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(ApprovalsTest, AllowingReadsDoesNotAllowWritesOrUploads) {
  auto first = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(1)["id"], Decision::allow));
  ASSERT_TRUE(first.get());
  // The read grant is in place by now, so a second question proves that it does not cover writes.
  auto write = read(reports, Action::write);
  auto request = wait_for_request(2);
  EXPECT_EQ(request["action"], "write");
  ASSERT_TRUE(cmd_resolve_approval(*files, request["id"], Decision::deny));
  EXPECT_EQ(write.get().error().sentence, "permission denied by user");
}

TEST_F(ApprovalsTest, RefusalIsNotRememberedAndRevokeForgetsAnAllow) {
  auto denied = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(1)["id"], Decision::deny));
  EXPECT_EQ(denied.get().error().sentence, "permission denied by user");
  // The same read again: a second request event shows that the refusal left nothing behind that
  // would answer for it.
  auto allowed = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(2)["id"], Decision::allow));
  EXPECT_TRUE(allowed.get());
  (*approval_service).revoke("chat", reports.id);
  // Asks a third time although the second read was allowed, because the grant was revoked in
  // between.
  auto again = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(3)["id"], Decision::allow));
  EXPECT_TRUE(again.get());
}

TEST_F(ApprovalsTest, AlwaysSetsTheFolderToAutoAndLogs) {
  auto pending = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(1)["id"], Decision::always));
  EXPECT_TRUE(pending.get());
  // Looked up in the store, since the fixture's own copy of the folder keeps the mode it was
  // attached with.
  EXPECT_EQ(store->list("chat")->at(0).approval_mode, folder_store::ApprovalMode::automatic);
  EXPECT_NE(log_text().find("set folder id=" + std::to_string(reports.id) + " approval=Auto (always allow)\n"),
            std::string::npos);
}

TEST_F(ApprovalsTest, ChangesAreAskedEveryTimeWithTheirLines) {
  auto first = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(1)["id"], Decision::allow));
  ASSERT_TRUE(first.get());
  // Goes through the unshared kind of question, whose lines must reach the page in the order
  // given.
  auto change = start_task(runtime, ensure_change(*files, "chat", reports, "Book.xlsx", {"B2: 1 -> 2", "C3: x"}));
  auto request = wait_for_request(2);
  EXPECT_EQ(request["action"], "write");
  EXPECT_EQ(request["changes"], nlohmann::json({"B2: 1 -> 2", "C3: x"}));
  ASSERT_TRUE(cmd_resolve_approval(*files, request["id"], Decision::allow));
  EXPECT_TRUE(change.get());
  // The change before it was allowed, for the same file and folder, yet this one must bring up a
  // third question: an allowed change leaves no grant.
  auto second = start_task(runtime, ensure_change(*files, "chat", reports, "Book.xlsx", {"B2: 2 -> 3"}));
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(3)["id"], Decision::deny));
  EXPECT_EQ(second.get().error().sentence, "permission denied by user");
}

TEST_F(ApprovalsTest, UnansweredQuestionTimesOutForAskerAndJoiners) {
  auto asker = read(reports);
  auto id = wait_for_request(1)["id"].get<std::string>();
  // Started only once the first question has been seen, so that it joins that question instead of
  // opening its own.
  auto joiner = read(reports);
  auto timed_out = asker.get();
  // Only the request that asked knows the time ran out; the joined one receives a plain false and
  // reports it as the user's refusal.
  EXPECT_EQ(timed_out.error().sentence, "permission denied: the request timed out");
  EXPECT_EQ(timed_out.error().kind, util::ErrorKind::denied);
  auto joined = joiner.get();
  EXPECT_EQ(joined.error().sentence, "permission denied by user");
  EXPECT_EQ(joined.error().kind, util::ErrorKind::denied);
  {
    std::lock_guard lock(mutex);
    // The notice is sent before the asker's task returns, so it is already recorded when the
    // asker's result has been read.
    ASSERT_EQ(events.back().first, "dalmet-approval-closed");
    EXPECT_EQ(events.back().second, id);
  }
  // The time-out removed the id from the open questions, so a late allow is turned away and grants
  // nothing.
  auto late = cmd_resolve_approval(*files, id, Decision::allow);
  EXPECT_EQ(late.error().sentence, "that question is no longer open");
  EXPECT_EQ(late.error().kind, util::ErrorKind::not_found);
  EXPECT_NE(log_text().find("approval: no answer in time, counting it as a no\n"), std::string::npos);
}

TEST_F(ApprovalsTest, PageThatCannotBeAskedRefuses) {
  // The page is still registered here, so this takes the page's path and does not fall back to a
  // dialog.
  emit_fails = true;
  EXPECT_EQ(read(reports).get().error().sentence, "permission denied: could not ask the user");
  EXPECT_NE(log_text().find("approval: could not ask the page: no window\n"), std::string::npos);
}

TEST_F(ApprovalsTest, BeforeThePageRegistersQuestionsAreNativeDialogs) {
  (*approval_service).set_ui_ready(false);
  // Passes because the dialog hook answers true unless a test changes it.
  EXPECT_TRUE(read(reports).get());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Allow Dalmet to read files in \"Reports\"?");
  EXPECT_EQ(dialogs[0].message, "Dalmet wants to use a file from this folder.\nFile: a.txt");
  EXPECT_EQ(dialogs[0].confirm_label, "Allow");
  EXPECT_EQ(dialogs[0].cancel_label, "Cancel");
  dialog_answer = false;
  EXPECT_EQ(run_task(runtime, ensure_change(*files, "chat", reports, "B.xlsx", {"A1: 1", "A2: 2"})).error().sentence,
            "permission denied by user");
  EXPECT_EQ(dialogs[1].title, "Allow Dalmet to change files in \"Reports\"?");
  // Each change gets its own line, indented by two spaces, below the file name.
  EXPECT_EQ(dialogs[1].message, "Dalmet wants to use a file from this folder.\nFile: B.xlsx\n  A1: 1\n  A2: 2");
  EXPECT_EQ(request_count(), 0u);
}

// Walks one folder through uploads to several destinations, differing by scheme, host or port, and
// checks after each whether a question was needed.
TEST_F(ApprovalsTest, AnUploadPermissionCoversOnlyItsDestination) {
  auto upload = [&](const std::string& destination) {
    return start_task(runtime, ensure(*files, "chat", reports, "a.txt", Action::upload, destination));
  };
  struct Step {
    std::string destination;
    std::optional<Decision> answer;  // none: passes without a question
    bool passes;
  };
  const Step steps[] = {
      {"https://a.example:443", Decision::allow, true}, {"https://a.example:443", std::nullopt, true},
      {"http://a.example:80", Decision::deny, false},   {"https://a.example:8443", Decision::always, true},
      {"https://a.example:8443", std::nullopt, true},   {"https://b.example:443", Decision::deny, false},
      {"http://a.example:80", Decision::allow, true},
  };
  // Goes up only for steps that expect a question, so it ends the loop at 5, and the read and the
  // upload after it are questions 6 and 7.
  std::size_t asked = 0;
  for (const auto& step : steps) {
    auto pending = upload(step.destination);
    if (step.answer) {
      auto request = wait_for_request(++asked);
      EXPECT_EQ(request["action"], "upload") << step.destination;
      EXPECT_EQ(request["destination"], step.destination);
      ASSERT_TRUE(cmd_resolve_approval(*files, request["id"], *step.answer));
    }
    EXPECT_EQ(bool(pending.get()), step.passes) << step.destination;
    // Compared after the request has finished, so a step that should pass unasked is caught if it
    // did put a question to the page.
    EXPECT_EQ(request_count(), asked) << step.destination;
  }
  // No upload was ever said "always" for the folder as a whole.
  EXPECT_EQ(store->list("chat")->at(0).approval_mode, folder_store::ApprovalMode::manual);
  // An "always" was given in the loop, but for an upload it must neither change the folder's mode
  // nor log such a change.
  EXPECT_EQ(log_text().find("approval=Auto"), std::string::npos);
  // An allowed upload lets no read through, nor a read's allow an upload.
  auto reading = read(reports);
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(++asked)["id"], Decision::allow));
  ASSERT_TRUE(reading.get());
  // Uses a destination not seen before, so neither the read just allowed nor the earlier upload
  // grants can answer for it.
  auto other = upload("https://c.example:443");
  ASSERT_TRUE(cmd_resolve_approval(*files, wait_for_request(++asked)["id"], Decision::deny));
  EXPECT_FALSE(other.get());

  (*approval_service).set_ui_ready(false);
  EXPECT_TRUE(upload("https://d.example:443").get());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Allow Dalmet to upload files from \"Reports\"?");
  // The dialog names the destination on a line of its own, so the user sees where the file would
  // go here too.
  EXPECT_EQ(dialogs[0].message,
            "Dalmet wants to use a file from this folder.\nFile: a.txt\nDestination: https://d.example:443");
}

TEST_F(ApprovalsTest, OpenDialogsDoNotStarveOtherTasks) {
  (*approval_service).set_ui_ready(false);
  dialog_answer = std::nullopt;  // the user never closes them
  std::vector<std::future<util::Expected<void>>> waiting;
  for (int i = 0; i < 6; ++i) {
    // Each read gets its own folder and so its own key; reads of one folder would join a single
    // question and open only one dialog.
    auto folder = store->attach("chat", "/data/f" + std::to_string(i)).value();
    waiting.push_back(read(folder));
  }
  // Every read parked at its dialog, so none is still on its way into the services when the fixture goes.
  ASSERT_TRUE(test_support::wait_for([&] {
    // The hook appends to the list from the runtime's tasks, so it is read under the same mutex.
    std::lock_guard lock(mutex);
    return dialogs.size() == waiting.size();
  }));
  // Six open dialogs on a runtime of four workers: other work still runs.
  EXPECT_EQ(run_task(runtime, []() -> platform::Task<int> { co_return 1; }()), 1);
  // A zero wait only looks at the state: all six reads must still be pending, since none of their
  // dialogs was answered.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace local_files::approvals
