/*
 * Checks the spreadsheet reader from the outside, through `open_workbook`, `open_workbook_bytes`
 * and `read_sheet`. Saved fixtures are reduced to plain text summaries, so that one workbook can
 * be compared across formats whose cells are stored differently. Other tests assemble small
 * packages or xls streams by hand, to reach limits, damage and encodings that ordinary writers do
 * not produce, and compare the exact wording of many refusals. The last tests write workbooks with
 * libxlsxwriter, and one has LibreOffice convert its workbook to xls and ods.
 */
#include "spreadsheet/workbook_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "spreadsheet/package_parts.h"
#include "tests/support/libreoffice.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/workbook_bytes.h"
#include "util/xml_depth.h"

namespace spreadsheet {
namespace {

namespace fs = std::filesystem;

// Real workbooks saved by other programs, kept in the repository beside their licence.
fs::path fixtures() { return fs::path(DALMET_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets"; }

// A cell as text that does not depend on how a format stores it (integer or float, serial precision).
std::string canonical(const Value& v) {
  // An integer 42 and a float 42.0 both become "n:42", so it does not matter which of the two a
  // format stores. From ten digits on the two would differ, since 1234567890 as a float prints in
  // scientific notation.
  switch (v.kind) {
    case Kind::Empty: return "";
    case Kind::Int: return "n:" + std::to_string(v.integer);
    case Kind::Float: {
      char buf[64];
      // Nine significant digits drop the last bits, in which the same number may differ after
      // passing through another format.
      std::snprintf(buf, sizeof buf, "n:%.9g", v.number);
      return buf;
    }
    case Kind::DateTime: {
      // A value that has no calendar moment is an elapsed time, so a serial of 1.5 under such a
      // style becomes "dur:1.5".
      if (auto when = v.date_time()) return "d:" + when->to_text();
      char buf[64];
      std::snprintf(buf, sizeof buf, "dur:%.9g", v.number);
      return buf;
    }
    // The number in front is the kind's place in the enumeration: the expectations below write
    // "3:" for a text, "4:" for a boolean and "7:" for an ISO duration, and reordering `Kind`
    // would change them.
    default: return std::to_string(static_cast<int>(v.kind)) + ":" + v.text_form();
  }
}

// What a sheet amounts to once the storage of its format is left out. The defaulted comparison
// takes in every member, so anything added here also has to agree between formats.
struct SheetSummary {
  Visibility visibility;
  std::optional<std::string> failure;
  Position origin;
  std::vector<std::string> cells;
  std::map<std::string, std::string> formulas;
  bool operator==(const SheetSummary&) const = default;
};

// Reads every sheet of the book and keys the results by name, so that the order of sheets does not
// count. Very hidden is folded into hidden, so the comparison does not rest on a format telling
// the two apart.
std::map<std::string, SheetSummary> summary(Workbook& book) {
  std::map<std::string, SheetSummary> out;
  for (const auto& sheet : book.sheets()) {
    SheetSummary s{sheet.visibility == Visibility::VeryHidden ? Visibility::Hidden : sheet.visibility, {}, {}, {}, {}};
    auto content = book.read_sheet(sheet.name);
    // A sheet that cannot be read keeps its reason as part of the summary; origin, cells and
    // formulas then stay at their defaults.
    if (!content) {
      s.failure = content.error().sentence;
    } else {
      s.origin = content->values.origin;
      // Row by row, with an empty cell kept as "", so that each value holds its place in the list.
      for (const auto& row : content->values.rows)
        for (const auto& v : row) s.cells.push_back(canonical(v));
      // Keyed by cell name, since formats may hold the same formulas in a different order.
      for (const auto& f : content->formulas) s.formulas[cell_name(f.at)] = f.text;
    }
    out[sheet.name] = s;
  }
  return out;
}

// The first format of each case is summarised as the reference, and every later one must match it
// sheet by sheet.
TEST(Fixtures, TheSameWorkbookReadsAlikeInEveryFormat) {
  struct Case {
    const char* base;
    std::vector<const char*> formats;
  };
  // The order within a case matters: each list starts with xlsx, which makes that file the
  // reference for the others.
  const Case cases[] = {
      {"any_sheets", {"xlsx", "xlsb", "xls"}},      {"date", {"xlsx", "xlsb", "xls"}},
      {"date_1904", {"xlsx", "xlsb", "xls"}},       {"issues", {"xlsx", "xls", "ods", "xlsb"}},
      {"issue127", {"xlsx", "xlsb", "xls", "ods"}},
  };
  for (const auto& c : cases) {
    std::optional<std::map<std::string, SheetSummary>> first;
    for (const char* format : c.formats) {
      const auto file = fixtures() / (std::string(c.base) + "." + format);
      auto book = open_workbook(file);
      ASSERT_TRUE(book) << file << ": " << book.error();
      auto got = summary(**book);
      if (!first) {
        first = got;
        continue;
      }
      EXPECT_GE(got.size(), first->size() - 1) << file;  // issues.xls was saved without its last sheet
      // The loop goes over the later file's sheets, so one that only the reference has is skipped,
      // while one that the reference lacks fails the test.
      for (const auto& [name, sheet] : got) {
        // Has to stop the test, since `at` below would throw for a name that is not there.
        ASSERT_TRUE(first->contains(name)) << file << " sheet " << name;
        if (first->at(name).failure) continue;  // chart sheets are plain empty tables in ods
        EXPECT_EQ(sheet, first->at(name)) << file << " sheet " << name;
      }
    }
  }
}

// A span stored under a time style is a moment when the style shows a time of day, however long the span
// (a date and time shown as its time alone), and a duration when the style counts elapsed hours. An
// OpenDocument time value is a duration in ISO 8601 and reads as that text, whatever its style.
TEST(Fixtures, TimeStylesDecideBetweenMomentAndDuration) {
  // Both files hold the same four spans. The first is serial 45322.25, and 45322 * 24 + 6 gives
  // the 1087734 hours of the ods text; 1.5 days are 36 hours and 0.25 days are 6. In the xlsx the
  // third and fourth cells hold the same span, and only their styles make one a moment and the
  // other a duration.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"xlsx", {"d:2024-01-31 06:00:00", "dur:1.5", "d:1899-12-31 06:00:00", "dur:0.25"}},
      {"ods", {"7:PT1087734H00M00S", "7:PT36H00M00S", "7:PT06H00M00S", "7:PT06H00M00S"}},
  };
  for (const auto& [format, expected] : cases) {
    auto book = open_workbook(fixtures() / (std::string("time_styles.") + format));
    ASSERT_TRUE(book) << format;
    auto sheet = (*book)->read_sheet("S");
    ASSERT_TRUE(sheet) << format;
    std::vector<std::string> cells;
    // `at` throws on an empty grid, which fails the test where plain indexing would be undefined.
    for (const auto& v : sheet->values.rows.at(0)) cells.push_back(canonical(v));
    EXPECT_EQ(cells, expected) << format;
  }
}

TEST(Fixtures, DefinedNamesReadAlike) {
  for (const char* format : {"xlsx", "xls", "ods", "xlsb"}) {
    auto book = open_workbook(fixtures() / (std::string("issues.") + format));
    ASSERT_TRUE(book);
    std::map<std::string, std::string> names;
    // A later entry of the same name replaces an earlier one here, even when the two are local to
    // different sheets.
    for (const auto& n : (*book)->defined_names()) names[n.name] = n.refers_to;
    // Indexing a missing name yields an empty text, so a name that was not read shows up as a
    // failed comparison. The four formats have to agree on one notation, sheet then "!" then
    // absolute cells, with no leading "=".
    EXPECT_EQ(names["MyDataTypes"], "datatypes!$A$1:$A$6") << format;
    EXPECT_EQ(names["OneRange"], "Sheet1!$A$1") << format;
  }
}

TEST(Fixtures, MergedRegionsFormulasAndTables) {
  // Zero-based first row, first column, last row, last column: these are A1:B1, A2:A4 and B2:D4.
  // The comparison is of whole vectors, so the order of the regions counts too.
  std::vector<Region> want = {{0, 0, 0, 1}, {1, 0, 3, 0}, {1, 1, 3, 3}};
  for (const char* format : {"xlsx", "xls"}) {
    auto book = open_workbook(fixtures() / (std::string("merge_cells.") + format));
    ASSERT_TRUE(book);
    EXPECT_EQ((*book)->read_sheet("Sheet1")->merged, want) << format;
  }

  auto shared = open_workbook(fixtures() / "shared_formula_simple.xlsx");
  ASSERT_TRUE(shared);
  std::vector<std::string> formulas;
  // Held in a variable so that the formulas walked below stay alive for the whole loop.
  const auto shared_sheet = (*shared)->read_sheet("Sheet1");
  for (const auto& f : shared_sheet->formulas) formulas.push_back(cell_name(f.at) + "=" + f.text);
  // The formula of B1 is repeated down the column, and each cell must give it already moved to its
  // own row: A1*2 in B1 becomes A3*2 in B3.
  EXPECT_EQ(formulas, (std::vector<std::string>{"B1=A1*2", "B2=A2*2", "B3=A3*2"}));

  auto xls = open_workbook(fixtures() / "xls_formula.xls");
  ASSERT_TRUE(xls);
  // The list is used again, and what the shared formulas left in it would spoil the next
  // comparison.
  formulas.clear();
  const auto xls_sheet = (*xls)->read_sheet("Sheet1");
  for (const auto& f : xls_sheet->formulas) formulas.push_back(cell_name(f.at) + "=" + f.text);
  // References to another sheet have to come out with that sheet's name, on either side of an
  // operator.
  EXPECT_EQ(formulas, (std::vector<std::string>{"A2=A1*2", "A3=2*Sheet2!A1", "A4=A1+Sheet2!A1"}));

  auto tables = open_workbook(fixtures() / "table-multiple.xlsx");
  ASSERT_TRUE(tables);
  auto objects = (*tables)->table_objects();
  ASSERT_TRUE(objects);
  std::map<std::string, std::string> found;
  // Rows are zero-based inside, hence the + 1. Sales_Bob starts at row 7, index 6; one header row
  // puts its data at index 7, which prints as row 8. The data area is dereferenced unchecked, so
  // each table in the fixture needs at least one row below its headers.
  for (const auto& t : *objects)
    found[t.name] = t.sheet + "!" + cell_name({t.ref.first_row, t.ref.first_col}) + ":" +
                    cell_name({t.ref.last_row, t.ref.last_col}) + " data from row " +
                    std::to_string(t.data_area()->first_row + 1);
  EXPECT_EQ(found["Inventory"], "Sheet1!A1:C5 data from row 2");
  EXPECT_EQ(found["Sales_Bob"], "Sheet3!A7:B11 data from row 8");
  // `open_workbook_package` sends xlsm and xlsx to the same reader, so telling the two apart is
  // left to that reader.
  EXPECT_EQ((*open_workbook(fixtures() / "vba.xlsm"))->format(), Format::Xlsm);
}

TEST(Fixtures, CachedResultsAndErrorsAreRead) {
  auto book = open_workbook(fixtures() / "errors.xlsx");
  ASSERT_TRUE(book);
  auto sheet = (*book)->read_sheet("Feuil1");
  ASSERT_TRUE(sheet);
  std::vector<std::string> texts;
  // Every row of a grid is equally wide, so `row[0]` exists whenever there is a row at all.
  for (const auto& row : sheet->values.rows) texts.push_back(row[0].text_form());
  EXPECT_EQ(texts, (std::vector<std::string>{"#DIV/0!", "#NAME?", "#VALUE!", "#NULL!", "#REF!", "#NUM!", "#N/A"}));
}

// The edge cases below need parts no writer would make.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& parts) {
  return testing::stored_zip(parts);
}

// The smallest package these tests read as an xlsx: one sheet named S, tied by rId1 to its part.
// `sheet_xml` goes in byte for byte, so it may be malformed or in another encoding.
std::string minimal_xlsx(const std::string& sheet_xml) {
  return zip_bytes({
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet_xml},
  });
}

// `levels` elements, each inside the one before.
std::string nested_cells(std::size_t levels) {
  std::string xml;
  // Two levels give two opening tags followed by two closing ones: the XML is well formed, and
  // only its depth can be the reason to refuse it.
  for (std::size_t i = 0; i < levels; ++i) xml += "<sheetData>";
  for (std::size_t i = 0; i < levels; ++i) xml += "</sheetData>";
  return xml;
}

// Each case must be refused when its sheet is read, with a reason that names the problem.
TEST(HostileFiles, AreRefusedWithAReasonInsteadOfExhaustingTheMachine) {
  struct Case {
    const char* what;
    std::string sheet_xml;
    const char* reason;
  };
  // A1 to XFD1048576 spans 1048576 * 16384 = 17179869184 cells. Ending at column P leaves 16 *
  // 1048576 = 16777216, exactly the cell limit, so that case passes the first check and meets the
  // one for sparse grids: two values allow 128 cells, and the free size is 1048576. In the last
  // case the worksheet element is a level of its own, which takes the nested ones past the depth
  // allowed.
  const Case cases[] = {
      {"two cells spanning the whole sheet",
       R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
       R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row></sheetData></worksheet>)",
       "the sheet would expand to 17179869184 cells, more than the 16777216 a sheet may hold here"},
      {"two cells far apart, within the cell limit but nearly all empty",
       R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
       R"(<row r="1048576"><c r="P1048576"><v>2</v></c></row></sheetData></worksheet>)",
       "the sheet's 2 values are spread over 16777216 cells, too sparse a sheet to expand"},
      {"a document type declaration",
       R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><worksheet><sheetData><row><c t="inlineStr"><is><t>&e;</t></is></c></row></sheetData></worksheet>)",
       "the XML holds a document type declaration"},
      {"a cell beyond the last column",
       R"(<worksheet><sheetData><row r="1"><c r="XFE1"><v>1</v></c></row></sheetData></worksheet>)",
       "a cell has the invalid reference XFE1"},
      {"broken XML", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></row>)", "malformed XML at line 1"},
      {"elements nested past the depth every reader allows",
       "<worksheet>" + nested_cells(util::kLargestXmlDepth) + "</worksheet>",
       "its elements nest deeper than 4096 levels"},
  };
  for (const auto& c : cases) {
    // Opening must succeed even for these sheets, since the sheet part is not parsed until
    // `read_sheet`.
    auto book = open_workbook_bytes(minimal_xlsx(c.sheet_xml));
    ASSERT_TRUE(book) << c.what << ": " << book.error();
    auto sheet = (*book)->read_sheet("S");
    ASSERT_FALSE(sheet) << c.what;
    EXPECT_TRUE(sheet.error().sentence.starts_with(c.reason)) << c.what << ": " << sheet.error();
  }
}

