/*
 * Cuts an XML document into tokens that keep their exact bytes, and reads or rebuilds the
 * attributes of a single tag. next() takes runs of text itself and hands whatever starts with '<'
 * to markup(), which passes start and empty tags on to tag(); the three share the offset `at_`,
 * the stack of open element names and `seen_root_`. Tokens, names and raw attributes are views
 * into the caller's text, so that text must outlive them. The tokenizer and the tag helpers walk
 * attributes with the same AttributeWalk, so both accept the same syntax. xml_text() writes the
 * escapes that decode_ooxml_escapes() turns back.
 */
#include "package/xml_tokens.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "package/xml_chars.h"
#include "util/text.h"

namespace package {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_start(char c) {
  // Plain char may be signed, and a negative value would fail the test against 0x80. Bytes from
  // 0x80 up count as name bytes, so a UTF-8 letter passes without being decoded.
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_name_start(c) || (u >= '0' && u <= '9') || u == '.' || u == '-';
}

// Length of the name that starts at `at`, 0 when none does.
std::size_t name_length(std::string_view text, std::size_t at) {
  // An offset past the end gives 0 rather than a read out of bounds, so callers can pass `start +
  // 2` or 1 without checking the length first.
  if (at >= text.size() || !is_name_start(text[at])) return 0;
  std::size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return end - at;
}

// Reads the reference that starts with the '&' at `at`: its length up to and including ';' and what it
// stands for; nothing when it is not one the document may use without a DTD.
struct Reference {
  std::size_t length;
  std::uint32_t code;
};
std::optional<Reference> reference(std::string_view text, std::size_t at) {
  const std::size_t semicolon = text.find(';', at + 1);
  // Allows at most 11 characters between '&' and ';'. The longest plain form, "&#1114111;", has 8,
  // while a stray '&' whose next ';' is far away is turned down here.
  if (semicolon == std::string_view::npos || semicolon - at > 12) return std::nullopt;
  const std::string_view body = text.substr(at + 1, semicolon - at - 1);
  // Counts both ends: in "&lt;" the semicolon is 3 past the '&', so the length is 4 and `at +
  // length` is the first byte after the reference.
  const std::size_t length = semicolon - at + 1;
  if (body == "lt") return Reference{length, '<'};
  if (body == "gt") return Reference{length, '>'};
  if (body == "amp") return Reference{length, '&'};
  if (body == "apos") return Reference{length, '\''};
  if (body == "quot") return Reference{length, '"'};
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  const auto number = numeric_reference(body.substr(1));
  // The digits must reach the end of the body. For "&#12a;" the number stops at 2 while the body
  // without its '#' has 3 characters, so it is refused. "&#0;" has digits that fit but names a
  // character XML does not allow.
  if (number.digits == 0 || number.end != body.size() - 1 || !is_xml_char(number.code)) return std::nullopt;
  return Reference{length, number.code};
}

// True when every '&' in the span starts a usable reference.
bool references_resolve(std::string_view text) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1))
    if (!reference(text, at)) return false;
  return true;
}

// Walks the attributes of a tag whose name ends at `at`. Stops at the tag's end or at the first attribute
// that cannot be read; `end` is then where the walk stopped.
struct AttributeWalk {
  // May reach far beyond the tag: XmlTokenizer::tag() passes the whole document, so `at` is then
  // an offset into the document as well.
  std::string_view tag;
  std::size_t at;
  enum class Step { Attribute, End, Broken };

