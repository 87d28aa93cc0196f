/*
 * Adds or renames a worksheet by splicing text into XML parts of a zip package and packing the
 * result as a new one. Input given as bytes is opened first and then takes the same path as a
 * package that is already open. Both changes read the parts, check the name, build the new XML in
 * memory and read the sheet names back from it before packing, so a failure returns an error and
 * no half-made package. Elements are matched by local name, so prefixed workbooks work too. Adding
 * keeps four texts in step: the sheet element, the relationship it points to by id, the content
 * type override, and the new part itself.
 */
#include "local_edit/sheets.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "local_edit/references.h"
#include "local_edit/xlsx_patch.h"
#include "package/xml_tokens.h"
#include "util/text.h"

namespace local_edit::sheets {

namespace {

using package::Token;
using package::TokenKind;
using xlsx_patch::each_token;
using xlsx_patch::is_tag;

constexpr auto kInvalid = util::ErrorKind::invalid_argument;
using xlsx_patch::read_part;
using xlsx_patch::xml_err;

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kContentTypes = "[Content_Types].xml";
// Fallback for a new relationship's Type, used when the workbook has no worksheet relationship to
// take it from.
constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kSpreadsheetNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// A first sheet element in this namespace marks the workbook as strict, which decides the
// relationships namespace when that element does not show one.
constexpr std::string_view kStrictSpreadsheetNamespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelationshipsNamespace = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

// Decodes UTF-8 so that name lengths are counted in characters, not bytes: 31 two-byte letters are
// 62 bytes but 31 entries. A malformed sequence becomes U+FFFD instead of stopping the decode.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // The macro moves i past the bytes it reads, which is why the loop has no increment, and gives
    // a negative c for malformed input.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  util::append_utf8(out, c);
  return out;
}

// Characters that XML cannot carry in an attribute as themselves: controls (tab and line breaks would
// come back as spaces) and the two noncharacters that XML excludes.
bool unwritable_in_xml(char32_t c) { return c < 0x20 || c == 0xFFFE || c == 0xFFFF; }

// An empty list gives "[]"; the separator goes before each name but the first.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + util::quoted_text(name);
  return "[" + list + "]";
}

util::Expected<package::ZipPackage> open_package(std::string_view bytes) {
  auto zip = package::ZipPackage::open(bytes);
  if (!zip) return util::fail(util::ErrorKind::invalid_argument, "not an Excel workbook: " + zip.error().sentence);
  return zip;
}

util::Expected<std::vector<std::string>> names_in(std::string_view workbook) {
  auto sheets = xlsx_patch::workbook_sheets(workbook);
  if (!sheets) return std::unexpected(sheets.error());
  std::vector<std::string> names;
  for (auto& sheet : *sheets) names.push_back(std::move(sheet.name));
  return names;
}

// Namespace bindings in scope, outermost first: prefix ("" for the default namespace) and namespace name.
using Scope = std::vector<std::pair<std::string, std::string>>;

// The colon is part of the test, so an ordinary attribute whose name merely begins with "xmlns" is
// not taken for a declaration.
bool is_declaration(std::string_view attribute) { return attribute == "xmlns" || attribute.starts_with("xmlns:"); }