// Worksheets are read by the fast scanner when they are UTF-8 and by the general reader otherwise; a
// sheet reads as its text in every encoding it may declare, and an encoding no reader knows is refused.
TEST(Xlsx, SheetsInOtherEncodingsReadAsTheirText) {
  // Puts the bytes of `word` into the cell as they are; whether they fit the declared encoding is
  // up to the caller.
  const auto sheet = [](const std::string& declaration, const std::string& word) {
    return declaration + R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>)" + word +
           "</t></is></c></row></sheetData></worksheet>";
  };
  std::string utf16;
  // Each byte followed by a zero byte is little-endian UTF-16 for the characters up to U+00FF: E9
  // becomes E9 00, which is U+00E9. Characters beyond that range could not be written this way.
  for (unsigned char c : sheet("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "caf\xE9")) {
    utf16 += static_cast<char>(c);
    utf16 += '\0';
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UTF-8", sheet("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "caf\xC3\xA9")},
      {"ISO-8859-1", sheet("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xE9")},
      {"UTF-16 with its byte-order mark", "\xFF\xFE" + utf16},
  };
  // The last letter is stored as C3 A9, as E9 and as E9 00; each has to come back as the UTF-8
  // pair C3 A9.
  for (const auto& [encoding, xml] : cases) {
    auto book = open_workbook_bytes(minimal_xlsx(xml));
    ASSERT_TRUE(book) << encoding << ": " << book.error();
    auto content = (*book)->read_sheet("S");
    ASSERT_TRUE(content) << encoding << ": " << content.error();
    EXPECT_EQ(content->values.rows.at(0).at(0).text(), "caf\xC3\xA9") << encoding;
  }
  // Opening still works, because the unknown encoding is declared in the sheet part alone; reading
  // that sheet has to fail.
  auto unknown = open_workbook_bytes(minimal_xlsx(sheet("<?xml version=\"1.0\" encoding=\"KOI-9\"?>", "x")));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE((*unknown)->read_sheet("S"));
}

