// Text recognition and PDF text live in modules of their own that the program loads when it first reads an
// image or a PDF (platform/modules.h): their libraries are large and the first page needs neither. Each
// module answers one entry point with a table of functions, built in the same build as the program.
#pragma once

#include <string>
#include <string_view>

#include "documents/ocr.h"
#include "util/error.h"

namespace documents {

struct OcrModule {
  util::Expected<OcrPage> (*recognize)(std::string_view image_bytes, const OcrBudget& budget);
};

struct PdfModule {
  struct Document;
  // The document, or null when poppler cannot read it or it is locked.
  Document* (*open)(const std::string& path);
  void (*close)(Document* document);
  int (*pages)(Document* document);
  // The page's text in reading order; the empty text for a page poppler cannot give.
  std::string (*page_text)(Document* document, int page);
};

// The text recognition module (Tesseract, Leptonica, OpenMP) and the PDF module (poppler), loaded from the
// program's folder on the first call; a failure names the file and why it could not be loaded.
inline constexpr std::string_view kOcrModule = "dalmet-ocr.so";
inline constexpr std::string_view kPdfModule = "dalmet-pdf.so";
util::Expected<const OcrModule*> load_ocr_module();
util::Expected<const PdfModule*> load_pdf_module();

}  // namespace documents
