/*
 * Writes small workbooks into a scratch folder and checks what read_workbook, read_cells and
 * cells_now make of them. Two shared writers build the larger ones with libxlsxwriter, while
 * sheets with far-apart cells or masses of repeated merges are XML parts packed by stored_zip.
 * Rows and columns passed to the code count from zero but expected ranges are A1 names, so row 1,
 * column 1 is B2. Skip reasons and several error sentences are compared word for word, so
 * rewording them in the reader breaks these tests.
 */
#include "local_data/excel.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support/test_files.h"

namespace local_data::excel {
namespace {

namespace fs = std::filesystem;

// A scratch folder for workbooks written by the tests.
class ExcelFiles : public ::testing::Test {
 protected:
  // The process id and the test name keep the folders of parallel runs and of different tests
  // apart; two tests write a cells.xlsx.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dalmet-excel-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Runs even when an ASSERT ended the test body early, so failed tests leave no folder behind.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

// Joins each pair to one "label => reason" string, in order, so a failed comparison prints
// readable lines.
std::vector<std::string> labels(const std::vector<std::pair<std::string, std::string>>& skipped) {
  std::vector<std::string> out;
  for (const auto& [label, reason] : skipped) out.push_back(label + " => " + reason);
  return out;
}

// One workbook that exercises every source of tables.
fs::path write_catalog_workbook(const fs::path& file) {
  lxw_workbook* book = workbook_new(file.c_str());
  lxw_worksheet* plain = workbook_add_worksheet(book, "Plain");
  // A title in row 1 and a blank row 2 stand above the header in row 3, so detection has to start
  // at A3 and not at the first filled cell.
  worksheet_write_string(plain, 0, 0, "Quarterly", nullptr);
  worksheet_write_string(plain, 2, 0, "Item", nullptr);
  worksheet_write_string(plain, 2, 1, "Qty", nullptr);
  for (int r = 3; r < 6; ++r) {
    worksheet_write_string(plain, r, 0, ("item" + std::to_string(r)).c_str(), nullptr);
    worksheet_write_number(plain, r, 1, r, nullptr);
  }

  lxw_worksheet* with_table = workbook_add_worksheet(book, "WithTable");
  worksheet_write_string(with_table, 0, 0, "above the table", nullptr);
  worksheet_write_string(with_table, 1, 1, "Name", nullptr);
  worksheet_write_string(with_table, 1, 2, "Score", nullptr);
  // Scores 3, 4.5 and 6 mix whole and fractional numbers, which must make the column Float.
  for (int r = 2; r < 5; ++r) {
    worksheet_write_string(with_table, r, 1, ("n" + std::to_string(r)).c_str(), nullptr);
    worksheet_write_number(with_table, r, 2, r * 1.5, nullptr);
  }
  lxw_table_options scores{};
  scores.name = const_cast<char*>("Scores");
  // The table object covers B2:C5, leaving the text in A1 outside it.
  worksheet_add_table(with_table, 1, 1, 4, 2, &scores);

  lxw_worksheet* headerless = workbook_add_worksheet(book, "Headerless");
  // Text directly above a table object that declares no header; it must not end up as the column
  // names.
  worksheet_write_string(headerless, 0, 0, "Title row", nullptr);
  worksheet_write_string(headerless, 0, 1, "not a header", nullptr);
  for (int r = 1; r < 3; ++r) {
    worksheet_write_string(headerless, r, 0, ("h" + std::to_string(r)).c_str(), nullptr);
    worksheet_write_number(headerless, r, 1, r, nullptr);
  }
  lxw_table_options bare{};
  bare.name = const_cast<char*>("Bare");
  bare.no_header_row = LXW_TRUE;
  // Covers A2:B3, and without a header row both rows are data.
  worksheet_add_table(headerless, 1, 0, 2, 1, &bare);

  lxw_worksheet* header_only = workbook_add_worksheet(book, "HeaderOnly");
  worksheet_write_string(header_only, 0, 0, "Lonely", nullptr);
  worksheet_write_string(header_only, 0, 1, "Header", nullptr);
  lxw_table_options lonely{};
  lonely.name = const_cast<char*>("Lonely");
  // First and last row are the same, so the range A1:B1 is a header without data. The tests expect
  // no table from it, only the detected one further down.
  worksheet_add_table(header_only, 0, 0, 0, 1, &lonely);
  // Blank rows 2 to 4 separate this block, A5:B6, from the header above.
  worksheet_write_string(header_only, 4, 0, "k", nullptr);
  worksheet_write_string(header_only, 4, 1, "v", nullptr);
  worksheet_write_number(header_only, 5, 0, 1, nullptr);
  worksheet_write_number(header_only, 5, 1, 2, nullptr);

  lxw_worksheet* merged = workbook_add_worksheet(book, "Merged");
  // A merged title over A1:C1, a blank merged row 2 and numbers in row 3: a table when a
  // definition says so, but nothing that detection accepts.
  worksheet_merge_range(merged, 0, 0, 0, 2, "Sales", nullptr);
  worksheet_merge_range(merged, 1, 0, 1, 2, "", nullptr);
  for (int c = 0; c < 3; ++c) worksheet_write_number(merged, 2, c, c, nullptr);

  // The cells would pass as a table, so only the sheet's hidden state can be the reason for
  // skipping it.
  lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden");
  worksheet_write_string(hidden, 0, 0, "a", nullptr);
  worksheet_write_string(hidden, 0, 1, "b", nullptr);
  worksheet_write_number(hidden, 1, 0, 1, nullptr);
  worksheet_write_number(hidden, 1, 1, 2, nullptr);
  worksheet_hide(hidden);

  lxw_worksheet* empty = workbook_add_worksheet(book, "Empty");
  (void)empty;
  // libxlsxwriter writes the file on close, so no reader may open it earlier. EXPECT is used since
  // ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
  return file;
}

TEST_F(ExcelFiles, ReadWorkbookTakesTablesFromDefinitionsThenTableObjectsThenDetection) {
  const auto file = write_catalog_workbook(path("catalog.xlsx"));
  // Hidden is listed before Merged here, yet the tables are expected in the workbook's sheet
  // order. "B3:" lacks an end cell and fails to parse.
  const std::vector<local_files::folder_store::TableDef> definitions = {
      {"WithTable", "B2:C3", 1, "first"},
      {"Plain", "B3:", 1, std::nullopt},
      {"Hidden", "A1:B2", 0, std::nullopt},
      {"Merged", "A1:C3", 1, std::nullopt},
  };
  auto book = read_workbook(file, definitions);
  ASSERT_TRUE(book) << book.error();

  std::vector<std::string> got;
  for (const auto& table : book->tables) got.push_back(table.sheet + " " + table.range);
  // The definition B2:C3 replaces the larger Scores object on its sheet, and a definition also
  // brings in the hidden sheet.
  EXPECT_EQ(got, (std::vector<std::string>{"WithTable B2:C3", "Headerless A2:B3", "HeaderOnly A5:B6", "Merged A1:C3",
                                           "Hidden A1:B2"}));
  // Plain appears twice: its definition fails, and the sheet is then reported as having no table,
  // although detection finds A3:B6 there when no definition exists.
  EXPECT_EQ(labels(book->skipped), (std::vector<std::string>{
                                       "Plain B3: => defined table: B3: is not a cell range",
                                       "Plain => no table found",
                                       "Empty => no table found",
                                   }));
  EXPECT_EQ(book->tables[0].source, TableSource(Defined{"first"}));
  EXPECT_EQ(book->tables[1].source, TableSource(ExcelTable{"Bare"}));
  // Two rows and a made-up column name show that the title above the object was not read as its
  // header.
  EXPECT_EQ(book->tables[1].rows.size(), 2u);
  EXPECT_EQ(book->tables[1].columns[0].name, "column_1");
  EXPECT_EQ(book->tables[2].source, TableSource(Detected{}));
  // The merged title spreads over A1:C1; the blank merged row below changes nothing.
  EXPECT_EQ(book->tables[3].columns.size(), 3u);
  // Spreading the title gives three columns the same name, and numbering the repeats makes the
  // third one Sales_3.
  EXPECT_EQ(book->tables[3].columns[2].name, "Sales_3");
}

// The same workbook without definitions: table objects now count in full, detection handles the
// sheets without them, and the hidden sheet is only reported.
TEST_F(ExcelFiles, ReadWorkbookUsesTableObjectsAndSkipsHiddenSheetsWithoutDefinitions) {
  const auto file = write_catalog_workbook(path("catalog.xlsx"));
  auto book = read_workbook(file, {});
  ASSERT_TRUE(book) << book.error();
  ASSERT_FALSE(book->tables.empty());
  EXPECT_EQ(book->tables[0].sheet, "Plain");
  EXPECT_EQ(book->tables[0].range, "A3:B6");
  EXPECT_EQ(book->tables[1].source, TableSource(ExcelTable{"Scores"}));
  EXPECT_EQ(book->tables[1].range, "B2:C5");
  EXPECT_EQ(book->tables[1].columns[1].kind, ColumnKind::Float);
  // One distinct title spread over the merged cells is no header.
  EXPECT_EQ(labels(book->skipped), (std::vector<std::string>{"Merged => no table found", "Hidden => hidden sheet",
                                                             "Empty => no table found"}));
}

TEST_F(ExcelFiles, ReadWorkbookFailsOnFilesThatAreNoWorkbook) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // reader opens it.
  std::ofstream(path("notes.xlsx")) << "just some text";
  auto book = read_workbook(path("notes.xlsx"), {});
  // An ASSERT, because asking for error() on a result that holds a value is undefined.
  ASSERT_FALSE(book);
  EXPECT_TRUE(book.error().sentence.starts_with("cannot open workbook: ")) << book.error();
  EXPECT_TRUE(
      read_workbook(path("missing.xlsx"), {}).error().sentence.starts_with("cannot open workbook: No such file"));
}

TEST_F(ExcelFiles, ReadWorkbookNumbersSeveralTablesOfASheet) {
  const auto file = path("parts.xlsx");
  lxw_workbook* book = workbook_new(file.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "S");
  // Blocks start at rows 1, 6 and 11, two rows each, so three blank rows lie between neighbours
  // and detection must split them.
  for (int t = 0; t < 3; ++t) {
    worksheet_write_string(sheet, t * 5, 0, "k", nullptr);
    worksheet_write_string(sheet, t * 5, 1, "v", nullptr);
    worksheet_write_number(sheet, t * 5 + 1, 0, 1, nullptr);
    worksheet_write_number(sheet, t * 5 + 1, 1, 2, nullptr);
  }
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  auto read = read_workbook(file, {});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->tables.size(), 3u);
  // Parts count from 1 in sheet order.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(read->tables[i].part, i + 1);
}

// Shared by the read_cells and cells_now tests: a hidden first sheet, a sheet with a wide used
// range, and one with merged cells and formulas, plus a usable and a broken defined name.
fs::path write_cells_workbook(const fs::path& file) {
  lxw_workbook* book = workbook_new(file.c_str());
  lxw_worksheet* first = workbook_add_worksheet(book, "Hidden first");
  worksheet_write_string(first, 0, 0, "secret", nullptr);
  worksheet_hide(first);
  lxw_worksheet* wide = workbook_add_worksheet(book, "Wide");
  worksheet_write_string(wide, 1, 1, "top-left", nullptr);
  // Row 499, column 51 is AZ500 (Z is 25, AZ is 51), which stretches the used range to B2:AZ500.
  worksheet_write_number(wide, 499, 51, 7, nullptr);
  worksheet_write_formula_num(wide, 2, 2, "=B2&\"!\"", nullptr, 0);
  lxw_worksheet* data = workbook_add_worksheet(book, "Data");
  worksheet_merge_range(data, 0, 0, 0, 2, "Merged", nullptr);
  worksheet_write_number(data, 1, 1, 2.5, nullptr);
  // The last argument is the stored result. A reader can therefore give 5 or the formula text, and
  // the tests tell the two apart.
  worksheet_write_formula_num(data, 1, 2, "=B2*2", nullptr, 5);
  workbook_define_name(book, "MyRange", "=Data!$B$2:$C$2");
  // Points at a lost reference, so it must not be listed among the named ranges.
  workbook_define_name(book, "Broken", "=#REF!$A$1");
  EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
  return file;
}

TEST_F(ExcelFiles, ReadCellsCapsTheWindow) {
  const auto file = write_cells_workbook(path("cells.xlsx"));
  struct Case {
    const char* range;
    const char* want_range;
    std::size_t rows, cols;
    bool truncated;
  };
  // Without a range the window starts at the used range's corner and takes 40 rows by 20 columns,
  // B2:U41; data beyond it does not count as truncation. A1:BZ1000 asks for 78 columns, is cut to
  // 50 (AX), and the limit of 4000 cells then leaves 4000 / 50 = 80 rows. The last case carries
  // its sheet name inside the range.
  const Case cases[] = {
      {nullptr, "B2:U41", 40, 20, false},
      {"A1:BZ1000", "A1:AX80", 80, 50, true},
      {"A1:C5", "A1:C5", 5, 3, false},
      {"Wide!C3", "C3:C3", 1, 1, false},
  };
  for (const auto& c : cases) {
    auto range = c.range ? std::optional<std::string>(c.range) : std::nullopt;
    auto view = read_cells(file, std::string("Wide"), range);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->range, c.want_range);
    // The used range describes the sheet, so it stays the same whatever window is asked for.
    EXPECT_EQ(view->used_range, "B2:AZ500");
    EXPECT_EQ(view->rows.size(), c.rows);
    EXPECT_EQ(view->rows.front().size(), c.cols);
    EXPECT_EQ(view->truncated, c.truncated);
  }
  auto small = read_cells(file, std::string("Wide"), std::string("A1:C3"));
  ASSERT_TRUE(small);
  // Rows are relative to the window: A1 is outside the data and gives null, and B2 is at [1][1].
  EXPECT_EQ(small->rows[0][0], nullptr);
  EXPECT_EQ(small->rows[1][1], "top-left");
  const auto json = small->to_json();
  EXPECT_EQ(json["formulas"], nlohmann::ordered_json::parse(R"({"C3": "=B2&\"!\""})"));
  EXPECT_EQ(json["namedRanges"],
            nlohmann::ordered_json::parse(R"([{"name": "MyRange", "refersTo": "Data!$B$2:$C$2"}])"));
}

