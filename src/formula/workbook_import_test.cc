// Reading workbooks into the engine: hand-written xlsx packages for the markup that writers differ in (shared and array
// formulas, inline strings, cached results and their absence, prefixes, tables, the 1904 date system),
// one made by libxlsxwriter, and packages that must be refused.
#include "formula/workbook_import.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <map>

#include "formula/calc_engine.h"

namespace formula {
namespace {

using Parts = std::map<std::string, std::string>;

std::vector<std::uint8_t> zip_parts(const Parts& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, text] : parts) {
    zip_source_t* s = zip_source_buffer(archive, text.data(), text.size(), 0);
    zip_file_add(archive, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
  zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

const char* const main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A package with the given sheets (name and sheetData XML) and extra parts.
Parts package(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& workbook_extra = "",
              const std::string& shared_strings = "", const std::string& styles = "") {
  Parts parts;
  parts["_rels/.rels"] =
      std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"") +
      rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  std::string wb =
      std::string("<workbook xmlns=\"") + main_ns + "\" xmlns:r=\"" + rel_ns + "\">" + workbook_extra + "<sheets>";
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns + "/worksheet\" Target=\"worksheets/sheet" + n +
            ".xml\"/>";
    parts["xl/worksheets/sheet" + n + ".xml"] = sheets[i].second;
  }
  wb += "</sheets>";
  const auto names_at = workbook_extra.find("<definedNames>");
  if (names_at != std::string::npos) {
    // Defined names follow the sheet list in the schema.
    const auto end = workbook_extra.find("</definedNames>") + std::string("</definedNames>").size();
    const std::string names = workbook_extra.substr(names_at, end - names_at);
    wb.erase(wb.find(names), names.size());
    wb += names;
  }
  wb += "</workbook>";
  if (!shared_strings.empty()) {
    rels += std::string("<Relationship Id=\"rS\" Type=\"") + rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts["xl/sharedStrings.xml"] = shared_strings;
  }
  if (!styles.empty()) {
    rels += std::string("<Relationship Id=\"rT\" Type=\"") + rel_ns + "/styles\" Target=\"styles.xml\"/>";
    parts["xl/styles.xml"] = styles;
  }
  rels += "</Relationships>";
  parts["xl/workbook.xml"] = wb;
  parts["xl/_rels/workbook.xml.rels"] = rels;
  return parts;
}

std::string sheet_xml(const std::string& rows, const std::string& prefix = "") {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  const std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  return "<" + p + "worksheet " + ns + "=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\"><" + p + "sheetData>" + rows +
         "</" + p + "sheetData></" + p + "worksheet>";
}

Model load(const std::vector<std::uint8_t>& bytes) {
  auto loaded = load_xlsx(bytes, "workbook", "en", "UTC");
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().sentence);
  auto model = Model::from_loaded(std::move(*loaded), "en");
  EXPECT_TRUE(model);
  return std::move(*model);
}

std::string shown(const Model& m, std::uint32_t sheet, const char* cell) {
  const auto c = parse_cell_name(cell);
  return m.formatted_value(sheet, c->row, c->col).value_or("?");
}

std::string input(const Model& m, std::uint32_t sheet, const char* cell) {
  const auto c = parse_cell_name(cell);
  return m.input_text(sheet, c->row, c->col).value_or("?");
}

FormulaValue value_of(const Model& m, std::uint32_t sheet, const char* cell) {
  const auto c = parse_cell_name(cell);
  auto content = m.cell(sheet, c->row, c->col);
  return content && *content ? (*content)->value : FormulaValue{};
}

