// The program's log: plain lines appended to one file that users and tests read. The program makes its
// log once at start-up and hands it to its runtime, which every shell and service carries, so that code
// logs to the log it was given; a test or test driver makes its own, in a folder of its own.
//
//   util::Log log(util::kLogPath);
//   log.start();
//   log.write("folder store opened");
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/clock.h"

namespace util {

inline constexpr std::string_view kLogPath = "/tmp/dalmet-desktop.log";
// A log that reaches this size is moved aside to its name with ".1" (replacing the one there) and begun
// anew, so the two files together stay under twice this. A busy day writes well under a megabyte.
inline constexpr std::uint64_t kLogSizeLimit = 16ull * 1024 * 1024;

class Log {
 public:
  // A log that keeps nothing, for code run where no one reads a log.
  Log() = default;
  explicit Log(std::filesystem::path path, std::uint64_t size_limit = kLogSizeLimit)
      : path_(std::move(path)), size_limit_(size_limit) {}

  // Appends one line. The file is opened for every message so that a deleted or rotated log is recreated;
  // any failure is ignored, since logging must never stop the program. Lines written at the same time by
  // several threads stay whole, so a log needs no lock.
  void write(std::string_view message) const;

  // Removes the previous run's log (both files) and writes the first line of this run.
  void start() const;

  // Where the lines go; empty for a log that keeps nothing.
  const std::filesystem::path& path() const { return path_; }
  // Where the older lines go once the log reached its size limit.
  std::filesystem::path older_path() const;

 private:
  std::filesystem::path path_;
  std::uint64_t size_limit_ = kLogSizeLimit;
};

// Lines that anyone may cause at will (a stranger's connections to a loopback port), at most `lines` of
// them per `interval`. The rest are counted, and the first line after an interval that left some out is
// preceded by one that says how many: "{what}: {n} left out in 60 s". The intervals are measured on `clock`.
// Any thread may write.
class LimitedLines {
 public:
  LimitedLines(Log log, std::string what, std::size_t lines, Clock::Duration interval,
               const Clock& clock = system_clock());
  ~LimitedLines();
  LimitedLines(const LimitedLines&) = delete;
  LimitedLines& operator=(const LimitedLines&) = delete;

  void write(std::string_view message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace util
