/*
 * Exercises the workbook reader end to end: a path or a byte string is opened as a workbook, a
 * sheet is read from it by name, and the values, formulas or error text are compared with
 * expectations. Tests built on stored workbooks find them through an environment variable and skip
 * when it is unset or leads nowhere. The others make their own input, either byte by byte in
 * memory or with libxlsxwriter in a temporary file. To compare formats that store the same content
 * differently, cells are first turned into normalised text, and whole workbooks into maps keyed by
 * sheet name.
 */
#include "spreadsheet/workbook.h"
#include "spreadsheet/test_files.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>

namespace spreadsheet {
namespace {

namespace fs = std::filesystem;

// Gives an empty path when the variable is unset, which REQUIRE_FIXTURES tests for before it looks
// at the disk.
fs::path fixtures() {
  const char* shared = std::getenv("DALMET_SHARED_DIR");
  return shared ? fs::path(shared) / "fixtures" / "spreadsheets" : fs::path();
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, ahead of the first fixture access; inside a helper it would end only the helper.
#define REQUIRE_FIXTURES()                                                         \
  if (fixtures().empty() || !fs::exists(fixtures())) GTEST_SKIP() << "no shared fixtures"

// A cell as text that does not depend on how a format stores it (integer or float, serial precision).
std::string canonical(const Value& v) {
  switch (v.kind) {
    case Kind::Empty: return "";
    case Kind::Int: return "n:" + std::to_string(v.integer);
    // Shares the "n:" prefix with integers, so an integer 3 and a float 3.0 both become "n:3".
    // Nine significant digits hide the last-place differences between stored doubles.
    case Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "n:%.9g", v.number);
      return buf;
    }
    // A value that has no calendar date falls through to its raw number under "dur:", so it can't
    // be mistaken for a date.
    case Kind::DateTime: {
      if (auto when = v.date_time()) return "d:" + when->to_text();
      char buf[64];
      std::snprintf(buf, sizeof buf, "dur:%.9g", v.number);
      return buf;
    }
    // The numeric kind in front keeps the text "true" and the boolean true apart. Expectations
    // such as "3:text" and "4:true" further down therefore depend on the order of the enumerators
    // in Kind.
    default: return std::to_string(static_cast<int>(v.kind)) + ":" + v.text_form();
  }
}

// What must agree between two formats for one sheet. The defaulted comparison covers each member,
// so a member added here becomes part of the cross-format check.
struct SheetSummary {
  Visibility visibility;
  // Set when the sheet could not be read; origin, cells and formulas then keep their empty
  // defaults.
  std::optional<std::string> failure;
  Position origin;
  std::vector<std::string> cells;
  std::map<std::string, std::string> formulas;
  bool operator==(const SheetSummary&) const = default;
};

// Records a sheet that fails to read as data instead of failing the test, which leaves the caller
// to decide whether that matters. Keying by name makes the order of sheets irrelevant.
std::map<std::string, SheetSummary> summary(Workbook& book) {
  std::map<std::string, SheetSummary> out;
  for (const auto& sheet : book.sheets()) {
    // VeryHidden is folded into Hidden so that a format which reports just one hidden state still
    // compares equal.
    SheetSummary s{sheet.visibility == Visibility::VeryHidden ? Visibility::Hidden : sheet.visibility, {}, {}, {}, {}};
    auto content = book.read_sheet(sheet.name);
    if (!content) {
      s.failure = content.error();
    } else {
      s.origin = content->values.origin;
      for (const auto& row : content->values.rows)
        for (const auto& v : row) s.cells.push_back(canonical(v));
      for (const auto& f : content->formulas) s.formulas[cell_name(f.at)] = f.text;
    }
    out[sheet.name] = s;
  }
  return out;
}

TEST(Fixtures, TheSameWorkbookReadsAlikeInEveryFormat) {
  REQUIRE_FIXTURES();
  struct Case {
    const char* base;
    // The first format listed supplies the baseline that the later ones are compared with.
    std::vector<const char*> formats;
  };
  const Case cases[] = {
      {"any_sheets", {"xlsx", "xlsb", "xls"}},
      {"date", {"xlsx", "xlsb", "xls"}},
      {"date_1904", {"xlsx", "xlsb", "xls"}},
      {"issues", {"xlsx", "xls", "ods", "xlsb"}},
      {"issue127", {"xlsx", "xlsb", "xls", "ods"}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts with no baseline.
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
      // The sizes are unsigned: an empty baseline would wrap to the largest value here and fail
      // the check, not pass it.
      EXPECT_GE(got.size(), first->size() - 1) << file;  // issues.xls was saved without its last sheet
      for (const auto& [name, sheet] : got) {
        // Has to stop the test, because at() below throws for a name that is absent.
        ASSERT_TRUE(first->contains(name)) << file << " sheet " << name;
        // Only a failure in the baseline is excused. If a later format fails where the baseline
        // succeeded, the differing failure member makes the comparison below report it.
        if (first->at(name).failure) continue;  // chart sheets are plain empty tables in ods
        EXPECT_EQ(sheet, first->at(name)) << file << " sheet " << name;
      }
    }
  }
}

TEST(Fixtures, DefinedNamesReadAlike) {
  REQUIRE_FIXTURES();
  for (const char* format : {"xlsx", "xls", "ods", "xlsb"}) {
    auto book = open_workbook(fixtures() / (std::string("issues.") + format));
    ASSERT_TRUE(book);
    std::map<std::string, std::string> names;
    // Indexing a map creates missing entries, so a name the reader did not report shows up below
    // as an empty string that fails the comparison.
    for (const auto& n : (*book)->defined_names()) names[n.name] = n.refers_to;
    EXPECT_EQ(names["MyDataTypes"], "datatypes!$A$1:$A$6") << format;
    EXPECT_EQ(names["OneRange"], "Sheet1!$A$1") << format;
  }
}

TEST(Fixtures, MergedRegionsFormulasAndTables) {
  REQUIRE_FIXTURES();
  // Coordinates count from zero. Vectors compare element by element, so the order in which regions
  // are reported counts too.
  std::vector<Region> want = {{0, 0, 0, 1}, {1, 0, 3, 0}, {1, 1, 3, 3}};
  for (const char* format : {"xlsx", "xls"}) {
    auto book = open_workbook(fixtures() / (std::string("merge_cells.") + format));
    ASSERT_TRUE(book);
    EXPECT_EQ((*book)->read_sheet("Sheet1")->merged, want) << format;
  }

  auto shared = open_workbook(fixtures() / "shared_formula_simple.xlsx");
  ASSERT_TRUE(shared);
  std::vector<std::string> formulas;
  // The named result stays alive through the loop over its formulas; looping over a member of a
  // temporary would outlive it under the rules before C++23.
  const auto shared_sheet = (*shared)->read_sheet("Sheet1");
  for (const auto& f : shared_sheet->formulas) formulas.push_back(cell_name(f.at) + "=" + f.text);
  // Each cell is expected to have its own formula text with the relative reference moved to its
  // row: A1 in B1, A2 in B2, A3 in B3.
  EXPECT_EQ(formulas, (std::vector<std::string>{"B1=A1*2", "B2=A2*2", "B3=A3*2"}));

  auto xls = open_workbook(fixtures() / "xls_formula.xls");
  ASSERT_TRUE(xls);
  formulas.clear();
  const auto xls_sheet = (*xls)->read_sheet("Sheet1");
  for (const auto& f : xls_sheet->formulas) formulas.push_back(cell_name(f.at) + "=" + f.text);
  EXPECT_EQ(formulas, (std::vector<std::string>{"A2=A1*2", "A3=2*Sheet2!A1", "A4=A1+Sheet2!A1"}));

  auto tables = open_workbook(fixtures() / "table-multiple.xlsx");
  ASSERT_TRUE(tables);
  auto objects = (*tables)->table_objects();
  ASSERT_TRUE(objects);
  std::map<std::string, std::string> found;
  for (const auto& t : *objects)
    found[t.name] = t.sheet + "!" + cell_name({t.ref.first_row, t.ref.first_col}) + ":" +
                    cell_name({t.ref.last_row, t.ref.last_col}) + " data from row " +
                    std::to_string(t.data_area()->first_row + 1);
  // Rows are zero-based inside and one-based in this text. The range starts at A1 with a heading
  // row, so data_area() begins at row index 1, printed as 2.
  EXPECT_EQ(found["Inventory"], "Sheet1!A1:C5 data from row 2");
  EXPECT_EQ(found["Sales_Bob"], "Sheet3!A7:B11 data from row 8");
  EXPECT_EQ((*open_workbook(fixtures() / "vba.xlsm"))->format(), Format::Xlsm);
}

TEST(Fixtures, CachedResultsAndErrorsAreRead) {
  REQUIRE_FIXTURES();
  auto book = open_workbook(fixtures() / "errors.xlsx");
  ASSERT_TRUE(book);
  auto sheet = (*book)->read_sheet("Feuil1");
  ASSERT_TRUE(sheet);
  std::vector<std::string> texts;
  // Index 0 is the first column of the range that was read, which starts at the sheet's origin and
  // need not be column A.
  for (const auto& row : sheet->values.rows) texts.push_back(row[0].text_form());
  EXPECT_EQ(texts, (std::vector<std::string>{"#DIV/0!", "#NAME?", "#VALUE!", "#NULL!", "#REF!", "#NUM!", "#N/A"}));
}

// The edge cases below need parts no writer would make.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& parts) {
  return testing::stored_zip(parts);
}