TEST(WorkbookImport, ReadsValuesCachedResultsSharedAndArrayFormulas) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\"><v>2</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>4</v></c>"
      "<c r=\"C1\"><f>SUM(A1,10)</f></c><c r=\"D1\"><f t=\"array\" ref=\"D1:D2\">ROW(A1:A2)*10</f><v>10</v></c>"
      "<c r=\"E1\" s=\"1\"><v>0.25</v></c><c r=\"F1\" s=\"2\"><v>45322</v></c><c r=\"G1\"><f>Rate*2</f></c>"
      "<c r=\"H1\"><f>Other!A1+Local</f></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>x&lt;y</t></is></c><c r=\"B2\"><f t=\"shared\" "
      "si=\"0\"/><v>0</v></c>"
      "<c r=\"D2\"><v>20</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>0</v></c><c r=\"B3\"><f t=\"shared\" si=\"0\"/></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"b\"><v>1</v></c><c r=\"B4\" t=\"e\"><f>NA()</f><v>#N/A</v></c>"
      "<c r=\"C4\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c></row>";
  const std::string names = "<definedNames><definedName name=\"Rate\">Sheet1!$A$1</definedName>"
                            "<definedName name=\"Local\" localSheetId=\"0\">5</definedName></definedNames>";
  const std::string shared = std::string("<sst xmlns=\"") + main_ns +
                             "\"><si><r><t>hel</t></r><r><t>lo</t></r>"
                             "<rPh><t>ignored</t></rPh></si></sst>";
  const std::string styles = std::string("<styleSheet xmlns=\"") + main_ns +
                             "\"><numFmts count=\"1\">"
                             "<numFmt numFmtId=\"164\" formatCode=\"0.0%\"/></numFmts><cellXfs count=\"3\">"
                             "<xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  Model m = load(zip_parts(
      package({{"Sheet1", sheet_xml(rows)}, {"Other", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>7</v></c></row>")}}, names,
              shared, styles)));
  EXPECT_EQ(m.sheet_names(), (std::vector<std::string>{"Sheet1", "Other"}));
  // Cached results as the file holds them; formulas without one are not evaluated yet.
  EXPECT_EQ(value_of(m, 0, "B1"), FormulaValue(4.0));
  EXPECT_EQ(value_of(m, 0, "B2"), FormulaValue(0.0));
  EXPECT_TRUE(std::holds_alternative<NotEvaluated>(value_of(m, 0, "B3")));
  EXPECT_TRUE(std::holds_alternative<NotEvaluated>(value_of(m, 0, "C1")));
  EXPECT_EQ(std::get<ErrorValue>(value_of(m, 0, "B4")).kind, CellError::NA);
  EXPECT_EQ(value_of(m, 0, "C4"), FormulaValue(std::string("ab")));
  EXPECT_EQ(input(m, 0, "B3"), "=A3*2");
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "A2"), "x<y");
  EXPECT_EQ(shown(m, 0, "A3"), "hello");
  EXPECT_EQ(shown(m, 0, "A4"), "TRUE");
  EXPECT_EQ(shown(m, 0, "B1"), "4");
  EXPECT_EQ(shown(m, 0, "B2"), "#VALUE!");
  EXPECT_EQ(shown(m, 0, "B3"), "#VALUE!");
  EXPECT_EQ(shown(m, 0, "C1"), "12");
  EXPECT_EQ(shown(m, 0, "D1"), "10");
  EXPECT_EQ(shown(m, 0, "D2"), "20");
  EXPECT_EQ(input(m, 0, "D2"), "=ROW(A1:A2)*10");
  EXPECT_EQ(shown(m, 0, "E1"), "25.0%");
  EXPECT_EQ(shown(m, 0, "F1"), "1/31/2024");
  EXPECT_EQ(shown(m, 0, "G1"), "4");
  EXPECT_EQ(shown(m, 0, "H1"), "12");
  EXPECT_EQ(input(m, 0, "H1"), "=Other!A1+Local");
}

TEST(WorkbookImport, RecognisesElementsByLocalNameWhateverThePrefix) {
  const std::string rows =
      "<x:row r=\"1\"><x:c r=\"A1\"><x:v>3</x:v></x:c><x:c r=\"B1\"><x:f>A1+1</x:f><x:v>4</x:v></x:c></x:row>";
  Model m = load(zip_parts(package({{"Data", sheet_xml(rows, "x")}})));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "B1"), "4");
}

