/*
 * Cuts a region of a sheet down to the used cells and turns it into a table with one kind per
 * column. Both entry points go through region_table, which changes sheet positions into grid
 * positions and hands header and data rows to build_table. That step drops total rows first, so
 * kinds and values come from the rows that stay; then it picks the columns, names them, infers
 * their kinds and converts the cells. What a user should hear about is gathered as warnings on the
 * table, while a region with nothing to load gives an error.
 */
#include "local_data/sheet_table.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "util/text.h"

namespace local_data::excel {

namespace {

using spreadsheet::Kind;

// Compared with a trimmed, lower-cased cell text, so an entry with a capital letter would not
// match.
constexpr std::string_view kTotalLabels[] = {"sum", "total", "totals", "subtotal", "sub-total", "grand total"};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// What a formula cell reads as when its result was not saved; build_table relies on this to spot
// such columns. False and blank text do not count.
bool is_zero_or_empty(const Value& value) {
  return value.empty() || (value.kind == Kind::Int && value.integer == 0) ||
         (value.kind == Kind::Float && value.number == 0.0);
}

Date date_of(const spreadsheet::CalendarDateTime& when) { return {when.year, when.month, when.day}; }

std::string header_text(const Value& value) { return collapse_white_space(value.text_form()); }

// The region is in sheet positions, and everything after the cut is in grid positions. With the
// origin at B3 and a grid of 4 rows by 2 columns, A1:Z1000 becomes grid rows 0 to 3 and columns 0
// to 1.
util::Expected<SheetTable> region_table(const std::string& sheet, const RawSheet& raw, const Region& region,
                                        std::size_t header_count, const TableSource& source) {
  const util::Error no_cells(util::ErrorKind::invalid_argument, "the range holds no cells");
  // Positions are unsigned: without this test, subtracting the origin from the region's end below
  // would wrap to a huge number.
  if (region.last_row < raw.origin.row || region.last_col < raw.origin.col) return std::unexpected(no_cells);
  const std::size_t first_row = region.first_row >= raw.origin.row ? region.first_row - raw.origin.row : 0;
  const std::size_t first_col = region.first_col >= raw.origin.col ? region.first_col - raw.origin.col : 0;
  // Also turns away an empty grid, where height() - 1 and width() - 1 would wrap.
  if (first_row >= raw.height() || first_col >= raw.width()) return std::unexpected(no_cells);
  const std::size_t last_row = std::min<std::size_t>(region.last_row - raw.origin.row, raw.height() - 1);
  const std::size_t last_col = std::min<std::size_t>(region.last_col - raw.origin.col, raw.width() - 1);

  std::vector<std::size_t> header_rows;
  // Header rows are taken by position, blank or not, and a region shorter than header_count simply
  // gives fewer.
  for (std::size_t r = first_row; r <= last_row && header_rows.size() < header_count; ++r) header_rows.push_back(r);
  std::vector<std::size_t> data_rows;
  // A blank row is skipped but does not end the table; rows below it still belong to the region.
  for (std::size_t r = first_row + header_rows.size(); r <= last_row; ++r) {
    for (std::size_t c = first_col; c <= last_col; ++c)
      if (is_filled(raw.at(r, c))) {
        data_rows.push_back(r);
        break;
      }
  }
  // Each data row passed on has a filled cell, so at least one column is kept, and an empty result
  // can only mean that there were no data rows or that all of them were totals.
  auto table = build_table(sheet, raw, header_rows, first_col, last_col, data_rows, source);
  if (!table) return util::fail(util::ErrorKind::invalid_argument, "the range has no data rows under its header");
  return std::move(*table);
}

}  // namespace

util::Expected<SheetTable> table_in_region(const std::string& sheet, const RawSheet& raw, const Region& region,
                                           std::uint32_t header_rows, const TableSource& source) {
  // A count of 0 is raised to 1; a table without a header has to come through
  // headerless_table_in_region.
  return region_table(sheet, raw, region, std::max<std::uint32_t>(header_rows, 1), source);
}

util::Expected<SheetTable> headerless_table_in_region(const std::string& sheet, const RawSheet& raw,
                                                      const Region& region, const TableSource& source) {
  return region_table(sheet, raw, region, 0, source);
}

// A row is a total when it holds a number and also either a total label in one of its cells or a
// SUBTOTAL formula. Row and columns are grid positions.
bool is_total_row(const RawSheet& raw, std::size_t row, std::size_t first_col, std::size_t last_col) {
  if (last_col < first_col || row >= raw.height()) return false;
  last_col = std::min(last_col, raw.width() - 1);
  bool numeric = false;
  for (std::size_t c = first_col; c <= last_col; ++c) numeric = numeric || raw.at(row, c).is_numeric();
  // A label alone is not enough: a row that reads "Total" with no number beside it stays in the
  // data.
  if (!numeric) return false;
  for (std::size_t c = first_col; c <= last_col; ++c) {
    const Value& value = raw.at(row, c);
    if (!value.is_text()) continue;
    const std::string label = util::ascii_lower(util::trim_white_space(value.text()));
    for (std::string_view total : kTotalLabels)
      if (label == total) return true;
    // The space before the word matters: "North Total" is a total, "Teetotal" is not.
    if (label.ends_with(" total") || label.ends_with(" subtotal")) return true;
  }
  for (std::size_t c = first_col; c <= last_col; ++c) {
    // Formulas are keyed by grid position, like the cells. The search ignores ASCII case and finds
    // the call anywhere in the formula.
    const auto formula = raw.formulas.find({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(c)});
    if (formula != raw.formulas.end() && ascii_upper(formula->second).find("SUBTOTAL(") != std::string::npos)
      return true;
  }
  return false;
}

// The kind only widens, Int to Float and Date to DateTime, and any other mix ends at Text, so the
// order of the cells does not change the result. Empty cells, errors and blank texts have no say;
// a column with nothing else is Text.
ColumnKind infer_kind(const std::vector<const Value*>& cells) {
  std::optional<ColumnKind> kind;
  for (const Value* cell : cells) {
    const Value& value = *cell;
    switch (value.kind) {
      case Kind::Empty:
      case Kind::Error: break;
      case Kind::Text:
        if (!is_blank_text(value)) return ColumnKind::Text;
        break;
      case Kind::IsoDateTime:
      case Kind::IsoDuration: return ColumnKind::Text;
      case Kind::Int:
      case Kind::Float:
        // A whole float such as 3.0 counts as Int, so 1 and 3.0 give an Int column and a later 2.5
        // makes it Float.
        if (value.kind == Kind::Int || is_whole_number(value.number)) {
          if (!kind || kind == ColumnKind::Int) kind = ColumnKind::Int;
          else if (kind != ColumnKind::Float)
            return ColumnKind::Text;
        } else {
          if (!kind || kind == ColumnKind::Int || kind == ColumnKind::Float) kind = ColumnKind::Float;
          else
            return ColumnKind::Text;
        }
        break;
      case Kind::Bool:
        if (kind && kind != ColumnKind::Bool) return ColumnKind::Text;
        kind = ColumnKind::Bool;
        break;
      case Kind::DateTime: {
        const auto when = value.date_time();
        // A serial that gives no calendar date fits neither Date nor DateTime, so the column has
        // to hold text.
        if (!when) return ColumnKind::Text;
        if (when->at_midnight()) {
          if (!kind) kind = ColumnKind::Date;
          else if (kind != ColumnKind::Date && kind != ColumnKind::DateTime)
            return ColumnKind::Text;
        } else {
          if (!kind || kind == ColumnKind::Date || kind == ColumnKind::DateTime) kind = ColumnKind::DateTime;
          else
            return ColumnKind::Text;
        }
        break;
      }
    }
  }
  return kind.value_or(ColumnKind::Text);
}

// Expects the kind that infer_kind gave for the column. Other pairings still yield a cell: a value
// that does not fit turns into its text or, in some cases, null.
Cell convert(const Value& value, ColumnKind kind) {
  switch (value.kind) {
    case Kind::Empty:
    case Kind::Error: return std::monostate{};
    case Kind::Text:
      if (is_blank_text(value)) return std::monostate{};
      return std::string(value.text());
    case Kind::IsoDateTime:
    case Kind::IsoDuration: return std::string(value.text());
    case Kind::Int:
      if (kind == ColumnKind::Int) return value.integer;
      if (kind == ColumnKind::Float) return static_cast<double>(value.integer);
      return value.text_form();
    case Kind::Float:
      if (kind == ColumnKind::Int) {
        // Casting a double outside the 64-bit range is undefined; 9.2e18 lies just under 2^63,
        // about 9.223e18. NaN and infinities become null as well.
        if (!std::isfinite(value.number) || std::fabs(value.number) >= 9.2e18) return std::monostate{};
        return static_cast<std::int64_t>(std::trunc(value.number));
      }
      if (kind == ColumnKind::Float) return value.number;
      // In a text column 3.0 is written "3".
      if (kind == ColumnKind::Text && is_whole_number(value.number))
        return std::to_string(static_cast<std::int64_t>(value.number));
      return value.text_form();
    case Kind::Bool:
      if (kind == ColumnKind::Bool) return value.as_bool();
      return value.text_form();
    case Kind::DateTime: {
      const auto when = value.date_time();
      if (kind == ColumnKind::Date) return when ? Cell(date_of(*when)) : Cell(std::monostate{});
      if (kind == ColumnKind::DateTime)
        return when ? Cell(DateTime{date_of(*when), when->hour, when->minute, when->second, when->nanosecond})
                    : Cell(std::monostate{});
      if (kind == ColumnKind::Text && when) return when->to_text();
      return value.text_form();
    }
  }
  return std::monostate{};
}

// The set holds lower-cased names, given and generated alike, and each new candidate is tested
// against it again. For x, x, x_2 the second becomes x_2, so the third has to become x_2_2.
std::vector<std::string> unique_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string candidate = name;
    for (std::uint64_t n = 2; taken.contains(util::ascii_lower(candidate)); ++n)
      candidate = name + "_" + std::to_string(n);
    taken.insert(util::ascii_lower(candidate));
    out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<SheetTable> build_table(const std::string& sheet, const RawSheet& raw,
                                      const std::vector<std::size_t>& header_rows, std::size_t first_col,
                                      std::size_t last_col, const std::vector<std::size_t>& data_rows,
                                      const TableSource& source) {
  if (data_rows.empty()) return std::nullopt;
  std::vector<std::size_t> rows;
  for (std::size_t r : data_rows)
    if (!is_total_row(raw, r, first_col, last_col)) rows.push_back(r);
  if (rows.empty()) return std::nullopt;

  SheetTable table;
  if (rows.size() < data_rows.size())
    table.warnings.push_back("left out " + std::to_string(data_rows.size() - rows.size()) +
                             " total or subtotal row(s), so sums over this table do not count anything twice");

  // A column stays if a header cell or a remaining data row fills it. One whose only value stood
  // in a dropped total row goes too.
  std::vector<std::size_t> kept;
  for (std::size_t c = first_col; c <= last_col; ++c) {
    bool used = false;
    for (std::size_t r : header_rows) used = used || is_filled(raw.at(r, c));
    for (std::size_t r : rows) used = used || is_filled(raw.at(r, c));
    if (used) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;

  // Header texts row by row; a group title carries over the sub-headers below it.
  std::vector<std::vector<std::string>> texts(header_rows.size(), std::vector<std::string>(kept.size()));
  for (std::size_t h = 0; h < header_rows.size(); ++h)
    for (std::size_t k = 0; k < kept.size(); ++k) texts[h][k] = header_text(raw.at(header_rows[h], kept[k]));
  // Rows go top down, so the look at the rows below sees their own texts, not carried ones. With
  // "Q1" and a blank over "Units" and "Revenue", the blank becomes "Q1". The last header row has
  // nothing below it and is never filled in.
  for (std::size_t h = 0; h < header_rows.size(); ++h) {
    std::string carried;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (!texts[h][k].empty()) {
        carried = texts[h][k];
        continue;
      }
      bool lower_text = false;
      for (std::size_t below = h + 1; below < header_rows.size(); ++below)
        lower_text = lower_text || !texts[below][k].empty();
      if (lower_text) texts[h][k] = carried;
      else
        carried.clear();
    }
  }
  std::vector<std::string> names;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    std::string name;
    const std::string* previous = nullptr;
    // Joins the texts from top to bottom and skips one equal to the last used, so "Region" over
    // "Region" gives "Region" and "Q1" over "Units" gives "Q1 Units".
    for (std::size_t h = 0; h < header_rows.size(); ++h) {
      const std::string& text = texts[h][k];
      if (text.empty() || (previous != nullptr && *previous == text)) continue;
      if (!name.empty()) name += ' ';
      name += text;
      previous = &text;
    }
    // The number counts kept columns, not sheet columns, so dropping a blank column shifts it.
    names.push_back(name.empty() ? "column_" + std::to_string(k + 1) : name);
  }
  // Runs after the fallback names are in place, since a real header may itself read "column_2".
  names = unique_names(names);

