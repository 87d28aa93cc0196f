// Collects the cells of one sheet as a file format yields them and turns them into the rectangular grid
// of the sheet's used values. Files can claim anything, so the builder bounds what a sheet may cost: no
// cell beyond XFD1048576, no more than `kMaxSheetCells` values, whether stored or implied by the
// rectangle between the outermost cells, and no grid much emptier than a sheet's values make plausible
// (a few cells scattered to the far corners of a sheet do not expand into millions). A caller that needs
// the cells rather than a grid asks for them as a list: then a sheet costs the cells it holds, however far
// apart they lie, and the same cell budget still stops a sheet of millions of them. A text counts every
// time a cell shows it, since every use becomes a value of its own further on; and the sheets of one
// workbook share one budget, so that many sheets just under the limits do not add up to gigabytes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/cell_ref.h"
#include "spreadsheet/cell_value.h"
#include "util/error.h"

namespace spreadsheet {

inline constexpr std::uint64_t kMaxSheetCells = 1u << 24;
// A grid may always reach this size, and beyond it up to this many cells per stored value.
inline constexpr std::uint64_t kFreeGridCells = 1u << 20;
inline constexpr std::uint64_t kGridCellsPerValue = 64;
// Texts and formulas of one sheet together, and any single text (a cell holds at most 32,767 characters).
inline constexpr std::uint64_t kMaxSheetTextBytes = 1u << 28;
inline constexpr std::size_t kMaxTextBytes = 1u << 20;
// All sheets read from one open workbook together.
inline constexpr std::uint64_t kMaxWorkbookCells = kMaxSheetCells;
inline constexpr std::uint64_t kMaxWorkbookTextBytes = kMaxSheetTextBytes;

// What the sheets read so far from one open workbook have cost.
struct WorkbookBudget {
  std::uint64_t cells = 0;
  std::uint64_t text_bytes = 0;
};

// The used values of a sheet: `origin` is the top-left corner of the used cells ((0, 0) when there are
// none) and every row of `rows` is equally wide.
struct ValueRange {
  Position origin;
  std::vector<std::vector<Value>> rows;
  // Keep the texts that the values point into alive.
  std::vector<std::shared_ptr<const TextStore>> texts;

  std::size_t height() const { return rows.size(); }
  std::size_t width() const { return rows.empty() ? 0 : rows.front().size(); }
  bool empty() const { return rows.empty(); }
};

enum class FormulaKind : std::uint8_t {
  Plain,
  Shared,     // repeats the formula of `shared_origin`, moved by the distance; `text` is already moved
  Array,      // one formula over `array_area`, anchored at its top-left cell (the other cells may repeat it)
  DataTable,  // a what-if table filled by the application; `text` is empty
};

struct FormulaCell {
  Position at;
  std::string text;  // without a leading "="
  FormulaKind kind = FormulaKind::Plain;
  Position shared_origin;
  Region array_area;
  bool spills = false;        // a dynamic array formula, its result saved over `array_area`
  bool shared_first = false;  // the cell whose formula others repeat (`FormulaKind::Shared`)
};

// A cell's style (its index into the workbook's `number_formats()`), blank cells included.
struct StyledCell {
  Position at;
  std::uint32_t style = 0;
};

// A used cell with its value, for callers that take a sheet's cells as a list.
struct PlacedValue {
  Position at;
  Value value;
};

struct SheetContent {
  // The grid of used values; empty when the sheet was read as a list of cells.
  ValueRange values;
  // With `SheetOptions::cells_only`: the used cells in order of rows, then columns, each position once
  // (the last value a file gives for a position counts). `values.texts` keeps their texts alive.
  std::deque<PlacedValue> cells;
  // In the order the file holds them; a deque, since a sheet of formulas grows it to millions of entries
  // and moving them all at every doubling would cost as much again.
  std::deque<FormulaCell> formulas;
  std::vector<Region> merged;
  std::vector<StyledCell> styles;          // only when the workbook was asked to keep cell styles; nonzero styles
  std::vector<std::uint32_t> hidden_rows;  // ascending
};

// What a caller wants of a sheet beyond its values and formula texts.
struct SheetOptions {
  bool keep_styles = false;  // list the styled cells in `SheetContent::styles`
  // Give the values as `SheetContent::cells` instead of a grid, so that cells far apart cost only
  // themselves (a grid would hold every empty cell between them).
  bool cells_only = false;
  // Takes each formula as it is read instead of `SheetContent::formulas`, so that a sheet of a million
  // formulas is not held twice by a caller that turns them into something else.
  std::function<void(FormulaCell&&)> on_formula;
};

class SheetBuilder {
 public:
  explicit SheetBuilder(WorkbookBudget& workbook, const SheetOptions& options = {});

  // Texts of this sheet's own (not shared) strings.
  std::string_view store(std::string_view text);
  void keep_alive(std::shared_ptr<const TextStore> texts) { values_.texts.push_back(std::move(texts)); }

  // False once the sheet went over a limit; `failure` then says why and further cells are ignored.
  bool add(Position at, Value value);
  bool add_formula(Position at, std::string text);
  bool add_formula(FormulaCell formula);
  void add_merged(Region region);
  // Ignored unless the builder keeps styles; style 0 is every cell's default and is not kept.
  bool add_style(Position at, std::uint32_t style);
  void add_hidden_row(std::uint32_t row);
  bool failed() const { return failure_.has_value(); }
  const std::optional<util::Error>& failure() const { return failure_; }
  void fail(util::Error reason);

  // Fails the sheet at once when `more` cells would take it over the limit (a repeated block, say).
  bool room_for(std::uint64_t more);
  std::optional<std::string> cells_over_limit(std::uint64_t count) const;
  util::Expected<SheetContent> finish();

 private:
  struct RowCells {
    std::uint32_t row;
    std::uint32_t first_col;
    std::vector<Value> values;
  };
  struct StrayCell {
    Position at;
    Value value;
  };
  util::Expected<SheetContent> finish_cells();
  bool charge(std::uint64_t cells);
  bool charge_text(std::uint64_t bytes);
  bool charge_text_use(std::uint64_t bytes);

  WorkbookBudget& workbook_;
  std::shared_ptr<TextStore> own_texts_;
  ValueRange values_;
  std::vector<RowCells> rows_;
  std::vector<StrayCell> strays_;  // cells that arrived out of row or column order
  // With `cells_only`, every value in the order it came; a deque, so that growing to millions of cells
  // never holds two copies of them at once.
  std::deque<PlacedValue> cells_;
  SheetContent content_;
  std::uint64_t charged_ = 0;
  std::uint64_t stored_values_ = 0;
  std::uint64_t text_bytes_ = 0;
  std::uint64_t used_text_bytes_ = 0;
  std::optional<util::Error> failure_;
  const SheetOptions& options_;
};

}  // namespace spreadsheet
