/*
 * Builds small workbooks in memory from a map of part names to XML text, puts their zipped bytes
 * through adding and renaming sheets, and compares the outcome with exact XML fragments, sheet
 * lists or refusal sentences. workbook_of makes the package, replace_in alters a part before it is
 * zipped, and part_of unpacks one part of the result. The larger tests run tables in which one
 * string holds either the expected text or the refusal, so success and failure share a comparison.
 * The last test takes fixture packages through both changes and opens them with the project's
 * reader and, where it is installed, with LibreOffice. No state passes from one test to the next.
 */
#include "local_edit/sheets.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "local_edit/xlsx_patch.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/package_test_support.h"
#include "util/text.h"

namespace local_edit::sheets {
namespace {

using namespace local_edit::testing;
using Names = std::vector<std::string>;
using Parts = std::map<std::string, std::string>;

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The body lands inside sheetData, so rows can be given as they are, while blocks that belong
// after the rows have to be put in by replacing the closing sheetData tag.
std::string sheet_xml(std::string_view body = "") {
  return "<worksheet xmlns=\"" + std::string(kMain) + "\"><sheetData>" + std::string(body) + "</sheetData></worksheet>";
}

// A small workbook written by hand: the sheets Data and Notes, a formula on Notes, whatever `change`
// alters of its parts. Entries come in the order of the map.
std::string workbook_of(const std::function<void(Parts&)>& change = nullptr) {
  // The ids are uneven on purpose of the checks below: two sheets use sheetId 1 and 2, but the
  // relationships run to rId3 because of the styles. The next sheet therefore gets sheetId 3
  // together with rId4, and a mix-up of the two counters shows. The styles relationship has no
  // part behind it in the package.
  Parts parts{
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?>\n<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kRel) +
           "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
           "<sheet name=\"Notes\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           std::string(kRel) +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
           "<Relationship Id=\"rId2\" Type=\"" +
           std::string(kRel) +
           "/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
           "<Relationship Id=\"rId3\" Type=\"" +
           std::string(kRel) + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
      {"xl/worksheets/sheet2.xml", sheet_xml("<row r=\"1\"><c r=\"A1\"><f>1+1</f></c></row>")},
  };
  // Runs before anything is zipped, so a change may add, erase or rewrite parts freely. An empty
  // function, as from nullptr, tests false and leaves the workbook as it stands.
  if (change) change(parts);
  auto writer = package::ZipWriter::create();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  for (const auto& [name, text] : parts) EXPECT_TRUE(writer->add(name, text));
  return writer->finish().value();
}

// Unpacks one part to text. A package or part that cannot be read fails the running test; a part
// that is merely not there gives "<absent>" without a failure of its own, and the caller's
// comparison then shows that word.
std::string part_of(const std::string& bytes, std::string_view name) {
  auto zip = package::ZipPackage::open(bytes);
  EXPECT_TRUE(zip) << zip.error();
  if (!zip) return {};
  auto text = xlsx_patch::read_part(*zip, name);
  EXPECT_TRUE(text) << text.error();
  return text && *text ? **text : "<absent>";
}

// Replaces the first occurrence only, so `from` must be long enough to single out its place. Text
// that is not found fails the test but leaves just this helper: the caller goes on with the part
// unaltered. A part missing from the map makes at() throw.
void replace_in(Parts& parts, const std::string& part, std::string_view from, std::string_view to) {
  auto& text = parts.at(part);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Runs one name per row against the sheets that exist already. Where a name breaks two rules, the
// expected sentence shows which is tested first: 20 letters, a slash and 19 letters make 40
// characters, and the refusal is about length, not about the slash.
TEST(CheckName, AppliesTheRulesInOrder) {
  struct Case {
    std::string name;
    Names existing;
    std::string outcome;  // the name written, or the refusal
  };
  // Shows that the limit of 31 counts characters and not bytes: this name is twice as long in
  // UTF-8 and still passes.
  std::string thirty_one_accented;
  for (int i = 0; i < 31; ++i) thirty_one_accented += "\xC3\xA9";  // é, 62 bytes
  // Trimming comes before the other rules, so " HISTORY " is refused like "history", and a name of
  // blanks counts as empty. Names are compared without regard to letter case, beyond ASCII too:
  // \xC3\x84 and \xC3\xA4 are the capital and small forms of one letter. The refusal quotes the
  // name as asked for, not the one it collides with.
  const Case cases[] = {
      {"  Plan  ", {}, "Plan"},
      {"\xE2\x80\x83Plan\t", {}, "Plan"},  // Unicode white space goes too
      {"", {}, "a sheet needs a name"},
      {" \t ", {}, "a sheet needs a name"},
      {std::string(31, 'x'), {}, std::string(31, 'x')},
      {std::string(32, 'x'), {}, "a sheet name has at most 31 characters"},
      {thirty_one_accented, {}, thirty_one_accented},
      {std::string(20, 'x') + "/" + std::string(19, 'x'), {}, "a sheet name has at most 31 characters"},
      {"a/b*c", {}, "a sheet name cannot contain /"},
      {"Q[1]", {}, "a sheet name cannot contain ["},
      {"back\\slash", {}, "a sheet name cannot contain \\"},
      {"two\nlines", {}, "a sheet name cannot contain \"\\n\""},
      {"bell\x07", {}, "a sheet name cannot contain \"\\u{7}\""},
      {"'Q1", {}, "a sheet name cannot start or end with an apostrophe"},
      {"Q1'", {}, "a sheet name cannot start or end with an apostrophe"},
      {"Bob's", {}, "Bob's"},
      {"history", {}, "\"History\" is a name Excel keeps for itself"},
      {" HISTORY ", {}, "\"History\" is a name Excel keeps for itself"},
      {"History 2", {}, "History 2"},
      {"sheet1", {"Sheet1"}, "there is already a sheet named \"sheet1\""},
      {"\xC3\x84RGER", {"\xC3\xA4rger"}, "there is already a sheet named \"\xC3\x84RGER\""},
      {"Sheet1", {"Sheet2"}, "Sheet1"},
  };
  for (const auto& c : cases) {
    auto checked = check_name(c.name, c.existing);
    // The accepted name and the refusal sentence go into one comparison, so a row that is accepted
    // when it should be refused fails here and prints the name it got.
    EXPECT_EQ(checked ? *checked : checked.error().sentence, c.outcome) << util::quoted_text(c.name);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, util::ErrorKind::invalid_argument);
    }
  }
}

