// The PDF module: poppler behind the table of platform::modules::PdfModule, so that poppler and the
// libraries it brings are loaded when the first PDF is read. Budgets and sentences stay with the caller
// (office_text.cc); this file only speaks to poppler.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>

#include "platform/modules.h"

struct platform::modules::PdfModule::Document {
  std::unique_ptr<poppler::document> poppler;
};

namespace {

using platform::modules::PdfModule;

PdfModule::Document* open(const std::string& path) {
  // poppler reports every damaged file on standard error; the failure sentence says enough.
  static const bool quiet = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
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