  // Reads one attribute and leaves `at` just after its closing quote. On Broken, `out` may hold a
  // new name beside an older value, so callers must look at the step before they use it.
  Step step(RawAttribute& out) {
    // Remembered to tell whether any white space was skipped. In `x="1"y="2"` the second call
    // starts right on the y, `at` has not moved, and the walk is Broken; a '>' or '/' is accepted
    // without a space because it is tested earlier.
    const std::size_t before = at;
    while (at < tag.size() && is_space(tag[at])) ++at;
    if (at >= tag.size()) return Step::Broken;
    if (tag[at] == '>' || tag[at] == '/') return Step::End;
    if (at == before) return Step::Broken;  // attributes are separated by white space
    const std::size_t name = name_length(tag, at);
    if (name == 0) return Step::Broken;
    out.name = tag.substr(at, name);
    at += name;
    while (at < tag.size() && is_space(tag[at])) ++at;
    if (at >= tag.size() || tag[at] != '=') return Step::Broken;
    ++at;
    while (at < tag.size() && is_space(tag[at])) ++at;
    if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) return Step::Broken;
    out.quote = tag[at];
    // Looks for the same kind of quote that opened the value, so the other kind and a '>' may
    // stand inside it without ending it.
    const std::size_t close = tag.find(out.quote, at + 1);
    if (close == std::string_view::npos) return Step::Broken;
    out.value = tag.substr(at + 1, close - at - 1);
    // XML forbids a raw '<' in an attribute value. The test also catches a missing closing quote
    // when the search ran on into a later tag.
    if (out.value.find('<') != std::string_view::npos) return Step::Broken;
    at = close + 1;
    return Step::Attribute;
  }
};

bool repeats(const std::vector<RawAttribute>& seen, std::string_view name) {
  return std::any_of(seen.begin(), seen.end(), [&](const RawAttribute& a) { return a.name == name; });
}

}  // namespace

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

XmlTokenizer::XmlTokenizer(std::string_view document) : text_(document) {
  // The mark is skipped by moving the offset, not by trimming `text_`, so offsets still count from
  // the document's first byte. markup() relies on this when it checks where an XML declaration may
  // stand.
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

// Counts the line feeds before `at_`. Since `at_` moves only after an event is accepted, the line
// is the one where the refused event starts, even if the mistake lies some lines further down in
// it.
std::string XmlTokenizer::where() const {
  const auto end = text_.begin() + static_cast<std::ptrdiff_t>(std::min(at_, text_.size()));
  return " at line " + std::to_string(1 + std::count(text_.begin(), end, '\n'));
}

// A refusal changes no state, so calling again gives the same refusal. The end is also stable:
// `at_` stays at the size and each further call returns the empty optional.
std::expected<std::optional<Token>, std::string> XmlTokenizer::next() {
  if (at_ >= text_.size()) {
    if (!open_.empty()) return std::unexpected("the document ends inside the element " + std::string(open_.back()));
    if (!seen_root_) return std::unexpected(std::string("the document has no root element"));
    // A success that holds no token, which callers must tell apart from an error: the expected is
    // true and the optional inside it is empty.
    return std::optional<Token>{};
  }
  if (text_[at_] == '<') {
    auto token = markup();
    if (!token) return std::unexpected(token.error());
    return std::optional<Token>(*token);
  }
  const std::size_t start = at_;
  const void* found = std::memchr(text_.data() + at_, '<', text_.size() - at_);
  const std::size_t end =
      found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) : text_.size();
  const std::string_view text = text_.substr(start, end - start);
  // White space around the root is still handed out as a Text token, as with a line feed after the
  // last end tag; without it the joined raw bytes would lose it.
  if (open_.empty() && !std::all_of(text.begin(), text.end(), is_space))
    return std::unexpected("text outside the root element" + where());
  if (!references_resolve(text)) return std::unexpected("an unknown or malformed reference" + where());
  at_ = end;
  return std::optional<Token>(Token{TokenKind::Text, text, {}});
}

