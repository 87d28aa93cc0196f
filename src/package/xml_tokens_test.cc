/*
 * Tests the number reader, the tokenizer, the tag helpers, the text writer and the UTF-8 check.
 * The tokenizer is tested by joining the raw bytes of its events and comparing them with the
 * input, and by the reasons it gives for refusing a document. What xml_text writes is parsed by
 * expat, an independent XML parser, and decoded with decode_ooxml_escapes, so the writer is
 * measured by what a reader gets back and not just by its spelling.
 */
#include "package/xml_tokens.h"

#include <expat.h>
#include <gtest/gtest.h>

#include "package/xml_chars.h"
#include "util/text.h"

namespace package {
namespace {

// Every reader of references takes the number from here: where its digits stop, and a value beyond
// Unicode held at 0x110000 however many digits follow, so no count of digits wraps it round to a character.
TEST(NumericReference, DigitsValueAndWhereTheyStop) {
  struct Case {
    std::string_view text;
    std::uint32_t code;
    // `digits` leaves out the leading x, while `end` is an offset and counts it: "x41;" has 2
    // digits and stops at 3. A lone "x" has no digits yet stops at 1, so a caller has to look at
    // both.
    std::size_t digits, end;
  } cases[] = {
      {"65;", 65, 2, 2},
      {"x41;", 0x41, 2, 3},
      {"xfFfD;", 0xFFFD, 4, 5},
      {"X41;", 0, 0, 0},  // only a small x leads hexadecimal digits
      {"12a;", 12, 2, 2},
      {"x", 0, 0, 1},
      {"", 0, 0, 0},
      {"1114111;", 0x10FFFF, 7, 7},
      {"x110000;", 0x110000, 6, 7},
      {"4294967361;", 0x110000, 10, 10},  // 2^32 + 65
  };
  for (const auto& c : cases) {
    const auto number = numeric_reference(c.text);
    EXPECT_EQ(number.code, c.code) << c.text;
    EXPECT_EQ(number.digits, c.digits) << c.text;
    EXPECT_EQ(number.end, c.end) << c.text;
  }
}

// Every event's raw bytes, joined; a byte-preserving tokenizer gives back its input.
std::expected<std::string, std::string> rejoin(std::string_view document) {
  XmlTokenizer tokens(document);
  std::string out;
  for (;;) {
    auto next = tokens.next();
    if (!next) return std::unexpected(next.error());
    // An empty optional in a successful result is the end of the document, the only way out of the
    // loop besides a refusal.
    if (!*next) return out;
    out += (*next)->raw;
  }
}

TEST(XmlTokenizer, GivesBackEveryByteOfAWellFormedDocument) {
  // Holds what a rewrite could easily disturb: a carriage return, both kinds of quotes, spaces
  // around '=', a tab between attributes, white space inside an end tag, a two-byte character and
  // a line feed after the root.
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
  // The loop also ends on a refusal, which then shows up below as a list that is too short.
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
  // Each reason is a fragment of the message, so the cases do not depend on the line number or on
  // the rest of the wording.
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
    // Has to be an ASSERT: the next line reads the error, which does not exist if the document was
    // accepted.
    ASSERT_FALSE(joined) << document;
    EXPECT_NE(joined.error().find(reason), std::string::npos) << document << " -> " << joined.error();
  }
}

TEST(TagHelpers, AttrResolvesReferencesAndGivesUpOnBrokenTags) {
  // The last two cases give nothing for different reasons: a repeated `a` stops the walk before it
  // gets to `b`, while "&bogus;" is reached but cannot be resolved.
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
    // Nothing here means that the attribute is to be removed, which differs from setting it to an
    // empty string.
    std::optional<std::string> value;
    std::optional<std::string> drop;
    std::string expected;
  };
  // The first case does three things at once: `r` is replaced where it stood, `spans` is dropped,
  // and the single quotes of `ht` become double because its value has none inside. In the third,
  // removing `r` also tidies the spacing between attributes.
  const std::vector<Case> cases = {
      {"<row r=\"1\" spans=\"1:2\" ht='15'>", "r", "7", "spans", "<row r=\"7\" ht=\"15\">"},
      {"<calcPr calcId=\"1\"/>", "fullCalcOnLoad", "1", {}, "<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>"},
      {"<x:c  s = \"2\"  r=\"A1\" />", "r", {}, {}, "<x:c s=\"2\"/>"},
      {"<t name='say \"hi\"' id=\"3\">", "id", "<&>", {}, "<t name='say \"hi\"' id=\"&lt;&amp;&gt;\">"},
      {"<t a=\"&amp;\">", "b", "'", {}, "<t a=\"&amp;\" b=\"&apos;\">"},
  };
  for (const auto& c : cases) {
    // with_attr takes views while the case holds strings, so the views are made here and point
    // into `c`, which outlives the call.
    std::optional<std::string_view> value, drop;
    if (c.value) value = *c.value;
    if (c.drop) drop = *c.drop;
    EXPECT_EQ(with_attr(c.tag, c.name, value, drop).value(), c.expected) << c.tag;
  }
  // A value XML cannot carry is refused, not written.
  EXPECT_EQ(with_attr("<t/>", "name", "a\x01", {}).error(),
            "\"a\\u{1}\" holds U+0001, a character the workbook's XML cannot carry");
  // The same character passes where escapes exist, since it can be written as "_x0001_"; the
  // default place has no such form and must refuse it.
  EXPECT_EQ(with_attr("<t/>", "name", "a\x01", {}, TextPlace::StringAttribute).value(), "<t name=\"a_x0001_\"/>");
}

