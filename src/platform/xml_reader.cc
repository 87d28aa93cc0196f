/*
 * Feeds a complete XML text to expat in a single call and passes its start, end and text callbacks
 * on to the caller's XmlEvents. The callbacks share one Context that lives on the stack of
 * parse_xml and reaches them through expat's user data pointer. A callback that refuses the input
 * records a reason there and stops the parser; parse_xml looks at that reason before expat's own
 * status, so the caller gets it instead of a general "aborted" error.
 */
#include "platform/xml_reader.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <utility>

#include "util/xml_depth.h"

namespace platform {
namespace {

struct Context {
  XML_Parser parser;
  std::string_view xml;
  XmlEvents& events;
  bool last_start_empty = false;
  // Doubles as the mark that a callback refused the input, so a reason must not be empty.
  std::string refusal;
  std::size_t depth = 0;
};

void stop(Context& context, std::string reason) {
  // The first reason is kept, since expat can still make some callbacks after XML_StopParser.
  if (context.refusal.empty()) context.refusal = std::move(reason);
  XML_StopParser(context.parser, XML_FALSE);
}

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& context = *static_cast<Context*>(data);
  if (++context.depth > util::kLargestXmlDepth) return stop(context, util::xml_too_deep_text());
  // The whole text is parsed in one call, so the byte index points into it.
  auto index = XML_GetCurrentByteIndex(context.parser);
  // For <x/> at index 10 the count is 4 and byte 12 is '/'; in the start tag <x> the second last
  // byte is 'x'.
  int count = XML_GetCurrentByteCount(context.parser);
  bool empty = index >= 0 && count >= 2 && static_cast<std::size_t>(index + count) <= context.xml.size() &&
               context.xml[static_cast<std::size_t>(index + count - 2)] == '/';
  context.last_start_empty = empty;
  context.events.start(name, attributes, empty);
}

void on_end(void* data, const XML_Char* name) {
  auto& context = *static_cast<Context*>(data);
  --context.depth;
  // Clearing the flag keeps it from the parent: in <a><x/></a> the end of x sees true, that of a
  // false.
  bool empty = std::exchange(context.last_start_empty, false);
  context.events.end(name, empty);
}

void on_text(void* data, const XML_Char* text, int length) {
  auto& context = *static_cast<Context*>(data);
  context.last_start_empty = false;
  context.events.text(std::string_view(text, static_cast<std::size_t>(length)));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<Context*>(data), "a document type declaration is not allowed here");
}

void on_skipped_entity(void*, const XML_Char*, int) {}

}  // namespace

std::expected<void, std::string> parse_xml(std::string_view xml, XmlEvents& events) {
  // XML_Parse takes its length as an int.
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("the XML part is too large"));
  // The declaration is left out: its standalone="yes" would make every undeclared entity an error, and the
  // text is read as UTF-8 whatever it says.
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  if (xml.starts_with("<?xml")) {
    auto end = xml.find("?>");
    if (end != std::string_view::npos) xml.remove_prefix(end + 2);
  }
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  Context context{parser.get(), xml, events, false, {}};
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), &on_doctype);
  // As if an external DTD existed but was never read: undeclared entities become skipped entities.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_UseForeignDTD(parser.get(), XML_TRUE);
  XML_SetSkippedEntityHandler(parser.get(), &on_skipped_entity);
  auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (!context.refusal.empty()) return std::unexpected(context.refusal);
  if (status != XML_STATUS_OK) {
    return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                           std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  return {};
}

}  // namespace platform
