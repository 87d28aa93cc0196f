// The program's log: plain lines appended to one file that users and tests read. The program makes its
// log once at start-up and hands it to its runtime, which every shell and service carries, so that code
// logs to the log it was given; a test or test driver makes its own, in a folder of its own.
//
//   util::Log log(util::kLogPath);
//   log.start();
//   log.write("folder store opened");
#pragma once

#include <filesystem>
#include <string_view>

namespace util {

inline constexpr std::string_view kLogPath = "/tmp/dalmet-desktop.log";

class Log {
 public:
  // A log that keeps nothing, for code run where no one reads a log.
  Log() = default;
  explicit Log(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends one line. The file is opened for every message so that a deleted or rotated log is recreated;
  // any failure is ignored, since logging must never stop the program. Lines written at the same time by
  // several threads stay whole, so a log needs no lock.
  void write(std::string_view message) const;

  // Removes the previous run's log and writes the first line of this run.
  void start() const;

  // Where the lines go; empty for a log that keeps nothing.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace util