// What a conforming XML parser reads from `xml`: the root's text and its attribute "v"; nothing when it
// refuses the document.
struct Parsed {
  std::string text;
  std::string value;
};
std::optional<Parsed> parse_with_expat(std::string_view xml) {
  Parsed parsed;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &parsed);
  // Expat calls back through plain function pointers, so the lambdas capture nothing and reach
  // `parsed` through the user data. Attributes arrive as name and value in turn, ended by a null
  // pointer, hence the step of 2.
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char** attributes) {
    for (std::size_t i = 0; attributes[i]; i += 2)
      if (std::string_view(attributes[i]) == "v") static_cast<Parsed*>(data)->value = attributes[i + 1];
  });
  // Expat may deliver one run of text in several calls, and the pieces are not null-terminated;
  // they are appended by length, as an assignment would keep only the last piece.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    static_cast<Parsed*>(data)->text.append(text, static_cast<std::size_t>(length));
  });
  // The final 1 says that no more input follows, so an element left open counts as an error.
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return parsed;
}

// What a reader gets back from `written` at `place`: the text as an XML parser reads it, with the
// _xHHHH_ escapes decoded where the place has them.
std::optional<std::string> read_back(const std::string& written, TextPlace place) {
  const bool attribute = place == TextPlace::StringAttribute;
  // Wrapping the value in double quotes works because xml_text writes each '"' as "&quot;".
  // Verbatim text is read back as element text, although it may stand in an attribute as well.
  auto parsed = parse_with_expat(attribute ? "<a v=\"" + written + "\"/>" : "<a>" + written + "</a>");
  if (!parsed) return std::nullopt;
  const std::string& text = attribute ? parsed->value : parsed->text;
  return place == TextPlace::Verbatim ? text : decode_ooxml_escapes(text);
}

