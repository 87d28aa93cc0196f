// The spreadsheet reader: opens xlsx, xlsm, xlsb, xls and ods workbooks, chosen by their content, and
// gives their sheets, used values, formula texts, merged regions, table objects and defined names.
// Nothing is evaluated: formula cells hold the results the file saved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_package.h"
#include "spreadsheet/cell_ref.h"
#include "spreadsheet/cell_value.h"
#include "spreadsheet/sheet_builder.h"
#include "util/error.h"

namespace spreadsheet {

enum class Format { Xlsx, Xlsm, Xlsb, Xls, Ods };
enum class Visibility { Visible, Hidden, VeryHidden };

struct SheetInfo {
  std::string name;
  Visibility visibility = Visibility::Visible;
  // Chart sheets, dialog sheets and macro sheets hold no cell values; why, when this is not a worksheet.
  std::optional<std::string> not_worksheet;
};

// A table object stored in an xlsx or xlsm workbook.
struct TableObject {
  std::string name;
  std::string sheet;
  Region ref;  // the whole table, header and totals rows included
  std::uint32_t header_rows = 1;
  std::uint32_t totals_rows = 0;
  std::vector<std::string> columns;  // the columns' names, left to right

  // The table's cells without its header rows; none when nothing is left.
  std::optional<Region> data_area() const;
};

struct DefinedName {
  DefinedName() = default;
  DefinedName(std::string name, std::string refers_to, std::optional<std::size_t> sheet = std::nullopt)
      : name(std::move(name)), refers_to(std::move(refers_to)), sheet(sheet) {}

  std::string name;
  std::string refers_to;             // such as Sheet1!$A$1:$C$10, without a leading "="
  std::optional<std::size_t> sheet;  // a name local to this sheet (its index in `sheets()`)
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  Format format() const { return format_; }
  const std::vector<SheetInfo>& sheets() const { return sheets_; }
  std::vector<std::string> sheet_names() const;
  const std::vector<DefinedName>& defined_names() const { return names_; }
  bool date_1904() const { return date_1904_; }
  // The number format code of each cell style (a cell's `StyledCell::style`); style 0 is "General" when
  // the file says nothing of it.
  const std::vector<std::string>& number_formats() const { return number_formats_; }
  // What sheets read from now on give beyond their values and formula texts.
  void set_sheet_options(SheetOptions options) { sheet_options_ = std::move(options); }

  // One pass over the sheet: its used values, its formulas and (xlsx, xlsm, xls) its merged regions.
  util::Expected<SheetContent> read_sheet(std::string_view name);
  // Table objects of the workbook, in workbook order (none for formats other than xlsx and xlsm).
  virtual util::Expected<std::vector<TableObject>> table_objects() { return std::vector<TableObject>{}; }

 protected:
  explicit Workbook(Format format) : format_(format) {}
  virtual util::Expected<SheetContent> read_sheet_at(std::size_t index) = 0;

  Format format_;
  std::vector<SheetInfo> sheets_;
  std::vector<DefinedName> names_;
  bool date_1904_ = false;
  std::vector<std::string> number_formats_{"General"};
  SheetOptions sheet_options_;
  WorkbookBudget budget_;
};

// An xls workbook is read whole into memory; a larger file is refused before it is read (the other formats
// are read part by part under the workbook's budgets).
inline constexpr std::uint64_t kLargestWholeWorkbook = 256ull << 20;

// Opens a workbook from its file, whatever the file's name says.
util::Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path);
util::Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes);
// Reads a workbook from its package (xlsx, xlsm, xlsb or ods, told apart by their main parts).
util::Expected<std::unique_ptr<Workbook>> open_workbook_package(package::ZipPackage archive);

}  // namespace spreadsheet