// "x:sheet" gives "x" and "sheet" gives "". The result is a view into the argument, so callers
// that keep it make a string of it.
std::string_view prefix_of(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

// Adds the bindings that a start or empty-element tag declares.
void declare(Scope& scope, std::string_view tag) {
  for (const auto& attribute : package::tag_attributes(tag).attributes) {
    if (!is_declaration(attribute.name)) continue;
    // Six is the length of "xmlns:", so "xmlns:r" binds "r".
    const std::string_view prefix = attribute.name == "xmlns" ? std::string_view() : attribute.name.substr(6);
    // A value that cannot be read is stored as empty, which resolve treats as not bound. The entry
    // is still added, because it has to hide an outer binding of the same prefix.
    scope.emplace_back(prefix, package::attribute_value(attribute.value).value_or(""));
  }
}

// The namespace a prefix stands for; nothing when it is not bound (an empty default namespace is none).
std::optional<std::string> resolve(const Scope& scope, std::string_view prefix) {
  // XML binds this prefix by definition, so it resolves without a declaration in scope.
  if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
  // The search runs from the innermost binding outwards and stops at the first match. An empty
  // value there ends the search too: a default namespace that was switched off must not fall back
  // to an outer one.
  for (auto binding = scope.rbegin(); binding != scope.rend(); ++binding)
    if (binding->first == prefix) return binding->second.empty() ? std::nullopt : std::optional(binding->second);
  return std::nullopt;
}

// A prefix that stands for `space` in the scope; attributes need one that is not empty.
std::optional<std::string> bound_prefix(const Scope& scope, std::string_view space, bool attribute) {
  // The resolve call rejects hidden bindings. If x stands for A outside and for B further in, a
  // search for A meets the outer x, but x now resolves to B, so it is passed over.
  for (auto binding = scope.rbegin(); binding != scope.rend(); ++binding)
    if (binding->second == space && !(attribute && binding->first.empty()) && resolve(scope, binding->first) == space)
      return binding->first;
  return std::nullopt;
}

// The text begins with a space so that it can be appended straight after an element name or
// another declaration.
std::string declaration(std::string_view prefix, std::string_view space) {
  std::string out = prefix.empty() ? " xmlns=\"" : " xmlns:" + std::string(prefix) + "=\"";
  out += package::xml_text(space, package::TextPlace::Verbatim).value_or(std::string());
  return out + "\"";
}

// Picks a sheetId that no sheet has: 1, 2 and 5 give 6, and no readable id at all gives 1. Ids
// that do not parse as a count are left out. Each path returns a value, which add_sheet relies on
// when it dereferences the result.
std::optional<std::uint32_t> next_sheet_id(const std::vector<std::string>& ids) {
  std::vector<std::uint32_t> taken;
  for (const auto& id : ids)
    if (auto n = xlsx_patch::parse_count(id)) taken.push_back(*n);
  if (taken.empty()) return 1;
  const std::uint32_t largest = *std::max_element(taken.begin(), taken.end());
  if (largest < UINT32_MAX) return largest + 1;
  // One more than the largest does not fit the attribute's type: take the first free one instead.
  std::sort(taken.begin(), taken.end());
  // Walks the sorted ids to the first gap: 1, 2 and 4294967295 give 3. A zero or a repeated id is
  // below the candidate and changes nothing, so duplicates do no harm.
  std::uint32_t candidate = 1;
  for (const auto n : taken) {
    if (n > candidate) break;
    if (n == candidate) ++candidate;
  }
  return candidate;
}

}  // namespace

// The checks run on the trimmed name, and the trimmed copy is what callers must write. The first
// rule broken decides the message.
util::Expected<std::string> check_name(std::string_view name, const std::vector<std::string>& existing) {
  const std::string_view trimmed = util::trim_white_space(name);
  if (trimmed.empty()) return util::fail(kInvalid, "a sheet needs a name");
  const auto characters = code_points(trimmed);
  if (characters.size() > kMaxNameLength)
    return util::fail(kInvalid, "a sheet name has at most " + std::to_string(kMaxNameLength) + " characters");
  for (const char32_t c : characters) {
    if (std::u32string_view(U"[]:*?/\\").find(c) != std::u32string_view::npos)
      return util::fail(kInvalid, "a sheet name cannot contain " + utf8(c));
    if (unwritable_in_xml(c)) return util::fail(kInvalid, "a sheet name cannot contain " + util::quoted_text(utf8(c)));
  }
  // Reading the first and last character is valid because an empty name has already been refused.
  // Apostrophes inside a name are allowed.
  if (characters.front() == U'\'' || characters.back() == U'\'')
    return util::fail(kInvalid, "a sheet name cannot start or end with an apostrophe");
  // Compared without regard to ASCII case, so "HISTORY" is refused as well.
  if (util::ascii_lower(trimmed) == "history")
    return util::fail(kInvalid, "\"History\" is a name Excel keeps for itself");
  // Both sides are lower-cased, so "data" clashes with an existing "Data". The existing names are
  // not trimmed before the comparison.
  const std::string lowered = util::to_lower(trimmed);
  for (const auto& other : existing)
    if (util::to_lower(other) == lowered)
      return util::fail(kInvalid, "there is already a sheet named " + util::quoted_text(trimmed));
  return std::string(trimmed);
}