TEST(XmlText, WritesWhatEachPlaceCanCarry) {
  using enum TextPlace;
  struct Case {
    std::string text;
    TextPlace place;
    std::expected<std::string, std::string> written;
  };
  // The explicit lengths keep a nul byte inside a string. The "_xBEEF" cases show how the place
  // matters: a tab after it stays raw in a String, so nothing reads as an escape, but in a
  // StringAttribute it becomes "_x0009_", whose underscore would complete one.
  const std::vector<Case> cases = {
      {"a<b & 'c' \"d\">", String, "a&lt;b &amp; &apos;c&apos; &quot;d&quot;&gt;"},
      {"tab\tline\nreturn\r", String, "tab\tline\nreturn_x000D_"},
      {"tab\tline\nreturn\r", StringAttribute, "tab_x0009_line_x000A_return_x000D_"},
      {"tab\tline\nreturn\r", Verbatim, "tab&#9;line&#10;return&#13;"},
      {std::string("bell\a nul\0 esc\x1b", 15), String, "bell_x0007_ nul_x0000_ esc_x001B_"},
      {"\uFFFE\uFFFF\uFFFD\U0001F600", String, "_xFFFE__xFFFF_\uFFFD\U0001F600"},
      {"lone \xED\xA0\x80 surrogate", String, "lone _xD800_ surrogate"},
      {"bad \xC3 byte", String, "bad \uFFFD byte"},
      // Text that reads like an escape keeps its letters: its underscore is escaped.
      {"_x0041_", String, "_x005F_x0041_"},
      {"__x0041__", StringAttribute, "__x005F_x0041__"},
      {"_xBEEF\x01", String, "_x005F_xBEEF_x0001_"},
      {"_xBEEF\t", StringAttribute, "_x005F_xBEEF_x0009_"},
      {"_xBEEF\t _x004G_ _X0041_ _x041_ _x0041", String, "_xBEEF\t _x004G_ _X0041_ _x041_ _x0041"},
      {"_x0041_", Verbatim, "_x0041_"},
      {"Data & more", Verbatim, "Data &amp; more"},
      {std::string("a\x01", 2), Verbatim,
       std::unexpected("\"a\\u{1}\" holds U+0001, a character the workbook's XML cannot carry")},
      {"\uFFFF", Verbatim, std::unexpected("\"\\u{ffff}\" holds U+FFFF, a character the workbook's XML cannot carry")},
      {"bad \xC3", Verbatim, std::unexpected("\"bad \uFFFD\" is not UTF-8 text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::quoted_text(c.text));
    const auto written = xml_text(c.text, c.place);
    EXPECT_EQ(written, c.written);
    // Bytes that are not UTF-8 and lone surrogates come back as U+FFFD and not as themselves, so a
    // comparison with the original text would fail. Those cases are found by their bytes 0xC3 and
    // 0xED.
    if (!written || c.text.find('\xC3') != std::string::npos || c.text.find('\xED') != std::string::npos) continue;
    EXPECT_EQ(read_back(*written, c.place), c.text);
  }
}

// Every code point, in every place, and once right after text that would read as an escape with it:
// what is written parses with expat and reads back as the text (a surrogate of its own as U+FFFD); where
// the place has no escape, exactly the characters XML cannot carry are refused.
TEST(XmlText, EveryCodePointParsesAndReadsBack) {
  const auto encode = [](char32_t c) {
    std::string out;
    // Builds the three bytes by hand: 0xD800 gives 0xED 0xA0 0x80, the form xml_text writes as
    // "_xD800_".
    if (c >= 0xD800 && c < 0xE000) {  // on its own, as a calculation may produce it
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      util::append_utf8(out, c);
    }
    return out;
  };
  // Spells out XML's character ranges instead of calling is_xml_char, so that a mistake in that
  // function, which xml_text uses, would show up as a failure.
  const auto carried = [](char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           c >= 0x10000;
  };
  for (const TextPlace place : {TextPlace::String, TextPlace::StringAttribute, TextPlace::Verbatim}) {
    SCOPED_TRACE(static_cast<int>(place));
    std::string text, expected;
    std::size_t failures = 0;
    const auto check = [&] {
      auto written = xml_text(text, place);
      ASSERT_TRUE(written) << written.error();
      const auto back = read_back(*written, place);
      // Differences are all counted but just the first three are reported, because one mistake
      // could otherwise flood the output with thousands of batches.
      if (back != expected && ++failures < 4) {
        if (!back) {
          ADD_FAILURE() << "expat refused what was written";
        } else {
          std::size_t at = 0;
          while (at < back->size() && at < expected.size() && (*back)[at] == expected[at]) ++at;
          // Shows 40 bytes that begin up to 20 before the first difference, enough to find the
          // place in a batch of many characters.
          const std::size_t from = at < 20 ? 0 : at - 20;
          ADD_FAILURE() << "read back " << util::quoted_text(back->substr(from, 40)) << " instead of "
                        << util::quoted_text(expected.substr(from, 40));
        }
      }
      text.clear();
      expected.clear();
    };
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      const bool surrogate = c >= 0xD800 && c < 0xE000;
      // Refusal applies to a whole text, so a character that Verbatim cannot carry is tested on
      // its own; inside a batch it would sink all the others.
      if (place == TextPlace::Verbatim && !carried(c)) {
        EXPECT_FALSE(xml_text(encode(c), place)) << std::hex << static_cast<std::uint32_t>(c);
        continue;
      }
      const std::string own = encode(c), read = surrogate ? "\uFFFD" : own;
      // The second copy stands right after "_xBEEF". Where that character is written as an escape,
      // or is itself an underscore, "_xBEEF_" would be read as one, so the underscore before the x
      // has to be escaped.
      text += own + "_xBEEF" + own;
      expected += read + "_xBEEF" + read;
      // Characters are gathered into batches of a little over 16384 bytes, since starting a parser
      // for each of more than a million code points would be slow. The check after the loop takes
      // the remainder.
      if (text.size() > 1 << 14) check();
    }
    check();
  }
}

TEST(Utf8, FindsTheFirstBadSequence) {
  // Longer than eight bytes, so the test by words runs before the two-byte and four-byte sequences
  // at the end are checked byte by byte.
  EXPECT_FALSE(utf8_error("plain ascii text that runs longer than eight bytes \xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: an overlong '/', a surrogate right after one full word of ASCII, a code point above
  // U+10FFFF, a three-byte sequence cut short, and a byte that leads nothing.
  for (const std::string bad : {"\xC0\xAF", "abcdefgh\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_TRUE(utf8_error(bad)) << bad;
}

}  // namespace
}  // namespace package
