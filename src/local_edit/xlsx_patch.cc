// A1 references and the rewrite of one worksheet part.
#include "local_edit/xlsx_patch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "formula/file_prefixes.h"
#include "package/sheet_elements.h"
#include "spreadsheet/cell_placement.h"
#include "util/text.h"

namespace local_edit::xlsx_patch {

namespace {

std::string end_tag(std::string_view name) {
  std::string out = "</";
  out += name;
  out += '>';
  return out;
}

// What an existing cell brings to its replacement.
struct Original {
  // Text of the old cell's `s` attribute, handed to write_cell so the new content keeps its look.
  // It also decides what a clear leaves: an empty cell element when there is a style, nothing at
  // all when there is none.
  std::optional<std::string> style;
  // Set just for the cell that carries the `ref` of a shared formula. The other cells of the group
  // have no `ref` and can be replaced without harm to the rest.
  std::optional<std::string> shared_range;
  // Comes from array_range_of, so an array formula over a single cell leaves it empty and that
  // cell can be replaced like an ordinary one.
  std::optional<std::string> array_range;
};

// The two overloads let the row code treat edits and cached cells alike: a cached cell counts as
// something to write.
bool clears(const NewValue& value) { return value.is_clear(); }
bool clears(const CachedCell&) { return false; }

// One pass over a worksheet part that writes cells into it in document order. Given edits (`NewValue`),
// it replaces existing cells and writes new ones, refusing to break shared and array formulas; given
// cached cells, it only writes cells where the part has none and leaves the ones it has as they are.
template <typename Value>
class SheetPatch {
 public:
  using Cells = std::map<std::uint32_t, std::map<std::uint32_t, Value>>;
  // Branches on this must stay `if constexpr`: write_cell takes a NewValue and write_cached_cell a
  // CachedCell, so a plain `if` would not compile for both instantiations.
  static constexpr bool kEdits = std::is_same_v<Value, NewValue>;

  // The cells are kept twice: `pending_` is a copy that shrinks as cells are written, `all_`
  // refers to the caller's map, which must outlive this object.
  SheetPatch(std::string_view part, const Cells& cells) : tokens_(part), pending_(cells), all_(cells) {
    out_.reserve(part.size() + 1024);
  }

  // Feeds the tokens one by one to handle(), which appends to `out_`. Pending cells leave
  // `pending_` by whole rows: row() takes those up to its own number and the end of the data
  // section takes the rest. On failure the partial output is dropped with the object.
  util::Expected<std::string> run() {
    for (;;) {
      auto next = tokens_.next();
      if (!next) return std::unexpected(xml_err(next.error().sentence));
      if (!*next) break;
      if (auto handled = handle(**next); !handled) return std::unexpected(handled.error());
    }
    // The end of the data section empties `pending_`, so rows still here mean that no such section
    // was met. A call with no cells passes even without one.
    if (!pending_.empty()) return util::fail(util::ErrorKind::io, "the sheet has no cell data section to write into");
    if (auto bad = package::utf8_error(out_)) return std::unexpected(xml_err(*bad));
    return std::move(out_);
  }

 private:
  struct OpenRow {
    std::uint32_t number;
    // Cells of this row still to be written. cell() takes them out from the left as it meets the
    // row's existing cells, and the row's end writes what remains.
    std::map<std::uint32_t, Value> cells;
    std::string prefix;  // the row's own
  };

