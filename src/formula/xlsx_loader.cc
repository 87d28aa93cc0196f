/*
 * Turns the bytes of a zipped spreadsheet package into a Workbook. Each XML part is streamed
 * through expat into small lambdas, which gather state in local variables and in the Loader's
 * members, so no document tree is ever built. Relationship parts lead from the package root to the
 * workbook part, and from there to shared strings, styles, worksheets and tables. The order
 * matters: the sheet list and the date system, then the shared strings, must be known before the
 * worksheets, because cell values are resolved as each cell closes. Defined names are added last,
 * and the first error from any step ends the load with a message.
 */
#include "formula/xlsx_loader.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>

#include "formula/number_format.h"

namespace formula {

namespace {

// Deleter that closes the archive without writing anything back, which suits one opened read-only.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ParserFreer {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Elements and attributes are recognised by local name, whatever prefix a writer chose for them.
std::string_view local_name(const XML_Char* name) {
  // The parser is created without namespace processing, so names arrive with their prefix: "x:row"
  // becomes "row", and "row" stays as it is.
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expat passes attributes as alternating names and values, ended by a null pointer, hence the step
// of two. The first match wins and null means absent. The returned text belongs to expat and lasts
// only for the current callback, so callers copy what they keep. Because prefixes are ignored,
// "id" finds "r:id", yet not "sheetId".
const char* attribute(const XML_Char** attrs, std::string_view wanted) {
  for (size_t i = 0; attrs[i]; i += 2)
    if (local_name(attrs[i]) == wanted) return attrs[i + 1];
  return nullptr;
}

// Handlers for one pass over a part; an unset one is skipped. The struct's address is expat's user
// data, so it must stay in place while parse_part runs.
struct XmlEvents {
  std::function<void(std::string_view, const XML_Char**)> start;
  std::function<void(std::string_view)> end;
  std::function<void(std::string_view)> text;
  // Set by parse_part so that on_doctype can stop the parser; it is meaningful only while that
  // call is running.
  XML_Parser parser = nullptr;
  bool refused_doctype = false;
};

extern "C" {
static void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* ev = static_cast<XmlEvents*>(data);
  if (ev->start) ev->start(local_name(name), attrs);
}
static void on_end(void* data, const XML_Char* name) {
  auto* ev = static_cast<XmlEvents*>(data);
  if (ev->end) ev->end(local_name(name));
}
// Expat gives text without a terminating NUL and may split one run over several calls. Handlers
// therefore append to their buffers and never assign.
static void on_text(void* data, const XML_Char* s, int len) {
  auto* ev = static_cast<XmlEvents*>(data);
  if (ev->text) ev->text(std::string_view(s, static_cast<size_t>(len)));
}
static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Package parts never carry a document type; one that does is refused rather than interpreted.
  auto* ev = static_cast<XmlEvents*>(data);
  ev->refused_doctype = true;
  // XML_FALSE makes the stop final rather than resumable, so the running XML_Parse call returns an
  // error.
  XML_StopParser(ev->parser, XML_FALSE);
}
}

// Streams one part of the package through expat. A part that declares a DTD is refused.
std::expected<bool, std::string> parse_part(zip_t* archive, const std::string& name, XmlEvents& events) {
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  // A missing part is not an error here but the value false. Optional parts can thus be skipped by
  // callers, while read_worksheet turns false into a failure.
  if (index < 0) return false;
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::unexpected("the part " + name + " cannot be opened: " + zip_strerror(archive));
  std::unique_ptr<XML_ParserStruct, ParserFreer> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::unexpected(std::string("out of memory"));
  events.parser = parser.get();
  events.refused_doctype = false;
  XML_SetUserData(parser.get(), &events);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // Keeps expat from expanding parameter entities or reading an external DTD subset.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  std::vector<char> buffer(1 << 16);
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected("the part " + name + " cannot be read: " + zip_file_strerror(file.get()));
    // A read of zero bytes marks the end. XML_Parse is still called once more with the final flag,
    // as only then can expat report a document that was cut short.
    const bool last = n == 0;
    const auto status = XML_Parse(parser.get(), buffer.data(), static_cast<int>(n), last);
    // Tested before the status, because stopping the parser also yields XML_STATUS_ERROR and would
    // otherwise be reported as malformed XML.
    if (events.refused_doctype) return std::unexpected("the part " + name + " declares a document type");
    if (status == XML_STATUS_ERROR)
      return std::unexpected("the part " + name + " is not well-formed XML: " +
                             XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
    if (last) break;
  }
  return true;
}

std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash);
}

