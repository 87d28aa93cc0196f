// One workbook saved in every format the engine opens recalculates alike: LibreOffice converts a generated
// xlsx workbook to xls, ods and xlsx of its own (which writes shared formulas), where it is installed;
// xlsb, which it cannot write, comes from fixtures saved by the spreadsheet program.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "formula/calc_engine.h"
#include "formula/parser.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/libreoffice.h"

namespace formula {
namespace {

std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

util::Expected<Model> open_model(const std::string& bytes) {
  auto loaded =
      load_workbook(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "book", "en", "UTC");
  if (!loaded) return std::unexpected(loaded.error());
  auto model = Model::from_loaded(std::move(*loaded), "en");
  if (model) model->evaluate();
  return model;
}

// Every cell of the sheets' first rows and columns as it shows, by "Sheet!A1".
std::map<std::string, std::string> shown_cells(const Model& m, std::int32_t rows, std::int32_t cols) {
  std::map<std::string, std::string> out;
  const auto names = m.sheet_names();
  for (std::uint32_t s = 0; s < names.size(); ++s)
    for (std::int32_t r = 1; r <= rows; ++r)
      for (std::int32_t c = 1; c <= cols; ++c) {
        auto text = m.formatted_value(s, r, c);
        if (text && !text->empty()) out[names[s] + "!" + column_letters(c) + std::to_string(r)] = *text;
      }
  return out;
}

std::string generated_workbook() {
  char path[] = "/tmp/formula_formats_testXXXXXX.xlsx";
  const int fd = mkstemps(path, 5);
  if (fd < 0) return {};
  close(fd);
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  lxw_worksheet* calc = workbook_add_worksheet(wb, "Calc");
  lxw_format* iso = workbook_add_format(wb);
  format_set_num_format(iso, "yyyy-mm-dd");
  lxw_format* percent = workbook_add_format(wb);
  format_set_num_format(percent, "0.0%");
  const char* fruit[] = {"apple", "pear", "plum", "fig", "kiwi"};
  for (int r = 0; r < 5; ++r) {
    worksheet_write_number(data, static_cast<lxw_row_t>(r), 0, r + 1, nullptr);
    worksheet_write_string(data, static_cast<lxw_row_t>(r), 1, fruit[r], nullptr);
  }
  worksheet_write_number(data, 5, 0, 100, nullptr);  // in a hidden row
  lxw_row_col_options hidden = {.hidden = 1, .level = 0, .collapsed = 0};
  worksheet_set_row_opt(data, 5, LXW_DEF_ROW_HEIGHT, nullptr, &hidden);
  worksheet_write_number(data, 0, 2, 45322, iso);
  worksheet_write_number(data, 0, 3, 0.125, percent);
  workbook_define_name(wb, "Rate", "=Data!$A$3");
  workbook_define_name(wb, "Calc!Local", "=Data!$A$4");

  const char* formulas[] = {
      "=SUM(Data!A1:A5)",
      "=VLOOKUP(3,Data!A1:B5,2,FALSE)",
      "=AGGREGATE(9,5,Data!A1:A6)",
      "=Rate*2",
      "=Local+1",
      "=TEXT(Data!C1,\"yyyy-mm-dd\")",
      "=IF(Data!A1>2,\"big\",\"small\")",
      "=CONCATENATE(Data!B1,\"-\",Data!B2)",
      "=COUNTIF(Data!A1:A5,\">2\")",
      "=IFERROR(1/0,\"div\")",
      "=ROUND(PI(),3)",
      "=SUMPRODUCT((Data!A1:A5>2)*Data!A1:A5)",
      "=INDEX(Data!A1:B5,2,2)&MATCH(4,Data!A1:A5,0)",
      "=ISBLANK(Data!E1)",
      "=Data!A1:A5 Data!A2:B2",
      "=LEFT(UPPER(Data!B3),2)&LEN(Data!B4)",
      "=AVERAGE(Data!A1:A5)/3",
  };
  lxw_row_t row = 0;
  for (const char* f : formulas) worksheet_write_formula(calc, row++, 0, f, nullptr);
  worksheet_write_formula(calc, row++, 0, "=DATE(2024,2,29)", iso);
  worksheet_write_formula(calc, row++, 0, "=Data!D1*2", percent);
  worksheet_write_array_formula(calc, row, 0, row, 0, "{=SUM(Data!A1:A5*{1;0;1;0;1})}", nullptr);
  ++row;
  worksheet_write_array_formula(calc, row, 0, row + 1, 0, "{=Data!A1:A2*10}", nullptr);
  row += 2;
  // A column filled down, which LibreOffice saves as one shared formula.
  for (lxw_row_t r = 0; r < 5; ++r) {
    const std::string f = "=Data!A" + std::to_string(r + 1) + "*2+B" + std::to_string(r + 1);
    worksheet_write_number(calc, r, 1, static_cast<double>(r), nullptr);
    worksheet_write_formula(calc, r, 2, f.c_str(), nullptr);
  }
  if (workbook_close(wb) != LXW_NO_ERROR) return {};
  std::string bytes = slurp_file(path);
  std::remove(path);
  return bytes;
}

TEST(WorkbookFormats, AWorkbookSavedInEveryFormatRecalculatesAlike) {
  const std::string original = generated_workbook();
  ASSERT_FALSE(original.empty());
  auto reference = open_model(original);
  ASSERT_TRUE(reference) << reference.error();
  const auto want = shown_cells(*reference, 30, 4);
  // The generated workbook calculates as the formulas say.
  const std::map<std::string, std::string> pinned = {
      {"Calc!A1", "15"},     {"Calc!A2", "plum"},        {"Calc!A3", "15"},     {"Calc!A4", "6"},
      {"Calc!A5", "5"},      {"Calc!A6", "2024-01-31"},  {"Calc!A7", "small"},  {"Calc!A8", "apple-pear"},
      {"Calc!A9", "3"},      {"Calc!A10", "div"},        {"Calc!A11", "3.142"}, {"Calc!A12", "12"},
      {"Calc!A13", "pear4"}, {"Calc!A14", "TRUE"},       {"Calc!A15", "2"},     {"Calc!A16", "PL3"},
      {"Calc!A17", "1"},     {"Calc!A18", "2024-02-29"}, {"Calc!A19", "25.0%"}, {"Calc!A20", "9"},
      {"Calc!A21", "10"},    {"Calc!A22", "20"},         {"Calc!C5", "14"},     {"Data!C1", "2024-01-31"},
      {"Data!D1", "12.5%"}};
  for (const auto& [cell, text] : pinned) EXPECT_EQ(want.contains(cell) ? want.at(cell) : "(empty)", text) << cell;

  SKIP_WITHOUT_LIBREOFFICE();
  for (const char* format : {"xlsx", "xls", "ods"}) {
    auto converted = test_support::libreoffice_convert(original, "xlsx", format);
    ASSERT_TRUE(converted) << "LibreOffice could not convert to " << format;
    auto model = open_model(*converted);
    ASSERT_TRUE(model) << format << ": " << model.error();
    auto expected = want;
    // LibreOffice writes AGGREGATE, which the xls format does not know, as #N/A.
    if (std::string_view(format) == "xls") expected["Calc!A3"] = "#N/A";
    EXPECT_EQ(shown_cells(*model, 30, 4), expected) << format;
    // The array formula's second cell follows an edit of what it reads.
    ASSERT_TRUE(model->set_user_input(0, 2, 1, "8"));
    model->evaluate();
    EXPECT_EQ(model->formatted_value(1, 22, 1).value_or("?"), "80") << format;
    // Hidden rows are read too, which AGGREGATE and SUBTOTAL leave out.
    auto book = spreadsheet::open_workbook_bytes(*converted);
    ASSERT_TRUE(book);
    auto data = (*book)->read_sheet("Data");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->hidden_rows, std::vector<std::uint32_t>{5}) << format;
  }
}

// The same workbook saved as xlsx, xlsb, xls and ods reads and recalculates alike
// (the fixtures differ in some sheets; the sheets they share are compared).
TEST(WorkbookFormats, XlsbXlsAndOdsFixturesReadAsTheirXlsxTwins) {
  const auto fixtures = std::filesystem::path(DALMET_SOURCE_DIR) / "tests" / "fixtures" / "spreadsheets";
  auto sheet_of = [](const std::string& cell) { return cell.substr(0, cell.find('!')); };
  for (const char* name : {"issues", "date", "date_1904", "any_sheets"}) {
    auto xlsx = open_model(slurp_file(fixtures / (std::string(name) + ".xlsx")));
    ASSERT_TRUE(xlsx) << name << ": " << xlsx.error();
    const auto want = shown_cells(*xlsx, 40, 12);
    for (const char* other : {"xlsb", "xls", "ods"}) {
      const auto path = fixtures / (std::string(name) + "." + other);
      if (!std::filesystem::exists(path)) continue;
      auto model = open_model(slurp_file(path));
      ASSERT_TRUE(model) << path << ": " << model.error();
      const auto names = model->sheet_names();
      std::map<std::string, std::string> got, expected;
      for (const auto& [cell, text] : shown_cells(*model, 40, 12)) got[cell] = text;
      for (const auto& [cell, text] : want)
        if (std::find(names.begin(), names.end(), sheet_of(cell)) != names.end()) expected[cell] = text;
      std::erase_if(got, [&](const auto& entry) {
        const auto xlsx_names = xlsx->sheet_names();
        return std::find(xlsx_names.begin(), xlsx_names.end(), sheet_of(entry.first)) == xlsx_names.end();
      });
      EXPECT_FALSE(expected.empty()) << path;
      EXPECT_EQ(got, expected) << path;
    }
  }
}

}  // namespace
}  // namespace formula
