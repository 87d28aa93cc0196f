// The text recognition module: Tesseract, Leptonica and OpenMP behind the table of
// platform::modules::OcrModule, loaded when the first image is read.
#include "platform/modules.h"
#include "platform/ocr.h"

extern "C" [[gnu::visibility("default")]] const platform::modules::OcrModule* dalmet_ocr_module() {
  static constexpr platform::modules::OcrModule table{
      [](std::string_view image_bytes, const platform::OcrBudget& budget) {
        return platform::recognize_image(image_bytes, budget);
      }};
  return &table;
}
