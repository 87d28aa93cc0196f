#include "package/xml_tokens.h"

#include <gtest/gtest.h>

namespace package {
namespace {

// Every event's raw bytes, joined; a byte-preserving tokenizer gives back its input.
std::expected<std::string, std::string> rejoin(std::string_view document) {
  XmlTokenizer tokens(document);
  std::string out;
  for (;;) {
    auto next = tokens.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return out;
    out += (*next)->raw;
  }
}

TEST(XmlTokenizer, GivesBackEveryByteOfAWellFormedDocument) {
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- note --><x:root xmlns:x='urn:x' a = \"1\"\tb='&apos;&#x41;'>"
      "text &amp; more<![CDATA[<raw> & ]]><?pi data?><x:c r=\"A1\" /><x:d></x:d   >\xC3\xA9</x:root>\n";
  auto joined = rejoin(document);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, document);
  auto with_bom = rejoin("\xEF\xBB\xBF<a/>");
  ASSERT_TRUE(with_bom);
  EXPECT_EQ(*with_bom, "<a/>");  // the byte-order mark belongs to no event
}

TEST(XmlTokenizer, NamesKindsOfEvents) {
  XmlTokenizer tokens("<?xml version=\"1.0\"?><a:b><c/>t<!--x--></a:b>");
  std::vector<std::pair<TokenKind, std::string>> seen;
  while (auto next = tokens.next()) {
    if (!*next) break;
    seen.emplace_back((*next)->kind, std::string((*next)->name));
  }
  const std::vector<std::pair<TokenKind, std::string>> expected = {
      {TokenKind::Declaration, "xml"}, {TokenKind::StartTag, "a:b"}, {TokenKind::EmptyTag, "c"},
      {TokenKind::Text, ""},           {TokenKind::Comment, ""},     {TokenKind::EndTag, "a:b"}};
  EXPECT_EQ(seen, expected);
}

TEST(XmlTokenizer, RefusesWhatIsNotWellFormedAndEveryDocumentType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "document type"},
      {"<a><b></a></b>", "does not match"},
      {"<a><b>", "ends inside the element b"},
      {"<a/><b/>", "second root"},
      {"<a>&nope;</a>", "reference"},
      {"<a>&#0;</a>", "reference"},
      {"<a x=\"1\" x=\"2\"/>", "repeated"},
      {"<a x=\"<\"/>", "malformed tag"},
      {"<a x=1/>", "malformed tag"},
      {"<a x=\"1\"y=\"2\"/>", "malformed tag"},
      {"text<a/>", "outside the root"},
      {"<a><!-- open</a>", "unterminated comment"},
      {"<a></a>junk", "outside the root"},
      {"", "no root"},
      {"<a>< b/></a>", "starts no tag"},
      {"<a/><?xml version=\"1.0\"?>", "declaration"},
  };
  for (const auto& [document, reason] : cases) {
    auto joined = rejoin(document);
    ASSERT_FALSE(joined) << document;
    EXPECT_NE(joined.error().find(reason), std::string::npos) << document << " -> " << joined.error();
  }
}

TEST(TagHelpers, AttrResolvesReferencesAndGivesUpOnBrokenTags) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"<c r=\"B2\" s='4'/>", "s", "4"},
      {"<c r=\"B2\" s='4'/>", "t", std::nullopt},
      {"<c v=\"a&amp;b&#x20AC;\">", "v", "a&b\xE2\x82\xAC"},
      {"<c v=\"a\tb\nc\">", "v", "a b c"},
      {"<c x:id=\"1\" id=\"2\">", "id", "2"},  // names compare exactly, prefix included
      {"<c a=\"1\" a=\"2\" b=\"3\">", "b", std::nullopt},
      {"<c a=\"1\" b=\"&bogus;\">", "b", std::nullopt},
  };
  for (const auto& [tag, name, value] : cases) EXPECT_EQ(attr(tag, name), value) << tag << " " << name;
}

TEST(TagHelpers, WithAttrSetsReplacesRemovesAndKeepsTheRest) {
  struct Case {
    std::string tag;
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> drop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<row r=\"1\" spans=\"1:2\" ht='15'>", "r", "7", "spans", "<row r=\"7\" ht=\"15\">"},
      {"<calcPr calcId=\"1\"/>", "fullCalcOnLoad", "1", {}, "<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>"},
      {"<x:c  s = \"2\"  r=\"A1\" />", "r", {}, {}, "<x:c s=\"2\"/>"},
      {"<t name='say \"hi\"' id=\"3\">", "id", "<&>", {}, "<t name='say \"hi\"' id=\"&lt;&amp;&gt;\">"},
      {"<t a=\"&amp;\">", "b", "'", {}, "<t a=\"&amp;\" b=\"&apos;\">"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> value, drop;
    if (c.value) value = *c.value;
    if (c.drop) drop = *c.drop;
    EXPECT_EQ(with_attr(c.tag, c.name, value, drop), c.expected) << c.tag;
  }
}

TEST(Utf8, FindsTheFirstBadSequence) {
  EXPECT_FALSE(utf8_error("plain ascii text that runs longer than eight bytes \xC3\xA9 \xF0\x9F\x98\x80"));
  for (const std::string bad : {"\xC0\xAF", "abcdefgh\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_TRUE(utf8_error(bad)) << bad;
}

}  // namespace
}  // namespace package
