// Reads an xlsx package (ZIP of XML parts) into the engine's workbook: sheets and their cells with
// cached results, shared strings, shared and array formulas, defined names, tables, number formats and
// the date system. Parts are inflated and parsed as streams; no DTD or external entity is ever loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "formula/workbook.h"

namespace formula {

std::expected<std::unique_ptr<Workbook>, std::string> load_xlsx_workbook(std::span<const std::uint8_t> bytes);

}  // namespace formula