// A part of white space makes no cells and meets no cell budget: what a streamed part may inflate to is
// its own bound, so a small file cannot keep a reader busy with gigabytes of nothing.
TEST(HostileFiles, AStreamedPartInflatesNoFurtherThanItsCap) {
  const std::size_t size = std::size_t{1} << 20;
  // A megabyte of spaces, a part without a single element in it.
  auto archive = package::ZipPackage::open_owned(test_support::zip_bytes({{"blank.xml", std::string(size, ' ')}}));
  ASSERT_TRUE(archive) << archive.error();
  // Reads the part to its end under the given cap and returns how many bytes came out, or the
  // first error, be it from opening or from reading.
  auto read_through = [&](std::uint64_t cap) -> util::Expected<std::size_t> {
    auto entry = spreadsheet::open_part(*archive, "blank.xml", cap);
    if (!entry) return std::unexpected(entry.error());
    std::size_t total = 0;
    // Far smaller than the part, so the cap has to hold over the sum of at least 64 reads and not
    // just within one.
    char buffer[1 << 14];
    for (;;) {
      auto n = entry->read(buffer, sizeof buffer);
      if (!n) return std::unexpected(n.error());
      // A read of zero bytes marks the end of the part.
      if (*n == 0) return total;
      total += *n;
    }
  };
  // The cap itself is still allowed: 1048576 bytes pass under a cap of 1048576 and fail under
  // 1048575.
  EXPECT_EQ(read_through(size), size);
  auto capped = read_through(size - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().sentence, "the part blank.xml is too large");
  EXPECT_EQ(capped.error().kind, util::ErrorKind::too_large);
}

