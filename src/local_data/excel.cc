/*
 * Turns a workbook into tables for the SQL side, into a window of cells for display, or into the
 * present content of chosen cells. Each call opens its own reader and keeps nothing afterwards.
 * Table reading loads a sheet as a full grid, spreads merged values over it, then cuts tables out
 * of it. The two cell reads share another path: choose the sheet, load it as a sorted cell list,
 * then look positions up in it. A sheet or table that cannot be read is noted as skipped and the
 * rest goes on, whereas a cell read fails as a whole.
 */
#include "local_data/excel.h"

#include <algorithm>
#include <map>

#include "local_data/table_detection.h"
#include "spreadsheet/workbook_reader.h"

namespace local_data::excel {

namespace {

using spreadsheet::Format;
using spreadsheet::TableObject;

util::Expected<std::unique_ptr<spreadsheet::Workbook>> open_reader(const std::filesystem::path& path) {
  auto reader = spreadsheet::open_workbook(path);
  if (!reader) return std::unexpected(reader.error().with_lead_in("cannot open workbook: "));
  return std::move(*reader);
}

// JSON quoting escapes quotes and control characters, so a strange sheet name cannot blur where it
// ends in an error sentence.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// With no name given the workbook's first sheet is taken. A given name must match exactly, case
// included; otherwise the error lists the sheets there are, as in ["Sales", "Costs"], so the
// caller can choose again.
util::Expected<std::string> choose_sheet(const spreadsheet::Workbook& reader, const std::optional<std::string>& sheet) {
  const auto names = reader.sheet_names();
  if (!sheet) {
    if (names.empty()) return util::fail(util::ErrorKind::not_found, "the workbook has no sheets");
    return names.front();
  }
  if (std::find(names.begin(), names.end(), *sheet) != names.end()) return *sheet;
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + quoted(name);
  return util::fail(util::ErrorKind::not_found, "no sheet named " + quoted(*sheet) + "; the sheets are [" + list + "]");
}

// A sheet as its cells, for the reads that show a few of them: read as a list, a sheet with cells far
// apart (one at A1 and one at XFD1048576, as an edit may leave it) costs only the cells it holds, where a
// grid would hold every empty cell between them.
struct SheetCells {
  // Its cells must stay sorted by row, then column, because value_at searches them by halves.
  spreadsheet::SheetContent content;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> formulas;  // by (row, column)
  std::optional<Region> used;  // the cells with values, as the grid of a whole read would span them

