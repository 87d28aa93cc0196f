#include "local_edit/result_cache.h"

#include <algorithm>

#include "util/text.h"

namespace local_edit::xlsx_patch {
namespace {

using package::Token;
using package::TokenKind;

using SheetResults = std::map<std::pair<std::uint32_t, std::uint32_t>, Computed>;

struct Stored {
  std::string text;
  std::optional<std::string_view> type;  // the "t" attribute; none for a number
};

std::expected<Stored, std::string> stored_form(const Computed& value) {
  if (const auto* number = std::get_if<double>(&value)) {
    auto text = format_number(*number);
    if (!text) return std::unexpected(text.error());
    return Stored{std::move(*text), std::nullopt};
  }
  if (const auto* text = std::get_if<std::string>(&value)) return Stored{*text, "str"};
  if (const auto* flag = std::get_if<bool>(&value)) return Stored{*flag ? "1" : "0", "b"};
  return Stored{std::get<ComputedError>(value).text, "e"};
}

bool is_start(const Token& token) { return token.kind == TokenKind::StartTag; }

// Writes one gathered cell element (its start tag first, its end tag last) with its result.
std::expected<void, std::string> write_cell_with_result(std::string& out, const std::vector<Token>& cell,
                                                        const SheetResults& results) {
  const Token& start = cell.front();
  const Token& end = cell.back();
  auto copy = [&] {
    for (const Token& token : cell) out += token.raw;
  };
  auto reference = attr(start.raw, "r");
  auto position = reference ? parse_cell(*reference) : std::nullopt;
  auto found = position ? results.find({position->row, position->column}) : results.end();
  // Direct children sit at depth 1 inside the cell.
  bool has_formula = false;
  int depth = 0;
  for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
    const Token& token = cell[i];
    if ((is_start(token) || token.kind == TokenKind::EmptyTag) && depth == 0 && package::local_name(token.name) == "f")
      has_formula = true;
    if (is_start(token)) ++depth;
    if (token.kind == TokenKind::EndTag) --depth;
  }
  if (found == results.end() || !has_formula) {
    copy();
    return {};
  }
  auto stored = stored_form(found->second);
  if (!stored) return std::unexpected(stored.error());
  std::string_view end_name = end.name;
  std::string_view prefix = end_name.substr(0, end_name.size() - 1);

  auto rebuilt = with_attr(start.raw, "t", stored->type, std::nullopt);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  out += *rebuilt;
  depth = 0;
  bool skipping_value = false;
  for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
    const Token& token = cell[i];
    const bool direct = depth == 0;
    if (is_start(token)) ++depth;
    if (token.kind == TokenKind::EndTag) --depth;
    if (skipping_value) {
      if (depth == 0) skipping_value = false;  // the end of the old value
      continue;
    }
    const bool element = is_start(token) || token.kind == TokenKind::EmptyTag;
    if (direct && element && package::local_name(token.name) == "v") {
      skipping_value = is_start(token);
      continue;
    }
    out += token.raw;
    const bool formula_ends = (direct && token.kind == TokenKind::EmptyTag && package::local_name(token.name) == "f") ||
                              (token.kind == TokenKind::EndTag && depth == 0 && package::local_name(token.name) == "f");
    if (formula_ends)
      if (auto written = write_with_result(out, prefix, stored->text); !written) return written;
  }
  out += end.raw;
  return {};
}

std::expected<std::string, std::string> rewrite_sheet(std::string_view part, const SheetResults& results) {
  std::string out;
  out.reserve(part.size() + 64 * results.size());
  package::XmlTokenizer tokens(part);
  std::vector<Token> cell;
  int depth = 0;
  for (;;) {
    auto next = tokens.next();
    if (!next) return std::unexpected(xml_err(next.error()));
    if (!*next) break;
    const Token& token = **next;
    if (cell.empty()) {
      if (is_start(token) && package::local_name(token.name) == "c") {
        cell.push_back(token);
        depth = 1;
      } else {
        out += token.raw;
      }
      continue;
    }
    cell.push_back(token);
    if (is_start(token)) ++depth;
    if (token.kind == TokenKind::EndTag && --depth == 0) {
      if (auto written = write_cell_with_result(out, cell, results); !written) return std::unexpected(written.error());
      cell.clear();
    }
  }
  if (!cell.empty()) return std::unexpected(xml_err("the sheet ends inside a cell"));
  if (auto bad = package::utf8_error(out)) return std::unexpected(xml_err(*bad));
  return out;
}

}  // namespace

std::expected<void, std::string> write_with_result(std::string& out, std::string_view prefix, std::string_view text) {
  auto written = package::xml_text(text, package::TextPlace::String);
  if (!written) return std::unexpected(std::move(written.error()));
  out += '<';
  out += prefix;
  out += "v>";
  out += *written;
  out += "</";
  out += prefix;
  out += "v>";
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> worksheet_parts(
    const package::ZipPackage& zip) {
  auto workbook = read_part(zip, "xl/workbook.xml");
  if (!workbook) return std::unexpected(workbook.error());
  if (!*workbook) return std::unexpected(std::string("not an Excel workbook: it has no xl/workbook.xml"));
  auto rels = read_part(zip, rels_path("xl/workbook.xml"));
  if (!rels) return std::unexpected(rels.error());
  if (!*rels) return std::unexpected(std::string("the workbook's relationships are missing"));
  auto links = relationships(**rels, "xl");
  if (!links) return std::unexpected(links.error());
  auto sheets = workbook_sheets(**workbook);
  if (!sheets) return std::unexpected(sheets.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& sheet : *sheets) {
    auto link = std::find_if(links->begin(), links->end(), [&](const Relationship& r) {
      return r.id == sheet.relationship_id && r.type.ends_with("/worksheet");
    });
    if (link != links->end()) out.emplace_back(sheet.name, link->part);
  }
  return out;
}

std::expected<std::string, std::string> cache_results(std::string_view bytes, const ComputedResults& computed) {
  if (std::none_of(computed.begin(), computed.end(), [](const auto& sheet) { return !sheet.second.empty(); })) {
    return std::string(bytes);
  }
  auto opened = package::ZipPackage::open(bytes);
  if (!opened) return std::unexpected("not an Excel workbook: " + opened.error());
  auto parts = worksheet_parts(*opened);
  if (!parts) return std::unexpected(parts.error());
  for (const auto& [name, results] : computed) {
    bool known = std::any_of(parts->begin(), parts->end(), [&](const auto& part) { return part.first == name; });
    if (!results.empty() && !known) {
      return std::unexpected("the calculator's sheet " + util::quoted_text(name) + " is not a worksheet of the workbook");
    }
  }
  Replacements replacements;
  for (const auto& [name, part] : *parts) {
    auto results = computed.find(name);
    if (results == computed.end() || results->second.empty() || replacements.contains(part)) continue;
    auto text = read_part(*opened, part);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected("the part for sheet " + name + " is missing");
    auto rewritten = rewrite_sheet(**text, results->second);
    if (!rewritten) return std::unexpected(rewritten.error());
    replacements[part] = std::move(*rewritten);
  }
  return write_zip(*opened, bytes.size(), replacements, {});
}

}  // namespace local_edit::xlsx_patch
