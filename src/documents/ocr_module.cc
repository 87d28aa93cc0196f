// The text recognition module: Tesseract, Leptonica and OpenMP behind the table of
// documents::OcrModule, loaded when the first image is read.
#include "documents/ocr.h"
#include "documents/reader_modules.h"

extern "C" [[gnu::visibility("default")]] const documents::OcrModule* dalmet_ocr_module() {
  static constexpr documents::OcrModule table{[](std::string_view image_bytes, const documents::OcrBudget& budget) {
    return documents::recognize_image(image_bytes, budget);
  }};
  return &table;
}