  util::Expected<void> handle(const package::Token& token) {
    using package::SheetElement;
    using package::TokenKind;
    // Each token must go through `elements_` once and in order. The tokens inside a cell do so in
    // cell(), which reads them itself.
    const SheetElement element = elements_.take(token);
    const bool empty = token.kind == TokenKind::EmptyTag;
    const bool ends = token.kind == TokenKind::EndTag;
    switch (element) {
      case SheetElement::sheet_data:
        if (ends) {
          // What is left now lies below the part's last row. With rows 1 and 3 in the part and
          // edits in rows 2 and 7, row() writes row 2 ahead of row 3, and row 7 is written here.
          if (auto written = write_pending_rows(std::nullopt); !written) return written;
          out_ += end_tag(token.name);
          return {};
        }
        // Cells in a second section would be read after the first section's: an edit written into the
        // first would be hidden behind them.
        if (seen_data_) return out_of_order("a second cell data section");
        seen_data_ = true;
        // Must be set before write_pending_rows runs, since new rows and their cells are named
        // with it.
        data_prefix_ = package::prefix_of(token.name);
        if (!empty) {
          out_ += token.raw;
          return {};
        }
        // An empty section has no end tag to wait for, so it is opened, filled and closed in one
        // step.
        out_ += package::as_start_tag(token.raw);
        if (auto written = write_pending_rows(std::nullopt); !written) return written;
        out_ += end_tag(token.name);
        return {};
      case SheetElement::dimension:
        if (empty) return widen_used_area(token.raw);
        break;
      case SheetElement::row:
        if (ends) {
          // The cells left in the open row are those to the right of its last existing cell.
          if (auto written = write_cells(open_row_->number, open_row_->cells, open_row_->prefix); !written)
            return written;
          out_ += end_tag(token.name);
          open_row_.reset();
          return {};
        }
        return row(token, empty);
      case SheetElement::cell: return cell(token);  // which reads on to the cell's end
      default: break;
    }
    pass(token);
    return {};
  }

  util::Expected<void> out_of_order(std::string_view what) const {
    return util::fail(util::ErrorKind::invalid_argument,
                      "the sheet is out of the file format's order (" + std::string(what) +
                          "), so an edit could land where no program reads it; saving the workbook again in a "
                          "spreadsheet program puts it in order");
  }

  // `placement_` records disorder instead of returning it, so row() and cell() ask here right
  // after each placement, before they write anything based on the position.
  util::Expected<void> check_order() const {
    if (const auto& disorder = placement_.disorder()) return out_of_order(*disorder);
    return {};
  }

  void pass(const package::Token& token) {
    if (token.kind == package::TokenKind::EndTag) out_ += end_tag(token.name);
    else
      out_ += token.raw;
  }

  // A cell that an array formula covers is the formula's whether or not the part holds an element for
  // it (some writers store only the formula's own cell).
  util::Expected<void> not_in_array(std::uint32_t row, std::uint32_t column) const {
    // Cached results may be written into an array's area, as they change no formula. For edits,
    // `array_areas_` holds the areas met so far, which is enough because an array formula stands
    // in the top left cell of its area, ahead of the others in document order. With a formula over
    // B2:C3, an edit of C3 becomes position (2, 2) counted from 0 and is refused.
    if constexpr (kEdits) {
      for (const auto& area : array_areas_)
        if (area.contains({row - 1, column - 1}))
          return util::fail(util::ErrorKind::invalid_argument,
                            cell_name(row, column) + " is part of the array formula over " +
                                spreadsheet::region_name(area) + ", which can only change as a whole");
    }
    return {};
  }

  // A cell the part has no element for, written with the prefix that names the sheet's namespace where
  // it stands.
  util::Expected<void> write_new(std::uint32_t row, std::uint32_t column, const Value& value, std::string_view prefix) {
    if (auto free = not_in_array(row, column); !free) return free;
    // A new cell has no style to keep, so a clear among the edits passes the array check above and
    // then writes nothing.
    if constexpr (kEdits) return write_cell(out_, prefix, cell_name(row, column), std::nullopt, value);
    else
      return write_cached_cell(out_, prefix, cell_name(row, column), value);
  }

  util::Expected<void> write_cells(std::uint32_t row, std::map<std::uint32_t, Value>& cells, std::string_view prefix) {
    for (const auto& [column, value] : cells)
      if (auto written = write_new(row, column, value, prefix); !written) return written;
    cells.clear();
    return {};
  }

  // Clearing a cell that has no element writes nothing, but is still an edit of the cell.
  util::Expected<void> check_clears(std::uint32_t row, const std::map<std::uint32_t, Value>& cells) const {
    for (const auto& [column, value] : cells)
      if (auto free = not_in_array(row, column); !free) return free;
    return {};
  }

