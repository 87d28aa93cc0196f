// Fuzz input is content.xml (or, starting with "PK", a whole package).
#include "local_data/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    fuzz::exercise(spreadsheet::open_workbook_bytes(std::move(input)));
    return 0;
  }
  fuzz::exercise(spreadsheet::open_workbook_bytes(
      fuzz::stored_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", input}})));
  return 0;
}
