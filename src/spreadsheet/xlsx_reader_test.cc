#include "spreadsheet/xlsx_reader.h"

#include <gtest/gtest.h>

#include "spreadsheet/ods_reader.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/test_files.h"

namespace spreadsheet {
namespace {

TEST(SharedFormula, MovesRelativeReferencesOnly) {
  struct Case {
    const char* formula;
    int rows, cols;
    const char* want;
  };
  const Case cases[] = {
      {"A1*2", 2, 0, "A3*2"},
      {"$A$1+A$1+$A1", 1, 1, "$A$1+B$1+$A2"},
      {"SUM(A1:B2)", 1, 0, "SUM(A2:B3)"},
      {"SUM(A:A)", 0, 2, "SUM(C:C)"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"\"A1\"&'B1 sheet'!C1", 1, 0, "\"A1\"&'B1 sheet'!C2"},
      {"Sheet2!B2", 0, 1, "Sheet2!C2"},
      {"Table1[[#This Row],[A1]]", 1, 0, "Table1[[#This Row],[A1]]"},
      {"A1-1", -1, 0, "#REF!-1"},
      {"XFD1+1.5E+3", 0, 1, "#REF!+1.5E+3"},
  };
  for (const auto& c : cases) EXPECT_EQ(shift_formula(c.formula, c.rows, c.cols), c.want) << c.formula;
}

TEST(OoxmlText, DecodesEscapedCharacters) {
  EXPECT_EQ(decode_ooxml_escapes("a_x000D_b_x00e9__xD800_"), "a\rb\u00e9\uFFFD");
  EXPECT_EQ(decode_ooxml_escapes("_x00G1_"), "_x00G1_");
}

TEST(OdsText, TurnsFormulasAndAddressesIntoA1Text) {
  EXPECT_EQ(ods_formula_text("of:=SUM([.A1:.B2];[$Sheet2.C3])"), "SUM(A1:B2,Sheet2!C3)");
  EXPECT_EQ(ods_formula_text("of:=[.B1]+$$OneRange&\"a;[b]\""), "B1+OneRange&\"a;[b]\"");
  EXPECT_EQ(ods_formula_text("of:=['My Sheet'.A1:.A2]"), "'My Sheet'!A1:A2");
  // Inline arrays separate columns by ";" and rows by "|"; "!" intersects ranges.
  EXPECT_EQ(ods_formula_text("of:=SUM({1;2|3;4})+[.A1:.A3]![.A2:.B2]"), "SUM({1,2;3,4})+A1:A3 A2:B2");
  EXPECT_EQ(ods_range_address("$Sheet1.$A$1:.$C$10"), "Sheet1!$A$1:$C$10");
  EXPECT_EQ(iso_date_serial("2021-01-01"), 44197);
  EXPECT_EQ(iso_date_serial("1900-02-28"), 59);
  EXPECT_EQ(iso_date_serial("2021-01-01T12:00:00"), 44197.5);
  EXPECT_EQ(iso_date_serial("2021-13-01"), std::nullopt);
  EXPECT_EQ(iso_duration_days("PT36H"), 1.5);
  EXPECT_EQ(iso_duration_days("P1Y"), std::nullopt);
}

// What a calculating caller needs beyond values and texts: formula kinds and areas, styles (blank cells
// too) with their format codes, hidden rows, sheet-local names and table columns.
TEST(XlsxDetails, FormulaKindsStylesHiddenRowsLocalNamesAndTableColumns) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string sheet =
      "<worksheet " + ns +
      "><sheetData>"
      "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" si=\"0\" "
      "ref=\"B1:B2\">A1*2</f><v>2</v></c>"
      "<c r=\"C1\" cm=\"1\"><f t=\"array\" ref=\"C1:C2\">SEQUENCE(2)</f><v>1</v></c><c r=\"D1\" s=\"2\"/></row>"
      "<row r=\"2\" hidden=\"1\"><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>0</v></c><c r=\"C2\"><v>2</v></c>"
      "<c r=\"D2\"><f t=\"dataTable\" ref=\"D2:D3\" r1=\"A1\"/><v>5</v></c></row>"
      "</sheetData><tableParts count=\"1\"><tablePart r:id=\"t1\"/></tableParts></worksheet>";
  const std::string bytes = testing::stored_zip({
      {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"w\" Type=\"" +
                          rel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook " + ns +
                              "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"s1\"/>"
                              "<sheet name=\"T\" sheetId=\"2\" r:id=\"s2\"/></sheets><definedNames>"
                              "<definedName name=\"Here\" localSheetId=\"1\">T!$A$1</definedName>"
                              "<definedName name=\"Nowhere\" localSheetId=\"7\">S!$A$1</definedName>"
                              "<definedName name=\"Everywhere\">S!$A$1</definedName></definedNames></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"s1\" Type=\"" +
           rel +
           "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
           "<Relationship Id=\"s2\" Type=\"" +
           rel +
           "worksheet\" Target=\"worksheets/sheet2.xml\"/>"
           "<Relationship Id=\"st\" Type=\"" +
           rel + "styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml",
       "<styleSheet " + ns +
           "><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.0%\"/></numFmts>"
           "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"30\"/></cellXfs></styleSheet>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/worksheets/sheet2.xml", "<worksheet " + ns + "><sheetData/></worksheet>"},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"t1\" Type=\"" +
           rel + "table\" Target=\"../tables/table1.xml\"/></Relationships>"},
      {"xl/tables/table1.xml", "<table " + ns +
                                   " name=\"T1\" displayName=\"Prices\" ref=\"A1:B2\"><tableColumns count=\"2\">"
                                   "<tableColumn id=\"1\" name=\"Item\"/><tableColumn id=\"2\" "
                                   "name=\"Unit_x0020_Price\"/></tableColumns></table>"},
  });
  auto book = open_workbook_bytes(bytes);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ((*book)->number_formats(), (std::vector<std::string>{"General", "0.0%", "m/d/yyyy"}));
  ASSERT_EQ((*book)->defined_names().size(), 2u);
  EXPECT_EQ((*book)->defined_names()[0].sheet, std::optional<std::size_t>(1));
  EXPECT_EQ((*book)->defined_names()[1].sheet, std::nullopt);
  auto tables = (*book)->table_objects();
  ASSERT_TRUE(tables && tables->size() == 1);
  EXPECT_EQ(tables->front().columns, (std::vector<std::string>{"Item", "Unit Price"}));

