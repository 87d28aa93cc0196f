#include "formula/workbook_import.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "formula/parser.h"

namespace formula {

namespace {

// An array formula fills every cell of its area; areas beyond these would take the memory of millions of
// cells and are not worked out.
constexpr std::int64_t max_array_formula_cells = 1'000'000;
constexpr std::int64_t max_array_cells_per_workbook = 4'000'000;

Value value_of(const spreadsheet::Value& v, bool date1904) {
  using spreadsheet::Kind;
  switch (v.kind) {
    case Kind::Empty: return Blank{};
    case Kind::Int: return static_cast<double>(v.integer);
    case Kind::Float:
    case Kind::DateTime: return v.number;
    case Kind::Bool: return v.as_bool();
    case Kind::Text: return std::string(v.text());
    case Kind::IsoDateTime:
    case Kind::IsoDuration: {
      if (auto serial = parse_number_text(v.text(), date1904)) return *serial;
      return std::string(v.text());
    }
    case Kind::Error: return error_from_text(spreadsheet::error_text(v.error())).value_or(CellError::NA);
  }
  return Blank{};
}

std::shared_ptr<const Formula> failed_formula(std::string text) {
  auto f = std::make_shared<Formula>();
  f->parse_failed = true;
  f->source = std::move(text);
  return f;
}

// A formula as it lands in its cell: the tree (shared with the cells it was filled to) and the distance
// from the cell it was written for.
struct Placed {
  std::shared_ptr<const Formula> formula;
  std::int32_t row_offset = 0, col_offset = 0;
};

// Something a cell receives besides its value, in the order of the cells.
struct Extra {
  enum Kind : std::uint8_t { Style, Formula, ArrayMember };
  std::int32_t row, col;
  Kind kind;
  std::uint32_t index;  // the style, or the index into the placed formulas (of the anchor, for a member)
  bool operator<(const Extra& other) const {
    return row != other.row ? row < other.row : col != other.col ? col < other.col : kind < other.kind;
  }
};

class Importer {
 public:
  explicit Importer(spreadsheet::Workbook& book) : book_(book), wb_(std::make_unique<Workbook>()) {}

  util::Expected<std::unique_ptr<Workbook>> run() {
    spreadsheet::SheetOptions options;
    options.keep_styles = true;
    // The engine keeps cells, not grids: a sheet with a few cells far apart costs those cells only.
    options.cells_only = true;
    options.on_formula = [this](spreadsheet::FormulaCell&& f) { place(f); };
    book_.set_sheet_options(std::move(options));
    wb_->date1904 = book_.date_1904();
    wb_->cell_formats = book_.number_formats();
    if (wb_->cell_formats.empty()) wb_->cell_formats.push_back("General");

    // The engine's sheets are the worksheets; chart and macro sheets have no place among them.
    const auto& infos = book_.sheets();
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (infos[i].not_worksheet) {
        engine_index_.push_back(std::nullopt);
        continue;
      }
      engine_index_.push_back(static_cast<std::uint32_t>(wb_->sheets.size()));
      Sheet sheet;
      sheet.name = infos[i].name;
      wb_->sheets.push_back(std::move(sheet));
    }
    if (wb_->sheets.empty()) return util::fail(util::ErrorKind::invalid_argument, "the workbook has no worksheets");
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (!engine_index_[i]) continue;
      start_sheet(*engine_index_[i]);
      auto content = book_.read_sheet(infos[i].name);
      if (!content)
        return std::unexpected(content.error().with_lead_in("the sheet " + infos[i].name + " cannot be read: "));
      if (auto ok = add_sheet(*engine_index_[i], *content); !ok) return std::unexpected(ok.error());
    }
    add_names();
    if (auto ok = add_tables(); !ok) return std::unexpected(ok.error());
    return std::move(wb_);
  }

 private:
  void start_sheet(std::uint32_t index) {
    sheet_ = index;
    filled_.clear();
    shared_firsts_.clear();
    placed_.clear();
    extras_.clear();
  }

