// Fuzz input is an A1 cell or range text as the page or the assistant may send it.
#include <cstdint>
#include <string_view>

#include "spreadsheet/cell_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& syntax : {spreadsheet::A1Syntax{}, spreadsheet::kCatalogA1, spreadsheet::kEditA1}) {
    if (auto region = spreadsheet::parse_region_ref(text, syntax)) (void)spreadsheet::region_name(*region);
    (void)spreadsheet::parse_cell_ref(text, syntax);
  }
  return 0;
}
