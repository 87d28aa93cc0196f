// One reading of a worksheet, checked end to end: a worksheet part is read by the spreadsheet reader,
// edited through the cell patch of the workbook and read again, and the reader must then show exactly the
// edit, every other cell as it was; every part of the edited package must be well-formed XML in which every
// prefix is declared. A refused edit is an answer too. `crafted_sheet` turns any bytes into a worksheet of
// the forms writers produce and the format allows or forbids (prefixes, namespaces, rows and cells without
// `r`, numbered twice or out of order, foreign elements, comments, CDATA, references) with a few edits;
// the table test of crafted sheets and the fuzz target of the patch share both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_edit/xlsx_patch.h"
#include "package/xml_tokens.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/workbook_bytes.h"

namespace test_support {

inline constexpr std::string_view kSheetNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kStrictSheetNamespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// A workbook whose one sheet, "Sheet1", is the given worksheet part.
inline std::string one_sheet_workbook(std::string_view part) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  return zip_bytes({
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type=")" +
           rel + R"(/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" +
                              std::string(kSheetNamespace) + "\" xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type=")" +
           rel + R"(/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::string(part)},
  });
}

// A cell as the reader shows it: its value with its kind ("n:2.5", "s:text", "b:true", "e:#N/A") and its
// formula text, either possibly empty.
struct ReadCell {
  std::string value;
  std::string formula;
  bool operator==(const ReadCell&) const = default;
};
// (row, column), both from 1 -> the cell.
using SheetReading = std::map<std::pair<std::uint32_t, std::uint32_t>, ReadCell>;

inline std::string shown_value(const spreadsheet::Value& value) {
  using spreadsheet::Kind;
  switch (value.kind) {
    case Kind::Int:
    case Kind::Float: return "n:" + value.text_form();
    case Kind::Text: return "s:" + std::string(value.text());
    case Kind::Bool: return "b:" + value.text_form();
    case Kind::Error: return "e:" + value.text_form();
    default: return "?:" + value.text_form();
  }
}

inline util::Expected<SheetReading> read_sheet1(const std::string& bytes) {
  auto book = spreadsheet::open_workbook_bytes(bytes);
  if (!book) return std::unexpected(book.error());
  spreadsheet::SheetOptions options;
  options.cells_only = true;
  (*book)->set_sheet_options(std::move(options));
  auto content = (*book)->read_sheet("Sheet1");
  if (!content) return std::unexpected(content.error());
  SheetReading out;
  for (const auto& cell : content->cells) out[{cell.at.row + 1, cell.at.col + 1}].value = shown_value(cell.value);
  for (const auto& formula : content->formulas) out[{formula.at.row + 1, formula.at.col + 1}].formula = formula.text;
  return out;
}

// Why the text is not well-formed XML with every element and attribute prefix declared, or nothing.
inline std::optional<std::string> namespace_fault(std::string_view xml) {
  package::XmlTokenizer tokens(xml);
  std::vector<std::vector<std::string>> declared;  // per open element, the prefixes it declares
  const auto known = [&](std::string_view prefix) {
    if (prefix.empty() || prefix == "xml" || prefix == "xmlns") return true;
    for (const auto& level : declared)
      for (const auto& p : level)
        if (p == prefix) return true;
    return false;
  };
  const auto prefix = [](std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  };
  for (;;) {
    auto next = tokens.next();
    if (!next) return next.error().sentence;
    if (!*next) return std::nullopt;
    const package::Token& token = **next;
    if (token.kind == package::TokenKind::EndTag) {
      declared.pop_back();
      continue;
    }
    if (token.kind != package::TokenKind::StartTag && token.kind != package::TokenKind::EmptyTag) continue;
    const auto attributes = package::tag_attributes(token.raw);
    std::vector<std::string> level;
    for (const auto& a : attributes.attributes)
      if (a.name.starts_with("xmlns:")) level.emplace_back(a.name.substr(6));
    declared.push_back(std::move(level));
    if (!known(prefix(token.name))) return "the prefix of " + std::string(token.name) + " is not declared";
    for (const auto& a : attributes.attributes)
      if (!known(prefix(a.name))) return "the prefix of the attribute " + std::string(a.name) + " is not declared";
    if (token.kind == package::TokenKind::EmptyTag) declared.pop_back();
  }
}

// What the reader should show after the edits.
inline SheetReading with_edits(SheetReading reading, const std::vector<local_edit::CellEdit>& edits) {
  using local_edit::NewValue;
  for (const auto& edit : edits) {
    const std::pair key{edit.row, edit.column};
    reading.erase(key);
    if (const auto* n = std::get_if<NewValue::Number>(&edit.value.content))
      reading[key] = {"n:" + spreadsheet::float_text(n->number), ""};
    else if (const auto* t = std::get_if<NewValue::Text>(&edit.value.content))
      reading[key] = {"s:" + t->text, ""};
    else if (const auto* b = std::get_if<NewValue::Bool>(&edit.value.content))
      reading[key] = {b->value ? "b:true" : "b:false", ""};
    else if (const auto* f = std::get_if<NewValue::Formula>(&edit.value.content))
      reading[key] = {"", f->text};
  }
  return reading;
}

