// Fuzz input is any text a workbook change may write into XML: cell text, a cached result, a formula, a
// table column's or a sheet's name. Whatever `xml_text` writes must parse with expat, as element text and
// as an attribute value, and read back as the text. On start every code point is fed to it once.
#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "package/xml_tokens.h"
#include "util/text.h"

namespace {

using package::TextPlace;

std::optional<std::string> parsed(const std::string& xml, bool attribute) {
  struct Read {
    bool attribute;
    std::string text;
  } read{attribute, {}};
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &read);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char** attributes) {
    auto* r = static_cast<Read*>(data);
    if (r->attribute && attributes[0]) r->text = attributes[1];
  });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* r = static_cast<Read*>(data);
    if (!r->attribute) r->text.append(text, static_cast<std::size_t>(length));
  });
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return read.text;
}

// Writes the text at every place; aborts when a written text does not parse, or when a valid UTF-8 text
// does not read back as itself.
void check(std::string_view text) {
  const bool valid = !package::utf8_error(text);
  for (const TextPlace place : {TextPlace::String, TextPlace::StringAttribute, TextPlace::Verbatim}) {
    const auto written = package::xml_text(text, place);
    if (!written) {
      if (place != TextPlace::Verbatim) std::abort();  // only the place without escapes refuses
      continue;
    }
    const bool attribute = place != TextPlace::String;
    const auto back = parsed(attribute ? "<a v=\"" + *written + "\"/>" : "<a>" + *written + "</a>", attribute);
    if (!back) std::abort();
    const std::string decoded = place == TextPlace::Verbatim ? *back : package::decode_ooxml_escapes(*back);
    if (valid && decoded != text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    std::string one;
    util::append_utf8(one, c);
    check(one);
    check("_xBEEF" + one + "_x0041_" + one);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
