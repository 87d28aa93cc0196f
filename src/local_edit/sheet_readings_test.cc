// The reader and the cell patch take one reading of a worksheet: whatever the sheet, an edit the patch
// makes is exactly what the reader shows afterwards, or the edit is refused.
#include "tests/support/sheet_readings.h"

#include <gtest/gtest.h>

#include <random>

namespace local_edit {
namespace {

using test_support::kSheetNamespace;
using test_support::kStrictSheetNamespace;

// Kept as std::string so that the parts below can be put together with +.
const std::string kMain(kSheetNamespace);
const std::string kStrict(kStrictSheetNamespace);

// A worksheet in the transitional namespace, its elements unprefixed.
std::string sheet(const std::string& body) {
  // Binds the prefix o to a foreign namespace, so that a body can hold look-alikes such as o:row
  // or o:c. Cases that vary the root element or its namespaces write out the whole part instead.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"" + kMain + "\" xmlns:o=\"urn:other\">" +
         body + "</worksheet>";
}

NewValue number(double n) { return {NewValue::Number{n}}; }
NewValue text(std::string t) { return {NewValue::Text{std::move(t)}}; }

// An edit at a cell given by its A1 name, which must be a valid reference because the parsed
// position is dereferenced unchecked. Parsing counts from 0 and CellEdit from 1, so "B3" is parsed
// as row 2, column 1 and becomes row 3, column 2.
CellEdit at(const char* cell, NewValue value) {
  const auto position = spreadsheet::parse_cell_ref(cell);
  return {position->row + 1, position->col + 1, std::move(value)};
}

// One worksheet part with the edits to make in it. Leaving `refusal` out of an entry means that
// the edit has to succeed.
struct Case {
  std::string name;
  std::string part;
  std::vector<CellEdit> edits;
  std::string refusal = {};  // the start of the sentence that refuses the edit; empty when it must be made
};

// Runs hand-written sheets, each built around one trait that the reader and the patch could take
// differently. The first group must accept the edit: foreign namespaces, rebound prefixes, missing
// r attributes, comments and CDATA. From "a cell naming another row" on, the edit must be refused
// for the stated reason.
TEST(OneReading, CraftedSheetsShowExactlyTheEditOrRefuseIt) {
  // The refusals about order share this opening; each case adds its own detail and the closing
  // bracket.
  const std::string out_of_order = "the sheet is out of the file format's order (";
  // In "rows and cells without r" places come from counting: the first row is 1, so B1 is its
  // second cell, and the row after r="3" is 4, so C4 lands beside the cell holding 4. Row 2 does
  // not exist and has to be made for A2. In the case with CDATA and references, &#52; is the digit
  // 4, so B1 reads as 42. In "cell data in an extension" the B1 holding 9 is not a cell of the
  // sheet, and the edit of B1 must not end up there.
  const std::vector<Case> cases = {
      {"an empty row whose prefix is bound on the row itself",
       sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><m:row r=\"2\" xmlns:m=\"" + kMain +
             "\"/><row r=\"3\"><c r=\"A3\"><v>3</v></c></row></sheetData>"),
       {at("A2", number(5)), at("B2", text("b"))}},
      {"an empty row of another namespace",
       sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><o:row r=\"2\"/>"
             "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row></sheetData>"),
       {at("A2", number(5))}},
      {"a cell of another namespace in a row",
       sheet("<sheetData><row r=\"2\"><c r=\"A2\"><v>1</v></c><o:c r=\"B2\"><o:v>9</o:v></o:c></row></sheetData>"),
       {at("B2", number(2))}},
      {"a formula and a value of another namespace in a cell",
       sheet("<sheetData><row r=\"2\"><c r=\"B2\"><v>7</v><o:f>1+1</o:f><o:v>99</o:v></c></row></sheetData>"),
       {at("C2", number(1))}},
      {"a row of another namespace with cells",
       sheet("<sheetData><o:row r=\"1\"><o:c r=\"A1\"><o:v>9</o:v></o:c></o:row><row r=\"2\"><c r=\"A2\"><v>2</v></c>"
             "</row></sheetData>"),
       {at("A1", number(1))}},
      {"a cell data section of another namespace before the sheet's",
       sheet("<o:sheetData/><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"),
       {at("B3", number(3))}},
      {"cell data in an extension",
       sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData><extLst><ext uri=\"{0}\"><sheetData>"
             "<row r=\"1\"><c r=\"B1\"><v>9</v></c></row></sheetData><o:sheetData><o:row r=\"4\"/></o:sheetData></ext>"
             "</extLst>"),
       {at("B1", number(2)), at("A4", number(4))}},
      {"a prefix rebound on a row",
       "<x:worksheet xmlns:x=\"" + kMain + "\"><x:sheetData><y:row r=\"1\" xmlns:y=\"" + kMain +
           "\" xmlns:x=\"urn:other\"><y:c r=\"A1\"><y:v>1</y:v></y:c></y:row></x:sheetData></x:worksheet>",
       {at("B1", number(2)), at("A1", text("a"))}},
      {"the default namespace rebound on a row",
       "<x:worksheet xmlns:x=\"" + kMain +
           "\"><x:sheetData><x:row r=\"1\" xmlns=\"urn:other\"><x:c r=\"A1\">"
           "<x:v>1</x:v></x:c><c r=\"B1\"><v>8</v></c></x:row></x:sheetData></x:worksheet>",
       {at("C1", number(3))}},
      {"a row's attribute of another namespace named r",
       sheet("<sheetData><row o:r=\"5\" r=\"2\"><c><v>1</v></c></row></sheetData>"),
       {at("B2", number(2))}},
      {"mixed and unusual prefixes",
       "<ns0:worksheet xmlns:ns0=\"" + kMain + "\" xmlns=\"" + kMain +
           "\"><sheetData><ns0:row r=\"1\"><c r=\"A1\"><ns0:v>1</ns0:v></c></ns0:row><row r=\"3\"><ns0:c r=\"B3\">"
           "<v>3</v></ns0:c></row></sheetData></ns0:worksheet>",
       {at("B1", number(2)), at("A3", number(4)), at("A2", text("new"))}},
      {"the strict namespace under a prefix",
       "<s:worksheet xmlns:s=\"" + kStrict +
           "\"><s:sheetData><s:row r=\"1\"><s:c r=\"A1\"><s:v>1</s:v></s:c></s:row>"
           "</s:sheetData></s:worksheet>",
       {at("A1", number(2)), at("B2", number(3))}},
      {"a sheet written without any namespace",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>",
       {at("B1", number(2))}},
      {"a self-closing prefixed cell data section",
       "<x:worksheet xmlns:x=\"" + kMain + "\"><x:sheetData/></x:worksheet>",
       {at("A1", text(" pad"))}},
      {"CDATA, references, comments and instructions between cells and rows",
       sheet("<sheetData><!-- rows --><row r=\"1\"><?pi x?><c r=\"A1\"><v><![CDATA[5]]></v></c><!-- c --><c r=\"B1\">"
             "<v>&#52;2</v></c></row><?pi y?><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a&amp;<![CDATA[<b>]]></t>"
             "</is></c></row></sheetData>"),
       {at("C1", number(1)), at("A1", number(6)), at("B2", text("&"))}},
      {"rows and cells without r",
       sheet("<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row r=\"3\"/><row><c><v>4</v></c></row>"
             "</sheetData>"),
       {at("B1", number(9)), at("C4", number(5)), at("A2", number(3))}},
      {"rich text and phonetic runs",
       sheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r><r><t>b</t></r><rPh><t>z</t></rPh>"
             "</is></c></row></sheetData>"),
       {at("B1", number(1))}},
      {"a cell standing in sheet data without a row",
       sheet("<sheetData><c r=\"A1\"><v>9</v></c><row r=\"2\"><c r=\"A2\"><v>2</v></c></row></sheetData>"),
       {at("A1", number(1))}},
      {"a cell naming another row",
       sheet("<sheetData><row r=\"2\"><c r=\"B3\"><v>5</v></c></row></sheetData>"),
       {at("B2", number(1))},
       out_of_order + "the cell B3 stands in row 2)"},
      {"a row without r after a cell naming another row",
       sheet("<sheetData><row r=\"2\"><c r=\"A3\"><v>5</v></c></row><row><c><v>6</v></c></row></sheetData>"),
       {at("A4", number(1))},
       out_of_order + "the cell A3 stands in row 2)"},
      {"a cell given twice",
       sheet("<sheetData><row r=\"2\"><c r=\"B2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row></sheetData>"),
       {at("B2", number(3))},
       out_of_order + "B2 is given twice)"},
      {"cells out of order",
       sheet("<sheetData><row r=\"2\"><c r=\"B2\"><v>2</v></c><c r=\"A2\"><v>1</v></c></row></sheetData>"),
       {at("A2", number(3))},
       out_of_order + "A2 comes after B2)"},
      {"rows out of order",
       sheet("<sheetData><row r=\"3\"><c r=\"A3\"><v>3</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"
             "</sheetData>"),
       {at("A2", number(1))},
       out_of_order + "row 2 comes after row 3)"},
      {"a row given twice",
       sheet("<sheetData><row r=\"2\"><c r=\"A2\"><v>1</v></c></row><row r=\"2\"><c r=\"B2\"><v>2</v></c></row>"
             "</sheetData>"),
       {at("C2", number(1))},
       out_of_order + "row 2 is given twice)"},
      {"a second cell data section",
       sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData><sheetData><row r=\"2\"><c r=\"A2\">"
             "<v>2</v></c></row></sheetData>"),
       {at("A2", number(3))},
       out_of_order + "a second cell data section)"},
      {"a root of another namespace holds no cells",
       "<worksheet xmlns=\"urn:other\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>",
       {at("A1", number(2))},
       "the sheet has no cell data section to write into"},
  };
  for (const auto& c : cases) {
    const auto outcome = test_support::edit_and_compare(c.part, c.edits);
    // Without a reading there is nothing to compare, so this ends the whole test, while the
    // expectations below let the remaining cases run.
    ASSERT_TRUE(outcome.read) << c.name;
    if (c.refusal.empty()) {
      // GoogleTest evaluates the streamed message only when the expectation fails, which is just
      // when the optional holds a sentence to dereference.
      EXPECT_FALSE(outcome.refusal) << c.name << ": " << *outcome.refusal;
      EXPECT_FALSE(outcome.disagreement) << c.name << ": " << *outcome.disagreement;
    } else {
      // Tested by hand because the check after it dereferences the refusal in its condition, not
      // just in its message. The failure is recorded and the next case still runs.
      if (!outcome.refusal) {
        ADD_FAILURE() << c.name << ": the edit was made";
        continue;
      }
      // Only the start has to match, so a sentence may go on after the part that a case states.
      EXPECT_TRUE(outcome.refusal->starts_with(c.refusal)) << c.name << ": " << *outcome.refusal;
    }
  }
}