// Read as a list of cells, a sheet costs the cells it holds, however far apart they lie (a grid of them would
// hold every empty cell between); files that claim millions of cells are still refused.
TEST(SparseSheets, CellsFarApartCostOnlyThemselvesAndFloodsAreStillRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> cells;  // "A1=n:1" and so on, in the order given; empty when refused
    const char* refusal;
  };
  // One cell element stands for 1048576 * 16384 values, so the size of the file says nothing about
  // the cost of the sheet.
  const std::string flood =
      R"(<office:document-content xmlns:office="o" xmlns:table="t"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/>)"
      R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
  // The cells are expected by row and then by column, whatever order the file has. In the third
  // case C5 comes first with 5 and again at the end with 6: it is listed once, after A2 and B2,
  // and holds 6.
  const Case cases[] = {
      {"the first and the last cell of a sheet",
       minimal_xlsx(R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                    R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row></sheetData></worksheet>)"),
       {"A1=n:1", "XFD1048576=n:2"},
       ""},
      {"a column of values and one cell a million rows down",
       minimal_xlsx(
           R"(<worksheet><sheetData><row r="1"><c r="B1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>)"
           R"(<row r="1000000"><c r="A1000000"><v>3</v></c></row></sheetData></worksheet>)"),
       {"B1=n:1", "B2=n:2", "A1000000=n:3"},
       ""},
      {"cells out of order, one given twice",
       minimal_xlsx(R"(<worksheet><sheetData><row r="5"><c r="C5"><v>5</v></c></row><row r="2"><c r="B2"><v>2</v></c>)"
                    R"(<c r="A2"><v>1</v></c></row><row r="5"><c r="C5"><v>6</v></c></row></sheetData></worksheet>)"),
       {"A2=n:1", "B2=n:2", "C5=n:6"},
       ""},
      {"every cell of a sheet, by repetition",
       zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", flood}}),
       {},
       "in content.xml: the sheet would expand to"},
  };
  for (const auto& c : cases) {
    auto book = open_workbook_bytes(c.bytes);
    ASSERT_TRUE(book) << c.what << ": " << book.error();
    SheetOptions options;
    // Has to be set before `read_sheet`, since the options apply to sheets read from then on.
    options.cells_only = true;
    (*book)->set_sheet_options(std::move(options));
    auto sheet = (*book)->read_sheet("S");
    // An empty `refusal` means that the sheet must be readable; otherwise it is how the error has
    // to begin.
    if (*c.refusal) {
      ASSERT_FALSE(sheet) << c.what;
      EXPECT_TRUE(sheet.error().sentence.starts_with(c.refusal)) << c.what << ": " << sheet.error();
      EXPECT_EQ(sheet.error().kind, util::ErrorKind::too_large);
      continue;
    }
    ASSERT_TRUE(sheet) << c.what << ": " << sheet.error();
    std::vector<std::string> cells;
    // Built in the order of the list, without sorting, so the comparison checks the order as well.
    for (const auto& cell : sheet->cells) cells.push_back(cell_name(cell.at) + "=" + canonical(cell.value));
    EXPECT_EQ(cells, c.cells) << c.what;
    // A sheet read as a list must leave the grid empty, or the far corners would be paid for after
    // all.
    EXPECT_TRUE(sheet->values.empty()) << c.what;
  }
}

// Only the elements of the sheet's own namespace, in their places, are rows, cells, values and formulas,
// and only a row's own `r` numbers it: a foreign element or attribute of the same local name is another
// vocabulary's. Read by the fast scanner (UTF-8) and by the general reader (UTF-16) alike.
TEST(Xlsx, OnlyTheSheetsOwnElementsAreCells) {
  // The sheet's own namespace is the default one here, and the prefix o stands for a foreign one,
  // so names such as o:c and c differ only in their namespace.
  const std::string head = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                           R"(xmlns:o="urn:other"><sheetData>)";
  const std::string tail = "</sheetData></worksheet>";
  struct Case {
    const char* what;
    std::string xml;
    std::vector<std::string> cells;  // "B2=n:7", then "B2 =A1" for each formula
  };
  // Rows and cells without an `r` follow the one before them. After row 2 the next row is 3, hence
  // A3; in the strict case the empty first cell still takes up column A, so the text lands in B2.
  // In the last case A1 must stay 1, because the second `sheetData` belongs to an extension.
  const Case cases[] = {
      {"a formula and a value of another namespace in a cell",
       head + R"(<row r="2"><c r="B2"><v>7</v><o:f>1+1</o:f><o:v>99</o:v></c></row>)" + tail,
       {"B2=n:7"}},
      {"a cell and a row of another namespace",
       head +
           R"(<o:row r="1"><o:c r="A1"><o:v>1</o:v></o:c></o:row><row r="2"><o:c r="C2"><o:v>9</o:v></o:c>)"
           R"(<c r="B2"><f>1</f><v>1</v></c></row>)" +
           tail,
       {"B2=n:1", "B2 =1"}},
      {"a row's attribute of another namespace named r",
       head + R"(<row o:r="5" r="2"><c><v>1</v></c></row><row><c><v>2</v></c></row>)" + tail,
       {"A2=n:1", "A3=n:2"}},
      {"the strict namespace under a prefix, rows without r",
       R"(<s:worksheet xmlns:s="http://purl.oclc.org/ooxml/spreadsheetml/main"><s:sheetData><s:row><s:c t="b">)"
       R"(<s:v>1</s:v></s:c></s:row><s:row><s:c/><s:c t="inlineStr"><s:is><s:t>x</s:t></s:is></s:c></s:row>)"
       R"(</s:sheetData></s:worksheet>)",
       {"A1=b:true", "B2=s:x"}},
      {"cell data in an extension",
       head + R"(<row r="1"><c r="A1"><v>1</v></c></row>)" + tail.substr(0, tail.find("</worksheet>")) +
           R"(<extLst><ext uri="{0}"><sheetData><row r="1"><c r="A1"><v>9</v></c></row></sheetData></ext></extLst>)"
           "</worksheet>",
       {"A1=n:1"}},
  };
  for (const auto& c : cases) {
    // Starts with the byte-order mark, and each byte then gets a zero byte after it. That is valid
    // UTF-16 because the XML of all these cases is plain ASCII.
    std::string utf16 = "\xFF\xFE";
    for (unsigned char ch : "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + c.xml) {
      utf16 += static_cast<char>(ch);
      utf16 += '\0';
    }
    // Each case runs twice with the same expectation, so the two readers cannot drift apart
    // unnoticed.
    for (const auto& [reader, xml] : {std::pair{"scanner", c.xml}, {"general reader", utf16}}) {
      auto book = open_workbook_bytes(minimal_xlsx(xml));
      ASSERT_TRUE(book) << c.what << ": " << book.error();
      SheetOptions options;
      options.cells_only = true;
      (*book)->set_sheet_options(std::move(options));
      auto sheet = (*book)->read_sheet("S");
      ASSERT_TRUE(sheet) << c.what << ", " << reader << ": " << sheet.error();
      std::vector<std::string> cells;
      // The letter comes from what the value says of itself. Whatever is neither a number nor a
      // text counts as "b", which in these cases is the boolean.
      for (const auto& cell : sheet->cells)
        cells.push_back(cell_name(cell.at) + "=" +
                        (cell.value.is_numeric() ? "n"
                         : cell.value.is_text()  ? "s"
                                                 : "b") +
                        ":" + cell.value.text_form());
      // Formulas follow all the values, with a space before the "=", so that "B2 =1" cannot be
      // mistaken for a value.
      for (const auto& formula : sheet->formulas) cells.push_back(cell_name(formula.at) + " =" + formula.text);
      EXPECT_EQ(cells, c.cells) << c.what << ", " << reader;
    }
  }
}

