// A1 references and the rewrite of one worksheet part.
#include "local_edit/xlsx_patch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "formula/file_prefixes.h"
#include "util/text.h"

namespace local_edit::xlsx_patch {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view qualified_prefix(const package::Token& token) {
  return token.name.substr(0, token.name.size() - package::local_name(token.name).size());
}

std::string end_tag(std::string_view name) {
  std::string out = "</";
  out += name;
  out += '>';
  return out;
}

// What an existing cell brings to its replacement.
struct Original {
  std::optional<std::string> style;
  std::optional<std::string> shared_range;
  std::optional<std::string> array_range;
};

bool clears(const NewValue& value) { return value.is_clear(); }
bool clears(const CachedCell&) { return false; }

// One pass over a worksheet part that writes cells into it in document order. Given edits (`NewValue`),
// it replaces existing cells and writes new ones, refusing to break shared and array formulas; given
// cached cells, it only writes cells where the part has none and leaves the ones it has as they are.
template <typename Value>
class SheetPatch {
 public:
  using Cells = std::map<std::uint32_t, std::map<std::uint32_t, Value>>;
  static constexpr bool kEdits = std::is_same_v<Value, NewValue>;

  SheetPatch(std::string_view part, const Cells& cells) : tokens_(part), pending_(cells), all_(cells) {
    out_.reserve(part.size() + 1024);
  }

  util::Expected<std::string> run() {
    for (;;) {
      auto next = tokens_.next();
      if (!next) return std::unexpected(xml_err(next.error().sentence));
      if (!*next) break;
      if (auto handled = handle(**next); !handled) return std::unexpected(handled.error());
    }
    if (!pending_.empty()) return util::fail(util::ErrorKind::io, "the sheet has no cell data section to write into");
    if (auto bad = package::utf8_error(out_)) return std::unexpected(xml_err(*bad));
    return std::move(out_);
  }

 private:
  struct OpenRow {
    std::uint32_t number;
    std::map<std::uint32_t, Value> cells;
  };

  util::Expected<void> handle(const package::Token& token) {
    using package::TokenKind;
    const bool start = token.kind == TokenKind::StartTag;
    const bool empty = token.kind == TokenKind::EmptyTag;
    const std::string_view local = package::local_name(token.name);
    if (start && local == "sheetData") {
      prefix_ = qualified_prefix(token);
      out_ += token.raw;
      inside_data_ = true;
      return {};
    }
    if (empty && local == "sheetData") {
      prefix_ = qualified_prefix(token);
      out_ += package::as_start_tag(token.raw);
      if (auto written = write_pending_rows(std::nullopt); !written) return written;
      out_ += end_tag(token.name);
      return {};
    }
    if (empty && local == "dimension") return widen_used_area(token.raw);
    if ((start || empty) && local == "row" && inside_data_ && !open_row_) return row(token, empty);
    if ((start || empty) && local == "c" && open_row_) return cell(token);
    if (token.kind == TokenKind::EndTag && local == "sheetData" && inside_data_) {
      if (auto written = write_pending_rows(std::nullopt); !written) return written;
      out_ += end_tag(token.name);
      inside_data_ = false;
      return {};
    }
    if (token.kind == TokenKind::EndTag && local == "row" && open_row_) {
      if (auto written = write_cells(open_row_->number, open_row_->cells); !written) return written;
      out_ += end_tag(token.name);
      open_row_.reset();
      return {};
    }
    pass(token);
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
    if constexpr (kEdits) {
      for (const auto& area : array_areas_)
        if (area.contains({row - 1, column - 1}))
          return util::fail(util::ErrorKind::invalid_argument,
                            cell_name(row, column) + " is part of the array formula over " +
                                spreadsheet::region_name(area) + ", which can only change as a whole");
    }
    return {};
  }

