// Document fixtures built in the test itself: ZIP packages (docx, pptx, odt) and small PDFs.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Writes a ZIP archive with the given entries, deflated.
inline void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, content] : entries) {
    // The final 0 leaves the buffer with the caller: libzip reads it only in zip_close, so the
    // entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // With the overwrite flag, a repeated name replaces the earlier entry instead of failing.
    zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      // The archive owns a source only once it was added, so after a failure it is freed here.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
    // The fastest level keeps large fixtures (zip bombs) quick to build.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

// The body goes in as it is: the caller supplies whole paragraphs, already escaped.
inline std::string word_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

// The text lands in a single run, unescaped.
inline std::string slide_xml(const std::string& text) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp>)"
         R"(<p:txBody><a:p><a:r><a:t>)" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// A PDF with one page per text (Helvetica, one line each); an empty text gives a page without text.
inline std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font. Page i then takes number 4 + 2i and its
  // content the next one: two pages are 4 and 6, with contents 5 and 7.
  const std::size_t first_page = 4;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The text stands unescaped in a PDF string, so a backslash or unpaired parenthesis must come
    // escaped.
    std::string content = pages[i].empty() ? "" : "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte where "N 0 obj" starts; the first is
    // 9, the header's length.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The count includes the free entry 0: one page makes five objects, hence "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    std::string number = std::to_string(offset);
    // Cross-reference entries must be exactly 20 bytes, so offsets are padded to ten digits, 9
    // becoming 0000000009, and a space precedes the newline.
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace test_support
