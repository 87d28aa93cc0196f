// The program's one log: plain lines appended to a fixed file that users and tests read.
#pragma once

#include <filesystem>
#include <string_view>

namespace util {

inline constexpr std::string_view kLogPath = "/tmp/dalmet-desktop.log";

// Appends one line. The file is opened for every message so that a deleted or rotated log is recreated;
// any failure is ignored, since logging must never stop the program.
void log(std::string_view message);

// Removes the previous run's log and writes the first line of this run.
void start_log();

// Where the log is written now.
std::filesystem::path log_path();

// Sends the log elsewhere; the test drivers use it so that parallel runs do not mix their lines.
void set_log_path(std::filesystem::path path);

}  // namespace util
