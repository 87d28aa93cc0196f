/*
 * Turns a list of sheets holding JSON cells into the bytes of an .xlsx package. sheet_from_json
 * checks the shape of one sheet but leaves its cells raw; build applies the cell limit and the
 * name rules, and worksheet converts the cells, gathering row text, column widths and the used
 * region before it puts the sheet's XML together. The helpers for the other parts share one
 * numbering, where the second sheet is sheet2.xml, rId2 and sheetId 2, so a change to it must be
 * made in all of them. Errors travel back as util::Expected, and the first one ends the build
 * without any bytes.
 */
#include "local_edit/new_workbook.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "local_edit/xlsx_patch.h"
#include "package/xml_tokens.h"
#include "package/zip_package.h"
#include "util/json_mismatch.h"
#include "util/text.h"

namespace local_edit::new_workbook {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kOfficeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
// Compared with a count of code points, not bytes, so 31 accented letters pass although they take
// more than 31 bytes in UTF-8.
constexpr std::size_t kMaxNameLength = 31;
constexpr std::size_t kMaxText = 32'767;
// The header format is the second cell format of the styles part.
constexpr std::string_view kHeaderStyle = "1";
// Excel's default column width, in characters of the default font.
constexpr double kDefaultWidth = 8.43;

constexpr auto kInvalid = util::ErrorKind::invalid_argument;
constexpr auto kTooLarge = util::ErrorKind::too_large;

bool has_control_character(std::string_view text) {
  // Without the cast, the bytes of non-ASCII UTF-8 characters would be negative where char is
  // signed, and names holding such letters would be refused as control characters.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The rules a worksheet name must meet to be written at all, in the words the writer uses.
std::optional<std::string> name_refusal(std::string_view name) {
  const std::string quoted = "Worksheet name '" + std::string(name) + "'";
  // Has to come before the apostrophe test below, since front() and back() are undefined on an
  // empty view.
  if (name.empty()) return quoted + " cannot be blank.";
  if (util::code_points(name) > kMaxNameLength) return quoted + " exceeds Excel's limit of 31 characters.";
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos)
    return quoted + " cannot contain invalid characters: '[ ] : * ? / \\'.";
  if (name.front() == '\'' || name.back() == '\'') return quoted + " cannot start or end with an apostrophe.";
  // XML has no way to carry these in the sheet list; written anyway they would spoil the whole file.
  if (has_control_character(name)) return quoted + " cannot contain control characters.";
  // A trial run of the escaping that workbook_part does later: a character it cannot carry, such
  // as U+FFFF, is refused here while the name is being checked, and the escaped text is dropped.
  if (auto written = package::xml_text(name, package::TextPlace::Verbatim); !written) return written.error().sentence;
  return std::nullopt;
}

// The formula as the assistant may write it: "=SUM(A1:A2)" or "{=SUM(A1:A2)}" is stored as SUM(A1:A2).
std::string prepared_formula(std::string_view text) {
  if (text.starts_with('{')) text.remove_prefix(1);
  if (text.starts_with('=')) text.remove_prefix(1);
  if (!text.empty() && text.ends_with('}')) text.remove_suffix(1);
  return std::string(text);
}

// Expects a cell that is not null, as worksheet skips nulls before calling. The location, such as
// Data!B2, is used only to lead the error sentences.
util::Expected<NewValue> cell_value(const Json& cell, const std::string& location) {
  if (cell.is_boolean()) return NewValue{NewValue::Bool{cell.get<bool>()}};
  // Integers and fractions both become a double, so an integer beyond 2^53 may be rounded to the
  // nearest value a double can hold.
  if (cell.is_number()) return NewValue{NewValue::Number{cell.get<double>()}};
  if (cell.is_string()) {
    // A string stays text even when it starts with an equals sign; the object form below is the
    // one way to send a formula.
    const auto& text = cell.get_ref<const std::string&>();
    if (util::code_points(text) > kMaxText)
      return util::fail(kTooLarge, location + ": String exceeds Excel's limit of 32,767 characters.");
    return NewValue{NewValue::Text{text}};
  }
  if (cell.is_array()) return util::fail(kInvalid, location + ": a cell cannot hold a list");
  // Other keys beside "formula" are ignored, but an object without it, such as {"value": 1}, is
  // refused.
  const auto formula = cell.find("formula");
  if (formula == cell.end() || !formula->is_string())
    return util::fail(kInvalid, location + ": an object cell must be {\"formula\": \"=...\"}");
  std::string text = prepared_formula(formula->get_ref<const std::string&>());
  // Tested after the wrapping is taken off, so "=" and "{=}" are refused as well as an empty
  // string.
  if (util::is_blank(text)) return util::fail(kInvalid, location + ": the formula is empty");
  return NewValue{NewValue::Formula{std::move(text)}};
}

// How many characters of the default font a cell's shown value takes; formulas show nothing until the
// spreadsheet works them out.
std::size_t shown_width(const NewValue& value) {
  if (const auto* text = std::get_if<NewValue::Text>(&value.content)) return util::code_points(text->text);
  // A number that cannot be formatted counts as zero characters here instead of failing;
  // write_cell has already had its chance to refuse the value.
  if (const auto* number = std::get_if<NewValue::Number>(&value.content))
    return xlsx_patch::format_number(number->number).value_or("").size();
  // The lengths of TRUE and FALSE as the spreadsheet shows them.
  if (const auto* flag = std::get_if<NewValue::Bool>(&value.content)) return flag->value ? 4 : 5;
  return 0;
}

// Takes the longest content of each used column, keyed by column number from 1. The map is
// ordered, so the col elements come out in ascending order.
std::string column_widths(const std::map<std::uint32_t, std::size_t>& widest) {
  std::string cols;
  for (const auto& [column, characters] : widest) {
    // Adds a tenth plus two characters of room, rounds to two decimals and caps at 255, the widest
    // column Excel allows. Five characters give 7.5, which is under the default and gets no entry;
    // six give 8.6 and do; from 231 characters on the cap applies.
    const double width = std::min(255.0, std::round((static_cast<double>(characters) * 1.1 + 2.0) * 100) / 100);
    if (width <= kDefaultWidth) continue;
    const std::string n = std::to_string(column);
    auto text = xlsx_patch::format_number(width);
    cols += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + text.value_or("8.43") + "\" customWidth=\"1\"/>";
  }
  // With no widened column the cols element is left out altogether, because the schema does not
  // allow an empty one.
  return cols.empty() ? cols : "<cols>" + cols + "</cols>";
}

// Builds the rows first and the XML around them afterwards, since the dimension and the column
// widths stand before the sheet data in the part but are known only once the cells have been
// visited.
util::Expected<std::string> worksheet(const NewSheet& sheet, bool selected) {
  std::string data;
  std::map<std::uint32_t, std::size_t> widest;
  std::optional<spreadsheet::Region> used;
  for (std::size_t j = 0; j < sheet.rows.size(); ++j) {
    const auto& row = sheet.rows[j];
    // The index still advances, so the rows after an empty one keep their own numbers.
    if (row.empty()) continue;
    if (j >= kMaxRows) return util::fail(kTooLarge, "too many rows");
    std::string cells;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Applies to nulls too, unlike the sheet limits below, which are tested only where there is
      // something to write. A row may therefore trail nulls past the last column, up to 65,536
      // entries.
      if (i >= kMaxRowLength) return util::fail(kTooLarge, "too many columns");
      if (row[i].is_null()) continue;
      // Cell names and row numbers count from 1, while the used region further down takes the
      // indexes from 0.
      const std::uint64_t r = j + 1, c = i + 1;
      const std::string location =
          sheet.name + "!" + xlsx_patch::cell_name(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
      if (r > spreadsheet::kMaxRow + 1 || c > spreadsheet::kMaxCol + 1)
        return util::fail(kTooLarge, location + ": Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
      auto value = cell_value(row[i], location);
      if (!value) return std::unexpected(std::move(value.error()));
      // The bold format goes to texts in the first row only; a number, boolean or formula there
      // keeps the default format.
      const bool header = sheet.header && j == 0 && std::holds_alternative<NewValue::Text>(value->content);
      const std::string name = xlsx_patch::cell_name(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
      auto written =
          xlsx_patch::write_cell(cells, "", name, header ? std::optional(kHeaderStyle) : std::nullopt, *value);
      // write_cell does not know the sheet, so the cell's place is put in front of its sentence
      // here.
      if (!written) return util::fail(util::ErrorKind::invalid_argument, location + ": " + written.error().sentence);
      // A formula makes an entry of width 0 for its column, which column_widths later drops as
      // narrower than the default.
      auto& width = widest[static_cast<std::uint32_t>(c)];
      width = std::max(width, shown_width(*value));
      spreadsheet::widen(used, {static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(i)});
    }
    // A row of nothing but nulls leaves no text and gets no row element, just like an empty row.
    if (!cells.empty()) data += "<row r=\"" + std::to_string(j + 1) + "\">" + cells + "</row>";
  }

  std::string out(kDeclaration);
  out += "<worksheet xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kOfficeRelationships) + "\">";
  // A sheet without any written cell still needs a reference, and A1 stands for it.
  out += "<dimension ref=\"" + (used ? spreadsheet::region_name(*used) : std::string("A1")) + "\"/>";
  out += std::string("<sheetViews><sheetView") + (selected ? " tabSelected=\"1\"" : "") + " workbookViewId=\"0\"";
  // Freezes the first row and puts the cursor on A2 beneath it. A sheet without rows gets no
  // frozen pane, even though its header flag is true by default.
  if (sheet.header && !sheet.rows.empty())
    out += "><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
           "<selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/></sheetView>";
  else
    out += "/>";
  // The schema fixes the order from here on: format defaults, columns, data, margins. Excel may
  // report the file as damaged if they are swapped.
  out += "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  out += column_widths(widest);
  out += data.empty() ? "<sheetData/>" : "<sheetData>" + data + "</sheetData>";
  out += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";
  out += "</worksheet>";
  return out;
}

std::string content_types(std::size_t sheets) {
  std::string out(kDeclaration);
  // The xml default names only a generic type, so the workbook, the styles and each sheet need an
  // override of their own; relationship parts are covered by the rels default. The sheet names
  // must match those build gives the parts.
  out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  for (std::size_t n = 1; n <= sheets; ++n)
    out += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(n) +
           ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  return out + "</Types>";
}

std::string package_relationships() {
  // The entry point of the package: readers follow this relationship to find the workbook part.
  return std::string(kDeclaration) + "<Relationships xmlns=\"" + std::string(kPackageRelationships) +
         "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kOfficeRelationships) +
         "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
}

util::Expected<std::string> workbook_part(const std::vector<NewSheet>& sheets) {
  std::string out(kDeclaration);
  out += "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kOfficeRelationships) +
         "\"><bookViews><workbookView/></bookViews><sheets>";
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    auto name = package::xml_text(sheets[n - 1].name, package::TextPlace::Verbatim);
    if (!name)
      return util::fail(kInvalid, "sheet name " + util::quoted_text(sheets[n - 1].name) + ": " + name.error().sentence);
    // The r:id is looked up in workbook_relationships, which must give the same number to the same
    // sheet: the second sheet is rId2 here and points to worksheets/sheet2.xml there.
    out +=
        "<sheet name=\"" + *name + "\" sheetId=\"" + std::to_string(n) + "\" r:id=\"rId" + std::to_string(n) + "\"/>";
  }
  // Formulas are stored without results: the spreadsheet works them all out when it opens the file.
  return out + "</sheets><calcPr fullCalcOnLoad=\"1\"/></workbook>";
}

std::string workbook_relationships(std::size_t sheets) {
  std::string out(kDeclaration);
  out += "<Relationships xmlns=\"" + std::string(kPackageRelationships) + "\">";
  for (std::size_t n = 1; n <= sheets; ++n)
    out += "<Relationship Id=\"rId" + std::to_string(n) + "\" Type=\"" + std::string(kOfficeRelationships) +
           "/worksheet\" Target=\"worksheets/sheet" + std::to_string(n) + ".xml\"/>";
  // The styles take the first number after the sheets, so with three sheets they are rId4 and
  // cannot clash with a sheet's id. Targets are relative to the xl folder.
  out += "<Relationship Id=\"rId" + std::to_string(sheets + 1) + "\" Type=\"" + std::string(kOfficeRelationships) +
         "/styles\" Target=\"styles.xml\"/>";
  return out + "</Relationships>";
}

// Two cell formats: the default one, and the header's, which differs only by its bold font.
std::string styles_part() {
  // Formats are referred to by position: kHeaderStyle picks the second entry of cellXfs, whose
  // fontId 1 picks the bold font, so inserting an entry before either shifts the meaning. The two
  // fills come first because Excel reserves those positions for none and gray125. Each count must
  // match its list.
  return std::string(kDeclaration) + "<styleSheet xmlns=\"" + std::string(kMain) +
         "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
         "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
         "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
         "</styleSheet>";
}

util::Expected<bool> read_header(const Json& value) {
  // An explicit null means the same as leaving the header out.
  if (value.is_null()) return true;
  if (!value.is_boolean())
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(value, "a boolean"));
  return value.get<bool>();
}

// Checks only that there is a list of lists. Rows may differ in length, and the cells are copied
// unchecked, to be judged by cell_value during the build.
util::Expected<std::vector<std::vector<Json>>> read_rows(const Json& value) {
  if (!value.is_array()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(value, "a sequence"));
  std::vector<std::vector<Json>> rows;
  rows.reserve(value.size());
  for (const auto& row : value) {
    if (!row.is_array()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(row, "a sequence"));
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

}  // namespace

util::Expected<NewSheet> sheet_from_json(const nlohmann::json& element) {
  // These point into the element, so both accepted forms share the type checks below without
  // copying. A null header pointer means none was given.
  const Json* name = nullptr;
  const Json* rows = nullptr;
  const Json* header = nullptr;
  if (element.is_object()) {
    const auto n = element.find("name");
    if (n == element.end()) return util::fail(util::ErrorKind::invalid_argument, "missing field `name`");
    const auto r = element.find("rows");
    if (r == element.end()) return util::fail(util::ErrorKind::invalid_argument, "missing field `rows`");
    name = &*n, rows = &*r;
    if (const auto h = element.find("header"); h != element.end()) header = &*h;
  } else if (element.is_array()) {
    // The list form is strict about its length, while the object form lets unknown keys pass.
    if (element.size() < 2 || element.size() > 3)
      return util::fail(util::ErrorKind::invalid_argument, "invalid length " + std::to_string(element.size()) +
                                                               ", expected struct NewSheet with 3 elements");
    name = &element[0], rows = &element[1];
    if (element.size() == 3) header = &element[2];
  } else {
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(element, "struct NewSheet"));
  }
  // The name is checked before the rows, so when both are wrong the name is the one reported.
  if (!name->is_string()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(*name, "a string"));
  NewSheet sheet{name->get<std::string>(), {}, true};
  auto read = read_rows(*rows);
  if (!read) return std::unexpected(read.error());
  sheet.rows = std::move(*read);
  if (header) {
    auto flag = read_header(*header);
    if (!flag) return std::unexpected(flag.error());
    sheet.header = *flag;
  }
  return sheet;
}

nlohmann::ordered_json WrittenSheet::to_json() const { return {{"name", name}, {"rows", rows}, {"columns", columns}}; }

// Checks what concerns the whole workbook first, then handles the sheets in order, so the first
// sheet that cannot be written decides the error.
util::Expected<Built> build(const std::vector<NewSheet>& sheets) {
  if (sheets.empty()) return util::fail(kInvalid, "a workbook needs at least one sheet");
  std::uint64_t cells = 0;
  for (const auto& sheet : sheets)
    for (const auto& row : sheet.rows) cells += row.size();
  if (cells > kMaxCells)
    return util::fail(kTooLarge, std::to_string(cells) + " cells is more than one workbook is written with (" +
                                     std::to_string(kMaxCells) + "); split it");
  std::set<std::string> seen;
  for (const auto& sheet : sheets)
    if (!seen.insert(util::to_lower(sheet.name)).second)
      return util::fail(kInvalid, "two sheets are named " + util::quoted_text(sheet.name));

  // Part name -> text, in the order the package holds them.
  std::vector<std::pair<std::string, std::string>> parts;
  parts.emplace_back("[Content_Types].xml", content_types(sheets.size()));
  parts.emplace_back("_rels/.rels", package_relationships());
  parts.emplace_back("xl/_rels/workbook.xml.rels", workbook_relationships(sheets.size()));
  parts.emplace_back("xl/styles.xml", styles_part());
  Built built;
  for (std::size_t n = 0; n < sheets.size(); ++n) {
    const NewSheet& sheet = sheets[n];
    if (auto refusal = name_refusal(sheet.name))
      return util::fail(kInvalid, "sheet name " + util::quoted_text(sheet.name) + ": " + *refusal);
    // Only the first sheet is marked as the selected tab.
    auto part = worksheet(sheet, n == 0);
    if (!part) return std::unexpected(part.error());
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(n + 1) + ".xml", std::move(*part));
    std::uint64_t longest = 0;
    // Trailing nulls are included, so the reported column count can exceed the last column that
    // holds a value.
    for (const auto& row : sheet.rows) longest = std::max<std::uint64_t>(longest, row.size());
    built.sheets.push_back({sheet.name, sheet.rows.size(), longest});
  }

  // Every name was checked with its sheet, so the sheet list can be written now.
  auto workbook = workbook_part(sheets);
  if (!workbook) return std::unexpected(workbook.error());
  // Position 2 puts the workbook right after the two parts added first; adding or removing a part
  // ahead of it means changing this offset.
  parts.emplace(parts.begin() + 2, "xl/workbook.xml", std::move(*workbook));

  // Puts the same lead-in before any error of the zip writer, to set it apart from errors about
  // the sheets themselves.
  const auto failed = [](const util::Error& why) {
    return std::unexpected(why.with_lead_in("the workbook could not be written: "));
  };
  auto writer = package::ZipWriter::create();
  if (!writer) return failed(writer.error());
  for (const auto& [name, text] : parts)
    if (auto added = writer->add(name, text); !added) return failed(added.error());
  auto bytes = writer->finish();
  if (!bytes) return failed(bytes.error());
  built.bytes = std::move(*bytes);
  return built;
}

}  // namespace local_edit::new_workbook
