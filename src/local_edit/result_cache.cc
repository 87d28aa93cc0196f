/*
 * Rewrites worksheet parts so that their cells carry newly computed results. cache_results opens
 * the workbook bytes, has cached_parts rewrite the part of each sheet that has results, and writes
 * the package again with those parts replaced. For such a part a SheetCache streams the tokens
 * once, copying what lies outside cells and gathering a cell up to its end tag, since only then is
 * it known whether it holds a formula. The pass also records array formula areas and the cells
 * given a result; insert_missing needs both complete, so it runs last. Results count rows and
 * columns from 1, placements and areas from 0.
 */
#include "local_edit/result_cache.h"

#include <algorithm>
#include <set>

#include "package/sheet_elements.h"
#include "spreadsheet/cell_placement.h"
#include "util/text.h"

namespace local_edit::xlsx_patch {
namespace {

using package::SheetElement;
using package::Token;
using package::TokenKind;

using SheetResults = std::map<std::pair<std::uint32_t, std::uint32_t>, Computed>;

// Pairs the text of the value element with the cell's t attribute. A number has no type, which the
// file format reads as numeric; true becomes "1" with "b", and an error keeps its display text
// with "e". Only formatting a number can fail here.
util::Expected<CachedCell> stored_form(const Computed& value) {
  if (const auto* number = std::get_if<double>(&value)) {
    auto text = format_number(*number);
    if (!text) return std::unexpected(text.error());
    return CachedCell{std::move(*text), std::nullopt};
  }
  if (const auto* text = std::get_if<std::string>(&value)) return CachedCell{*text, "str"};
  if (const auto* flag = std::get_if<bool>(&value)) return CachedCell{*flag ? "1" : "0", "b"};
  return CachedCell{std::get<ComputedError>(value).text, "e"};
}

bool is_start(const Token& token) { return token.kind == TokenKind::StartTag; }

// One pass over a worksheet part. A cell with a result gets it when it holds a formula, or when an array
// formula met before it covers it: such a cell holds its part of the array's result, and writers store it
// as a plain value (LibreOffice) or leave it out (openpyxl). Cells are placed as the reader places them, so
// a result lands where the reader, and so the calculator, found its formula.
class SheetCache {
 public:
  SheetCache(std::string_view part, const SheetResults& results) : part_(part), results_(results) {}

  // An empty `cell` means the walk is outside any cell; otherwise it holds the tokens of the open
  // cell, and `depth` counts its unclosed elements, so a nested end tag does not end it.
  util::Expected<std::string> run() {
    std::string out;
    out.reserve(part_.size() + 64 * results_.size());
    package::XmlTokenizer tokens(part_);
    std::vector<Gathered> cell;
    std::optional<Position> cell_at;
    int depth = 0;
    for (;;) {
      auto next = tokens.next();
      if (!next) return std::unexpected(xml_err(next.error().sentence));
      if (!*next) break;
      const Token& token = **next;
      // Fed every token, inside cells too, because what an element is depends on those that
      // enclose it.
      const SheetElement element = elements_.take(token);
      if (cell.empty()) {
        // A self-closing row counts as well: a following row without r is placed after it.
        if (element == SheetElement::row && token.kind != TokenKind::EndTag) {
          const auto r = attr(token.raw, "r");
          placement_.row(r ? std::optional<std::string_view>(*r) : std::nullopt);
        }
        if (element != SheetElement::cell) {
          out += token.raw;
          continue;
        }
        const auto r = attr(token.raw, "r");
        const auto placed = placement_.cell(r ? std::optional<std::string_view>(*r) : std::nullopt);
        // A cell whose place can't be read gets no position, so no result is found for it and it
        // is copied as it stands.
        cell_at = placed.readable ? std::optional(placed.at) : std::nullopt;
        if (token.kind == TokenKind::EmptyTag) {
          if (auto written = write_empty_cell(out, token, cell_at); !written) return std::unexpected(written.error());
        } else {
          cell.push_back({token, element});
          depth = 1;
        }
        continue;
      }
      cell.push_back({token, element});
      if (is_start(token)) ++depth;
      if (token.kind == TokenKind::EndTag && --depth == 0) {
        if (auto written = write_cell(out, cell, cell_at); !written) return std::unexpected(written.error());
        cell.clear();
      }
    }
    // The tokens of an unfinished cell are still held in `cell` and not yet in `out`; going on
    // would drop them.
    if (!cell.empty()) return std::unexpected(xml_err("the sheet ends inside a cell"));
    // Checked on the output, so it covers the result texts written in as well as what was copied.
    if (auto bad = package::utf8_error(out)) return std::unexpected(xml_err(*bad));
    return insert_missing(std::move(out));
  }