  // A cell the part has no element for.
  util::Expected<void> write_new(std::uint32_t row, std::uint32_t column, const Value& value) {
    if (auto free = not_in_array(row, column); !free) return free;
    if constexpr (kEdits) return write_cell(out_, prefix_, cell_name(row, column), std::nullopt, value);
    else
      return write_cached_cell(out_, prefix_, cell_name(row, column), value);
  }

  util::Expected<void> write_cells(std::uint32_t row, std::map<std::uint32_t, Value>& cells) {
    for (const auto& [column, value] : cells)
      if (auto written = write_new(row, column, value); !written) return written;
    cells.clear();
    return {};
  }

  // Clearing a cell that has no element writes nothing, but is still an edit of the cell.
  util::Expected<void> check_clears(std::uint32_t row, const std::map<std::uint32_t, Value>& cells) const {
    for (const auto& [column, value] : cells)
      if (auto free = not_in_array(row, column); !free) return free;
    return {};
  }

  util::Expected<void> write_pending_rows(std::optional<std::uint32_t> below) {
    while (!pending_.empty() && (!below || pending_.begin()->first < *below)) {
      auto node = pending_.extract(pending_.begin());
      auto& cells = node.mapped();
      if (std::all_of(cells.begin(), cells.end(), [](const auto& c) { return clears(c.second); })) {
        if (auto free = check_clears(node.key(), cells); !free) return free;
        continue;
      }
      out_ += '<';
      out_ += prefix_;
      out_ += "row r=\"" + std::to_string(node.key()) + "\">";
      if (auto written = write_cells(node.key(), cells); !written) return written;
      out_ += end_tag(std::string(prefix_) + "row");
    }
    return {};
  }

  util::Expected<void> widen_used_area(std::string_view tag) {
    std::optional<Region> box;
    if (const auto ref = attr(tag, "ref")) box = spreadsheet::parse_region_ref(*ref, kEditA1);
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
    std::optional<std::uint32_t> number;
    if (const auto r = attr(token.raw, "r")) number = parse_count(*r);
    const std::uint32_t row_number = number ? *number : last_row_ + 1;
    if (auto written = write_pending_rows(row_number); !written) return written;
    std::map<std::uint32_t, Value> cells;
    bool has_pending = false;
    if (auto node = pending_.extract(row_number)) {
      cells = std::move(node.mapped());
      has_pending = true;
    }
    auto rebuilt_tag = with_attr(token.raw, "r", std::to_string(row_number),
                                 has_pending ? std::optional<std::string_view>("spans") : std::nullopt);
    if (!rebuilt_tag) return util::fail(util::ErrorKind::io, std::move(rebuilt_tag.error().sentence));
    const std::string& rebuilt = *rebuilt_tag;
    if (empty) {
      const bool writes = std::any_of(cells.begin(), cells.end(), [](const auto& c) { return !clears(c.second); });
      if (writes) {
        out_ += package::as_start_tag(rebuilt);
        if (auto written = write_cells(row_number, cells); !written) return written;
        out_ += end_tag(std::string(prefix_) + "row");
      } else {
        if (auto free = check_clears(row_number, cells); !free) return free;
        out_ += rebuilt;
      }
    } else {
      out_ += rebuilt;
      open_row_ = OpenRow{row_number, std::move(cells)};
    }
    last_row_ = row_number;
    last_column_ = 0;
    return {};
  }

