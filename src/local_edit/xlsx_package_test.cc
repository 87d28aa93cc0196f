/*
 * Tests the code that edits cells inside an .xlsx package, from its small helpers up to
 * whole-workbook patches. The helper tests feed short XML strings to one step at a time: part
 * names, relationships, zip writing, table columns, the recalculation mark. The workbook tests
 * build a package with libxlsxwriter, zip hand-written XML or load a fixture, patch it, then read
 * cells back through the workbook reader and compare untouched zip entries raw. Refusals are
 * checked by their exact sentence or its opening words, so a change of wording in the patcher has
 * to be made here too.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "local_edit/xlsx_patch.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/package_test_support.h"
#include "tests/support/test_files.h"

namespace local_edit::xlsx_patch {
namespace {

namespace fs = std::filesystem;
using namespace local_edit::testing;

// Reads one cell back as text. Formulas are searched first and returned with a leading "=", so a
// formula cell never shows its stored result. An unreadable workbook or sheet records a failure
// and returns "?", while a cell outside the stored grid returns "". The cell name must be valid,
// since the parsed reference is used without a check.
std::string value_at(const std::string& workbook, std::string_view sheet, std::string_view cell) {
  auto book = spreadsheet::open_workbook_bytes(workbook);
  EXPECT_TRUE(book) << book.error();
  if (!book) return "?";
  auto content = (*book)->read_sheet(sheet);
  EXPECT_TRUE(content) << content.error();
  if (!content) return "?";
  const auto at = spreadsheet::parse_cell_ref(cell);
  for (const auto& f : content->formulas)
    if (f.at == *at) return "=" + f.text;
  const auto& values = content->values;
  // The grid starts at its own origin, not at A1, so the position is made relative to it. Signed
  // 64-bit numbers let a cell above or left of the origin come out negative: row 0 with an origin
  // at row 1 gives -1, which the range check turns into "".
  const std::int64_t r = static_cast<std::int64_t>(at->row) - values.origin.row;
  const std::int64_t c = static_cast<std::int64_t>(at->col) - values.origin.col;
  if (r < 0 || c < 0 || r >= static_cast<std::int64_t>(values.height()) ||
      c >= static_cast<std::int64_t>(values.width()))
    return "";
  return values.rows[r][c].text_form();
}

// The parser counts rows and columns from 0 and CellEdit counts from 1, hence the two additions:
// "C2" parses to row 1, column 2 and becomes row 2, column 3.
CellEdit edit(std::string_view cell, NewValue value) {
  const auto at = spreadsheet::parse_cell_ref(cell);
  return {at->row + 1, at->col + 1, std::move(value)};
}

// These four helpers wrap a value in the matching alternative of NewValue, so that the edit lists
// below stay readable.
NewValue text(std::string t) { return {NewValue::Text{std::move(t)}}; }
NewValue number(double n) { return {NewValue::Number{n}}; }
NewValue formula(std::string f) { return {NewValue::Formula{std::move(f)}}; }
NewValue clear() { return {NewValue::Clear{}}; }

// A workbook written by libxlsxwriter: two sheets, a table with headers on the first, a chart sheet.
std::string generated_workbook() {
  // The process id in the name keeps test processes that run at the same time from writing to each
  // other's file.
  const fs::path path = fs::temp_directory_path() / ("patch-test-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* data = workbook_add_worksheet(book, "Data");
  // The quotes in the sheet name must be escaped in the workbook's XML, so finding this sheet by
  // name after a patch shows that its entry survived.
  lxw_worksheet* notes = workbook_add_worksheet(book, "Notes \"2\"");
  worksheet_write_string(data, 0, 0, "Region", nullptr);
  worksheet_write_string(data, 0, 1, "Sales", nullptr);
  worksheet_write_string(data, 0, 2, "Cost", nullptr);
  // Each number tells its own place: row 2, column 1 holds 21, which is cell B3. Later tests look
  // up 21 and join 20, 21 and 22 on the strength of this.
  for (int row = 1; row <= 3; ++row)
    for (int col = 0; col < 3; ++col) worksheet_write_number(data, row, col, row * 10 + col, nullptr);
  lxw_table_column region{}, sales{}, cost{};
  char region_name[] = "Region", sales_name[] = "Sales", cost_name[] = "Cost";
  region.header = region_name, sales.header = sales_name, cost.header = cost_name;
  // libxlsxwriter reads this list up to the null pointer, so the closing nullptr has to stay.
  lxw_table_column* columns[] = {&region, &sales, &cost, nullptr};
  lxw_table_options options{};
  options.columns = columns;
  // Rows and columns count from 0 and both ends are included, so the table covers A1:C4 with its
  // header in row 1. The formula written next, in A6, lies below it.
  worksheet_add_table(data, 0, 0, 3, 2, &options);
  worksheet_write_formula(data, 5, 0, "=SUM(B2:B4)", nullptr);
  worksheet_write_string(notes, 0, 0, "kept", nullptr);
  lxw_chartsheet* chartsheet = workbook_add_chartsheet(book, "Chart");
  lxw_chart* chart = workbook_add_chart(book, LXW_CHART_COLUMN);
  chart_add_series(chart, nullptr, "=Data!$B$2:$B$4");
  chartsheet_set_chart(chartsheet, chart);
  // Closing the workbook is what writes the file, so it has to come before the bytes are read. It
  // also frees the book and its sheets, and none of those pointers may be used afterwards.
  EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
  std::string bytes = slurp(path);
  fs::remove(path);
  return bytes;
}

// A target is resolved against the folder of the part that names it. A leading slash starts again
// at the package root, ".." steps that would leave the root are dropped, "." and empty segments
// vanish, and percent escapes stay as written.
TEST(PackageNames, ResolvesTargetsAndNamesRelatedParts) {
  const std::vector<std::tuple<std::string, std::string, std::string>> targets = {
      {"xl", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/worksheets", "../tables/table1.xml", "xl/tables/table1.xml"},
      {"xl/worksheets", "/xl/styles.xml", "xl/styles.xml"},
      {"xl", "../../x.xml", "x.xml"},
      {"xl", "./worksheets//sheet2.xml", "xl/worksheets/sheet2.xml"},
      {"", "a%20b.xml", "a%20b.xml"},
  };
  for (const auto& [base, target, part] : targets) EXPECT_EQ(resolve_part(base, target), part) << base << " " << target;
  // The relationships of a part live in a _rels folder beside it, under the part's full name plus
  // ".rels". A part at the root has an empty folder name, and its path must not begin with a
  // slash.
  EXPECT_EQ(rels_path("xl/worksheets/sheet1.xml"), "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_EQ(rels_path("book.xml"), "_rels/book.xml.rels");
  EXPECT_EQ(dir_of("xl/worksheets/sheet1.xml"), "xl/worksheets");
  EXPECT_EQ(dir_of("book.xml"), "");
}

TEST(PackageNames, ReadsRelationshipsAndTheSheetList) {
  // Of the four relationships two are left: the external one points outside the package and the
  // third has no type. The last is written with a separate end tag, which must read the same as a
  // self-closing element.
  auto links = relationships(
      "<Relationships xmlns=\"r\"><Relationship Id=\"rId1\" Type=\"t/worksheet\" Target=\"worksheets/a.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"t/hyperlink\" Target=\"http://x\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId3\" Target=\"no-type.xml\"/><Relationship Id=\"rId4\" Type=\"t/calcChain\" "
      "Target=\"/xl/calcChain.xml\"></Relationship></Relationships>",
      "xl");
  ASSERT_TRUE(links) << links.error();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].part, "xl/worksheets/a.xml");
  EXPECT_EQ((*links)[1].id, "rId4");
  EXPECT_EQ((*links)[1].part, "xl/calcChain.xml");

  // Elements are found whatever their namespace prefix, and the relationship id is taken from a
  // prefixed id attribute even when the prefix is not "r". A sheet without such an id is left out,
  // since sheetId does not count, while one without a name is kept with an empty name.
  auto sheets = workbook_sheets(
      "<x:workbook xmlns:x=\"m\" xmlns:r=\"r\"><x:sheets><x:sheet name=\"A &amp; B\" r:id=\"rId1\"/>"
      "<x:sheet name=\"NoId\" sheetId=\"2\"/><x:sheet other:id=\"rId3\" xmlns:other=\"o\"/></x:sheets></x:workbook>");
  ASSERT_TRUE(sheets) << sheets.error();
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[0].name, "A & B");
  EXPECT_EQ((*sheets)[0].relationship_id, "rId1");
  EXPECT_EQ((*sheets)[1].name, "");
  EXPECT_EQ((*sheets)[1].relationship_id, "rId3");
  // Finding the text at position 0 means the sentence starts with it. What follows is the parser's
  // own reason, which the test leaves open.
  EXPECT_EQ(workbook_sheets("<workbook><sheets></workbook>")
                .error()
                .sentence.rfind("the workbook's XML could not be read: ", 0),
            0u);
}

TEST(WriteZip, RewritesInPlaceAppendsNewPartsInNameOrderAndCopiesTheRestRaw) {
  const std::string source = fixture("vba.xlsm");
  auto zip = package::ZipPackage::open(source);
  ASSERT_TRUE(zip) << zip.error();
  // The fixture already has a styles part, so that one is rewritten where it stands. The two sheet
  // parts are new to it and have to be appended.
  Replacements replacements = {{"xl/styles.xml", "<styleSheet/>"},
                               {"xl/worksheets/sheet9.xml", "<worksheet/>"},
                               {"xl/worksheets/sheet10.xml", "<worksheet/>"}};
  // The last argument lists parts to leave out of the new package.
  auto bytes = write_zip(*zip, source.size(), replacements, {"docProps/app.xml"});
  ASSERT_TRUE(bytes) << bytes.error();
  const auto entries = raw_entries(*bytes);
  const auto names = names_of(entries);
  ASSERT_GE(names.size(), 2u);
  // Names are ordered as plain text, not by number: "sheet10" comes before "sheet9" because "1"
  // sorts before "9".
  EXPECT_EQ(names[names.size() - 2], "xl/worksheets/sheet10.xml");
  EXPECT_EQ(names.back(), "xl/worksheets/sheet9.xml");
  expect_untouched_entries_raw(
      source, *bytes, {"xl/styles.xml", "xl/worksheets/sheet9.xml", "xl/worksheets/sheet10.xml"}, {"docProps/app.xml"});
  for (const auto& [name, entry] : entries) {
    if (!replacements.contains(name)) continue;
    // Written parts carry the fixed date 1 January 1980, the earliest a zip entry can hold, so the
    // same edit gives the same bytes at any time. Zip dates have no time zone, hence the reading
    // in local time. tm_year counts from 1900 and tm_mon from 0, which makes the expected values
    // 80 and 0.
    const std::time_t t = entry.mtime;
    std::tm local{};
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_year, 80) << name;
    EXPECT_EQ(local.tm_mon, 0) << name;
    EXPECT_EQ(local.tm_mday, 1) << name;
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << name;
  }
}

TEST(Tables, HeaderEditsBecomeColumnNames) {
  // The region is first row, first column, last row, last column, counted from 0, so this table
  // covers B2:D20. The number after it is how many header rows the table has.
  const std::vector<TableEntry> one_header = {{"t.xml", {1, 1, 19, 3}, 1}};
  struct Case {
    std::vector<TableEntry> tables;
    std::vector<CellEdit> edits;
    std::variant<TableRenames, std::string> expected;
  };
  // Renames are keyed by the column's position in the table: C2 is sheet column 2, the table
  // starts at column 1, so the key is 1. Edits below the header or outside the table rename
  // nothing, nor does one in the second of two header rows. A number or boolean becomes its text,
  // as 2024 does "2024", and surrounding spaces are kept. Blank text, a formula or a cleared cell
  // is refused, because a table column needs a name.
  const std::vector<Case> cases = {
      {one_header, {edit("C2", text("Revenue")), edit("C3", text("x"))}, TableRenames{{"t.xml", {{1, "Revenue"}}}}},
      {{{"t.xml", {1, 1, 19, 3}, 0}}, {edit("B2", text("x"))}, TableRenames{}},
      {{{"t.xml", {1, 1, 19, 3}, 2}}, {edit("C3", text("x")), edit("E2", text("y"))}, TableRenames{}},
      {one_header,
       {edit("B2", text(" Sales ")), edit("C2", number(2024)), edit("D2", {NewValue::Bool{false}})},
       TableRenames{{"t.xml", {{0, " Sales "}, {1, "2024"}, {2, "FALSE"}}}}},
      {one_header,
       {edit("C2", text(" \t"))},
       std::string("C2 is a header of an Excel Table, which must be text and cannot be blank or a formula")},
      {one_header,
       {edit("C2", formula("A1"))},
       std::string("C2 is a header of an Excel Table, which must be text and cannot be blank or a formula")},
      {one_header,
       {edit("D2", clear())},
       std::string("D2 is a header of an Excel Table, which must be text and cannot be blank or a formula")},
  };
  for (const auto& c : cases) {
    auto renames = table_renames(c.tables, c.edits);
    // The type held in the expected value decides the check: a rename map means success, a string
    // means refusal with that sentence.
    if (const auto* expected = std::get_if<TableRenames>(&c.expected)) {
      ASSERT_TRUE(renames) << renames.error();
      EXPECT_EQ(*renames, *expected);
    } else {
      ASSERT_FALSE(renames);
      EXPECT_EQ(renames.error().sentence, std::get<std::string>(c.expected));
    }
  }
  // The corners are given in reverse and must be put in order: B3:A1 becomes rows 0 to 2 and
  // columns 0 to 1. "+02" still counts as 2, and the nested table's reference must not replace the
  // outer one.
  auto shape =
      table_shape("<x:table xmlns:x=\"m\" ref=\"B3:A1\" headerRowCount=\"+02\"><x:table ref=\"C1\"/></x:table>");
  ASSERT_TRUE(shape && *shape);
  EXPECT_EQ((*shape)->area, (Region{0, 0, 2, 1}));
  EXPECT_EQ((*shape)->header_rows, 2u);
  // A table without a reference is not an error: the call succeeds and holds no shape, unlike XML
  // that cannot be read.
  EXPECT_EQ(table_shape("<table name=\"t\"/>").value(), std::nullopt);
}

// The new name goes into the name attribute alone, and the rest of the part must come back byte
// for byte.
TEST(Tables, RenameKeepsTheTablePartAndRefusesDuplicateNames) {
  const std::string part =
      "<table ref=\"A1:C5\"><tableColumns count=\"3\"><tableColumn id=\"1\" name=\"Region\"/>"
      "<tableColumn id=\"2\" name=\"Sales\" dataDxfId=\"4\"><calculatedColumnFormula>Table1[[#This Row],[Sales]]"
      "</calculatedColumnFormula></tableColumn><tableColumn id=\"3\" name=\"REGION2\"/></tableColumns></table>";
  // The keys are positions counted from 0, not the id attributes, so 1 means the column with id 2.
  // Position 7 does not exist among three columns and is passed over.
  auto renamed = rename_table_columns(part, {{1, "Net & \"Gross\""}, {7, "ignored"}});
  ASSERT_TRUE(renamed) << renamed.error();
  // The calculated column's formula still says [Sales] after the rename. This step does not
  // rewrite formulas, which is why patch_workbook has to refuse renames of columns that formulas
  // name.
  EXPECT_EQ(
      *renamed,
      "<table ref=\"A1:C5\"><tableColumns count=\"3\"><tableColumn id=\"1\" name=\"Region\"/>"
      "<tableColumn id=\"2\" name=\"Net &amp; &quot;Gross&quot;\" dataDxfId=\"4\"><calculatedColumnFormula>"
      "Table1[[#This Row],[Sales]]</calculatedColumnFormula></tableColumn><tableColumn id=\"3\" name=\"REGION2\"/>"
      "</tableColumns></table>");
  // "REGION" clashes with the first column's "Region", as names are compared without regard to
  // case. The sentence quotes the new name as it was typed.
  auto clash = rename_table_columns(part, {{2, "REGION"}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().sentence, "an Excel Table cannot have two columns named \"REGION\"");
  // The two names are "Été" and "éTÉ", equal only when letters beyond ASCII are folded too. A
  // comparison that lowers A to Z alone would let this pair through.
  auto unicode_clash = rename_table_columns(part, {{0, "\xC3\x89t\xC3\xA9"}, {1, "\xC3\xA9T\xC3\x89"}});
  ASSERT_FALSE(unicode_clash);
  // The comparison has to run on the names left after all renames. Checking each new name against
  // the old ones would refuse this pair.
  EXPECT_TRUE(rename_table_columns(part, {{0, "Sales"}, {1, "Region"}}));  // a swap is fine
}

TEST(RecalculateOnOpen, MarksOrInsertsCalcPr) {
  // An existing calcPr gets the attribute added or its value changed to 1. Without one, the
  // element goes in after definedNames, or after sheets when there are no defined names, because
  // the workbook schema fixes the order of its children. A new element takes over the prefix of
  // its neighbours. With neither anchor present the text comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<workbook><sheets/><calcPr calcId=\"1\"/></workbook>",
       "<workbook><sheets/><calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/></workbook>"},
      {"<workbook><calcPr fullCalcOnLoad=\"0\" calcId=\"1\"></calcPr></workbook>",
       "<workbook><calcPr fullCalcOnLoad=\"1\" calcId=\"1\"></calcPr></workbook>"},
      {"<workbook><sheets><sheet/></sheets><definedNames><definedName>x</definedName></definedNames ><x/></workbook>",
       "<workbook><sheets><sheet/></sheets><definedNames><definedName>x</definedName></definedNames>"
       "<calcPr fullCalcOnLoad=\"1\"/><x/></workbook>"},
      {"<workbook><sheets/><definedNames/></workbook>",
       "<workbook><sheets/><definedNames/><calcPr fullCalcOnLoad=\"1\"/></workbook>"},
      {"<x:workbook xmlns:x=\"m\"><x:sheets/></x:workbook>",
       "<x:workbook xmlns:x=\"m\"><x:sheets/><x:calcPr fullCalcOnLoad=\"1\"/></x:workbook>"},
      {"<workbook><bookViews/></workbook>", "<workbook><bookViews/></workbook>"},
  };
  for (const auto& [before, after] : cases) EXPECT_EQ(recalculate_on_open(before).value_or("failed"), after) << before;
  EXPECT_FALSE(recalculate_on_open("<workbook><sheets></workbook>"));
}

TEST(RemoveElements, DropsEveryMatchingElementWithItsContent) {
  // The callback sees the start tag and decides by its attributes, here with exact letter case, so
  // CalcChain stays. A matching element goes together with its children, but the white space
  // around it is kept, which leaves the line holding a single space.
  auto kept = remove_elements(
      "<Types>\n <Override PartName=\"/xl/calcChain.xml\"/>\n <Override PartName=\"/xl/CalcChain.xml\"/>\n"
      " <Override PartName=\"/xl/calcChain.xml\"><x/></Override></Types>",
      "Override", [](std::string_view tag) { return attr(tag, "PartName") == "/xl/calcChain.xml"; });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "<Types>\n \n <Override PartName=\"/xl/CalcChain.xml\"/>\n </Types>");
  // The element is never closed, so where it ends is unknown and the call fails instead of cutting
  // the text at a guess.
  EXPECT_FALSE(remove_elements("<a><b></a>", "b", [](std::string_view) { return true; }));
}

TEST(PatchWorkbook, RefusesWithTheSentenceOfTheStepThatFails) {
  using spreadsheet::testing::stored_zip;
  // Apart from rId1, each entry prepares one refusal: rId2 is a chart sheet, rId3 lies outside the
  // package and rId4 names a part that is not stored. The sheet "Lost" uses rId9, which is not
  // listed at all.
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"x/chartsheet\" Target=\"chartsheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"x/worksheet\" Target=\"http://x/s.xml\" TargetMode=\"External\"/>"
      "<Relationship Id=\"rId4\" Type=\"x/worksheet\" Target=\"worksheets/gone.xml\"/></Relationships>";
  const std::string workbook =
      "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Sheet1\" r:id=\"rId1\"/><sheet name=\"Chart\" r:id=\"rId2\"/>"
      "<sheet name=\"Far\" r:id=\"rId3\"/><sheet name=\"Gone\" r:id=\"rId4\"/><sheet name=\"Lost\" r:id=\"rId9\"/>"
      "</sheets></workbook>";
  const std::string book = stored_zip({{"xl/workbook.xml", workbook},
                                       {"xl/_rels/workbook.xml.rels", rels},
                                       {"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"}});
  const std::vector<CellEdit> one = {edit("A1", number(1))};
  struct Case {
    std::string bytes;
    std::string sheet;
    std::vector<CellEdit> edits;
    std::string sentence;
  };
  // The order of the checks shows in the first two cases: with the same unreadable bytes, a text
  // that is too long is reported before the package is opened. Sheet names are matched with letter
  // case, so "sheet1" is not found. "Far" and "Lost" share a sentence because external
  // relationships are dropped when the list is read.
  const std::vector<Case> cases = {
      {"not a zip",
       "Sheet1",
       {edit("B2", text(std::string(32768, 'x')))},
       "B2 would hold more than Excel's 32767 characters"},
      {"not a zip", "Sheet1", one, "not an Excel workbook: "},
      {stored_zip({{"a.xml", "<a/>"}}), "Sheet1", one, "not an Excel workbook: it has no xl/workbook.xml"},
      // A valid package whose own relationships name another workbook part: it reads, but is not changed.
      {stored_zip({{"_rels/.rels",
                    "<Relationships><Relationship Id=\"rId1\" Target=\"/xl/workbook2.xml\" Type=\"http://"
                    "schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\"/></Relationships>"},
                   {"xl/workbook2.xml", workbook}}),
       "Sheet1", one,
       "this workbook keeps its workbook part at xl/workbook2.xml instead of xl/workbook.xml, the only place where "
       "this program changes a workbook"},
      {stored_zip({{"xl/workbook.xml", workbook}}), "Sheet1", one, "the workbook's relationships are missing"},
      {book, "sheet1", one,
       "no sheet named \"sheet1\"; the sheets are [\"Sheet1\", \"Chart\", \"Far\", \"Gone\", \"Lost\"]"},
      {book, "Chart", one, "\"Chart\" is not a worksheet (it may be a chart sheet), so it has no cells"},
      {book, "Far", one, "the workbook does not say where sheet \"Far\" is"},
      {book, "Lost", one, "the workbook does not say where sheet \"Lost\" is"},
      {book, "Gone", one, "the part for sheet \"Gone\" is missing"},
  };
  for (const auto& c : cases) {
    auto patched = patch_workbook(c.bytes, c.sheet, c.edits);
    ASSERT_FALSE(patched) << c.sentence;
    // Comparing the opening of the sentence lets a case leave out the zip library's own reason
    // after "not an Excel workbook: ".
    EXPECT_EQ(patched.error().sentence.substr(0, c.sentence.size()), c.sentence);
  }
  // Counted in characters, not bytes: 32,767 two-byte characters still fit.
  std::string wide;
  for (int i = 0; i < 32767; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(patch_workbook(book, "Sheet1", {edit("A1", text(wide))}));
  // The limit of 32767 characters holds for text in a cell, not for the source of a formula, so
  // 40000 digits pass.
  EXPECT_TRUE(patch_workbook(book, "Sheet1", {edit("A1", formula(std::string(40000, '1')))}));
}

// A table Sales (Region, Qty, Price) with a calculated column Total and a totals row, and `formula` in F1
// and `name` as the defined name Named when they are given.
std::string workbook_with_table(const char* formula, const char* name = nullptr) {
  const fs::path path = fs::temp_directory_path() / ("table-test-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* data = workbook_add_worksheet(book, "Data");
  lxw_worksheet* other = workbook_add_worksheet(book, "Other");
  for (int row = 1; row <= 3; ++row) {
    worksheet_write_string(data, row, 0, "r", nullptr);
    worksheet_write_number(data, row, 1, row, nullptr);
    worksheet_write_number(data, row, 2, 10, nullptr);
  }
  lxw_table_column region{}, qty{}, price{}, total{};
  char region_name[] = "Region", qty_name[] = "Qty", price_name[] = "Price", total_name[] = "Total";
  char total_formula[] = "=Sales[[#This Row],[Price]]*2";
  region.header = region_name, qty.header = qty_name, price.header = price_name, total.header = total_name;
  // This makes Total a calculated column whose formula names Price, so a rename of Price must be
  // refused even when no other formula is given.
  total.formula = total_formula;
  // The sum in the totals row is stored as a formula that names Qty, which ties that column's name
  // down in the same way.
  qty.total_function = LXW_TABLE_FUNCTION_SUM;
  lxw_table_column* columns[] = {&region, &qty, &price, &total, nullptr};
  lxw_table_options options{};
  options.name = const_cast<char*>("Sales");
  options.columns = columns;
  options.total_row = LXW_TRUE;
  // The area is A1:D5: the header, three rows of data and the totals row, which has to be counted
  // in the range.
  worksheet_add_table(data, 0, 0, 4, 3, &options);
  // The formula goes on the second sheet, so the search for column names has to look beyond the
  // sheet being edited.
  if (formula) worksheet_write_formula(other, 0, 5, formula, nullptr);
  if (name) workbook_define_name(book, "Named", name);
  EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
  std::string bytes = slurp(path);
  fs::remove(path);
  return bytes;
}

// A header edit renames its table column, and formulas name columns by name: a column that the totals row,
// a calculated column, a formula elsewhere or a defined name names keeps its name, and the edit is refused.
TEST(PatchWorkbook, HeaderEditsDoNotRenameColumnsThatFormulasName) {
  const auto refused = [](std::string column) {
    return "formulas or names in this workbook refer to the table column \"" + column +
           "\" by name; renaming it here would break them. Rename it in Excel, which updates them";
  };
  struct Case {
    const char* what;
    std::string book;
    std::string cell, header;
    std::string outcome;  // "" for a patch that goes through
  };
  // Names match whole and without regard to case: Sales[region] holds Region fast, while Net
  // Region and Region2 do not. The change from Qty to QTY passes although the totals row names the
  // column, since the old reference still finds it.
  const Case cases[] = {
      {"the totals row", workbook_with_table(nullptr), "B1", "Quantity", refused("Qty")},
      {"a calculated column", workbook_with_table(nullptr), "C1", "Cost", refused("Price")},
      {"a change of letter case only", workbook_with_table(nullptr), "B1", "QTY", ""},
      {"a column nothing names", workbook_with_table(nullptr), "A1", "Area", ""},
      {"a formula on another sheet", workbook_with_table("=COUNTA(Sales[region])"), "A1", "Area", refused("Region")},
      {"a defined name", workbook_with_table(nullptr, "=Sales[[#Headers],[Region]]"), "A1", "Area", refused("Region")},
      {"columns whose names end or begin alike", workbook_with_table("=COUNTA(Sales[Net Region],Sales[Region2])"), "A1",
       "Area", ""},
  };
  for (const auto& c : cases) {
    auto patched = patch_workbook(c.book, "Data", {edit(c.cell, text(c.header))});
    if (c.outcome.empty()) {
      EXPECT_TRUE(patched) << c.what << ": " << patched.error();
    } else {
      ASSERT_FALSE(patched) << c.what;
      EXPECT_EQ(patched.error().sentence, c.outcome) << c.what;
    }
  }
}

// A part whose XML declaration names another encoding never gets bytes that contradict it: while it holds
// ASCII alone it keeps its declaration, text beyond ASCII declares it UTF-8 (which reads its old ASCII bytes
// alike), and where that would change what its old bytes say the edit is refused.
TEST(PatchWorkbook, PartsDeclaredInAnotherEncodingAreNeverContradicted) {
  using spreadsheet::testing::stored_zip;
  // Builds the smallest package the patcher accepts, one sheet named S, with the given declaration
  // and rows placed in its sheet part.
  const auto book = [](const std::string& declaration, const std::string& cells) {
    return stored_zip(
        {{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
          "</Relationships>"},
         {"xl/worksheets/sheet1.xml",
          declaration + "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
              cells + "</sheetData></worksheet>"}});
  };
  const std::string ascii_cell = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>old</t></is></c></row>";
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
  struct Case {
    const char* what;
    std::string declaration, cells, text;
    std::string outcome;  // the declaration the part is written with, or the refusal
  };
  const std::string refused = "the part xl/worksheets/sheet1.xml of this workbook is written in the encoding ";
  // When the declaration changes, the name of the encoding alone is replaced, and quotes, spacing
  // and line breaks stay. In the fourth case the old bytes C3 A9 read as two characters in
  // ISO-8859-1 but as one in UTF-8, so declaring the part UTF-8 would alter A2. UTF-16 is refused
  // even for plain text, because its ASCII letters are not single bytes.
  const Case cases[] = {
      {"text beyond ASCII in a part declared ISO-8859-1", latin1, ascii_cell, "caf\u00e9 \u20ac",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
      {"text beyond ASCII in a part declared US-ASCII", "<?xml version='1.0' encoding = 'us-ascii' ?>", ascii_cell,
       "\u00fcber", "<?xml version='1.0' encoding = 'UTF-8' ?>"},
      {"ASCII text", latin1, ascii_cell, "plain", latin1},
      {"a part that held more than ASCII", latin1,
       "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>\xC3\xA9</t></is></c></row>", "caf\u00e9",
       refused + "ISO-8859-1, which this program cannot write the change in; the workbook was not changed"},
      {"an encoding that does not read ASCII alike", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", ascii_cell, "plain",
       refused + "UTF-16, which this program cannot write the change in; the workbook was not changed"},
  };
  for (const auto& c : cases) {
    auto patched = patch_workbook(book(c.declaration, c.cells), "S", {edit("A1", text(c.text))});
    // An outcome that begins like an XML declaration stands for success, any other is the expected
    // refusal.
    if (c.outcome.starts_with("<?xml")) {
      ASSERT_TRUE(patched) << c.what << ": " << patched.error();
      auto zip = package::ZipPackage::open(*patched);
      ASSERT_TRUE(zip);
      const std::string part = read_part(*zip, "xl/worksheets/sheet1.xml").value().value_or("");
      EXPECT_TRUE(part.starts_with(c.outcome)) << c.what << ": " << part;
      // Read as its declaration says, the cell holds what was written.
      EXPECT_EQ(value_at(*patched, "S", "A1"), c.text) << c.what;
    } else {
      ASSERT_FALSE(patched) << c.what;
      EXPECT_EQ(patched.error().sentence, c.outcome) << c.what;
    }
  }
}

TEST(PatchWorkbook, GeneratedWorkbookReadsBackWithTablesRenamedAndTheRestRaw) {
  const std::string before = generated_workbook();
  // One call mixes the kinds of edit: a header, a number, a cell outside the used area, a formula
  // and a cleared cell.
  auto after = patch_workbook(before, "Data",
                              {edit("B1", text("Revenue")), edit("B2", number(99.5)), edit("D9", text("new")),
                               edit("A7", formula("XLOOKUP(21,A2:A4,C2:C4)")), edit("A2", clear())});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(value_at(*after, "Data", "B1"), "Revenue");
  EXPECT_EQ(value_at(*after, "Data", "B2"), "99.5");
  EXPECT_EQ(value_at(*after, "Data", "D9"), "new");
  EXPECT_EQ(value_at(*after, "Data", "A2"), "");
  // Functions newer than the original file format are stored with the prefix _xlfn., which the
  // patcher adds itself, as the edit was given without it. Excel would not recognise the bare name
  // in the file.
  EXPECT_EQ(value_at(*after, "Data", "A7"), "=_xlfn.XLOOKUP(21,A2:A4,C2:C4)");
  EXPECT_EQ(value_at(*after, "Notes \"2\"", "A1"), "kept");

  auto book = spreadsheet::open_workbook_bytes(*after);
  ASSERT_TRUE(book);
  auto tables = (*book)->table_objects();
  ASSERT_TRUE(tables && tables->size() == 1u);
  auto zip = package::ZipPackage::open(*after);
  ASSERT_TRUE(zip);
  // The header edit has to change two parts, the cell in the sheet and the column name in the
  // table part. If they differ, Excel reports the workbook as damaged.
  const auto table = read_part(*zip, "xl/tables/table1.xml").value().value_or("");
  EXPECT_NE(table.find("name=\"Revenue\""), std::string::npos) << table;
  const auto workbook = read_part(*zip, "xl/workbook.xml").value().value_or("");
  EXPECT_NE(workbook.find("fullCalcOnLoad=\"1\""), std::string::npos);

  // These three parts may differ: the sheet, its table and the workbook part that carries the
  // recalculation mark. The empty last list means that no part may disappear.
  expect_untouched_entries_raw(before, *after, {"xl/worksheets/sheet1.xml", "xl/tables/table1.xml", "xl/workbook.xml"},
                               {});

  // This patches the first bytes again, where column B is still "Sales", so "sales" for column C
  // clashes with it.
  auto duplicate = patch_workbook(before, "Data", {edit("C1", text("sales"))});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().sentence, "an Excel Table cannot have two columns named \"sales\"");
}

// Header texts that XML cannot carry as they are (a line break, a control character, a noncharacter, text
// that reads like an escape) reach the cell and the table column alike, written as escapes, and read back
// unchanged from both; a formula holding such a character is refused, since formulas have no escape.
TEST(PatchWorkbook, TextsXmlCannotCarryAreEscapedInCellsAndTableColumns) {
  const std::string before = generated_workbook();
  // The second header holds text that would read back as "A" if its underscore were not escaped.
  // The third has a tab and a carriage return, which XML parsers turn into a space or a line feed
  // when they stand unescaped in an attribute.
  const std::vector<std::string> headers = {"Sales\n2024\x01", "_x0041_ \uFFFE", "tab\there\r"};
  auto after = patch_workbook(
      before, "Data", {edit("A1", text(headers[0])), edit("B1", text(headers[1])), edit("C1", text(headers[2]))});
  ASSERT_TRUE(after) << after.error();
  auto book = spreadsheet::open_workbook_bytes(*after);
  ASSERT_TRUE(book) << book.error();
  auto tables = (*book)->table_objects();
  ASSERT_TRUE(tables && tables->size() == 1u);
  EXPECT_EQ(tables->front().columns, headers);
  // cell_name counts rows and columns from 1, so index 0 gives A1.
  for (std::size_t i = 0; i < headers.size(); ++i)
    EXPECT_EQ(value_at(*after, "Data", cell_name(1, static_cast<std::uint32_t>(i + 1))), headers[i]);
  auto zip = package::ZipPackage::open(*after);
  ASSERT_TRUE(zip);
  const auto table = read_part(*zip, "xl/tables/table1.xml").value().value_or("");
  // This looks at the stored form itself, since a reader that undoes the escapes would not show
  // whether the line break was written raw.
  EXPECT_NE(table.find("name=\"Sales_x000A_2024_x0001_\""), std::string::npos) << table;

  auto control_formula = patch_workbook(before, "Data", {edit("A9", formula("\"a\x02\"&B2"))});
  ASSERT_FALSE(control_formula);
  EXPECT_EQ(control_formula.error().sentence,
            "the formula for A9 cannot be stored: \"\\\"a\\u{2}\\\"&B2\" holds U+0002, a character the workbook's "
            "XML cannot carry");
}

TEST(PatchWorkbook, RealWorkbooksKeepMacrosAndLoseOnlyTheCalculationChain) {
  const std::string macros = fixture("vba.xlsm");
  auto patched_macros = patch_workbook(macros, "Sheet2", {edit("C3", text("changed"))});
  ASSERT_TRUE(patched_macros) << patched_macros.error();
  EXPECT_EQ(value_at(*patched_macros, "Sheet2", "C3"), "changed");
  // Just the edited sheet and the workbook part may change, so the macro project is among the
  // entries compared raw.
  expect_untouched_entries_raw(macros, *patched_macros, {"xl/worksheets/sheet2.xml", "xl/workbook.xml"}, {});

  const std::string chained = fixture("shared_formula_simple.xlsx");
  // B1 stores the text of the shared formula, and the other cells of B1:B3 merely point to it.
  // Overwriting B1 would leave them without a formula.
  auto master = patch_workbook(chained, "Sheet1", {edit("B1", number(1))});
  ASSERT_FALSE(master);
  EXPECT_EQ(master.error().sentence,
            "B1 holds the formula the cells in B1:B3 share; changing it alone would break theirs. Write each of "
            "those cells instead");
  // B3 uses the shared formula but does not hold its text, so it can be replaced without harm to
  // the others.
  auto patched = patch_workbook(chained, "Sheet1", {edit("A2", number(20)), edit("B3", formula("A3*3"))});
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(value_at(*patched, "Sheet1", "A2"), "20");
  EXPECT_EQ(value_at(*patched, "Sheet1", "B3"), "=A3*3");
  // The calculation chain lists the cells that hold formulas and can be out of step after an edit.
  // It is dropped, and Excel builds a new one. Its relationship and content type entry have to go
  // as well, or they would name a part that is no longer there, which is why those two parts also
  // change.
  expect_untouched_entries_raw(
      chained, *patched,
      {"xl/worksheets/sheet1.xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml"},
      {"xl/calcChain.xml"});
  auto zip = package::ZipPackage::open(*patched);
  ASSERT_TRUE(zip);
  EXPECT_EQ(read_part(*zip, "xl/_rels/workbook.xml.rels").value().value_or("").find("calcChain"), std::string::npos);
  EXPECT_EQ(read_part(*zip, "[Content_Types].xml").value().value_or("").find("calcChain"), std::string::npos);

  const std::string tables = fixture("temperature-table.xlsx");
  auto renamed = patch_workbook(tables, "Sheet1", {edit("B1", text("celsius"))});
  ASSERT_TRUE(renamed) << renamed.error();
  auto book = spreadsheet::open_workbook_bytes(*renamed);
  ASSERT_TRUE(book);
  EXPECT_EQ(value_at(*renamed, "Sheet1", "B1"), "celsius");
  auto renamed_zip = package::ZipPackage::open(*renamed);
  ASSERT_TRUE(renamed_zip);
  EXPECT_NE(read_part(*renamed_zip, "xl/tables/table1.xml").value().value_or("").find("name=\"celsius\""),
            std::string::npos);
}

// LibreOffice is an outside judge of what we write: it must open the patched workbook and show the values.
// Written straight into a file, the patched package is the one the bytes give, piece for piece; a put
// that fails stops the writing and its failure comes back unchanged.
TEST(PatchWorkbook, WrittenPieceByPieceItIsTheSamePackage) {
  const std::string before = generated_workbook();
  const std::vector<CellEdit> edits = {edit("B1", text("Revenue")), edit("B2", number(99.5))};
  auto patched = prepare_patch(before, "Data", edits);
  ASSERT_TRUE(patched) << patched.error();
  std::string streamed;
  std::size_t pieces = 0;
  // The callback receives the package in order, one piece at a time, and joining the pieces must
  // give the finished file.
  ASSERT_TRUE(patched->write_into([&](std::string_view piece) -> util::Expected<void> {
    streamed += piece;
    ++pieces;
    return {};
  }));
  // The two packages are made by separate calls, so this equality also needs output that does not
  // depend on the clock.
  EXPECT_EQ(streamed, patch_workbook(before, "Data", edits).value());
  // More than two pieces shows that the package is not built whole and then handed over in one go.
  EXPECT_GT(pieces, 2u);

  auto again = prepare_patch(before, "Data", edits);
  ASSERT_TRUE(again);
  std::size_t calls = 0;
  auto failed = again->write_into([&](std::string_view) -> util::Expected<void> {
    ++calls;
    return util::fail(util::ErrorKind::io, "cannot write the file: disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sentence, "cannot write the file: disk full");
  // One call in all: after the first failure the writer must not offer another piece.
  EXPECT_EQ(calls, 1u);
}

TEST(PatchWorkbook, LibreOfficeReadsThePatchedValues) {
  // Where LibreOffice is not installed the test is skipped, not failed.
  SKIP_WITHOUT_LIBREOFFICE();
  auto patched = patch_workbook(
      generated_workbook(), "Data",
      {edit("B2", number(7)), edit("C2", formula("TEXTJOIN(\"-\",TRUE,A3:C3)")), edit("E5", text("a<b & \"c\""))});
  ASSERT_TRUE(patched) << patched.error();
  const auto converted = libreoffice_convert(*patched, "xlsx", "csv");
  ASSERT_TRUE(converted);
  const std::string& csv = *converted;
  std::istringstream lines(csv);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_GE(rows.size(), 5u) << csv;
  // Row 2 holds 10 in A2, the new 7 in B2 and the joined A3:C3 in C2. The two empty fields at the
  // end are columns D and E, present because the edit in E5 widens the sheet to five columns.
  EXPECT_EQ(rows[1], "10,7,20-21-22,,");  // the formula was worked out, so its name was understood
  // E5 is the last field of row 5, and its text has no comma, so cutting at the last comma
  // isolates it. CSV puts the field in quotes and doubles those inside, so "c" appears as ""c"".
  EXPECT_EQ(rows[4].substr(rows[4].rfind(',') + 1), "\"a<b & \"\"c\"\"\"");
}

}  // namespace
}  // namespace local_edit::xlsx_patch
