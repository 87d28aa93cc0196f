// The byte-preserving XML layer: a small tokenizer that hands out every event of a document together
// with the exact bytes it was read from, so that a rewrite can copy what it does not change byte for
// byte, and the helpers that read and rebuild one tag's attributes.
//
// The tokenizer checks well-formedness as it goes (names, attribute syntax, repeated attributes, quoting,
// character and entity references, matching end tags, one root element) and refuses any document type
// declaration, so no DTD, internal entity or external entity is ever processed. It never allocates per
// event; a document is read in one forward pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace package {

enum class TokenKind { StartTag, EndTag, EmptyTag, Text, CData, Comment, Declaration, Instruction };

struct Token {
  TokenKind kind;
  std::string_view raw;   // the event's bytes in the document
  std::string_view name;  // the qualified name of a tag, the target of a processing instruction
};

// The name after the first ':' of a qualified name, or the whole name.
std::string_view local_name(std::string_view qualified);

class XmlTokenizer {
 public:
  // A UTF-8 byte-order mark at the very start is skipped and belongs to no event.
  explicit XmlTokenizer(std::string_view document);

  // The next event; nothing at the end of a well-formed document; otherwise why the document is refused
  // (kind io, as for any document that cannot be read).
  util::Expected<std::optional<Token>> next();
  // True once the whole input was consumed (a refusal then means the document was cut short).
  bool exhausted() const { return at_ >= text_.size(); }

 private:
  util::Expected<Token> markup();
  util::Expected<Token> tag();
  std::string where() const;

  std::string_view text_;
  std::size_t at_ = 0;
  bool seen_root_ = false;
  std::vector<std::string_view> open_;
};

// One attribute of a tag as written: its name and its value text between the quotes.
struct RawAttribute {
  std::string_view name;
  std::string_view value;
  char quote;
};

// The attributes of a start or empty-element tag in order, up to the first one that cannot be read or
// that repeats a name met before; `complete` tells whether the walk reached the tag's end.
struct TagAttributes {
  std::vector<RawAttribute> attributes;
  bool complete = false;
};
TagAttributes tag_attributes(std::string_view tag);

// The text with every character and entity reference resolved, as XML reads text; a reference that
// cannot be resolved stays as written.
std::string resolve_references(std::string_view text);
// Resolves character and entity references and turns tabs, line feeds and carriage returns into spaces,
// as XML normalises attribute values; nothing when a reference cannot be resolved.
std::optional<std::string> attribute_value(std::string_view raw);
// Where a text is written into a workbook's XML. XML 1.0 cannot hold most control characters, the
// noncharacters U+FFFE and U+FFFF or surrogates at all, and a workbook holding one raw is refused by every
// reader; the place decides what becomes of them. Every place writes &, <, >, ' and " as entities.
enum class TextPlace {
  // Element text that spreadsheet programs read with _xHHHH_ escapes (cell text, cached results): those
  // characters, and a carriage return, which XML reads back as a line feed, are written as _xHHHH_; text
  // that itself reads like such an escape gets its underscore escaped (_x005F_).
  String,
  // An attribute value read with the same escapes, such as a table column's name: as String, and tabs and
  // line breaks too, which an attribute would read back as spaces.
  StringAttribute,
  // Text that is read without such escapes, such as a formula or a sheet's name: tabs and line breaks
  // become character references; the characters XML cannot hold are refused.
  Verbatim,
};
// The text as `place` carries it, or why it cannot stand there (kind invalid_argument). Bytes that are
// not UTF-8 read as U+FFFD (a surrogate encoded on its own as its escape) where escapes exist, and are
// refused where they do not.
util::Expected<std::string> xml_text(std::string_view text, TextPlace place);
// The text with every _xHHHH_ escape (read from XML where the format escapes so) turned back into its
// character; a surrogate escape reads as U+FFFD.
std::string decode_ooxml_escapes(std::string_view text);

// The value of the tag's first attribute named exactly `name`; nothing when it is absent, when the
// attributes cannot be read up to it, or when its value cannot be resolved.
std::optional<std::string> attr(std::string_view tag, std::string_view name);
// A copy of the tag with `name` set to `value` at its place (appended when absent) or removed when
// `value` is nothing, and `drop` left out. Other attributes keep their order and their text as written;
// an attribute that cannot be read is left out. The copy ends with ">" or "/>" like the original. The
// value is written by `xml_text` for `place`, whose refusal is the result.
util::Expected<std::string> with_attr(std::string_view tag, std::string_view name,
                                      std::optional<std::string_view> value, std::optional<std::string_view> drop,
                                      TextPlace place = TextPlace::Verbatim);
// Why the bytes are not UTF-8 (the first bad sequence and where), or nothing when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

// The tag's text turned into a start tag ("/>" becomes ">").
std::string as_start_tag(std::string_view tag);

}  // namespace package
