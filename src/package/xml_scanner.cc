/*
 * Reads UTF-8 XML piece by piece and calls the handler's start, end and text. feed() joins a piece
 * to the bytes carried over, scan() takes one token after another through markup() or text(), and
 * a Step says whether the token is done, needs more bytes or failed. A tag, comment, instruction
 * or CDATA section is taken whole or not at all, so an unfinished one is scanned again from its
 * '<'; text is handed on as it comes. Open elements are kept in names_ and starts_, and a failure
 * stays in failure_ for later feeds.
 */
#include "package/xml_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "package/xml_chars.h"
#include "util/text.h"
#include "util/xml_depth.h"

namespace package {

namespace {

// Byte classes. Most bytes of a worksheet are plain: they need no look beyond their class.
enum : std::uint8_t {
  kPlain = 1,      // stands for itself in text and in attribute values
  kSpace = 2,      // XML white space
  kNameStart = 4,  // may start a name (ASCII only; longer sequences are decoded)
  kNameChar = 8,   // may continue a name
  kValue = 16,     // stands for itself in an attribute value, which reads tabs and line feeds as spaces
};

// The order of the steps matters. Delimiters lose kPlain first, kValue is then copied from kPlain,
// and tab and line feed become plain after that copy, so they pass in text but stop the scan of an
// attribute value. A carriage return is plain in neither. Bytes from 0x80 up keep class 0 and are
// decoded. The letter 'a' ends with 1 + 16 + 4 + 8 = 29.
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x20; c < 0x80; ++c) classes[c] = kPlain;
  // A ']' may begin "]]>", and a quote may end a value, so the fast loops must stop at them.
  for (char c : {'<', '&', ']', '"', '\''}) classes[static_cast<unsigned char>(c)] = 0;
  for (char c : {' ', '\t', '\n', '\r'}) classes[static_cast<unsigned char>(c)] |= kSpace;
  for (int c = 0; c < 256; ++c)
    if ((classes[c] & kPlain) != 0) classes[c] |= kValue;
  classes['\t'] |= kPlain;
  classes['\n'] |= kPlain;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kNameStart | kNameChar;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kNameStart | kNameChar;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kNameChar;
  for (char c : {'_', ':'}) classes[static_cast<unsigned char>(c)] |= kNameStart | kNameChar;
  for (char c : {'-', '.'}) classes[static_cast<unsigned char>(c)] |= kNameChar;
  return classes;
}
constexpr auto kClasses = make_classes();

std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool is_space(char c) { return (class_of(c) & kSpace) != 0; }

// Incomplete means the data ran out before the question could be settled; callers ask for more
// bytes, or fail if there are none to come.
enum class Unit { Ok, Incomplete, Bad };

// The non-ASCII character at `at`: a shortest-form UTF-8 sequence of a character XML allows.
Unit utf8_char(std::string_view data, std::size_t at, std::size_t& length, char32_t& code) {
  const util::Utf8Sequence sequence = util::decode_utf8(data, at);
  if (sequence.status == util::Utf8Sequence::incomplete) return Unit::Incomplete;
  code = sequence.code;
  length = sequence.length;
  // Surrogates, U+FFFE and U+FFFF can be written in the form of UTF-8 but are barred from XML.
  if (sequence.status == util::Utf8Sequence::bad || (code >= 0xD800 && code < 0xE000) || code == 0xFFFE ||
      code == 0xFFFF)
    return Unit::Bad;
  return Unit::Ok;
}