// The generator the fuzz target uses, over a fixed run of inputs.
TEST(OneReading, GeneratedSheetsShowExactlyTheEditOrRefuseIt) {
  // The fixed seed makes every run produce the same sheets, as the standard fixes the sequence of
  // mt19937, so a failure can be repeated.
  std::mt19937 random(42);
  int made = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> bytes(64);
    // Each byte takes one draw and keeps its low 8 bits; changing the 64 or the number of draws
    // changes every sheet that follows.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto crafted = test_support::crafted_sheet(bytes);
    const auto outcome = test_support::edit_and_compare(crafted.part, crafted.edits);
    // A refusal is a valid outcome here; only an edit that reads back differently fails. The first
    // such sheet stops the test and is printed whole, so that it can be turned into a case of the
    // table above.
    ASSERT_FALSE(outcome.disagreement) << *outcome.disagreement << "\n" << crafted.part;
    // Counts the sheets that were read and whose edit went through, the ones where the comparison
    // had something to show.
    if (outcome.read && !outcome.refusal) ++made;
  }
  // Guards against passing for nothing: if the generator came to produce mostly sheets that are
  // refused or can't be read, the loop would still find no disagreement. The floor is a third of
  // the 3000 inputs.
  EXPECT_GT(made, 1000);  // most generated sheets are in order and get their edit
}

}  // namespace
}  // namespace local_edit
