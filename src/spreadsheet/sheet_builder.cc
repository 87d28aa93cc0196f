/*
 * Collects a sheet's values, formulas, styles, hidden rows and merged regions as a reader meets
 * them, and turns them into a SheetContent. Each addition is charged against sheet or workbook
 * limits before it is kept. The first failure sticks: later additions are refused and finish()
 * returns that error. Values go into dense rows, or into a flat list when only cells are wanted,
 * and finish() makes a rectangular grid or a sorted list of them. finish() moves the collected
 * data out, so it is the last call on a builder.
 */
#include "spreadsheet/sheet_builder.h"

#include <algorithm>

namespace spreadsheet {
namespace {

util::Error over_budget(std::string reason) { return util::Error(util::ErrorKind::too_large, std::move(reason)); }

}  // namespace

// The text store is shared with the values, so it lives on in the finished content after the
// builder is gone.
SheetBuilder::SheetBuilder(WorkbookBudget& workbook, const SheetOptions& options)
    : workbook_(workbook), own_texts_(std::make_shared<TextStore>()), options_(options) {
  values_.texts.push_back(own_texts_);
}

void SheetBuilder::fail(util::Error reason) {
  // Only the first reason is kept, as later ones tend to be consequences of it.
  if (!failure_) failure_ = std::move(reason);
}

std::optional<std::string> SheetBuilder::cells_over_limit(std::uint64_t count) const {
  if (count <= kMaxSheetCells) return std::nullopt;
  return "the sheet would expand to " + std::to_string(count) + " cells, more than the " +
         std::to_string(kMaxSheetCells) + " a sheet may hold here";
}

// Counts text as it is stored, once per copy. charge_text_use() counts it again for each cell that
// shows it, so one long text used by many cells still meets a limit.
bool SheetBuilder::charge_text(std::uint64_t bytes) {
  text_bytes_ += bytes;
  if (text_bytes_ > kMaxSheetTextBytes)
    fail(over_budget("the sheet's texts and formulas are larger than a sheet may hold here"));
  return !failed();
}

bool SheetBuilder::charge_text_use(std::uint64_t bytes) {
  used_text_bytes_ += bytes;
  // The workbook's total is shared by the builders of its sheets, so texts of earlier sheets count
  // here too.
  workbook_.text_bytes += bytes;
  if (used_text_bytes_ > kMaxSheetTextBytes) {
    fail(over_budget("the sheet's cells show more text than a sheet may hold here"));
  } else if (workbook_.text_bytes > kMaxWorkbookTextBytes) {
    fail(over_budget("the workbook's cells show more text than a workbook may hold here"));
  }
  return !failed();
}

// A refused text gives an empty view; the failure itself is held for finish().
std::string_view SheetBuilder::store(std::string_view text) {
  if (!charge_text(text.size())) return {};
  return own_texts_->add(text);
}

// Asks whether more cells would fit without charging them, yet records a failure if they would
// not.
bool SheetBuilder::room_for(std::uint64_t more) {
  if (auto over = cells_over_limit(charged_ + more)) fail(over_budget(*over));
  return !failed();
}

bool SheetBuilder::charge(std::uint64_t cells) {
  charged_ += cells;
  if (auto over = cells_over_limit(charged_)) fail(over_budget(*over));
  return !failed();
}

// Expects cells mostly in row order. Only the last row is open for appending; a cell in an earlier
// row, or left of the open row's first cell, becomes a stray that finish() places. The position is
// checked before blanks are dropped, so even a blank cell out of range fails the sheet.
bool SheetBuilder::add(Position at, Value value) {
  if (failed()) return false;
  if (at.row > kMaxRow || at.col > kMaxCol) {
    fail(util::Error(util::ErrorKind::invalid_argument, "a cell lies beyond the last row or column a sheet can have"));
    return false;
  }
  if (value.empty()) return true;
  if (value.kind == Kind::Text || value.kind == Kind::IsoDateTime || value.kind == Kind::IsoDuration) {
    if (!charge_text_use(value.text_size)) return false;
  }
  ++stored_values_;
  if (options_.cells_only) {
    if (!charge(1)) return false;
    cells_.push_back(PlacedValue{at, value});
    return true;
  }
  if (rows_.empty() || at.row > rows_.back().row) {
    if (!charge(1)) return false;
    // Rows are mostly as wide as the one before: reserving that much keeps each row in one block.
    const std::size_t expected_width = rows_.empty() ? 1 : rows_.back().values.size();
    rows_.push_back(RowCells{at.row, at.col, {}});
    rows_.back().values.reserve(expected_width);
    rows_.back().values.push_back(value);
    return true;
  }
  RowCells& row = rows_.back();
  if (at.row == row.row && at.col >= row.first_col) {
    // Gaps are filled with blanks and charged as cells. With B2 stored, first_col is 1; E2 then
    // has index 3, so 3 more cells are charged and C2 and D2 are blank.
    const std::size_t index = at.col - row.first_col;
    if (index >= row.values.size()) {
      if (!charge(index + 1 - row.values.size())) return false;
      row.values.resize(index + 1);
    }
    row.values[index] = value;
    return true;
  }
  if (!charge(1)) return false;
  strays_.push_back(StrayCell{at, value});
  return true;
}

bool SheetBuilder::add_formula(Position at, std::string text) {
  FormulaCell formula;
  formula.at = at;
  formula.text = std::move(text);
  return add_formula(std::move(formula));
}

// A formula is charged as a cell of its own, besides any value at the same position. Empty text is
// dropped except for data tables.
bool SheetBuilder::add_formula(FormulaCell formula) {
  if (failed()) return false;
  if (formula.text.empty() && formula.kind != FormulaKind::DataTable) return true;
  if (formula.at.row > kMaxRow || formula.at.col > kMaxCol) {
    fail(util::Error(util::ErrorKind::invalid_argument, "a cell lies beyond the last row or column a sheet can have"));
    return false;
  }
  if (!charge(1) || !charge_text(formula.text.size())) return false;
  // With a callback set, formulas are handed over at once and the finished content holds none.
  if (options_.on_formula) options_.on_formula(std::move(formula));
  else
    content_.formulas.push_back(std::move(formula));
  return true;
}

bool SheetBuilder::add_style(Position at, std::uint32_t style) {
  if (failed()) return false;
  if (!options_.keep_styles || style == 0) return true;
  if (at.row > kMaxRow || at.col > kMaxCol) return true;  // add() refuses such a cell on its own
  // Styled blank cells cost memory as values do; a file styling millions of them is held to the same bound.
  if (content_.styles.size() >= kMaxSheetCells) {
    fail(over_budget("the sheet styles more cells than a sheet may hold here"));
    return false;
  }
  content_.styles.push_back(StyledCell{at, style});
  return true;
}

namespace {

void sort_rows(std::vector<std::uint32_t>& rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

}  // namespace

void SheetBuilder::add_hidden_row(std::uint32_t row) {
  if (failed() || row > kMaxRow) return;
  auto& rows = content_.hidden_rows;
  // Drops only immediate repeats; others wait for sort_rows().
  if (!rows.empty() && rows.back() == row) return;
  rows.push_back(row);
  // A file repeating rows cannot grow the list beyond twice the rows a sheet has.
  if (rows.size() > 2 * (std::size_t{kMaxRow} + 1)) sort_rows(rows);
}

void SheetBuilder::add_merged(Region region) {
  if (failed()) return;
  if (charge(1)) content_.merged.push_back(region);
}

util::Expected<SheetContent> SheetBuilder::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (options_.cells_only) return finish_cells();
  bool any = false;
  // Starts inside out, so the first included row sets all four bounds.
  Region used{kMaxRow, kMaxCol, 0, 0};
  auto include = [&](std::uint32_t row, std::uint32_t first_col, std::uint32_t last_col) {
    any = true;
    used.first_row = std::min(used.first_row, row);
    used.last_row = std::max(used.last_row, row);
    used.first_col = std::min(used.first_col, first_col);
    used.last_col = std::max(used.last_col, last_col);
  };
  for (const RowCells& row : rows_)
    include(row.row, row.first_col, row.first_col + static_cast<std::uint32_t>(row.values.size()) - 1);
  for (const StrayCell& cell : strays_) include(cell.at.row, cell.at.col, cell.at.col);

