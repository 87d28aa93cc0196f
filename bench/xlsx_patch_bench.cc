// Patches one cell of a generated workbook of about 50 MB (many sheets, one large) and prints the time
// beside what a naive rewrite costs: inflating and deflating every entry again. Also prints the time of
// inflating the large sheet part alone, the floor for an edit of that sheet.
//   xlsx_patch_bench [scale]   (scale 1 gives about 50 MB; 0.1 a quick run)
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "local_edit/xlsx_patch.h"
#include "package/zip_package.h"

namespace {

using Clock = std::chrono::steady_clock;
using local_edit::CellEdit;
using local_edit::NewValue;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kColumns = 10;
constexpr int kSmallSheets = 40;

std::string sheet_xml(int rows, std::mt19937_64& random) {
  std::uniform_real_distribution<double> value(0, 1e6);
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:J)" +
      std::to_string(rows) + R"("/><sheetData>)";
  char cell[96];
  for (int r = 1; r <= rows; ++r) {
    xml += "<row r=\"" + std::to_string(r) + "\" spans=\"1:10\">";
    for (int c = 0; c < kColumns; ++c) {
      std::snprintf(cell, sizeof cell, "<c r=\"%c%d\"><v>%.6f</v></c>", 'A' + c, r, value(random));
      xml += cell;
    }
    xml += "</row>";
  }
  return xml + "</sheetData></worksheet>";
}

std::string generate(double scale, std::size_t& big_part_bytes) {
  std::mt19937_64 random(42);
  const int big_rows = static_cast<int>(150'000 * scale);
  const int small_rows = static_cast<int>(6'250 * scale) + 1;
  std::vector<std::pair<std::string, std::string>> parts;
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)";
  for (int i = 1; i <= kSmallSheets + 1; ++i) {
    const std::string n = std::to_string(i);
    workbook += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheet_xml(i == 1 ? big_rows : small_rows, random));
  }
  big_part_bytes = parts.front().second.size();
  workbook += "</sheets><calcPr calcId=\"191029\"/></workbook>";
  parts.emplace_back("xl/workbook.xml", workbook + "");
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  parts.emplace_back("[Content_Types].xml", types + "</Types>");
  auto writer = package::ZipWriter::create();
  for (const auto& [name, xml] : parts)
    if (!writer || !writer->add(name, xml)) std::exit(1);
  auto bytes = writer->finish();
  if (!bytes) std::exit(1);
  return std::move(*bytes);
}

// What a rewrite that does not copy raw costs: every entry inflated and deflated again at level 6.
std::string naive_rewrite(const std::string& source) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* in = zip_open_from_source(zip_source_buffer_create(source.data(), source.size(), 0, &error), ZIP_RDONLY, &error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* out = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
    zip_source_t* data = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), 0, 0, -1);
    const zip_int64_t at = zip_file_add(out, zip_get_name(in, static_cast<zip_uint64_t>(i), 0), data, 0);
    zip_set_file_compression(out, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 6);
  }
  zip_close(out);
  zip_discard(in);
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(zip_source_tell(buffer)), '\0');
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

double patch_ms(const std::string& workbook, const char* sheet, std::size_t& out_size) {
  const std::vector<CellEdit> edit = {{500, 3, {NewValue::Number{12.5}}}};
  const auto start = Clock::now();
  auto patched = local_edit::xlsx_patch::patch_workbook(workbook, sheet, edit);
  const double ms = ms_since(start);
  if (!patched) {
    std::fprintf(stderr, "patch failed: %s\n", patched.error().c_str());
    std::exit(1);
  }
  out_size = patched->size();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::size_t big_part = 0;
  const std::string workbook = generate(scale, big_part);
  std::printf("workbook: %.1f MB, %d sheets; the large sheet part inflates to %.1f MB\n", workbook.size() / 1e6,
              kSmallSheets + 1, big_part / 1e6);

  auto zip = package::ZipPackage::open(workbook);
  auto start = Clock::now();
  const auto sheet = zip->read("xl/worksheets/sheet1.xml");
  const double read_ms = ms_since(start);
  if (!sheet || !*sheet) return 1;

  std::size_t small_out = 0, big_out = 0;
  const double small_ms = patch_ms(workbook, "Sheet2", small_out);
  const double big_ms = patch_ms(workbook, "Sheet1", big_out);

  start = Clock::now();
  const std::string naive = naive_rewrite(workbook);
  const double naive_ms = ms_since(start);

  std::printf("inflating the large sheet part alone:      %9.1f ms\n", read_ms);
  std::printf("patch one cell of a small sheet:           %9.1f ms  (%.1f MB out)\n", small_ms, small_out / 1e6);
  std::printf("patch one cell of the large sheet:         %9.1f ms  (%.1f MB out)\n", big_ms, big_out / 1e6);
  std::printf("naive rewrite (inflate + deflate all):     %9.1f ms  (%.1f MB out)\n", naive_ms, naive.size() / 1e6);
  std::printf("naive / patch, small sheet: %.1fx; large sheet: %.1fx\n", naive_ms / small_ms, naive_ms / big_ms);
  return 0;
}