// Goes through check_name so that clashes by case count: with "Data" and "sheet3" present it
// starts at 3, is refused "Sheet3" and returns "Sheet4". The loop ends because a finite list can
// block only so many numbers.
std::string default_name(const std::vector<std::string>& existing) {
  for (std::size_t n = existing.size() + 1;; ++n) {
    std::string candidate = "Sheet" + std::to_string(n);
    if (check_name(candidate, existing)) return candidate;
  }
}

util::Expected<std::vector<std::string>> sheet_names(std::string_view bytes) {
  auto zip = open_package(bytes);
  if (!zip) return std::unexpected(zip.error());
  auto workbook = xlsx_patch::read_workbook_part(*zip);
  if (!workbook) return std::unexpected(workbook.error());
  return names_in(*workbook);
}

// The package opened here lives just for this call; the result holds its own strings and does not
// depend on it.
util::Expected<Changed> add_sheet(std::string_view bytes, const std::optional<std::string>& name) {
  auto zip = open_package(bytes);
  if (!zip) return std::unexpected(zip.error());
  return add_sheet(*zip, name);
}

util::Expected<Changed> rename_sheet(std::string_view bytes, std::string_view sheet, std::string_view name) {
  auto zip = open_package(bytes);
  if (!zip) return std::unexpected(zip.error());
  return rename_sheet(*zip, sheet, name);
}

