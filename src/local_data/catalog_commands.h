// The page's commands over a chat's local data: list and describe its tables, run a SQL query, define or
// forget tables over workbook ranges, and read a window of cells. Approvals are awaited on the command's
// task; all work on a chat's catalog runs on the blocking pool under the catalog's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "local_data/catalog.h"
#include "local_data/excel.h"
#include "local_data/services.h"
#include "platform/shell.h"

namespace local_data {

inline constexpr std::uint32_t kDefaultQueryRows = 50;
inline constexpr std::uint32_t kMaxQueryRows = 500;
inline constexpr std::uint64_t kProfileRows = 1000;
inline constexpr std::uint32_t kMaxHeaderRows = 10;
inline constexpr std::string_view kNoFolders = "No folders are attached to this chat. Ask the user to attach one.";
inline constexpr std::string_view kNotSpreadsheet = "not a spreadsheet (xlsx, xlsm, xlsb, xls or ods)";

// An SQL text longer than kLargestQueryText, and a table or sheet name longer than local_files::kLargestName,
// is refused (invalid_argument) before any approval or work.
platform::Task<util::Expected<Catalog>> cmd_local_tables(const Services& services, std::string scope);
platform::Task<util::Expected<TableDetail>> cmd_local_describe(const Services& services, std::string scope,
                                                               std::string table);
platform::Task<util::Expected<QueryResult>> cmd_local_query(const Services& services, std::string scope,
                                                            std::string sql, std::optional<std::uint32_t> limit);
platform::Task<util::Expected<FileTables>> cmd_local_define_table(const Services& services, std::string scope,
                                                                  std::string path, std::string sheet,
                                                                  std::string range,
                                                                  std::optional<std::uint32_t> header_rows,
                                                                  std::optional<std::string> name);
platform::Task<util::Expected<FileTables>> cmd_local_forget_tables(const Services& services, std::string scope,
                                                                   std::string path, std::optional<std::string> sheet);
platform::Task<util::Expected<excel::CellsView>> cmd_local_read_range(const Services& services, std::string scope,
                                                                      std::string path,
                                                                      std::optional<std::string> sheet,
                                                                      std::optional<std::string> range);

}  // namespace local_data
