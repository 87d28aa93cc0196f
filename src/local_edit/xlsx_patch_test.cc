/*
 * Checks the sheet patcher from the outside: small worksheet parts and sets of cell edits go in,
 * and the exact XML or the exact refusal sentence is expected back. Small builders make the
 * values, the edits and the wrapping XML, so that each table row shows only what its case is
 * about. Whole-part patching, accepted and refused, goes through patch_sheet; the XML of a single
 * cell goes through write_cell, and its digits through format_number. Results are compared as
 * strings, so a change in attribute order, escaping or spacing shows up as a failure.
 */
#include "local_edit/xlsx_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "package/sheet_elements.h"

namespace local_edit::xlsx_patch {
namespace {

// The tables expect such text inside the cell itself, as t="inlineStr", whereas an existing cell
// with t="s" holds an index into the shared strings.
NewValue text(std::string t) { return {NewValue::Text{std::move(t)}}; }
NewValue number(double n) { return {NewValue::Number{n}}; }
NewValue formula(std::string f) { return {NewValue::Formula{std::move(f)}}; }
NewValue truth(bool b) { return {NewValue::Bool{b}}; }
// Emptying a cell is an edit of its own: a cell that is absent from the edits is left as it was,
// while one mapped to this value loses its content and keeps at most its style.
NewValue clear() { return {NewValue::Clear{}}; }

// Builds the edits from references such as "E10". Each reference has to be readable, because the
// parse result is dereferenced without a check.
SheetEdits at(std::initializer_list<std::pair<const char*, NewValue>> edits) {
  SheetEdits out;
  for (const auto& [cell, value] : edits) {
    const auto position = spreadsheet::parse_cell_ref(cell);
    // The parser counts from zero and SheetEdits from one, as the r attributes in the file do:
    // "E10" parses to row 9, column 4 and is stored under [10][5]. A cell named twice keeps the
    // later value.
    out[position->row + 1][position->col + 1] = value;
  }
  return out;
}

// Declares no namespace, so cases built with it also show that plain unprefixed names are accepted
// as the sheet's own elements. Cases about prefixes write their root element themselves, with
// xmlns below.
std::string sheet(std::string_view body) { return "<worksheet>" + std::string(body) + "</worksheet>"; }

// The declaration of the spreadsheet namespace, as the default one or under a prefix.
std::string xmlns(std::string_view prefix = "") {
  // xmlns("x") gives xmlns:x="..." and xmlns() gives xmlns="...", both with the same namespace, so
  // a case can bind it to several prefixes at once.
  return std::string(prefix.empty() ? "xmlns" : "xmlns:") + std::string(prefix) + "=\"" +
         std::string(package::kSpreadsheetNamespace) + "\"";
}

// One row of the tables in both PatchSheet tests. The name is printed with a failed check, which
// is the only way to tell which row of the loop it came from.
struct PatchCase {
  std::string name;
  std::string before;
  SheetEdits edits;
  std::string after;  // the expected part, or the expected sentence when `fails`
  bool fails = false;
};

// A row that gets edits, even clears only, loses its spans attribute, since new cells could fall
// outside it; other attributes such as ht stay. A written formula carries no value, so the old
// result goes too: B3 with 6 becomes just A3*3. An array formula blocks its own area alone: with
// D1:E2, the cells F1, C2 and D3 are still written. Clears create neither rows nor cells, which is
// why C9 leaves no trace.
TEST(PatchSheet, WritesCellsInPlaceAndInOrder) {
  // A row without a readable number follows the one before it: 3, none, "+7", "x" become 3, 4, 7,
  // 8. Cells count the same way, but an unreadable r stays as written and still takes a column, so
  // none, "zz", none become A1, zz, C1. The used area A1:C3 grows to A1:E10 for a number in E10,
  // while a clear in Z99 does not widen it.
  const std::vector<PatchCase> cases = {
      {"self-closing cell data opens", sheet("<sheetData/>"), at({{"A1", number(1)}}),
       sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>")},
      {"new rows between and after", sheet("<sheetData><row r=\"1\"/><row r=\"5\"/><row r=\"7\"/></sheetData>"),
       at({{"A2", number(2)}, {"A9", number(9)}}),
       sheet("<sheetData><row r=\"1\"/><row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"5\"/><row r=\"7\"/>"
             "<row r=\"9\"><c r=\"A9\"><v>9</v></c></row></sheetData>")},
      {"cells before and after in an existing row",
       sheet("<sheetData><row r=\"5\" spans=\"3:3\" ht=\"20\"><c r=\"C5\"><v>3</v></c></row></sheetData>"),
       at({{"A5", text("a")}, {"E5", truth(false)}}),
       sheet("<sheetData><row r=\"5\" ht=\"20\"><c r=\"A5\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"C5\"><v>3</v>"
             "</c><c r=\"E5\" t=\"b\"><v>0</v></c></row></sheetData>")},
      {"row numbers rebuilt",
       sheet("<sheetData><row r=\"3\"/><row/><row r=\"+7\"/><row r=\"x\"/></sheetData>"),
       {},
       sheet("<sheetData><row r=\"3\"/><row r=\"4\"/><row r=\"7\"/><row r=\"8\"/></sheetData>")},
      {"self-closing row with clears only stays so", sheet("<sheetData><row r=\"2\" spans=\"1:1\"/></sheetData>"),
       at({{"B2", clear()}}), sheet("<sheetData><row r=\"2\"/></sheetData>")},
      {"clearing keeps only the style",
       sheet("<sheetData><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"4\" "
             "t=\"s\"><v>3</v></c></row></sheetData>"),
       at({{"A2", clear()}, {"B2", clear()}, {"C9", clear()}}),
       sheet("<sheetData><row r=\"2\"><c r=\"B2\" s=\"4\"/></row></sheetData>")},
      {"a shared string replaced by a number keeps its style",
       sheet("<sheetData><row r=\"2\"><c r=\"B2\" s=\"7\" t=\"s\"><v>3</v></c></row></sheetData>"),
       at({{"B2", number(5)}}), sheet("<sheetData><row r=\"2\"><c r=\"B2\" s=\"7\"><v>5</v></c></row></sheetData>")},
      {"cells without r get one, unreadable r counts on",
       sheet("<sheetData><row r=\"1\"><c><v>1</v></c><c r=\"zz\"/><c/></row></sheetData>"), at({{"B3", number(1)}}),
       sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"zz\"/><c r=\"C1\"/></row><row r=\"3\"><c r=\"B3\">"
             "<v>1</v></c></row></sheetData>")},
      {"dependent cell of a shared formula is replaced",
       sheet("<sheetData><row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row></sheetData>"),
       at({{"B3", formula("A3*3")}}), sheet("<sheetData><row r=\"3\"><c r=\"B3\"><f>A3*3</f></c></row></sheetData>")},
      {"a one-cell array formula is replaced",
       sheet("<sheetData><row r=\"1\"><c r=\"E1\"><f t=\"array\" ref=\"E1\">1</f></c></row></sheetData>"),
       at({{"E1", number(2)}}), sheet("<sheetData><row r=\"1\"><c r=\"E1\"><v>2</v></c></row></sheetData>")},
      {"cells beside an array formula's area are written",
       sheet("<sheetData><row r=\"1\"><c r=\"D1\"><f t=\"array\" ref=\"D1:E2\">A1:B2</f></c></row></sheetData>"),
       at({{"F1", number(1)}, {"C2", number(2)}, {"D3", number(3)}}),
       sheet("<sheetData><row r=\"1\"><c r=\"D1\"><f t=\"array\" ref=\"D1:E2\">A1:B2</f></c><c r=\"F1\"><v>1</v></c>"
             "</row><row r=\"2\"><c r=\"C2\"><v>2</v></c></row><row r=\"3\"><c r=\"D3\"><v>3</v></c></row>"
             "</sheetData>")},
      {"prefixed elements", "<x:worksheet " + xmlns("x") + "><x:sheetData><x:row r=\"1\"/></x:sheetData></x:worksheet>",
       at({{"A1", text(" pad")}, {"B2", formula("A1&\"<\"")}}),
       "<x:worksheet " + xmlns("x") +
           "><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\"><x:is>"
           "<x:t xml:space=\"preserve\"> pad</x:t></x:is></x:c></x:row><x:row r=\"2\"><x:c r=\"B2\"><x:f>A1&amp;"
           "&quot;&lt;&quot;</x:f></x:c></x:row></x:sheetData></x:worksheet>"},
      // An element is closed with its own name, and what is written inside it with the prefix that names the
      // sheet's namespace there.
      {"an empty row under a prefix of its own",
       "<worksheet " + xmlns() + "><sheetData><m:row r=\"2\" " + xmlns("m") + "/></sheetData></worksheet>",
       at({{"A2", number(5)}}),
       "<worksheet " + xmlns() + "><sheetData><m:row r=\"2\" " + xmlns("m") +
           "><m:c r=\"A2\"><m:v>5</m:v></m:c></m:row></sheetData></worksheet>"},
      {"a row under another prefix while the section's names another namespace",
       "<x:worksheet " + xmlns("x") + "><x:sheetData><y:row r=\"1\" " + xmlns("y") +
           " xmlns:x=\"urn:o\"><y:c r=\"A1\"><y:v>1</y:v></y:c></y:row></x:sheetData></x:worksheet>",
       at({{"A1", number(2)}, {"B1", number(3)}, {"A2", number(4)}}),
       "<x:worksheet " + xmlns("x") + "><x:sheetData><y:row r=\"1\" " + xmlns("y") +
           " xmlns:x=\"urn:o\"><y:c r=\"A1\"><y:v>2</y:v></y:c><y:c r=\"B1\"><y:v>3</y:v></y:c></y:row>"
           "<x:row r=\"2\"><x:c r=\"A2\"><x:v>4</x:v></x:c></x:row></x:sheetData></x:worksheet>"},
      {"elements of another namespace are no rows or cells",
       "<worksheet " + xmlns() +
           " xmlns:o=\"urn:o\"><sheetData><o:row r=\"1\"/><row r=\"1\"><o:c r=\"A1\"/>"
           "</row></sheetData></worksheet>",
       at({{"A1", number(1)}}),
       "<worksheet " + xmlns() +
           " xmlns:o=\"urn:o\"><sheetData><o:row r=\"1\"/><row r=\"1\"><o:c r=\"A1\"/>"
           "<c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"},
      {"used area widens and never shrinks", sheet("<dimension ref=\"A1:C3\"/><sheetData/>"),
       at({{"E10", number(1)}, {"Z99", clear()}}),
       sheet("<dimension ref=\"A1:E10\"/><sheetData><row r=\"10\"><c r=\"E10\"><v>1</v></c></row></sheetData>")},
      {"unreadable used area with clears only goes", sheet("<dimension ref=\"?\"/><sheetData/>"), at({{"B2", clear()}}),
       sheet("<dimension/><sheetData></sheetData>")},
      {"unreadable used area with an edit", sheet("<dimension ref=\"?\"/><sheetData/>"), at({{"B2", number(1)}}),
       sheet("<dimension ref=\"B2\"/><sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c></row></sheetData>")},
      {"everything else byte for byte",
       "<?xml version=\"1.0\"?>\n<worksheet a = 'x'><!-- c --><?pi x?><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\">"
       "<v>0</v></c></row></sheetData ><mergeCells count='1'><mergeCell ref='A1:B1'/></mergeCells>"
       "<extLst><ext uri=\"{x}\"><![CDATA[&]]></ext></extLst></worksheet>",
       at({{"B1", number(2)}}),
       "<?xml version=\"1.0\"?>\n<worksheet a = 'x'><!-- c --><?pi x?><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\">"
       "<v>0</v></c><c r=\"B1\"><v>2</v></c></row></sheetData><mergeCells count='1'><mergeCell ref='A1:B1'/>"
       "</mergeCells><extLst><ext uri=\"{x}\"><![CDATA[&]]></ext></extLst></worksheet>"},
  };
  for (const auto& c : cases) {
    auto patched = patch_sheet(c.before, c.edits);
    // Leaves the whole test at the first refused case, since the next line may only dereference a
    // result that holds a part. A mere difference in the text lets the remaining cases run.
    ASSERT_TRUE(patched) << c.name << ": " << patched.error();
    EXPECT_EQ(*patched, c.after) << c.name;
  }
}

// A refusal covers the whole set of edits: F4 lies outside D1:E4 and could be written, but the
// clear of E4 beside it makes the call fail. Clearing counts as a change here just as writing
// does, and a sheet without cell data is refused even when there is only a clear.
TEST(PatchSheet, RefusesToBreakFormulasAndBrokenSheets) {
  // B2 is the cell that carries the shared formula's text and area. A cell that merely refers to
  // it by si may be replaced, as the test above shows with B3.
  const std::string shared =
      sheet("<sheetData><row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:B9\" si=\"0\">A2</f></c></row></sheetData>");
  // Here the array's second cell, D2, exists as an empty element, and D1 is the one holding the
  // formula.
  const std::string array = sheet(
      "<sheetData><row r=\"1\"><c r=\"D1\"><f t=\"array\" ref=\"D1:D3\">A1:A3</f></c></row><row r=\"2\"><c r=\"D2\"/>"
      "</row></sheetData>");
  // Only D1 is stored of the area D1:E4, and each row offers another way to reach a missing cell:
  // in row 1, E1 would go before G1; in row 2, D2 would follow the last cell, A2; row 3 is
  // self-closing; row 4 does not exist.
  const std::string anchor_only =
      sheet("<sheetData><row r=\"1\"><c r=\"D1\"><f t=\"array\" ref=\"D1:E4\">A1:B4</f><v>1</v></c><c r=\"G1\"><v>0</v>"
            "</c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"3\"/></sheetData>");
  const std::vector<PatchCase> cases = {
      {"shared master", shared, at({{"B2", number(1)}}),
       "B2 holds the formula the cells in B2:B9 share; changing it alone would break theirs. Write each of those "
       "cells instead"},
      {"array anchor", array, at({{"D1", number(1)}}),
       "D1 holds an array formula over D1:D3, which can only change as a whole"},
      {"inside an array", array, at({{"D2", number(1)}}),
       "D2 is part of the array formula over D1:D3, which can only change as a whole"},
      // Some writers store only the formula's own cell: the area decides, not whether an element exists.
      {"a missing cell written before the next one in its row", anchor_only, at({{"E1", formula("1")}}),
       "E1 is part of the array formula over D1:E4, which can only change as a whole"},
      {"a missing cell written at its row's end", anchor_only, at({{"D2", text("x")}}),
       "D2 is part of the array formula over D1:E4, which can only change as a whole"},
      {"a missing cell of a self-closing row", anchor_only, at({{"E3", number(1)}}),
       "E3 is part of the array formula over D1:E4, which can only change as a whole"},
      {"clearing a missing cell of a self-closing row", anchor_only, at({{"E3", clear()}}),
       "E3 is part of the array formula over D1:E4, which can only change as a whole"},
      {"a missing cell in a missing row", anchor_only, at({{"D4", truth(true)}}),
       "D4 is part of the array formula over D1:E4, which can only change as a whole"},
      {"clearing a missing cell in a missing row", anchor_only, at({{"F4", number(1)}, {"E4", clear()}}),
       "E4 is part of the array formula over D1:E4, which can only change as a whole"},
      {"no cell data", sheet(""), at({{"A1", clear()}}), "the sheet has no cell data section to write into"},
      {"rows out of order", sheet("<sheetData><row r=\"3\"/><row r=\"2\"/></sheetData>"), at({{"A9", number(1)}}),
       "the sheet is out of the file format's order (row 2 comes after row 3), so an edit could land where no "
       "program reads it; saving the workbook again in a spreadsheet program puts it in order"},
      {"cut inside a cell", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v>", at({{"A1", number(2)}}),
       "the workbook's XML could not be read: the sheet ends inside a cell"},
      {"infinite number", sheet("<sheetData/>"), at({{"A1", number(INFINITY)}}),
       "a cell cannot hold an infinite or undefined number"},
      {"document type", "<!DOCTYPE worksheet><worksheet/>", at({{"A1", number(1)}}),
       "the workbook's XML could not be read: the XML holds a document type declaration"},
  };
  for (const auto& c : cases) {
    auto patched = patch_sheet(c.before, c.edits);
    // The error may only be read from a result that failed, so an unexpected success has to end
    // the test here.
    ASSERT_FALSE(patched) << c.name;
    EXPECT_EQ(patched.error().sentence, c.after) << c.name;
  }
  // The closing worksheet tag arrives while sheetData is still open. Only the lead-in is compared,
  // so the detail after it may be reworded without breaking this test.
  auto mismatched = patch_sheet("<worksheet><sheetData></worksheet>", at({{"A1", number(1)}}));
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().sentence.starts_with("the workbook's XML could not be read: ")) << mismatched.error();
}

// Space at an end of the text needs xml:space="preserve", or a reader may drop it; space in the
// middle does not. The bytes E2 80 83 are U+2003, so wider spaces count as well as the plain one.
// A clear without a style writes nothing at all, but with style 4 the empty element stays to carry
// it.
TEST(WriteCell, GivesEachKindOfValueItsXml) {
  // Value, style, expected XML. Text that already looks like an escape gets its first underscore
  // escaped, so "_x0041_" becomes "_x005F_x0041_" and is not read back as "A"; the control
  // character 1 becomes "_x0001_".
  const std::vector<std::tuple<NewValue, std::optional<std::string>, std::string>> cases = {
      {text("Total "), "4", "<c r=\"B2\" s=\"4\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Total </t></is></c>"},
      {text("a b"), {}, "<c r=\"B2\" t=\"inlineStr\"><is><t>a b</t></is></c>"},
      {text(""), {}, "<c r=\"B2\" t=\"inlineStr\"><is><t></t></is></c>"},
      {text("x\xE2\x80\x83"),
       {},
       "<c r=\"B2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x\xE2\x80\x83</t></is></c>"},
      {text("_x0041_ a\x01"), {}, "<c r=\"B2\" t=\"inlineStr\"><is><t>_x005F_x0041_ a_x0001_</t></is></c>"},
      {truth(true), {}, "<c r=\"B2\" t=\"b\"><v>1</v></c>"},
      {number(2.5), {}, "<c r=\"B2\"><v>2.5</v></c>"},
      {formula("SUM(A1:A3)"), {}, "<c r=\"B2\"><f>SUM(A1:A3)</f></c>"},
      {clear(), "4", "<c r=\"B2\" s=\"4\"/>"},
      {clear(), {}, ""},
  };
  for (const auto& [value, style, expected] : cases) {
    std::string out;
    std::optional<std::string_view> s;
    // The view points into the string held by the table, which outlives the call.
    if (style) s = *style;
    ASSERT_TRUE(write_cell(out, "", "B2", s, value));
    EXPECT_EQ(out, expected);
  }
}

// Large and small magnitudes are spelled out: 1e21 takes 22 digits, and 1.5e-7 becomes 0.00000015.
// Negative zero loses its sign.
TEST(FormatNumber, WritesTheShortestExactDigitsWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {{3.0, "3"},
                                                             {-0.0, "0"},
                                                             {-2.5, "-2.5"},
                                                             {123456789012345.0, "123456789012345"},
                                                             {1e15, "1000000000000000"},
                                                             {0.1, "0.1"},
                                                             {1e21, "1000000000000000000000"},
                                                             {1.5e-7, "0.00000015"},
                                                             {1234567.125, "1234567.125"}};
  // A number that yields no text shows up as "?" in the failure message instead of being
  // dereferenced.
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_number(value).value_or("?"), expected) << value;
  // Values without digits give no result; for an infinite one, patch_sheet reports the sentence
  // checked among the refusals above.
  EXPECT_FALSE(format_number(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(format_number(-INFINITY));
}

// The formula of a cell is stored as the file format spells it (the spelling is tested with the formula
// module).
TEST(FunctionPrefixes, AFormulaCellIsWrittenWithTheFilesPrefixes) {
  std::string out;
  ASSERT_TRUE(write_cell(out, "", "A1", std::nullopt, formula("LET(x,XLOOKUP(1,A:A,B:B),x&\"<\")")));
  // Both functions get _xlfn., and the name x that LET defines gets _xlpm. where it is defined and
  // where it is used. The ranges A:A and B:B stay as typed, and the quotes, ampersand and
  // less-than sign are escaped for XML.
  EXPECT_EQ(out, "<c r=\"A1\"><f>_xlfn.LET(_xlpm.x,_xlfn.XLOOKUP(1,A:A,B:B),_xlpm.x&amp;&quot;&lt;&quot;)</f></c>");
}

}  // namespace
}  // namespace local_edit::xlsx_patch
