/*
 * Opens a module's library, finds its entry symbol and calls it for the function table; the first
 * step to fail passes its error on.
 */
#include "documents/reader_modules.h"

#include "platform/modules.h"

namespace documents {
namespace {

template <class Table>
util::Expected<const Table*> table(std::string_view file_name, const char* entry) {
  auto opened = platform::modules::library(file_name);
  if (!opened) return std::unexpected(opened.error());
  auto found = platform::modules::symbol(*opened, file_name, entry);
  if (!found) return std::unexpected(found.error());
  // The cast is unchecked: Table must be the very type whose pointer the named entry returns, so
  // each loader pairs the two.
  return reinterpret_cast<const Table* (*)()>(*found)();
}

}  // namespace

util::Expected<const OcrModule*> load_ocr_module() { return table<OcrModule>(kOcrModule, "dalmet_ocr_module"); }

util::Expected<const PdfModule*> load_pdf_module() { return table<PdfModule>(kPdfModule, "dalmet_pdf_module"); }

}  // namespace documents
