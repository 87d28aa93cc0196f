// Fuzz input is an A1 cell or range text as the page or the assistant may send it.
#include <cstdint>
#include <string_view>

#include "local_data/a1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto region = local_data::excel::parse_a1_range(text)) (void)local_data::excel::a1_range(*region);
  (void)local_data::excel::parse_a1_cell(text);
  return 0;
}
