// Patching xlsx and xlsm workbooks in memory: a cell edit rewrites only the XML parts it must change and
// copies every other entry of the package raw, so macros, pivot caches, drawings, custom XML and parts we
// do not know survive untouched. Every event of a rewritten part that the change does not touch is written
// back byte for byte (start and empty tags, text in its escaped form, comments, CDATA, declarations and
// processing instructions); end tags are written as "</name>".
//
// Everything here works on bytes and texts in memory: no file, no lock, no state between calls. Every
// failure is one English sentence meant for the user, returned unchanged up to the command.
//
// The road of a cell edit: `patch_package(zip, sheet, edits)` gives the parts that change in the workbook's
// package, opened once; `patch_workbook(bytes, sheet, edits)` gives the new package's bytes, and
// `prepare_patch` the same package ready to be written straight into a file. The pieces
// it is built from serve the other workbook changes (caching results, sheet changes):
//   - A1 names: `cell_name` for rows and columns counted from 1; names are read with `kEditA1`.
//   - a worksheet part: `patch_sheet`, `write_cell`, `format_number`; tag helpers `attr`, `with_attr`.
//   - the package: `read_part`, `write_zip`, `relationships`, `resolve_part`, `workbook_sheets`, `dir_of`,
//     `rels_path`, `xml_err` (open the package with `package::ZipPackage::open`).
//   - tables: `table_shape`, `table_renames`, `rename_table_columns`.
//   - recalculation on open: `remove_elements`, `recalculate_on_open`, `insert_calc`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_edit/cell_edit.h"
#include "package/xml_tokens.h"
#include "package/zip_package.h"
#include "spreadsheet/cell_placement.h"
#include "spreadsheet/cell_ref.h"
#include "util/error.h"