  SheetContent content = std::move(content_);
  content.values = std::move(values_);
  // A list already in order has no duplicates, since equal neighbours were dropped on adding.
  if (!std::is_sorted(content.hidden_rows.begin(), content.hidden_rows.end())) sort_rows(content.hidden_rows);
  // Without values there is no grid, and nothing is charged to the workbook; formulas, styles and
  // hidden rows are still returned.
  if (!any) return content;

  const std::uint64_t height = used.last_row - used.first_row + 1;
  const std::uint64_t width = used.last_col - used.first_col + 1;
  if (auto over = cells_over_limit(height * width)) return std::unexpected(over_budget(*over));
  // Two far-apart values can span a huge rectangle, so the area must stay in proportion to the
  // number of values, with a fixed allowance for small sheets.
  if (height * width > std::max(kFreeGridCells, stored_values_ * kGridCellsPerValue))
    return std::unexpected(over_budget("the sheet's " + std::to_string(stored_values_) + " values are spread over " +
                                       std::to_string(height * width) + " cells, too sparse a sheet to expand"));

  if (workbook_.cells + height * width > kMaxWorkbookCells) {
    return std::unexpected(over_budget("the workbook's sheets together would expand to more than the " +
                                       std::to_string(kMaxWorkbookCells) + " cells a workbook may hold here"));
  }
  // Charged only once all checks have passed, so a refused sheet takes nothing from the cells left
  // to the others.
  workbook_.cells += height * width;