// The parts are chained: r:id "rId1" in the workbook matches the relationship's Id, whose Target
// is relative to xl/ and leads to the given sheet XML. Callers must ask for the sheet as "S".
std::string minimal_xlsx(const std::string& sheet_xml) {
  return zip_bytes({
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet_xml},
  });
}

TEST(HostileFiles, AreRefusedWithAReasonInsteadOfExhaustingTheMachine) {
  struct Case {
    const char* what;
    std::string sheet_xml;
    const char* reason;
  };
  // XFD is column 16384, so the first case spans 16384 * 1048576 = 17179869184 cells. P is column
  // 16, and 16 * 1048576 is exactly the limit of 16777216, so the second case passes the size
  // check and must be stopped by the sparsity check. XFE is column 16385, one past the last.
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
  };
  for (const auto& c : cases) {
    auto book = open_workbook_bytes(minimal_xlsx(c.sheet_xml));
    // Opening must succeed even with a bad sheet; the refusal is expected from read_sheet. Reasons
    // are matched by prefix, which leaves room for further detail after them.
    ASSERT_TRUE(book) << c.what << ": " << book.error();
    auto sheet = (*book)->read_sheet("S");
    ASSERT_FALSE(sheet) << c.what;
    EXPECT_TRUE(sheet.error().starts_with(c.reason)) << c.what << ": " << sheet.error();
  }
}

