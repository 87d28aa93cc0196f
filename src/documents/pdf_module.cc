// The PDF module: poppler behind the table of documents::PdfModule, so that poppler and the
// libraries it brings are loaded when the first PDF is read. Budgets and sentences stay with the caller
// (office_text.cc); this file only speaks to poppler.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "documents/reader_modules.h"

struct documents::PdfModule::Document {
  std::unique_ptr<poppler::document> poppler;
};

namespace {

using documents::PdfModule;

// A page with nothing on it, laid out once to make poppler's shared state.
constexpr std::string_view kBlankPdf =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n"
    "endobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >>\nendobj\nxref\n0 4\n"
    "0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \ntrailer\n"
    "<< /Size 4 /Root 1 0 R >>\nstartxref\n184\n%%EOF\n";

PdfModule::Document* open(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] {
    // poppler reports every damaged file on standard error; the failure sentence says enough.
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    // poppler makes its colour profiles when it lays out its first page, with no lock: the first pages of a
    // search, laid out at the same moment on several threads, each made them and swapped them in at once,
    // which corrupted the heap. So one page is laid out here, before any caller's document is opened.
    std::unique_ptr<poppler::document> blank(
        poppler::document::load_from_raw_data(kBlankPdf.data(), static_cast<int>(kBlankPdf.size())));
    std::unique_ptr<poppler::page> page(blank ? blank->create_page(0) : nullptr);
    if (page) (void)page->text();
  });
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document || document->is_locked()) return nullptr;
  return std::make_unique<PdfModule::Document>(std::move(document)).release();
}

void close(PdfModule::Document* document) { std::unique_ptr<PdfModule::Document> owned(document); }

int pages(PdfModule::Document* document) { return document->poppler->pages(); }

std::string page_text(PdfModule::Document* document, int index) {
  std::unique_ptr<poppler::page> page(document->poppler->create_page(index));
  if (!page) return {};
  auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const PdfModule* dalmet_pdf_module() {
  static constexpr PdfModule table{&open, &close, &pages, &page_text};
  return &table;
}