  // Writes the rows numbered less than `below`, or all of them without a limit. A row equal to
  // `below` stays, because row() merges its cells into the existing element.
  util::Expected<void> write_pending_rows(std::optional<std::uint32_t> below) {
    while (!pending_.empty() && (!below || pending_.begin()->first < *below)) {
      auto node = pending_.extract(pending_.begin());
      auto& cells = node.mapped();
      // A row of nothing but clears gets no element, though its cells are still checked against
      // the array formulas. The test also holds for a row with an empty map, so that makes no row
      // either.
      if (std::all_of(cells.begin(), cells.end(), [](const auto& c) { return clears(c.second); })) {
        if (auto free = check_clears(node.key(), cells); !free) return free;
        continue;
      }
      out_ += '<';
      out_ += data_prefix_;
      out_ += "row r=\"" + std::to_string(node.key()) + "\">";
      if (auto written = write_cells(node.key(), cells, data_prefix_); !written) return written;
      out_ += end_tag(data_prefix_ + "row");
    }
    return {};
  }

  util::Expected<void> widen_used_area(std::string_view tag) {
    std::optional<Region> box;
    if (const auto ref = attr(tag, "ref")) box = spreadsheet::parse_region_ref(*ref, kEditA1);
    // Reads `all_`, since `pending_` depends on how far the writing has come. Clears do not count
    // and the area does not shrink: A1:C5 with a value written to B9 becomes A1:C9.
    for (const auto& [row, cells] : all_)
      for (const auto& [column, value] : cells)
        if (!clears(value)) spreadsheet::widen(box, {row - 1, column - 1});
    std::optional<std::string> ref;
    if (box) ref = spreadsheet::region_name(*box);
    return append_tag(with_attr(tag, "ref", ref ? std::optional<std::string_view>(*ref) : std::nullopt, std::nullopt));
  }

  // Takes the tag as the package layer answers it.
  template <class Tag>
  util::Expected<void> append_tag(Tag tag) {
    if (!tag) return util::fail(util::ErrorKind::io, std::move(tag.error().sentence));
    out_ += *tag;
    return {};
  }

  util::Expected<void> row(const package::Token& token, bool empty) {
    const auto r = attr(token.raw, "r");
    // The placement counts from 0 and also answers for a row without `r`; adding 1 gives the
    // numbering of the edits.
    const std::uint32_t row_number = placement_.row(r ? std::optional<std::string_view>(*r) : std::nullopt) + 1;
    if (auto ordered = check_order(); !ordered) return ordered;
    // Rows above this one must be written before its tag. Its own cells are then taken out of
    // `pending_`, so that they are not written a second time as a new row.
    if (auto written = write_pending_rows(row_number); !written) return written;
    std::map<std::uint32_t, Value> cells;
    bool has_pending = false;
    if (auto node = pending_.extract(row_number)) {
      cells = std::move(node.mapped());
      has_pending = true;
    }
    // `r` is written even where the part left it out. `spans` tells which columns the row covers,
    // such as 1:3, and a cell written to column D would make that untrue, so it is named here when
    // the row has pending cells.
    auto rebuilt_tag = with_attr(token.raw, "r", std::to_string(row_number),
                                 has_pending ? std::optional<std::string_view>("spans") : std::nullopt);
    if (!rebuilt_tag) return util::fail(util::ErrorKind::io, std::move(rebuilt_tag.error().sentence));
    const std::string& rebuilt = *rebuilt_tag;
    // Inside the row its own prefix names the sheet's namespace, whatever the section's prefix names there.
    const std::string_view prefix = package::prefix_of(token.name);
    if (empty) {
      // An empty row is opened only if there is a value to put in it. With clears alone it stays
      // an empty tag, after the array check.
      const bool writes = std::any_of(cells.begin(), cells.end(), [](const auto& c) { return !clears(c.second); });
      if (writes) {
        out_ += package::as_start_tag(rebuilt);
        if (auto written = write_cells(row_number, cells, prefix); !written) return written;
        out_ += end_tag(token.name);
      } else {
        if (auto free = check_clears(row_number, cells); !free) return free;
        out_ += rebuilt;
      }
    } else {
      out_ += rebuilt;
      open_row_ = OpenRow{row_number, std::move(cells), std::string(prefix)};
    }
    return {};
  }