  util::Expected<void> add_sheet(std::uint32_t index, const spreadsheet::SheetContent& content) {
    Sheet& sheet = wb_->sheets[index];
    std::vector<Placed>& placed = placed_;
    std::vector<Extra>& extras = extras_;
    for (const auto& styled : content.styles)
      extras.push_back({static_cast<std::int32_t>(styled.at.row + 1), static_cast<std::int32_t>(styled.at.col + 1),
                        Extra::Style, styled.style});
    if (!std::is_sorted(extras.begin(), extras.end())) std::stable_sort(extras.begin(), extras.end());

    reserve_columns(sheet, content.cells, extras);

    // Values and extras arrive in the order of rows, then columns, so that every column grows at its end.
    std::size_t next = 0;
    auto apply_extras = [&](Cell& cell, std::int32_t row, std::int32_t col) {
      for (; next < extras.size() && extras[next].row == row && extras[next].col == col; ++next) {
        const Extra& e = extras[next];
        if (e.kind == Extra::Style) {
          cell.style = e.index < wb_->cell_formats.size() ? e.index : 0;
        } else if (e.kind == Extra::Formula) {
          cell.formula = placed[e.index].formula;
          cell.row_offset = placed[e.index].row_offset;
          cell.col_offset = placed[e.index].col_offset;
          cell.has_result = !is_blank(cell.value);
        } else {
          const Area& area = placed[e.index].formula->array_area;
          if (row != area.top || col != area.left) cell.array_row = area.top, cell.array_col = area.left;
        }
      }
    };
    auto extras_before = [&](std::int32_t row, std::int32_t col) {
      while (next < extras.size() && (extras[next].row < row || (extras[next].row == row && extras[next].col < col))) {
        const std::int32_t r = extras[next].row, c = extras[next].col;
        apply_extras(sheet.append(r, c), r, c);
      }
    };
    for (const auto& placed_value : content.cells) {
      const auto row = static_cast<std::int32_t>(placed_value.at.row + 1);
      const auto col = static_cast<std::int32_t>(placed_value.at.col + 1);
      extras_before(row, col);
      Cell& cell = sheet.append(row, col);
      cell.value = value_of(placed_value.value, wb_->date1904);
      apply_extras(cell, row, col);
    }
    extras_before(std::numeric_limits<std::int32_t>::max(), 0);

    sheet.hidden_rows.reserve(content.hidden_rows.size());
    for (const auto row : content.hidden_rows) sheet.hidden_rows.push_back(static_cast<std::int32_t>(row + 1));
    return {};
  }

  // Room for every column's cells up front (a cell with a value and extras is counted more than once).
  static void reserve_columns(Sheet& sheet, const std::deque<spreadsheet::PlacedValue>& cells,
                              const std::vector<Extra>& extras) {
    std::vector<std::size_t> counts;
    auto count = [&](std::size_t col) {
      if (counts.size() <= col) counts.resize(col + 1);
      ++counts[col];
    };
    for (const auto& placed_value : cells) count(placed_value.at.col);
    for (const auto& e : extras) count(static_cast<std::size_t>(e.col - 1));
    if (sheet.columns.size() < counts.size()) sheet.columns.resize(counts.size());
    for (std::size_t c = 0; c < counts.size(); ++c) {
      sheet.columns[c].rows.reserve(counts[c]);
      sheet.columns[c].cells.reserve(counts[c]);
    }
  }

  // Parses a formula as the reader reads it, in the order of the file, where a shared formula's first
  // cell comes before the cells that repeat it.
  void place(const spreadsheet::FormulaCell& f) {
    // The other cells of an array formula's area may repeat its text; the top-left cell holds it for all.
    if (f.kind == spreadsheet::FormulaKind::Array &&
        (f.at.row != f.array_area.first_row || f.at.col != f.array_area.first_col))
      return;
    const auto row = static_cast<std::int32_t>(f.at.row + 1), col = static_cast<std::int32_t>(f.at.col + 1);
    Placed p;
    switch (f.kind) {
      case spreadsheet::FormulaKind::Shared: {
        const auto first = shared_firsts_.find(position_key(f.shared_origin.row + 1, f.shared_origin.col + 1));
        if (first != shared_firsts_.end()) {
          const Placed& origin = placed_[first->second];
          p = Placed{origin.formula, origin.row_offset + row - static_cast<std::int32_t>(f.shared_origin.row + 1),
                     origin.col_offset + col - static_cast<std::int32_t>(f.shared_origin.col + 1)};
        } else {
          p = place_plain(row, col, f.text);
        }
        break;
      }
      case spreadsheet::FormulaKind::Array: p = place_array(f); break;
      case spreadsheet::FormulaKind::DataTable: {
        // What-if data tables are recalculated by the application's own machinery; not here.
        auto table = std::make_shared<Formula>();
        table->root.kind = NodeKind::Error;
        table->root.error = CellError::NotImplemented;
        p.formula = std::move(table);
        break;
      }
      case spreadsheet::FormulaKind::Plain: p = place_plain(row, col, f.text); break;
    }
    const auto index = static_cast<std::uint32_t>(placed_.size());
    if (f.shared_first) shared_firsts_[position_key(row, col)] = index;
    extras_.push_back({row, col, Extra::Formula, index});
    if (p.formula->is_array) {
      const Area& area = p.formula->array_area;
      for (std::int32_t r = area.top; r <= area.bottom; ++r)
        for (std::int32_t c = area.left; c <= area.right; ++c) extras_.push_back({r, c, Extra::ArrayMember, index});
    }
    placed_.push_back(std::move(p));
  }

