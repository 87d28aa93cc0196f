#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <stdexcept>

#include "platform/app_dirs.h"
#include "platform/fd.h"
#include "platform/headless_shell.h"
#include "platform/job_lane.h"
#include "platform/oneshot.h"
#include "platform/single_instance.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::RecvFailure;

using test_support::run_task;

// A file is read whole up to the limit and refused past it: by its measured size before a byte is read,
// and by what was read for one that claims less than it holds (a pipe, a device that never ends).
TEST(ReadAll, WholeWithinTheLimitAndRefusedPastIt) {
  test_support::TempDir dir;
  const std::string large(200'000, 'x');
  struct Case {
    std::string content;
    std::uint64_t limit;
    std::optional<std::uint64_t> refused_at;
  } cases[] = {{"", 0, std::nullopt},
               {"abc", 3, std::nullopt},
               {"abcd", 3, 4},
               {large, large.size(), std::nullopt},
               {large, large.size() - 1, large.size()}};
  for (const auto& c : cases) {
    dir.write("file", c.content);
    platform::Fd file(::open(dir.str("file").c_str(), O_RDONLY | O_CLOEXEC));
    auto read = platform::read_all(file.get(), c.limit);
    if (c.refused_at) {
      ASSERT_FALSE(read) << c.content.size();
      EXPECT_EQ(read.error().error, EFBIG);
      EXPECT_EQ(read.error().size, *c.refused_at);
    } else {
      ASSERT_TRUE(read) << c.content.size();
      EXPECT_EQ(*read, c.content);
    }
  }

  platform::Fd zeros(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  auto endless = platform::read_all(zeros.get(), 100'000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().error, EFBIG);
  EXPECT_GT(endless.error().size, 100'000u);

  for (const std::size_t sent : {std::size_t{5}, std::size_t{50'000}}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::Fd in(ends[0]), out(ends[1]);
    ASSERT_EQ(platform::write_all(out.get(), std::string(sent, 'p')), 0);
    out.reset();
    auto piped = platform::read_all(in.get(), 1'000);
    EXPECT_EQ(piped.has_value(), sent <= 1'000) << sent;
    if (!piped) {
      EXPECT_EQ(piped.error().error, EFBIG);
    }
  }

  platform::Fd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto refused = platform::read_all(folder.get(), 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, EISDIR);
}

TEST(OneShot, DeliversValueClosesOnDropAndTimesOut) {
  platform::Runtime rt(2, 2);
  {
    auto [tx, rx] = platform::OneShot<int>::make();
    std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      tx.send(7);
    }).detach();
    auto got = run_task(rt, rx.recv(5s));
    EXPECT_EQ(std::get<int>(got), 7);
  }
  {
    auto [tx, rx] = platform::OneShot<int>::make();
    tx.send(1);  // sent before anyone waits
    EXPECT_EQ(std::get<int>(run_task(rt, rx.recv())), 1);
  }
  {
    auto [tx, rx] = platform::OneShot<int>::make();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(std::get<RecvFailure>(run_task(rt, rx.recv())), RecvFailure::closed);
  }
  {
    auto [tx, rx] = platform::OneShot<int>::make();
    EXPECT_EQ(std::get<RecvFailure>(run_task(rt, rx.recv(30ms))), RecvFailure::timed_out);
    tx.send(3);  // a late answer is harmless
  }
}

TEST(Runtime, BlockingJobReturnsValueOrDescribesFailure) {
  platform::Runtime rt(1, 2);
  auto ok = run_task(rt, rt.blocking([] { return 41 + 1; }));
  EXPECT_EQ(ok.value(), 42);
  auto failed = run_task(rt, rt.blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  EXPECT_EQ(failed.error().sentence, "disk on fire");
  EXPECT_EQ(failed.error().kind, util::ErrorKind::io);
}

// A lane holds at most its places, running and waiting: a place dropped unused and a job that throws give
// theirs back, and the jobs in the lane leave the blocking pool free.
TEST(JobLane, PlacesAreBoundedAndGivenBack) {
  platform::Runtime rt(1, 1);
  platform::JobLane lane(1, 1);
  auto first = lane.take_place();
  auto second = lane.take_place();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(lane.take_place());
  second.reset();
  auto third = lane.take_place();
  ASSERT_TRUE(third);

  std::promise<void> release;
  auto released = release.get_future().share();
  auto holding = [released] {
    released.wait();
    return 1;
  };
  auto running = test_support::start_task(rt, lane.run(std::move(*first), holding));
  auto throwing = []() -> int { throw std::runtime_error("boom"); };
  auto waiting = test_support::start_task(rt, lane.run(std::move(*third), throwing));
  EXPECT_EQ(run_task(rt, rt.blocking([] { return 2; })).value(), 2);
  EXPECT_FALSE(lane.take_place());
  release.set_value();
  EXPECT_EQ(running.get().value(), 1);
  EXPECT_EQ(waiting.get().error().sentence, "boom");
  EXPECT_EQ(lane.taken(), 0u);
}

TEST(Runtime, BlockingJobsDoNotStarveTheWorker) {
  // One worker thread: while a blocking job holds the pool, other tasks still run.
  platform::Runtime rt(1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<int> slow_done;
  rt.spawn([](platform::Runtime& rt, std::shared_future<void> gate, std::promise<int>& done) -> platform::Task<void> {
    auto job = [gate] {
      gate.wait();
      return 1;
    };
    auto r = co_await rt.blocking(job);
    done.set_value(*r);
  }(rt, gate, slow_done));
  EXPECT_EQ(run_task(rt, []() -> platform::Task<int> { co_return 5; }()), 5);
  release.set_value();
  EXPECT_EQ(slow_done.get_future().get(), 1);
}

TEST(HeadlessShell, DialogRunsOnMainThreadAndIsAwaitedWithoutBlockingWorkers) {
  platform::Runtime rt(1, 1);
  std::thread::id dialog_thread;
  platform::HeadlessShell::Hooks hooks;
  hooks.dialog = [&](const platform::MessageDialog& d) -> std::optional<bool> {
    dialog_thread = std::this_thread::get_id();
    EXPECT_EQ(d.title, "t");
    return true;
  };
  platform::HeadlessShell shell(rt, hooks);
  std::thread::id main_id;
  shell.run_on_main_and_wait([&] { main_id = std::this_thread::get_id(); });
  EXPECT_TRUE(run_task(rt, platform::ask_message_dialog(shell, {"t", "m", "Allow", "Cancel"})));
  EXPECT_EQ(dialog_thread, main_id);
}

TEST(HeadlessShell, PickerAnswersCancelsOrCannotBeShown) {
  platform::Runtime rt(1, 1);
  std::vector<std::optional<std::optional<std::string>>> answers = {std::optional<std::string>("/x"),
                                                                    std::optional<std::string>(), std::nullopt};
  size_t next = 0;
  platform::HeadlessShell::Hooks hooks;
  hooks.pick = [&] { return answers.at(next++); };
  platform::HeadlessShell shell(rt, hooks);
  auto picked = run_task(rt, platform::ask_folder(shell));
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ(**picked, "/x");
  auto cancelled = run_task(rt, platform::ask_folder(shell));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_FALSE(run_task(rt, platform::ask_folder(shell)));
}

}  // namespace

namespace {

// The shared log name is this user's unless someone else holds it; then the log goes to the user's own
// state folder, made private.
TEST(LogFile, TheSharedNameUnlessAnotherUserHoldsIt) {
  test_support::TempDir dir;
  std::optional<std::filesystem::path> state = dir.path() / "state" / "app.dalmet.desktop";
  auto shared = dir.path() / "dalmet-desktop.log";
  auto own = *state / "dalmet-desktop.log";
  struct Case {
    std::string name;
    std::function<bool()> plant;  // false: the case cannot be made here
    std::filesystem::path expected;
  } cases[] = {
      {"nothing there yet", [] { return true; }, shared},
      {"this user's file", [&] { return dir.write("dalmet-desktop.log", "earlier run\n"), true; }, shared},
      {"another user's file",
       [&] {
         dir.write("dalmet-desktop.log", "");
         return ::geteuid() == 0 && ::chown(shared.c_str(), 65534, 65534) == 0;
       },
       own},
      {"a link", [&] { return ::symlink("/etc/passwd", shared.c_str()) == 0; }, own},
      {"a folder", [&] { return std::filesystem::create_directory(shared); }, own},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(shared);
    std::filesystem::remove_all(dir.path() / "state");
    if (!c.plant()) {
      std::cerr << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(platform::log_file(shared, state), c.expected) << c.name;
    if (c.expected == own) {
      struct stat info;
      ASSERT_EQ(::stat(state->c_str(), &info), 0) << c.name;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << c.name;
    }
  }
  // Without a state folder there is nowhere else: the shared name it is, and nothing gets logged.
  EXPECT_EQ(platform::log_file(shared, std::nullopt), shared);
}

// The first claim of a folder holds it; a later one asks the first to raise its window, handing over its
// startup notification id without anything that is not printable, and is told the request was taken.
// Each open descriptor with what it leads to; the listing's own descriptor is among them.
std::set<std::pair<int, std::string>> open_descriptors() {
  std::set<std::pair<int, std::string>> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fds.emplace(std::stoi(entry.path().filename().string()), std::filesystem::read_symlink(entry.path(), error));
  }
  return fds;
}

TEST(SingleInstance, ALaterStartRaisesTheFirstAndEnds) {
  test_support::TempDir dir;
  auto folder = dir.path() / "data";
  auto before = open_descriptors();
  auto first = platform::single_instance::claim(folder, "");
  auto* holder = std::get_if<platform::single_instance::FirstCopy>(&first);
  ASSERT_TRUE(holder);
  std::promise<std::string> raised;
  holder->listen([&raised](std::string id) { raised.set_value(std::move(id)); });

  auto later = platform::single_instance::claim(folder, "launcher-42_TIME1234\n\x1b[2Jmore");
  auto* other = std::get_if<platform::single_instance::OtherCopy>(&later);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->raised) << other->failure;
  auto id = raised.get_future();
  ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(id.get(), "launcher-42_TIME1234[2Jmore");

  // Neither the lock nor the socket reaches a program the copy starts: a browser left running must not
  // keep the lock after the copy has ended.
  int held = 0;
  for (const auto& [fd, target] : open_descriptors()) {
    if (before.contains({fd, target})) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed by now
    ++held;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(held, 2);  // the lock and the socket, and perhaps the answered connection a moment longer
}

// A copy that ended leaves its lock free and its socket behind; the next start is the first copy again.
TEST(SingleInstance, TheLockEndsWithItsHolder) {
  test_support::TempDir dir;
  auto folder = dir.path() / "data";
  {
    auto first = platform::single_instance::claim(folder, "");
    ASSERT_TRUE(std::holds_alternative<platform::single_instance::FirstCopy>(first));
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "instance.sock"));
  auto again = platform::single_instance::claim(folder, "");
  EXPECT_TRUE(std::holds_alternative<platform::single_instance::FirstCopy>(again));
}

}  // namespace