  ValueRange& range = content.values;
  range.origin = {used.first_row, used.first_col};
  range.rows.resize(height);
  for (RowCells& row : rows_) {
    std::vector<Value>& target = range.rows[row.row - used.first_row];
    // A row starting at the grid's left edge is moved and padded on the right; others are copied
    // with an offset. In a grid starting at column B, a row starting at D goes in 2 places to the
    // right.
    if (row.first_col == used.first_col) {
      row.values.resize(width);
      target = std::move(row.values);
    } else {
      target.resize(width);
      std::copy(row.values.begin(), row.values.end(), target.begin() + (row.first_col - used.first_col));
    }
    std::vector<Value>().swap(row.values);  // hand memory back row by row to keep the peak low
  }
  // Rows that held no values are still empty here and become full rows of blanks.
  for (auto& target : range.rows)
    if (target.size() != width) target.resize(width);
  // Strays go in last. A stray always came after any row value at its position, so the later value
  // wins here too.
  for (const StrayCell& cell : strays_)
    range.rows[cell.at.row - used.first_row][cell.at.col - used.first_col] = cell.value;
  rows_.clear();
  strays_.clear();
  return content;
}

util::Expected<SheetContent> SheetBuilder::finish_cells() {
  const auto before = [](const PlacedValue& a, const PlacedValue& b) {
    return a.at.row != b.at.row ? a.at.row < b.at.row : a.at.col < b.at.col;
  };
  // The sort must be stable: equal positions keep their order of arrival, on which the merging
  // below relies.
  if (!std::is_sorted(cells_.begin(), cells_.end(), before)) std::stable_sort(cells_.begin(), cells_.end(), before);
  // Of a position given twice the later value counts, as in a grid where it overwrites the first.
  std::size_t kept = 0;
  // Compacts in place; kept never passes i, so no unread cell is overwritten. A1=1, A1=2, B1=3
  // becomes A1=2, B1=3.
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (kept > 0 && cells_[kept - 1].at.row == cells_[i].at.row && cells_[kept - 1].at.col == cells_[i].at.col)
      cells_[kept - 1] = cells_[i];
    else
      cells_[kept++] = cells_[i];
  }
  cells_.resize(kept);
  // Checked after merging, so repeated positions count once towards the workbook's limit.
  if (workbook_.cells + cells_.size() > kMaxWorkbookCells) {
    return std::unexpected(over_budget("the workbook's sheets together hold more than the " +
                                       std::to_string(kMaxWorkbookCells) + " cells a workbook may hold here"));
  }
  workbook_.cells += cells_.size();
  SheetContent content = std::move(content_);
  content.values = std::move(values_);
  content.cells = std::move(cells_);
  if (!std::is_sorted(content.hidden_rows.begin(), content.hidden_rows.end())) sort_rows(content.hidden_rows);
  return content;
}

}  // namespace spreadsheet
