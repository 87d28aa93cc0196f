#include "spreadsheet/workbook.h"
namespace spreadsheet {
std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::string) { return std::unexpected("todo"); }
std::expected<std::unique_ptr<Workbook>, std::string> open_xls(std::string) { return std::unexpected("todo"); }
std::expected<std::unique_ptr<Workbook>, std::string> open_ods(std::string) { return std::unexpected("todo"); }
}