  // Finds the first cell not before the wanted position, then checks that it is that very
  // position: with cells at A1 and C1, asking for B1 lands on C1 and answers null. The pointer
  // reaches into content, so it lasts only as long as this object.
  const Value* value_at(const Position& at) const {
    const auto& cells = content.cells;
    const auto cell =
        std::lower_bound(cells.begin(), cells.end(), at, [](const spreadsheet::PlacedValue& c, const Position& p) {
          return c.at.row != p.row ? c.at.row < p.row : c.at.col < p.col;
        });
    if (cell == cells.end() || cell->at.row != at.row || cell->at.col != at.col) return nullptr;
    return &cell->value;
  }
  const std::string* formula_at(const Position& at) const {
    auto it = formulas.find({at.row, at.col});
    return it == formulas.end() ? nullptr : &it->second;
  }
};

// Loads one sheet in list form and derives the formula index and used range from it. The options
// must be set before the read, as they decide the form it takes.
util::Expected<SheetCells> sheet_cells(spreadsheet::Workbook& book, const std::string& sheet) {
  spreadsheet::SheetOptions options;
  options.cells_only = true;
  book.set_sheet_options(std::move(options));
  auto content = book.read_sheet(sheet);
  if (!content) return std::unexpected(content.error().with_lead_in("not a worksheet: "));
  SheetCells out;
  out.content = std::move(*content);
  // Formulas without text are left out of the index, so formula_at answers null for them and the
  // caller falls back to the cell's value.
  for (auto& formula : out.content.formulas)
    if (!formula.text.empty()) out.formulas[{formula.at.row, formula.at.col}] = std::move(formula.text);
  // The first cell fixes the top row, since later ones never lie above it, but columns can widen
  // either way. Cells B2 and then A5 give B2:B2 first, then A2:B5. A sheet without cells leaves
  // the range unset.
  for (const auto& cell : out.content.cells) {
    if (!out.used) {
      out.used = Region{cell.at.row, cell.at.col, cell.at.row, cell.at.col};
      continue;
    }
    out.used->first_col = std::min(out.used->first_col, cell.at.col);
    out.used->last_col = std::max(out.used->last_col, cell.at.col);
    out.used->last_row = cell.at.row;  // the cells come in order of rows
  }
  return out;
}

// Merged regions show their top-left value in every cell they cover. Regions of a sound file never
// overlap, so spreading visits each cell of the grid at most once; a file whose regions overlap (a hundred
// thousand regions over the same cells) gets no more visits than that, and its remaining regions are
// treated as absent.
void spread_merged_values(RawSheet& raw) {
  // Without this, height() - 1 would wrap around on an empty grid.
  if (raw.cells.empty()) return;
  const std::size_t last_row = raw.height() - 1, last_col = raw.width() - 1;
  // The budget is one visit for each cell of the grid. On a 10 by 10 grid, a region of 60 cells
  // leaves 40, so a second one of 60 ends the loop before it writes anything.
  std::uint64_t visits_left = static_cast<std::uint64_t>(raw.height()) * raw.width();
  for (const Region& region : raw.merged) {
    // Regions use sheet coordinates and the grid starts at its origin. A region that begins above
    // or left of it would make the unsigned subtraction below wrap.
    if (region.first_row < raw.origin.row || region.first_col < raw.origin.col) continue;
    const std::size_t top = region.first_row - raw.origin.row, left = region.first_col - raw.origin.col;
    const Value value = raw.at(top, left);
    if (!is_filled(value)) continue;
    // A merge may reach past the last cell the grid holds. With the origin at row 2 and a grid of
    // 5 rows, a region over rows 4 to 20 becomes grid rows 2 to 4.
    const std::size_t bottom = std::min<std::size_t>(region.last_row - raw.origin.row, last_row);
    const std::size_t right = std::min<std::size_t>(region.last_col - raw.origin.col, last_col);
    if (top > bottom || left > right) continue;
    const std::uint64_t visits = static_cast<std::uint64_t>(bottom - top + 1) * (right - left + 1);
    if (visits > visits_left) break;
    visits_left -= visits;
    // Cells under the merge that hold a value of their own keep it; only unfilled ones take the
    // top-left value.
    for (std::size_t r = top; r <= bottom; ++r)
      for (std::size_t c = left; c <= right; ++c)
        if (!is_filled(raw.cells[r][c])) raw.cells[r][c] = value;
  }
}

// Both ends of a region are inclusive, so sharing a single cell is enough: A1:B2 and B2:C3
// overlap, A1:B2 and C1:D2 do not.
bool overlaps(const Region& a, const Region& b) {
  return a.first_row <= b.last_row && b.first_row <= a.last_row && a.first_col <= b.last_col &&
         b.first_col <= a.last_col;
}

// Leaves out Excel's built-in names, such as print areas, which start with _xlnm, and names whose
// target was deleted and now reads #REF.
std::vector<NamedRange> kept_named_ranges(const spreadsheet::Workbook& reader) {
  std::vector<NamedRange> out;
  for (const auto& name : reader.defined_names()) {
    if (name.name.starts_with("_xlnm") || name.refers_to.find("#REF") != std::string::npos) continue;
    out.push_back({name.name, name.refers_to});
  }
  return out;
}

// Folds only A to Z. Other bytes must be equal, so accented letters in UTF-8 still differ by case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json NamedRange::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["refersTo"] = refers_to;
  return j;
}

nlohmann::ordered_json CellsView::to_json() const {
  nlohmann::ordered_json j;
  j["sheet"] = sheet;
  j["sheets"] = sheets;
  // A sheet without values gives null here, while rows and formulas below are present even when
  // empty.
  j["usedRange"] = used_range ? nlohmann::ordered_json(*used_range) : nlohmann::ordered_json(nullptr);
  j["range"] = range;
  // ordered_json keeps its members in a vector, so adding a key can move the earlier ones. Each
  // reference taken here is therefore used up before the next key is added.
  auto& out_rows = j["rows"] = nlohmann::ordered_json::array();
  for (const auto& row : rows) out_rows.push_back(row);
  auto& out_formulas = j["formulas"] = nlohmann::ordered_json::object();
  for (const auto& [cell, text] : formulas) out_formulas[cell] = text;
  j["merged"] = merged;
  auto& out_names = j["namedRanges"] = nlohmann::ordered_json::array();
  for (const auto& name : named_ranges) out_names.push_back(name.to_json());
  j["truncated"] = truncated;
  return j;
}

// For each sheet the first source that applies wins: the given definitions, then the file's own
// Excel tables, then detection. The sources are not mixed, so a sheet with one definition yields
// no detected tables even when that definition fails.
util::Expected<Workbook> read_workbook(const std::filesystem::path& path,
                                       const std::vector<local_files::folder_store::TableDef>& definitions) {
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(reader.error());
  spreadsheet::Workbook& book = **reader;

  std::map<std::string, std::vector<TableObject>> objects_by_sheet;
  if (book.format() == Format::Xlsx || book.format() == Format::Xlsm) {
    // A failure to list the table objects is not reported; the sheets then go on to detection.
    // Objects without a data area are dropped here, which is what lets the loop below dereference
    // data_area() unchecked.
    if (auto objects = book.table_objects()) {
      for (auto& object : *objects)
        if (object.data_area()) objects_by_sheet[object.sheet].push_back(std::move(object));
    }
  }

  Workbook out;
  for (const auto& info : book.sheets()) {
    const std::string& sheet = info.name;
    std::vector<const local_files::folder_store::TableDef*> defined;
    for (const auto& definition : definitions)
      if (definition.sheet == sheet) defined.push_back(&definition);
    // A hidden sheet is read only when a definition names it.
    if (info.visibility != spreadsheet::Visibility::Visible && defined.empty()) {
      out.skipped.emplace_back(sheet, "hidden sheet");
      continue;
    }
    auto raw = raw_sheet(book, sheet);
    if (!raw) {
      out.skipped.emplace_back(sheet, raw.error().sentence);
      continue;
    }
    // Must come before the tables are cut out, so that headers and data under merged cells already
    // carry their values.
    spread_merged_values(*raw);

    std::vector<SheetTable> tables;
    const auto objects = objects_by_sheet.find(sheet);
    if (!defined.empty()) {
      for (const local_files::folder_store::TableDef* definition : defined) {
        const std::string label = sheet + " " + definition->range;
        // A definition that does not parse costs only itself; the sheet's other definitions are
        // still tried.
        const auto region = spreadsheet::parse_region_ref(definition->range, spreadsheet::kCatalogA1);
        if (!region) {
          out.skipped.emplace_back(label, "defined table: " + definition->range + " is not a cell range");
          continue;
        }
        auto table = table_in_region(sheet, *raw, *region, definition->header_rows, Defined{definition->name});
        if (table) tables.push_back(std::move(*table));
        else
          out.skipped.emplace_back(label, "defined table: " + table.error().sentence);
      }
    } else if (objects != objects_by_sheet.end()) {
      for (const TableObject& object : objects->second) {
        // The data area excludes the header, so the region is grown by one row upwards to take it
        // in: data in A2:C10 is read as A1:C10 with one header row. The test for row 0 keeps the
        // unsigned row from wrapping.
        const Region data = *object.data_area();
        // A table saved without a header row has none inside its range; the row above it is not its header.
        auto table = object.header_rows == 0 ? headerless_table_in_region(sheet, *raw, data, ExcelTable{object.name})
                                             : table_in_region(sheet, *raw,
                                                               Region{data.first_row > 0 ? data.first_row - 1 : 0,
                                                                      data.first_col, data.last_row, data.last_col},
                                                               1, ExcelTable{object.name});
        if (table) tables.push_back(std::move(*table));
        else
          out.skipped.emplace_back(sheet + " " + object.name, "Excel table: " + table.error().sentence);
      }
    } else {
      tables = detect_tables(sheet, *raw);
    }

    // Parts count from 1 and are set only when the sheet gave several tables; a lone table keeps
    // its default part.
    if (tables.size() >= 2)
      for (std::size_t i = 0; i < tables.size(); ++i) tables[i].part = static_cast<std::uint32_t>(i + 1);
    // This entry is added even when failed definitions or Excel tables of the same sheet were
    // already noted above.
    if (tables.empty()) out.skipped.emplace_back(sheet, "no table found");
    for (auto& table : tables) out.tables.push_back(std::move(table));
  }
  return out;
}

// The range is resolved before the sheet is chosen, because a named range can carry its own sheet.
// The window is then settled in two steps: what was asked for, and what the size limits allow of
// it.
util::Expected<CellsView> read_cells(const std::filesystem::path& path, const std::optional<std::string>& sheet_name,
                                     const std::optional<std::string>& range_text) {
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(reader.error());
  spreadsheet::Workbook& book = **reader;

  CellsView view;
  view.sheets = book.sheet_names();
  view.named_ranges = kept_named_ranges(book);

  std::optional<std::string> sheet = sheet_name;
  std::optional<std::string> range = range_text;
  if (range) {
    // The first name that matches wins, and a sheet in its target replaces the one the caller
    // gave. For ='Q1 Sales'!$B$2:$D$9 the split at the last ! gives the range $B$2:$D$9 and, once
    // the equals sign and quotes are stripped, the sheet Q1 Sales. Text that matches no name goes
    // on unchanged to be parsed as a cell range.
    for (const auto& name : view.named_ranges) {
      if (!equal_ignoring_ascii_case(name.name, *range)) continue;
      const auto bang = name.refers_to.rfind('!');
      if (bang == std::string::npos) {
        range = name.refers_to;
        break;
      }
      range = name.refers_to.substr(bang + 1);
      std::string_view prefix = std::string_view(name.refers_to).substr(0, bang);
      while (prefix.starts_with('=')) prefix.remove_prefix(1);
      while (prefix.starts_with('\'')) prefix.remove_prefix(1);
      while (prefix.ends_with('\'')) prefix.remove_suffix(1);
      if (!prefix.empty()) sheet = std::string(prefix);
      break;
    }
  }

  auto chosen = choose_sheet(book, sheet);
  if (!chosen) return std::unexpected(chosen.error());
  view.sheet = *chosen;
  auto sheet_read = sheet_cells(book, view.sheet);
  if (!sheet_read) return std::unexpected(sheet_read.error());
  const SheetCells& cells = *sheet_read;

  Region asked;
  if (range) {
    const auto parsed = spreadsheet::parse_region_ref(*range, spreadsheet::kCatalogA1);
    if (!parsed)
      return util::fail(util::ErrorKind::invalid_argument, *range + " is neither a cell range nor a named range");
    asked = *parsed;
  } else if (cells.used) {
    // With no range asked, the window starts at the first used row and column, not at A1, and ends
    // at the default size or the used range's edge, whichever comes first.
    asked.first_row = cells.used->first_row;
    asked.first_col = cells.used->first_col;
    asked.last_row = std::min(cells.used->last_row, cells.used->first_row + kDefaultWindowRows - 1);
    asked.last_col = std::min(cells.used->last_col, cells.used->first_col + kDefaultWindowCols - 1);
  }

  // Counted in 64 bits, since the ends are inclusive and the added 1 could overflow 32 bits.
  const std::uint64_t asked_cols = static_cast<std::uint64_t>(asked.last_col) - asked.first_col + 1;
  const std::uint64_t asked_rows = static_cast<std::uint64_t>(asked.last_row) - asked.first_row + 1;
  const std::uint64_t shown_cols = std::min(asked_cols, kMaxWindowCols);
  // Columns are limited first and the rows share what remains of the cell limit: if that were 1000
  // cells, 30 shown columns would leave room for 33 rows.
  const std::uint64_t shown_rows = std::min({asked_rows, kMaxWindowCells / shown_cols, kMaxWindowRows});
  // Measured against the asked range. A default window smaller than the used range does not count
  // as truncated; comparing range with usedRange shows that there is more.
  view.truncated = asked_cols > kMaxWindowCols || shown_rows < asked_rows;
  const Region window{asked.first_row, asked.first_col, static_cast<std::uint32_t>(asked.first_row + shown_rows - 1),
                      static_cast<std::uint32_t>(asked.first_col + shown_cols - 1)};
  view.range = spreadsheet::region_name(window, spreadsheet::OneCell::as_range);
  if (cells.used) view.used_range = spreadsheet::region_name(*cells.used, spreadsheet::OneCell::as_range);

  for (std::uint64_t r = window.first_row; r <= window.last_row; ++r) {
    std::vector<nlohmann::ordered_json> row;
    row.reserve(shown_cols);
    for (std::uint64_t c = window.first_col; c <= window.last_col; ++c) {
      // Cells absent from the list become null, so every row has the same number of entries and a
      // column keeps its place.
      const Value* value = cells.value_at({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
      row.push_back(value ? cell_json(*value) : nlohmann::ordered_json(nullptr));
    }
    view.rows.push_back(std::move(row));
  }
  for (const auto& [at, text] : cells.formulas)
    if (window.contains({at.first, at.second}))
      view.formulas.emplace_back(spreadsheet::cell_name({at.first, at.second}), "=" + text);
  // Sorted by the cell name as text, so A10 comes before A2.
  std::sort(view.formulas.begin(), view.formulas.end());
  // A region that only touches the window is reported in full, including the part outside it.
  for (const Region& region : cells.content.merged)
    if (overlaps(region, window))
      view.merged.push_back(spreadsheet::region_name(region, spreadsheet::OneCell::as_range));
  return view;
}

namespace {

// Answers one value for each position, in the order asked. A single refused position fails the
// whole call, so a caller never gets a partial list.
util::Expected<CellsNow> cells_of(std::unique_ptr<spreadsheet::Workbook> reader,
                                  const std::optional<std::string>& sheet, const std::vector<Position>& positions) {
  auto chosen = choose_sheet(*reader, sheet);
  if (!chosen) return std::unexpected(chosen.error());
  auto sheet_read = sheet_cells(*reader, *chosen);
  if (!sheet_read) return std::unexpected(sheet_read.error());
  const SheetCells& cells = *sheet_read;

  CellsNow out;
  out.sheet = *chosen;
  for (const Position& at : positions) {
    for (const Region& region : cells.content.merged) {
      // Only the top-left cell of a merged region holds content that shows. With B2:C3 merged,
      // asking for B2 passes, while C3 is refused with advice to write to B2.
      if (!region.contains(at) || (at.row == region.first_row && at.col == region.first_col)) continue;
      const std::string top_left = spreadsheet::cell_name({region.first_row, region.first_col});
      return util::fail(util::ErrorKind::invalid_argument,
                        spreadsheet::cell_name(at) + " is hidden under the merged cells " + top_left + ":" +
                            spreadsheet::cell_name({region.last_row, region.last_col}) + "; write to " + top_left +
                            " instead");
    }
    // A formula takes precedence over its computed value and gets its equals sign back; a position
    // with neither answers null.
    if (const std::string* formula = cells.formula_at(at)) out.values.emplace_back("=" + *formula);
    else if (const Value* value = cells.value_at(at))
      out.values.push_back(cell_json(*value));
    else
      out.values.emplace_back(nullptr);
  }
  return out;
}

}  // namespace

util::Expected<CellsNow> cells_now(const std::filesystem::path& path, const std::optional<std::string>& sheet,
                                   const std::vector<Position>& positions) {
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(reader.error());
  return cells_of(std::move(*reader), sheet, positions);
}

// The same answer for a workbook held as a package instead of a file on disk; the package is moved
// into the reader.
util::Expected<CellsNow> cells_now(package::ZipPackage workbook, const std::optional<std::string>& sheet,
                                   const std::vector<Position>& positions) {
  auto reader = spreadsheet::open_workbook_package(std::move(workbook));
  if (!reader) return std::unexpected(reader.error().with_lead_in("cannot open workbook: "));
  return cells_of(std::move(*reader), sheet, positions);
}

}  // namespace local_data::excel