  static std::uint64_t position_key(std::uint64_t row, std::uint64_t col) { return row << 16 | col; }

  Placed place_array(const spreadsheet::FormulaCell& f) {
    const Area area{sheet_, static_cast<std::int32_t>(f.array_area.first_row + 1),
                    static_cast<std::int32_t>(f.array_area.first_col + 1),
                    static_cast<std::int32_t>(f.array_area.last_row + 1),
                    static_cast<std::int32_t>(f.array_area.last_col + 1)};
    const std::int64_t cells = static_cast<std::int64_t>(area.rows()) * area.cols();
    if (cells > max_array_formula_cells || array_cells_ + cells > max_array_cells_per_workbook)
      return Placed{failed_formula(f.text)};
    array_cells_ += cells;
    auto formula = std::make_shared<Formula>();
    formula->is_array = true;
    formula->spills = f.spills;
    formula->array_area = area;
    if (auto parsed = parse_formula(f.text, wb_->parse_context())) formula->root = std::move(*parsed);
    else
      formula->parse_failed = true, formula->source = f.text;
    return Placed{std::move(formula)};
  }

  // A plain formula filled down or across: the first cell's tree serves the others too, moved by their
  // offset, so that a big sheet holds few trees.
  Placed place_plain(std::int32_t row, std::int32_t col, const std::string& text) {
    std::string key;
    if (auto quick = relative_text_key(text, row, col)) {
      key = "t" + *quick;
      if (auto reused = reuse_filled(key, row, col)) return *reused;
    }
    auto parsed = parse_formula(text, wb_->parse_context());
    if (!parsed) return Placed{failed_formula(text)};
    if (key.empty()) {
      key = "p" + formula_key(*parsed, row, col);
      if (auto reused = reuse_filled(key, row, col)) return *reused;
    }
    auto f = std::make_shared<Formula>();
    f->root = std::move(*parsed);
    filled_.emplace(std::move(key), Anchored{f, row, col});
    return Placed{std::move(f)};
  }

  std::optional<Placed> reuse_filled(const std::string& key, std::int32_t row, std::int32_t col) const {
    const auto it = filled_.find(key);
    if (it == filled_.end()) return std::nullopt;
    return Placed{it->second.formula, row - it->second.row, col - it->second.col};
  }

  void add_names() {
    for (const auto& n : book_.defined_names()) {
      DefinedName d;
      d.name = n.name;
      if (n.sheet) {
        if (*n.sheet >= engine_index_.size() || !engine_index_[*n.sheet]) continue;
        d.sheet = engine_index_[*n.sheet];
      }
      auto f = std::make_shared<Formula>();
      if (auto parsed = parse_formula(n.refers_to, wb_->parse_context())) f->root = std::move(*parsed);
      else
        f->parse_failed = true, f->source = n.refers_to;
      d.formula = std::move(f);
      wb_->names.push_back(std::move(d));
    }
  }

  util::Expected<void> add_tables() {
    auto tables = book_.table_objects();
    if (!tables) return std::unexpected(tables.error());
    for (auto& t : *tables) {
      const auto sheet = wb_->sheet_index(t.sheet);
      if (!sheet || t.name.empty()) continue;
      Table table;
      table.name = std::move(t.name);
      table.sheet = *sheet;
      table.area =
          Area{*sheet, static_cast<std::int32_t>(t.ref.first_row + 1), static_cast<std::int32_t>(t.ref.first_col + 1),
               static_cast<std::int32_t>(t.ref.last_row + 1), static_cast<std::int32_t>(t.ref.last_col + 1)};
      table.header_rows = static_cast<std::int32_t>(t.header_rows);
      table.totals_rows = static_cast<std::int32_t>(t.totals_rows);
      table.columns = std::move(t.columns);
      wb_->tables.push_back(std::move(table));
    }
    return {};
  }

  struct Anchored {
    std::shared_ptr<const Formula> formula;
    std::int32_t row, col;
  };

  spreadsheet::Workbook& book_;
  std::unique_ptr<Workbook> wb_;
  std::vector<std::optional<std::uint32_t>> engine_index_;  // per sheet of the file
  // Of the sheet being read:
  std::uint32_t sheet_ = 0;
  std::unordered_map<std::string, Anchored> filled_;
  std::unordered_map<std::uint64_t, std::uint32_t> shared_firsts_;  // position -> index into placed_
  std::vector<Placed> placed_;
  std::vector<Extra> extras_;  // formulas and array members as they come, then styles
  std::int64_t array_cells_ = 0;
};

}  // namespace

util::Expected<std::unique_ptr<Workbook>> import_workbook(spreadsheet::Workbook& book) { return Importer(book).run(); }

}  // namespace formula