// A workbook of the given sheets (name, sheet XML) and shared strings.
std::string xlsx_of(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared_strings) {
  // Sheet names go into the XML unescaped, so they must not hold quotes, ampersands or angle
  // brackets.
  std::string listed, relationships;
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Counted from 1 and used for the sheet id, the relationship id and the part's name alike; the
    // three must agree for a sheet to be found.
    const std::string n = std::to_string(i + 1);
    listed += R"(<sheet name=")" + sheets[i].first + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
    relationships +=
        R"(<Relationship Id="rId)" + n + R"(" Type="x/worksheet" Target="worksheets/sheet)" + n + R"(.xml"/>)";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].second);
  }
  // The id rS cannot clash with the numbered ids of the sheets.
  relationships += R"(<Relationship Id="rS" Type="x/sharedStrings" Target="sharedStrings.xml"/>)";
  parts.emplace_back("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets>)" + listed + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", "<Relationships>" + relationships + "</Relationships>");
  parts.emplace_back("xl/sharedStrings.xml", "<sst>" + shared_strings + "</sst>");
  return zip_bytes(parts);
}

// A sheet of `rows` rows, each with `cells` copies of the same cell XML (its reference left out).
std::string repeated_cells(std::size_t rows, std::size_t cells, const std::string& cell) {
  // No element says where it belongs, so the reader places rows and cells by counting.
  std::string xml = "<worksheet><sheetData>";
  for (std::size_t r = 0; r < rows; ++r) {
    xml += "<row>";
    for (std::size_t c = 0; c < cells; ++c) xml += cell;
    xml += "</row>";
  }
  return xml + "</sheetData></worksheet>";
}

// What a sheet costs is what its cells become, counted over the whole workbook: a text counts once per cell
// that shows it, and sheets that each keep under a sheet's limits still share one workbook's.
TEST(HostileFiles, BudgetsCountEveryUseOfATextAndEverySheetOfTheWorkbook) {
  // As long as a single text may be (`kMaxTextBytes`), so it is the number of its uses that breaks
  // the limit and not its own length.
  const std::string big_text = "<si><t>" + std::string(1 << 20, 'x') + "</t></si>";
  // 300 cells showing one 1 MiB shared string would become 300 MiB of values.
  auto strings = open_workbook_bytes(xlsx_of({{"S", repeated_cells(30, 10, R"(<c t="s"><v>0</v></c>)")}}, big_text));
  ASSERT_TRUE(strings) << strings.error();
  // The limit for a sheet is 256 MiB, so the uses of this one text pass it while the file itself
  // holds the text once.
  auto sheet = (*strings)->read_sheet("S");
  ASSERT_FALSE(sheet);
  EXPECT_TRUE(sheet.error().sentence.starts_with("the sheet's cells show more text than a sheet may hold"))
      << sheet.error();
  EXPECT_EQ(sheet.error().kind, util::ErrorKind::too_large);

  // Five sheets showing it 60 times each: every sheet is within its own limit, the workbook is not.
  const std::string sixty = repeated_cells(6, 10, R"(<c t="s"><v>0</v></c>)");
  // Four sheets come to 240 MiB, which fits into the workbook's 256; the fifth would make it 300.
  auto spread =
      open_workbook_bytes(xlsx_of({{"A", sixty}, {"B", sixty}, {"C", sixty}, {"D", sixty}, {"E", sixty}}, big_text));
  ASSERT_TRUE(spread) << spread.error();
  std::vector<std::string> outcomes;
  // The budget belongs to the open workbook and grows with each sheet read, so reading in this
  // order makes E the one that is refused.
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    auto content = (*spread)->read_sheet(name);
    outcomes.push_back(content ? "read" : content.error().sentence);
    if (!content) {
      EXPECT_EQ(content.error().kind, util::ErrorKind::too_large);
    }
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"read", "read", "read", "read",
                                                "the workbook's cells show more text than a workbook may hold here"}));

  // Two sheets of 8.4 million cells each: under a sheet's 16.8 million, over the workbook's.
  const std::string repeated =
      R"(<table:table-row table:number-rows-repeated="2900">)"
      R"(<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="2900"/>)"
      R"(</table:table-row></table:table>)";
  // `repeated` ends with the closing tag of its table, so only the opening tags of P and Q are
  // written here. Each holds 2900 * 2900 = 8410000 cells; together that is 16820000, just above
  // the 16777216 a workbook may hold.
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="P">)" +
      repeated + R"(<table:table table:name="Q">)" + repeated +
      R"(</office:spreadsheet></office:body></office:document-content>)";
  auto cells = open_workbook_bytes(
      zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}}));
  ASSERT_TRUE(cells) << cells.error();
  // P has to be read first: what it costs is what leaves too little for Q.
  EXPECT_TRUE((*cells)->read_sheet("P"));
  auto second = (*cells)->read_sheet("Q");
  ASSERT_FALSE(second);
  // Compared by its end, since a refusal from an ods file may begin with the name of the part it
  // arose in.
  EXPECT_TRUE(
      second.error().sentence.ends_with("the workbook's sheets together would expand to more than the 16777216 cells "
                                        "a workbook may hold here"))
      << second.error();
}