// Gives the name of the part that lists another part's relationships: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels", and the empty name, standing for the package itself, gives
// "_rels/.rels".
std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

// A relationship target resolved against the folder of its source part.
std::string resolve_target(const std::string& base_folder, std::string target) {
  // A leading slash means the target counts from the package root. ZIP entry names have no such
  // slash, so it is dropped.
  if (target.starts_with("/")) return target.substr(1);
  std::vector<std::string> parts;
  // Base "xl/worksheets" with target "../tables/table1.xml" makes the path
  // "xl/worksheets/../tables/table1.xml". The ".." removes "worksheets", leaving
  // "xl/tables/table1.xml".
  std::string path = base_folder.empty() ? target : base_folder + "/" + target;
  size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(start, slash - start);
    if (segment == "..") {
      // A ".." at the root has nothing left to remove and is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!segment.empty() && segment != ".") {
      parts.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Upper bound for one array formula's area, since read_worksheet creates a cell for each position
// in it.
constexpr std::int64_t max_array_formula_cells = 1'000'000;

struct Relationship {
  std::string type, target;
};

// Maps relationship ids to targets already resolved to entry names in the archive. A part without
// a relationships part yields an empty map, not an error.
std::expected<std::map<std::string, Relationship>, std::string> read_relationships(zip_t* archive,
                                                                                     const std::string& part) {
  std::map<std::string, Relationship> rels;
  XmlEvents ev;
  const std::string base = folder_of(part);
  ev.start = [&](std::string_view name, const XML_Char** attrs) {
    if (name != "Relationship") return;
    const char* id = attribute(attrs, "Id");
    const char* type = attribute(attrs, "Type");
    const char* target = attribute(attrs, "Target");
    const char* mode = attribute(attrs, "TargetMode");
    // Incomplete entries and external targets are left out, so a later lookup of their id finds
    // nothing.
    if (!id || !type || !target || (mode && std::strcmp(mode, "External") == 0)) return;
    rels[id] = Relationship{type, resolve_target(base, target)};
  };
  auto ok = parse_part(archive, rels_of(part), ev);
  if (!ok) return std::unexpected(ok.error());
  return rels;
}

// Compares only the end of the type URI, because the transitional and strict forms of the format
// use different prefixes before the same last segment.
bool type_is(const Relationship& r, std::string_view suffix) { return r.type.ends_with(suffix); }

// One sheet as listed in the workbook part. Entries without a worksheet part stay in the list, as
// add_defined_names needs the positions of all sheets.
struct SheetEntry {
  std::string name;
  std::string part;  // empty for sheets that are not worksheets
};

// A defined name kept as raw text until the worksheets have been read.
struct PendingName {
  std::string name;
  std::optional<std::uint32_t> local_sheet_position;  // position among all sheets of the workbook
  std::string text;
};

// Holds the state of a single load. run may be called once, since it moves the finished workbook
// out. The archive is borrowed and must outlive the loader.
class Loader {
 public:
  explicit Loader(zip_t* archive) : archive_(archive), wb_(std::make_unique<Workbook>()) {}

  std::expected<std::unique_ptr<Workbook>, std::string> run() {
    auto root_rels = read_relationships(archive_, "");
    if (!root_rels) return std::unexpected(root_rels.error());
    // Used when the root relationships name no office document.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : *root_rels)
      if (type_is(rel, "/officeDocument")) workbook_part = rel.target;
    if (zip_name_locate(archive_, workbook_part.c_str(), 0) < 0)
      return std::unexpected("it has no workbook part " + workbook_part);
    auto rels = read_relationships(archive_, workbook_part);
    if (!rels) return std::unexpected(rels.error());
    if (auto r = read_workbook(workbook_part, *rels); !r) return std::unexpected(r.error());
    for (const auto& [id, rel] : *rels) {
      if (type_is(rel, "/sharedStrings")) {
        if (auto r = read_shared_strings(rel.target); !r) return std::unexpected(r.error());
      } else if (type_is(rel, "/styles")) {
        if (auto r = read_styles(rel.target); !r) return std::unexpected(r.error());
      }
    }
    // Counts worksheets only, in the same order in which read_workbook pushed them to wb_->sheets,
    // so the index always picks the matching Sheet.
    std::uint32_t index = 0;
    for (const auto& entry : sheet_entries_) {
      if (entry.part.empty()) continue;
      if (auto r = read_worksheet(index, entry.part); !r) return std::unexpected(r.error());
      ++index;
    }
    add_defined_names();
    return std::move(wb_);
  }

 private:
  std::expected<void, std::string> read_workbook(const std::string& part,
                                                 const std::map<std::string, Relationship>& rels) {
    XmlEvents ev;
    PendingName* current_name = nullptr;
    ev.start = [&](std::string_view name, const XML_Char** attrs) {
      if (name == "workbookPr") {
        const char* d = attribute(attrs, "date1904");
        // An absent attribute means false, the 1900 date system.
        wb_->date1904 = d && (std::strcmp(d, "1") == 0 || std::strcmp(d, "true") == 0);
      } else if (name == "sheet") {
        SheetEntry entry;
        if (const char* n = attribute(attrs, "name")) entry.name = n;
        if (const char* id = attribute(attrs, "id")) {
          const auto it = rels.find(id);
          // A sheet whose id is unknown or leads to something other than a worksheet keeps an
          // empty part.
          if (it != rels.end() && type_is(it->second, "/worksheet")) entry.part = it->second.target;
        }
        sheet_entries_.push_back(std::move(entry));
      } else if (name == "definedName") {
        PendingName n;
        if (const char* v = attribute(attrs, "name")) n.name = v;
        if (const char* v = attribute(attrs, "localSheetId")) n.local_sheet_position = static_cast<std::uint32_t>(std::atoi(v));
        names_.push_back(std::move(n));
        // Points into names_, which may move its elements when it grows. That is fine here because
        // the pointer is cleared at the end tag, before the next name is pushed.
        current_name = &names_.back();
      }
    };
    ev.end = [&](std::string_view name) {
      if (name == "definedName") current_name = nullptr;
    };
    ev.text = [&](std::string_view s) {
      if (current_name) current_name->text += s;
    };
    auto ok = parse_part(archive_, part, ev);
    if (!ok) return std::unexpected(ok.error());
    // The Sheet objects are created before any worksheet is read, so formulas on the first sheet
    // are parsed with all sheets already in the workbook.
    for (const auto& entry : sheet_entries_) {
      if (entry.part.empty()) continue;
      Sheet sheet;
      sheet.name = entry.name;
      wb_->sheets.push_back(std::move(sheet));
    }
    return {};
  }

  // Cells refer to shared strings by position, so each "si" element adds exactly one entry, even
  // when its text is empty.
  std::expected<void, std::string> read_shared_strings(const std::string& part) {
    XmlEvents ev;
    int depth_rph = 0;
    bool in_t = false, in_si = false;
    std::string current;
    ev.start = [&](std::string_view name, const XML_Char**) {
      if (name == "si") in_si = true, current.clear();
      else if (name == "rPh") ++depth_rph;
      else if (name == "t") in_t = true;
    };
    ev.end = [&](std::string_view name) {
      if (name == "si") {
        in_si = false;
        shared_strings_.push_back(std::move(current));
        current.clear();
      } else if (name == "rPh") --depth_rph;
      else if (name == "t") in_t = false;
    };
    ev.text = [&](std::string_view s) {
      // Rich text splits a string into runs, each with its own "t", and these are joined: "Net "
      // and "total" give "Net total". Text inside "rPh" is a phonetic reading aid, not part of the
      // value, and is left out.
      if (in_si && in_t && depth_rph == 0) current += s;
    };
    auto ok = parse_part(archive_, part, ev);
    if (!ok) return std::unexpected(ok.error());
    return {};
  }

  // Builds cell_formats, the list that a cell's style number refers to.
  std::expected<void, std::string> read_styles(const std::string& part) {
    XmlEvents ev;
    std::unordered_map<int, std::string> custom;
    std::vector<int> xf_formats;
    bool in_cell_xfs = false;
    ev.start = [&](std::string_view name, const XML_Char** attrs) {
      if (name == "numFmt") {
        const char* id = attribute(attrs, "numFmtId");
        const char* code = attribute(attrs, "formatCode");
        if (id && code) custom[std::atoi(id)] = code;
      } else if (name == "cellXfs") {
        in_cell_xfs = true;
      } else if (name == "xf" && in_cell_xfs) {
        const char* id = attribute(attrs, "numFmtId");
        xf_formats.push_back(id ? std::atoi(id) : 0);
      }
    };
    ev.end = [&](std::string_view name) {
      if (name == "cellXfs") in_cell_xfs = false;
    };
    auto ok = parse_part(archive_, part, ev);
    if (!ok) return std::unexpected(ok.error());
    wb_->cell_formats.clear();
    // Format ids are resolved after the whole part is read, so it does not matter whether a custom
    // format precedes its use. A custom code wins over the built-in one with the same id.
    for (int id : xf_formats) {
      const auto it = custom.find(id);
      wb_->cell_formats.push_back(it != custom.end() ? it->second : std::string(builtin_format_code(id)));
    }
    // Keeps an entry for style 0, which cells without a style attribute use.
    if (wb_->cell_formats.empty()) wb_->cell_formats.push_back("General");
    return {};
  }

  // Always returns a Formula. If the text does not parse, the result is flagged and carries its
  // source text, so one bad formula does not stop the load.
  std::shared_ptr<const Formula> parse_cell_formula(const std::string& text, bool is_array, const Area& area,
                                                    bool spills = false) {
    auto f = std::make_shared<Formula>();
    f->is_array = is_array;
    f->spills = spills;
    f->array_area = area;
    auto parsed = parse_formula(text, wb_->parse_context());
    if (parsed) f->root = std::move(*parsed);
    else f->parse_failed = true, f->source = text;
    return f;
  }

  // A plain formula filled down or across without the shared-formula markup: the first cell's tree serves
  // the others too, moved by their offset, so that a big sheet holds few trees.
  void set_plain_formula(Cell& cell, std::uint32_t sheet_index, std::int32_t row, std::int32_t col,
                         const std::string& text) {
    // The sheet number keeps formulas of different sheets apart. The letter after it ends the
    // number, so sheets 1 and 12 cannot collide, and separates text keys ("t") from tree keys
    // ("p").
    const std::string prefix = std::to_string(sheet_index);
    std::string key;
    // The cheap route: a key made from the text and the cell position can find an earlier tree
    // without parsing at all.
    if (auto quick = relative_text_key(text, row, col)) {
      key = prefix + "t" + *quick;
      if (reuse_filled(cell, key, row, col)) return;
    }
    auto parsed = parse_formula(text, wb_->parse_context());
    // A failed parse is not entered in filled_, so each such cell holds its own source text.
    if (!parsed) {
      auto f = std::make_shared<Formula>();
      f->parse_failed = true;
      f->source = text;
      cell.formula = std::move(f);
      return;
    }
    // Without a text key the formula had to be parsed first. If its tree matches an earlier one,
    // the new tree is dropped and the earlier one shared.
    if (key.empty()) {
      key = prefix + "p" + formula_key(*parsed, row, col);
      if (reuse_filled(cell, key, row, col)) return;
    }
    auto f = std::make_shared<Formula>();
    f->root = std::move(*parsed);
    cell.formula = f;
    filled_.emplace(std::move(key), Anchored{std::move(f), row, col});
  }

  // Offsets are counted from the cell that first held the formula: with the first at C2, a match
  // at C5 gets row_offset 3 and col_offset 0. The cell is left untouched when the key is unknown.
  bool reuse_filled(Cell& cell, const std::string& key, std::int32_t row, std::int32_t col) {
    const auto it = filled_.find(key);
    if (it == filled_.end()) return false;
    cell.formula = it->second.formula;
    cell.row_offset = row - it->second.row;
    cell.col_offset = col - it->second.col;
    return true;
  }

  // Fills one sheet from its part. Start and text events only collect the pieces of a cell; the
  // cell is built at its end tag, when type, value and formula are all known.
  std::expected<void, std::string> read_worksheet(std::uint32_t sheet_index, const std::string& part) {
    Sheet& sheet = wb_->sheets[sheet_index];
    struct SharedFormula {
      std::shared_ptr<const Formula> formula;
      std::int32_t row, col;
    };
    // Shared formula ids are local to a worksheet, so this map starts empty for each one.
    std::unordered_map<std::string, SharedFormula> shared;
    std::vector<Area> array_areas;

    std::int32_t row = 0, col = 0;
    // The cell being read.
    std::string type, value_text, formula_text, formula_type, formula_ref, formula_si;
    bool in_cell = false, in_v = false, in_f = false, in_is_t = false, has_f = false, has_v = false;
    bool dynamic_array = false;  // the cell carries metadata, as a spilling formula's anchor does
    std::uint32_t style = 0;
    int rph = 0;

    XmlEvents ev;
    ev.start = [&](std::string_view name, const XML_Char** attrs) {
      if (name == "row") {
        const char* r = attribute(attrs, "r");
        // The row number is optional; without it the row follows the previous one.
        row = r ? std::atoi(r) : row + 1;
        col = 0;
        const char* hidden = attribute(attrs, "hidden");
        if (hidden && (std::strcmp(hidden, "1") == 0 || std::strcmp(hidden, "true") == 0))
          sheet.hidden_rows.push_back(row);
      } else if (name == "c") {
        in_cell = true;
        // All per-cell state is reset here, or a cell without a value or formula would inherit
        // that of the cell before it.
        has_f = has_v = false;
        type.clear(), value_text.clear(), formula_text.clear(), formula_type.clear(), formula_ref.clear(),
            formula_si.clear();
        const char* r = attribute(attrs, "r");
        if (r) {
          if (auto c = parse_cell_name(r)) {
            row = c->row;
            col = c->col;
          } else {
            // A cell with a missing or unreadable reference takes the next column: after C5 it
            // becomes D5.
            ++col;
          }
        } else {
          ++col;
        }
        const char* t = attribute(attrs, "t");
        // Cells without a type hold numbers.
        type = t ? t : "n";
        dynamic_array = attribute(attrs, "cm") != nullptr;
        const char* s = attribute(attrs, "s");
        style = s ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 0;
      } else if (!in_cell) {
        if (name == "dimension") reserve_for(sheet, attribute(attrs, "ref"));
        if (name == "tablePart") {
          if (const char* id = attribute(attrs, "id")) table_ids_.push_back(id);
        }
      } else if (name == "v") {
        in_v = true;
        has_v = true;
      } else if (name == "f") {
        in_f = true;
        has_f = true;
        if (const char* t = attribute(attrs, "t")) formula_type = t;
        if (const char* r = attribute(attrs, "ref")) formula_ref = r;
        if (const char* si = attribute(attrs, "si")) formula_si = si;
      } else if (name == "rPh") {
        ++rph;
      } else if (name == "t") {
        in_is_t = true;
      }
    };
    ev.text = [&](std::string_view s) {
      if (in_v) value_text += s;
      else if (in_f) formula_text += s;
      else if (in_is_t && rph == 0) value_text += s;
    };
    ev.end = [&](std::string_view name) {
      if (name == "v") in_v = false;
      else if (name == "f") in_f = false;
      else if (name == "t") in_is_t = false;
      else if (name == "rPh") --rph;
      else if (name == "c") {
        in_cell = false;
        // Rows and columns count from 1. Cells outside the grid are dropped before anything is
        // stored.
        if (row < 1 || row > max_rows || col < 1 || col > max_cols) return;
        Value value = Blank{};
        // Inline strings keep their text in "t" elements instead of "v", so they count as having a
        // value even without a "v".
        const bool has_value = has_v || type == "inlineStr";
        if (has_value) {
          if (type == "s") {
            const auto i = std::strtoul(value_text.c_str(), nullptr, 10);
            // An index past the end of the shared strings gives an empty string.
            value = i < shared_strings_.size() ? Value(shared_strings_[i]) : Value(std::string());
          } else if (type == "str" || type == "inlineStr") {
            value = value_text;
          } else if (type == "b") {
            value = value_text == "1" || value_text == "true";
          } else if (type == "e") {
            // Error text that is not recognised becomes NA, so the cell still holds an error.
            value = error_from_text(value_text).value_or(ErrorKind::NA);
          } else if (type == "d") {
            value = parse_number_text(value_text, wb_->date1904).value_or(0.0);
          } else if (!value_text.empty()) {
            char* end = nullptr;
            const double d = std::strtod(value_text.c_str(), &end);
            // The number must take up the whole text: "12.5" becomes a number, while "12abc" is
            // kept as text.
            value = (end && *end == '\0') ? Value(d) : Value(value_text);
          }
        }
        // A blank cell is stored only if it has a formula or a style other than 0, which keeps
        // sparse sheets small.
        if (!has_f && is_blank(value) && style == 0) return;
        Cell& cell = sheet.append(row, col);
        cell.value = std::move(value);
        cell.style = style;
        if (!has_f) return;
        // Records that the file supplied a value next to the formula, so a stored result can be
        // told from none.
        cell.has_result = has_value;
        if (formula_type == "shared" && !formula_si.empty()) {
          auto it = shared.find(formula_si);
          // The first cell of a group, or one bringing its own text, sets the tree that later
          // cells with the same id use. With that cell at B2, one at D3 gets row_offset 1 and
          // col_offset 2.
          if (it == shared.end() || !formula_text.empty()) {
            auto f = parse_cell_formula(formula_text, false, Area{});
            shared[formula_si] = SharedFormula{f, row, col};
            cell.formula = std::move(f);
          } else {
            cell.formula = it->second.formula;
            cell.row_offset = row - it->second.row;
            cell.col_offset = col - it->second.col;
          }
        } else if (formula_type == "array") {
          // Falls back to the cell itself when the reference cannot be read.
          Area area{sheet_index, row, col, row, col};
          const auto colon = formula_ref.find(':');
          auto a = parse_cell_name(formula_ref.substr(0, colon));
          auto b = colon == std::string::npos ? a : parse_cell_name(formula_ref.substr(colon + 1));
          if (a && b) area = Area{sheet_index, a->row, a->col, b->row, b->col};
          // The product is computed in 64 bits: 100,000 rows by 100,000 columns is 10,000,000,000,
          // which does not fit in 32. Reversed references give an area with no rows or columns and
          // are refused too.
          if (static_cast<std::int64_t>(area.rows()) * area.cols() > max_array_formula_cells || area.rows() < 1 ||
              area.cols() < 1) {
            // Filling an area this large would take the memory of millions of cells: not worked out.
            auto f = std::make_shared<Formula>();
            f->parse_failed = true;
            f->source = formula_text;
            cell.formula = std::move(f);
          } else {
            cell.formula = parse_cell_formula(formula_text, true, area, dynamic_array);
            // Filled only after the part has been read, because other cells of the area may still
            // follow with values of their own.
            array_areas.push_back(area);
          }
        } else if (formula_type == "dataTable") {
          // What-if data tables are recalculated by the application's own machinery; not here.
          auto f = std::make_shared<Formula>();
          f->root.kind = NodeKind::Error;
          f->root.error = ErrorKind::NotImplemented;
          cell.formula = std::move(f);
        } else {
          set_plain_formula(cell, sheet_index, row, col, formula_text);
        }
      }
    };
    auto ok = parse_part(archive_, part, ev);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected("the part " + part + " is missing");
    std::sort(sheet.hidden_rows.begin(), sheet.hidden_rows.end());
    // Every cell of an array formula's area exists, so that evaluation can fill it in place.
    for (const auto& area : array_areas) {
      for (std::int32_t r = area.top; r <= area.bottom; ++r)
        for (std::int32_t c = area.left; c <= area.right; ++c) {
          Cell& member = sheet.obtain(r, c);
          // The top left cell holds the formula; the others point back to it. For B2:B4, cells B3
          // and B4 get array_row 2 and array_col 2.
          if (r != area.top || c != area.left) {
            member.array_row = area.top;
            member.array_col = area.left;
          }
        }
    }
    // The sheet names its tables only by relationship id, so its relationships are read just when
    // there are some.
    if (!table_ids_.empty()) {
      auto rels = read_relationships(archive_, part);
      if (!rels) return std::unexpected(rels.error());
      for (const auto& id : table_ids_) {
        const auto it = rels->find(id);
        if (it == rels->end() || !type_is(it->second, "/table")) continue;
        if (auto r = read_table(sheet_index, it->second.target); !r) return std::unexpected(r.error());
      }
      // The list is a member shared by all worksheets; left full, its ids would be looked up again
      // in the next sheet's relationships.
      table_ids_.clear();
    }
    return {};
  }

  // Room for the cells that the sheet's declared dimension promises, so columns do not grow step by step.
  static void reserve_for(Sheet& sheet, const char* ref) {
    if (!ref) return;
    std::string_view r(ref);
    const auto colon = r.find(':');
    if (colon == std::string_view::npos) return;
    auto a = parse_cell_name(r.substr(0, colon));
    auto b = parse_cell_name(r.substr(colon + 1));
    if (!a || !b || b->row < a->row || b->col < a->col) return;
    const std::int64_t rows = b->row - a->row + 1, cols = b->col - a->col + 1;
    // The dimension is only a hint from the file, so a very large one must not cause a huge
    // allocation. Without the reservation the columns simply grow as cells arrive.
    if (rows * cols > 4'000'000) return;
    // Columns are stored from index 0, so column c sits at c - 1. For B2:D10 there are four
    // columns, and B to D each get room for nine rows.
    sheet.columns.resize(static_cast<size_t>(b->col));
    for (std::int32_t c = a->col; c <= b->col; ++c) {
      sheet.columns[static_cast<size_t>(c - 1)].rows.reserve(static_cast<size_t>(rows));
      sheet.columns[static_cast<size_t>(c - 1)].cells.reserve(static_cast<size_t>(rows));
    }
  }

  // Adds a table to the workbook only if it has a name and a readable area; otherwise, or if its
  // part is absent, it is skipped without an error.
  std::expected<void, std::string> read_table(std::uint32_t sheet_index, const std::string& part) {
    Table table;
    table.sheet = sheet_index;
    bool valid = false;
    XmlEvents ev;
    ev.start = [&](std::string_view name, const XML_Char** attrs) {
      if (name == "table") {
        const char* display = attribute(attrs, "displayName");
        const char* plain = attribute(attrs, "name");
        table.name = display ? display : (plain ? plain : "");
        // Without these attributes the defaults of Table stay in force.
        if (const char* h = attribute(attrs, "headerRowCount")) table.header_rows = std::atoi(h);
        if (const char* t = attribute(attrs, "totalsRowCount")) table.totals_rows = std::atoi(t);
        if (const char* ref = attribute(attrs, "ref")) {
          std::string_view r(ref);
          const auto colon = r.find(':');
          auto a = parse_cell_name(r.substr(0, colon));
          // A reference without a colon is a table of one cell.
          auto b = colon == std::string_view::npos ? a : parse_cell_name(r.substr(colon + 1));
          if (a && b) {
            table.area = Area{sheet_index, a->row, a->col, b->row, b->col};
            valid = true;
          }
        }
      } else if (name == "tableColumn") {
        const char* n = attribute(attrs, "name");
        table.columns.push_back(n ? n : "");
      }
    };
    auto ok = parse_part(archive_, part, ev);
    if (!ok) return std::unexpected(ok.error());
    if (valid && !table.name.empty()) wb_->tables.push_back(std::move(table));
    return {};
  }

  void add_defined_names() {
    // localSheetId counts every sheet of the workbook; the engine's list holds the worksheets only.
    std::vector<std::optional<std::uint32_t>> worksheet_of_position;
    std::uint32_t next = 0;
    for (const auto& entry : sheet_entries_)
      worksheet_of_position.push_back(entry.part.empty() ? std::nullopt : std::optional<std::uint32_t>(next++));
    for (auto& n : names_) {
      DefinedName d;
      d.name = n.name;
      if (n.local_sheet_position) {
        // A name local to a sheet that is not a worksheet, or to a position that does not exist,
        // is dropped. A negative id turns into a very large unsigned number and fails the range
        // check as well.
        if (*n.local_sheet_position >= worksheet_of_position.size() ||
            !worksheet_of_position[*n.local_sheet_position])
          continue;
        d.sheet = worksheet_of_position[*n.local_sheet_position];
      }
      d.formula = parse_cell_formula(n.text, false, Area{});
      wb_->names.push_back(std::move(d));
    }
  }

  // A formula tree with the cell it was parsed for, from which the offsets of later cells are
  // measured.
  struct Anchored {
    std::shared_ptr<const Formula> formula;
    std::int32_t row, col;
  };

  zip_t* archive_;
  std::unique_ptr<Workbook> wb_;
  // Plain formulas seen so far in the whole workbook, by the keys that set_plain_formula builds.
  std::unordered_map<std::string, Anchored> filled_;
  std::vector<SheetEntry> sheet_entries_;
  std::vector<PendingName> names_;
  std::vector<std::string> shared_strings_;
  std::vector<std::string> table_ids_;
};

}  // namespace

// Works directly on the caller's bytes, which must stay valid until it returns.
std::expected<std::unique_ptr<Workbook>, std::string> load_xlsx_workbook(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The zero tells libzip not to free the buffer, which remains the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("not a ZIP package: " + message);
  }
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // Opening takes over the source only when it succeeds; after a failure it must be freed here.
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected("not a ZIP package: " + message);
  }
  zip_error_fini(&error);
  // The workbook is complete before the archive closes, as the loader reads from it until run
  // returns.
  return Loader(archive.get()).run();
}

}  // namespace formula
