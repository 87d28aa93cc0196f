// The package side of a workbook patch: parts, relationships, the sheet list, the rewrite of the ZIP
// package, table column renames, recalculation on open, and the cell patch of a whole workbook.
#include <algorithm>
#include <set>

#include "local_edit/references.h"
#include "local_edit/xlsx_patch.h"
#include "util/text.h"

namespace local_edit::xlsx_patch {

namespace {

using package::Token;
using package::TokenKind;

// The rewriting passes below build each end tag anew from its name with this, while the other
// tokens they keep are copied from their raw text.
std::string end_tag(std::string_view name) { return "</" + std::string(name) + ">"; }

// Last step of the passes that rewrite a part: text that is not valid UTF-8 becomes an error here,
// so it never reaches the replacements.
util::Expected<std::string> checked_text(std::string&& out) {
  if (auto bad = package::utf8_error(out)) return std::unexpected(xml_err(*bad));
  return std::move(out);
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// Counted in code points by texts_fit: a text of exactly 32,767 passes, one of 32,768 is refused.
constexpr std::size_t kMaxCellText = 32'767;

}  // namespace

util::Error xml_err(std::string_view description) {
  return util::Error(util::ErrorKind::io, "the workbook's XML could not be read: " + std::string(description));
}

// "xl/worksheets/sheet1.xml" gives "xl/worksheets". A part without a slash gives an empty string,
// which resolve_part takes as the root of the package.
std::string dir_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// The relationships of a part lie in a _rels folder beside it: "xl/worksheets/sheet1.xml" gives
// "xl/worksheets/_rels/sheet1.xml.rels", and a part at the root, "a.xml", gives
// "_rels/a.xml.rels".
std::string rels_path(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// `base` is the folder of the part that holds the link, not the part itself. With base
// "xl/worksheets" and target "../tables/table1.xml", the ".." takes "worksheets" off again and the
// result is "xl/tables/table1.xml". A target that starts with a slash ignores the base and is
// returned without that slash, its segments otherwise untouched.
std::string resolve_part(std::string_view base, std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  // These are views into `base` and `target`; only `out` owns its characters.
  std::vector<std::string_view> segments;
  // Hands over every piece between slashes, empty ones too: "a//b" gives "a", "" and "b", and an
  // empty text gives one empty piece. The callers therefore have to drop the empty ones.
  const auto split = [](std::string_view text, auto&& each) {
    while (true) {
      const std::size_t slash = text.find('/');
      each(text.substr(0, slash));
      if (slash == std::string_view::npos) return;
      text.remove_prefix(slash + 1);
    }
  };
  split(base, [&](std::string_view s) {
    if (!s.empty()) segments.push_back(s);
  });
  split(target, [&](std::string_view s) {
    if (s.empty() || s == ".") return;
    if (s == "..") {
      // A ".." with nothing left to take off is ignored, so a target cannot climb above the root:
      // base "xl" with "../../a.xml" gives "a.xml".
      if (!segments.empty()) segments.pop_back();
      return;
    }
    segments.push_back(s);
  });
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Has three outcomes: an error when the part is there but cannot be read, an empty optional when
// the package has no such part, and otherwise its text. Callers test the result first and the
// optional inside it second, and decide for themselves whether a missing part is a failure.
util::Expected<std::optional<std::string>> read_part(const package::ZipPackage& package, std::string_view name) {
  const auto index = package.find(name);
  if (!index) return std::optional<std::string>();
  // A too_large sentence is passed on as it stands; any other gets the name of the part in front.
  const auto named = [&](const util::Error& error) {
    return error.kind == util::ErrorKind::too_large ? error.sentence : std::string(name) + ": " + error.sentence;
  };
  auto entry = package.open_entry(*index);
  if (!entry) return util::fail(entry.error().kind, "the workbook could not be opened: " + named(entry.error()));
  auto read = entry->read_all();
  if (!read) return util::fail(read.error().kind, "the workbook could not be read: " + named(read.error()));
  if (auto bad = package::utf8_error(*read))
    return util::fail(util::ErrorKind::io, "the workbook could not be read: " + std::string(name) + ": " + *bad);
  return std::optional<std::string>(std::move(*read));
}

namespace {

std::unexpected<util::Error> writing_failed(const util::Error& why) {
  return std::unexpected(why.with_lead_in("writing the workbook failed: "));
}

// Where the value of the encoding a part's XML declaration names lies in the text, if it names one.
std::optional<std::pair<std::size_t, std::size_t>> declared_encoding_at(std::string_view text) {
  // A UTF-8 byte order mark may come before the declaration. It is stepped over only for this
  // test; the offsets returned still count from the start of the text, mark included, so that they
  // fit a replace on the whole string.
  const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (text.substr(start, 5) != "<?xml") return std::nullopt;
  const std::string_view declaration = text.substr(0, text.find("?>"));
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The word may also occur inside another name or value, so a hit counts only with white space
  // before it and an equals sign and a quote after it; otherwise the search goes on. Looking at
  // the character before a hit is within bounds because the declaration begins with the five
  // characters tested above.
  for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos;
       at = declaration.find("encoding", at + 1)) {
    if (!space(declaration[at - 1])) continue;
    std::size_t v = at + 8;
    while (v < declaration.size() && space(declaration[v])) ++v;
    if (v >= declaration.size() || declaration[v] != '=') continue;
    for (++v; v < declaration.size() && space(declaration[v]);) ++v;
    if (v >= declaration.size() || (declaration[v] != '"' && declaration[v] != '\'')) continue;
    const std::size_t end = declaration.find(declaration[v], v + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // Start and length of the value without its quotes. When the declaration reads <?xml
    // encoding="latin1"?>, the opening quote is at 15 and the closing one at 22, which gives 16
    // and 6.
    return std::pair{v + 1, end - v - 1};
  }
  return std::nullopt;
}

// Encodings in which ASCII text has the bytes it has in UTF-8.
bool reads_ascii_alike(std::string_view encoding) {
  // Encoding names are compared without regard to case. The numbered families are matched by
  // prefix, so "ISO-8859-15" and "windows-1252" both count.
  const std::string name = util::ascii_lower(encoding);
  return name == "us-ascii" || name == "ascii" || name == "latin1" || name == "latin-1" ||
         name.starts_with("iso-8859-") || name.starts_with("iso8859-") || name.starts_with("iso_8859-") ||
         name.starts_with("windows-125") || name.starts_with("cp125");
}

// The rewritten parts whose XML declaration would contradict their UTF-8 bytes, declared anew. A part
// declared in an encoding that reads ASCII alike keeps its declaration while it holds ASCII alone; when a
// change brings other characters into a part that held only ASCII, UTF-8 reads its old bytes as its
// declaration did and is declared instead. Any other part declared in another encoding is refused.
util::Expected<Replacements> redeclared(const package::ZipPackage& package, const Replacements& replacements) {
  // Holds only the parts whose declaration has to change. An empty result means that every
  // replacement can be written just as it was given.
  Replacements out;
  for (const auto& [name, text] : replacements) {
    const auto encoding = declared_encoding_at(text);
    // XML without a declared encoding is read as UTF-8 by default, so there is nothing to
    // contradict.
    if (!encoding) continue;
    const std::string_view declared = std::string_view(text).substr(encoding->first, encoding->second);
    const std::string lowered = util::ascii_lower(declared);
    if (lowered == "utf-8" || lowered == "utf8") continue;
    const bool alike = reads_ascii_alike(declared);
    if (alike && util::is_ascii(text)) continue;
    // The old text matters only for an encoding that reads ASCII alike. For any other, the default
    // value stands for "no error, no text", and the refusal below follows from `alike` being
    // false.
    auto before = alike ? read_part(package, name) : util::Expected<std::optional<std::string>>();
    if (!before) return std::unexpected(before.error());
    if (!alike || (*before && !util::is_ascii(**before)))
      return util::fail(util::ErrorKind::invalid_argument,
                        "the part " + name + " of this workbook is written in the encoding " + std::string(declared) +
                            ", which this program cannot write the change in; the workbook was not changed");
    // The offsets were found in `text`, so they fit this copy of it. Only the value between the
    // quotes is exchanged; the rest of the declaration stays.
    std::string utf8 = text;
    utf8.replace(encoding->first, encoding->second, "UTF-8");
    out.emplace(name, std::move(utf8));
  }
  return out;
}

// The writer of the new package, every entry in its place; a part in `redeclared` is written as it says.
util::Expected<package::ZipWriter> writer_for(const package::ZipPackage& package, const Replacements& replacements,
                                              const Replacements& redeclared,
                                              const std::vector<std::string>& removals) {
  // Returns a reference into one of the two maps rather than a copy, so both have to stay alive
  // while the writer takes the text.
  const auto text_of = [&](const std::string& name, const std::string& text) -> const std::string& {
    const auto fixed = redeclared.find(name);
    return fixed != redeclared.end() ? fixed->second : text;
  };
  auto writer = package::ZipWriter::create();
  if (!writer) return writing_failed(writer.error());
  std::set<std::string, std::less<>> written;
  // Going through the old entries in their order keeps each surviving part in its place. Parts
  // with a replacement are added from the new text, and the rest are handed over by index with
  // copy_raw.
  for (std::size_t i = 0; i < package.entry_count(); ++i) {
    std::string name = package.name(i);
    if (std::find(removals.begin(), removals.end(), name) != removals.end()) continue;
    const auto replacement = replacements.find(name);
    auto done = replacement != replacements.end() ? writer->add(name, text_of(name, replacement->second))
                                                  : writer->copy_raw(package, i);
    if (!done) return writing_failed(done.error());
    written.insert(std::move(name));
  }
  // std::map keeps its keys in ascending byte order, which is the order new parts are appended in.
  for (const auto& [name, text] : replacements) {
    // Already written in the place of the old entry; only names new to the package are appended
    // here.
    if (written.contains(name)) continue;
    if (auto done = writer->add(name, text_of(name, text)); !done) return writing_failed(done.error());
  }
  return std::move(*writer);
}

}  // namespace

// Builds the whole new package in memory. The encodings are settled before a writer is made, so a
// part that cannot be written in its encoding is refused before any output exists.
util::Expected<std::string> write_zip(const package::ZipPackage& package, std::size_t /*source_size*/,
                                      const Replacements& replacements, const std::vector<std::string>& removals) {
  auto fixed = redeclared(package, replacements);
  if (!fixed) return std::unexpected(fixed.error());
  auto writer = writer_for(package, replacements, *fixed, removals);
  if (!writer) return std::unexpected(writer.error());
  auto bytes = writer->finish();
  if (!bytes) return writing_failed(bytes.error());
  return std::move(*bytes);
}

// Takes the same steps as write_zip, but the finished package goes out through `put` piece by
// piece instead of being gathered in one string. A refusal over an encoding, or a failure while
// entries are added, comes before the first call of `put`.
util::Expected<void> write_zip_into(const package::ZipPackage& package, const Replacements& replacements,
                                    const std::vector<std::string>& removals, const package::ZipWriter::Put& put) {
  auto fixed = redeclared(package, replacements);
  if (!fixed) return std::unexpected(fixed.error());
  auto writer = writer_for(package, replacements, *fixed, removals);
  if (!writer) return std::unexpected(writer.error());
  // A failure of `put` is the file's and is given as it is; the others are the package's own.
  bool put_failed = false;
  // `put_failed` remembers how the latest call went, because the error that finish_into returns
  // does not by itself tell whether `put` or the package was the cause.
  auto done = writer->finish_into([&](std::string_view piece) {
    auto written = put(piece);
    put_failed = !written;
    return written;
  });
  if (!done && !put_failed) return writing_failed(done.error());
  return done;
}

// Const, like bytes(): the package is assembled from the stored zip, replacements and removals on
// each call, so a Patched can be written more than once.
util::Expected<void> Patched::write_into(const package::ZipWriter::Put& put) const {
  return write_zip_into(zip, replacements, removals, put);
}

util::Expected<std::string> Patched::bytes() const { return write_zip(zip, zip.source_size(), replacements, removals); }

// Lists the links of a .rels part with their targets already resolved to part names; `base` is the
// folder of the part that owns the links, "" for the package itself. A link that lacks its Id,
// Type or Target is left out without an error. The callback returns true to go on to the next
// token.
util::Expected<std::vector<Relationship>> relationships(std::string_view text, std::string_view base) {
  std::vector<Relationship> out;
  auto read = each_token(text, [&](const Token& token) {
    if (!is_tag(token) || package::local_name(token.name) != "Relationship") return true;
    // An external target is an outside address rather than a part, so resolving it against the
    // base would give a false part name.
    if (attr(token.raw, "TargetMode") == "External") return true;
    auto id = attr(token.raw, "Id");
    auto type = attr(token.raw, "Type");
    auto target = attr(token.raw, "Target");
    if (id && type && target) out.push_back({std::move(*id), std::move(*type), resolve_part(base, *target)});
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// The text comes only from xl/workbook.xml. When that part is missing, the search through the root
// relationships serves just to choose the better error message; both ways end in a refusal.
util::Expected<std::string> read_workbook_part(const package::ZipPackage& package) {
  auto workbook = read_part(package, "xl/workbook.xml");
  if (!workbook) return std::unexpected(workbook.error());
  if (*workbook) return std::move(**workbook);
  // A valid package may name another part as its workbook; that workbook is read, but changes are
  // written only where the workbook part is fixed to be.
  auto package_rels = read_part(package, "_rels/.rels");
  // An error while reading the root relationships is not reported as such: it falls through to the
  // general "not an Excel workbook" below.
  if (package_rels && *package_rels)
    if (auto links = relationships(**package_rels, "")) {
      for (const auto& link : *links)
        if (link.type.ends_with("/officeDocument") && package.find(link.part))
          return util::fail(util::ErrorKind::invalid_argument,
                            "this workbook keeps its workbook part at " + link.part +
                                " instead of xl/workbook.xml, the only place where this program changes a workbook");
    }
  return util::fail(util::ErrorKind::invalid_argument, "not an Excel workbook: it has no xl/workbook.xml");
}

// Gives the sheets in the order of the workbook, each with the id that leads to its part through
// the workbook's relationships. A sheet without a readable id is left out, and one without a name
// is listed with an empty name.
util::Expected<std::vector<SheetEntry>> workbook_sheets(std::string_view workbook) {
  std::vector<SheetEntry> out;
  auto read = each_token(workbook, [&](const Token& token) {
    if (!is_tag(token) || package::local_name(token.name) != "sheet") return true;
    for (const auto& attribute : package::tag_attributes(token.raw).attributes) {
      // The id attribute carries a namespace prefix that a file may choose freely, such as "r:id",
      // so it is found by its local name. "sheetId" has another local name and does not match.
      if (package::local_name(attribute.name) != "id") continue;
      if (auto id = package::attribute_value(attribute.value))
        out.push_back({attr(token.raw, "name").value_or(""), std::move(*id)});
      break;
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// ---- Tables ----

util::Expected<std::optional<TableShape>> table_shape(std::string_view part) {
  std::optional<TableShape> shape;
  auto read = each_token(part, [&](const Token& token) {
    if (!is_tag(token) || package::local_name(token.name) != "table") return true;
    const auto ref = attr(token.raw, "ref");
    // Without a ref that can be read as an area, the result stays empty, and patch_package then
    // passes over this table.
    const auto area = ref ? spreadsheet::parse_region_ref(*ref, kEditA1) : std::nullopt;
    if (area) {
      std::optional<std::uint32_t> rows;
      // A missing or unreadable headerRowCount counts as one header row; an explicit 0 is kept and
      // marks a table without headers.
      if (const auto count = attr(token.raw, "headerRowCount")) rows = parse_count(*count);
      shape = TableShape{*area, rows.value_or(1)};
    }
    return false;  // only the first table element counts
  });
  if (!read) return std::unexpected(read.error());
  return shape;
}

// Finds the edits that hit a table header and gives, for each table part, the column's offset in
// the table and its new name. Edits count rows and columns from 1, areas from 0. For a table at
// B3:D9 (first_row 2, first_col 1), an edit of C3 has row 3 and column 3: 3 - 1 matches first_row,
// and 3 - 1 - 1 gives offset 1, the second column.
util::Expected<TableRenames> table_renames(const std::vector<TableEntry>& tables, const std::vector<CellEdit>& edits) {
  TableRenames renames;
  for (const auto& table : tables) {
    // Without a header row, the first row of the area is data, and editing it renames nothing.
    if (table.header_rows == 0) continue;
    for (const auto& edit : edits) {
      if (edit.row - 1 != table.area.first_row || !table.area.contains({edit.row - 1, edit.column - 1})) continue;
      std::string name;
      const auto refused = [&] {
        return util::fail(util::ErrorKind::invalid_argument,
                          cell_name(edit.row, edit.column) +
                              " is a header of an Excel Table, which must be text and cannot be blank or a formula");
      };
      if (const auto* text = std::get_if<NewValue::Text>(&edit.value.content)) {
        if (util::is_blank(text->text)) return refused();
        name = text->text;
      } else if (const auto* number = std::get_if<NewValue::Number>(&edit.value.content)) {
        // The column name is text even when the cell holds a number, so it is taken from the
        // number's formatted form.
        auto formatted = format_number(number->number);
        if (!formatted) return std::unexpected(formatted.error());
        name = std::move(*formatted);
      } else if (const auto* truth = std::get_if<NewValue::Bool>(&edit.value.content)) {
        name = truth->value ? "TRUE" : "FALSE";
      } else {
        return refused();
      }
      // When a header is edited twice, the later edit wins, as it does for the cell itself in
      // patch_package.
      renames[table.part][edit.column - 1 - table.area.first_col] = std::move(name);
    }
  }
  return renames;
}

// Names come in document order, so an index here is the same column offset that table_renames
// gives. A column without a name still takes its place as an empty string; skipping it would shift
// all the columns after it.
util::Expected<std::vector<std::string>> table_column_names(std::string_view part) {
  std::vector<std::string> columns;
  auto listed = each_token(part, [&](const Token& token) {
    if (is_tag(token) && package::local_name(token.name) == "tableColumn")
      columns.push_back(package::decode_ooxml_escapes(attr(token.raw, "name").value_or("")));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return columns;
}

// Runs over the part twice: first to learn what all names will be after the change and refuse
// duplicates, then to write the new ones. Because every rename is applied before the comparison,
// two headers can trade names in one patch.
util::Expected<std::string> rename_table_columns(std::string_view part,
                                                 const std::map<std::uint32_t, std::string>& names) {
  auto listed = table_column_names(part);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string>& columns = *listed;
  for (const auto& [offset, name] : names)
    if (offset < columns.size()) columns[offset] = name;
  std::vector<std::string> lowered;
  for (const auto& column : columns) {
    // Names are compared in lower case, so "Total" beside "TOTAL" is refused as a duplicate.
    std::string lower = util::to_lower(column);
    if (std::find(lowered.begin(), lowered.end(), lower) != lowered.end())
      return util::fail(util::ErrorKind::invalid_argument,
                        "an Excel Table cannot have two columns named " + util::quoted_text(column));
    lowered.push_back(std::move(lower));
  }

  std::string out;
  out.reserve(part.size() + 256);
  std::uint32_t index = 0;
  std::optional<util::Error> failure;
  auto written = each_token(part, [&](const Token& token) {
    if (is_tag(token) && package::local_name(token.name) == "tableColumn") {
      // The counter has to advance for every tableColumn, renamed or not, to stay in step with the
      // offsets in `names`.
      const auto renamed = names.find(index++);
      if (renamed != names.end()) {
        // Column names are read with the _xHHHH_ escapes of cell text, so a line break in a header survives.
        auto rebuilt = with_attr(token.raw, "name", renamed->second, std::nullopt, package::TextPlace::StringAttribute);
        if (!rebuilt) {
          // The callback can only say go on or stop, so the error is kept outside it. Stopping
          // early does not make each_token itself fail, which is why `failure` is tested
          // separately after `written`.
          failure =
              util::Error(util::ErrorKind::invalid_argument, "writing the table failed: " + rebuilt.error().sentence);
          return false;
        }
        out += *rebuilt;
        return true;
      }
    }
    out += token.kind == TokenKind::EndTag ? end_tag(token.name) : std::string(token.raw);
    return true;
  });
  if (!written) return std::unexpected(written.error());
  if (failure) return std::unexpected(*failure);
  return checked_text(std::move(out));
}

// ---- Recalculation on open ----

util::Expected<std::string> remove_elements(std::string_view text, std::string_view local,
                                            const std::function<bool(std::string_view tag)>& test) {
  // Copies the text without the elements whose local name is `local` and whose tag passes `test`,
  // together with all they contain.
  std::string out;
  out.reserve(text.size());
  int skipping = 0;  // depth inside a removed element
  auto read = each_token(text, [&](const Token& token) {
    // Only start and end tags change the depth. A removed element with one child goes 1, 2, 1, 0;
    // the end tag that brings the depth back to 0 is itself dropped, and copying resumes after it.
    if (skipping > 0) {
      if (token.kind == TokenKind::StartTag) ++skipping;
      if (token.kind == TokenKind::EndTag) --skipping;
      return true;
    }
    if (is_tag(token) && package::local_name(token.name) == local && test(token.raw)) {
      // An empty tag has no end tag to wait for. Setting the depth for it as well would swallow
      // what follows.
      if (token.kind == TokenKind::StartTag) skipping = 1;
      return true;
    }
    out += token.kind == TokenKind::EndTag ? end_tag(token.name) : std::string(token.raw);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return checked_text(std::move(out));
}

// `prefix` includes its colon: "x:" makes the element x:calcPr, in the same namespace as the
// workbook element, and an empty prefix makes plain calcPr.
util::Expected<void> insert_calc(std::string& out, std::string_view prefix) {
  out += '<';
  out += prefix;
  out += "calcPr fullCalcOnLoad=\"1\"/>";
  return {};
}

// Makes the spreadsheet application compute all formulas when it opens the file. The first pass
// looks for a calcPr element and for the place where one would belong; the second sets the
// attribute on an existing calcPr or inserts a new element.
util::Expected<std::string> recalculate_on_open(std::string_view workbook) {
  bool has_calc = false;
  std::string anchor;
  auto surveyed = each_token(workbook, [&](const Token& token) {
    if (!is_tag(token)) return true;
    const std::string_view local = package::local_name(token.name);
    if (local == "calcPr") has_calc = true;
    // The schema puts these elements before calcPr, in a fixed order, so the last one found is the
    // anchor. With sheets followed by definedNames, the new element goes after definedNames.
    if (local == "sheets" || local == "functionGroups" || local == "externalReferences" || local == "definedNames")
      anchor = local;
    return true;
  });
  if (!surveyed) return std::unexpected(surveyed.error());

  std::string out;
  out.reserve(workbook.size() + 64);
  // An existing calcPr counts as done, so none is inserted beside it.
  bool done = has_calc;
  std::string prefix;
  std::optional<util::Error> failure;
  auto written = each_token(workbook, [&](const Token& token) {
    const std::string_view local = package::local_name(token.name);
    if (token.kind == TokenKind::StartTag && local == "workbook") {
      // What stands before the local name: "x:workbook" has 10 characters and "workbook" has 8,
      // which leaves "x:".
      prefix = token.name.substr(0, token.name.size() - local.size());
      out += token.raw;
      return true;
    }
    if (is_tag(token) && local == "calcPr") {
      auto rebuilt = with_attr(token.raw, "fullCalcOnLoad", "1", std::nullopt);
      if (!rebuilt) {
        failure = util::Error(util::ErrorKind::io, "writing the workbook failed: " + rebuilt.error().sentence);
        return false;
      }
      out += *rebuilt;
      return true;
    }
    // The insertion waits for the anchor's end tag, or for its single empty tag; after the start
    // tag the new element would land inside the anchor.
    if (!done && local == anchor && (token.kind == TokenKind::EndTag || token.kind == TokenKind::EmptyTag)) {
      out += token.kind == TokenKind::EndTag ? end_tag(token.name) : std::string(token.raw);
      if (auto inserted = insert_calc(out, prefix); !inserted) {
        failure = inserted.error().with_lead_in("writing the workbook failed: ");
        return false;
      }
      done = true;
      return true;
    }
    out += token.kind == TokenKind::EndTag ? end_tag(token.name) : std::string(token.raw);
    return true;
  });
  if (!written) return std::unexpected(written.error());
  if (failure) return std::unexpected(*failure);
  return checked_text(std::move(out));
}

// ---- A cell edit of a workbook ----

util::Expected<std::string> patch_workbook(std::string_view bytes, std::string_view sheet,
                                           const std::vector<CellEdit>& edits) {
  auto patched = prepare_patch(bytes, sheet, edits);
  if (!patched) return std::unexpected(patched.error());
  return patched->bytes();
}

namespace {

// Counts code points rather than bytes, so 32,767 accented letters fit although they take more
// bytes in UTF-8. Only text values are measured here.
util::Expected<void> texts_fit(const std::vector<CellEdit>& edits) {
  for (const auto& edit : edits)
    if (const auto* text = std::get_if<NewValue::Text>(&edit.value.content);
        text && util::code_points(text->text) > kMaxCellText)
      return util::fail(util::ErrorKind::too_large, cell_name(edit.row, edit.column) +
                                                        " would hold more than Excel's " +
                                                        std::to_string(kMaxCellText) + " characters");
  return {};
}

}  // namespace

// Texts are measured before the package is opened, so an oversized one costs no parsing.
// patch_package measures them again because it can also be called on its own.
util::Expected<Patched> prepare_patch(std::string_view bytes, std::string_view sheet,
                                      const std::vector<CellEdit>& edits) {
  if (auto fit = texts_fit(edits); !fit) return std::unexpected(fit.error());
  auto opened = package::ZipPackage::open(bytes);
  if (!opened)
    return util::fail(util::ErrorKind::invalid_argument, "not an Excel workbook: " + opened.error().sentence);
  auto changes = patch_package(*opened, sheet, edits);
  if (!changes) return std::unexpected(changes.error());
  // The package is moved only now, after patch_package has finished reading from it; the result
  // then owns the package together with its changes.
  return Patched{std::move(*opened), std::move(changes->replacements), std::move(changes->removals)};
}

// Works out which parts change without writing anything: the changes are gathered in local maps
// and returned together at the end, so an error at any step leaves no partial result. The sheet's
// name leads to a relationship id, the id to a part, and that part is patched; then come the
// sheet's tables, the calculation chain and the workbook part.
util::Expected<PartChanges> patch_package(const package::ZipPackage& zip, std::string_view sheet,
                                          const std::vector<CellEdit>& edits) {
  if (auto fit = texts_fit(edits); !fit) return std::unexpected(fit.error());
  auto workbook = read_workbook_part(zip);
  if (!workbook) return std::unexpected(workbook.error());
  auto workbook_rels = read_part(zip, "xl/_rels/workbook.xml.rels");
  if (!workbook_rels) return std::unexpected(workbook_rels.error());
  if (!*workbook_rels) return util::fail(util::ErrorKind::io, "the workbook's relationships are missing");
  // Targets are relative to the folder of xl/workbook.xml, hence the base "xl".
  auto links = relationships(**workbook_rels, "xl");
  if (!links) return std::unexpected(links.error());
  auto sheets = workbook_sheets(*workbook);
  if (!sheets) return std::unexpected(sheets.error());

  const std::string quoted = util::quoted_text(sheet);
  // The name has to match exactly, upper and lower case included; otherwise the error lists the
  // names there are.
  const auto entry = std::find_if(sheets->begin(), sheets->end(), [&](const SheetEntry& s) { return s.name == sheet; });
  if (entry == sheets->end()) {
    std::string list;
    for (const auto& s : *sheets) list += (list.empty() ? "" : ", ") + util::quoted_text(s.name);
    return util::fail(util::ErrorKind::not_found, "no sheet named " + quoted + "; the sheets are [" + list + "]");
  }
  const auto link =
      std::find_if(links->begin(), links->end(), [&](const Relationship& r) { return r.id == entry->relationship_id; });
  if (link == links->end())
    return util::fail(util::ErrorKind::io, "the workbook does not say where sheet " + quoted + " is");
  // Only the end of the type is compared, since its namespace differs between the transitional and
  // strict forms of the format.
  if (!ends_with(link->type, "/worksheet"))
    return util::fail(util::ErrorKind::invalid_argument,
                      quoted + " is not a worksheet (it may be a chart sheet), so it has no cells");
  const std::string sheet_part = link->part;
  auto sheet_text = read_part(zip, sheet_part);
  if (!sheet_text) return std::unexpected(sheet_text.error());
  if (!*sheet_text) return util::fail(util::ErrorKind::io, "the part for sheet " + quoted + " is missing");

  SheetEdits grouped;
  // Of several edits of one cell, the last in the list stays.
  for (const auto& edit : edits) grouped[edit.row].insert_or_assign(edit.column, edit.value);
  Replacements replacements;
  auto patched = patch_sheet(**sheet_text, grouped);
  if (!patched) return std::unexpected(patched.error());
  replacements[sheet_part] = std::move(*patched);
  sheet_text->reset();  // the old sheet text is not needed any more; a big one weighs

  // Tables whose header cells were edited follow their new headers.
  auto sheet_rels = read_part(zip, rels_path(sheet_part));
  if (!sheet_rels) return std::unexpected(sheet_rels.error());
  // A sheet without a relationships part has no tables, so only the sheet itself changes.
  if (*sheet_rels) {
    auto sheet_links = relationships(**sheet_rels, dir_of(sheet_part));
    if (!sheet_links) return std::unexpected(sheet_links.error());
    std::vector<TableEntry> tables;
    for (const auto& r : *sheet_links) {
      if (!ends_with(r.type, "/table")) continue;
      auto part = read_part(zip, r.part);
      if (!part) return std::unexpected(part.error());
      if (!*part) continue;
      auto shape = table_shape(**part);
      if (!shape) return std::unexpected(shape.error());
      if (*shape) tables.push_back({r.part, (*shape)->area, (*shape)->header_rows});
    }
    auto renames = table_renames(tables, edits);
    if (!renames) return std::unexpected(renames.error());
    // Holds the old names, since those are what formulas may refer to. A header rewritten with the
    // same name, or with a change of case alone ("total" to "Total"), is not collected and so
    // cannot cause the refusal below.
    std::vector<std::string> renamed_columns;
    for (const auto& [part_name, names] : *renames) {
      auto part = read_part(zip, part_name);
      if (!part) return std::unexpected(part.error());
      if (!*part) continue;
      auto columns = table_column_names(**part);
      if (!columns) return std::unexpected(columns.error());
      for (const auto& [offset, name] : names)
        if (offset < columns->size() && util::to_lower((*columns)[offset]) != util::to_lower(name))
          renamed_columns.push_back((*columns)[offset]);
    }
    // Formulas name a column by its name, so a column they name keeps it: the spreadsheet application
    // rewrites every such formula when a header changes, and a rename here would leave them broken.
    if (!renamed_columns.empty()) {
      auto named = references::named_column(zip, renamed_columns);
      if (!named) return std::unexpected(named.error());
      if (*named)
        return util::fail(util::ErrorKind::invalid_argument,
                          "formulas or names in this workbook refer to the table column " + util::quoted_text(**named) +
                              " by name; renaming it here would break them. Rename it in Excel, which updates them");
    }
    // Goes over all renames, including those that change only the case, which the check above
    // leaves out, so the names in the table part match the header cells.
    for (const auto& [part_name, names] : *renames) {
      auto part = read_part(zip, part_name);
      if (!part) return std::unexpected(part.error());
      if (!*part) continue;
      auto renamed = rename_table_columns(**part, names);
      if (!renamed) return std::unexpected(renamed.error());
      replacements[part_name] = std::move(*renamed);
    }
  }

  // The calculation chain lists formula cells in their last order of calculation; after an edit it may
  // name cells that no longer hold formulas, which Excel reports as a damaged file, so it goes.
  std::vector<std::string> removals;
  const auto chain =
      std::find_if(links->begin(), links->end(), [](const Relationship& r) { return ends_with(r.type, "/calcChain"); });
  if (chain != links->end()) {
    const std::string chain_part = chain->part;
    removals.push_back(chain_part);
    // The chain is mentioned in the workbook's relationships and in the content types as well, and
    // both mentions have to go with the part or they would point at nothing. Targets are compared
    // after resolving, so "calcChain.xml" and "/xl/calcChain.xml" are both recognised.
    auto rels = remove_elements(**workbook_rels, "Relationship", [&](std::string_view tag) {
      const auto target = attr(tag, "Target");
      return target && resolve_part("xl", *target) == chain_part;
    });
    if (!rels) return std::unexpected(rels.error());
    replacements["xl/_rels/workbook.xml.rels"] = std::move(*rels);
    auto types = read_part(zip, "[Content_Types].xml");
    if (!types) return std::unexpected(types.error());
    if (*types) {
      // Content types name a part from the root with a leading slash, while part names here have
      // none, so one is added for the comparison.
      auto kept = remove_elements(**types, "Override",
                                  [&](std::string_view tag) { return attr(tag, "PartName") == "/" + chain_part; });
      if (!kept) return std::unexpected(kept.error());
      replacements["[Content_Types].xml"] = std::move(*kept);
    }
  }

  // Formulas elsewhere may still store results computed from the old cell values, so this is done
  // for every patch, whether or not there was a chain.
  auto recalculating = recalculate_on_open(*workbook);
  if (!recalculating) return std::unexpected(recalculating.error());
  replacements["xl/workbook.xml"] = std::move(*recalculating);

  return PartChanges{std::move(replacements), std::move(removals)};
}

}  // namespace local_edit::xlsx_patch
