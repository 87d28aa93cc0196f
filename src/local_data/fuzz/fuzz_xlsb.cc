// Fuzz input is a worksheet part of binary records (or, starting with "PK", a whole package).
#include "local_data/fuzz/fuzz_support.h"

namespace {

// Text as the binary parts hold it: a count of characters, not bytes, then two bytes per
// character. "rId1" gives the count 4 and 8 bytes. The zero high byte is right for ASCII only.
std::string wide(const std::string& ascii) {
  std::string out;
  fuzz::put32(out, static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) out += c, out += '\0';
  return out;
}

// Type and size are written seven bits at a time, low bits first, with the top bit set while more
// follow. Type 153 becomes 99 01 in hex, and a size of 300 becomes AC 02.
std::string record(std::uint32_t type, const std::string& data) {
  std::string out;
  out += static_cast<char>((type & 0x7F) | (type > 0x7F ? 0x80 : 0));
  if (type > 0x7F) out += static_cast<char>(type >> 7);
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  // Runs at least once, since an empty record still needs its size byte 0.
  do {
    out += static_cast<char>((size & 0x7F) | (size > 0x7F ? 0x80 : 0));
    size >>= 7;
  } while (size > 0);
  return out + data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    fuzz::exercise(spreadsheet::open_workbook_bytes(std::move(input)));
    return 0;
  }
  std::string sheet_record(8, '\0');
  // The id must equal the one in the relationships part, which leads to the sheet holding the
  // input.
  sheet_record += wide("rId1") + wide("S");
  std::string strings = record(19, std::string(1, '\0') + wide("shared"));
  fuzz::exercise(spreadsheet::open_workbook_bytes(fuzz::stored_zip({
      {"xl/workbook.bin", record(153, std::string(4, '\0')) + record(156, sheet_record)},
      {"xl/_rels/workbook.bin.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.bin"/>)"
       R"(<Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.bin"/></Relationships>)"},
      {"xl/sharedStrings.bin", strings},
      {"xl/worksheets/sheet1.bin", input},
  })));
  return 0;
}