  // Gathers the whole cell before writing any of it, because the formula that may forbid a
  // replacement comes after the cell's start tag. Then it writes the pending cells to the left,
  // and last either the replacement or the gathered tokens.
  util::Expected<void> cell(const package::Token& first) {
    gathered_.clear();
    gathered_.push_back({first, package::SheetElement::cell});
    if (first.kind == package::TokenKind::StartTag) {
      // Counts open elements, starting with the cell's own tag. A cell holding one `v` goes 1, 2,
      // 1, 0; empty tags and text leave the count alone.
      for (int depth = 1; depth > 0;) {
        auto next = tokens_.next();
        if (!next)
          return std::unexpected(xml_err(tokens_.exhausted() ? "the sheet ends inside a cell" : next.error().sentence));
        if (!*next) return std::unexpected(xml_err("the sheet ends inside a cell"));
        if ((*next)->kind == package::TokenKind::StartTag) ++depth;
        if ((*next)->kind == package::TokenKind::EndTag) --depth;
        gathered_.push_back({**next, elements_.take(**next)});
      }
    }
    const auto r = attr(first.raw, "r");
    const auto placed = placement_.cell(r ? std::optional<std::string_view>(*r) : std::nullopt);
    if (auto ordered = check_order(); !ordered) return ordered;
    const std::uint32_t column = placed.at.col + 1;

    Original original;
    if (auto style = attr(first.raw, "s")) original.style = std::move(style);
    for (const auto& [token, element] : gathered_) {
      if (element != package::SheetElement::formula || token.kind == package::TokenKind::EndTag) continue;
      auto ref = attr(token.raw, "ref");
      if (attr(token.raw, "t") == "shared" && ref) original.shared_range = std::move(ref);
      else
        original.array_range = array_range_of(token.raw);
    }
    // Remembered even if this cell is not edited, for the sake of later edits to the cells it
    // covers. A range that cannot be read is not added, but an edit of this cell is still refused
    // below by its text.
    if (original.array_range)
      if (const auto area = spreadsheet::parse_region_ref(*original.array_range, kEditA1))
        array_areas_.push_back(*area);

    auto& cells = open_row_->cells;
    if (cells.empty()) return pass_cell(r.has_value(), column);
    // With edits pending in B and E and the part's cell in D, B is written now and E waits for a
    // later cell or the row's end.
    while (!cells.empty() && cells.begin()->first < column) {
      auto node = cells.extract(cells.begin());
      if (auto written = write_new(open_row_->number, node.key(), node.mapped(), open_row_->prefix); !written)
        return written;
    }
    // Taking the entry out also settles it for cached cells: the existing cell passes through and
    // the cached one is dropped.
    auto node = cells.extract(column);
    if (!node) return pass_cell(r.has_value(), column);
    if constexpr (!kEdits) {
      return pass_cell(r.has_value(), column);  // a cell the part has stays as it is
    } else {
      const std::string name = cell_name(open_row_->number, column);
      if (original.shared_range)
        return util::fail(util::ErrorKind::invalid_argument,
                          name + " holds the formula the cells in " + *original.shared_range +
                              " share; changing it alone would break theirs. Write each of those cells instead");
      // Asked before not_in_array, which would also refuse this cell, as its own area has just
      // been added, but with a message that calls it a part of the formula and not its holder.
      if (original.array_range)
        return util::fail(
            util::ErrorKind::invalid_argument,
            name + " holds an array formula over " + *original.array_range + ", which can only change as a whole");
      // Catches a cell that the part has an element for but that belongs to an array formula held
      // elsewhere.
      if (auto free = not_in_array(open_row_->number, column); !free) return free;
      std::optional<std::string_view> style;
      if (original.style) style = *original.style;
      // The cell's own prefix names the sheet's namespace where the cell stands.
      return write_cell(out_, package::prefix_of(first.name), name, style, node.mapped());
    }
  }

