// Fuzz input is any part of a package. The tokenizer must never read out of bounds, and a document it
// accepts must come back byte for byte from its events; the tag helpers must keep rebuilt tags readable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "package/xml_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  package::XmlTokenizer tokens(text);
  std::string joined;
  for (;;) {
    auto next = tokens.next();
    if (!next) return 0;
    if (!*next) break;
    const package::Token& token = **next;
    joined += token.raw;
    if (token.kind != package::TokenKind::StartTag && token.kind != package::TokenKind::EmptyTag) continue;
    (void)package::attr(token.raw, "r");
    const auto rebuilt = package::with_attr(token.raw, "r", "A1&\"<", "s");
    if (!rebuilt) std::abort();
    // A rebuilt tag stays one well-formed tag whose new attribute reads back as set.
    if (package::attr(*rebuilt, "r") != std::optional<std::string>("A1&\"<")) std::abort();
  }
  const std::string_view expected = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  if (joined != expected) std::abort();
  return 0;
}