TEST(HostileFiles, RepeatedOdsRowsAreCapped) {
  // The same repetition as in the test of sparse sheets, but read as a grid: the limit has to hold
  // in both ways of reading.
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/>)"
      R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
  auto book = open_workbook_bytes(
      zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}}));
  ASSERT_TRUE(book) << book.error();
  // Nothing in the bytes says ods by a file name; the presence of content.xml is what decides.
  EXPECT_EQ((*book)->format(), Format::Ods);
  auto sheet = (*book)->read_sheet("S");
  ASSERT_FALSE(sheet);
  EXPECT_TRUE(sheet.error().sentence.starts_with("in content.xml: the sheet would expand to")) << sheet.error();

  // The spreadsheet's own XML reader stops at the same depth as the document readers.
  std::string deep = R"(<office:document-content xmlns:office="o" xmlns:table="t"><office:body><office:spreadsheet>)"
                     R"(<table:table table:name="S">)";
  // The table and the three elements around it are already four levels, so this many rows go past
  // the limit. None is closed, since the reader has to give up before it could miss the closing
  // tags.
  for (std::size_t i = 0; i < util::kLargestXmlDepth; ++i) deep += "<table:table-row>";
  auto refused = open_workbook_bytes(
      zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", deep}}));
  // The refusal comes on opening, unlike for the nested xlsx sheet above, which opens and fails
  // when it is read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "in content.xml: its elements nest deeper than 4096 levels");
  EXPECT_EQ(refused.error().kind, util::ErrorKind::too_large);
}

// Covers files that must fail on opening: unknown or damaged bytes first, then a path that is no
// regular file and a file too large to read whole.
TEST(HostileFiles, DamagedFilesFailToOpenWithAReason) {
  std::ifstream in(fixtures() / "issues.xls", std::ios::binary);
  const std::string xls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string looped = xls;
  // Point the directory's chain at itself from its first FAT entry onwards.
  std::uint32_t directory = 0;
  // The compound file header keeps the number of the directory's first sector at 0x30, and that of
  // the first FAT sector at 0x4C.
  std::memcpy(&directory, looped.data() + 0x30, 4);
  std::uint32_t fat_sector = 0;
  std::memcpy(&fat_sector, looped.data() + 0x4C, 4);
  // Sector n starts at (n + 1) * 512, because the header takes up the first 512 bytes, and a FAT
  // entry is 4 bytes. With the FAT in sector 0 and the directory in sector 1 this writes at 516.
  // It needs the directory's entry to lie in the first FAT sector, which holds 128 entries.
  std::memcpy(looped.data() + (fat_sector + 1) * 512 + directory * 4, &directory, 4);

  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
    std::optional<util::ErrorKind> kind;  // a damaged file is the caller's input, not a failure to read
  };
  const auto damaged = util::ErrorKind::invalid_argument;
  // The cuts keep the signatures, so each file still reaches the reader of its format: 700 bytes
  // are the 512-byte header and a piece of the first sector, and 60 bytes of the package still
  // start as a ZIP.
  const Case cases[] = {
      {"plain text", "hello, world", "the file is not a workbook this reader knows", damaged},
      {"a cut-off compound file", xls.substr(0, 700), "a FAT sector lies beyond the end of the file", damaged},
      {"a looping sector chain", looped, "the compound file's directory is damaged: a sector chain loops", damaged},
      {"a cut-off ZIP package", minimal_xlsx("<worksheet/>").substr(0, 60), "not a readable ZIP package", {}},
      {"a package without a workbook", zip_bytes({{"a.txt", "x"}}), "the package holds no workbook part", damaged},
  };
  for (const auto& c : cases) {
    auto book = open_workbook_bytes(c.bytes);
    ASSERT_FALSE(book) << c.what;
    EXPECT_TRUE(book.error().sentence.starts_with(c.reason)) << c.what << ": " << book.error();
    // The cut-off package leaves its kind open, and only its reason is compared.
    if (c.kind) {
      EXPECT_EQ(book.error().kind, *c.kind) << c.what;
    }
  }
  // A named pipe where a workbook should be would keep its reader waiting for a writer for good.
  const fs::path pipe = fs::temp_directory_path() / ("dalmet-pipe-" + std::to_string(::getpid()) + ".xlsx");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto piped = open_workbook(pipe);
  // Removed before the checks, so that a failed one does not leave the pipe behind.
  fs::remove(pipe);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().sentence, "it is not a regular file");
  EXPECT_EQ(piped.error().kind, util::ErrorKind::invalid_argument);

  // An old-format workbook is read whole, so its size is checked before it is read; a sparse file claims
  // the size without taking the disk.
  const fs::path big = fs::temp_directory_path() / ("dalmet-big-" + std::to_string(::getpid()) + ".xls");
  std::ofstream(big, std::ios::binary) << "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  // One byte over the limit. The stream above was a temporary, closed at the end of its statement,
  // so the signature is in the file before it is stretched.
  fs::resize_file(big, kLargestWholeWorkbook + 1);
  auto refused = open_workbook(big);
  fs::remove(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "the file is 257 MB, too large to read as a workbook (the limit is 256 MB)");
  EXPECT_EQ(refused.error().kind, util::ErrorKind::too_large);
}

