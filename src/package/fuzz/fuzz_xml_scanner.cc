// Fuzz input is a worksheet or shared-strings part. The scanner must never read out of bounds, must make
// the same of a document whatever pieces it arrives in, and must agree with expat on what is well formed
// and on every event of what is. Names outside ASCII are left out of the agreement: expat's tables of
// name characters are older than the ones the scanner uses.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/xml_event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace package::event_log;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const Events whole = scanned(document);
  const Events pieces = scanned(document, size == 0 ? 1 : data[0] % 13 + 1);
  if (whole.accepted != pieces.accepted || (whole.accepted && whole.lines != pieces.lines)) std::abort();
  // Documents in another encoding go to expat itself.
  if (!package::XmlScanner::reads(document)) return 0;
  const Events expat = expat_read(document);
  if (whole.accepted != expat.accepted) {
    for (const std::uint8_t byte : document)
      if (byte >= 0x80) return 0;
    std::abort();
  }
  if (whole.accepted && whole.lines != expat.lines) std::abort();
  return 0;
}