TEST(WorkbookImport, CellsWithoutPositionsFollowTheirNeighbours) {
  const std::string rows = "<row><c><v>1</v></c><c><v>2</v></c></row><row><c><f>A1+B1</f></c></row>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}})));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "A2"), "3");
}

TEST(WorkbookImport, The1904DateSystem) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\"><f>DATE(1904,1,2)</f></c><c r=\"B1\"><f>TEXT(0,\"yyyy-mm-dd\")</f></c></row>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}}, "<workbookPr date1904=\"1\"/>")));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "A1"), "1");
  EXPECT_EQ(shown(m, 0, "B1"), "1904-01-01");
}

TEST(WorkbookImport, TablesServeStructuredReferences) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Unit "
      "Price</t></is></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>Twice</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>pen</t></is></c><c r=\"B2\"><v>2</v></c><c "
      "r=\"C2\"><f>Prices[[#This Row],[Unit Price]]*2</f></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>ink</t></is></c><c r=\"B3\"><v>5</v></c><c r=\"C3\"><f>[@[Unit "
      "Price]]*2</f></c></row>"
      "<row r=\"5\"><c r=\"E5\"><f>SUM(Prices[Unit Price])</f></c><c r=\"F5\"><f>ROWS(Prices[#All])</f></c>"
      "<c r=\"G5\"><f>SUM(Prices[[Unit Price]:[Twice]])</f></c><c r=\"H5\"><f>Nope[Item]</f></c></row>";
  std::string sheet = sheet_xml(rows);
  sheet.insert(sheet.find("</worksheet>"), "<tableParts count=\"1\"><tablePart r:id=\"rT1\"/></tableParts>");
  Parts parts = package({{"S", sheet}});
  parts["xl/worksheets/_rels/sheet1.xml.rels"] =
      std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rT1\" Type=\"") +
      rel_ns + "/table\" Target=\"../tables/table1.xml\"/></Relationships>";
  parts["xl/tables/table1.xml"] =
      std::string("<table xmlns=\"") + main_ns +
      "\" id=\"1\" name=\"Prices\" displayName=\"Prices\" ref=\"A1:C3\"><tableColumns count=\"3\">"
      "<tableColumn id=\"1\" name=\"Item\"/><tableColumn id=\"2\" name=\"Unit Price\"/>"
      "<tableColumn id=\"3\" name=\"Twice\"/></tableColumns></table>";
  Model m = load(zip_parts(parts));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "C2"), "4");
  EXPECT_EQ(shown(m, 0, "C3"), "10");
  EXPECT_EQ(shown(m, 0, "E5"), "7");
  EXPECT_EQ(shown(m, 0, "F5"), "3");
  EXPECT_EQ(shown(m, 0, "G5"), "21");
  EXPECT_EQ(shown(m, 0, "H5"), "#REF!");
}

TEST(WorkbookImport, SubtotalLeavesOutNestedSubtotalsAndDeclinesHiddenRows) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><f>SUBTOTAL(9,A1:A2)</f></c></row><row r=\"4\"><c r=\"A4\"><v>4</v></c></row>"
      "<row r=\"5\"><c r=\"A5\"><f>SUBTOTAL(9,A1:A4)</f></c></row>"
      "<row r=\"6\" hidden=\"1\"><c r=\"A6\"><v>6</v></c></row><row r=\"7\"><c "
      "r=\"A7\"><f>SUBTOTAL(109,A1:A6)</f></c></row>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}})));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "A5"), "7");
  EXPECT_EQ(shown(m, 0, "A7"), "#N/IMPL");
}

