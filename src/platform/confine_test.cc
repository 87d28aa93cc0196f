#include "platform/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What a confined thread reaches, judged by the folders themselves: a link inside the readable folder
// that leads out (there before, or put there later), a name outside, and a write where only reading is
// allowed are all refused; the readable and writable folders work as given.
TEST(Confine, AThreadReachesOnlyItsFolders) {
  if (!platform::confine::available()) GTEST_SKIP() << "this kernel cannot confine threads";
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "in" / "sub");
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "scratch");
  std::ofstream(dir.path() / "in" / "sub" / "a.csv") << "inside";
  std::ofstream(dir.path() / "out" / "a.csv") << "SECRET";
  fs::create_directory_symlink("../out", dir.path() / "in" / "link");

  platform::Fd in(::open(dir.str("in").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  platform::Fd scratch(::open(dir.str("scratch").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string path;
    int flags;
    bool reached;
  };
  const std::vector<Case> cases = {
      {dir.str("in/sub/a.csv"), O_RDONLY, true},
      {dir.str("in/sub"), O_RDONLY | O_DIRECTORY, true},
      {dir.str("in/link/a.csv"), O_RDONLY, false},
      {dir.str("in/../out/a.csv"), O_RDONLY, false},
      {dir.str("out/a.csv"), O_RDONLY, false},
      {dir.str("in/sub/a.csv"), O_WRONLY, false},
      {dir.str("in/new.csv"), O_WRONLY | O_CREAT, false},
      {dir.str("scratch/spill.tmp"), O_RDWR | O_CREAT, true},
  };
  std::vector<int> reached(cases.size(), -1);
  std::string swapped_read;
  std::promise<void> cases_done, swapped;
  std::thread confined([&] {
    const int readable[] = {in.get()};
    const int writable[] = {scratch.get()};
    if (!platform::confine::thread_to(readable, writable)) {
      reached.clear();
      cases_done.set_value();
      return;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      platform::Fd fd(::open(cases[i].path.c_str(), cases[i].flags | O_CLOEXEC, 0600));
      reached[i] = fd ? 1 : 0;
    }
    // The folder swapped for a link (by another thread) after the confinement began leads nowhere either.
    cases_done.set_value();
    swapped.get_future().wait();
    platform::Fd fd(::open(dir.str("in/sub/a.csv").c_str(), O_RDONLY | O_CLOEXEC));
    swapped_read = fd ? "reached" : "refused";
  });
  cases_done.get_future().wait();
  fs::rename(dir.path() / "in" / "sub", dir.path() / "in" / "moved");
  fs::create_directory_symlink("../out", dir.path() / "in" / "sub");
  swapped.set_value();
  confined.join();
  ASSERT_EQ(reached.size(), cases.size()) << "the thread could not be confined";
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reached[i], cases[i].reached ? 1 : 0) << cases[i].path;
  EXPECT_EQ(swapped_read, "refused");

  // The rest of the process is not confined.
  platform::Fd outside(::open(dir.str("out/a.csv").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(outside);
}

}  // namespace
