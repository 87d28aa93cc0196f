// For tests and fuzz targets: what the scanner and expat each make of a document, written down so that the
// two can be compared.
#pragma once

#include <expat.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "package/xml_scanner.h"

namespace package::event_log {

// What a reader sees of a document: one line per element start (with its attributes) and end, and the
// text between them joined, or the refusal.
struct Events {
  bool accepted = true;
  std::string failure;
  std::vector<std::string> lines;

  void text(std::string_view t) {
    if (t.empty()) return;
    if (lines.empty() || !lines.back().starts_with("T ")) lines.emplace_back("T ");
    lines.back().append(t);
  }
};

inline std::string start_line(std::string_view name) { return "S " + std::string(name); }

class Recorder : public XmlEventHandler {
 public:
  Events events;
  void start(std::string_view name, std::span<const XmlAttribute> attributes) override {
    std::string line = start_line(name);
    for (const auto& a : attributes) line += " " + std::string(a.name) + "=[" + std::string(a.value) + "]";
    events.lines.push_back(line);
  }
  void end(std::string_view name) override { events.lines.push_back("E " + std::string(name)); }
  void text(std::string_view t) override { events.text(t); }
};

// The document fed in pieces of `piece` bytes (all at once when 0).
inline Events scanned(std::string_view document, std::size_t piece = 0) {
  Recorder recorder;
  XmlScanner scanner(recorder);
  util::Expected<void> result;
  if (piece == 0) {
    result = scanner.feed(document, true);
  } else {
    for (std::size_t at = 0; result && at < document.size(); at += piece)
      result = scanner.feed(document.substr(at, piece), false);
    if (result) result = scanner.feed({}, true);
  }
  if (!result) {
    recorder.events.accepted = false;
    recorder.events.failure = result.error().sentence;
  }
  return recorder.events;
}

// The same document through expat, as the general reader sets it up: no namespace processing, element
// names after their last ':', document types refused.
inline Events expat_read(std::string_view document) {
  struct Session {
    Events events;
    XML_Parser parser;
  } session{{}, XML_ParserCreate(nullptr)};
  XML_SetUserData(session.parser, &session);
  XML_SetElementHandler(
      session.parser,
      [](void* data, const char* name, const char** attributes) {
        const char* colon = std::strrchr(name, ':');
        std::string line = start_line(colon != nullptr ? colon + 1 : name);
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2)
          line += " " + std::string(attributes[i]) + "=[" + attributes[i + 1] + "]";
        static_cast<Session*>(data)->events.lines.push_back(line);
      },
      [](void* data, const char* name) {
        const char* colon = std::strrchr(name, ':');
        static_cast<Session*>(data)->events.lines.push_back("E " + std::string(colon != nullptr ? colon + 1 : name));
      });
  XML_SetCharacterDataHandler(session.parser, [](void* data, const char* text, int size) {
    static_cast<Session*>(data)->events.text(std::string_view(text, static_cast<std::size_t>(size)));
  });
  XML_SetStartDoctypeDeclHandler(session.parser, [](void* data, const char*, const char*, const char*, int) {
    auto* s = static_cast<Session*>(data);
    s->events.failure = "doctype";
    XML_StopParser(s->parser, XML_FALSE);
  });
  XML_SetParamEntityParsing(session.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  if (XML_Parse(session.parser, document.data(), static_cast<int>(document.size()), XML_TRUE) != XML_STATUS_OK) {
    session.events.accepted = false;
    if (session.events.failure.empty()) session.events.failure = XML_ErrorString(XML_GetErrorCode(session.parser));
  }
  XML_ParserFree(session.parser);
  return session.events;
}

}  // namespace package::event_log
