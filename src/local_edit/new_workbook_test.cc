/*
 * Checks the new-workbook writer from three sides: the refusals of sheet_from_json and build word
 * for word, the XML of single parts, and what a reader makes of the finished bytes. Most cases go
 * as JSON through sheets_of into build; part_of then takes one part out of the package for text
 * searches, or the bytes are opened with the project's own reader and, in the last test, with
 * LibreOffice. The searched fragments depend on the exact order of attributes, so a harmless
 * change in the writer's output can fail them.
 */
#include "local_edit/new_workbook.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "local_edit/xlsx_patch.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/package_test_support.h"
#include "util/text.h"

namespace local_edit::new_workbook {
namespace {

using namespace local_edit::testing;
using Json = nlohmann::json;

std::vector<NewSheet> sheets_of(const Json& json) {
  std::vector<NewSheet> out;
  for (const auto& element : json) {
    auto sheet = sheet_from_json(element);
    // A refused element fails the test but does not stop it; the element is then left out of the
    // result. Cases for build must therefore hold sheets that sheet_from_json accepts.
    EXPECT_TRUE(sheet) << sheet.error();
    if (sheet) out.push_back(std::move(*sheet));
  }
  return out;
}

std::string part_of(const std::string& bytes, std::string_view name) {
  auto zip = package::ZipPackage::open(bytes);
  EXPECT_TRUE(zip) << zip.error();
  // A package that fails to open is passed on as an error, so the function ends with the
  // placeholder instead of reading through an empty result.
  auto text = zip ? xlsx_patch::read_part(*zip, name) : std::unexpected(zip.error());
  return text && *text ? **text : "<absent>";
}

TEST(NewSheetJson, ReadsObjectsAndArrays) {
  struct Case {
    Json element;
    std::string outcome;  // name/rows/header, or the refusal
  };
  // In brace lists the JSON library turns a list of pairs that each start with a string into an
  // object. Json::array is spelled out where a list is meant that could be taken for something
  // else, or that is empty.
  const Case cases[] = {
      {{{"name", "Data"}, {"rows", {{1, 2}, Json::array()}}, {"extra", 1}}, "Data/2/1"},
      {{{"name", "Data"}, {"rows", Json::array()}, {"header", false}}, "Data/0/0"},
      {{{"name", "Data"}, {"rows", Json::array()}, {"header", nullptr}}, "Data/0/1"},
      {Json::array({"Data", {{1}}}), "Data/1/1"},
      {Json::array({"Data", {{1}}, false}), "Data/1/0"},
      {Json::array({"Data"}), "invalid length 1, expected struct NewSheet with 3 elements"},
      {Json::array({"Data", Json::array(), true, 4}), "invalid length 4, expected struct NewSheet with 3 elements"},
      {{{"rows", Json::array()}}, "missing field `name`"},
      {{{"name", "Data"}}, "missing field `rows`"},
      {{{"name", 3}, {"rows", Json::array()}}, "invalid type: integer `3`, expected a string"},
      {{{"name", "Data"}, {"rows", {1}}}, "invalid type: integer `1`, expected a sequence"},
      {{{"name", "Data"}, {"rows", Json::array()}, {"header", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {"Data", "invalid type: string \"Data\", expected struct NewSheet"},
  };
  for (const auto& c : cases) {
    auto sheet = sheet_from_json(c.element);
    // Folds a success into one string, so "Data/2/1" means the name Data, two rows and a header,
    // and can be compared in the same way as a refusal.
    const std::string seen =
        sheet ? sheet->name + "/" + std::to_string(sheet->rows.size()) + "/" + std::to_string(sheet->header ? 1 : 0)
              : sheet.error().sentence;
    EXPECT_EQ(seen, c.outcome) << c.element.dump();
  }
}

TEST(BuildWorkbook, RefusesWhatCannotBeWritten) {
  // One character over the limit of 32,767.
  const Json too_long_text = std::string(32'768, 'x');
  Json wide_row = Json::array();
  // One entry over kMaxRowLength, and all null: the row is refused for its length although it has
  // nothing to write.
  for (int i = 0; i < 65'537; ++i) wide_row.push_back(nullptr);
  Json beyond_last_column = Json::array();
  // The nulls fill columns A to XFD, so the 1 added after them lands in column 16,385, which is
  // XFE. The nulls themselves raise no error.
  for (int i = 0; i < 16'384; ++i) beyond_last_column.push_back(nullptr);
  beyond_last_column.push_back(1);
  struct Case {
    Json sheets;
    std::string refusal;
  };
  const Case cases[] = {
      {Json::array(), "a workbook needs at least one sheet"},
      {{{{"name", "Data"}, {"rows", Json::array()}}, {{"name", "DATA"}, {"rows", Json::array()}}},
       "two sheets are named \"DATA\""},
      {{{{"name", "Data"}, {"rows", {{{1, 2}}}}}}, "Data!A1: a cell cannot hold a list"},
      {{{{"name", "Data"}, {"rows", {{1}, {nullptr, {{"value", 1}}}}}}},
       "Data!B2: an object cell must be {\"formula\": \"=...\"}"},
      {{{{"name", "Data"}, {"rows", {{{{"formula", 1}}}}}}}, "Data!A1: an object cell must be {\"formula\": \"=...\"}"},
      {{{{"name", "Data"}, {"rows", {{{{"formula", "{=}"}}}}}}}, "Data!A1: the formula is empty"},
      {{{{"name", "Data"}, {"rows", {{too_long_text}}}}},
       "Data!A1: String exceeds Excel's limit of 32,767 characters."},
      {{{{"name", "Data"}, {"rows", {beyond_last_column}}}},
       "Data!XFE1: Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."},
      {{{{"name", "Data"}, {"rows", {wide_row}}}}, "too many columns"},
      {{{{"name", ""}, {"rows", Json::array()}}}, "sheet name \"\": Worksheet name '' cannot be blank."},
      {{{{"name", std::string(32, 'a')}, {"rows", Json::array()}}},
       "sheet name \"" + std::string(32, 'a') + "\": Worksheet name '" + std::string(32, 'a') +
           "' exceeds Excel's limit of 31 characters."},
      {{{{"name", "a?b"}, {"rows", Json::array()}}},
       "sheet name \"a?b\": Worksheet name 'a?b' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {{{{"name", "'Q1'"}, {"rows", Json::array()}}},
       "sheet name \"'Q1'\": Worksheet name ''Q1'' cannot start or end with an apostrophe."},
      {{{{"name", "a\nb"}, {"rows", Json::array()}}},
       "sheet name \"a\\nb\": Worksheet name 'a\nb' cannot contain control characters."},
      {{{{"name", "a\uFFFF"}, {"rows", Json::array()}}},
       "sheet name \"a\\u{ffff}\": \"a\\u{ffff}\" holds U+FFFF, a character the workbook's XML cannot carry"},
  };
  for (const auto& c : cases) {
    auto built = build(sheets_of(c.sheets));
    // The dump is cut to 200 bytes because some cases hold tens of thousands of characters or
    // entries.
    EXPECT_EQ(built ? "<written>" : built.error().sentence, c.refusal) << c.sheets.dump().substr(0, 200);
  }
}

TEST(BuildWorkbook, CountsEveryCellAgainstTheLimit) {
  const auto rows_of = [](std::size_t cells) {
    NewSheet sheet{"Data", {}, true};
    // Fills the sheet with rows of 1,000 default JSON values, which are null. At the limit that is
    // 1,000 rows, which shows that nulls count while keeping the build cheap.
    sheet.rows.assign(cells / 1000, std::vector<Json>(1000));
    return std::vector<NewSheet>{sheet};
  };
  EXPECT_TRUE(build(rows_of(kMaxCells)));
  auto over = rows_of(kMaxCells);
  // A single null in a row of its own takes the total to 1,000,001, one more than is allowed.
  over[0].rows.push_back({nullptr});
  EXPECT_EQ(build(over).error().sentence,
            "1000001 cells is more than one workbook is written with (1000000); split it");
}

TEST(BuildWorkbook, WritesTypedCellsThatOurReaderReadsBack) {
  // The first sheet mixes the cell kinds with a leading null, an empty row and formulas in several
  // spellings. The other two use the list form, one with the header turned off and one with no
  // rows at all.
  const auto sheets = sheets_of(Json::parse(R"json([
    {"name": "Data", "rows": [
      ["Item", 1, "Cost", true, {"formula": "=A1"}],
      [null, 5],
      [],
      ["=SUM(A1:A2)", {"formula": "{=SUM(B1:B2)}"}, {"formula": "XLOOKUP(1,B1:B2,A1:A2)"},
       {"formula": "_xlfn.XLOOKUP(1,B1:B2,A1:A2)"}, 2.5, "a<b & \"c\"", false]
    ]},
    ["Plain", [["Item"]], false],
    ["Empty", []]
  ])json"));
  auto built = build(sheets);
  ASSERT_TRUE(built) << built.error();
  // Has to stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(built->sheets.size(), 3u);
  // The four rows include the empty one, and seven is the length of the last row, the longest.
  EXPECT_EQ(built->sheets[0].to_json().dump(), R"({"name":"Data","rows":4,"columns":7})");
  EXPECT_EQ(built->sheets[2].to_json().dump(), R"({"name":"Empty","rows":0,"columns":0})");

  const std::string data = part_of(built->bytes, "xl/worksheets/sheet1.xml");
  // Only the header row's texts are bold; a number or formula in it is not.
  EXPECT_NE(data.find("<c r=\"A1\" s=\"1\" t=\"inlineStr\">"), std::string::npos) << data;
  // B1 has no style attribute between two texts that do.
  EXPECT_NE(data.find("<c r=\"B1\"><v>1</v></c><c r=\"C1\" s=\"1\" t=\"inlineStr\">"), std::string::npos) << data;
  // The null in A2 writes no cell and the empty third row no element, so row 4 follows row 2
  // directly and still keeps its number.
  EXPECT_NE(data.find("<row r=\"2\"><c r=\"B2\"><v>5</v></c></row><row r=\"4\">"), std::string::npos) << data;
  EXPECT_NE(data.find("<c r=\"E1\"><f>A1</f></c>"), std::string::npos) << "no result is stored with a formula";
  EXPECT_NE(data.find("state=\"frozen\""), std::string::npos);
  // Column 6 holds a text of nine characters, which asks for a width of 9 * 1.1 + 2 = 11.9, above
  // the default of 8.43.
  EXPECT_NE(data.find("<col min=\"6\" max=\"6\""), std::string::npos) << "the long text widens its column";
  const std::string plain = part_of(built->bytes, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(plain.find("s=\"1\""), std::string::npos);
  EXPECT_EQ(plain.find("<pane"), std::string::npos);
  // This sheet's header flag is true by default, but without a row there is nothing to freeze.
  EXPECT_EQ(part_of(built->bytes, "xl/worksheets/sheet3.xml").find("<pane"), std::string::npos);
  EXPECT_NE(part_of(built->bytes, "xl/workbook.xml").find("<calcPr fullCalcOnLoad=\"1\"/>"), std::string::npos);

  auto book = spreadsheet::open_workbook_bytes(built->bytes);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Data", "Plain", "Empty"}));
  auto content = (*book)->read_sheet("Data");
  ASSERT_TRUE(content) << content.error();
  std::vector<std::string> formulas;
  for (const auto& f : content->formulas) formulas.push_back(f.text);
  // The formulas come back row by row without the equals sign or braces. Both spellings of XLOOKUP
  // read back with a single _xlfn. prefix: it is supplied where it was left out and not doubled
  // where it was given.
  EXPECT_EQ(formulas, (std::vector<std::string>{"A1", "SUM(B1:B2)", "_xlfn.XLOOKUP(1,B1:B2,A1:A2)",
                                                "_xlfn.XLOOKUP(1,B1:B2,A1:A2)"}));
  const auto& values = content->values;
  // The indexes below are sheet positions only if the values start at the first row.
  ASSERT_EQ(values.origin.row, 0u);
  EXPECT_EQ(values.rows[0][0].text_form(), "Item");
  EXPECT_EQ(values.rows[3][0].text_form(), "=SUM(A1:A2)") << "a string stays text";
  EXPECT_EQ(values.rows[3][5].text_form(), "a<b & \"c\"");
  EXPECT_EQ(values.rows[3][6].text_form(), "false");
}

// XML cannot carry most control characters: texts holding them are written the way Excel writes them,
// so the worksheet stays readable; text that only looks like such an escape keeps its letters. Each text
// reads back unchanged.
TEST(BuildWorkbook, CarriesControlCharactersAndEscapeLookalikesInTexts) {
  struct Case {
    std::string text;
    std::string carried;
  };
  // An escape is _x, four hex digits and a closing underscore. A lookalike has its first
  // underscore written as _x005F_, and lower-case digits count; the fifth case fails the pattern
  // in four ways and stays as it is. In the last, the escape for U+0001 begins with an underscore
  // that would complete _xBEEF_, so the text before it has to be escaped too. Line feeds and tabs
  // are carried as they are.
  const Case cases[] = {
      {"bell\u0007 and\r\nlines\ttab", "bell_x0007_ and_x000D_\nlines\ttab"},
      {"_x0041_", "_x005F_x0041_"},
      {"a_x00e9_b_x005F_", "a_x005F_x00e9_b_x005F_x005F_"},
      {"__x0041__", "__x005F_x0041__"},
      {"_x004G_ _X0041_ _x041_ _x0041", "_x004G_ _X0041_ _x041_ _x0041"},
      {"\uFFFE and \uFFFF", "_xFFFE_ and _xFFFF_"},
      {"_xBEEF\u0001", "_x005F_xBEEF_x0001_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto built = build(sheets_of(Json::array({Json::array({"Data", {{c.text}}, false})})));
    ASSERT_TRUE(built) << built.error();
    // The brackets on both sides make the match cover the whole text of the element, so extra
    // characters at either end would fail it.
    EXPECT_NE(part_of(built->bytes, "xl/worksheets/sheet1.xml").find(">" + c.carried + "<"), std::string::npos);
    auto book = spreadsheet::open_workbook_bytes(built->bytes);
    ASSERT_TRUE(book) << book.error();
    auto content = (*book)->read_sheet("Data");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->values.rows[0][0].text_form(), c.text);
  }
}

// Every code point that JSON can carry, a few thousand to a cell and each after text that reads like the
// start of an escape, reads back from the new workbook through our reader exactly as sent.
TEST(BuildWorkbook, EveryCodePointReadsBack) {
  // Starts with one empty text, so that back() is valid in the first round.
  std::vector<std::string> texts(1);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters of their own and have no valid UTF-8 form.
    if (c >= 0xD800 && c < 0xE000) continue;
    // Measured in bytes before adding at most ten more, so a text stays near 12,000 bytes and well
    // below the limit of 32,767 characters for a cell.
    if (texts.back().size() > 12'000) texts.emplace_back();
    // Lacks just the closing underscore, so a following underscore, or a character written as an
    // escape, would complete the pattern.
    texts.back() += "_x0E0E";
    util::append_utf8(texts.back(), c);
  }
  Json rows = Json::array();
  for (const auto& text : texts) rows.push_back(Json::array({text}));
  auto built = build(sheets_of(Json::array({Json::array({"Data", rows, false})})));
  ASSERT_TRUE(built) << built.error();
  auto book = spreadsheet::open_workbook_bytes(built->bytes);
  ASSERT_TRUE(book) << book.error();
  auto content = (*book)->read_sheet("Data");
  ASSERT_TRUE(content) << content.error();
  // Stops here if rows were lost, because the loop indexes the rows read by the position of the
  // texts sent.
  ASSERT_EQ(content->values.rows.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(content->values.rows[i][0].text_form(), texts[i]) << "row " << i + 1;
}

// LibreOffice opens the new workbook and, asked by it, works out the formulas that carry no results.
TEST(BuildWorkbook, OpensInLibreOffice) {
  SKIP_WITHOUT_LIBREOFFICE();
  auto built = build(sheets_of(Json::parse(R"json([
    ["Data", [["n", "text"], [2, "=1+1"], [3, "x"], [{"formula": "=SUM(A2:A3)"}, {"formula": "_xlfn.CONCAT(B3,\"y\")"}]]]
  ])json")));
  ASSERT_TRUE(built) << built.error();
  const auto csv = libreoffice_convert(built->bytes, "xlsx", "csv");
  ASSERT_TRUE(csv);
  // The string =1+1 comes out as typed, which shows it was stored as text. The last row is worked
  // out by LibreOffice: 2 + 3 gives 5, and x joined with y gives xy.
  EXPECT_EQ(*csv, "n,text\n2,=1+1\n3,x\n5,xy\n");
}

}  // namespace
}  // namespace local_edit::new_workbook