// The first try is the number of sheets plus one, then it counts up past names that are taken in
// any letter case. With Sheet1 and Sheet3 there are two sheets, so Sheet3 is tried, found taken,
// and Sheet4 is the answer. The free Sheet2 is not looked for.
TEST(DefaultName, CountsOnFromTheNumberOfSheets) {
  EXPECT_EQ(default_name({}), "Sheet1");
  EXPECT_EQ(default_name({"Sheet1", "Sheet3"}), "Sheet4");
  EXPECT_EQ(default_name({"sheet3", "Plan"}), "Sheet4");
  EXPECT_EQ(default_name({"Plan", "Notes"}), "Sheet3");
}

TEST(AddSheet, WritesTheNewSheetIntoThreePartsAndCopiesTheRestRaw) {
  const std::string before = workbook_of();
  auto added = add_sheet(before, std::string("  Bob's  "));
  ASSERT_TRUE(added) << added.error();
  // The result carries the name as written to the workbook, with the blanks around it gone, and
  // not the name as it was passed in.
  EXPECT_EQ(added->sheet, "Bob's");
  EXPECT_EQ(sheet_names(added->bytes).value(), (Names{"Data", "Notes", "Bob's"}));

  // Searching from the end of the Notes element to the closing tag pins the place as well as the
  // text: the new sheet comes last, directly after the existing ones. The apostrophe is escaped in
  // the attribute, though sheet_names above gives it back plain.
  EXPECT_NE(part_of(added->bytes, "xl/workbook.xml")
                .find("r:id=\"rId2\"/><sheet name=\"Bob&apos;s\" sheetId=\"3\" r:id=\"rId4\"/></sheets>"),
            std::string::npos);
  // The target is relative to the xl folder, while the content type below names the same part by
  // its full path from the package root. Both have to point to sheet3.xml, or the new sheet cannot
  // be found or typed.
  EXPECT_NE(part_of(added->bytes, "xl/_rels/workbook.xml.rels")
                .find("<Relationship Id=\"rId4\" Type=\"" + std::string(kRel) +
                      "/worksheet\" Target=\"worksheets/sheet3.xml\"/></Relationships>"),
            std::string::npos);
  EXPECT_NE(part_of(added->bytes, "[Content_Types].xml")
                .find("<Override PartName=\"/xl/worksheets/sheet3.xml\" ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>"),
            std::string::npos);
  // Compared as a whole, since this part is written from nothing: the root takes the workbook's
  // main namespace and sheetData is present but empty.
  EXPECT_EQ(part_of(added->bytes, "xl/worksheets/sheet3.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" + std::string(kMain) +
                "\"><sheetData/></worksheet>");
  // The three parts named here are the ones adding a sheet rewrites. Everything else in the
  // package has to come through as it was, which matters for content the code does not understand.
  expect_untouched_entries_raw(before, added->bytes,
                               {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml"}, {});
  // The changed parts differ only by the insertion.
  EXPECT_EQ(part_of(added->bytes, "xl/workbook.xml").size(),
            part_of(before, "xl/workbook.xml").size() +
                std::string("<sheet name=\"Bob&apos;s\" sheetId=\"3\" r:id=\"rId4\"/>").size());
}

// Each row alters the workbook, adds a sheet and looks for one fragment in the outcome. A name of
// nullopt asks for the default one.
TEST(AddSheet, ChoosesFreeIdsPartsAndNames) {
  struct Case {
    const char* what;
    std::function<void(Parts&)> change;
    std::optional<std::string> name;
    std::string expected;  // found in the changed workbook or its relationships
  };
  const Case cases[] = {
      {"the largest sheetId counts, unreadable ones do not",
       [](Parts& p) {
         // With one sheetId raised to 9 and the other made unreadable, the new one is 9 + 1 = 10.
         // The default name does not follow the ids: two sheets are still listed, so it is Sheet3.
         replace_in(p, "xl/workbook.xml", "sheetId=\"2\"", "sheetId=\"9\"");
         replace_in(p, "xl/workbook.xml", "<sheet name=\"Data\" sheetId=\"1\"", "<sheet name=\"Data\" sheetId=\"abc\"");
       },
       std::nullopt, "<sheet name=\"Sheet3\" sheetId=\"10\" r:id=\"rId4\"/>"},
      {"a name given twice by case is refused", nullptr, std::string("notes"),
       "there is already a sheet named \"notes\""},
      {"a blank name takes the default", nullptr, std::string("   "), "<sheet name=\"Sheet3\" sheetId=\"3\""},
      {"an Id in double quotes anywhere is taken",
       [](Parts& p) {
         // The value sits in an attribute that is not an Id at all, yet rId4 is passed over for
         // rId5. Skipping a number costs nothing, while giving out one that is in use would leave
         // two relationships with the same Id.
         replace_in(p, "xl/_rels/workbook.xml.rels", "Target=\"styles.xml\"", "Target=\"styles.xml\" x=\"rId4\"");
       },
       std::nullopt, "r:id=\"rId5\"/>"},
      {"an external relationship's Id is taken too",
       [](Parts& p) {
         // Here the Id stands in single quotes, so a look for "rId4" in double quotes alone would
         // miss it and give it out a second time.
         replace_in(p, "xl/_rels/workbook.xml.rels", "</Relationships>",
                    "<Relationship Id='rId4' Type='" + std::string(kRel) +
                        "/externalLink' Target='http://x/' TargetMode='External'/></Relationships>");
       },
       std::nullopt, "r:id=\"rId5\"/>"},
      {"the first free part name, letter case ignored",
       [](Parts& p) {
         // Neither part is listed in the workbook, but a new part must not take the name of any
         // entry in the package. Numbers 1 and 2 are used, 3 is taken by Sheet3.xml once letter
         // case is ignored, and 4 is free before 5.
         p["xl/worksheets/Sheet3.xml"] = sheet_xml();
         p["xl/worksheets/sheet5.xml"] = sheet_xml();
       },
       std::nullopt, "Target=\"worksheets/sheet4.xml\""},
      {"a missing first part number is reused",
       [](Parts& p) {
         // Moves the first sheet's part to number 3 and its relationship along with it, so the
         // workbook stays whole and only the number 1 falls free. The copy has to come before the
         // erase.
         p["xl/worksheets/sheet3.xml"] = p["xl/worksheets/sheet1.xml"];
         p.erase("xl/worksheets/sheet1.xml");
         replace_in(p, "xl/_rels/workbook.xml.rels", "worksheets/sheet1.xml", "worksheets/sheet3.xml");
       },
       std::nullopt, "Target=\"worksheets/sheet1.xml\""},
      {"prefixed elements and another id attribute name are followed",
       [](Parts& p) {
         // The new element has to copy both the x: of its neighbours and the rel: of their id
         // attribute. This workbook lists one sheet, hence Sheet2 and sheetId 2, while the
         // untouched relationships still run to rId3 and give rId4.
         p["xl/workbook.xml"] =
             "<x:workbook xmlns:x=\"" + std::string(kMain) + "\" xmlns:rel=\"" + std::string(kRel) +
             "\"><x:sheets><x:sheet name=\"Data\" sheetId=\"1\" rel:id=\"rId1\"/></x:sheets></x:workbook>";
       },
       std::nullopt, "<x:sheet name=\"Sheet2\" sheetId=\"2\" rel:id=\"rId4\"/></x:sheets>"},
      {"the workbook's relationship type variant is kept",
       [](Parts& p) {
         // The type of the new relationship is taken from the one already there, not from a fixed
         // string. With just rId1 listed the next Id is rId2, but the part is number 3, because
         // sheet2.xml is still in the package.
         p["xl/_rels/workbook.xml.rels"] =
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet\" "
             "Target=\"worksheets/sheet1.xml\"/></Relationships>";
       },
       std::nullopt,
       "Id=\"rId2\" Type=\"http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet\" "
       "Target=\"worksheets/sheet3.xml\""},
      {"a relationships part without an end tag",
       [](Parts& p) {
         // A self-closed element offers no end tag to insert in front of, so the workbook is
         // refused and not rewritten.
         p["xl/_rels/workbook.xml.rels"] =
             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";
       },
       std::nullopt, "the workbook's XML could not be read: it has no Relationships element to add to"},
      {"no relationships part", [](Parts& p) { p.erase("xl/_rels/workbook.xml.rels"); }, std::nullopt,
       "the workbook's relationships are missing"},
      {"no content types", [](Parts& p) { p.erase("[Content_Types].xml"); }, std::nullopt,
       "the workbook's content types are missing"},
      {"no workbook part", [](Parts& p) { p.erase("xl/workbook.xml"); }, std::nullopt,
       "not an Excel workbook: it has no xl/workbook.xml"},
      {"no sheet element",
       [](Parts& p) { p["xl/workbook.xml"] = "<workbook xmlns=\"" + std::string(kMain) + "\"><sheets/></workbook>"; },
       std::nullopt, "the workbook lists no sheets"},
      {"broken workbook XML", [](Parts& p) { p["xl/workbook.xml"] = "<workbook><sheets></workbook>"; }, std::nullopt,
       "the workbook's XML could not be read: "},
  };
  for (const auto& c : cases) {
    auto added = add_sheet(workbook_of(c.change), c.name);
    // The two parts are joined so that a row may expect text from either without saying which. On
    // a refusal the sentence takes their place.
    const std::string seen =
        added ? part_of(added->bytes, "xl/workbook.xml") + part_of(added->bytes, "xl/_rels/workbook.xml.rels")
              : added.error().sentence;
    // A search, not an equality: the row for broken XML gives only the start of its sentence, and
    // what the parser has to say follows it.
    EXPECT_NE(seen.find(c.expected), std::string::npos) << c.what << "\n" << seen;
  }
  EXPECT_TRUE(add_sheet("not a zip", std::nullopt).error().sentence.starts_with("not an Excel workbook: "));
}

// The sheet list as a namespace-aware parser reads it: each sheet element of the SpreadsheetML namespace
// as its name and its relationship id from the relationships namespace; nothing when the XML or one of its
// prefixes is not bound.
std::optional<Names> sheets_by_namespace(const std::string& workbook, std::string_view main, std::string_view rel) {
  // Expat reports a name in a namespace as the namespace, the separator and the local name, so
  // these two keys are what the element and its id attribute look like to the handler, whatever
  // prefixes the XML uses.
  struct Read {
    std::string sheet, id;
    Names found;
  } read{std::string(main) + "|sheet", std::string(rel) + "|id", {}};
  // The bar is the separator used in the keys above. In this mode a prefix that is not declared is
  // a parse error, which is how an unbound prefix ends as nullopt.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
  XML_SetUserData(parser, &read);
  // A lambda without captures, as Expat takes a plain function pointer; what it collects travels
  // through the user data pointer.
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* r = static_cast<Read*>(data);
    if (r->sheet != name) return;
    // An id bound to another namespace does not match the key, so the entry reads "New (no id)"
    // and the comparison fails with a text that tells why.
    std::string entry, id = "(no id)";
    // The array holds names and values in turn and ends with a null pointer, hence the steps of
    // two. An attribute without a prefix has no namespace, so "name" is compared bare. The values
    // are copied, because they last only as long as the call.
    for (std::size_t i = 0; attributes[i]; i += 2) {
      if (std::string_view(attributes[i]) == "name") entry = attributes[i + 1];
      if (r->id == attributes[i]) id = attributes[i + 1];
    }
    r->found.push_back(entry + " " + id);
  });
  // The final 1 says that this is the whole document, so XML that breaks off early is an error
  // too. The parser is freed before either return.
  const bool ok = XML_Parse(parser, workbook.data(), static_cast<int>(workbook.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return read.found;
}

// The new sheet element is bound to the SpreadsheetML namespace and its id attribute to the
// relationships namespace, however the workbook declares them: on the root, on each sheet element (as
// openpyxl writes them), on the sheet list, under other prefixes, or with the usual prefix bound elsewhere.
TEST(AddSheet, BindsTheNewSheetToTheWorkbooksNamespacesWhateverPrefixesItUses) {
  const std::string main(kMain), rel(kRel);
  const std::string strict_main = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  const std::string strict_rel = "http://purl.oclc.org/ooxml/officeDocument/relationships";
  // A row that leaves out the last two fields expects the usual namespaces; only the strict row
  // names its own.
  struct Case {
    const char* what;
    std::string workbook;
    std::string main = std::string(kMain), rel = std::string(kRel);
  };
  // A prefix means nothing without its declaration. In the row with urn:other, r stands for
  // something else at the sheet list and for relationships only inside the Data element. Copying
  // r:id to a new element without declaring r there would put the id in the wrong namespace,
  // though the text would look right.
  const Case cases[] = {
      {"each sheet declares the relationships prefix (openpyxl)",
       "<workbook xmlns=\"" + main + "\"><sheets><sheet xmlns:r=\"" + rel +
           "\" name=\"Data\" sheetId=\"1\" state=\"visible\" r:id=\"rId1\"/></sheets></workbook>"},
      {"the root declares it", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                   "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"the sheet list declares it", "<workbook xmlns=\"" + main + "\"><sheets xmlns:rel=\"" + rel +
                                         "\"><sheet name=\"Data\" sheetId=\"1\" rel:id=\"rId1\"/></sheets></workbook>"},
      {"prefixed elements declared on the root, the relationships on the sheet",
       "<x:workbook xmlns:x=\"" + main + "\"><x:sheets><x:sheet xmlns:q=\"" + rel +
           "\" name=\"Data\" sheetId=\"1\" q:id=\"rId1\"/></x:sheets></x:workbook>"},
      {"the sheet declares its own element prefix too",
       "<workbook xmlns=\"" + main + "\"><sheets><s:sheet xmlns:s=\"" + main + "\" xmlns:r=\"" + rel +
           "\" name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"the usual prefix stands for something else outside the sheet",
       "<workbook xmlns=\"" + main + "\" xmlns:r=\"urn:other\"><sheets><sheet xmlns:r=\"" + rel +
           "\" name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"the element prefix is the one the relationships would take",
       "<r:workbook xmlns:r=\"" + main + "\"><r:sheets><r:sheet xmlns:q=\"" + rel +
           "\" name=\"Data\" sheetId=\"1\" q:id=\"rId1\"/></r:sheets></r:workbook>"},
      {"the strict namespaces",
       "<workbook xmlns=\"" + strict_main + "\"><sheets><sheet xmlns:r=\"" + strict_rel +
           "\" name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
       strict_main, strict_rel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the workbook part is exchanged. The relationships still run to rId3 and sheet2.xml
    // stays in the package, so the first new sheet is rId4 in sheet3.xml in every row.
    const std::string before = workbook_of([&](Parts& p) { p["xl/workbook.xml"] = c.workbook; });
    auto once = add_sheet(before, std::string("New"));
    ASSERT_TRUE(once) << once.error();
    // The second sheet is added to the output of the first, so the element written a moment ago
    // has to serve as a neighbour too, with any declaration it carries. The ampersand tests
    // escaping in the same step.
    auto twice = add_sheet(once->bytes, std::string("R&D"));
    ASSERT_TRUE(twice) << twice.error();
    const std::string workbook = part_of(twice->bytes, "xl/workbook.xml");
    // Compared after parsing, since the prefixes differ from row to row while the namespaces and
    // ids must not. A parse failure gives nullopt and fails here as well.
    EXPECT_EQ(sheets_by_namespace(workbook, c.main, c.rel), (Names{"Data rId1", "New rId4", "R&D rId5"})) << workbook;
    EXPECT_EQ(sheet_names(twice->bytes).value(), (Names{"Data", "New", "R&D"}));
    // The root of the new part follows the workbook's main namespace, so a strict workbook gets a
    // strict sheet.
    EXPECT_NE(part_of(twice->bytes, "xl/worksheets/sheet3.xml").find("<worksheet xmlns=\"" + c.main + "\">"),
              std::string::npos);
  }
}

TEST(RenameSheet, ChangesOnlyTheNameAttribute) {
  const std::string before = workbook_of();
  auto renamed = rename_sheet(before, "Notes", " Q&A ");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->sheet, "Q&A");
  EXPECT_EQ(sheet_names(renamed->bytes).value(), (Names{"Data", "Q&A"}));
  std::string expected = part_of(before, "xl/workbook.xml");
  // 12 is the length of name="Notes" with its quotes. Comparing the whole part afterwards shows
  // that the hidden state, the ids and the spacing of the workbook have survived the renaming.
  expected.replace(expected.find("name=\"Notes\""), 12, "name=\"Q&amp;A\"");
  EXPECT_EQ(part_of(renamed->bytes, "xl/workbook.xml"), expected);
  expect_untouched_entries_raw(before, renamed->bytes, {"xl/workbook.xml"}, {});
}

TEST(RenameSheet, RefusesWhatItCannotRenameSafely) {
  // Gives a change that puts the formula on the Notes sheet. The text goes into the XML as it is,
  // so a row has to write & as &amp; itself. The formula is captured by value, as the inner
  // function outlives this call.
  const auto formula_on_data = [](std::string formula) {
    return [formula](Parts& p) { replace_in(p, "xl/worksheets/sheet2.xml", "<f>1+1</f>", "<f>" + formula + "</f>"); };
  };
  const std::string refused =
      "formulas or names in this workbook refer to \"Data\" by name; renaming it here would break them. "
      "Rename it in Excel, which updates them";
  struct Case {
    const char* what;
    std::function<void(Parts&)> change;
    std::string sheet, name;
    std::string outcome;  // the new name, or the refusal
  };
  // The sheet to rename must be given in its exact letter case, but a reference counts in any
  // case, as DATA! does. A bare name reaches back over letters, dots, underscores and characters
  // beyond ASCII, so MyData! and Old.Data! are other sheets. In a 3-D range either end counts,
  // whether the quotes enclose both ends or one. The literal ending in \xA9 is split because the D
  // and a of Data are hex digits and would be read into the escape.
  const Case cases[] = {
      {"nothing refers to it", nullptr, "Data", "Figures", "Figures"},
      {"a change of letter case", nullptr, "Data", "DATA", "DATA"},
      {"its own name again", nullptr, "Data", "Data", "Data"},
      {"the name of another sheet", nullptr, "Data", "NOTES", "there is already a sheet named \"NOTES\""},
      {"a sheet argument in another case", nullptr, "data", "X",
       "no sheet named \"data\"; the sheets are [\"Data\", \"Notes\"]"},
      {"a bad new name", nullptr, "Data", "a:b", "a sheet name cannot contain :"},
      {"a formula", formula_on_data("Data!A1*2"), "Data", "X", refused},
      {"a formula in other letter case", formula_on_data("SUM(DATA!A:A)"), "Data", "X", refused},
      {"a reference into another workbook", formula_on_data("[1]Data!B2"), "Data", "X", refused},
      {"a longer name ending alike",
       formula_on_data("MyData!A1+Old.Data!A1+my_Data!A1+\xC3\xA9"
                       "Data!A1"),
       "Data", "X", "X"},
      {"a defined name on the sheet",
       [](Parts& p) {
         // The name's own text carries the sheet name, so a defined name blocks the renaming even
         // when it is hidden and sits outside all sheets.
         replace_in(p, "xl/workbook.xml", "</sheets>",
                    "</sheets><definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" "
                    "hidden=\"1\">Data!$A$1:$B$3</definedName></definedNames>");
       },
       "Data", "X", refused},
      {"text in shared strings does not count",
       [](Parts& p) { p["xl/sharedStrings.xml"] = "<sst><si><t>see Data!A1</t></si></sst>"; }, "Data", "X", "X"},
      {"a chart's series",
       [](Parts& p) { p["xl/charts/chart1.xml"] = "<c:chartSpace><c:f>'Data'!$A$1:$A$3</c:f></c:chartSpace>"; }, "Data",
       "X", refused},
      {"the first sheet of a 3-D range", formula_on_data("SUM(Data:Notes!B2)"), "Data", "X", refused},
      {"the last sheet of a 3-D range", formula_on_data("SUM(Notes:Data!B2)"), "Data", "X", refused},
      {"the first end of a quoted 3-D range", formula_on_data("SUM('Data:Notes'!B2)"), "Data", "X", refused},
      {"the last end of a quoted 3-D range", formula_on_data("SUM('Notes:Data'!B2)"), "Data", "X", refused},
      // LibreOffice quotes each end of a range on its own.
      {"the first of two quoted ends", formula_on_data("SUM('Data':'Notes'!B2)"), "Data", "X", refused},
      {"the last of two quoted ends", formula_on_data("SUM('Notes':'Data'!B2)"), "Data", "X", refused},
      {"a bare end before a quoted one", formula_on_data("SUM(Data:'Notes'!B2)"), "Data", "X", refused},
      {"a quoted reference into another workbook", formula_on_data("'[1]Data'!B2+'C:\\x\\[B.xlsx]Data'!C3"), "Data",
       "X", refused},
      {"3-D ranges over other sheets",
       formula_on_data("SUM(MyData:Notes!B2)+SUM('My Data:Notes'!B2)+SUM('Notes:Data 2'!B2)+\"Data:\"&amp;B1"), "Data",
       "X", "X"},
      {"a pivot cache's source",
       [](Parts& p) {
         // A pivot cache names its sheet in an attribute and not in a formula. The blanks around
         // the equals sign, the single quotes and the small letter make sure it is read as XML and
         // compared without regard to case.
         p["xl/pivotCache/pivotCacheDefinition1.xml"] =
             "<pivotCacheDefinition><cacheSource type=\"worksheet\"><worksheetSource ref=\"A1:B3\" "
             "sheet = 'data'/></cacheSource></pivotCacheDefinition>";
       },
       "Data", "X", refused},
      {"a pivot cache over another sheet",
       [](Parts& p) {
         // The attribute has to match as a whole: Database only begins with Data, so the renaming
         // goes through.
         p["xl/pivotCache/pivotCacheDefinition1.xml"] =
             "<pivotCacheDefinition><cacheSource><worksheetSource ref=\"A1:B3\" sheet=\"Database\"/>"
             "</cacheSource></pivotCacheDefinition>";
       },
       "Data", "X", "X"},
      {"a validation list",
       [](Parts& p) {
         // Validation formulas stand in formula1 and not in f, so a scan of cell formulas alone
         // would miss this reference.
         replace_in(p, "xl/worksheets/sheet2.xml", "</sheetData>",
                    "</sheetData><dataValidations count=\"1\"><dataValidation type=\"list\" sqref=\"B1\">"
                    "<formula1>Data!$A$1:$A$3</formula1></dataValidation></dataValidations>");
       },
       "Data", "X", refused},
      {"a conditional format of the newer kind",
       [](Parts& p) {
         // The newer formats keep their formulas in prefixed elements inside an extension list.
         // The &gt; belongs to the formula and must not get in the way of finding 'Data'! before
         // it.
         replace_in(p, "xl/worksheets/sheet2.xml", "</sheetData>",
                    "</sheetData><extLst><ext><x14:conditionalFormattings><x14:conditionalFormatting>"
                    "<x14:cfRule type=\"expression\"><xm:f>'Data'!$A$1&gt;1</xm:f></x14:cfRule>"
                    "</x14:conditionalFormatting></x14:conditionalFormattings></ext></extLst>");
       },
       "Data", "X", refused},
  };
  for (const auto& c : cases) {
    auto renamed = rename_sheet(workbook_of(c.change), c.sheet, c.name);
    EXPECT_EQ(renamed ? renamed->sheet : renamed.error().sentence, c.outcome) << c.what;
  }
}

TEST(RenameSheet, FindsQuotedReferencesToNamesWithApostrophes) {
  const auto with = [](std::string formula) {
    // Renames the Data sheet to Bob's in the XML itself and puts the formula on Notes, so that the
    // workbook starts out with the awkward name.
    return workbook_of([formula](Parts& p) {
      replace_in(p, "xl/workbook.xml", "name=\"Data\"", "name=\"Bob&apos;s\"");
      replace_in(p, "xl/worksheets/sheet2.xml", "<f>1+1</f>", "<f>" + formula + "</f>");
    });
  };
  const std::string refused =
      "formulas or names in this workbook refer to \"Bob's\" by name; renaming it here would break them. "
      "Rename it in Excel, which updates them";
  // Inside a quoted name an apostrophe is doubled, so Bob's is looked for as 'Bob''s'. The second
  // line is the same formula with its apostrophes as entities. In the third the name goes on after
  // the s, so it is another sheet and the renaming succeeds.
  EXPECT_EQ(rename_sheet(with("'Bob''s'!A1"), "Bob's", "Ann").error().sentence, refused);
  EXPECT_EQ(rename_sheet(with("&apos;Bob&apos;&apos;s&apos;!A1"), "Bob's", "Ann").error().sentence, refused);
  EXPECT_EQ(rename_sheet(with("'Bob''s 2'!A1"), "Bob's", "Ann").value().sheet, "Ann");
}

// Formulas are read as XML: every entity and character reference is resolved before the scan, so a
// sheet named R&D or a<b is found however the part writes its name.
TEST(RenameSheet, FindsReferencesWrittenWithEntitiesAndCharacterReferences) {
  // This name goes into an attribute as it is and must be escaped already, unlike the plain name
  // that rename_sheet is given.
  const auto with = [](std::string sheet_xml_name, std::string formula) {
    return workbook_of([=](Parts& p) {
      replace_in(p, "xl/workbook.xml", "name=\"Data\"", "name=\"" + sheet_xml_name + "\"");
      replace_in(p, "xl/worksheets/sheet2.xml", "<f>1+1</f>", "<f>" + formula + "</f>");
    });
  };
  // Goes through quoted_text and not plain quotes, because one of the names holds quotation marks
  // itself.
  const auto refused = [](std::string sheet) {
    return "formulas or names in this workbook refer to " + util::quoted_text(sheet) +
           " by name; renaming it here would break them. Rename it in Excel, which updates them";
  };
  struct Case {
    std::string xml_name, sheet, formula, outcome;
  };
  // The spellings differ while the name stays one: &#38; and &#x26; are both the ampersand, since
  // hex 26 is 38, and CDATA holds it bare. Letter case is still ignored after resolving, so the
  // capitals &#xC9; find a sheet written with &#xE9;. 'R&amp;D 2' is a longer name and does not
  // count.
  const Case cases[] = {
      {"R&amp;D", "R&D", "'R&amp;D'!A1", refused("R&D")},
      {"R&amp;D", "R&D", "R&amp;D!A1*2", refused("R&D")},
      {"R&amp;D", "R&D", "SUM('R&#38;D'!A:A)", refused("R&D")},
      {"R&amp;D", "R&D", "'r&#x26;d'!A1", refused("R&D")},
      {"R&amp;D", "R&D", "<![CDATA['R&D'!A1]]>", refused("R&D")},
      {"R&amp;D", "R&D", "'R&amp;D 2'!A1", "X"},
      {"a&lt;b", "a<b", "'a&lt;b'!B2", refused("a<b")},
      {"a&gt;b &quot;c&quot;", "a>b \"c\"", "'a&gt;b &quot;c&quot;'!B2", refused("a>b \"c\"")},
      {"&#xE9;t&#233;", "\u00E9t\u00E9", "&#xC9;T&#xC9;!A1", refused("\u00E9t\u00E9")},
  };
  for (const auto& c : cases) {
    auto renamed = rename_sheet(with(c.xml_name, c.formula), c.sheet, "X");
    EXPECT_EQ(renamed ? renamed->sheet : renamed.error().sentence, c.outcome) << c.formula;
  }

  // openpyxl writes the formula on R&D as 'R&amp;D'!A1*2.
  EXPECT_EQ(rename_sheet(fixture("openpyxl_sheets.xlsx"), "R&D", "X").error().sentence, refused("R&D"));

  // A formula we write ourselves refers to the sheet as well.
  const std::string named = with("R&amp;D", "1+1");
  // The workbook starts with 1+1, which refers to no sheet, so the refusal at the end can only
  // come from the formula written here.
  auto patched = xlsx_patch::patch_workbook(named, "Notes", {{5, 1, NewValue{NewValue::Formula{"'R&D'!A1*2"}}}});
  ASSERT_TRUE(patched) << patched.error();
  // The writer turns the apostrophes into entities along with the ampersand, so a scan of the raw
  // text for 'R&D'! would not find the project's own output.
  EXPECT_NE(part_of(*patched, "xl/worksheets/sheet2.xml").find("<f>&apos;R&amp;D&apos;!A1*2</f>"), std::string::npos);
  EXPECT_EQ(rename_sheet(*patched, "R&D", "X").error().sentence, refused("R&D"));
}

TEST(SheetHelpers, ReadAndInsertByLocalName) {
  // Prefixes are not declared in these fragments and do not need to be: x:b counts as b. The b
  // without a k adds nothing to the list, the c is passed over, and the entity in the second value
  // comes back resolved.
  EXPECT_EQ(attribute_values("<a><x:b k=\"1\"/><b k='2&amp;'/><b/><c k=\"3\"/></a>", "b", "k").value(),
            (Names{"1", "2&"}));
  // The insertion goes in front of the end tag, after whatever the element holds. An element that
  // is open but empty will do, as b shows; the self-closed one has no such place and is refused.
  EXPECT_EQ(insert_before_end("<a><b></b><x:b/></a>", "a", "<n/>").value(), "<a><b></b><x:b/><n/></a>");
  EXPECT_EQ(insert_before_end("<a><b></b></a>", "b", "<n/>").value(), "<a><b><n/></b></a>");
  EXPECT_EQ(insert_before_end("<a/>", "a", "<n/>").error().sentence,
            "the workbook's XML could not be read: it has no a element to add to");
  // The prefix comes with its colon, so it can be put straight in front of a local name, and is
  // taken from the sheet element itself. Without an id attribute to copy, the name falls back to
  // r:id.
  const auto style = sheet_element_style("<w><s:sheet name=\"a\" q:id=\"rId1\"/></w>");
  EXPECT_EQ(style->prefix, "s:");
  EXPECT_EQ(style->id_name, "q:id");
  EXPECT_EQ(sheet_element_style("<w><sheet name=\"a\"/></w>")->id_name, "r:id");
}

// What we write must open elsewhere: LibreOffice reads the changed workbooks and keeps the sheets as we
// named them, and our own reader reads them back, on packages written by other programs.
TEST(SheetChanges, OpenInOurReaderAndInLibreOffice) {
  struct Case {
    const char* fixture;
    const char* extension;
  };
  // The extension goes to LibreOffice along with the bytes, so that the package with macros is
  // offered to it as xlsm and not as xlsx.
  for (const Case c : {Case{"table-multiple.xlsx", "xlsx"}, Case{"vba.xlsm", "xlsm"}, Case{"any_sheets.xlsx", "xlsx"},
                       Case{"openpyxl_sheets.xlsx", "xlsx"}}) {
    const std::string before = fixture(c.fixture);
    auto names = sheet_names(before);
    ASSERT_TRUE(names) << names.error();
    auto added = add_sheet(before, std::string("Added & more"));
    ASSERT_TRUE(added) << c.fixture << ": " << added.error();
    // Works on the bytes just written and not on the fixture, so both changes are stacked in the
    // file that is opened below. The two names bring in &, < and >, which break the XML if one is
    // left unescaped.
    auto renamed = rename_sheet(added->bytes, "Added & more", "Renamed <1>");
    ASSERT_TRUE(renamed) << c.fixture << ": " << renamed.error();
    // Taken from the names before the changes: the new sheet has to be last and the others keep
    // their order.
    Names expected = *names;
    expected.push_back("Renamed <1>");

    auto book = spreadsheet::open_workbook_bytes(renamed->bytes);
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ((*book)->sheet_names(), expected) << c.fixture;
    // The list of names comes from the workbook part alone; reading the sheet also needs its
    // relationship and its own part to be right.
    auto content = (*book)->read_sheet("Renamed <1>");
    EXPECT_TRUE(content) << content.error();

    // Without LibreOffice the rest of the row is left out, which is a failure only where the
    // environment demands it. The loop goes on, so the project's reader still gets to see the
    // remaining fixtures.
    if (!libreoffice_installed()) {
      EXPECT_FALSE(libreoffice_required()) << "LibreOffice is not installed under CI";
      continue;
    }
    auto converted = libreoffice_convert(renamed->bytes, c.extension, "xlsx");
    ASSERT_TRUE(converted) << c.fixture << ": LibreOffice could not open the changed workbook";
    // The converted file is written by LibreOffice, so its sheet list shows what LibreOffice
    // understood and not merely that it opened the file.
    auto again = spreadsheet::open_workbook_bytes(*converted);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->sheet_names(), expected) << c.fixture;
  }
}

}  // namespace
}  // namespace local_edit::sheets