TEST(WorkbookImport, AggregateLeavesOutHiddenRowsOnlyWhenAsked) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\" hidden=\"1\"><c r=\"A2\"><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>4</v></c><c r=\"B3\"><f>_xlfn.AGGREGATE(9,5,A1:A3)</f></c>"
      "<c r=\"C3\"><f>_xlfn.AGGREGATE(4,7,A1:A2)</f></c><c r=\"D3\"><f>_xlfn.AGGREGATE(9,4,A1:A3)</f></c>"
      "<c r=\"E3\"><f>_xlfn.AGGREGATE(14,1,A1:A3,2)</f></c></row>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}})));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "B3"), "5");
  EXPECT_EQ(shown(m, 0, "C3"), "1");
  EXPECT_EQ(shown(m, 0, "D3"), "#N/IMPL");  // hidden by hand or filtered out: the file does not say
  EXPECT_EQ(shown(m, 0, "E3"), "1");
}

// A spilling formula is saved over the area of its last result, the anchor marked with cell metadata.
// Of the same size it fills the area; of another size it would spill elsewhere: not worked out. An
// array formula without the mark keeps its area and fills what the result leaves with #N/A.
TEST(WorkbookImport, SpillingFormulasFillTheirSavedAreaOrAreNotWorkedOut) {
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\"><v>3</v></c><c r=\"B1\" cm=\"1\"><f t=\"array\" "
      "ref=\"B1:B3\">_xlfn._xlws.SORT(A1:A3)</f><v>1</v></c>"
      "<c r=\"C1\" cm=\"1\"><f t=\"array\" ref=\"C1:C3\">_xlfn._xlws.FILTER(A1:A3,A1:A3>1)</f><v>3</v></c>"
      "<c r=\"D1\"><f t=\"array\" ref=\"D1:D3\">_xlfn._xlws.FILTER(A1:A3,A1:A3>1)</f><v>3</v></c>"
      "<c r=\"E1\"><f>B3*10</f></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c><c r=\"C2\"><v>2</v></c><c "
      "r=\"D2\"><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><v>3</v></c><c r=\"C3\"><v>0</v></c><c "
      "r=\"D3\"><v>0</v></c></row>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}})));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "B1"), "1");
  EXPECT_EQ(shown(m, 0, "B3"), "3");
  EXPECT_EQ(shown(m, 0, "E1"), "30");
  EXPECT_EQ(shown(m, 0, "C1"), "#N/IMPL");  // two values for three saved cells
  EXPECT_EQ(shown(m, 0, "C3"), "#N/IMPL");
  EXPECT_EQ(shown(m, 0, "D1"), "3");
  EXPECT_EQ(shown(m, 0, "D3"), "#N/A");
}

TEST(WorkbookImport, AnArrayFormulaOverAHugeAreaIsNotWorkedOut) {
  const std::string rows = "<row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:Z100000\">1</f><v>1</v></c>"
                           "<c r=\"AA1\"><f>A1+1</f></c></row>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}})));
  m.evaluate();
  EXPECT_EQ(std::get<ErrorValue>(value_of(m, 0, "A1")).kind, CellError::Error);
  EXPECT_EQ(shown(m, 0, "AA1"), "#ERROR!");
  EXPECT_EQ(m.cell(0, 2, 1).value(), std::nullopt);
}

TEST(WorkbookImport, RefusesWhatIsNotAWorkbook) {
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'z', 'i', 'p'};
  auto not_zip = load_xlsx(garbage, "workbook", "en", "UTC");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().sentence, "the file is not a workbook this reader knows");
  // The reader's kind comes through the engine: the file is at fault, not the reading.
  EXPECT_EQ(not_zip.error().kind, util::ErrorKind::invalid_argument);

  auto no_workbook = load_xlsx(zip_parts({{"readme.txt", "hello"}}), "workbook", "en", "UTC");
  ASSERT_FALSE(no_workbook);
  EXPECT_EQ(no_workbook.error().sentence, "the package holds no workbook part");
  EXPECT_EQ(no_workbook.error().kind, util::ErrorKind::invalid_argument);

  // A document type is never read, so entities declared in it can neither expand nor reach out.
  Parts with_dtd =
      package({{"S", "<!DOCTYPE worksheet [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                         sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&e;</t></is></c></row>")}});
  auto refused = load_xlsx(zip_parts(with_dtd), "workbook", "en", "UTC");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, "the sheet S cannot be read: the XML holds a document type declaration");

  Parts broken = package({{"S", sheet_xml("<row><c>")}});
  auto malformed = load_xlsx(zip_parts(broken), "workbook", "en", "UTC");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().sentence.starts_with("the sheet S cannot be read: malformed XML")) << malformed.error();

  auto german = load_xlsx(zip_parts(package({{"S", sheet_xml("")}})), "workbook", "de", "UTC");
  ASSERT_FALSE(german);
  EXPECT_EQ(german.error().kind, util::ErrorKind::invalid_argument);
}