bool is_name_start_code(char32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_code(char32_t c) {
  return is_name_start_code(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The name that starts at `at`; Incomplete when it may go on past the data.
Unit name(std::string_view data, std::size_t at, std::size_t& length) {
  std::size_t p = at;
  while (p < data.size()) {
    const char c = data[p];
    const std::uint8_t cls = class_of(c);
    if (static_cast<unsigned char>(c) < 0x80) {
      if ((cls & (p == at ? kNameStart : kNameChar)) == 0) break;
      ++p;
      continue;
    }
    std::size_t size = 0;
    char32_t code = 0;
    const Unit unit = utf8_char(data, p, size, code);
    if (unit != Unit::Ok) return unit;
    if (!(p == at ? is_name_start_code(code) : is_name_code(code))) break;
    p += size;
  }
  // A name that touches the end of the data may continue in the next piece. Ok therefore promises
  // that data[at + length] exists, which reference() relies on.
  if (p == data.size()) return Unit::Incomplete;
  length = p - at;
  return length == 0 ? Unit::Bad : Unit::Ok;
}

// The character or entity reference at the '&' at `at`; only the five predefined entities exist, as no
// document type may define more.
Unit reference(std::string_view data, std::size_t at, std::size_t& length, char32_t& code) {
  std::size_t p = at + 1;
  if (p >= data.size()) return Unit::Incomplete;
  if (data[p] == '#') {
    ++p;
    // For "&#65;" at 0, p is 2, number.end is 2 and the ';' is at 4, so length becomes 5 and code
    // 65.
    const auto number = numeric_reference(data.substr(p));
    // numeric_reference() caps the value at 0x110000, so a number beyond Unicode fails here at
    // once, even if its digits run on past the data.
    if (number.code > 0x10FFFF) return Unit::Bad;
    p += number.end;
    if (p >= data.size()) return Unit::Incomplete;
    // No digits, as in "&#x;", and numbers such as 0 that name no XML character are refused like a
    // missing ';'.
    if (data[p] != ';' || number.digits == 0 || !is_xml_char(number.code)) return Unit::Bad;
    code = number.code;
    length = p + 1 - at;
    return Unit::Ok;
  }
  std::size_t size = 0;
  if (const Unit unit = name(data, p, size); unit != Unit::Ok) return unit;
  if (data[p + size] != ';') return Unit::Bad;
  const std::string_view entity = data.substr(p, size);
  if (entity == "lt") code = '<';
  else if (entity == "gt")
    code = '>';
  else if (entity == "amp")
    code = '&';
  else if (entity == "apos")
    code = '\'';
  else if (entity == "quot")
    code = '"';
  else
    return Unit::Bad;
  length = size + 2;
  return Unit::Ok;
}

// Checks that the bytes between markup delimiters (a comment, an instruction, a CDATA section) are
// characters XML allows.
bool valid_chars(std::string_view data) {
  for (std::size_t p = 0; p < data.size();) {
    const auto b = static_cast<unsigned char>(data[p]);
    if (b >= 0x20 && b < 0x80) {
      ++p;
    } else if (b < 0x80) {
      if (!is_space(data[p])) return false;
      ++p;
    } else {
      std::size_t size = 0;
      char32_t code = 0;
      if (utf8_char(data, p, size, code) != Unit::Ok) return false;
      p += size;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Line feeds are rare in the large parts, so finding each is faster than looking at every byte.
std::uint64_t lines_in(std::string_view data) {
  std::uint64_t lines = 0;
  if (data.empty()) return lines;  // an empty view may hold no pointer at all, which memchr must not be given
  for (const char *p = data.data(), *end = data.data() + data.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
    ++lines;
  return lines;
}

// The name after the last ':' of a qualified name, as the general reader gives it.
std::string_view unprefixed(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The pseudo-attributes of an XML declaration's body, in order; nothing when the body is malformed.
struct DeclarationField {
  std::string_view name, value;
};
std::optional<std::vector<DeclarationField>> declaration_fields(std::string_view body) {
  std::vector<DeclarationField> fields;
  std::size_t p = 0;
  for (;;) {
    const std::size_t before = p;
    while (p < body.size() && is_space(body[p])) ++p;
    if (p == body.size()) return fields;
    // White space must come before each field, so version="1.0"encoding="UTF-8" is malformed.
    if (p == before) return std::nullopt;
    std::size_t q = p;
    while (q < body.size() && body[q] >= 'a' && body[q] <= 'z') ++q;
    const std::string_view field = body.substr(p, q - p);
    while (q < body.size() && is_space(body[q])) ++q;
    if (q == body.size() || body[q] != '=') return std::nullopt;
    ++q;
    while (q < body.size() && is_space(body[q])) ++q;
    if (q == body.size() || (body[q] != '"' && body[q] != '\'')) return std::nullopt;
    const std::size_t close = body.find(body[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    fields.push_back({field, body.substr(q + 1, close - q - 1)});
    p = close + 1;
  }
}

// The encoding an XML declaration at the start of `head` names; empty when it names none.
std::string_view declared_encoding(std::string_view head) {
  // White space after "<?xml" keeps an instruction such as <?xml-stylesheet ...?> from being taken
  // for the declaration.
  if (!head.starts_with("<?xml") || head.size() < 6 || !is_space(head[5])) return {};
  const std::size_t close = head.find("?>");
  if (close == std::string_view::npos) return {};
  const auto fields = declaration_fields(head.substr(5, close - 5));
  if (!fields) return {};
  for (const auto& field : *fields)
    if (field.name == "encoding") return field.value;
  return {};
}

}  // namespace

std::string_view attribute(std::span<const XmlAttribute> attributes, std::string_view name) {
  for (const auto& a : attributes)
    if (unprefixed(a.name) == name) return a.value;
  return {};
}

bool has_attribute(std::span<const XmlAttribute> attributes, std::string_view name) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const XmlAttribute& a) { return unprefixed(a.name) == name; });
}

XmlScanner::XmlScanner(XmlEventHandler& handler) : handler_(handler) {}

bool XmlScanner::reads(std::string_view head) {
  if (head.starts_with(kBom)) head.remove_prefix(kBom.size());
  // Without a byte-order mark, a document in UTF-16 or UTF-32 still starts with a zero byte among its
  // first four; with one, it starts with FE FF or FF FE.
  if (head.substr(0, 4).find('\0') != std::string_view::npos) return false;
  if (head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE")) return false;
  const std::string_view encoding = declared_encoding(head);
  return encoding.empty() || equals_ignoring_case(encoding, "UTF-8");
}

XmlScanner::Step XmlScanner::fail(std::string what) {
  // lines_ covers the data of earlier feeds and failed_at_ the part of this data before the
  // current token, so the line given is the one where the tag or text being scanned begins, even
  // if the fault sits further down in it.
  const std::uint64_t line = lines_ + lines_in(failed_at_);
  failure_ = util::Error(util::ErrorKind::io, "malformed XML at line " + std::to_string(line) + ": " + what);
  return Step::Failed;
}

XmlScanner::Step XmlScanner::handler_stopped() {
  failure_ = *handler_.stop_reason;
  return Step::Failed;
}

util::Expected<void> XmlScanner::feed(std::string_view piece, bool last) {
  if (failure_) return std::unexpected(*failure_);
  std::string_view data = piece;
  // Bytes are carried over from the token that the last piece cut short; the new piece must follow
  // them directly in one buffer.
  if (!carry_.empty()) {
    carry_.append(piece);
    // A token longer than a piece is looked at again only once it has doubled, so that a huge one costs
    // its length a few times rather than once per piece.
    if (!last && carry_.size() < retry_size_) return {};
    data = carry_;
  }
  std::size_t at = 0;
  const Step step = scan(data, last, at);
  if (step == Step::Failed) return std::unexpected(*failure_);
  // Counted while data is still intact, as it may be a view into carry_, which is changed below.
  lines_ += lines_in(data.substr(0, at));
  // With last set, an unfinished token is a failure instead, so this branch is reached when more
  // pieces may follow.
  if (step == Step::More) {
    if (data.data() == carry_.data()) carry_.erase(0, at);
    else
      carry_.assign(data.substr(at));
    // If 40000 bytes are left over, the next scan waits until carry_ holds 80000 or the last piece
    // arrives.
    retry_size_ = 2 * carry_.size();
    return {};
  }
  carry_.clear();
  if (last) {
    // lines_ already includes this data, so failed_at_ is emptied to keep its lines from being
    // counted twice.
    failed_at_ = {};
    if (!starts_.empty()) {
      fail("the document ends inside the element " + names_.substr(starts_.back()));
      return std::unexpected(*failure_);
    }
    if (!seen_root_) {
      fail("the document has no root element");
      return std::unexpected(*failure_);
    }
  }
  return {};
}

XmlScanner::Step XmlScanner::scan(std::string_view data, bool last, std::size_t& at) {
  if (at_document_start_) {
    // Fewer than three bytes that match the start of the mark settle nothing yet, so wait for
    // more.
    if (data.size() < kBom.size() && kBom.starts_with(data) && !last) return Step::More;
    if (data.starts_with(kBom)) at = kBom.size();
  }
  while (at < data.size()) {
    failed_at_ = data.substr(0, at);
    const Step step = data[at] == '<' ? markup(data, last, at) : text(data, last, at);
    if (step != Step::Done) return step;
    // Cleared after the first token of any kind, so an XML declaration behind white space or a
    // comment is refused by instruction().
    at_document_start_ = false;
  }
  return Step::Done;
}

XmlScanner::Step XmlScanner::markup(std::string_view data, bool last, std::size_t& at) {
  const std::string_view rest = data.substr(at);
  // The token functions answer More when they run out of bytes; for the last piece this turns it
  // into a failure that names the token.
  const auto incomplete = [&](const char* what) {
    return last ? fail(std::string("an unterminated ") + what) : Step::More;
  };
  if (rest.size() < 2) return incomplete("tag");
  if (rest[1] == '/') {
    // at moves when a token is finished and not before, so after More the same '<' is scanned
    // again with more data behind it.
    const Step step = end_tag(data, at);
    return step == Step::More ? incomplete("end tag") : step;
  }
  if (rest[1] == '?') {
    const Step step = instruction(data, at);
    return step == Step::More ? incomplete("processing instruction") : step;
  }
  if (rest[1] == '!') {
    // A shorter prefix such as "<!-" could still become a comment, so it waits and does not fall
    // through to the malformed declaration below.
    for (std::string_view opener : {"<!--", "<![CDATA[", "<!DOCTYPE"})
      if (rest.size() < opener.size() && opener.starts_with(rest)) return incomplete("declaration");
    if (rest.starts_with("<!--")) {
      // The search starts behind the opener so that the dashes of "<!-->" are not taken for the
      // closing ones as well.
      for (std::size_t from = 4;;) {
        const std::size_t dashes = rest.find("--", from);
        if (dashes == std::string_view::npos || dashes + 2 >= rest.size()) return incomplete("comment");
        if (rest[dashes + 2] != '>') return fail("'--' inside a comment");
        if (!valid_chars(rest.substr(4, dashes - 4))) return fail("a character XML does not allow in a comment");
        at += dashes + 3;
        return Step::Done;
      }
    }
    if (rest.starts_with("<![CDATA[")) {
      if (starts_.empty()) return fail("a CDATA section outside the root element");
      // The whole section must be at hand before any of its text goes to the handler, or a second
      // scan would hand it out twice.
      const std::size_t close = rest.find("]]>", 9);
      if (close == std::string_view::npos) return incomplete("CDATA section");
      const std::string_view content = rest.substr(9, close - 9);
      if (!valid_chars(content)) return fail("a character XML does not allow in a CDATA section");
      // Line ends read as "\n" here as everywhere.
      for (std::size_t p = 0; p < content.size();) {
        const std::size_t cr = content.find('\r', p);
        const std::string_view run = content.substr(p, cr == std::string_view::npos ? std::string_view::npos : cr - p);
        if (!run.empty()) handler_.text(run);
        if (handler_.stop_reason) return handler_stopped();
        if (cr == std::string_view::npos) break;
        handler_.text("\n");
        if (handler_.stop_reason) return handler_stopped();
        // For "a\r\nb" the handler gets "a", "\n" and "b": the pair counts as one line end and p
        // moves by 2, while a lone carriage return moves it by 1.
        p = cr + (cr + 1 < content.size() && content[cr + 1] == '\n' ? 2 : 1);
      }
      at += close + 3;
      return Step::Done;
    }
    if (rest.starts_with("<!DOCTYPE")) {
      // The same words as for a workbook part read by expat, with no line number, so both readers
      // refuse alike.
      failure_ = util::Error(util::ErrorKind::io, "the XML holds a document type declaration");
      return Step::Failed;
    }
    return fail("a malformed declaration");
  }
  const Step step = start_tag(data, at);
  return step == Step::More ? incomplete("tag") : step;
}

XmlScanner::Step XmlScanner::end_tag(std::string_view data, std::size_t& at) {
  std::size_t size = 0;
  std::size_t p = at + 2;
  if (const Unit unit = name(data, p, size); unit != Unit::Ok)
    return unit == Unit::Incomplete ? Step::More : fail("a malformed end tag");
  const std::string_view qualified = data.substr(p, size);
  p += size;
  while (p < data.size() && is_space(data[p])) ++p;
  if (p == data.size()) return Step::More;
  if (data[p] != '>') return fail("a malformed end tag");
  // names_ holds the open elements' names end to end and starts_ where each begins: with worksheet
  // and row open they are "worksheetrow" and {0, 9}, and the innermost name is what follows offset
  // 9. Names are compared with their prefixes, even if the handler gets them without.
  if (starts_.empty() || std::string_view(names_).substr(starts_.back()) != qualified)
    return fail("the end tag " + std::string(qualified) + " does not match " +
                (starts_.empty() ? std::string("any start tag") : "the start tag " + names_.substr(starts_.back())));
  names_.resize(starts_.back());
  starts_.pop_back();
  at = p + 1;
  handler_.end(handler_.qualified_names ? qualified : unprefixed(qualified));
  if (handler_.stop_reason) return handler_stopped();
  return Step::Done;
}

XmlScanner::Step XmlScanner::instruction(std::string_view data, std::size_t& at) {
  std::size_t size = 0;
  const std::size_t p = at + 2;
  if (const Unit unit = name(data, p, size); unit != Unit::Ok)
    return unit == Unit::Incomplete ? Step::More : fail("a malformed processing instruction");
  const std::string_view target = data.substr(p, size);
  const std::size_t close = data.find("?>", p + size);
  if (close == std::string_view::npos) return Step::More;
  const std::string_view body = data.substr(p + size, close - p - size);
  if (!body.empty() && !is_space(body[0])) return fail("a malformed processing instruction");
  // Any spelling of "xml" by case is held back for the declaration, so <?XML ...?> fails wherever
  // it stands.
  if (equals_ignoring_case(target, "xml")) {
    if (target != "xml" || !at_document_start_) return fail("an XML declaration that is not at the start");
    if (const Step step = declaration(body); step != Step::Done) return step;
  } else if (!valid_chars(body)) {
    return fail("a character XML does not allow in a processing instruction");
  }
  at = close + 2;
  return Step::Done;
}

XmlScanner::Step XmlScanner::declaration(std::string_view body) {
  const auto fields = declaration_fields(body);
  if (!fields || fields->empty() || (*fields)[0].name != "version") return fail("a malformed XML declaration");
  // next advances over the optional fields in their fixed order. It must end at the field count,
  // so an unknown, repeated or misplaced field fails: version, standalone, encoding leaves next at
  // 2 of 3.
  std::size_t next = 1;
  if (next < fields->size() && (*fields)[next].name == "encoding") {
    // parse_xml() asks reads() beforehand and sends other encodings to expat; scan_xml() does not,
    // so there this failure can be met.
    if (!equals_ignoring_case((*fields)[next].value, "UTF-8"))
      return fail("the XML is in the encoding " + std::string((*fields)[next].value) +
                  ", which this reader does not take");
    ++next;
  }
  if (next < fields->size() && (*fields)[next].name == "standalone") {
    if ((*fields)[next].value != "yes" && (*fields)[next].value != "no") return fail("a malformed XML declaration");
    ++next;
  }
  const std::string_view version = (*fields)[0].value;
  const bool version_ok = !version.empty() && std::all_of(version.begin(), version.end(),
                                                          [](char c) { return (class_of(c) & kNameChar) != 0; });
  if (next != fields->size() || !version_ok) return fail("a malformed XML declaration");
  return Step::Done;
}

// Appends the value to values_ and returns the part it added. "a&amp;b" followed by a carriage
// return, a line feed and "c" becomes "a&b c". White space written as a reference is kept: &#10;
// stays a line feed, while a literal one becomes a space.
std::string_view XmlScanner::resolved_value(std::string_view raw, bool& ok) {
  const std::size_t from = values_.size();
  for (std::size_t p = 0; p < raw.size();) {
    const char c = raw[p];
    if (c == '&') {
      std::size_t length = 0;
      char32_t code = 0;
      if (reference(raw, p, length, code) != Unit::Ok) {
        ok = false;
        return {};
      }
      util::append_utf8(values_, code);
      p += length;
    } else if (c == '\r') {
      values_ += ' ';
      p += p + 1 < raw.size() && raw[p + 1] == '\n' ? 2 : 1;
    } else {
      values_ += (c == '\t' || c == '\n') ? ' ' : c;
      ++p;
    }
  }
  return std::string_view(values_).substr(from);
}

// Checks the whole tag first, keeping attributes as views into data, and resolves references and
// white space in a second pass over the values that hold them. The stack of open elements and the
// handler are touched after all checks, so a tag cut short leaves nothing to undo.
XmlScanner::Step XmlScanner::start_tag(std::string_view data, std::size_t& at) {
  std::size_t size = 0;
  std::size_t p = at + 1;
  if (const Unit unit = name(data, p, size); unit != Unit::Ok)
    return unit == Unit::Incomplete ? Step::More : fail("a '<' that starts no tag");
  if (seen_root_ && starts_.empty()) return fail("a second root element");
  const std::string_view qualified = data.substr(p, size);
  p += size;
  attributes_.clear();
  // Bit i set: attribute i holds a reference or white space to be normalised.
  std::uint64_t to_resolve = 0;
  bool resolve_beyond = false;
  std::size_t resolve_bytes = 0;
  bool empty = false;
  for (;;) {
    const std::size_t before = p;
    while (p < data.size() && is_space(data[p])) ++p;
    if (p == data.size()) return Step::More;
    if (data[p] == '>') {
      ++p;
      break;
    }
    if (data[p] == '/') {
      if (p + 1 == data.size()) return Step::More;
      if (data[p + 1] != '>') return fail("a malformed tag " + std::string(qualified));
      p += 2;
      empty = true;
      break;
    }
    // No white space was skipped, so this byte touches the name or value before it, as b does in
    // a="1"b="2".
    if (p == before) return fail("a malformed tag " + std::string(qualified));
    std::size_t name_size = 0;
    if (const Unit unit = name(data, p, name_size); unit != Unit::Ok)
      return unit == Unit::Incomplete ? Step::More : fail("a malformed tag " + std::string(qualified));
    const std::string_view attribute_name = data.substr(p, name_size);
    p += name_size;
    while (p < data.size() && is_space(data[p])) ++p;
    if (p == data.size()) return Step::More;
    if (data[p] != '=') return fail("a malformed tag " + std::string(qualified));
    ++p;
    while (p < data.size() && is_space(data[p])) ++p;
    if (p == data.size()) return Step::More;
    const char quote = data[p];
    if (quote != '"' && quote != '\'')
      return fail("an attribute value without quotes in the tag " + std::string(qualified));
    const std::size_t value_start = ++p;
    bool needs_resolving = false;
    for (;;) {
      while (p < data.size() && (class_of(data[p]) & kValue) != 0) ++p;
      if (p == data.size()) return Step::More;
      const char c = data[p];
      if (c == quote) break;
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\'' || c == ']') {
        ++p;
      } else if (c == '\t' || c == '\n') {
        needs_resolving = true;
        ++p;
      } else if (c == '<') {
        return fail("a '<' inside an attribute value");
      } else if (c == '&') {
        std::size_t length = 0;
        char32_t code = 0;
        // Checked here and decoded again in resolved_value(), which runs once the tag is known to
        // be complete.
        if (const Unit unit = reference(data, p, length, code); unit != Unit::Ok)
          return unit == Unit::Incomplete ? Step::More : fail("an unknown or malformed reference");
        needs_resolving = true;
        p += length;
      } else if (b < 0x80) {
        if (c != '\r') return fail("a character XML does not allow");
        needs_resolving = true;
        ++p;
      } else {
        std::size_t length = 0;
        char32_t code = 0;
        if (const Unit unit = utf8_char(data, p, length, code); unit != Unit::Ok)
          return unit == Unit::Incomplete ? Step::More
                                          : fail("bytes that are not UTF-8 or a character XML does not allow");
        p += length;
      }
    }
    const std::string_view value = data.substr(value_start, p - value_start);
    ++p;  // the closing quote
    if (needs_resolving) {
      // size() is the index this attribute is about to get. Bits cover indexes 0 to 63; a later
      // one sets resolve_beyond, and the second pass then searches those values itself.
      if (attributes_.size() < 64) to_resolve |= std::uint64_t{1} << attributes_.size();
      else
        resolve_beyond = true;
      resolve_bytes += value.size();
    }
    attributes_.push_back({attribute_name, value});
  }
  // A name may stand once per tag. Tags hold a handful of attributes; only a crafted one holds many.
  if (attributes_.size() > 1) {
    bool repeated = false;
    // Up to 16 names take at most 16 * 15 / 2 = 120 comparisons; beyond that, sorting brings equal
    // names side by side, which avoids quadratic work. Names are compared with their prefixes, so
    // a:v and b:v may stand together.
    if (attributes_.size() <= 16) {
      for (std::size_t i = 1; i < attributes_.size() && !repeated; ++i)
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = attributes_[i].name == attributes_[j].name;
    } else {
      std::vector<std::string_view> names;
      names.reserve(attributes_.size());
      for (const auto& a : attributes_) names.push_back(a.name);
      std::sort(names.begin(), names.end());
      repeated = std::adjacent_find(names.begin(), names.end()) != names.end();
    }
    if (repeated) return fail("an attribute repeated in the tag " + std::string(qualified));
  }
  if (to_resolve != 0 || resolve_beyond) {
    // This reuses the buffer of the previous tag, so resolved values last no longer than until the
    // next tag that needs resolving.
    values_.clear();
    values_.reserve(resolve_bytes);  // resolving never lengthens a value, so views into it stay put
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
      const bool marked = i < 64 ? (to_resolve >> i) & 1 : true;
      if (!marked) continue;
      const std::string_view raw = attributes_[i].value;
      if (i >= 64 && raw.find_first_of("&\t\n\r") == std::string_view::npos) continue;
      bool ok = true;
      attributes_[i].value = resolved_value(raw, ok);
      if (!ok) return fail("an unknown or malformed reference");
    }
  }
  // starts_ holds the elements already open, so this tag would be one deeper; an empty element is
  // held to the same bound.
  if (starts_.size() >= util::kLargestXmlDepth) {
    failure_ = util::Error(util::ErrorKind::too_large, util::xml_too_deep_text());
    return Step::Failed;
  }
  seen_root_ = true;
  at = p;
  const std::string_view given = handler_.qualified_names ? qualified : unprefixed(qualified);
  handler_.start(given, attributes_);
  if (handler_.stop_reason) return handler_stopped();
  // An empty element gets its end at once and is not put in names_, as no end tag will come for
  // it.
  if (empty) {
    handler_.end(given);
    if (handler_.stop_reason) return handler_stopped();
  } else {
    starts_.push_back(static_cast<std::uint32_t>(names_.size()));
    names_.append(qualified);
  }
  return Step::Done;
}

XmlScanner::Step XmlScanner::text(std::string_view data, bool last, std::size_t& at) {
  std::size_t p = at;
  if (starts_.empty()) {
    // Before and after the root element only white space may stand between markup.
    while (p < data.size() && is_space(data[p])) ++p;
    at = p;
    if (p < data.size() && data[p] != '<') return fail("text outside the root element");
    return Step::Done;
  }
  const auto more = [&](const char* what) {
    // Leaves at on the first byte not yet handed on, so the next scan resumes there. Callers flush
    // first, or the text before p would be lost.
    at = p;
    return last ? fail(std::string("the document ends inside ") + what) : Step::More;
  };
  // Start of the text not yet handed to the handler; plain bytes, quotes and decoded characters
  // gather here so that they go out in one call.
  std::size_t run = p;
  const auto flush = [&](std::size_t to) {
    if (to > run) handler_.text(data.substr(run, to - run));
    return !handler_.stop_reason;
  };
  while (p < data.size()) {
    while (p < data.size() && (class_of(data[p]) & kPlain) != 0) ++p;
    if (p == data.size()) break;
    const char c = data[p];
    const auto b = static_cast<unsigned char>(c);
    if (c == '<') break;
    if (c == '"' || c == '\'') {
      ++p;
    } else if (c == ']') {
      // "]]>" may not stand in text; a piece that ends in "]" or "]]" waits for what follows.
      if (p + 2 >= data.size() && !last) {
        if (!flush(p)) return handler_stopped();
        return more("text");
      }
      if (p + 2 < data.size() && data[p + 1] == ']' && data[p + 2] == '>') return fail("']]>' in text");
      ++p;
    } else if (c == '&') {
      std::size_t length = 0;
      char32_t code = 0;
      const Unit unit = reference(data, p, length, code);
      if (unit == Unit::Bad) return fail("an unknown or malformed reference");
      if (!flush(p)) return handler_stopped();
      if (unit == Unit::Incomplete) return more("a reference");
      std::string one;
      util::append_utf8(one, code);
      // A reference goes out as a text call of its own: "a&lt;b" gives "a", "<" and "b".
      handler_.text(one);
      if (handler_.stop_reason) return handler_stopped();
      p += length;
      run = p;
    } else if (c == '\r') {
      if (!flush(p)) return handler_stopped();
      // A line feed may open the next piece; answering now would turn a cut "\r\n" into two line
      // ends.
      if (p + 1 == data.size() && !last) return more("text");
      handler_.text("\n");
      if (handler_.stop_reason) return handler_stopped();
      p += p + 1 < data.size() && data[p + 1] == '\n' ? 2 : 1;
      run = p;
    } else if (b < 0x80) {
      return fail("a character XML does not allow");
    } else {
      std::size_t length = 0;
      char32_t code = 0;
      const Unit unit = utf8_char(data, p, length, code);
      if (unit == Unit::Bad) return fail("bytes that are not UTF-8 or a character XML does not allow");
      if (unit == Unit::Incomplete) {
        if (!flush(p)) return handler_stopped();
        return more("a character");
      }
      p += length;
    }
  }
  // Plain text is handed on at the end of each piece and not carried, so one stretch of text can
  // reach the handler in several calls.
  if (!flush(p)) return handler_stopped();
  at = p;
  return Step::Done;
}

// Takes the whole document as one last piece, so whatever is unfinished at its end is a failure.
util::Expected<void> scan_xml(std::string_view document, XmlEventHandler& handler) {
  XmlScanner scanner(handler);
  return scanner.feed(document, true);
}

}  // namespace package