TEST(HostileFiles, RepeatedOdsRowsAreCapped) {
  // A single cell element repeated 16384 times across and 1048576 times down stands for
  // 17179869184 cells, so the size of the XML says nothing about the size of the sheet.
  const std::string content =
      R"(<office:document-content xmlns:office="o" xmlns:table="t"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16384"/>)"
      R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
  auto book = open_workbook_bytes(zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                             {"content.xml", content}}));
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ((*book)->format(), Format::Ods);
  auto sheet = (*book)->read_sheet("S");
  ASSERT_FALSE(sheet);
  EXPECT_TRUE(sheet.error().starts_with("in content.xml: the sheet would expand to")) << sheet.error();
}

TEST(HostileFiles, DamagedFilesFailToOpenWithAReason) {
  REQUIRE_FIXTURES();
  std::ifstream in(fixtures() / "issues.xls", std::ios::binary);
  const std::string xls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string looped = xls;
  // Point the directory's chain at itself from its first FAT entry onwards.
  std::uint32_t directory = 0;
  // Offset 0x30 of the compound file header holds the directory's first sector number, and 0x4C
  // the number of the first FAT sector.
  std::memcpy(&directory, looped.data() + 0x30, 4);
  std::uint32_t fat_sector = 0;
  std::memcpy(&fat_sector, looped.data() + 0x4C, 4);
  // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512, and FAT entries
  // take 4 bytes. With FAT sector 0 and directory sector 1, the write lands at 512 + 4 = 516 and
  // names sector 1 as its own successor. This holds while the directory sector is below 128, the
  // number of entries in one FAT sector.
  std::memcpy(looped.data() + (fat_sector + 1) * 512 + directory * 4, &directory, 4);

  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // Cutting at 700 bytes keeps the whole 512-byte header but less than one full sector after it.
  // Cutting the ZIP at 60 bytes loses the central directory, which sits at the end.
  const Case cases[] = {
      {"plain text", "hello, world", "the file is not a workbook this reader knows"},
      {"a cut-off compound file", xls.substr(0, 700), "a FAT sector lies beyond the end of the file"},
      {"a looping sector chain", looped, "the compound file's directory is damaged: a sector chain loops"},
      {"a cut-off ZIP package", minimal_xlsx("<worksheet/>").substr(0, 60), "not a readable ZIP package"},
      {"a package without a workbook", zip_bytes({{"a.txt", "x"}}), "the package holds no workbook part"},
  };
  for (const auto& c : cases) {
    auto book = open_workbook_bytes(c.bytes);
    ASSERT_FALSE(book) << c.what;
    EXPECT_TRUE(book.error().starts_with(c.reason)) << c.what << ": " << book.error();
  }
}

