// Workbooks for the catalog: the tables a workbook yields (by stored definitions, its own table objects or
// detection), windows of cells for the read-range command, and the current values of cells about to change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_data/raw_sheet.h"
#include "local_data/sheet_table.h"
#include "local_files/table_def.h"
#include "package/zip_package.h"

namespace local_data::excel {

struct Workbook {
  std::vector<SheetTable> tables;
  std::vector<std::pair<std::string, std::string>> skipped;  // (label, reason)
};

util::Expected<Workbook> read_workbook(const std::filesystem::path& path,
                                       const std::vector<local_files::folder_store::TableDef>& definitions);

struct NamedRange {
  std::string name;
  std::string refers_to;

  nlohmann::ordered_json to_json() const;
};

struct CellsView {
  std::string sheet;
  std::vector<std::string> sheets;
  std::optional<std::string> used_range;
  std::string range;
  std::vector<std::vector<nlohmann::ordered_json>> rows;
  std::vector<std::pair<std::string, std::string>> formulas;  // cell name, "=" + formula; ascending by name
  std::vector<std::string> merged;
  std::vector<NamedRange> named_ranges;
  bool truncated = false;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::uint32_t kDefaultWindowRows = 40;
inline constexpr std::uint32_t kDefaultWindowCols = 20;
inline constexpr std::uint64_t kMaxWindowCols = 50;
inline constexpr std::uint64_t kMaxWindowRows = 200;
inline constexpr std::uint64_t kMaxWindowCells = 4000;

util::Expected<CellsView> read_cells(const std::filesystem::path& path, const std::optional<std::string>& sheet,
                                     const std::optional<std::string>& range);

struct CellsNow {
  std::string sheet;
  std::vector<nlohmann::ordered_json> values;
};

util::Expected<CellsNow> cells_now(const std::filesystem::path& path, const std::optional<std::string>& sheet,
                                   const std::vector<Position>& positions);
// The same from the workbook's package, already open.
util::Expected<CellsNow> cells_now(package::ZipPackage workbook, const std::optional<std::string>& sheet,
                                   const std::vector<Position>& positions);

}  // namespace local_data::excel