  // Without options a sheet reads as before: no styles, shared formulas as moved texts.
  auto plain = (*book)->read_sheet("S");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->styles.empty());
  ASSERT_EQ(plain->formulas.size(), 4u);
  EXPECT_EQ(plain->formulas[2].text, "A2*2");

  SheetOptions options;
  options.keep_styles = true;
  std::vector<FormulaCell> taken;
  options.on_formula = [&](FormulaCell&& f) { taken.push_back(std::move(f)); };
  (*book)->set_sheet_options(std::move(options));
  auto content = (*book)->read_sheet("S");
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->formulas.empty());
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0].kind, FormulaKind::Plain);
  EXPECT_TRUE(taken[0].shared_first);
  EXPECT_EQ(taken[1].kind, FormulaKind::Array);
  EXPECT_EQ(taken[1].array_area, (Region{0, 2, 1, 2}));
  EXPECT_TRUE(taken[1].spills);
  EXPECT_EQ(taken[2].kind, FormulaKind::Shared);
  EXPECT_EQ(taken[2].shared_origin, (Position{0, 1}));
  EXPECT_EQ(taken[2].text, "A2*2");
  EXPECT_EQ(taken[3].kind, FormulaKind::DataTable);
  EXPECT_EQ(taken[3].text, "");
  ASSERT_EQ(content->styles.size(), 2u);
  EXPECT_EQ(content->styles[0].at, (Position{0, 0}));
  EXPECT_EQ(content->styles[0].style, 1u);
  EXPECT_EQ(content->styles[1].at, (Position{0, 3}));  // a blank cell
  EXPECT_EQ(content->hidden_rows, (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace spreadsheet