 private:
  struct Gathered {
    Token token;
    SheetElement element;
  };

  bool covered(Position at) const {
    return std::any_of(areas_.begin(), areas_.end(), [&](const Region& area) { return area.contains(at); });
  }

  // The result for the cell at `at`.
  std::optional<SheetResults::const_iterator> result_for(std::optional<Position> at) const {
    // The keys count from 1 and `at` from 0: A1 is {0, 0} here and {1, 1} in the results.
    if (!at) return std::nullopt;
    auto found = results_.find({at->row + 1, at->col + 1});
    if (found == results_.end()) return std::nullopt;
    return found;
  }

  // A self-closing cell holds no formula, but may be a cell of an array formula.
  util::Expected<void> write_empty_cell(std::string& out, const Token& token, std::optional<Position> at) {
    auto result = result_for(at);
    // A result is found only for a known position, so `at` holds a value by the time it is
    // dereferenced.
    if (!result || !covered(*at)) {
      out += token.raw;
      return {};
    }
    // Marks the cell as present, so that insert_missing does not add a second element for it.
    met_.insert((*result)->first);
    auto stored = stored_form((*result)->second);
    if (!stored) return std::unexpected(stored.error());
    auto rebuilt = with_attr(token.raw, "t", stored->type, std::nullopt);
    if (!rebuilt) return util::fail(util::ErrorKind::io, std::move(rebuilt.error().sentence));
    // The tag has to be opened to hold a value: <x:c r="B2"/> ends up as an x:c start tag, the
    // value and </x:c>. The end tag repeats the token's full name and so keeps its prefix.
    out += package::as_start_tag(*rebuilt);
    if (auto written = write_with_result(out, package::prefix_of(token.name), stored->text); !written) return written;
    out += "</";
    out += token.name;
    out += '>';
    return {};
  }

  // Writes one gathered cell element (its start tag first, its end tag last) with its result. The cell's
  // own prefix names the sheet's namespace inside it, so the value is written with it.
  util::Expected<void> write_cell(std::string& out, const std::vector<Gathered>& cell, std::optional<Position> at) {
    const Token& start = cell.front().token;
    const Token& end = cell.back().token;
    bool has_formula = false;
    // The first and last tokens are the cell's own tags, so only what stands between them is
    // searched; for <c></c> that is nothing.
    for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
      const Token& token = cell[i].token;
      if (cell[i].element != SheetElement::formula || token.kind == TokenKind::EndTag) continue;
      has_formula = true;
      // The area is recorded before the result is looked up, because later cells need it even when
      // this one has no result of its own.
      if (auto range = array_range_of(token.raw))
        if (auto area = spreadsheet::parse_region_ref(*range, kEditA1)) areas_.push_back(*area);
    }
    auto result = result_for(at);
    const bool member = result && !has_formula && covered(*at);
    // A result for a cell with neither a formula nor a covering area is not stored: a typed-in
    // constant stays as it was.
    if (!result || (!has_formula && !member)) {
      for (const auto& gathered : cell) out += gathered.token.raw;
      return {};
    }
    met_.insert((*result)->first);
    auto stored = stored_form((*result)->second);
    if (!stored) return std::unexpected(stored.error());
    const std::string_view prefix = package::prefix_of(start.name);

    // The type has to change along with the value: a cell that held t="str" and now gets 42 would
    // otherwise still be read as text.
    auto rebuilt = with_attr(start.raw, "t", stored->type, std::nullopt);
    if (!rebuilt) return util::fail(util::ErrorKind::io, std::move(rebuilt.error().sentence));
    out += *rebuilt;
    // A cell of an array formula holds no formula: its value comes first, and the value it had goes, in
    // whatever element it was stored.
    if (member)
      if (auto written = write_with_result(out, prefix, stored->text); !written) return written;
    // Copies the cell's content without its old value. With a result of 2, <f>1+1</f><v>7</v>
    // becomes <f>1+1</f><v>2</v>: the new value is written when the formula ends, then <v> raises
    // depth to 1 and starts skipping, and </v> brings it back to 0 and stops it.
    int depth = 0;
    bool skipping = false;
    for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
      const auto& [token, element] = cell[i];
      if (is_start(token)) ++depth;
      if (token.kind == TokenKind::EndTag) --depth;
      if (skipping) {
        if (depth == 0) skipping = false;  // the end of the old value
        continue;
      }
      const bool opens = is_start(token) || token.kind == TokenKind::EmptyTag;
      if (opens && (element == SheetElement::value || (member && element == SheetElement::inline_string))) {
        // A self-closing value is dropped by itself; there is no end tag to skip to.
        skipping = is_start(token);
        continue;
      }
      out += token.raw;
      const bool formula_ends =
          element == SheetElement::formula && (token.kind == TokenKind::EmptyTag || token.kind == TokenKind::EndTag);
      // The file format wants the value right after the formula. Writing it here serves a cell
      // that had no value element too.
      if (formula_ends)
        if (auto written = write_with_result(out, prefix, stored->text); !written) return written;
    }
    out += end.raw;
    return {};
  }