TEST_F(ExcelFiles, ReadCellsResolvesNamesAndExplainsFailures) {
  const auto file = write_cells_workbook(path("cells.xlsx"));
  // The name matches despite its different case, and its own sheet, Data, wins over the sheet
  // passed in.
  auto named = read_cells(file, std::string("Wide"), std::string("myrange"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->sheet, "Data");
  EXPECT_EQ(named->range, "B2:C2");
  EXPECT_EQ(named->rows[0][0], 2.5);
  // The merge A1:C1 lies outside B2:C2, so it is not listed.
  EXPECT_EQ(named->merged, std::vector<std::string>{});
  // With no sheet given the first one is taken, even though it is hidden.
  auto first = read_cells(file, std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sheet, "Hidden first");

  EXPECT_EQ(read_cells(file, std::string("Nope"), std::nullopt).error().sentence,
            "no sheet named \"Nope\"; the sheets are [\"Hidden first\", \"Wide\", \"Data\"]");
  EXPECT_EQ(read_cells(file, std::string("Data"), std::string("B3:")).error().sentence,
            "B3: is neither a cell range nor a named range");
}

TEST_F(ExcelFiles, CellsNowGivesValuesFormulasAndRefusesHiddenMergedCells) {
  const auto file = write_cells_workbook(path("cells.xlsx"));
  // Values come back in the order asked: the merge's top-left cell, a formula as text and not its
  // result 5, a plain number, and null for a cell beyond the data.
  auto now = cells_now(file, std::string("Data"), {{0, 0}, {1, 2}, {1, 1}, {90, 90}});
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->sheet, "Data");
  EXPECT_EQ(now->values, (std::vector<nlohmann::ordered_json>{"Merged", "=B2*2", 2.5, nullptr}));
  // B1 is covered by the merge A1:C1, so the whole call fails and names the cell to write to.
  EXPECT_EQ(cells_now(file, std::string("Data"), {{0, 1}}).error().sentence,
            "B1 is hidden under the merged cells A1:C1; write to A1 instead");
}

