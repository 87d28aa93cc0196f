#include "local_edit/calc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "local_edit/xlsx_patch.h"
#include "package/zip_package.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/libreoffice.h"
#include "tests/support/workbook_bytes.h"

namespace local_edit {
namespace {

using test_support::SheetXml;
using test_support::workbook_bytes;

NewValue number(double n) { return {NewValue::Number{n}}; }
NewValue formula(std::string f) { return {NewValue::Formula{std::move(f)}}; }
NewValue clear() { return {NewValue::Clear{}}; }

CellEdit at(const char* cell, NewValue value) {
  auto position = spreadsheet::parse_cell_ref(cell).value();
  return {position.row + 1, position.col + 1, std::move(value)};
}

struct Edited {
  std::string bytes;
  std::optional<Calculated> calculated;
};

Edited edit(const std::string& workbook, const std::string& sheet, std::vector<CellEdit> edits) {
  auto patched = xlsx_patch::patch_workbook(workbook, sheet, edits);
  EXPECT_TRUE(patched) << patched.error();
  auto [bytes, calculated] = with_results(std::move(*patched), sheet, edits);
  return {std::move(bytes), std::move(calculated)};
}

std::string part(const std::string& bytes, const std::string& name) {
  auto zip = package::ZipPackage::open(bytes).value();
  return zip.read(name).value().value();
}

std::string shown_text(const Calculated& calculated) {
  std::string out;
  for (const auto& cell : calculated.shown) out += cell.to_json().dump() + "\n";
  return out;
}

const std::string kNumbers =
    R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f>SUM(A1:A2)</f><v>3</v></c><c r="C1"><f>A2+0</f><v>2</v></c></row>)"
    R"(<row r="2"><c r="A2"><v>2</v></c><c r="B2" t="str"><f>A1*10</f><v>ten</v></c></row>)";

// The edited cell and every formula whose result changed are reported and stored; an unchanged one is
// neither reported nor rewritten.
TEST(WithResults, ReportsAndStoresWhatChanged) {
  auto done = edit(workbook_bytes({{"Sheet1", kNumbers}}), "Sheet1", {at("A1", number(5))});
  ASSERT_TRUE(done.calculated);
  EXPECT_EQ(shown_text(*done.calculated),
            "{\"sheet\":\"Sheet1\",\"cell\":\"A1\",\"text\":\"5\",\"calculated\":true}\n"
            "{\"sheet\":\"Sheet1\",\"cell\":\"B1\",\"text\":\"7\",\"calculated\":true}\n"
            "{\"sheet\":\"Sheet1\",\"cell\":\"B2\",\"text\":\"50\",\"calculated\":true}\n");
  EXPECT_TRUE(done.calculated->uncalculated.empty());
  auto sheet = part(done.bytes, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find(R"(<c r="B1"><f>SUM(A1:A2)</f><v>7</v></c>)"), std::string::npos) << sheet;
  // A number result drops the text type the cell had.
  EXPECT_NE(sheet.find(R"(<c r="B2"><f>A1*10</f><v>50</v></c>)"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(<c r="C1"><f>A2+0</f><v>2</v></c>)"), std::string::npos) << sheet;
}

TEST(WithResults, PlainValuesWithoutFormulasLeaveThePackageAsPatched) {
  const std::string workbook = workbook_bytes({{"Data", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}});
  std::vector<CellEdit> edits = {at("A1", number(2)), at("C3", clear())};
  auto patched = xlsx_patch::patch_workbook(workbook, "Data", edits).value();
  auto [bytes, calculated] = with_results(patched, "Data", edits);
  EXPECT_EQ(bytes, patched);
  ASSERT_TRUE(calculated);
  EXPECT_EQ(shown_text(*calculated), "{\"sheet\":\"Data\",\"cell\":\"A1\",\"text\":\"2\",\"calculated\":true}\n"
                                     "{\"sheet\":\"Data\",\"cell\":\"C3\",\"text\":\"\",\"calculated\":true}\n");
}

// Errors the engine works out are results like any other; the ones that say it gave up are not.
TEST(WithResults, ErrorResultsByKind) {
  struct Case {
    std::string formula;
    std::string shown;   // the ShownCell of B1
    std::string stored;  // what the cell holds in the file afterwards
    bool uncalculated;
  } cases[] = {
      {"1/0", R"({"sheet":"S","cell":"B1","text":"#DIV/0!","calculated":true})",
       R"(<c r="B1" t="e"><f>1/0</f><v>#DIV/0!</v></c>)", false},
      {"NOSUCHFUNCTION(1)", R"({"sheet":"S","cell":"B1","text":"#NAME?","calculated":true})",
       R"(<c r="B1" t="e"><f>NOSUCHFUNCTION(1)</f><v>#NAME?</v></c>)", false},
      {"B1+1", R"({"sheet":"S","cell":"B1","text":"=B1+1","calculated":false})", R"(<c r="B1"><f>B1+1</f></c>)", true},
  };
  for (const auto& c : cases) {
    auto done = edit(workbook_bytes({{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"}}), "S",
                     {at("B1", formula(c.formula))});
    ASSERT_TRUE(done.calculated) << c.formula;
    ASSERT_EQ(done.calculated->shown.size(), 1u) << c.formula;
    EXPECT_EQ(done.calculated->shown[0].to_json().dump(), c.shown);
    EXPECT_EQ(done.calculated->uncalculated,
              c.uncalculated ? std::vector<std::string>{"S!B1"} : std::vector<std::string>{});
    auto sheet = part(done.bytes, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find(c.stored), std::string::npos) << c.formula << ": " << sheet;
  }
}

// A formula over another workbook's cells keeps the result the file holds, as does a cell that reads it,
// and the cause is told apart from a missing function and from a circle.
TEST(WithResults, CellsNotWorkedOutKeepTheirResultAndSayWhy) {
  struct Case {
    std::string formulas;  // the cells of row 1 from B1 on
    std::set<NotWorkedOut> causes;
  } cases[] = {
      {R"(<c r="B1"><f>COUNT([1]Sheet1!A1)</f><v>5</v></c><c r="C1"><f>IFERROR(B1,0)</f><v>5</v></c>)",
       {NotWorkedOut::other_workbook, NotWorkedOut::other}},
      {R"(<c r="B1"><f>RTD("a",,"b")</f><v>5</v></c>)", {NotWorkedOut::function}},
      {R"(<c r="B1"><f>C1</f><v>5</v></c><c r="C1"><f>B1</f><v>5</v></c>)", {NotWorkedOut::circular}},
  };
  for (const auto& c : cases) {
    auto done = edit(workbook_bytes({{"S", R"(<row r="1"><c r="A1"><v>1</v></c>)" + c.formulas + "</row>"}}), "S",
                     {at("A1", number(2))});
    ASSERT_TRUE(done.calculated) << c.formulas;
    EXPECT_EQ(done.calculated->causes, c.causes) << c.formulas;
    EXPECT_NE(part(done.bytes, "xl/worksheets/sheet1.xml").find("<v>5</v>"), std::string::npos) << c.formulas;
  }
}

// A summary over a span of sheets follows an edit on the sheet in the middle of the span.
TEST(WithResults, ASummaryAcrossSheetsFollowsAnEditInsideTheSpan) {
  const std::string month = R"(<row r="5"><c r="B5"><v>1</v></c></row>)";
  auto done = edit(workbook_bytes({{"Summary", R"(<row r="1"><c r="A1"><f>SUM(Jan:Mar!B5)</f><v>3</v></c>)"
                                               R"(<c r="B1"><f>COUNT('Jan:Mar'!B5)</f><v>3</v></c></row>)"},
                                   {"Jan", month},
                                   {"Feb", month},
                                   {"Mar", month}}),
                   "Feb", {at("B5", number(10))});
  ASSERT_TRUE(done.calculated);
  EXPECT_EQ(shown_text(*done.calculated),
            "{\"sheet\":\"Feb\",\"cell\":\"B5\",\"text\":\"10\",\"calculated\":true}\n"
            "{\"sheet\":\"Summary\",\"cell\":\"A1\",\"text\":\"12\",\"calculated\":true}\n");
  EXPECT_TRUE(done.calculated->uncalculated.empty());
  EXPECT_NE(part(done.bytes, "xl/worksheets/sheet1.xml").find("<v>12</v>"), std::string::npos);
}

TEST(WithResults, OrderIsByteOrderOfSheetThenCellAndElsewhereUncalculatedIsListed) {
  const std::string row = R"(<row r="2"><c r="B2"><f>Sheet2!A1</f><v>0</v></c></row>)"
                          R"(<row r="10"><c r="B10"><f>Sheet2!A1*2</f><v>0</v></c></row>)";
  auto done = edit(workbook_bytes({{"Sheet2", row},
                                   {"Sheet10", row + std::string(R"(<row r="11"><c r="C11"><f>C11</f></c></row>)")}}),
                   "Sheet2", {at("A1", number(4))});
  ASSERT_TRUE(done.calculated);
  std::vector<std::string> order;
  for (const auto& cell : done.calculated->shown) order.push_back(cell.sheet + "!" + cell.cell);
  EXPECT_EQ(order, (std::vector<std::string>{"Sheet10!B10", "Sheet10!B2", "Sheet2!A1", "Sheet2!B10", "Sheet2!B2"}));
  EXPECT_EQ(done.calculated->uncalculated, std::vector<std::string>{"Sheet10!C11"});
}

// The cells an array formula covers hold their part of its result, and writers store them in their own
// ways: as plain values (LibreOffice), self-closing or as values of another kind, or not at all (openpyxl).
// After an edit of what the formula reads, each of them whose result changed is shown and holds its new
// result in the file, where our reader finds it.
TEST(WithResults, EveryCellOfAnArrayFormulaGetsItsNewResult) {
  auto rows = [](const std::string& d2, const std::string& d3, const std::string& row4) {
    return R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1"><v>10</v></c><c r="D1"><f t="array" ref="D1:D4">A1:A4*B1:B4</f>)"
           R"(<v>10</v></c></row><row r="2"><c r="A2"><v>2</v></c><c r="B2"><v>20</v></c>)" +
           d2 + R"(</row><row r="3"><c r="A3"><v>3</v></c><c r="B3"><v>30</v></c>)" + d3 + "</row>" + row4;
  };
  struct Case {
    std::string name;
    std::string rows;
    std::vector<std::string> shown;  // besides the edited A2
    std::string stored;              // the sheet's rows 2 to 4 afterwards
  } cases[] = {
      {"plain values",
       rows(R"(<c r="D2" s="0" t="n"><v>40</v></c>)", R"(<c r="D3" s="0" t="n"><v>90</v></c>)",
            R"(<row r="4"><c r="D4" s="0" t="n"><v>0</v></c></row>)"),
       {"D2 200"},
       R"(<row r="2"><c r="A2"><v>10</v></c><c r="B2"><v>20</v></c><c r="D2" s="0"><v>200</v></c></row>)"
       R"(<row r="3"><c r="A3"><v>3</v></c><c r="B3"><v>30</v></c><c r="D3" s="0" t="n"><v>90</v></c></row>)"
       R"(<row r="4"><c r="D4" s="0" t="n"><v>0</v></c></row>)"},
      {"left out",
       rows("", "", ""),
       {"D2 200", "D3 90", "D4 0"},
       R"(<row r="2"><c r="A2"><v>10</v></c><c r="B2"><v>20</v></c><c r="D2"><v>200</v></c></row>)"
       R"(<row r="3"><c r="A3"><v>3</v></c><c r="B3"><v>30</v></c><c r="D3"><v>90</v></c></row>)"
       R"(<row r="4"><c r="D4"><v>0</v></c></row>)"},
      {"self-closing and of another kind",
       rows(R"(<c r="D2" s="0"/>)", R"(<c r="D3" t="inlineStr"><is><t>90</t></is></c>)", R"(<row r="4"/>)"),
       {"D2 200", "D3 90", "D4 0"},
       R"(<row r="2"><c r="A2"><v>10</v></c><c r="B2"><v>20</v></c><c r="D2" s="0"><v>200</v></c></row>)"
       R"(<row r="3"><c r="A3"><v>3</v></c><c r="B3"><v>30</v></c><c r="D3"><v>90</v></c></row>)"
       R"(<row r="4"><c r="D4"><v>0</v></c></row>)"},
  };
  for (const auto& c : cases) {
    auto done = edit(workbook_bytes({{"S", c.rows}}), "S", {at("A2", number(10))});
    ASSERT_TRUE(done.calculated) << c.name;
    std::vector<std::string> shown;
    for (const auto& cell : done.calculated->shown)
      if (cell.cell != "A2") shown.push_back(cell.cell + " " + cell.text);
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_TRUE(done.calculated->uncalculated.empty()) << c.name;
    auto sheet = part(done.bytes, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find(R"(<f t="array" ref="D1:D4">A1:A4*B1:B4</f><v>10</v></c></row>)" + c.stored + "</sheetData>"),
              std::string::npos)
        << c.name << ": " << sheet;
    // Read back before anything is recalculated, the file itself holds the results.
    auto loaded =
        formula::load_xlsx(std::span(reinterpret_cast<const std::uint8_t*>(done.bytes.data()), done.bytes.size()),
                           "workbook", "en", "UTC");
    ASSERT_TRUE(loaded) << c.name;
    auto model = formula::Model::from_loaded(std::move(*loaded), "en").value();
    for (auto [row, value] : {std::pair{1, 10.0}, {2, 200.0}, {3, 90.0}, {4, 0.0}})
      EXPECT_EQ(model.cell(0, row, 4).value().value().value, formula::FormulaValue(value)) << c.name << " D" << row;
  }
}

// The edit made on the package read once writes the very bytes that patching, recalculating and caching
// each on the bytes of the step before wrote, on workbooks that other programs wrote: openpyxl's, one
// saved by LibreOffice, one with macros, one with tables, and ones with a calculation chain to remove.
TEST(AddResults, WritesWhatTheStepsOneAfterAnotherWrote) {
  const auto fixture = [](const std::string& name) {
    std::ifstream in(std::string(DALMET_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::string what;
    std::string bytes;
  } cases[] = {
      {"openpyxl", fixture("openpyxl_sheets.xlsx")},
      {"LibreOffice", fixture("time_styles.xlsx")},
      {"macros", fixture("vba.xlsm")},
      {"tables", fixture("inventory-table.xlsx")},
      {"shared formula and calculation chain", fixture("shared_formula_simple.xlsx")},
      {"errors and calculation chain", fixture("errors.xlsx")},
      {"written here", workbook_bytes({{"Sheet1", kNumbers}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    auto workbook = package::ZipPackage::open_owned(c.bytes, package::Checks::rewriting);
    ASSERT_TRUE(workbook) << workbook.error();
    const std::string sheet = xlsx_patch::worksheet_parts(*workbook).value().at(0).first;
    const std::vector<CellEdit> edits = {at("A1", number(7)), at("Z1", formula("A1*2")), at("Z2", formula("Z1+1"))};

    const auto steps = edit(c.bytes, sheet, edits);
    auto changes = xlsx_patch::patch_package(*workbook, sheet, edits);
    ASSERT_TRUE(changes) << changes.error();
    const auto calculated = add_results(*workbook, *changes, sheet, edits);
    auto written = xlsx_patch::write_zip(*workbook, workbook->source_size(), changes->replacements, changes->removals);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(*written == steps.bytes);
    ASSERT_EQ(calculated.has_value(), steps.calculated.has_value());
    if (calculated) {
      EXPECT_EQ(shown_text(*calculated), shown_text(*steps.calculated));
      EXPECT_NE(shown_text(*calculated).find(R"("cell":"Z2","text":"15")"), std::string::npos);
    }
  }
}

TEST(CacheResults, WritesValuesInTheCellsOwnNamespaceEscapedAndTyped) {
  const std::string cells =
      R"(<x:row r="1"><x:c r="A1"><x:f>1</x:f><x:v>0</x:v></x:c><x:c r="B1" t="n"><x:f t="shared" si="0"/></x:c>)"
      R"(<x:c r="C1"><x:v>3</x:v></x:c><x:c r="D1"><x:f>1</x:f></x:c></x:row>)";
  auto workbook = workbook_bytes({{"P", cells, "x:"}});
  ComputedResults computed;
  computed["P"][{1, 1}] = std::string("a & <b>");
  computed["P"][{1, 2}] = true;
  computed["P"][{1, 3}] = 9.0;  // no formula: left alone
  computed["P"][{1, 4}] = ComputedError{"#N/A"};
  auto cached = xlsx_patch::cache_results(workbook, computed);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_NE(part(*cached, "xl/worksheets/sheet1.xml")
                .find(R"(<x:c r="A1" t="str"><x:f>1</x:f><x:v>a &amp; &lt;b&gt;</x:v></x:c>)"
                      R"(<x:c r="B1" t="b"><x:f t="shared" si="0"/><x:v>1</x:v></x:c><x:c r="C1"><x:v>3</x:v></x:c>)"
                      R"(<x:c r="D1" t="e"><x:f>1</x:f><x:v>#N/A</x:v></x:c>)"),
            std::string::npos)
      << part(*cached, "xl/worksheets/sheet1.xml");
}

// Cells, formulas and values are the sheet's elements only, and a cell is placed as the reader places it:
// a foreign formula makes no formula cell, a foreign cell gets nothing, a foreign value is no old value, and
// a formula cell without `r` gets its result where it stands.
TEST(CacheResults, OnlyTheSheetsElementsCountAndCellsStandWhereTheReaderPutsThem) {
  const std::string cells =
      R"(<row r="1"><c r="A1"><v>7</v><o:f xmlns:o="urn:o">1+1</o:f></c><c><f>2</f><v>0</v></c>)"
      R"(<o:c r="C1" xmlns:o="urn:o"><o:f>1</o:f></o:c><c r="D1"><f>1</f><o:v xmlns:o="urn:o">5</o:v></c></row>)";
  ComputedResults computed;
  computed["P"][{1, 1}] = 1110.0;
  computed["P"][{1, 2}] = 4.0;
  computed["P"][{1, 3}] = 5.0;
  computed["P"][{1, 4}] = 6.0;
  auto cached = xlsx_patch::cache_results(workbook_bytes({{"P", cells}}), computed);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_NE(part(*cached, "xl/worksheets/sheet1.xml")
                .find(R"(<row r="1"><c r="A1"><v>7</v><o:f xmlns:o="urn:o">1+1</o:f></c><c><f>2</f><v>4</v></c>)"
                      R"(<o:c r="C1" xmlns:o="urn:o"><o:f>1</o:f></o:c><c r="D1"><f>1</f><v>6</v>)"
                      R"(<o:v xmlns:o="urn:o">5</o:v></c></row>)"),
            std::string::npos)
      << part(*cached, "xl/worksheets/sheet1.xml");
}

// A result holding a character XML cannot carry (or text that reads like the escape used for one) is
// stored escaped: the sheet stays well-formed, reads back as the result, takes the next edit, and
// LibreOffice keeps every row of it.
TEST(CacheResults, ResultsWithControlCharactersKeepTheSheetReadable) {
  struct Case {
    std::string formula;
    std::string result;
  };
  const Case cases[] = {
      {"\"a\"&CHAR(1)&\"b\"", "a\x01"
                              "b"},
      {"\"x\"&CHAR(13)&CHAR(10)&\"_x0041_\"&CHAR(31)", "x\r\n_x0041_\x1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    const auto first = edit(workbook_bytes({{"S", R"(<row r="2"><c r="A2"><v>2</v></c></row>)"}}), "S",
                            {at("A1", formula(c.formula))});
    const auto second = edit(first.bytes, "S", {at("B3", number(7))});
    auto book = spreadsheet::open_workbook_bytes(second.bytes);
    ASSERT_TRUE(book) << book.error();
    auto content = (*book)->read_sheet("S");
    ASSERT_TRUE(content) << content.error();
    ASSERT_EQ(content->values.rows.size(), 3u);
    EXPECT_EQ(content->values.rows[0][0].text_form(), c.result);
    EXPECT_EQ(content->values.rows[2][1].text_form(), "7");
    if (!test_support::libreoffice_installed()) continue;
    auto csv = test_support::libreoffice_convert(second.bytes, "xlsx", "csv");
    ASSERT_TRUE(csv) << "LibreOffice could not open the workbook";
    EXPECT_NE(csv->find("\n2,\n,7\n"), std::string::npos) << *csv;
  }
}

// A result for a sheet the package does not have would be "saved" nowhere: the caching refuses, so the edit
// does not claim it.
TEST(CacheResults, RefusesResultsForASheetThePackageLacks) {
  ComputedResults computed;
  computed["Elsewhere"][{1, 1}] = 1.0;
  auto cached = xlsx_patch::cache_results(workbook_bytes({{"P", ""}}), computed);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().sentence, "the calculator's sheet \"Elsewhere\" is not a worksheet of the workbook");
  EXPECT_EQ(xlsx_patch::cache_results("not a zip", {}).value(), "not a zip");  // nothing to store, nothing read
}

TEST(CalculateInner, SizeLimitAndUnreadableWorkbooks) {
  EXPECT_EQ(calculate_inner(std::string(kLargestCalculated + 1, 'x'), "S", {}).error().sentence,
            "the workbook is too large to calculate here");
  auto at_limit = calculate_inner(std::string(kLargestCalculated, 'x'), "S", {});
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().sentence.starts_with("the calculator could not read this workbook: "))
      << at_limit.error();
  auto [bytes, calculated] = with_results("garbage", "S", {});
  EXPECT_EQ(bytes, "garbage");
  EXPECT_FALSE(calculated);
}

}  // namespace
}  // namespace local_edit