inline std::string describe(const SheetReading& reading) {
  std::string out;
  for (const auto& [at, cell] : reading)
    out += local_edit::xlsx_patch::cell_name(at.first, at.second) + "=" + cell.value +
           (cell.formula.empty() ? "" : " =" + cell.formula) + "; ";
  return out;
}

struct EditOutcome {
  bool read = false;  // the reader took the sheet before the edit (else the edit flow stops there)
  std::optional<std::string> refusal;
  std::optional<std::string> disagreement;  // what went wrong, when the edit was made
};

inline EditOutcome edit_and_compare(std::string_view part, const std::vector<local_edit::CellEdit>& edits) {
  EditOutcome outcome;
  const std::string bytes = one_sheet_workbook(part);
  auto before = read_sheet1(bytes);
  if (!before) return outcome;
  outcome.read = true;
  auto patched = local_edit::xlsx_patch::patch_workbook(bytes, "Sheet1", edits);
  if (!patched) {
    outcome.refusal = patched.error().sentence;
    return outcome;
  }
  auto package = package::ZipPackage::open(*patched);
  if (!package) {
    outcome.disagreement = "the edited package does not open: " + package.error().sentence;
    return outcome;
  }
  for (const auto& name : package->names()) {
    auto text = package->read(name);
    if (!text || !*text) {
      outcome.disagreement = name + " cannot be read";
      return outcome;
    }
    if (auto fault = namespace_fault(**text)) {
      outcome.disagreement = name + " is not well-formed: " + *fault;
      return outcome;
    }
  }
  auto after = read_sheet1(*patched);
  if (!after) {
    outcome.disagreement = "the reader refuses the edited sheet: " + after.error().sentence;
    return outcome;
  }
  const SheetReading expected = with_edits(*before, edits);
  if (*after != expected)
    outcome.disagreement = "the reader shows " + describe(*after) + "where the edit should give " + describe(expected);
  return outcome;
}

// A worksheet part and edits made of any bytes; the same bytes always make the same sheet.
struct CraftedSheet {
  std::string part;
  std::vector<local_edit::CellEdit> edits;
};

