#include "spreadsheet/xml_stream.h"

#include <expat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "util/xml_depth.h"

namespace spreadsheet {

namespace {

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? std::string_view(colon + 1) : std::string_view(name);
}

struct Session {
  XML_Parser parser;
  XmlHandler* handler;
  std::optional<util::Error> refused;
  std::size_t depth = 0;
};

void XMLCALL on_start(void* data, const char* name, const char** attributes) {
  auto* session = static_cast<Session*>(data);
  if (++session->depth > util::kLargestXmlDepth) {
    session->refused = util::Error(util::ErrorKind::too_large, util::xml_too_deep_text());
    XML_StopParser(session->parser, XML_FALSE);
    return;
  }
  session->handler->start(local_name(name), attributes);
  if (session->handler->stop_reason) XML_StopParser(session->parser, XML_FALSE);
}

void XMLCALL on_end(void* data, const char* name) {
  auto* session = static_cast<Session*>(data);
  --session->depth;
  session->handler->end(local_name(name));
  if (session->handler->stop_reason) XML_StopParser(session->parser, XML_FALSE);
}

void XMLCALL on_text(void* data, const char* text, int size) {
  static_cast<Session*>(data)->handler->text(std::string_view(text, static_cast<std::size_t>(size)));
}

void XMLCALL on_doctype(void* data, const char*, const char*, const char*, int) {
  auto* session = static_cast<Session*>(data);
  session->refused = util::Error("the XML holds a document type declaration");
  XML_StopParser(session->parser, XML_FALSE);
}

struct FreeParser {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

class Parser {
 public:
  explicit Parser(XmlHandler& handler) : parser_(XML_ParserCreate(nullptr)) {
    session_ = {parser_.get(), &handler, std::nullopt, 0};
    XML_SetUserData(parser_.get(), &session_);
    XML_SetElementHandler(parser_.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser_.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser_.get(), on_doctype);
    XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  }

  util::Expected<void> feed(const char* data, std::size_t size, bool last = false) {
    if (!parser_) return std::unexpected("out of memory for the XML parser");
    return check(XML_Parse(parser_.get(), data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE));
  }

  // Reads straight into expat's own buffer, which saves copying every byte once more.
  util::Expected<void> feed_from(ZipArchive::Entry& entry) {
    if (!parser_) return std::unexpected("out of memory for the XML parser");
    constexpr int kChunk = 1 << 16;
    for (;;) {
      void* buffer = XML_GetBuffer(parser_.get(), kChunk);
      if (buffer == nullptr) return check(XML_STATUS_ERROR);
      auto n = entry.read(static_cast<char*>(buffer), kChunk);
      if (!n) return std::unexpected(n.error());
      if (auto parsed = check(XML_ParseBuffer(parser_.get(), static_cast<int>(*n), *n == 0 ? XML_TRUE : XML_FALSE));
          !parsed)
        return parsed;
      if (*n == 0) return {};
    }
  }

 private:
  util::Expected<void> check(XML_Status status) {
    if (status != XML_STATUS_OK) {
      if (session_.refused) return std::unexpected(*session_.refused);
      if (session_.handler->stop_reason) return std::unexpected(*session_.handler->stop_reason);
      return std::unexpected(std::string("malformed XML at line ") +
                             std::to_string(XML_GetCurrentLineNumber(parser_.get())) + ": " +
                             XML_ErrorString(XML_GetErrorCode(parser_.get())));
    }
    return {};
  }

  std::unique_ptr<XML_ParserStruct, FreeParser> parser_;
  Session session_{};
};

// Hands expat's events on to a handler written for the scanner.
class ForwardEvents : public XmlHandler {
 public:
  explicit ForwardEvents(package::XmlEventHandler& target) : target_(target) {}
  void start(std::string_view name, const char** attributes) override {
    attributes_.clear();
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) attributes_.push_back({attributes[i], attributes[i + 1]});
    target_.start(name, attributes_);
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
  package::XmlEventHandler& target_;
  std::vector<package::XmlAttribute> attributes_;
};

}  // namespace

std::string_view attribute(const char** attributes, std::string_view name) {
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2)
    if (local_name(attributes[i]) == name) return attributes[i + 1];
  return {};
}

bool has_attribute(const char** attributes, std::string_view name) {
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2)
    if (local_name(attributes[i]) == name) return true;
  return false;
}

util::Expected<void> parse_xml(ZipArchive::Entry& entry, XmlHandler& handler) {
  Parser parser(handler);
  return parser.feed_from(entry);
}

util::Expected<void> parse_xml(std::string_view document, XmlHandler& handler) {
  Parser parser(handler);
  constexpr std::size_t kPiece = 1 << 20;  // expat takes int lengths
  while (document.size() > kPiece) {
    if (auto fed = parser.feed(document.data(), kPiece, false); !fed) return fed;
    document.remove_prefix(kPiece);
  }
  return parser.feed(document.data(), document.size(), true);
}

util::Expected<void> parse_part(const ZipArchive& archive, std::string_view part, XmlHandler& handler) {
  auto entry = archive.open_entry(part);
  if (!entry) return std::unexpected(entry.error());
  auto parsed = parse_xml(*entry, handler);
  if (!parsed) return std::unexpected(parsed.error().with_lead_in("in " + std::string(part) + ": "));
  return {};
}

util::Expected<void> parse_xml(ZipArchive::Entry& entry, package::XmlEventHandler& handler) {
  constexpr std::size_t kChunk = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  auto n = entry.read(buffer.get(), kChunk);
  if (!n) return std::unexpected(n.error());
  if (!package::XmlScanner::reads(std::string_view(buffer.get(), *n))) {
    ForwardEvents forward(handler);
    Parser parser(forward);
    if (auto fed = parser.feed(buffer.get(), *n); !fed) return fed;
    return parser.feed_from(entry);
  }
  package::XmlScanner scanner(handler);
  for (;;) {
    if (auto fed = scanner.feed(std::string_view(buffer.get(), *n), *n == 0); !fed || *n == 0) return fed;
    n = entry.read(buffer.get(), kChunk);
    if (!n) return std::unexpected(n.error());
  }
}

util::Expected<void> parse_part(const ZipArchive& archive, std::string_view part, package::XmlEventHandler& handler) {
  auto entry = archive.open_entry(part);
  if (!entry) return std::unexpected(entry.error());
  auto parsed = parse_xml(*entry, handler);
  if (!parsed) return std::unexpected(parsed.error().with_lead_in("in " + std::string(part) + ": "));
  return {};
}

}  // namespace spreadsheet
