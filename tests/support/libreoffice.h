// LibreOffice headless as the outside judge of workbooks: tests convert with it where it is installed and
// skip where it is not (it is not part of the build's dependencies).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace test_support {

inline bool libreoffice_installed() { return std::system("command -v soffice >/dev/null 2>&1") == 0; }

// Under CI (CI=true) the test command installs LibreOffice, so there a missing LibreOffice is a fault of
// the machine's set-up and fails the tests that need it instead of leaving their checks out unseen.
inline bool libreoffice_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace test_support

// Ends the test where LibreOffice is not installed: skipped, or failed where it is required.
#define SKIP_WITHOUT_LIBREOFFICE()                                                                   \
  do {                                                                                               \
    if (!::test_support::libreoffice_installed()) {                                                  \
      if (::test_support::libreoffice_required()) FAIL() << "LibreOffice is not installed under CI"; \
      GTEST_SKIP() << "LibreOffice is not installed";                                                \
    }                                                                                                \
  } while (false)

namespace test_support {

// The workbook `bytes` (a file named book.{extension}) converted by LibreOffice (`to` as for --convert-to,
// such as "csv", "xlsx" or "csv:Text - txt - csv (StarCalc):44,34,76"), or nothing when it could not
// convert it. Each conversion runs with a profile of its own, so conversions may run side by side.
inline std::optional<std::string> libreoffice_convert(std::string_view bytes, std::string_view extension,
                                                      std::string_view to) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "out");
  const std::string input = "book." + std::string(extension);
  std::ofstream(dir.path() / input, std::ios::binary) << bytes;
  const std::string command = "cd '" + dir.str() + "' && HOME='" + dir.str() +
                              "' timeout 120 soffice --headless --norestore --convert-to '" + std::string(to) +
                              "' --outdir out " + input + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const auto output = dir.path() / "out" / ("book." + std::string(to.substr(0, to.find(':'))));
  if (!std::filesystem::exists(output)) return std::nullopt;
  return slurp(output);
}

}  // namespace test_support