std::expected<Token, std::string> XmlTokenizer::markup() {
  const std::string_view rest = text_.substr(at_);
  const std::size_t start = at_;
  // Takes everything from `start` through the terminator as one token. `from` is how many bytes of
  // the opening to step over, so that the opening cannot serve as its own end: in "<!-->" the
  // search begins at the '>' and finds no "-->".
  auto until = [&](std::string_view terminator, std::size_t from, TokenKind kind,
                   std::string_view what) -> std::expected<Token, std::string> {
    const std::size_t close = text_.find(terminator, start + from);
    if (close == std::string_view::npos) return std::unexpected("an unterminated " + std::string(what) + where());
    at_ = close + terminator.size();
    return Token{kind, text_.substr(start, at_ - start), {}};
  };
  if (rest.starts_with("<?")) {
    const std::size_t name = name_length(text_, start + 2);
    if (name == 0) return std::unexpected("a malformed processing instruction" + where());
    const std::string_view target = text_.substr(start + 2, name);
    const bool declaration = target == "xml";
    // The only permitted offset is 0, or 3 after a byte-order mark; even one space before the
    // declaration refuses the document.
    if (declaration && start != (text_.starts_with("\xEF\xBB\xBF") ? 3u : 0u))
      return std::unexpected("an XML declaration that is not at the start" + where());
    auto token =
        until("?>", 2 + name, declaration ? TokenKind::Declaration : TokenKind::Instruction, "processing instruction");
    // until() leaves the name empty, which is right for comments and CDATA sections; an
    // instruction or declaration gets its target here.
    if (token) token->name = target;
    return token;
  }
  if (rest.starts_with("<!--")) return until("-->", 4, TokenKind::Comment, "comment");
  if (rest.starts_with("<![CDATA[")) {
    if (open_.empty()) return std::unexpected("a CDATA section outside the root element" + where());
    return until("]]>", 9, TokenKind::CData, "CDATA section");
  }
  // Tested before the general "<!" below, which would otherwise claim it with a vaguer message. As
  // no document type gets through, no entity can be declared, and the five names in reference()
  // are the whole list.
  if (rest.starts_with("<!DOCTYPE")) return std::unexpected(std::string("the XML holds a document type declaration"));
  if (rest.starts_with("<!")) return std::unexpected("a malformed declaration" + where());
  if (rest.starts_with("</")) {
    const std::size_t name = name_length(text_, start + 2);
    if (name == 0) return std::unexpected("a malformed end tag" + where());
    const std::string_view qualified = text_.substr(start + 2, name);
    // White space may stand between the name and '>', as in "</x:d   >", but not between "</" and
    // the name, where name_length() has already given 0.
    std::size_t at = start + 2 + name;
    while (at < text_.size() && is_space(text_[at])) ++at;
    if (at >= text_.size() || text_[at] != '>') return std::unexpected("a malformed end tag" + where());
    // Compares the qualified names as written, prefix included, so "</d>" does not close "<x:d>"
    // whatever the prefix is bound to.
    if (open_.empty() || open_.back() != qualified)
      return std::unexpected(
          "the end tag " + std::string(qualified) + " does not match " +
          (open_.empty() ? std::string("any start tag") : "the start tag " + std::string(open_.back())) + where());
    open_.pop_back();
    at_ = at + 1;
    return Token{TokenKind::EndTag, text_.substr(start, at_ - start), qualified};
  }
  return tag();
}