// A record is its type, the length of its data and the data. The length field has 16 bits, so
// `data` must stay below 65536 bytes.
std::string biff_record(std::uint16_t type, const std::string& data) {
  std::string out;
  testing::put16(out, type);
  testing::put16(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

// An xls workbook of one sheet, S, whose first row shows the shared strings 0 to `cells` - 1 of `sst` (the
// SST record and its CONTINUE records).
std::string xls_showing_strings(const std::string& sst, std::uint32_t cells) {
  using namespace std::string_literals;
  // The s suffix makes strings of known length; a plain literal would end at its first zero byte,
  // and this one begins with such a byte.
  const std::string bof_globals = biff_record(0x0809, "\x00\x06\x05\x00"s + std::string(12, '\0'));
  const std::string eof = biff_record(0x000A, "");
  // Where the sheet's own records start, which the sheet's entry has to state before they are
  // written. It adds up what stands ahead of them: the opening record, the entry with its 4-byte
  // header and 9 bytes of data (a 4-byte offset and 5 more), the strings and the end record.
  // Anything added to `globals` has to be counted here as well.
  const std::size_t sheet_at = bof_globals.size() + 4 + 9 + sst.size() + eof.size();
  std::string offset;
  testing::put32(offset, static_cast<std::uint32_t>(sheet_at));
  const std::string globals = bof_globals + biff_record(0x0085, offset + "\x00\x00\x01\x00S"s) + sst + eof;
  std::string sheet = biff_record(0x0809, "\x00\x06\x10\x00"s + std::string(12, '\0'));
  // One cell for each string, so that the row read back lists the strings in the order of the
  // table.
  for (std::uint32_t i = 0; i < cells; ++i) {
    std::string label;  // row 0, column i, format 0, string i
    testing::put16(label, 0), testing::put16(label, i), testing::put16(label, 0), testing::put32(label, i);
    sheet += biff_record(0x00FD, label);
  }
  // The same end record closes both the globals and the sheet.
  return testing::compound_file(globals + sheet + eof);
}

TEST(Xls, SharedStringsContinueAcrossRecordsAndChangeWidth) {
  using namespace std::string_literals;
  // In the table each string starts with its length in two bytes and a byte for the width, 0 for
  // 8-bit characters and 1 for UTF-16. The length counts UTF-16 units, so x with an emoji is 3:
  // one for the x and two for the surrogate pair.
  struct Case {
    const char* what;
    std::string sst;
    std::vector<std::string> texts;
  } cases[] = {
      // "hello": "hel" as 8-bit characters, then a CONTINUE record that restates the width (now UTF-16) for
      // "lo". "\u00e9x": its header ends one record, and its characters start the next after their width.
      {"width changes",
       biff_record(0x00FC, "\x02\x00\x00\x00\x02\x00\x00\x00"s + "\x05\x00\x00hel"s) +
           biff_record(0x003C, "\x01l\x00o\x00"s + "\x02\x00\x01"s) + biff_record(0x003C, "\x01\xe9\x00x\x00"s),
       {"hello", "\u00e9x"}},
      // "x\U0001F600": the emoji's high surrogate ends the first record, its low surrogate starts the next.
      {"a surrogate pair split",
       biff_record(0x00FC, "\x01\x00\x00\x00\x01\x00\x00\x00"s + "\x03\x00\x01x\x00\x3D\xD8"s) +
           biff_record(0x003C, "\x01\x00\xDE"s),
       {"x\U0001F600"}},
  };
  for (const auto& c : cases) {
    // As many cells as expected texts, so every string of the table is shown once.
    auto book = open_workbook_bytes(xls_showing_strings(c.sst, static_cast<std::uint32_t>(c.texts.size())));
    ASSERT_TRUE(book) << c.what << ": " << book.error();
    auto content = (*book)->read_sheet("S");
    ASSERT_TRUE(content) << c.what << ": " << content.error();
    std::vector<std::string> texts;
    for (const auto& value : content->values.rows.at(0)) texts.emplace_back(value.text());
    EXPECT_EQ(texts, c.texts) << c.what;
  }
}

// The cell with NA() stands in a raw string delimited by ~, because the bracket and quote after
// its formula would end a plain one.
TEST(Ods, ErrorCellsTimesAndNamesOverQuotedSheetsReadAsSaved) {
  // As a spreadsheet application saves them: an error cell keeps an empty text beside the type "error".
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x" xmlns:calcext="c">)"
      R"(<office:body><office:spreadsheet><table:table table:name="My Sheet"><table:table-row>)"
      R"(<table:table-cell table:formula="of:=1/0" office:value-type="string" office:string-value="" )"
      R"(calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>)"
      R"~(<table:table-cell table:formula="of:=NA()" office:value-type="float" office:value="0" )~"
      R"(calcext:value-type="error"><text:p>#N/A</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string" calcext:value-type="string"><text:p>#N/A</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="time" office:time-value="PT12H30M15S"/>)"
      R"(<table:table-cell office:value-type="time" office:time-value="PT36H00M00S"/>)"
      R"(</table:table-row></table:table><table:named-expressions>)"
      R"(<table:named-range table:name="Span" table:cell-range-address="$'My Sheet'.$A$1:.$C$1" )"
      R"(table:base-cell-address="$'My Sheet'.$A$1"/></table:named-expressions>)"
      R"(</office:spreadsheet></office:body></office:document-content>)";
  auto book = open_workbook_bytes(
      zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}}));
  ASSERT_TRUE(book) << book.error();
  auto sheet = (*book)->read_sheet("My Sheet");
  ASSERT_TRUE(sheet) << sheet.error();
  const auto& row = sheet->values.rows.at(0);
  // Stops the test before the indexing below could run past the row.
  ASSERT_EQ(row.size(), 5u);
  // The first cell's string value is empty, so its error has to come from the displayed paragraph.
  // The second also carries the number 0, which must not win over its type "error".
  EXPECT_EQ(row[0].kind, Kind::Error);
  EXPECT_EQ(row[0].error(), ErrorCode::Div0);
  EXPECT_EQ(row[1].kind, Kind::Error);
  EXPECT_EQ(row[1].error(), ErrorCode::NA);
  EXPECT_EQ(row[2].kind, Kind::Text) << "a text that looks like an error stays a text";
  // A time value is its ISO 8601 duration text, within a day or beyond it.
  EXPECT_EQ(row[3].kind, Kind::IsoDuration);
  EXPECT_EQ(row[3].text(), "PT12H30M15S");
  EXPECT_EQ(row[4].kind, Kind::IsoDuration);
  EXPECT_EQ(row[4].text(), "PT36H00M00S");
  ASSERT_EQ((*book)->defined_names().size(), 1u);
  // The OpenDocument address is rewritten: the "$" before the sheet and the dot before the second
  // corner go, and the first dot becomes "!". The quotes stay, as the name holds a space.
  EXPECT_EQ((*book)->defined_names()[0].refers_to, "'My Sheet'!$A$1:$C$1");
}