  // Cells of array formulas that the part has no element for get one.
  util::Expected<std::string> insert_missing(std::string rewritten) const {
    CachedCells missing;
    for (const auto& [position, value] : results_) {
      // Results that were not written in the pass and lie outside every array formula are left
      // out, as no formula in the part accounts for them.
      if (met_.contains(position) || !covered({position.first - 1, position.second - 1})) continue;
      auto stored = stored_form(value);
      if (!stored) return std::unexpected(stored.error());
      missing[position.first][position.second] = std::move(*stored);
    }
    if (missing.empty()) return rewritten;
    return insert_cells(rewritten, missing);
  }

  std::string_view part_;
  // Held by reference, and the part as a view, so both must outlive this object; cached_parts
  // keeps them alive through run().
  const SheetResults& results_;
  package::SheetElements elements_;
  // Carries the last row and cell along, which is how those without r get a place; it must see
  // them in document order.
  spreadsheet::CellPlacement placement_;
  std::vector<Region> areas_;                              // of the array formulas met so far
  std::set<std::pair<std::uint32_t, std::uint32_t>> met_;  // cells with a result that have an element
};

}  // namespace

util::Expected<std::vector<std::pair<std::string, std::string>>> worksheet_parts(const package::ZipPackage& zip) {
  auto workbook = read_workbook_part(zip);
  if (!workbook) return std::unexpected(workbook.error());
  auto rels = read_part(zip, rels_path("xl/workbook.xml"));
  if (!rels) return std::unexpected(rels.error());
  if (!*rels) return util::fail(util::ErrorKind::io, "the workbook's relationships are missing");
  auto links = relationships(**rels, "xl");
  if (!links) return std::unexpected(links.error());
  auto sheets = workbook_sheets(*workbook);
  if (!sheets) return std::unexpected(sheets.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& sheet : *sheets) {
    auto link = std::find_if(links->begin(), links->end(), [&](const Relationship& r) {
      // Only the end of the type is compared, since transitional and strict workbooks put
      // different namespaces before it.
      return r.id == sheet.relationship_id && r.type.ends_with("/worksheet");
    });
    if (link != links->end()) out.emplace_back(sheet.name, link->part);
  }
  return out;
}

util::Expected<std::string> cache_results(std::string_view bytes, const ComputedResults& computed) {
  // With nothing to store the bytes come back unchanged and are not even opened, so input that is
  // no workbook is not refused here.
  if (std::none_of(computed.begin(), computed.end(), [](const auto& sheet) { return !sheet.second.empty(); })) {
    return std::string(bytes);
  }
  auto opened = package::ZipPackage::open(bytes);
  if (!opened)
    return util::fail(util::ErrorKind::invalid_argument, "not an Excel workbook: " + opened.error().sentence);
  auto replacements = cached_parts(*opened, computed);
  if (!replacements) return std::unexpected(replacements.error());
  return write_zip(*opened, bytes.size(), *replacements, {});
}

util::Expected<Replacements> cached_parts(const package::ZipPackage& zip, const ComputedResults& computed) {
  auto parts = worksheet_parts(zip);
  if (!parts) return std::unexpected(parts.error());
  // Every name is checked before any part is rewritten. A sheet with an empty result map may be
  // unknown, as nothing would be lost.
  for (const auto& [name, results] : computed) {
    bool known = std::any_of(parts->begin(), parts->end(), [&](const auto& part) { return part.first == name; });
    if (!results.empty() && !known) {
      return util::fail(util::ErrorKind::io,
                        "the calculator's sheet " + util::quoted_text(name) + " is not a worksheet of the workbook");
    }
  }
  Replacements replacements;
  for (const auto& [name, part] : *parts) {
    auto results = computed.find(name);
    // Two sheets may link to the same part; the first with results rewrites it, and a later one
    // does not replace that text.
    if (results == computed.end() || results->second.empty() || replacements.contains(part)) continue;
    auto text = read_part(zip, part);
    if (!text) return std::unexpected(text.error());
    if (!*text) return util::fail(util::ErrorKind::io, "the part for sheet " + name + " is missing");
    auto rewritten = SheetCache(**text, results->second).run();
    if (!rewritten) return std::unexpected(rewritten.error());
    replacements[part] = std::move(*rewritten);
  }
  return replacements;
}

}  // namespace local_edit::xlsx_patch
