/*
 * Drives expat over a text or a package entry and passes its callbacks on as virtual calls to a
 * handler. Parser owns the expat parser and the XmlSession that the callbacks receive as user
 * data, which tracks depth, refusals and whether an element was written empty. After each piece,
 * Parser::check turns a refusal, the handler's stop_reason or expat's status into one result. The
 * overload for XmlEventHandler looks at the first chunk and either runs XmlScanner or goes through
 * expat with ForwardEvents in between.
 */
#include "package/xml_events.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "util/xml_depth.h"

namespace package {

namespace {

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? std::string_view(colon + 1) : std::string_view(name);
}

}  // namespace

struct XmlSession {
  XML_Parser parser;
  XmlEvents* events;
  XmlReading reading;
  bool qualified_names = false;
  // Set by stop() for reasons of the session's own, apart from the handler's stop_reason. The
  // first reason stays, as expat may still make a callback or two after it is told to stop.
  std::optional<util::Error> refused;
  std::size_t depth = 0;

  std::string_view name_of(const char* name) const {
    return reading == XmlReading::workbook_part && !qualified_names ? local_name(name) : std::string_view(name);
  }

  void stop(util::Error reason) {
    if (!refused) refused = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }

  // The start tag's own bytes end in "/>" for an empty element; expat keeps the bytes around the event.
  bool start_tag_is_empty() const {
    // Expat gives the event's place in its buffer and the tag's byte count, so the byte before '>'
    // sits at offset + count - 2: in <x/> that is the '/', in <x> it is the 'x'. Without a context
    // the element counts as not empty.
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(parser, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser);
    return context != nullptr && count >= 2 && offset >= 0 && offset + count <= size &&
           context[offset + count - 2] == '/';
  }

  static void XMLCALL on_start(void* data, const char* name, const char** attributes) {
    auto& session = *static_cast<XmlSession*>(data);
    if (++session.depth > util::kLargestXmlDepth)
      return session.stop(util::Error(util::ErrorKind::too_large, util::xml_too_deep_text()));
    session.events->empty_element_ = session.start_tag_is_empty();
    session.events->start(session.name_of(name), attributes);
    if (session.events->stop_reason) XML_StopParser(session.parser, XML_FALSE);
  }

  static void XMLCALL on_end(void* data, const char* name) {
    auto& session = *static_cast<XmlSession*>(data);
    --session.depth;
    session.events->end(session.name_of(name));
    // Cleared after the handler's end(), which may still ask. For <x/> the end follows its start
    // directly and finds the flag set; in <x><y/></x> the end of y clears it, so the end of x
    // reads false.
    session.events->empty_element_ = false;
    if (session.events->stop_reason) XML_StopParser(session.parser, XML_FALSE);
  }

  static void XMLCALL on_text(void* data, const char* text, int size) {
    auto& session = *static_cast<XmlSession*>(data);
    session.events->empty_element_ = false;
    session.events->text(std::string_view(text, static_cast<std::size_t>(size)));
  }

  static void XMLCALL on_doctype(void* data, const char*, const char*, const char*, int) {
    auto& session = *static_cast<XmlSession*>(data);
    session.stop(session.reading == XmlReading::workbook_part
                     ? util::Error(util::ErrorKind::io, "the XML holds a document type declaration")
                     : util::Error(util::ErrorKind::io, "a document type declaration is not allowed here"));
  }

  // Doing nothing drops the reference, so a&nbsp;b reaches the handler as the text ab.
  static void XMLCALL on_skipped_entity(void*, const char*, int) {}
};

namespace {

struct FreeParser {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

class Parser {
 public:
  // `qualified_names` hands elements' names on as written, for a handler that resolves namespaces itself.
  Parser(XmlEvents& events, XmlReading reading, bool qualified_names = false)
      : parser_(XML_ParserCreate(reading == XmlReading::document_text ? "UTF-8" : nullptr)) {
    // Filled in even when expat could not allocate a parser, as out_of_memory() reads the
    // session's reading.
    session_ = {parser_.get(), &events, reading, qualified_names, std::nullopt, 0};
    if (!parser_) return;
    // Expat keeps this address, so a Parser must stay where it was built while it is in use.
    XML_SetUserData(parser_.get(), &session_);
    XML_SetElementHandler(parser_.get(), &XmlSession::on_start, &XmlSession::on_end);
    XML_SetCharacterDataHandler(parser_.get(), &XmlSession::on_text);
    XML_SetStartDoctypeDeclHandler(parser_.get(), &XmlSession::on_doctype);
    XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    if (reading == XmlReading::document_text) {
      // As if an external DTD existed but was never read: undeclared entities become skipped entities.
      XML_UseForeignDTD(parser_.get(), XML_TRUE);
      XML_SetSkippedEntityHandler(parser_.get(), &XmlSession::on_skipped_entity);
    }
  }

  util::Expected<void> feed(const char* data, std::size_t size, bool last) {
    if (!parser_) return out_of_memory();
    return check(XML_Parse(parser_.get(), data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE));
  }