TEST(Xlsx, GeneratedWorkbookKeepsTypesDatesAndVisibility) {
  // The process id keeps test processes that run at the same time from writing the same file.
  const fs::path file = fs::temp_directory_path() / ("dalmet-types-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* book = workbook_new(file.c_str());
  lxw_format* date = workbook_add_format(book);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Types");
  // Rows and columns are zero-based here: (2, 3) is D3. The sheet fills D3, E3, D4, E4 and D5, and
  // leaves E5 blank.
  worksheet_write_number(sheet, 2, 3, 1.25, nullptr);
  worksheet_write_string(sheet, 2, 4, "text", nullptr);
  worksheet_write_boolean(sheet, 3, 3, 1, nullptr);
  lxw_datetime when = {2024, 2, 29, 13, 30, 0};
  worksheet_write_datetime(sheet, 3, 4, &when, date);
  // The library does not calculate, so the result "text!" is handed over to be saved beside the
  // formula; the reader has to return it and not work anything out.
  worksheet_write_formula_str(sheet, 4, 3, "=E3&\"!\"", nullptr, "text!");
  lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden");
  worksheet_hide(hidden);
  // Closing is what writes the file, so nothing can be read before it.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);

  auto read = open_workbook(file);
  // The file can go before any sheet is read, since the package was given the open descriptor.
  fs::remove(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)->sheets()[1].visibility, Visibility::Hidden);
  auto content = (*read)->read_sheet("Types");
  ASSERT_TRUE(content);
  // The grid starts at D3, the first used cell, and not at A1.
  EXPECT_EQ(content->values.origin, (Position{2, 3}));
  std::vector<std::string> cells;
  for (const auto& row : content->values.rows)
    for (const auto& v : row) cells.push_back(canonical(v));
  // Three rows of two: the last entry is E5, blank but present because every row of the grid is
  // equally wide. The fourth is a number in the file, and its style makes it a date.
  EXPECT_EQ(cells, (std::vector<std::string>{"n:1.25", "3:text", "4:true", "d:2024-02-29 13:30:00", "3:text!", ""}));
  ASSERT_EQ(content->formulas.size(), 1u);
  EXPECT_EQ(content->formulas[0].text, "E3&\"!\"");
}

// Where a spreadsheet application is installed, it is the outside judge: the same generated workbook, saved
// by it as xls and ods, reads like the xlsx it came from (values, dates and times, texts outside the basic
// plane, names over sheets whose name holds a space).
TEST(ThreeFormats, AWorkbookSavedAsXlsAndOdsReadsLikeItsXlsx) {
  // Ends the test here where the application is not installed.
  SKIP_WITHOUT_LIBREOFFICE();
  const fs::path dir = fs::temp_directory_path() / ("dalmet-three-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path xlsx = dir / "book.xlsx";
  lxw_workbook* book = workbook_new(xlsx.c_str());
  lxw_format* date = workbook_add_format(book);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* time = workbook_add_format(book);
  format_set_num_format(time, "hh:mm:ss");
  lxw_format* date_time = workbook_add_format(book);
  format_set_num_format(date_time, "yyyy-mm-dd hh:mm:ss");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "My Sheet");
  worksheet_write_string(sheet, 0, 0, "name", nullptr);
  // The middle character takes two units in UTF-16 and four bytes in UTF-8, so a reader that
  // counts the one as the other would cut it.
  worksheet_write_string(sheet, 0, 1, "x\U0001F600y", nullptr);
  worksheet_write_number(sheet, 0, 2, 42, nullptr);
  worksheet_write_number(sheet, 0, 3, 1.5, nullptr);
  // `noon` has no date at all. It is saved as a fraction of a day, 45015 of 86400 seconds, and
  // reads back from the xlsx as 12:30:15 on 1899-12-31.
  lxw_datetime day = {2024, 2, 29, 0, 0, 0}, noon = {0, 0, 0, 12, 30, 15}, moment = {2024, 1, 31, 8, 45, 30};
  worksheet_write_datetime(sheet, 1, 0, &day, date);
  worksheet_write_datetime(sheet, 1, 1, &noon, time);
  worksheet_write_datetime(sheet, 1, 2, &moment, date_time);
  lxw_worksheet* second = workbook_add_worksheet(book, "Other");
  // The only value of this sheet is in B3, so its origin is not (0, 0), and the formats must agree
  // on that too.
  worksheet_write_string(second, 2, 1, "below", nullptr);
  workbook_define_name(book, "Span", "='My Sheet'!$A$1:$C$2");
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);

  for (const char* target : {"xls", "ods"}) {
    // Both conversions start from the xlsx, so an error in one cannot carry over into the other.
    const auto converted = test_support::libreoffice_convert(test_support::slurp(xlsx), "xlsx", target);
    ASSERT_TRUE(converted) << target;
    std::ofstream(dir / (std::string("book.") + target), std::ios::binary) << *converted;
  }
  std::optional<std::map<std::string, SheetSummary>> first;
  std::optional<std::map<std::string, std::string>> first_names;
  // The xlsx comes first and becomes the reference for the two converted files.
  for (const char* format : {"xlsx", "xls", "ods"}) {
    auto opened = open_workbook(dir / (std::string("book.") + format));
    ASSERT_TRUE(opened) << format << ": " << opened.error();
    auto got = summary(**opened);
    std::set<std::string> sheets;
    for (const auto& [name, content] : got) sheets.insert(name);
    // Checked for each format, the reference included, so a missing or additional sheet fails here
    // even though the loop below passes over unknown names.
    EXPECT_EQ(sheets, (std::set<std::string>{"My Sheet", "Other"})) << format;
    std::map<std::string, std::string> names;
    for (const auto& n : (*opened)->defined_names()) names[n.name] = n.refers_to;
    if (!first) {
      first = got;
      first_names = names;
      continue;
    }
    EXPECT_EQ(names, *first_names) << format;
    for (const auto& [name, content] : got) {
      if (!first->contains(name)) continue;  // the sheets were compared above
      // Compared member by member and not with `==`: the time cell needs its own expectation for
      // ods, and visibility is left out.
      const auto& want = first->at(name);
      EXPECT_EQ(content.failure, want.failure) << format << " " << name;
      EXPECT_EQ(content.formulas, want.formulas) << format << " " << name;
      EXPECT_EQ(content.origin.row, want.origin.row) << format << " " << name;
      EXPECT_EQ(content.origin.col, want.origin.col) << format << " " << name;
      // An OpenDocument time value reads as its ISO duration text, not as the xlsx serial's time of day.
      auto want_cells = want.cells;
      // Wrapped in a view so that the characters are compared and not the addresses of two
      // literals.
      if (std::string_view(format) == "ods")
        std::replace(want_cells.begin(), want_cells.end(), std::string("d:1899-12-31 12:30:15"),
                     std::string("7:PT12H30M15S"));
      EXPECT_EQ(content.cells, want_cells) << format << " " << name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spreadsheet
