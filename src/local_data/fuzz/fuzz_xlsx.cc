// Fuzz input is a worksheet part (or, starting with "PK", a whole package).
#include "local_data/fuzz/fuzz_support.h"

// The input becomes sheet1.xml of a small fixed workbook, so mutations reach the sheet parser
// without having to form a valid zip first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    fuzz::exercise(spreadsheet::open_workbook_bytes(std::move(input)));
    return 0;
  }
  // The fixed parts give the input something to refer to: two shared strings, the second with a
  // rich-text run and phonetic text, and three cell styles, general, the built-in date format 14
  // and a custom elapsed time, so numbers can also be read as dates or durations.
  fuzz::exercise(spreadsheet::open_workbook_bytes(fuzz::stored_zip({
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.xml"/>)"
       R"(<Relationship Id="rId3" Type="x/styles" Target="styles.xml"/></Relationships>)"},
      {"xl/sharedStrings.xml", R"(<sst><si><t>a</t></si><si><r><t>b</t></r><rPh><t>x</t></rPh></si></sst>)"},
      {"xl/styles.xml", R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="[h]:mm"/></numFmts>)"
                        R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>)"},
      {"xl/worksheets/sheet1.xml", input},
  })));
  return 0;
}