class Choices {
 public:
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // A number below `n`; 0 once the bytes run out.
  unsigned pick(unsigned n) { return at_ < bytes_.size() ? bytes_[at_++] % n : 0; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

inline CraftedSheet crafted_sheet(std::span<const std::uint8_t> bytes) {
  using local_edit::NewValue;
  Choices choose(bytes);
  const unsigned form = choose.pick(3);
  const std::string ns(form == 1 ? kStrictSheetNamespace : kSheetNamespace);
  const bool bare = form == 2;  // written without any namespace
  const char* prefixes[] = {"", "x:", "m:", "ns0:"};
  const std::string p = bare ? "" : prefixes[choose.pick(4)];
  const auto declare = [&](const std::string& prefix, const std::string& name) {
    return prefix.empty() ? " xmlns=\"" + name + "\""
                          : " xmlns:" + prefix.substr(0, prefix.size() - 1) + "=\"" + name + "\"";
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + "worksheet" + (bare ? "" : declare(p, ns)) +
                    " xmlns:o=\"urn:other\">";
  if (choose.pick(2) == 0) out += "<" + p + "dimension ref=\"A1:B2\"/>";
  const unsigned rows = choose.pick(6);
  if (rows == 0 && choose.pick(2) == 0) {
    out += "<" + p + "sheetData/>";
  } else {
    out += "<" + p + "sheetData>";
    std::uint32_t row = 0;
    for (unsigned i = 0; i < rows; ++i) {
      const unsigned row_form = choose.pick(10);
      std::uint32_t number = row + 1 + choose.pick(2);
      std::string r = " r=\"" + std::to_string(number) + "\"";
      std::string cp = p;  // the prefix the row's cells are written with
      std::string open = p + "row";
      std::string declarations;
      switch (row_form) {
        case 1:
          r.clear();
          number = row + 1;
          break;
        case 2:
          r = choose.pick(2) ? " r=\"+" + std::to_string(number) + "\"" : " r=\"00" + std::to_string(number) + "\"";
          break;
        case 3:
          number = std::max<std::uint32_t>(row, 1);
          r = " r=\"" + std::to_string(number) + "\"";
          break;
        case 4:
          number = row > 2 ? row - 2 : 1;
          r = " r=\"" + std::to_string(number) + "\"";
          break;
        case 5:
          if (!bare) {
            cp = "y:";
            open = "y:row";
            declarations = declare(cp, ns);
          }
          break;
        case 6:
          if (!bare) {  // the row's own prefix, the section's rebound to another namespace
            cp = "y:";
            open = "y:row";
            declarations = declare(cp, ns) + declare(p, "urn:other");
          }
          break;
        case 7:  // a row of another namespace, which is no row of the sheet
          out += "<o:row r=\"" + std::to_string(number) + "\"><o:c r=\"A" + std::to_string(number) +
                 "\"><o:v>9</o:v></o:c></o:row>";
          continue;
        case 8: r = " o:r=\"99\"" + r; break;
        case 9: out += choose.pick(2) ? "<!-- between rows -->" : "<?pi rows?>"; break;
        default: break;
      }
      row = number;
      const unsigned cells = choose.pick(4);
      if (cells == 0 && choose.pick(2) == 0) {
        out += "<" + open + r + declarations + "/>";
        continue;
      }
      out += "<" + open + r + declarations + ">";
      std::uint32_t column = 0;
      for (unsigned j = 0; j < cells; ++j) {
        std::uint32_t col = column + 1 + choose.pick(2);
        std::uint32_t cell_row = number;
        const unsigned cell_form = choose.pick(9);
        std::string cr;
        switch (cell_form) {
          case 1: col = column + 1; break;
          case 2: cell_row = number + 1; break;
          case 3: col = std::max<std::uint32_t>(column, 1); break;
          case 4: col = column > 1 ? column - 1 : 1; break;
          case 5:  // a cell of another namespace, which is no cell of the sheet
            out += "<o:c r=\"" + local_edit::xlsx_patch::cell_name(number, col) + "\"><o:v>8</o:v></o:c>";
            continue;
          case 6: out += choose.pick(2) ? "<!--c-->" : "<?pi c?>"; break;
          default: break;
        }
        if (cell_form != 1) {
          const std::string name = local_edit::xlsx_patch::cell_name(cell_row, col);
          cr = " r=\"" + (cell_form == 7 ? "$" + name.substr(0, 1) + "$" + name.substr(1) : name) + "\"";
        }
        column = col;
        const std::string c = cp + "c";
        switch (choose.pick(8)) {
          case 0: out += "<" + c + cr + "><" + cp + "v>" + std::to_string(j + 1) + "</" + cp + "v></" + c + ">"; break;
          case 1:
            out += "<" + c + cr + " t=\"inlineStr\"><" + cp + "is><" + cp + "t>t" + std::to_string(j) + "</" + cp +
                   "t></" + cp + "is></" + c + ">";
            break;
          case 2:
            out += "<" + c + cr + "><" + cp + "f>1+1</" + cp + "f><" + cp + "v>2</" + cp + "v></" + c + ">";
            break;
          case 3: out += "<" + c + cr + "><" + cp + "v><![CDATA[5]]></" + cp + "v></" + c + ">"; break;
          case 4: out += "<" + c + cr + "><" + cp + "v>&#52;2</" + cp + "v></" + c + ">"; break;
          case 5: out += "<" + c + cr + " t=\"b\"><" + cp + "v>1</" + cp + "v></" + c + ">"; break;
          case 6: out += "<" + c + cr + "><" + cp + "v>7</" + cp + "v><o:f>1+1</o:f><o:v>99</o:v></" + c + ">"; break;
          default: out += "<" + c + cr + " s=\"0\"/>"; break;
        }
      }
      out += "</" + open + ">";
    }
    out += "</" + p + "sheetData>";
  }
  switch (choose.pick(3)) {
    case 0:
      out += "<" + p + "extLst><" + p + "ext uri=\"{0}\"><o:sheetData><o:row r=\"1\"/></o:sheetData></" + p + "ext></" +
             p + "extLst>";
      break;
    case 1:
      out += "<" + p + "extLst><" + p + "ext uri=\"{1}\"><" + p + "sheetData><" + p + "row r=\"1\"/></" + p +
             "sheetData></" + p + "ext></" + p + "extLst>";
      break;
    default: break;
  }
  out += "</" + p + "worksheet>";

  CraftedSheet sheet{std::move(out), {}};
  const unsigned count = 1 + choose.pick(3);
  for (unsigned i = 0; i < count; ++i) {
    local_edit::CellEdit edit;
    edit.row = 1 + choose.pick(rows + 2);
    edit.column = 1 + choose.pick(4);
    switch (choose.pick(5)) {
      case 0: edit.value = {NewValue::Number{2.5}}; break;
      case 1: edit.value = {NewValue::Text{" a&b"}}; break;
      case 2: edit.value = {NewValue::Bool{true}}; break;
      case 3: edit.value = {NewValue::Formula{"1+2"}}; break;
      default: edit.value = {NewValue::Clear{}}; break;
    }
    // A later edit of the same cell replaces an earlier one, as the edit flow has it.
    std::erase_if(sheet.edits,
                  [&](const local_edit::CellEdit& e) { return e.row == edit.row && e.column == edit.column; });
    sheet.edits.push_back(std::move(edit));
  }
  return sheet;
}

}  // namespace test_support