  // Reads straight into expat's own buffer, which saves copying every byte once more.
  util::Expected<void> feed_from(EntryStream& entry) {
    if (!parser_) return out_of_memory();
    constexpr int kChunk = 1 << 16;
    for (;;) {
      void* buffer = XML_GetBuffer(parser_.get(), kChunk);
      if (buffer == nullptr) return check(XML_STATUS_ERROR);
      auto n = entry.read(static_cast<char*>(buffer), kChunk);
      if (!n) return std::unexpected(n.error());
      // A read of zero bytes is the end of the entry; passing it as the last piece lets expat
      // report elements left open.
      if (auto parsed = check(XML_ParseBuffer(parser_.get(), static_cast<int>(*n), *n == 0 ? XML_TRUE : XML_FALSE));
          !parsed)
        return parsed;
      if (*n == 0) return {};
    }
  }

 private:
  util::Expected<void> out_of_memory() const {
    return util::fail(util::ErrorKind::unavailable, session_.reading == XmlReading::workbook_part
                                                        ? "out of memory for the XML parser"
                                                        : "out of memory");
  }

  // A document that cannot be read as XML is a failure to read it, as a damaged package is.
  util::Expected<void> check(XML_Status status) {
    // These two come before the status, since a stopped parse ends in expat's general error for an
    // aborted one, which would hide the reason.
    if (session_.refused) return std::unexpected(*session_.refused);
    if (session_.events->stop_reason) return std::unexpected(*session_.events->stop_reason);
    if (status == XML_STATUS_OK) return {};
    const std::string line = std::to_string(XML_GetCurrentLineNumber(parser_.get()));
    const std::string description = XML_ErrorString(XML_GetErrorCode(parser_.get()));
    if (session_.reading == XmlReading::workbook_part)
      return util::fail(util::ErrorKind::io, "malformed XML at line " + line + ": " + description);
    return util::fail(util::ErrorKind::io, description + " at line " + line);
  }

  std::unique_ptr<XML_ParserStruct, FreeParser> parser_;
  XmlSession session_{};
};

// Hands expat's events on to a handler written for the scanner.
class ForwardEvents : public XmlEvents {
 public:
  explicit ForwardEvents(XmlEventHandler& target) : target_(target) {}
  void start(std::string_view name, const char** attributes) override {
    attributes_.clear();
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) attributes_.push_back({attributes[i], attributes[i + 1]});
    target_.start(name, attributes_);
    // Copied up after each call, because XmlSession and check() look at the forwarder's
    // stop_reason and do not know the target.
    stop_reason = target_.stop_reason;
  }
  void end(std::string_view name) override {
    target_.end(name);
    stop_reason = target_.stop_reason;
  }
  void text(std::string_view t) override {
    target_.text(t);
    stop_reason = target_.stop_reason;
  }

 private:
  XmlEventHandler& target_;
  std::vector<XmlAttribute> attributes_;
};

}  // namespace

std::string_view attribute(const char** attributes, std::string_view name) {
  // The list alternates names and values and ends in a null name. The first match wins, and an
  // absent attribute looks like one with an empty value; has_attribute() tells them apart.
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2)
    if (local_name(attributes[i]) == name) return attributes[i + 1];
  return {};
}

bool has_attribute(const char** attributes, std::string_view name) {
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2)
    if (local_name(attributes[i]) == name) return true;
  return false;
}

util::Expected<void> parse_xml(std::string_view document, XmlEvents& events, XmlReading reading) {
  if (reading == XmlReading::document_text) {
    if (document.size() > static_cast<std::size_t>(INT_MAX))
      return util::fail(util::ErrorKind::too_large, "the XML part is too large");
    // The byte-order mark goes first, or the declaration behind it would not be found at the
    // start. A declaration without "?>" is left in for expat to judge.
    if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
    if (document.starts_with("<?xml")) {
      const auto end = document.find("?>");
      if (end != std::string_view::npos) document.remove_prefix(end + 2);
    }
  }
  Parser parser(events, reading);
  constexpr std::size_t kPiece = 1 << 20;  // expat takes int lengths
  // The last piece goes out after the loop: 2.5 MiB is fed as 1 MiB, 1 MiB and 0.5 MiB, and an
  // empty document as one empty last piece.
  while (document.size() > kPiece) {
    if (auto fed = parser.feed(document.data(), kPiece, false); !fed) return fed;
    document.remove_prefix(kPiece);
  }
  return parser.feed(document.data(), document.size(), true);
}

util::Expected<void> parse_xml(EntryStream& entry, XmlEvents& events, XmlReading reading) {
  Parser parser(events, reading);
  return parser.feed_from(entry);
}

util::Expected<void> parse_xml(EntryStream& entry, XmlEventHandler& handler) {
  constexpr std::size_t kChunk = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  auto n = entry.read(buffer.get(), kChunk);
  if (!n) return std::unexpected(n.error());
  // The chunk already read decides the reader and is then its first piece, as the stream has moved
  // past it. An empty entry counts as readable by the scanner, which reports that the root element
  // is missing.
  if (!XmlScanner::reads(std::string_view(buffer.get(), *n))) {
    ForwardEvents forward(handler);
    Parser parser(forward, XmlReading::workbook_part, handler.qualified_names);
    if (auto fed = parser.feed(buffer.get(), *n, false); !fed) return fed;
    return parser.feed_from(entry);
  }
  XmlScanner scanner(handler);
  for (;;) {
    if (auto fed = scanner.feed(std::string_view(buffer.get(), *n), *n == 0); !fed || *n == 0) return fed;
    n = entry.read(buffer.get(), kChunk);
    if (!n) return std::unexpected(n.error());
  }
}

}  // namespace package
