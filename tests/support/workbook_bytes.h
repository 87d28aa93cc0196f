// Small xlsx workbooks written part by part, for tests that need exact worksheet XML (namespace prefixes,
// cached values, formulas without results).
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Turns sheet descriptions into the bytes of an xlsx package without touching the disk. Each
// description supplies a name, raw cell markup and an optional element prefix; the workbook
// builder wraps these in worksheet parts, adds the content types and relationships that tie the
// parts together, and hands the list to the ZIP writer. Names, cells and prefixes are pasted in
// unescaped, so the caller must supply text that is already valid XML.
struct SheetXml {
  SheetXml(std::string name, std::string cells, std::string prefix = "")
      : name(std::move(name)), cells(std::move(cells)), prefix(std::move(prefix)) {}
  std::string name;
  std::string cells;   // the content of sheetData
  std::string prefix;  // such as "x:" for prefixed worksheet elements
};

inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // A failed buffer leaves archive null too, so the one check below covers both failures.
  zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) throw std::runtime_error("cannot create a package in memory");
  // The archive takes over the buffer and drops its reference when closed. This extra reference
  // keeps the finished bytes readable after zip_close, and the zip_source_free at the end releases
  // it.
  zip_source_keep(buffer);
  for (const auto& [name, content] : entries) {
    // The final 0 leaves ownership with the caller: libzip keeps a pointer and reads the data only
    // in zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // With the overwrite flag, a repeated name replaces the earlier entry instead of failing.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot finish the package");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  // The position at the end of the buffer is the package size; the seek back to the start is
  // needed before reading.
  auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// A workbook of the given sheets, in order, with no shared strings and no styles.
inline std::string workbook_bytes(const std::vector<SheetXml>& sheets) {
  std::string content_types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // One number, counted from 1, links everything about a sheet: its part name, sheetId and
    // relationship id must agree, or a reader could not get from the workbook to the worksheet.
    const auto n = std::to_string(i + 1);
    const auto& p = sheets[i].prefix;
    // Drops the prefix's last character, which must be the colon: "x:" declares xmlns:x, while an
    // empty prefix declares the default namespace.
    const std::string ns = p.empty() ? "xmlns" : "xmlns:" + p.substr(0, p.size() - 1);
    content_types +=
        R"(<Override PartName="/xl/worksheets/sheet)" + n +
        R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
    workbook += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    // The target is relative to the workbook's folder, so worksheets/sheet1.xml means
    // xl/worksheets/sheet1.xml, the name under which the part is stored.
    rels +=
        R"(<Relationship Id="rId)" + n +
        R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet)" +
        n + R"(.xml"/>)";
    // The prefix is applied to worksheet and sheetData only; elements inside cells must already
    // carry it.
    entries.emplace_back("xl/worksheets/sheet" + n + ".xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + p + "worksheet " + ns +
                             "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><" + p + "sheetData>" +
                             sheets[i].cells + "</" + p + "sheetData></" + p + "worksheet>");
  }
  content_types += "</Types>";
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  entries.emplace_back("[Content_Types].xml", content_types);
  // Readers start here to find the workbook. This rId1 does not clash with the first sheet's,
  // since ids are scoped to their own relationships part.
  entries.emplace_back(
      "_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
      R"(</Relationships>)");
  entries.emplace_back("xl/workbook.xml", workbook);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels);
  return zip_bytes(entries);
}

}  // namespace test_support