TEST(WorkbookImport, ReadsAWorkbookMadeByLibxlsxwriter) {
  char path[] = "/tmp/formula_loader_testXXXXXX.xlsx";
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* data = workbook_add_worksheet(wb, "My Data");
  lxw_worksheet* calc = workbook_add_worksheet(wb, "Calc");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00 \"EUR\"");
  const char* fruit[] = {"apple", "pear", "plum"};
  for (int r = 0; r < 3; ++r) {
    worksheet_write_string(data, static_cast<lxw_row_t>(r), 0, fruit[r], nullptr);
    worksheet_write_number(data, static_cast<lxw_row_t>(r), 1, (r + 1) * 1.5, nullptr);
  }
  workbook_define_name(wb, "Prices", "='My Data'!$B$1:$B$3");
  worksheet_write_formula(calc, 0, 0, "=SUM(Prices)", money);
  worksheet_write_formula(calc, 1, 0, "=VLOOKUP(\"pear\",'My Data'!A1:B3,2,FALSE)", nullptr);
  worksheet_write_formula(calc, 2, 0, "=DATE(2024,2,29)", date);
  worksheet_write_array_formula(calc, 3, 0, 3, 0, "{=SUM('My Data'!B1:B3*{1;0;1})}", nullptr);
  worksheet_write_formula(calc, 4, 0, "=_xlfn.STDEV.S(Prices)", nullptr);
  worksheet_write_boolean(calc, 5, 0, 1, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);

  Model m = load(bytes);
  m.evaluate();
  EXPECT_EQ(shown(m, 1, "A1"), "9.00 EUR");
  EXPECT_EQ(shown(m, 1, "A2"), "3");
  EXPECT_EQ(shown(m, 1, "A3"), "29/02/2024");
  EXPECT_EQ(shown(m, 1, "A4"), "6");
  EXPECT_EQ(shown(m, 1, "A5"), "1.5");
  EXPECT_EQ(shown(m, 1, "A6"), "TRUE");
  EXPECT_EQ(input(m, 1, "A2"), "=VLOOKUP(\"pear\",'My Data'!A1:B3,2,FALSE)");
  EXPECT_EQ(input(m, 1, "A5"), "=STDEV.S(Prices)");
}

}  // namespace
}  // namespace formula

namespace formula {
namespace {

// Writers differ in the letter case of part names; the relationships may name a part otherwise than the
// package stores it.
TEST(WorkbookImport, FindsPartsWhateverTheLetterCaseOfTheirNames) {
  const std::string shared = std::string("<sst xmlns=\"") + main_ns + "\"><si><t>found</t></si></sst>";
  Parts parts = package({{"S", sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>2</v></c>"
                                         "<c r=\"C1\"><f>B1*3</f></c></row>")}},
                        "", shared);
  for (const auto& [stored, renamed] : {std::pair("xl/worksheets/sheet1.xml", "xl/worksheets/Sheet1.xml"),
                                        std::pair("xl/sharedStrings.xml", "xl/SharedStrings.xml")}) {
    parts[renamed] = parts[stored];
    parts.erase(stored);
  }
  Model m = load(zip_parts(parts));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "A1"), "found");
  EXPECT_EQ(shown(m, 0, "C1"), "6");
}

