// Formula tokens of xls files (BIFF8, and BIFF5 where cheap) and of xlsb files turned back into formula
// text, such as SUM(A1:B2)*2 or 'My Sheet'!$A$1. The three share their tokens but not their field widths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/cell_ref.h"

namespace spreadsheet {

enum class Dialect { Biff5, Biff8, Xlsb };

struct FormulaNames {
  std::vector<std::string> sheets;  // sheet names by index
  // EXTERNSHEET entries: the first sheet each refers to, or none for another workbook.
  std::vector<std::optional<std::uint16_t>> external_sheets;
  std::vector<std::string> defined;  // defined names by position, from 1 in the tokens
  Dialect dialect = Dialect::Biff8;
};

// Text without the leading "="; `cell` is the formula's own cell, against which relative tokens of shared
// formulas resolve. None when the tokens are damaged or use something this decoder does not know.
// `budget` bounds the text built (it is reduced by what was built), so that hostile token lists repeated
// over many cells cannot keep the reader busy for long.
std::optional<std::string> formula_text(std::string_view tokens, const FormulaNames& names, Position cell,
                                        std::size_t& budget);

// A sheet name as a formula writes it: quoted when it is not a plain word.
std::string quoted_sheet_name(std::string_view name);

}  // namespace spreadsheet
