/*
 * Checks parse_xml over expat by logging each event as text. The first test pairs documents with
 * the log or the failure sentence each XmlReading gives; the second compares an entry streamed out
 * of a stored zip with the same text parsed whole, and then checks that deep nesting is refused.
 */
#include "package/xml_events.h"

#include <gtest/gtest.h>

#include "package/zip_package.h"
#include "tests/support/test_files.h"

namespace package {
namespace {

// Every event as one line: "<name" with "/" when empty, ">name", or the text.
struct Recorder : XmlEvents {
  std::string log;
  void start(std::string_view name, const char** attributes) override {
    log += "<" + std::string(name) + (empty_element() ? "/" : "");
    // Asked separately because attribute() returns an empty view for a missing attribute as well
    // as for an empty one.
    if (has_attribute(attributes, "v")) log += " v=" + std::string(attribute(attributes, "v"));
    log += "\n";
  }
  void end(std::string_view name) override { log += ">" + std::string(name) + (empty_element() ? "/" : "") + "\n"; }
  void text(std::string_view text) override { log += text; }
};

TEST(XmlEvents, NamesEntitiesAndFailuresFollowWhatTheTextIsReadFor) {
  struct Case {
    const char* xml;
    XmlReading reading;
    const char* log;      // when it parses
    const char* failure;  // when it does not
  } cases[] = {
      {R"(<a:r xmlns:a="x"><a:c a:v="1"/><a:c></a:c></a:r>)", XmlReading::workbook_part,
       "<r\n<c/ v=1\n>c/\n<c\n>c\n>r\n", nullptr},
      {R"(<a:r xmlns:a="x"><a:c a:v="1"/>t</a:r>)", XmlReading::document_text, "<a:r\n<a:c/ v=1\n>a:c/\nt>a:r\n",
       nullptr},
      {R"(<?xml version="1.0" standalone="yes"?><r>a&nbsp;b</r>)", XmlReading::document_text, "<r\nab>r\n", nullptr},
      {"<r>a&nbsp;b</r>", XmlReading::workbook_part, nullptr, "malformed XML at line 1: undefined entity"},
      {"<r>\n<c></r>", XmlReading::workbook_part, nullptr, "malformed XML at line 2: mismatched tag"},
      {"<r>\n<c></r>", XmlReading::document_text, nullptr, "mismatched tag at line 2"},
      {R"(<!DOCTYPE r [<!ENTITY a "aaaa">]><r>&a;</r>)", XmlReading::workbook_part, nullptr,
       "the XML holds a document type declaration"},
      {R"(<!DOCTYPE r [<!ENTITY a "aaaa">]><r>&a;</r>)", XmlReading::document_text, nullptr,
       "a document type declaration is not allowed here"},
  };
  for (const auto& c : cases) {
    Recorder events;
    auto parsed = parse_xml(c.xml, events, c.reading);
    // Exactly one of log and failure is set in each case, and it decides which outcome is
    // expected.
    if (c.log != nullptr) {
      ASSERT_TRUE(parsed) << c.xml << ": " << parsed.error();
      EXPECT_EQ(events.log, c.log) << c.xml;
    } else {
      ASSERT_FALSE(parsed) << c.xml;
      EXPECT_EQ(parsed.error().sentence, c.failure) << c.xml;
      EXPECT_EQ(parsed.error().kind, util::ErrorKind::io) << c.xml;
      // Even a refused document must not have let the entity's expansion through to the handler.
      EXPECT_EQ(events.log.find("aaaa"), std::string::npos) << c.xml;
    }
  }
}

// Streamed out of a package, the text reaches expat in chunks: an element written <x/> is still told
// apart from <x></x> where its tag straddles two chunks, and nesting past the bound is refused by kind.
TEST(XmlEvents, AStreamedPartReadsAsItsWholeTextDoes) {
  // Grown to at least 3 * 65536 = 196608 bytes before the closing tag, while one read takes at
  // most 65536, so the streamed parse needs several reads.
  std::string xml = "<r>";
  while (xml.size() < (3 << 16)) xml += "<c v=\"1\"/><d></d>";
  xml += "</r>";
  // Five thousand elements are opened and none closed; the kind too_large shows that the depth
  // bound ended the parse, as the missing end tags would give io.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  const std::string bytes = spreadsheet::testing::stored_zip({{"x.xml", xml}, {"deep.xml", deep}});
  auto zip = ZipPackage::open(bytes);
  ASSERT_TRUE(zip) << zip.error();
  Recorder whole, streamed;
  ASSERT_TRUE(parse_xml(xml, whole, XmlReading::document_text));
  auto entry = zip->open_entry(0);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(parse_xml(*entry, streamed, XmlReading::document_text));
  EXPECT_EQ(streamed.log, whole.log);
  // Equal logs could both be wrong, so these two lines pin the marking itself: c is logged as
  // empty and d is not.
  EXPECT_NE(whole.log.find("<c/ v=1"), std::string::npos);
  EXPECT_EQ(whole.log.find("<d/"), std::string::npos);

  Recorder nested;
  auto too_deep = zip->open_entry(1);
  ASSERT_TRUE(too_deep);
  auto parsed = parse_xml(*too_deep, nested);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, util::ErrorKind::too_large);
}

}  // namespace
}  // namespace package
