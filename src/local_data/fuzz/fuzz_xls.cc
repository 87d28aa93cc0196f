// Fuzz input is a whole xls file, or, without the compound-file signature, the workbook stream that a
// minimal compound file is built around.
#include <cstring>

#include "local_data/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (!input.starts_with("\xD0\xCF\x11\xE0")) input = spreadsheet::testing::compound_file(std::move(input));
  fuzz::exercise(spreadsheet::open_workbook_bytes(std::move(input)));
  return 0;
}