// Checks the whole tag before it touches `at_`, `seen_root_` or `open_`, so a tag refused halfway
// leaves the tokenizer as it was.
std::expected<Token, std::string> XmlTokenizer::tag() {
  const std::size_t start = at_;
  const std::size_t name = name_length(text_, start + 1);
  if (name == 0) return std::unexpected("a '<' that starts no tag" + where());
  // An empty stack after a root was seen means that root is closed, whether by its end tag or
  // because it was an empty-element tag that was never pushed.
  if (seen_root_ && open_.empty()) return std::unexpected("a second root element" + where());
  const std::string_view qualified = text_.substr(start + 1, name);
  AttributeWalk walk{text_, start + 1 + name};
  // Names met in this tag; a handful at most, so a plain list is the fastest check for repeats.
  std::string_view seen[16];
  std::vector<std::string_view> more;
  std::size_t count = 0;
  RawAttribute attribute{};
  for (;;) {
    const auto step = walk.step(attribute);
    if (step == AttributeWalk::Step::Broken)
      return std::unexpected("a malformed tag " + std::string(qualified) + where());
    if (step == AttributeWalk::Step::End) break;
    // How much of `seen` is filled. With 20 attributes the first 16 names are in the array and the
    // other 4 in `more`, so the check for repeats has to search both.
    const std::size_t listed = std::min<std::size_t>(count, 16);
    if (std::find(seen, seen + listed, attribute.name) != seen + listed ||
        std::find(more.begin(), more.end(), attribute.name) != more.end())
      return std::unexpected("the attribute " + std::string(attribute.name) + " is repeated" + where());
    if (count < 16) seen[count] = attribute.name;
    else
      more.push_back(attribute.name);
    ++count;
    if (!references_resolve(attribute.value)) return std::unexpected("an unknown or malformed reference" + where());
  }
  std::size_t at = walk.at;
  TokenKind kind = TokenKind::StartTag;
  // The walk ended with End, so `at` is within the text and stands on '>' or '/'. A '/' counts
  // only with '>' right behind it.
  if (text_[at] == '/') {
    if (at + 1 >= text_.size() || text_[at + 1] != '>')
      return std::unexpected("a malformed tag " + std::string(qualified) + where());
    kind = TokenKind::EmptyTag;
    ++at;
  }
  at_ = at + 1;
  seen_root_ = true;
  // Only a start tag waits for an end tag. The pushed name is a view into the document, so nesting
  // costs no copy of the name.
  if (kind == TokenKind::StartTag) open_.push_back(qualified);
  return Token{kind, text_.substr(start, at_ - start), qualified};
}

// Whatever was read before a broken or repeated attribute stays in the list with `complete` false,
// so a caller that needs them all must test that flag.
TagAttributes tag_attributes(std::string_view tag) {
  TagAttributes out;
  const std::size_t name = name_length(tag, 1);
  if (tag.empty() || tag[0] != '<' || name == 0) return out;
  AttributeWalk walk{tag, 1 + name};
  RawAttribute attribute{};
  for (;;) {
    const auto step = walk.step(attribute);
    if (step == AttributeWalk::Step::End) {
      out.complete = true;
      return out;
    }
    if (step == AttributeWalk::Step::Broken || repeats(out.attributes, attribute.name)) return out;
    out.attributes.push_back(attribute);
  }
}

std::string resolve_references(std::string_view text) {
  std::string out;
  // A reference takes more bytes than the UTF-8 of its character ("&lt;" is 4 for 1, "&#x80;" is 6
  // for 2), so the result fits in the size of the input.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t amp = text.find('&', at);
    out.append(text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    // The resolved character is not read again, so "&amp;lt;" becomes "&lt;" and not "<". When a
    // reference fails, just the '&' is copied and the scan goes on behind it.
    if (const auto ref = reference(text, amp)) {
      util::append_utf8(out, ref->code);
      at = amp + ref->length;
    } else {
      out += '&';
      at = amp + 1;
    }
  }
  return out;
}

std::optional<std::string> attribute_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at];
    if (c == '&') {
      const auto ref = reference(raw, at);
      if (!ref) return std::nullopt;
      util::append_utf8(out, ref->code);
      at += ref->length;
      continue;
    }
    // Only raw white space turns into a space. A tab written as "&#9;" takes the branch above and
    // stays a tab, which is how a Verbatim value keeps its tabs and line breaks in an attribute.
    out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    ++at;
  }
  return out;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

std::string code_point_name(char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "U+";
  // Starts at the highest digit: shift 12 gives four digits, as in U+0001, and shift 20 gives six
  // for anything above 0xFFFF.
  for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  return out;
}

}  // namespace

