/*
 * Turns the XML parts of a spreadsheet package into a Workbook. Loading reads the workbook part
 * first, then follows its relationships to shared strings and styles, and finally resolves the
 * part of each sheet. Sheet contents are parsed on request: one streaming handler gathers the text
 * and attributes of a cell, then passes values, styles and formulas to a SheetBuilder. Cells refer
 * to shared strings and styles by index, so both lists must be filled before a sheet is read. The
 * formula shifter rebuilds the text of cells that share a formula stored once.
 */
#include "spreadsheet/xlsx_reader.h"

#include <charconv>
#include <map>
#include <unordered_map>

#include "package/sheet_elements.h"
#include "spreadsheet/cell_placement.h"
#include "spreadsheet/number_format_class.h"
#include "spreadsheet/package_parts.h"
#include "spreadsheet/workbook_reader.h"

namespace spreadsheet {

using package::attribute;
using package::has_attribute;

namespace {

// Limit in bytes (65,536) on the formula text gathered for one cell; SheetPartReader::text leaves
// out a chunk that would take the buffer past it.
constexpr std::size_t kMaxFormulaText = 1 << 16;

// The "$", "." and "\" belong to a run so that $B$3 or Sales.Q1 is taken whole. If "." ended a
// run, the Q1 in Sales.Q1 would be shifted as though it were a cell.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '\\';
}

// Seven digits hold every row number of a sheet and keep the sum in moved_row at 9,999,999 or
// below, so it cannot overflow. An empty string is not a number here.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 7) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One reference part: an optional "$", then letters (column) or digits (row).
struct RefPart {
  bool absolute;
  // A view into the formula text, without the "$"; it must not outlive that text.
  std::string_view body;
};

RefPart split_dollar(std::string_view s) {
  if (!s.empty() && s.front() == '$') return {true, s.substr(1)};
  return {false, s};
}

// Three outcomes, which callers must keep apart: no value when the part is not a column, an empty
// string when the move leaves the sheet, otherwise the new letters with their "$" restored. Moving
// D by -3 gives A, and moving it by -4 gives the empty string.
std::optional<std::string> moved_column(RefPart part, std::int64_t by) {
  // Three letters at most; a column beyond the sheet is still read, since moving it may bring it back in.
  const auto letters = part.body.size() > 3 ? std::nullopt : parse_column(part.body, A1Bounds::any_32_bit);
  if (!letters) return std::nullopt;
  // Counted from 1 and signed, so a move past the left edge shows up as zero or less instead of
  // wrapping round.
  std::int64_t col = std::int64_t{*letters} + 1;
  if (!part.absolute) col += by;
  if (col < 1 || col > kMaxCol + 1) return std::string();
  return (part.absolute ? "$" : "") + column_name(static_cast<std::uint32_t>(col - 1));
}

// Same three outcomes as moved_column. Row 5 moved by -4 gives "1" and by -5 gives the empty
// string, while $5 stays "$5" whatever the move.
std::optional<std::string> moved_row(RefPart part, std::int64_t by) {
  if (!all_digits(part.body)) return std::nullopt;
  std::int64_t row = 0;
  for (char c : part.body) row = row * 10 + (c - '0');
  if (!part.absolute) row += by;
  if (row < 1 || row > kMaxRow + 1) return std::string();
  return (part.absolute ? "$" : "") + std::to_string(row);
}

// A cell reference such as B3 or $B$3, moved; none when `run` is no cell reference; "" when it moved off
// the sheet.
std::optional<std::string> moved_cell(std::string_view run, std::int64_t rows, std::int64_t cols) {
  // Steps over a leading "$" so that the letter scan can begin. For $B$3 the scan stops at index
  // 2, which splits the run into "$B" and "$3"; each half then loses its own "$" in split_dollar.
  std::size_t i = run.starts_with('$') ? 1 : 0;
  while (i < run.size() && ((run[i] >= 'A' && run[i] <= 'Z') || (run[i] >= 'a' && run[i] <= 'z'))) ++i;
  auto col = moved_column(split_dollar(run.substr(0, i)), cols);
  auto row = moved_row(split_dollar(run.substr(i)), rows);
  // This test must come before the one for empty strings: a plain name such as AB has no row, so
  // it is no reference even when its letters alone would move off the sheet.
  if (!col || !row) return std::nullopt;
  if (col->empty() || row->empty()) return std::string();
  return *col + *row;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Copies the formula from left to right and rewrites just the relative references, as if it had
// been moved by `rows` down and `cols` to the right; negative moves go up and left. A1+$B$2 moved
// by 2 rows and 1 column becomes B3+$B$2. Text that is not recognised as a reference is copied
// unchanged, so malformed input still yields a result.
std::string shift_formula(std::string_view f, std::int64_t rows, std::int64_t cols) {
  std::string out;
  out.reserve(f.size() + 8);
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {  // a string literal or a quoted sheet name: copied as it stands
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == c) {
          // A doubled quote stands for one quote inside the text and does not end it. In "a""b"
          // the scan jumps from index 2 to 4 and stops at the closing quote at index 5, so all six
          // characters are copied.
          if (j + 1 < f.size() && f[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Without a closing quote j equals the size here, and the min keeps the end inside the
      // formula; the rest is then copied as it stands.
      const std::size_t end = std::min(j + 1, f.size());
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {  // structured references and external book numbers name no cells
      // Brackets nest, as in Table[[#Headers],[Price]], so the copy runs to the bracket that
      // brings the depth back to zero, or to the end of the formula when none does.
      int depth = 0;
      std::size_t j = i;
      for (; j < f.size(); ++j) {
        if (f[j] == '[') ++depth;
        if (f[j] == ']' && --depth == 0) break;
      }
      const std::size_t end = std::min(j + 1, f.size());
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (!is_name_char(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < f.size() && is_name_char(f[j])) ++j;
    const std::string_view run = f.substr(i, j - i);
    const char next = j < f.size() ? f[j] : '\0';
    // Read from the source and not from `out`, so the test for a colon does not depend on how the
    // previous reference was rewritten.
    const char before = i > 0 ? f[i - 1] : '\0';
    // Whole columns and rows are written as pairs, such as A:C or 3:5. A lone A may be a name and
    // a lone 3 is a number, so these are shifted only next to a colon.
    const bool beside_colon = next == ':' || before == ':';
    std::optional<std::string> moved;
    // A run before "(" is a function and one before "!" is a sheet name. LOG10 and a sheet called
    // AB1 both have the shape of a cell reference and would be changed without this test.
    if (next != '(' && next != '!') {
      moved = moved_cell(run, rows, cols);
      if (!moved && beside_colon) {
        moved = moved_column(split_dollar(run), cols);
        if (!moved) moved = moved_row(split_dollar(run), rows);
      }
    }
    // Only the end that left the sheet is replaced: $A$1:B1 moved up one row becomes $A$1:#REF!.
    if (moved && moved->empty()) out += "#REF!";
    else
      out.append(moved ? std::string_view(*moved) : run);
    i = j;
  }
  return out;
}

namespace {

// The search for "_x" spares strings without an escape the decoding pass.
std::string text_of_ooxml(std::string_view raw) {
  return raw.find("_x") == std::string_view::npos ? std::string(raw) : decode_ooxml_escapes(raw);
}

bool xml_true(std::string_view v) { return v == "1" || v == "true"; }

// The whole string must be a decimal number. Empty text, a sign, spaces, trailing characters and
// values above 32 bits all give no value, so callers choose their own default.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The items are views into the text held by `store`, so whoever uses an item must keep the store
// alive. The shared pointer lets a sheet being built hold it too.
struct SharedStrings {
  std::shared_ptr<TextStore> store = std::make_shared<TextStore>();
  std::vector<std::string_view> items;
};

// Joins the text runs of one string item, since rich text is split over several "t" elements, and
// leaves out the phonetic guides in "rPh", which are not part of the cell's text.
class SharedStringsReader : public package::XmlEventHandler {
 public:
  explicit SharedStringsReader(SharedStrings& out) : out_(out) {}
  void start(std::string_view name, std::span<const package::XmlAttribute>) override {
    if (name == "si") {
      current_.clear();
      in_item_ = true;
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && in_item_ && phonetic_ == 0) {
      in_text_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "t") {
      in_text_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "si") {
      in_item_ = false;
      // An item without text is added as well. Cells name strings by position, so leaving one out
      // would shift the index of all that follow.
      out_.items.push_back(out_.store->add(text_of_ooxml(current_)));
      if (out_.store->bytes() > kMaxSheetTextBytes || out_.items.size() > kMaxSheetCells)
        stop_reason =
            util::Error(util::ErrorKind::too_large, "the shared strings are larger than a workbook may hold here");
    }
  }
  void text(std::string_view t) override {
    if (in_text_ && current_.size() + t.size() <= kMaxTextBytes) current_.append(t);
  }

 private:
  SharedStrings& out_;
  std::string current_;
  bool in_item_ = false, in_text_ = false;
  int phonetic_ = 0;
};

// The number format of each cell style: its class for the values read, its code for the callers.
class StylesReader : public package::XmlEvents {
 public:
  StylesReader(std::vector<FormatClass>& classes, std::vector<std::string>& codes) : classes_(classes), codes_(codes) {}
  void start(std::string_view name, const char** attributes) override {
    if (name == "numFmt") {
      // Custom codes are collected by id as they pass and looked up when a cell style names them,
      // which relies on the number formats standing ahead of the cell styles in the part.
      if (auto id = parse_u32(attribute(attributes, "numFmtId"))) custom_[*id] = attribute(attributes, "formatCode");
    } else if (name == "cellXfs") {
      // Elements named "xf" also occur in the list of named styles. Cells index the cellXfs list
      // alone, so the others must not be counted.
      in_cell_xfs_ = true;
      codes_.clear();
    } else if (name == "xf" && in_cell_xfs_) {
      if (classes_.size() >= kMaxStyles) {
        stop_reason =
            util::Error(util::ErrorKind::too_large, "the workbook declares more cell styles than it may hold here");
        return;
      }
      const auto id = parse_u32(attribute(attributes, "numFmtId")).value_or(0);
      // A code declared in the workbook wins over the built-in one with the same id. Either branch
      // adds one entry to both lists, so a cell's style index selects the matching class and code.
      const auto custom = custom_.find(id);
      if (custom != custom_.end()) {
        classes_.push_back(format_code_class(custom->second));
        codes_.push_back(custom->second);
      } else {
        classes_.push_back(builtin_format_class(id));
        codes_.emplace_back(builtin_format_code(id));
      }
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
  }

 private:
  // The spreadsheet program allows about 64,000 styles; files beyond that many are not honest ones.
  static constexpr std::size_t kMaxStyles = 1 << 20;
  std::vector<FormatClass>& classes_;
  std::vector<std::string>& codes_;
  std::map<std::uint32_t, std::string> custom_;
  bool in_cell_xfs_ = false;
};

class WorkbookPartReader : public package::XmlEvents {
 public:
  WorkbookPartReader(std::vector<SheetInfo>& sheets, std::vector<std::string>& ids, std::vector<DefinedName>& names,
                     bool& date_1904)
      : sheets_(sheets), ids_(ids), names_(names), date_1904_(date_1904) {}
  void start(std::string_view name, const char** attributes) override {
    if (name == "workbookPr") {
      date_1904_ = xml_true(attribute(attributes, "date1904"));
    } else if (name == "sheet") {
      SheetInfo info;
      info.name = attribute(attributes, "name");
      const std::string_view state = attribute(attributes, "state");
      info.visibility = state == "hidden"       ? Visibility::Hidden
                        : state == "veryHidden" ? Visibility::VeryHidden
                                                : Visibility::Visible;
      sheets_.push_back(std::move(info));
      // Added even when the id is empty, to keep `ids_` in step with `sheets_`; the ids are later
      // matched to sheet parts by position.
      ids_.emplace_back(attribute(attributes, "id"));
    } else if (name == "definedName") {
      in_name_ = true;
      // The sheet index is absent for a name that holds for the whole workbook. The text it refers
      // to starts empty and is gathered from one or more text events.
      current_ = {std::string(attribute(attributes, "name")), {}, parse_u32(attribute(attributes, "localSheetId"))};
    }
  }
  void end(std::string_view name) override {
    if (name == "definedName" && in_name_) {
      in_name_ = false;
      names_.push_back(std::move(current_));
    } else if (name == "workbook") {
      // A name local to a sheet that is not there refers to nothing.
      std::erase_if(names_, [&](const DefinedName& n) { return n.sheet && *n.sheet >= sheets_.size(); });
    }
  }
  void text(std::string_view t) override {
    if (in_name_) current_.refers_to.append(t);
  }

 private:
  std::vector<SheetInfo>& sheets_;
  std::vector<std::string>& ids_;
  std::vector<DefinedName>& names_;
  bool& date_1904_;
  bool in_name_ = false;
  DefinedName current_;
};

// Reads one table definition. The first "table" element with a valid range sets the result, later
// ones are ignored, and columns are accepted only once the table exists.
class TablePartReader : public package::XmlEvents {
 public:
  std::optional<TableObject> table;
  void start(std::string_view name, const char** attributes) override {
    if (name == "tableColumn" && table) {
      // `kMaxCol` is the last column counted from 0, so this admits kMaxCol + 1 names, the width
      // of a full sheet.
      if (table->columns.size() <= kMaxCol) table->columns.emplace_back(text_of_ooxml(attribute(attributes, "name")));
      return;
    }
    if (name != "table" || table) return;
    auto ref = parse_region_ref(attribute(attributes, "ref"));
    if (!ref) {
      stop_reason = util::Error(util::ErrorKind::invalid_argument, "the table has no valid range");
      return;
    }
    TableObject t;
    t.name = attribute(attributes, "displayName");
    if (t.name.empty()) t.name = attribute(attributes, "name");
    t.ref = *ref;
    // A missing count means one header row, whereas a written 0 means none, so absence has to be
    // tested separately. A count that cannot be read also becomes 1.
    t.header_rows = has_attribute(attributes, "headerRowCount")
                        ? parse_u32(attribute(attributes, "headerRowCount")).value_or(1)
                        : 1;
    t.totals_rows = parse_u32(attribute(attributes, "totalsRowCount")).value_or(0);
    table = std::move(t);
  }
  void end(std::string_view) override {}
};

enum class CellType { Number, Shared, FormulaText, Inline, Bool, Error, Iso, Unknown };

// Maps the cell's "t" attribute. A cell without one is a number, and an unlisted type becomes
// Unknown, for which finish_cell sets no value.
CellType cell_type(std::string_view t) {
  if (t.empty() || t == "n") return CellType::Number;
  if (t == "s") return CellType::Shared;
  if (t == "str") return CellType::FormulaText;
  if (t == "inlineStr") return CellType::Inline;
  if (t == "b") return CellType::Bool;
  if (t == "e") return CellType::Error;
  if (t == "d") return CellType::Iso;
  return CellType::Unknown;
}

// The first cell of a shared formula with its text; the other cells of the group get theirs by
// shifting it by their distance from `origin`.
struct SharedFormula {
  Position origin;
  std::string text;
};

// The value of the attribute named exactly `name` (the sheet's own attributes have no prefix, so a
// prefixed one of the same local name is another's); empty when absent.
std::string_view own_attribute(std::span<const package::XmlAttribute> attributes, std::string_view name) {
  for (const auto& a : attributes)
    if (a.name == name) return a.value;
  return {};
}

// The hot loop of the reader: one call per element of the sheet XML.
class SheetPartReader : public package::XmlEventHandler {
 public:
  SheetPartReader(SheetBuilder& builder, const SharedStrings& strings, const std::vector<FormatClass>& styles,
                  bool date_1904)
      : builder_(builder), strings_(strings), styles_(styles), date_1904_(date_1904) {
    // Names then arrive with their prefix, which the exact comparisons in own_attribute, start_row
    // and start_cell need to tell a cell's own "r" or "s" from a foreign one.
    qualified_names = true;
  }

  void start(std::string_view name, std::span<const package::XmlAttribute> attributes) override {
    using package::SheetElement;
    switch (elements_.start(name, attributes)) {
      case SheetElement::cell: return start_cell(attributes);
      case SheetElement::value: return capture(value_text_);
      case SheetElement::formula: return start_formula(attributes);
      // Inline text may come in several runs, so each is appended. The buffer was emptied when the
      // inline string opened.
      case SheetElement::text: return capture(value_text_, /*append=*/true);
      case SheetElement::inline_string: value_text_.clear(); return;
      case SheetElement::row: return start_row(attributes);
      case SheetElement::merge_cell:
        if (auto region = parse_region_ref(own_attribute(attributes, "ref"))) builder_.add_merged(*region);
        return;
      default: return;
    }
  }

  void end(std::string_view) override {
    using package::SheetElement;
    switch (elements_.end()) {
      case SheetElement::cell: finish_cell(); break;
      case SheetElement::formula:
        if (capturing_ == &formula_text_) finish_formula();
        break;
      case SheetElement::value:
      case SheetElement::text: capturing_ = nullptr; break;
      default: break;
    }
    // The builder's add calls return nothing that is tested here, so its failure state is checked
    // after each closing tag to end the parse early.
    if (builder_.failed()) stop_reason = *builder_.failure();
  }

  void text(std::string_view t) override {
    // Only the text of the element captured itself, not of a foreign element inside it.
    if (capturing_ != nullptr && elements_.depth() == capture_depth_) {
      const std::size_t limit = capturing_ == &formula_text_ ? kMaxFormulaText : kMaxTextBytes;
      if (capturing_->size() + t.size() <= limit) capturing_->append(t);
    }
  }

 private:
  // Directs the text that follows into `target` and remembers the current depth, which lets text()
  // tell this element's own text from that of a child.
  void capture(std::string& target, bool append = false) {
    if (!append) target.clear();
    capturing_ = &target;
    capture_depth_ = elements_.depth();
  }

  void start_row(std::span<const package::XmlAttribute> attributes) {
    // Kept optional to tell a row without a number from one whose number is empty; own_attribute
    // returns the same empty view for both.
    std::optional<std::string_view> r;
    for (const auto& a : attributes)
      if (a.name == "r") r = a.value;
    // Must run before the cells of the row are placed, as the same `placement_` positions them,
    // and also for rows that are not hidden.
    const std::uint32_t row = placement_.row(r);
    if (xml_true(own_attribute(attributes, "hidden"))) builder_.add_hidden_row(row);
  }

  void start_cell(std::span<const package::XmlAttribute> attributes) {
    // One reader serves all cells of the sheet, so everything the previous cell left behind is
    // reset here; otherwise a cell without a type or style would inherit them.
    type_ = CellType::Number;
    style_ = 0;
    value_text_.clear();
    has_formula_ = false;
    cell_metadata_ = false;
    std::string_view ref;
    for (const auto& [key, value] : attributes) {
      if (key == "r") ref = value;
      else if (key == "t")
        type_ = cell_type(value);
      else if (key == "s")
        style_ = parse_u32(value).value_or(0);
      else if (key == "cm")
        cell_metadata_ = true;  // cell metadata marks the anchor of a dynamic array
    }
    // An empty reference counts as missing, and `placement_` then settles the position without
    // one.
    const auto placed = placement_.cell(ref.empty() ? std::nullopt : std::optional(ref));
    if (!placed.readable) {
      // The error is set on the builder as well as on the parser, and the quoted reference is cut
      // to 32 bytes to keep the message short.
      builder_.fail(util::Error(util::ErrorKind::invalid_argument,
                                "a cell has the invalid reference " + std::string(ref.substr(0, 32))));
      stop_reason = *builder_.failure();
      return;
    }
    at_ = placed.at;
  }

  void start_formula(std::span<const package::XmlAttribute> attributes) {
    has_formula_ = true;
    // Copied into strings because finish_formula needs them at the closing tag, after this event's
    // attributes are gone.
    formula_kind_ = own_attribute(attributes, "t");
    shared_index_ = own_attribute(attributes, "si");
    formula_ref_ = own_attribute(attributes, "ref");
    formula_text_.clear();
    capture(formula_text_);
  }

  // Runs at the end of the formula element, before finish_cell, so the builder receives a cell's
  // formula ahead of its value.
  void finish_formula() {
    capturing_ = nullptr;
    FormulaCell formula;
    formula.at = at_;
    if (formula_kind_ == "shared" && !shared_index_.empty()) {
      const std::string index(shared_index_);
      // In a shared group the cell with text defines the formula, and those with blank text follow
      // it. A definition that reuses an index replaces the earlier one for the cells after it.
      if (!trim_view(formula_text_).empty()) {
        // Once the table is full, new groups are not remembered, but an index already present can
        // still be updated. The defining cell keeps its own formula text either way.
        if (shared_.size() < kMaxSharedFormulas || shared_.contains(index)) {
          shared_[index] = {at_, formula_text_};
          formula.shared_first = true;
        }
      } else if (auto master = shared_.find(index); master != shared_.end()) {
        // The distance is signed, since a follower may lie above or left of the origin. With A2*2
        // defined in B2, the cell B5 is 3 rows and 0 columns away and gets A5*2.
        formula_text_ =
            shift_formula(master->second.text, static_cast<std::int64_t>(at_.row) - master->second.origin.row,
                          static_cast<std::int64_t>(at_.col) - master->second.origin.col);
        formula.kind = FormulaKind::Shared;
        formula.shared_origin = master->second.origin;
      }
    } else if (formula_kind_ == "array") {
      // The area starts at the formula's own cell, whatever corner the file names first.
      const auto area = parse_region_ref(formula_ref_);
      formula.kind = FormulaKind::Array;
      // An area that is unreadable or starts elsewhere shrinks to the single cell. In C3 the range
      // C3:C5 is kept, whereas A1:C3 gives just C3.
      formula.array_area = area && area->first_row == at_.row && area->first_col == at_.col
                               ? *area
                               : Region{at_.row, at_.col, at_.row, at_.col};
      formula.spills = cell_metadata_;
    } else if (formula_kind_ == "dataTable") {
      formula.kind = FormulaKind::DataTable;
      formula_text_.clear();
    }
    formula.text = formula_text_;  // a copy of its size; the buffer stays for the next formula
    builder_.add_formula(std::move(formula));
  }

  // Decides the value at the closing tag, when type, style and text are all known. Text that does
  // not fit the type leaves the default value, and the cell is still passed to the builder with
  // its style.
  void finish_cell() {
    capturing_ = nullptr;
    Value value;
    const std::string_view raw = value_text_;
    if (type_ == CellType::Number) {
      if (!raw.empty()) {
        double number = 0;
        const std::string_view digits = trim_view(raw);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole trimmed text must be one number: 12.5 is accepted, 12abc leaves the cell
        // without a value.
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
          // Dates and durations are stored as plain numbers, so the style's format class alone
          // tells them apart. A style index outside the list, as when the styles could not be
          // read, means an ordinary number.
          const FormatClass format = style_ < styles_.size() ? styles_[style_] : FormatClass::Number;
          value = format == FormatClass::Number
                      ? Value::of_float(number)
                      : Value::of_date_time(number, date_1904_, format == FormatClass::Duration);
        }
      }
    } else if (type_ == CellType::Shared) {
      // The text is an index into the shared strings; one that is unreadable or past the end gives
      // no value.
      if (auto index = parse_u32(trim_view(raw)); index && *index < strings_.items.size())
        value = Value::of_text(strings_.items[*index]);
    } else if (type_ == CellType::FormulaText || type_ == CellType::Inline) {
      // An empty result of a formula is a real empty text, and so is an empty inline string. A
      // "str" cell with neither formula nor text has no value.
      if (has_formula_ || !raw.empty() || type_ == CellType::Inline)
        value = Value::of_text(builder_.store(text_of_ooxml(raw)));
    } else if (type_ == CellType::Bool) {
      if (!raw.empty()) value = Value::of_bool(trim_view(raw) == "1" || trim_view(raw) == "true");
    } else if (type_ == CellType::Error) {
      // An error text that is not recognised still counts as an error and is reported as
      // ErrorCode::Value.
      if (!raw.empty()) value = Value::of_error(error_from_text(trim_view(raw)).value_or(ErrorCode::Value));
    } else if (type_ == CellType::Iso) {
      if (!raw.empty()) {
        const std::string_view iso = trim_view(raw);
        // ISO 8601 durations begin with P, as in PT1H30M, here also with a minus sign in front;
        // other text is taken as a date or time.
        value = Value::of_text(builder_.store(iso),
                               iso.starts_with('P') || iso.starts_with("-P") ? Kind::IsoDuration : Kind::IsoDateTime);
      }
    }
    builder_.add(at_, value);
    builder_.add_style(at_, style_);
    if (builder_.failed()) stop_reason = *builder_.failure();
  }

  static constexpr std::size_t kMaxSharedFormulas = 1 << 16;

  SheetBuilder& builder_;
  const SharedStrings& strings_;
  const std::vector<FormatClass>& styles_;
  bool date_1904_;

  package::SheetElements elements_;
  CellPlacement placement_;
  Position at_;
  bool has_formula_ = false, cell_metadata_ = false;
  std::size_t capture_depth_ = 0;
  CellType type_ = CellType::Number;
  std::uint32_t style_ = 0;
  std::string value_text_, formula_text_;
  // Points at `value_text_` or `formula_text_` while text is wanted and is null otherwise, so text
  // between elements is dropped.
  std::string* capturing_ = nullptr;
  std::string formula_kind_, shared_index_, formula_ref_;
  // Defining cells by their "si" index. Followers find only definitions that came earlier in the
  // sheet.
  std::unordered_map<std::string, SharedFormula> shared_;
};

// Keeps the archive open for its whole life, because sheets and tables are read from it after
// loading.
class XlsxWorkbook : public Workbook {
 public:
  explicit XlsxWorkbook(package::ZipPackage archive) : Workbook(Format::Xlsx), archive_(std::move(archive)) {}

  // Must succeed before any sheet or table is read, since it fills the lists they index. A missing
  // workbook part, or shared strings that fail to parse, fails the load.
  util::Expected<void> load() {
    workbook_part_ = main_part(archive_, "xl/workbook.xml");
    if (!has_part(archive_, workbook_part_)) {
      return util::fail(util::ErrorKind::invalid_argument, "the package holds no workbook part");
    }
    if (has_part(archive_, "xl/vbaProject.bin")) format_ = Format::Xlsm;

    std::vector<std::string> ids;
    WorkbookPartReader reader(sheets_, ids, names_, date_1904_);
    if (auto parsed = parse_part(archive_, workbook_part_, reader); !parsed) return parsed;

    const auto relationships = relationships_of(archive_, workbook_part_);
    for (const auto& relationship : relationships) {
      if (relationship.type == "sharedStrings") {
        SharedStringsReader strings(strings_);
        if (auto parsed = parse_part(archive_, relationship.target, strings); !parsed) return parsed;
      } else if (relationship.type == "styles") {
        StylesReader styles(styles_, number_formats_);
        (void)parse_part(archive_, relationship.target, styles);  // without styles, numbers stay numbers
      }
    }
    // `parts_` runs parallel to `sheets_`: the same index gives a sheet's description and its
    // part.
    parts_ = sheet_parts(relationships, ids, sheets_);
    return {};
  }

  util::Expected<std::vector<TableObject>> table_objects() override {
    std::vector<TableObject> out;
    for (std::size_t i = 0; i < sheets_.size(); ++i) {
      if (sheets_[i].not_worksheet) continue;
      for (const auto& relationship : relationships_of(archive_, parts_[i])) {
        if (relationship.type != "table") continue;
        TablePartReader reader;
        // A table part that cannot be read is skipped, so one bad table does not hide the others.
        if (!parse_part(archive_, relationship.target, reader) || !reader.table) continue;
        reader.table->sheet = sheets_[i].name;
        out.push_back(std::move(*reader.table));
      }
    }
    return out;
  }

 protected:
  // Builder and reader are made afresh for each call, so no formulas or positions carry over
  // between sheets; strings and styles are borrowed from the workbook.
  util::Expected<SheetContent> read_sheet_at(std::size_t index) override {
    SheetBuilder builder(budget_, sheet_options_);
    // Text values of the sheet come from views into the shared strings, so the builder is given
    // the store that holds their characters.
    builder.keep_alive(strings_.store);
    SheetPartReader reader(builder, strings_, styles_, date_1904_);
    auto entry = open_part(archive_, parts_[index]);
    if (!entry) return std::unexpected(entry.error());
    if (auto parsed = package::parse_xml(*entry, reader); !parsed) return std::unexpected(parsed.error());
    return builder.finish();
  }

 private:
  package::ZipPackage archive_;
  std::string workbook_part_;
  std::vector<std::string> parts_;
  SharedStrings strings_;
  std::vector<FormatClass> styles_;
};

}  // namespace

// Takes over the archive. The workbook is handed out only after load() succeeds; on failure it is
// destroyed and the error returned.
util::Expected<std::unique_ptr<Workbook>> open_xlsx(package::ZipPackage archive) {
  auto workbook = std::make_unique<XlsxWorkbook>(std::move(archive));
  if (auto loaded = workbook->load(); !loaded) return std::unexpected(loaded.error());
  return workbook;
}

}  // namespace spreadsheet
