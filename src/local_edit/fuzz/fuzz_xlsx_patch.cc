// Fuzz input is a workbook package (starting "PK") or a worksheet part. A patch either fails with a
// sentence or gives a package we can open again, and a patched worksheet is well-formed XML.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_edit/xlsx_patch.h"

namespace {

using namespace local_edit;
using namespace local_edit::xlsx_patch;

bool well_formed(std::string_view text) {
  package::XmlTokenizer tokens(text);
  for (;;) {
    auto next = tokens.next();
    if (!next) return false;
    if (!*next) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<CellEdit> edits = {{1, 1, {NewValue::Text{" a&b "}}},
                                       {2, 3, {NewValue::Number{2.5}}},
                                       {3, 2, {NewValue::Formula{"XLOOKUP(1,A:A,B:B)"}}},
                                       {4, 1, {NewValue::Clear{}}},
                                       {1, 2, {NewValue::Bool{true}}}};
  if (input.starts_with("PK")) {
    auto patched = patch_workbook(input, "Sheet1", edits);
    if (patched && !package::ZipPackage::open(*patched)) std::abort();
    return 0;
  }
  SheetEdits grouped;
  for (const auto& edit : edits) grouped[edit.row][edit.column] = edit.value;
  auto patched = patch_sheet(input, grouped);
  if (patched && !well_formed(*patched)) std::abort();
  return 0;
}