std::expected<std::string, std::string> xml_text(std::string_view text, TextPlace place) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool escapes = place != TextPlace::Verbatim;
  // Whether the character at `at` is written as _xHHHH_ in this place.
  const auto written_escaped = [&](std::size_t at) {
    // This must agree with what the main loop below does with the same character. If the two drift
    // apart, an underscore is left bare before an escape, or escaped without need.
    if (!escapes || at >= text.size()) return false;
    const auto decoded = util::decode_utf8(text, at);
    if (decoded.status != util::Utf8Sequence::ok) return false;  // written as U+FFFD
    const char32_t c = decoded.code;
    if (c == '\t' || c == '\n') return place == TextPlace::StringAttribute;
    return c == '\r' || !is_xml_char(c);
  };
  // An underscore is escaped when what follows it would be read back as an escape: "x", four hex digits
  // and an underscore, whether that underscore is the text's own or starts an escape written here.
  const auto starts_escape = [&](std::size_t at) {
    // The length is tested first because the rest reads up to `at + 6`. In "_xBEEF" followed by
    // U+0001 the seventh character is no underscore, but it is written as "_x0001_" and so
    // supplies one; the first underscore then becomes "_x005F_".
    return text.size() - at >= 7 && text[at + 1] == 'x' &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 2,
                       text.begin() + static_cast<std::ptrdiff_t>(at) + 6, is_hex) &&
           (text[at + 6] == '_' || written_escaped(at + 6));
  };
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Writes four digits, enough for codes up to 0xFFFF; a larger one would lose its upper digits.
  // An underscore, 0x5F, comes out as "_x005F_".
  const auto escape_as_code = [&](char32_t c) {
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    out += '_';
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = util::decode_utf8(text, at);
    if (decoded.status != util::Utf8Sequence::ok) {
      if (!escapes) return std::unexpected(util::quoted_text(text) + " is not UTF-8 text");
      out += "\xEF\xBF\xBD";
      // Steps over a single byte, so decoding resumes at the very next one and valid text after a
      // bad byte is kept.
      ++at;
      continue;
    }
    const char32_t c = decoded.code;
    const std::string_view bytes = text.substr(at, decoded.length);
    // starts_escape() needs the offset of the underscore itself, and `at` is about to move past
    // it.
    const std::size_t here = at;
    at += decoded.length;
    // Each `continue` goes on with the next character of the text; only the default case leaves
    // the switch and reaches the is_xml_char() test below.
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\'': out += "&apos;"; continue;
      case '"': out += "&quot;"; continue;
      case '_':
        if (escapes && starts_escape(here)) escape_as_code(c);
        else
          out += '_';
        continue;
      case '\t':
      case '\n':
      case '\r':
        if (c != '\r' && place == TextPlace::String) out += bytes;
        else if (escapes)
          escape_as_code(c);
        else
          out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
        continue;
      default: break;
    }
    if (is_xml_char(c)) out += bytes;
    else if (escapes)
      escape_as_code(c);
    else
      return std::unexpected(util::quoted_text(text) + " holds " + code_point_name(c) +
                             ", a character the workbook's XML cannot carry");
  }
  return out;
}