namespace local_edit::xlsx_patch {

// ---- A1 references ----

// Edits count rows and columns from 1, as a sheet shows them; `spreadsheet::Position` and `Region`, which
// the names are read into, count from 0. Cells named in edits and the references of the worksheet being
// changed are read with `spreadsheet::kEditA1` (" $b$12 ", "A01"; text after a second ":" ignored).
using spreadsheet::kEditA1;
using spreadsheet::Position;
using spreadsheet::Region;

// (12, 2) -> "B12": the cell at a row and a column counted from 1.
std::string cell_name(std::uint32_t row, std::uint32_t column);
using spreadsheet::parse_count;

// ---- A worksheet part ----

// Edits of one sheet: row -> column -> new content, both ascending, counted from 1.
using SheetEdits = std::map<std::uint32_t, std::map<std::uint32_t, NewValue>>;

// The worksheet part with the edits written in: cells replaced in place (keeping their style), new rows
// and cells inserted in order, the used area widened. Refuses to break shared and array formulas.
util::Expected<std::string> patch_sheet(std::string_view part, const SheetEdits& edits);
// The `ref` of a formula element (its tag) that holds an array formula over more than one cell, as written.
std::optional<std::string> array_range_of(std::string_view formula_tag);
// A formula result as a cell stores it: the text of its `v` element and its `t` attribute (none for a
// number).
struct CachedCell {
  std::string text;
  std::optional<std::string_view> type;  // "str", "b" or "e"
};
// Row -> column -> the cached result, both counted from 1.
using CachedCells = std::map<std::uint32_t, std::map<std::uint32_t, CachedCell>>;
// The worksheet part with a cell holding its cached result written for each of `cells` that the part has
// no element for, in order, rows made where needed; the cells the part has are left as they are.
util::Expected<std::string> insert_cells(std::string_view part, const CachedCells& cells);
// Appends `<{prefix}v>text</{prefix}v>`, the text written as a cached string result is.
util::Expected<void> write_with_result(std::string& out, std::string_view prefix, std::string_view text);
// Appends a cell element that holds only a cached result.
util::Expected<void> write_cached_cell(std::string& out, std::string_view prefix, std::string_view cell,
                                       const CachedCell& value);
// Appends the XML of one cell (`cell` is its A1 name, `style` the text of an `s` attribute) to `out`.
// A formula is written with the prefixes the file format wants (formula/file_prefixes.h).
util::Expected<void> write_cell(std::string& out, std::string_view prefix, std::string_view cell,
                                std::optional<std::string_view> style, const NewValue& value);
// The text a number is stored as: integers below 1e15 in plain decimal, others in their shortest exact
// digits without an exponent. Refuses infinities and NaN.
util::Expected<std::string> format_number(double number);

using package::attr;
using package::with_attr;

// ---- The package ----

struct Relationship {
  std::string id;
  std::string type;
  std::string part;  // the target resolved to a part name
};

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

// Part name -> complete new text of that part.
using Replacements = std::map<std::string, std::string>;

// The part's text; nothing when the package has no entry of that exact name. "the workbook could not be
// opened: {}", "the workbook could not be read: {}" (damaged, failed checksum, not UTF-8, too large).
util::Expected<std::optional<std::string>> read_part(const package::ZipPackage& package, std::string_view name);
// The new package: source entries in their order, replaced ones rewritten at their place, removed ones left
// out, every other one copied raw; replacements the source lacks come last in ascending name order.
// "writing the workbook failed: {}".
util::Expected<std::string> write_zip(const package::ZipPackage& package, std::size_t source_size,
                                      const Replacements& replacements, const std::vector<std::string>& removals);
// The same package handed to `put` piece by piece; a failure of `put` is given unchanged.
util::Expected<void> write_zip_into(const package::ZipPackage& package, const Replacements& replacements,
                                    const std::vector<std::string>& removals, const package::ZipWriter::Put& put);
// The relationships of a relationships part, targets resolved against `base`; external ones skipped.
util::Expected<std::vector<Relationship>> relationships(std::string_view text, std::string_view base);
std::string resolve_part(std::string_view base, std::string_view target);
// The text of "xl/workbook.xml", the one place a workbook is changed. "not an Excel workbook: it has no
// xl/workbook.xml", or, when the package's own relationships put its workbook part elsewhere, a sentence
// that says so.
util::Expected<std::string> read_workbook_part(const package::ZipPackage& package);
// The sheets of "xl/workbook.xml" in workbook order.
util::Expected<std::vector<SheetEntry>> workbook_sheets(std::string_view workbook);
// "xl/worksheets/sheet1.xml" -> "xl/worksheets"
std::string dir_of(std::string_view part);
// "xl/worksheets/sheet1.xml" -> "xl/worksheets/_rels/sheet1.xml.rels"
std::string rels_path(std::string_view part);
// "the workbook's XML could not be read: {}"
util::Error xml_err(std::string_view description);

// True for a start tag or an empty-element tag.
inline bool is_tag(const package::Token& token) {
  return token.kind == package::TokenKind::StartTag || token.kind == package::TokenKind::EmptyTag;
}

// Calls `visit` for every event of the document until it returns false; a refusal of the reader becomes
// the XML sentence.
template <typename Visit>
util::Expected<void> each_token(std::string_view text, Visit&& visit) {
  package::XmlTokenizer tokens(text);
  for (;;) {
    auto next = tokens.next();
    if (!next) return std::unexpected(xml_err(next.error().sentence));
    if (!*next) return {};
    if (!visit(**next)) return {};
  }
}

// ---- Tables ----

struct TableShape {
  Region area;
  std::uint32_t header_rows = 1;
};

struct TableEntry {
  std::string part;
  Region area;
  std::uint32_t header_rows = 1;
};

// Table part name -> column offset (from the area's left column, counted from 0) -> new column name.
using TableRenames = std::map<std::string, std::map<std::uint32_t, std::string>>;

// The area and header row count of the part's first `table` element; nothing when it has none or no
// readable `ref`.
util::Expected<std::optional<TableShape>> table_shape(std::string_view part);
// The new column names that edits of header cells give; refuses blank, formula and cleared headers.
util::Expected<TableRenames> table_renames(const std::vector<TableEntry>& tables, const std::vector<CellEdit>& edits);
// The names of the table's columns in order, as its header cells show them.
util::Expected<std::vector<std::string>> table_column_names(std::string_view part);
// The table part with its columns renamed; refuses two columns with one name, ignoring case.
util::Expected<std::string> rename_table_columns(std::string_view part,
                                                 const std::map<std::uint32_t, std::string>& names);

// ---- Recalculation on open ----

// The part without the elements of local name `local` whose start tag passes `test` (content included).
util::Expected<std::string> remove_elements(std::string_view text, std::string_view local,
                                            const std::function<bool(std::string_view tag)>& test);
// "xl/workbook.xml" with fullCalcOnLoad="1" on its calcPr element, which is inserted when missing.
util::Expected<std::string> recalculate_on_open(std::string_view workbook);
// Appends `<{prefix}calcPr fullCalcOnLoad="1"/>`.
util::Expected<void> insert_calc(std::string& out, std::string_view prefix);

// ---- A cell edit of a workbook ----

// The workbook's bytes with the edits written into the sheet named exactly `sheet`: table columns renamed
// after their header cells, the calculation chain removed and full recalculation on open requested. The
// edits name cells of the sheet; a later edit of the same cell wins.
util::Expected<std::string> patch_workbook(std::string_view bytes, std::string_view sheet,
                                           const std::vector<CellEdit>& edits);

// The parts a change writes anew and those it leaves out.
struct PartChanges {
  Replacements replacements;
  std::vector<std::string> removals;
};
// The work of `patch_workbook` on the workbook's package, open.
util::Expected<PartChanges> patch_package(const package::ZipPackage& zip, std::string_view sheet,
                                          const std::vector<CellEdit>& edits);

// A patched workbook before it is written: its source package (over the caller's bytes, which must outlive
// it), the parts that change and those that go.
struct Patched {
  package::ZipPackage zip;
  Replacements replacements;
  std::vector<std::string> removals;

  util::Expected<std::string> bytes() const;
  // The new package handed to `put` piece by piece, the entries that stay copied straight out of the
  // source: a file is written without the package being assembled in memory. A failure of `put` is given
  // unchanged; the package's own are "writing the workbook failed: {}".
  util::Expected<void> write_into(const package::ZipWriter::Put& put) const;
};
// The work of `patch_workbook` short of writing the package.
util::Expected<Patched> prepare_patch(std::string_view bytes, std::string_view sheet,
                                      const std::vector<CellEdit>& edits);

}  // namespace local_edit::xlsx_patch