// Puts a 4-byte header, type then length, before the data. The length has 16 bits and nothing is
// split here, so longer content must be passed as separate records by the caller.
std::string biff_record(std::uint16_t type, const std::string& data) {
  std::string out;
  testing::put16(out, type);
  testing::put16(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

TEST(Xls, SharedStringsContinueAcrossRecordsAndChangeWidth) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes; a plain literal would be cut at its first one.
  const std::string bof_globals = biff_record(0x0809, "\x00\x06\x05\x00"s + std::string(12, '\0'));
  // "hello": "hel" as 8-bit characters, then a CONTINUE record that restates the width (now UTF-16) for "lo".
  // "\u00e9x": its header ends one record, and its characters start the next after their width.
  const std::string sst = biff_record(0x00FC, "\x02\x00\x00\x00\x02\x00\x00\x00"s + "\x05\x00\x00hel"s) +
                          biff_record(0x003C, "\x01l\x00o\x00"s + "\x02\x00\x01"s) +
                          biff_record(0x003C, "\x01\xe9\x00x\x00"s);
  const std::string eof = biff_record(0x000A, "");
  // The sheet's offset is stored in a record that comes before the sheet, so it is worked out from
  // sizes first. That record has a 4-byte header and 9 bytes of data: a 4-byte offset and 5 bytes
  // ending in the name. In total 20 + 13 + 39 + 4 = 76.
  const std::size_t sheet_at = bof_globals.size() + 4 + 9 + sst.size() + eof.size();
  std::string offset;
  testing::put32(offset, static_cast<std::uint32_t>(sheet_at));
  const std::string globals = bof_globals + biff_record(0x0085, offset + "\x00\x00\x01\x00S"s) + sst + eof;
  // Catches a change to the sheet record that leaves the 4 + 9 above out of date.
  ASSERT_EQ(globals.size(), sheet_at);
  // Two cells in row 0, columns 0 and 1, refer to shared strings 0 and 1.
  const std::string sheet = biff_record(0x0809, "\x00\x06\x10\x00"s + std::string(12, '\0')) +
                            biff_record(0x00FD, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s) +
                            biff_record(0x00FD, "\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00"s) + eof;

  auto book = open_workbook_bytes(testing::compound_file(globals + sheet));
  ASSERT_TRUE(book) << book.error();
  auto content = (*book)->read_sheet("S");
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->values.width(), 2u);
  EXPECT_EQ(content->values.rows[0][0].text(), "hello");
  EXPECT_EQ(content->values.rows[0][1].text(), "\u00e9x");
}

TEST(Xlsx, GeneratedWorkbookKeepsTypesDatesAndVisibility) {
  // The process id keeps test processes running at the same time from sharing a file.
  const fs::path file = fs::temp_directory_path() / ("dalmet-types-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* book = workbook_new(file.c_str());
  lxw_format* date = workbook_add_format(book);
  format_set_num_format(date, "yyyy-mm-dd hh:mm");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Types");
  // libxlsxwriter counts rows and columns from zero, so (2, 3) is D3. Starting away from A1 lets
  // the origin be checked.
  worksheet_write_number(sheet, 2, 3, 1.25, nullptr);
  worksheet_write_string(sheet, 2, 4, "text", nullptr);
  worksheet_write_boolean(sheet, 3, 3, 1, nullptr);
  lxw_datetime when = {2024, 2, 29, 13, 30, 0};
  worksheet_write_datetime(sheet, 3, 4, &when, date);
  // The library does not calculate formulas, so the result to be cached is passed along as
  // "text!".
  worksheet_write_formula_str(sheet, 4, 3, "=E3&\"!\"", nullptr, "text!");
  lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden");
  worksheet_hide(hidden);
  // Closing writes the file and also frees the workbook, so its sheet and format pointers must not
  // be used afterwards.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);

  auto read = open_workbook(file);
  // Removed before the assertions on the result, so that a failed one leaves no file behind.
  // Reading the sheet below therefore has to work after the path is gone.
  fs::remove(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)->sheets()[1].visibility, Visibility::Hidden);
  auto content = (*read)->read_sheet("Types");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->values.origin, (Position{2, 3}));
  std::vector<std::string> cells;
  for (const auto& row : content->values.rows)
    for (const auto& v : row) cells.push_back(canonical(v));
  // The used range D3:E5 gives three rows of two. E5 was not written and fills the rectangle as an
  // empty value, while the formula cell shows its cached result.
  EXPECT_EQ(cells, (std::vector<std::string>{"n:1.25", "3:text", "4:true", "d:2024-02-29 13:30:00", "3:text!", ""}));
  ASSERT_EQ(content->formulas.size(), 1u);
  // The text comes back without the leading equals sign it was written with.
  EXPECT_EQ(content->formulas[0].text, "E3&\"!\"");
}

}  // namespace
}  // namespace spreadsheet
