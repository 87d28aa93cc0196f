/*
 * Stores and finds cells in a sparse, column-wise sheet, and looks up sheets, defined names and
 * tables without regard to case. Each column keeps its row numbers and cells in two parallel
 * vectors sorted by row, so reads are binary searches and each insertion must change both at the
 * same position. Pointers and references handed out point into these vectors, so a later insertion
 * can invalidate them.
 */
#include "formula/calc_workbook.h"

#include <algorithm>
#include <utility>

namespace formula {

Cell* Sheet::find(std::int32_t row, std::int32_t col) { return const_cast<Cell*>(std::as_const(*this).find(row, col)); }

const Cell* Sheet::find(std::int32_t row, std::int32_t col) const {
  if (col < 1 || col > static_cast<std::int32_t>(columns.size())) return nullptr;
  const Column& c = columns[static_cast<size_t>(col - 1)];
  const auto it = std::lower_bound(c.rows.begin(), c.rows.end(), row);
  if (it == c.rows.end() || *it != row) return nullptr;
  return &c.cells[static_cast<size_t>(it - c.rows.begin())];
}

Cell& Sheet::obtain(std::int32_t row, std::int32_t col) {
  if (Cell* c = find(row, col)) return *c;
  return append(row, col);
}

// The column must be at least 1, as col - 1 is the index. A row that already exists gives back its
// cell unchanged, so duplicates are not stored.
Cell& Sheet::append(std::int32_t row, std::int32_t col) {
  if (static_cast<std::int32_t>(columns.size()) < col) columns.resize(static_cast<size_t>(col));
  max_row = std::max(max_row, row);
  max_col = std::max(max_col, col);
  Column& c = columns[static_cast<size_t>(col - 1)];
  // Rows arriving in ascending order take this branch and avoid the search and the shifting of
  // later cells.
  if (c.rows.empty() || c.rows.back() < row) {
    c.rows.push_back(row);
    return c.cells.emplace_back();
  }
  const auto it = std::lower_bound(c.rows.begin(), c.rows.end(), row);
  const auto at = it - c.rows.begin();
  if (it != c.rows.end() && *it == row) return c.cells[static_cast<size_t>(at)];
  c.rows.insert(it, row);
  return *c.cells.emplace(c.cells.begin() + at);
}

std::optional<std::uint32_t> Workbook::sheet_index(std::string_view name) const {
  const auto folded = fold_case(name);
  for (size_t i = 0; i < sheets.size(); ++i)
    if (fold_case(sheets[i].name) == folded) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

const DefinedName* Workbook::find_name(std::string_view name, std::uint32_t from_sheet) const {
  const auto folded = fold_case(name);
  const DefinedName* global = nullptr;
  for (const auto& n : names) {
    if (fold_case(n.name) != folded) continue;
    // A name local to the asking sheet wins at once; a global one is only remembered, since a
    // local one may follow.
    if (n.sheet && *n.sheet == from_sheet) return &n;
    if (!n.sheet && !global) global = &n;
  }
  return global;
}

const Table* Workbook::find_table(std::string_view name) const {
  const auto folded = fold_case(name);
  for (const auto& t : tables)
    if (fold_case(t.name) == folded) return &t;
  return nullptr;
}

ParseContext Workbook::parse_context() const {
  // The callback holds this pointer, so the workbook must outlive the context and stay in place.
  return ParseContext{[this](std::string_view name) { return sheet_index(name); }};
}

}  // namespace formula