std::string decode_ooxml_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned code = 0;
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 6, is_hex) &&
        std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16).ptr == text.data() + i + 6) {
      // A surrogate is no character on its own and has no valid UTF-8. The two halves of a pair
      // are decoded separately, so they give two U+FFFD.
      util::append_utf8(out, code >= 0xD800 && code < 0xE000 ? U'\uFFFD' : static_cast<char32_t>(code));
      // Skips the closing underscore too, so it cannot open another escape: "_x005F_x0041_" gives
      // "_" from the first seven bytes, then "x0041_" as it stands, which restores the text
      // "_x0041_".
      i += 7;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::optional<std::string> attr(std::string_view tag, std::string_view name) {
  const std::size_t length = name_length(tag, 1);
  if (tag.empty() || tag[0] != '<' || length == 0) return std::nullopt;
  AttributeWalk walk{tag, 1 + length};
  std::vector<std::string_view> seen;
  RawAttribute attribute{};
  // Reads no further than the wanted attribute, so a fault behind it goes unnoticed. A repeated
  // name met on the way gives nothing, but asking for the repeated name itself returns its first
  // value.
  while (walk.step(attribute) == AttributeWalk::Step::Attribute) {
    if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end()) return std::nullopt;
    if (attribute.name == name) return attribute_value(attribute.value);
    seen.push_back(attribute.name);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> with_attr(std::string_view tag, std::string_view name,
                                                  std::optional<std::string_view> value,
                                                  std::optional<std::string_view> drop, TextPlace place) {
  std::optional<std::string> written;
  // The value is written first, so a refusal returns before any of the tag is rebuilt.
  if (value) {
    auto text = xml_text(*value, place);
    if (!text) return std::unexpected(std::move(text.error()));
    written = std::move(*text);
  }
  const std::size_t length = name_length(tag, 1);
  std::string out;
  // The 4 covers the space, the '=' and the two quotes around the new value.
  out.reserve(tag.size() + (written ? written->size() + name.size() + 4 : 0));
  out += '<';
  out += tag.substr(1, length);
  bool placed = false;
  const auto put = [&](std::string_view attribute_name, std::string_view text, char quote) {
    out += ' ';
    out += attribute_name;
    out += '=';
    out += quote;
    out += text;
    out += quote;
  };
  for (const RawAttribute& a : tag_attributes(tag).attributes) {
    // Comes before the test for `name`: if both are the same, the old attribute is dropped here
    // and the new value is appended at the end instead of at the old place.
    if (drop && a.name == *drop) continue;
    if (a.name == name) {
      if (written && !placed) put(name, *written, '"');
      // Set even when there is no value to write, which is how removal works: the attribute is
      // skipped and nothing is appended after the loop.
      placed = true;
      continue;
    }
    // Double quotes are used unless the value, single-quoted so far, contains one: ht='15' becomes
    // ht="15", while name='say "hi"' keeps its quotes. The value is still in its written form, and
    // escaping it again would turn "&amp;" into "&amp;amp;".
    const char quote = a.quote == '\'' && a.value.find('"') != std::string_view::npos ? '\'' : '"';
    put(a.name, a.value, quote);
  }
  if (written && !placed) put(name, *written, '"');
  out += tag.ends_with("/>") ? "/>" : ">";
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case; test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // Copying into a word avoids an unaligned read. The mask tests the top bit of all eight
      // bytes at once, so byte order does not matter; a hit leaves `i` in place and the code below
      // finds the byte.
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot lead a sequence: a continuation byte, 0xC0 and 0xC1, which
    // could only encode ASCII in two bytes, and anything above 0xF4.
    std::size_t width = 0;
    std::uint32_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) width = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      // Below 0xA0 the character would fit in two bytes. Likewise, 0xF0 needs at least 0x90, and
      // 0xF4 ends at 0x8F because U+10FFFF is the last code point.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // The length test stands before the reads of `s`, so a sequence cut off by the end of the
    // input is invalid without being read past.
    bool valid = width != 0 && i + width <= n && s[i + 1] >= low && s[i + 1] <= high;
    for (std::size_t k = 2; valid && k < width; ++k) valid = s[i + k] >= 0x80 && s[i + k] <= 0xBF;
    if (!valid) return "invalid UTF-8 at byte " + std::to_string(i);
    i += width;
  }
  return std::nullopt;
}

std::string as_start_tag(std::string_view tag) {
  if (!tag.ends_with("/>")) return std::string(tag);
  // Drops two bytes and adds one; white space before the slash stays, so "<a />" becomes "<a >".
  std::string out(tag.substr(0, tag.size() - 2));
  out += '>';
  return out;
}

}  // namespace package
