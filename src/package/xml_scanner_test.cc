/*
 * Runs the same document through the scanner and through expat and requires that they agree on
 * whether it is well-formed and, when it is, on the logged events. The scanner's side is repeated
 * for several piece sizes, because a token cut between two calls of feed has to be carried over
 * while one that arrives whole does not. Hand-written documents and the fixture workbooks supply
 * the input. Failure sentences, line numbers, the depth limit, stopping by the handler and the
 * choice by encoding lie outside that comparison and are tested against fixed values.
 */
#include "package/xml_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/zip_package.h"
#include "tests/support/xml_event_log.h"
#include "util/xml_depth.h"

namespace package {
namespace {

using namespace event_log;

// The scanner, fed whole and in small pieces, sees what expat sees: the same events, or a refusal where
// expat refuses.
void expect_same_as_expat(std::string_view document) {
  SCOPED_TRACE(std::string(document.substr(0, 200)));
  const Events expected = expat_read(document);
  // Size 0 stands for the whole document at once. Size 1 puts a boundary after every byte, so
  // tags, references, multi-byte characters and "\r\n" pairs are all split; the other sizes move
  // the boundaries about.
  for (std::size_t piece : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Events got = scanned(document, piece);
    // A mismatch here leaves only this helper, skipping the remaining piece sizes; the calling
    // test goes on with its next document.
    ASSERT_EQ(got.accepted, expected.accepted) << "scanner: " << got.failure << " / expat: " << expected.failure;
    // Events delivered before a refusal are not compared, only the refusal itself.
    if (expected.accepted) {
      EXPECT_EQ(got.lines, expected.lines);
    }
  }
}

// Leaves the worksheet element open, so whoever uses it must append the closing tag.
constexpr const char* kSheetHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                   "\n"
                                   R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                                   R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";

TEST(XmlScanner, ReadsTrickyWorksheetsAsTheGeneralReaderDoes) {
  // Three results worth tracing. In the `note` attribute, references keep their characters while
  // literal white space becomes spaces and a literal "\r\n" just one: "line\r\nand tab and end".
  // The two CDATA sections join to "4<2 & ]]>", the terminator being split between them. The mixed
  // line ends read as "a\nb\nc\nd\n", and a "\r" that ends a piece cannot be settled until the
  // next byte is known.
  const std::vector<std::string> bodies = {
      // Cells in every form a writer uses.
      R"(<sheetData><row r="1" spans="1:3"><c r="A1"><v>1.5</v></c><c r="B1" t="s"><v>0</v></c>)"
      R"(<c r="C1" t="str"><f>A1*2</f><v>3</v></c></row></sheetData>)",
      // Entities and character references in text and attributes, white space in attributes.
      R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>a &amp; b &lt;c&gt; &quot;&apos; &#65;&#x42;&#x1F600;</t></is></c>)"
      "<c r='B1' t=\"str\"\tcm = '1' ><f t=\"array\" ref=\"B1:B2\">SUM(&quot;x&#10;y&quot;)</f><v>a\tb</v></c>"
      "<c r=\"C1\" s=\"&#50;\" t=\"s\" note=\"line&#13;&#10;and\ttab\nand\r\nend\"><v>1</v></c></row></sheetData>",
      // CDATA, comments and processing instructions between and inside cells.
      "<!-- before --><sheetData><?keep this?><row><c><v><![CDATA[4<2 & ]]]]><![CDATA[>]]></v></c>"
      "<!-- a comment with - dashes --><c><v>5<!--x-->6</v></c></row></sheetData><?after?>",
      // Namespace prefixes other than the default, on elements and attributes.
      R"(<x:sheetData xmlns:x="urn:x"><x:row x:r="3"><x:c r="A3" x:t="n"><x:v>7</x:v></x:c></x:row></x:sheetData>)",
      // Inline strings with rich runs, phonetic runs and xml:space.
      R"(<sheetData><row><c t="inlineStr"><is><r><rPr><b/></rPr><t xml:space="preserve"> bold </t></r>)"
      R"(<r><t>plain</t></r><rPh sb="0" eb="1"><t>ふり</t></rPh></is></c></row></sheetData>)",
      // Empty elements in both forms, white space before the ends of tags.
      "<sheetData ><row r=\"1\" /><row r=\"2\"></row   ><c r=\"A2\"/><c\nr=\"B2\"\n/></sheetData>",
      // Line ends of every kind in text.
      "<sheetData><row><c t=\"inlineStr\"><is><t>a\r\nb\rc\nd\r</t></is></c></row></sheetData>",
      // Characters of every length, and ']' that is not the end of a CDATA section.
      "<sheetData><row><c t=\"str\"><v>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ] ]] ]x]</v></c></row></sheetData>",
  };
  for (const auto& body : bodies) expect_same_as_expat(std::string(kSheetHead) + body + "</worksheet>");
  expect_same_as_expat("\xEF\xBB\xBF<sst count=\"1\"><si><t>bom</t></si></sst>");
  // White space after the root is allowed, whereas other text there is refused, as the next test's
  // "<a/>text" shows.
  expect_same_as_expat("<sst><si><t/></si><si><t></t></si></sst>\n\n");
}

TEST(XmlScanner, RefusesWhatTheGeneralReaderRefuses) {
  // The byte sequences each break a different UTF-8 or XML rule: C3 lacks its second byte, C0 80
  // is an overlong zero, ED A0 80 encodes the surrogate D800, EF BF BE is the non-character FFFE,
  // and F5 80 80 80 would be 140000 hex, above the limit of 10FFFF.
  const std::vector<std::string> documents = {
      "<a><b></a></b>",
      "<a><b>",
      "<a/><b/>",
      "<a>&nope;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#x110000;</a>",
      "<a>&#;</a>",
      "<a>& b</a>",
      "<a x=\"1\" x=\"2\"/>",
      "<a x=\"<\"/>",
      "<a x=1/>",
      "<a x=\"1\"y=\"2\"/>",
      "<a x=\"1/>",
      "text<a/>",
      "<a/>text",
      "<a>\x01</a>",
      "<a>\xC3</a>",
      "<a>\xC0\x80</a>",
      "<a>\xED\xA0\x80</a>",
      "<a>\xEF\xBF\xBE</a>",
      "<a>\xF5\x80\x80\x80</a>",
      "<a x=\"\xFF\"/>",
      "<a>]]></a>",
      "<a><!-- a -- b --></a>",
      "<a><!-- a ---></a>",
      "<a><![CDATA[x]]</a>",
      "<a><?xml version=\"1.0\"?></a>",
      " <?xml version=\"1.0\"?><a/>",
      "<?xml version=\"1.0\"?><?XML x?><a/>",
      "<?xml?><a/>",
      "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>",
      "<?xml encoding=\"UTF-8\" version=\"1.0\"?><a/>",
      "<a><?pi\x01?></a>",
      "<a><!ELEMENT a ANY></a>",
      "<1a/>",
      "<a></1a>",
      "< a/>",
      "<a></a b>",
      "<a/ >",
      "",
      "   ",
      "<!-- only a comment -->",
      "<a",
      "<a>&amp",
      "<![CDATA[x]]><a/>",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    // The comparison below also passes when both readers accept, so without this check a
    // well-formed row would slip through as a supposed refusal.
    ASSERT_FALSE(expat_read(document).accepted) << "the table should hold only documents expat refuses";
    expect_same_as_expat(document);
  }
}

TEST(XmlScanner, RefusesDocumentTypesAndDeepNestingWithTheGeneralReadersReasons) {
  const auto doctype = scanned("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>");
  EXPECT_FALSE(doctype.accepted);
  EXPECT_EQ(doctype.failure, "the XML holds a document type declaration");

  std::string deep;
  // The `<=` opens one element more than the limit. None is closed, so the document is faulty in a
  // second way, and the checks on kind and sentence prove that depth was the reason given.
  for (std::size_t i = 0; i <= util::kLargestXmlDepth; ++i) deep += "<a>";
  Recorder recorder;
  XmlScanner scanner(recorder);
  const auto result = scanner.feed(deep, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, util::ErrorKind::too_large);
  EXPECT_EQ(result.error().sentence, util::xml_too_deep_text());

  // Exactly as deep as allowed is read.
  std::string deepest;
  for (std::size_t i = 0; i < util::kLargestXmlDepth; ++i) deepest += "<a>";
  for (std::size_t i = 0; i < util::kLargestXmlDepth; ++i) deepest += "</a>";
  EXPECT_TRUE(scanned(deepest, 4096).accepted);
}

TEST(XmlScanner, TellsTheLineOfAFaultAcrossPieces) {
  const std::string document = "<a>\n<b>\n\n<c></b></a>";
  for (std::size_t piece : {0, 1, 5}) {
    const auto events = scanned(document, piece);
    EXPECT_FALSE(events.accepted);
    EXPECT_TRUE(events.failure.starts_with("malformed XML at line 4: ")) << events.failure;
  }
}

TEST(XmlScanner, StopsWhereTheHandlerSaysAndTakesNoMore) {
  struct Stopper : XmlEventHandler {
    int starts = 0;
    void start(std::string_view name, std::span<const XmlAttribute>) override {
      ++starts;
      // Setting the reason does not interrupt this call; the scanner has to look at it after the
      // event.
      if (name == "stop") stop_reason = util::Error(util::ErrorKind::too_large, "too many cells");
    }
    void end(std::string_view) override {}
  } stopper;
  XmlScanner scanner(stopper);
  const auto result = scanner.feed("<a><b/><stop/><c/><d/>", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sentence, "too many cells");
  // The starts are `a`, `b` and `stop`. `c` and `d` lie in the same piece, so the stop must take
  // effect within a piece and not just between calls.
  EXPECT_EQ(stopper.starts, 3);
  EXPECT_FALSE(scanner.feed("</a>", true));
}

TEST(XmlScanner, ReadsTokensLargerThanManyPieces) {
  // A long attribute value, comment and text run, fed in pieces much smaller than each.
  const std::string long_value(300'000, 'v');
  // At 4096 bytes a piece, the attribute value alone spreads over 74 pieces, and its start tag can
  // be reported only when the last of them is in.
  const std::string document = "<a x=\"" + long_value + "\"><!--" + std::string(200'000, 'c') + "--><b>" +
                               std::string(100'000, 't') + "&amp;</b></a>";
  const auto events = scanned(document, 4096);
  ASSERT_TRUE(events.accepted) << events.failure;
  // The five are two starts, one joined text and two ends; the comment yields no event. Asserting
  // the count first keeps the indexing below in range.
  ASSERT_EQ(events.lines.size(), 5u);
  EXPECT_EQ(events.lines[0], "S a x=[" + long_value + "]");
  EXPECT_EQ(events.lines[2], "T " + std::string(100'000, 't') + "&");
}

TEST(XmlScanner, TakesUtf8DocumentsAndLeavesOtherEncodingsToTheGeneralReader) {
  // The last two rows hold zero bytes, so they pass their lengths explicitly; built from the
  // literal alone, each string would end at its first zero, leaving 3 bytes and 1.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<a/>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", true},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
      {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", false},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false},
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), false},
      {std::string("<\0?\0x\0", 6), false},
  };
  for (const auto& [head, taken] : cases) EXPECT_EQ(XmlScanner::reads(head), taken) << head;
  // Should a document in another encoding reach the scanner all the same, it is refused, never misread.
  EXPECT_FALSE(scanned("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>").accepted);
}

TEST(XmlScanner, ReadsTheWorkbookPartsOfTheFixturesAsTheGeneralReaderDoes) {
  const std::filesystem::path folder = std::filesystem::path(DALMET_SOURCE_DIR) / "tests/fixtures/spreadsheets";
  int parts = 0;
  // Looks at this folder only, not at subfolders, and throws if the folder does not exist.
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    const auto extension = file.path().extension();
    if (extension != ".xlsx" && extension != ".xlsm") continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string content = bytes.str();
    auto zip = ZipPackage::open(content);
    ASSERT_TRUE(zip) << file.path();
    for (std::size_t i = 0; i < zip->entry_count(); ++i) {
      const std::string name = zip->name(i);
      // Parts with other endings, such as the ".rels" relationship files, are passed over.
      if (!name.ends_with(".xml")) continue;
      auto part = zip->read_at(i);
      ASSERT_TRUE(part) << name;
      SCOPED_TRACE(file.path().filename().string() + " " + name);
      expect_same_as_expat(*part);
      ++parts;
    }
  }
  // Guards against a hollow pass: if the folder held no workbooks, the loops would compare nothing
  // and report no failure.
  EXPECT_GT(parts, 50);
}

}  // namespace
}  // namespace package