// The built-in format ids of East Asian dates and times (27-36, 50-58) show dates and times, not numbers.
TEST(WorkbookImport, BuiltInEastAsianDateFormatsShowDates) {
  const std::vector<std::pair<int, std::string>> cases = {
      {14, "1/31/2024"}, {27, "1/31/2024"}, {31, "1/31/2024"}, {32, "6:00"},   {33, "6:00:00"}, {34, "Jan-24"},
      {35, "31-Jan"},    {36, "1/31/2024"}, {50, "1/31/2024"}, {55, "Jan-24"}, {56, "31-Jan"},  {58, "1/31/2024"}};
  std::string xfs = "<xf numFmtId=\"0\"/>", rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    xfs += "<xf numFmtId=\"" + std::to_string(cases[i].first) + "\"/>";
    const std::string row = std::to_string(i + 1);
    rows +=
        "<row r=\"" + row + "\"><c r=\"A" + row + "\" s=\"" + std::to_string(i + 1) + "\"><v>45322.25</v></c></row>";
  }
  const std::string styles =
      std::string("<styleSheet xmlns=\"") + main_ns + "\"><cellXfs>" + xfs + "</cellXfs></styleSheet>";
  Model m = load(zip_parts(package({{"S", sheet_xml(rows)}}, "", "", styles)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto c = m.formatted_value(0, static_cast<std::int32_t>(i + 1), 1);
    EXPECT_EQ(c.value_or("?"), cases[i].second) << "format id " << cases[i].first;
  }
}

// A blank cell keeps its style, so a value typed into it later shows under the cell's format; a style the
// file never declared shows as General.
TEST(WorkbookImport, BlankStyledCellsKeepTheirFormat) {
  const std::string styles = std::string("<styleSheet xmlns=\"") + main_ns +
                             "\"><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  Model m = load(zip_parts(
      package({{"S", sheet_xml("<row r=\"1\"><c r=\"A1\" s=\"1\"/><c r=\"B1\" s=\"99\"><v>45322</v></c></row>")}}, "",
              "", styles)));
  ASSERT_TRUE(m.set_user_input(0, 1, 1, "45322"));
  EXPECT_EQ(shown(m, 0, "A1"), "1/31/2024");
  EXPECT_EQ(shown(m, 0, "B1"), "45322");
}

// The engine keeps cells, not a grid of the area they span: a few cells at the far corners of a sheet (an
// edit at XFD1048576 of a sheet with data in column B) load and work out like any others.
TEST(WorkbookImport, CellsFarApartLoadAndWorkOut) {
  Model m = load(zip_parts(
      package({{"S", sheet_xml("<row r=\"1\"><c r=\"B1\"><v>2</v></c></row><row r=\"2\"><c r=\"B2\"><v>3</v></c></row>"
                               "<row r=\"1000000\"><c r=\"A1000000\"><f>B1*B2</f></c></row>"
                               "<row r=\"1048576\"><c r=\"XFD1048576\"><f>A1000000+1</f></c></row>")}})));
  m.evaluate();
  EXPECT_EQ(shown(m, 0, "A1000000"), "6");
  EXPECT_EQ(shown(m, 0, "XFD1048576"), "7");
}

// The engine reads through the spreadsheet reader and so holds to its limits against hostile files.
TEST(WorkbookImport, HostileSheetsAreRefusedByTheReadersLimits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<row r=\"1\"><c r=\"XFE1\"><f>1+1</f></c></row>", "the invalid reference XFE1"},
  };
  for (const auto& [rows, reason] : cases) {
    auto loaded = load_xlsx(zip_parts(package({{"S", sheet_xml(rows)}})), "workbook", "en", "UTC");
    ASSERT_FALSE(loaded) << rows;
    EXPECT_NE(loaded.error().sentence.find(reason), std::string::npos) << loaded.error();
    // The sheet's lead-in keeps the reader's kind.
    EXPECT_EQ(loaded.error().kind, util::ErrorKind::invalid_argument) << loaded.error();
  }
}

}  // namespace
}  // namespace formula