  util::Expected<void> pass_cell(bool has_reference, std::uint32_t column) {
    for (std::size_t i = 0; i < gathered_.size(); ++i) {
      // A cell without `r` is given its name, since its place would otherwise follow from its
      // neighbours. If A1 and B1 both lack `r` and A1 is cleared without a style, its element
      // disappears, and B1 would then be read as A1.
      if (i == 0 && !has_reference) {
        if (auto tagged =
                append_tag(with_attr(gathered_[0].token.raw, "r", cell_name(open_row_->number, column), std::nullopt));
            !tagged)
          return tagged;
        continue;
      }
      pass(gathered_[i].token);
    }
    return {};
  }

  struct Gathered {
    package::Token token;
    package::SheetElement element;
  };

  package::XmlTokenizer tokens_;
  package::SheetElements elements_;
  spreadsheet::CellPlacement placement_;
  Cells pending_;
  const Cells& all_;
  std::string out_;
  std::string data_prefix_;  // of the cell data section
  bool seen_data_ = false;
  // Set from the start tag of a row with content to its end tag; an empty row never sets it.
  // cell() and pass_cell() rely on it.
  std::optional<OpenRow> open_row_;
  // Counted from 0, unlike the edits. Areas are only added, in document order.
  std::vector<Region> array_areas_;
  std::vector<Gathered> gathered_;
};

}  // namespace

// Both numbers must be at least 1: they are unsigned, so 0 would wrap round to a huge position.
std::string cell_name(std::uint32_t row, std::uint32_t column) { return spreadsheet::cell_name({row - 1, column - 1}); }

std::optional<std::string> array_range_of(std::string_view formula_tag) {
  auto ref = attr(formula_tag, "ref");
  // The colon test lets one-cell arrays through: B2 gives nothing, B2:B5 is returned as it stands.
  // A tag without `t` gives nothing too.
  if (attr(formula_tag, "t") != "array" || !ref || ref->find(':') == std::string::npos) return std::nullopt;
  return ref;
}

// The patch object serves one run, since that uses up its tokens and pending cells and moves the
// output away.
util::Expected<std::string> patch_sheet(std::string_view part, const SheetEdits& edits) {
  return SheetPatch<NewValue>(part, edits).run();
}

util::Expected<std::string> insert_cells(std::string_view part, const CachedCells& cells) {
  return SheetPatch<CachedCell>(part, cells).run();
}

// Writes the opening before the text has been checked, so after a failure `out` ends in an
// unfinished cell and has to be thrown away, as SheetPatch does.
util::Expected<void> write_cached_cell(std::string& out, std::string_view prefix, std::string_view cell,
                                       const CachedCell& value) {
  out += '<';
  out += prefix;
  out += "c r=\"";
  out += cell;  // an A1 name: letters and digits only
  out += '"';
  if (value.type) {
    out += " t=\"";
    out += *value.type;
    out += '"';
  }
  out += '>';
  if (auto written = write_with_result(out, prefix, value.text); !written) return written;
  out += "</";
  out += prefix;
  out += "c>";
  return {};
}

util::Expected<void> write_with_result(std::string& out, std::string_view prefix, std::string_view text) {
  // Encoded before the first append, so a refusal here adds nothing to `out`.
  auto written = package::xml_text(text, package::TextPlace::String);
  if (!written) return util::fail(util::ErrorKind::invalid_argument, std::move(written.error().sentence));
  out += '<';
  out += prefix;
  out += "v>";
  out += *written;
  out += "</";
  out += prefix;
  out += "v>";
  return {};
}

util::Expected<void> write_cell(std::string& out, std::string_view prefix, std::string_view cell,
                                std::optional<std::string_view> style, const NewValue& value) {
  // Success with nothing appended: for a replaced cell this means that its element goes. With a
  // style, the clear goes on and leaves an empty cell that keeps it.
  if (value.is_clear() && !style) return {};
  // Everything that can fail is written first, so a refusal leaves `out` as it was.
  std::string content;
  if (const auto* n = std::get_if<NewValue::Number>(&value.content)) {
    auto formatted = format_number(n->number);
    if (!formatted) return std::unexpected(formatted.error());
    content = std::move(*formatted);
  } else if (const auto* text = std::get_if<NewValue::Text>(&value.content)) {
    auto written = package::xml_text(text->text, package::TextPlace::String);
    if (!written) return util::fail(util::ErrorKind::invalid_argument, std::move(written.error().sentence));
    content = std::move(*written);
  } else if (const auto* formula = std::get_if<NewValue::Formula>(&value.content)) {
    // The prefixes are added to the plain formula first and the result is then encoded for XML,
    // not the other way round.
    auto written = package::xml_text(formula::with_file_prefixes(formula->text), package::TextPlace::Verbatim);
    if (!written)
      return util::fail(util::ErrorKind::invalid_argument,
                        "the formula for " + std::string(cell) + " cannot be stored: " + written.error().sentence);
    content = std::move(*written);
  }
  auto cell_text = package::xml_text(cell, package::TextPlace::Verbatim);
  if (!cell_text) return util::fail(util::ErrorKind::invalid_argument, std::move(cell_text.error().sentence));
  std::optional<std::string> style_text;
  if (style) {
    auto written = package::xml_text(*style, package::TextPlace::Verbatim);
    if (!written) return util::fail(util::ErrorKind::invalid_argument, std::move(written.error().sentence));
    style_text = std::move(*written);
  }
  // Leaves the tag unclosed so that attributes can follow; each use has to add the closing bracket
  // itself.
  const auto open = [&](std::string_view name) {
    out += '<';
    out += prefix;
    out += name;
  };
  const auto close = [&](std::string_view name) { out += end_tag(std::string(prefix) + std::string(name)); };
  open("c");
  out += " r=\"";
  out += *cell_text;
  out += '"';
  if (style_text) {
    out += " s=\"";
    out += *style_text;
    out += '"';
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The empty tag is complete here, so this branch returns before the shared close of the
        // cell below.
        if constexpr (std::is_same_v<V, NewValue::Clear>) {
          out += "/>";
          return;
        } else if constexpr (std::is_same_v<V, NewValue::Text>) {
          // The text is stored in the cell itself, so the workbook's shared string table need not
          // change.
          out += " t=\"inlineStr\">";
          open("is");
          out += '>';
          open("t");
          if (!v.text.empty()) {
            // Steps back over UTF-8 continuation bytes (top bits 10) to the start of the last
            // character. For "a" and a no-break space, bytes 61 C2 A0, it goes from index 2 to 1,
            // so is_blank gets the whole character and not half of it.
            std::size_t last = v.text.size() - 1;
            while (last > 0 && (static_cast<unsigned char>(v.text[last]) & 0xC0) == 0x80) --last;
            // In the same way finds where the first character ends.
            std::size_t first = 1;
            while (first < v.text.size() && (static_cast<unsigned char>(v.text[first]) & 0xC0) == 0x80) ++first;
            // Without this attribute a reader may drop blanks at the edges of the text. Inner
            // blanks alone do not call for it.
            if (util::is_blank(std::string_view(v.text).substr(0, first)) ||
                util::is_blank(std::string_view(v.text).substr(last)))
              out += " xml:space=\"preserve\"";
          }
          out += '>';
          out += content;
          close("t");
          close("is");
        } else if constexpr (std::is_same_v<V, NewValue::Number>) {
          out += '>';
          open("v");
          out += '>';
          out += content;
          close("v");
        } else if constexpr (std::is_same_v<V, NewValue::Bool>) {
          out += " t=\"b\">";
          open("v");
          out += v.value ? ">1" : ">0";
          close("v");
        } else {
          // A formula is written without a `v`, so the result of the replaced cell is not carried
          // over.
          out += '>';
          open("f");
          out += '>';
          out += content;
          close("f");
        }
        close("c");
      },
      value.content);
  return {};
}

util::Expected<std::string> format_number(double number) {
  if (!std::isfinite(number))
    return util::fail(util::ErrorKind::invalid_argument, "a cell cannot hold an infinite or undefined number");
  // The limit keeps the cast inside the range of int64, and below it doubles hold whole numbers
  // exactly. 3.0 gives "3", and negative zero comes out as "0".
  if (number == std::trunc(number) && std::fabs(number) < 1e15)
    return std::to_string(static_cast<std::int64_t>(number));
  // Fixed notation can be long: the smallest doubles need over 300 zeros before their digits,
  // about 330 characters in all, so 400 is enough and the result needs no error check. 1e-7 gives
  // "0.0000001".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace local_edit::xlsx_patch