// Reads the three parts that list sheets, picks an unused sheetId, relationship id and part name,
// then builds the new element, relationship, override and worksheet. The package passed in is
// const, and packing is the last step that can fail.
util::Expected<Changed> add_sheet(const package::ZipPackage& zip, const std::optional<std::string>& name) {
  auto workbook_part = xlsx_patch::read_workbook_part(zip);
  if (!workbook_part) return std::unexpected(workbook_part.error());
  const std::string& workbook = *workbook_part;
  auto rels = read_part(zip, kWorkbookRels);
  if (!rels) return std::unexpected(rels.error());
  // A read has three outcomes: it fails, the part is absent, or there is content. The outer test
  // catches the first and this one the second.
  if (!*rels) return util::fail(util::ErrorKind::io, "the workbook's relationships are missing");
  auto types = read_part(zip, kContentTypes);
  if (!types) return std::unexpected(types.error());
  if (!*types) return util::fail(util::ErrorKind::io, "the workbook's content types are missing");

  auto existing = names_in(workbook);
  if (!existing) return std::unexpected(existing.error());
  std::string chosen;
  // A blank name takes the default here; passed to check_name it would be refused.
  if (name && !util::is_blank(*name)) {
    auto checked = check_name(*name, *existing);
    if (!checked) return std::unexpected(checked.error());
    chosen = std::move(*checked);
  } else {
    chosen = default_name(*existing);
  }

  auto ids = attribute_values(workbook, "sheet", "sheetId");
  if (!ids) return std::unexpected(ids.error());
  const auto sheet_id = next_sheet_id(*ids);

  // Every Id counts as taken, external relationships' too, and so does any text that reads as one.
  auto relationship_ids = attribute_values(**rels, "Relationship", "Id");
  if (!relationship_ids) return std::unexpected(relationship_ids.error());
  std::string relationship_id;
  // Takes the lowest free number, so rId1 and rId3 give rId2. The quotes in the text search keep
  // rId1 from matching inside rId10.
  for (std::size_t n = 1;; ++n) {
    relationship_id = "rId" + std::to_string(n);
    const bool taken =
        std::find(relationship_ids->begin(), relationship_ids->end(), relationship_id) != relationship_ids->end() ||
        (*rels)->find("\"" + relationship_id + "\"") != std::string::npos;
    if (!taken) break;
  }

  // Part names in a package are equivalent when they differ only in ASCII case, so an entry
  // "xl/worksheets/Sheet1.xml" must block sheet1.xml. The candidate is lower case already and
  // needs no conversion.
  std::vector<std::string> lowered_parts;
  for (const auto& part : part_names(zip)) lowered_parts.push_back(util::ascii_lower(part));
  std::string part;
  for (std::size_t n = 1;; ++n) {
    part = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
    if (std::find(lowered_parts.begin(), lowered_parts.end(), part) == lowered_parts.end()) break;
  }

  // Copying the Type of an existing worksheet relationship keeps the new one in the same form,
  // transitional or strict, as its neighbours.
  auto relationship_types = attribute_values(**rels, "Relationship", "Type");
  if (!relationship_types) return std::unexpected(relationship_types.error());
  const auto worksheet_type = std::find_if(relationship_types->begin(), relationship_types->end(),
                                           [](const std::string& type) { return type.ends_with("/worksheet"); });
  const std::string type = worksheet_type != relationship_types->end() ? *worksheet_type : std::string(kWorksheetType);

  auto style = sheet_element_style(workbook);
  if (!style) return std::unexpected(style.error());
  auto name_text = package::xml_text(chosen, package::TextPlace::Verbatim);
  if (!name_text) return util::fail(kInvalid, "a sheet name cannot be written: " + name_text.error().sentence);
  auto type_text = package::xml_text(type, package::TextPlace::Verbatim);
  if (!type_text) return std::unexpected(xml_err(type_text.error().sentence));
  auto space_text = package::xml_text(style->space, package::TextPlace::Verbatim);
  if (!space_text) return std::unexpected(xml_err(space_text.error().sentence));

  // The style's prefix already carries its colon and its declarations their leading space, so the
  // parts join without separators here. The relationship id must be the same one used in the
  // relationship below.
  const std::string sheet_element = "<" + style->prefix + "sheet" + style->declarations + " name=\"" + *name_text +
                                    "\" sheetId=\"" + std::to_string(*sheet_id) + "\" " + style->id_name + "=\"" +
                                    relationship_id + "\"/>";
  // The target is relative to the workbook's folder, so "xl/" is cut off:
  // "xl/worksheets/sheet2.xml" becomes "worksheets/sheet2.xml". The override below needs the
  // absolute name with a leading slash instead.
  const std::string relationship =
      "<Relationship Id=\"" + relationship_id + "\" Type=\"" + *type_text + "\" Target=\"" + part.substr(3) + "\"/>";
  const std::string override_element =
      "<Override PartName=\"/" + part + "\" ContentType=\"" + std::string(kWorksheetContentType) + "\"/>";
  // The new part uses the namespace of the workbook's sheet elements, so a strict workbook does
  // not get a transitional worksheet.
  std::string worksheet = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
                          *space_text + "\"><sheetData/></worksheet>";

  xlsx_patch::Replacements replacements;
  auto new_workbook = insert_before_end(workbook, "sheets", sheet_element);
  if (!new_workbook) return std::unexpected(new_workbook.error());
  // The names are read from the rewritten XML rather than appended to the old list, so the result
  // reports what was written, and a sheet list that no longer reads fails before packing.
  auto names = names_in(*new_workbook);
  if (!names) return std::unexpected(names.error());
  auto new_rels = insert_before_end(**rels, "Relationships", relationship);
  if (!new_rels) return std::unexpected(new_rels.error());
  auto new_types = insert_before_end(**types, "Types", override_element);
  if (!new_types) return std::unexpected(new_types.error());
  replacements.emplace(kWorkbookPart, std::move(*new_workbook));
  replacements.emplace(kWorkbookRels, std::move(*new_rels));
  replacements.emplace(kContentTypes, std::move(*new_types));
  replacements.emplace(part, std::move(worksheet));
  auto written = xlsx_patch::write_zip(zip, zip.source_size(), replacements, {});
  if (!written) return std::unexpected(written.error());
  return Changed{std::move(*written), std::move(chosen), std::move(*names)};
}