  std::vector<bool> unsaved_formulas(kept.size(), false);
  if (!raw.formulas.empty()) {
    for (std::size_t k = 0; k < kept.size(); ++k) {
      bool all = true;
      for (std::size_t r : rows) {
        // One row without a formula, or with a result other than zero or empty, is enough to keep
        // the column's values.
        all = all && raw.formulas.contains({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(kept[k])}) &&
              is_zero_or_empty(raw.at(r, kept[k]));
        if (!all) break;
      }
      if (all) {
        unsaved_formulas[k] = true;
        table.warnings.push_back("column \"" + names[k] +
                                 "\" holds formulas whose results were not saved in the file, so it reads as empty; "
                                 "opening and saving the file in Excel fixes it");
      }
    }
  }

  std::vector<const Value*> column_cells;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    ColumnKind kind = ColumnKind::Text;
    if (!unsaved_formulas[k]) {
      column_cells.clear();
      for (std::size_t r : rows) column_cells.push_back(&raw.at(r, kept[k]));
      kind = infer_kind(column_cells);
    }
    table.columns.push_back({names[k], kind});
  }

  // Counts errors in the remaining rows only; those in dropped total rows are not reported.
  std::uint64_t errors = 0;
  table.rows.reserve(rows.size());
  for (std::size_t r : rows) {
    std::vector<Cell> cells;
    cells.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (unsaved_formulas[k]) {
        cells.emplace_back(std::monostate{});
        continue;
      }
      const Value& value = raw.at(r, kept[k]);
      if (value.kind == Kind::Error) ++errors;
      cells.push_back(convert(value, table.columns[k].kind));
    }
    table.rows.push_back(std::move(cells));
  }
  if (errors > 0)
    table.warnings.push_back(std::to_string(errors) +
                             " cell(s) held Excel errors (#N/A, #REF!, \u2026) and were read as empty");

  // Adding the origin turns grid positions back into sheet positions, and header_row adds one more
  // because it counts from 1: grid row 0 with origin row 2 gives 3. The range ends at the last
  // remaining row, so totals at the bottom fall outside it, but it spans all the given columns,
  // even dropped ones.
  const std::size_t top = header_rows.empty() ? rows.front() : header_rows.front();
  table.source = source;
  table.sheet = sheet;
  table.range = spreadsheet::region_name(
      Region{static_cast<std::uint32_t>(top + raw.origin.row), static_cast<std::uint32_t>(first_col + raw.origin.col),
             static_cast<std::uint32_t>(rows.back() + raw.origin.row),
             static_cast<std::uint32_t>(last_col + raw.origin.col)},
      spreadsheet::OneCell::as_range);
  table.header_row = static_cast<std::uint32_t>(top + raw.origin.row + 1);
  return table;
}

}  // namespace local_data::excel