// A sheet with a column of values and cells at its far corners (as edits there leave it) is read cell by cell:
// the values asked for, the window around the data and its used range, without a grid of the empty cells.
TEST_F(ExcelFiles, CellsFarApartAreReadWithoutAGridBetweenThem) {
  // XFD1048576 is the last cell an xlsx sheet can have. A full grid up to it would need 1048576 x
  // 16384, about 17 billion cells.
  const std::string sheet =
      R"(<worksheet><sheetData><row r="1"><c r="B1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c>)"
      R"(<c r="C2"><f>B1+B2</f><v>3</v></c></row><row r="1000000"><c r="A1000000"><v>42</v></c></row>)"
      R"(<row r="1048576"><c r="XFD1048576" t="inlineStr"><is><t>end</t></is></c></row></sheetData></worksheet>)";
  std::ofstream(path("far.xlsx"), std::ios::binary) << spreadsheet::testing::stored_zip({
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet},
  });
  auto now = cells_now(path("far.xlsx"), std::nullopt, {{999999, 0}, {0, 1}, {1, 2}, {1048575, 16383}, {5, 5}});
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->values, (std::vector<nlohmann::ordered_json>{42, 1, "=B1+B2", "end", nullptr}));

  auto window = read_cells(path("far.xlsx"), std::nullopt, std::string("A1:C2"));
  ASSERT_TRUE(window) << window.error();
  // A1 itself is empty; the corner combines row 1 of B1 with column A of A1000000.
  EXPECT_EQ(window->used_range, std::optional<std::string>("A1:XFD1048576"));
  // C2 shows its stored result 3 here, whereas cells_now above gives the formula.
  EXPECT_EQ(window->rows, (std::vector<std::vector<nlohmann::ordered_json>>{{nullptr, 1, nullptr}, {nullptr, 2, 3}}));
  auto around_data = read_cells(path("far.xlsx"), std::nullopt, std::nullopt);
  ASSERT_TRUE(around_data) << around_data.error();
  EXPECT_EQ(around_data->range, "A1:T40");
}

// Merged regions of a sound file never overlap; a hundred thousand copies of one region over a grid of a
// hundred thousand cells cost no more than spreading it once.
TEST_F(ExcelFiles, OverlappingMergedRegionsCostNoMoreThanTheGrid) {
  std::string merges;
  // CV is column 100, so each copy covers 100,000 cells; spreading every copy would take ten
  // billion writes.
  for (int i = 0; i < 100000; ++i) merges += R"(<mergeCell ref="A1:CV1000"/>)";
  // Filled cells at A1 and CV1000 make the grid span the whole merged region.
  const std::string sheet =
      R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Title</t></is></c></row>)"
      R"(<row r="1000"><c r="CV1000"><v>1</v></c></row></sheetData><mergeCells>)" +
      merges + "</mergeCells></worksheet>";
  const std::string bytes = spreadsheet::testing::stored_zip({
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet},
  });
  std::ofstream(path("merged.xlsx"), std::ios::binary) << bytes;
  const auto started = std::chrono::steady_clock::now();
  auto book = read_workbook(path("merged.xlsx"), {});
  ASSERT_TRUE(book) << book.error();
  // A generous bound, meant to tell work per grid cell from work per copy, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "it took minutes";
}

}  // namespace
}  // namespace local_data::excel