  util::Expected<void> cell(const package::Token& first) {
    gathered_.clear();
    gathered_.push_back(first);
    if (first.kind == package::TokenKind::StartTag) {
      for (int depth = 1; depth > 0;) {
        auto next = tokens_.next();
        if (!next)
          return std::unexpected(xml_err(tokens_.exhausted() ? "the sheet ends inside a cell" : next.error().sentence));
        if (!*next) return std::unexpected(xml_err("the sheet ends inside a cell"));
        if ((*next)->kind == package::TokenKind::StartTag) ++depth;
        if ((*next)->kind == package::TokenKind::EndTag) --depth;
        gathered_.push_back(**next);
      }
    }
    const auto r = attr(first.raw, "r");
    std::optional<Position> at;
    if (r) at = spreadsheet::parse_cell_ref(*r, kEditA1);
    const std::uint32_t column = at ? at->col + 1 : last_column_ + 1;
    last_column_ = column;

    Original original;
    for (const auto& token : gathered_) {
      if (token.kind != package::TokenKind::StartTag && token.kind != package::TokenKind::EmptyTag) continue;
      const std::string_view local = package::local_name(token.name);
      if (local == "c") {
        if (auto style = attr(token.raw, "s")) original.style = std::move(style);
      } else if (local == "f") {
        auto ref = attr(token.raw, "ref");
        if (attr(token.raw, "t") == "shared" && ref) original.shared_range = std::move(ref);
        else
          original.array_range = array_range_of(token.raw);
      }
    }
    if (original.array_range)
      if (const auto area = spreadsheet::parse_region_ref(*original.array_range, kEditA1))
        array_areas_.push_back(*area);

    auto& cells = open_row_->cells;
    if (cells.empty()) return pass_cell(r.has_value(), column);
    while (!cells.empty() && cells.begin()->first < column) {
      auto node = cells.extract(cells.begin());
      if (auto written = write_new(open_row_->number, node.key(), node.mapped()); !written) return written;
    }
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
      if (original.array_range)
        return util::fail(
            util::ErrorKind::invalid_argument,
            name + " holds an array formula over " + *original.array_range + ", which can only change as a whole");
      if (auto free = not_in_array(open_row_->number, column); !free) return free;
      std::optional<std::string_view> style;
      if (original.style) style = *original.style;
      return write_cell(out_, prefix_, name, style, node.mapped());
    }
  }

  util::Expected<void> pass_cell(bool has_reference, std::uint32_t column) {
    for (std::size_t i = 0; i < gathered_.size(); ++i) {
      if (i == 0 && !has_reference) {
        if (auto tagged =
                append_tag(with_attr(gathered_[0].raw, "r", cell_name(open_row_->number, column), std::nullopt));
            !tagged)
          return tagged;
        continue;
      }
      pass(gathered_[i]);
    }
    return {};
  }

  package::XmlTokenizer tokens_;
  Cells pending_;
  const Cells& all_;
  std::string out_;
  std::string prefix_;
  bool inside_data_ = false;
  std::optional<OpenRow> open_row_;
  std::uint32_t last_row_ = 0;
  std::uint32_t last_column_ = 0;
  std::vector<Region> array_areas_;
  std::vector<package::Token> gathered_;
};

}  // namespace

std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string cell_name(std::uint32_t row, std::uint32_t column) { return spreadsheet::cell_name({row - 1, column - 1}); }

std::optional<std::string> array_range_of(std::string_view formula_tag) {
  auto ref = attr(formula_tag, "ref");
  if (attr(formula_tag, "t") != "array" || !ref || ref->find(':') == std::string::npos) return std::nullopt;
  return ref;
}

util::Expected<std::string> patch_sheet(std::string_view part, const SheetEdits& edits) {
  return SheetPatch<NewValue>(part, edits).run();
}

util::Expected<std::string> insert_cells(std::string_view part, const CachedCells& cells) {
  return SheetPatch<CachedCell>(part, cells).run();
}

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
        if constexpr (std::is_same_v<V, NewValue::Clear>) {
          out += "/>";
          return;
        } else if constexpr (std::is_same_v<V, NewValue::Text>) {
          out += " t=\"inlineStr\">";
          open("is");
          out += '>';
          open("t");
          if (!v.text.empty()) {
            std::size_t last = v.text.size() - 1;
            while (last > 0 && (static_cast<unsigned char>(v.text[last]) & 0xC0) == 0x80) --last;
            std::size_t first = 1;
            while (first < v.text.size() && (static_cast<unsigned char>(v.text[first]) & 0xC0) == 0x80) ++first;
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
  if (number == std::trunc(number) && std::fabs(number) < 1e15)
    return std::to_string(static_cast<std::int64_t>(number));
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace local_edit::xlsx_patch