// Finds the sheet by its exact name, checks the new name, makes sure nothing refers to the old
// one, and only then rewrites the sheet list. No part but the workbook is replaced, which is
// correct only because the reference check came first.
util::Expected<Changed> rename_sheet(const package::ZipPackage& zip, std::string_view sheet, std::string_view name) {
  auto workbook_part = xlsx_patch::read_workbook_part(zip);
  if (!workbook_part) return std::unexpected(workbook_part.error());
  const std::string& workbook = *workbook_part;
  auto names = names_in(workbook);
  if (!names) return std::unexpected(names.error());
  if (std::find(names->begin(), names->end(), sheet) == names->end())
    return util::fail(util::ErrorKind::not_found,
                      "no sheet named " + util::quoted_text(sheet) + "; the sheets are " + quoted_list(*names));

  // The sheet's own name is left out of the clash check, so changing just its case, "data" to
  // "Data", is allowed.
  std::vector<std::string> others;
  std::copy_if(names->begin(), names->end(), std::back_inserter(others), [&](const auto& n) { return n != sheet; });
  auto checked = check_name(name, others);
  if (!checked) return std::unexpected(checked.error());

  auto referred = references::names_sheet(zip, sheet);
  if (!referred) return std::unexpected(referred.error());
  if (*referred)
    return util::fail(kInvalid,
                      "formulas or names in this workbook refer to " + util::quoted_text(sheet) +
                          " by name; renaming it here would break them. Rename it in Excel, which updates them");

  std::string rewritten;
  rewritten.reserve(workbook.size() + 64);
  // The callback can stop the pass but not return a reason, and a stopped pass does not count as a
  // failed read. The reason is therefore carried out here and must be tested after the loop,
  // before the partly built text is used.
  std::optional<std::string> refused;
  auto read = each_token(workbook, [&](const Token& token) {
    // Tokens that do not match are appended raw, so joining them gives back the original text
    // around the changed tag.
    if (is_tag(token) && package::local_name(token.name) == "sheet" && package::attr(token.raw, "name") == sheet) {
      auto tag = package::with_attr(token.raw, "name", *checked, std::nullopt);
      if (!tag) {
        refused = "a sheet name cannot be written: " + tag.error().sentence;
        return false;
      }
      rewritten += *tag;
    } else {
      rewritten += token.raw;
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (refused) return util::fail(kInvalid, *refused);
  if (auto bad = package::utf8_error(rewritten)) return std::unexpected(xml_err(*bad));

  auto renamed = names_in(rewritten);
  if (!renamed) return std::unexpected(renamed.error());
  auto written =
      xlsx_patch::write_zip(zip, zip.source_size(), {{std::string(kWorkbookPart), std::move(rewritten)}}, {});
  if (!written) return std::unexpected(written.error());
  return Changed{std::move(*written), std::move(*checked), std::move(*renamed)};
}

// Matches the element wherever it stands in the document, whatever its parent. Repeated values are
// kept, and no match gives an empty list, not an error.
util::Expected<std::vector<std::string>> attribute_values(std::string_view xml, std::string_view local,
                                                          std::string_view key) {
  std::vector<std::string> values;
  auto read = each_token(xml, [&](const Token& token) {
    if (is_tag(token) && package::local_name(token.name) == local)
      if (auto value = package::attr(token.raw, key)) values.push_back(std::move(*value));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return values;
}

util::Expected<std::string> insert_before_end(std::string_view xml, std::string_view local, std::string_view addition) {
  std::optional<std::size_t> at;
  auto read = each_token(xml, [&](const Token& token) {
    if (token.kind != TokenKind::EndTag || package::local_name(token.name) != local) return true;
    // The offset is a pointer difference, so it holds only while a token's raw text is a view into
    // xml and not a copy. Returning false ends the pass at the first match.
    at = static_cast<std::size_t>(token.raw.data() - xml.data());
    return false;
  });
  if (!read) return std::unexpected(read.error());
  if (!at) return std::unexpected(xml_err("it has no " + std::string(local) + " element to add to"));
  std::string out;
  out.reserve(xml.size() + addition.size());
  out.append(xml.substr(0, *at)).append(addition).append(xml.substr(*at));
  return out;
}

// Works in two stages. One pass tracks namespace bindings, notes how the first sheet element is
// written and captures the scope just before the sheet list closes. Then prefixes are chosen that
// mean the same namespaces at that place, with declarations added where no prefix does.
util::Expected<SheetElementStyle> sheet_element_style(std::string_view workbook) {
  struct First {
    std::string prefix;                   // of the element, without its colon
    std::optional<std::string> space;     // the element's namespace, when its prefix is bound
    std::string id_prefix;                // of its relationship attribute, without its colon
    std::optional<std::string> id_space;  // that attribute's namespace, when its prefix is bound
    // Stays "id" when the first sheet element has no such attribute.
    std::string id_local = "id";
  };
  std::optional<First> first;
  Scope scope;
  std::optional<Scope> at_end;  // the bindings in scope where a new sheet element goes
  // For each open element, the size of the scope before its own declarations; its end tag cuts the
  // scope back to that. If the root declares two bindings, 0 is pushed and the scope grows to 2;
  // the sheet list then pushes 2.
  std::vector<std::size_t> depths;
  auto read = each_token(workbook, [&](const Token& token) {
    if (token.kind == TokenKind::EndTag) {
      // The scope is copied before the sheet list's own declarations are dropped, because the new
      // element goes inside the list and sees them.
      if (package::local_name(token.name) == "sheets" && first) {
        at_end = scope;
        return false;
      }
      scope.resize(depths.back());
      depths.pop_back();
      return true;
    }
    if (!is_tag(token)) return true;
    // Taken before the tag's declarations are added, so that they disappear with the element. They
    // must be added before the names are resolved, since a declaration also applies to the tag
    // that carries it.
    const std::size_t before = scope.size();
    declare(scope, token.raw);
    if (!first && package::local_name(token.name) == "sheet") {
      First found;
      found.prefix = std::string(prefix_of(token.name));
      found.space = resolve(scope, found.prefix);
      for (const auto& attribute : package::tag_attributes(token.raw).attributes) {
        // Declarations are skipped because "xmlns:id" also has the local name "id". "sheetId" does
        // not match, as the whole local name is compared.
        if (is_declaration(attribute.name) || package::local_name(attribute.name) != "id") continue;
        found.id_prefix = std::string(prefix_of(attribute.name));
        found.id_local = std::string(package::local_name(attribute.name));
        // An attribute without a prefix is in no namespace, not even the default one, so id_space
        // stays unset for it.
        if (!found.id_prefix.empty()) found.id_space = resolve(scope, found.id_prefix);
        break;
      }
      first = std::move(found);
    }
    // An empty element has no end tag to undo its declarations, so they are dropped at once and
    // nothing is pushed.
    if (token.kind == TokenKind::StartTag) depths.push_back(before);
    else
      scope.resize(before);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (!first) return util::fail(util::ErrorKind::io, "the workbook lists no sheets");
  // If no end of the sheet list was met after a first sheet, the bindings left at the end of the
  // pass are used.
  const Scope& outer = at_end ? *at_end : scope;

  SheetElementStyle style;
  const bool strict = first->space == kStrictSpreadsheetNamespace;
  style.space = first->space.value_or(std::string(kSpreadsheetNamespace));
  // The element: its own prefix when that stands for its namespace where the new element goes, another
  // one that does, or its own prefix declared on the new element.
  std::string prefix = first->prefix;
  // The scope as the new element itself will see it, including what it declares, so that the
  // attribute's prefix is resolved with the element's own declaration in view.
  Scope inner = outer;
  // Suppose the first element is x:sheet and declares x on itself. Outside it x is not bound, so
  // the new element takes another prefix for that namespace, perhaps the empty one, or declares x
  // again.
  if (resolve(outer, prefix) != style.space) {
    if (auto other = bound_prefix(outer, style.space, /*attribute=*/false)) {
      prefix = *other;
    } else {
      style.declarations += declaration(prefix, style.space);
      inner.emplace_back(prefix, style.space);
    }
  }
  style.prefix = prefix.empty() ? std::string() : prefix + ":";
  // The relationship attribute is in the relationships namespace whatever the first element's attribute
  // says; an attribute without prefix belongs to no namespace, so it always takes one.
  const std::string relationships = first->id_space && first->id_space->ends_with("relationships")
                                        ? *first->id_space
                                        : std::string(strict ? kStrictRelationshipsNamespace : kRelationshipsNamespace);
  std::string id_prefix = first->id_prefix;
  if (id_prefix.empty() || resolve(inner, id_prefix) != relationships) {
    if (auto other = bound_prefix(inner, relationships, /*attribute=*/true)) {
      id_prefix = *other;
    } else {
      // The attribute's prefix must differ from the element's, because one prefix cannot stand for
      // two namespaces on the same tag. If the element already uses "r", the loop moves on to
      // "r1".
      if (id_prefix.empty() || id_prefix == prefix) id_prefix = "r";
      for (std::size_t n = 1; id_prefix == prefix; ++n) id_prefix = "r" + std::to_string(n);
      style.declarations += declaration(id_prefix, relationships);
    }
  }
  // There is always a prefix here, so the attribute cannot end up outside the relationships
  // namespace.
  style.id_name = id_prefix + ":" + first->id_local;
  return style;
}

// Names keep their case as stored; add_sheet lower-cases its own copies for comparison.
std::vector<std::string> part_names(const package::ZipPackage& package) {
  std::vector<std::string> names;
  names.reserve(package.entry_count());
  for (std::size_t i = 0; i < package.entry_count(); ++i) names.push_back(package.name(i));
  return names;
}

}  // namespace local_edit::sheets
