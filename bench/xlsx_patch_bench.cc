// Patches one cell of a generated workbook of about 50 MB (many sheets, one large) and prints the time
// beside what a naive rewrite costs: inflating and deflating every entry again. Also prints the time of
// inflating the large sheet part alone, the floor for an edit of that sheet.
//   xlsx_patch_bench [scale]   (scale 1 gives about 50 MB; 0.1 a quick run)
#include <time.h>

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

// Processor time of this thread: the work done, which other load on the machine does not inflate.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Cost {
  double wall_ms;
  double cpu_ms;
};

template <typename Work>
Cost measure(Work&& work) {
  const auto start = Clock::now();
  const double cpu = cpu_ms();
  work();
  return {ms_since(start), cpu_ms() - cpu};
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
  auto in = package::ZipPackage::open(source);
  auto writer = package::ZipWriter::create();
  if (!in || !writer) std::exit(1);
  std::vector<std::string> parts;  // the writer reads them when it finishes
  parts.reserve(in->entry_count());
  for (std::size_t i = 0; i < in->entry_count(); ++i) {
    auto data = in->read_at(i);
    if (!data) std::exit(1);
    parts.push_back(std::move(*data));
    if (!writer->add(in->name(i), parts.back())) std::exit(1);
  }
  auto bytes = writer->finish();
  if (!bytes) std::exit(1);
  return std::move(*bytes);
}

Cost patch_cost(const std::string& workbook, const char* sheet, std::size_t& out_size) {
  const std::vector<CellEdit> edit = {{500, 3, {NewValue::Number{12.5}}}};
  return measure([&] {
    auto patched = local_edit::xlsx_patch::patch_workbook(workbook, sheet, edit);
    if (!patched) {
      std::fprintf(stderr, "patch failed: %s\n", patched.error().c_str());
      std::exit(1);
    }
    out_size = patched->size();
  });
}

void print(const char* what, Cost cost, std::size_t bytes) {
  std::printf("%-42s %9.1f ms cpu %9.1f ms wall", what, cost.cpu_ms, cost.wall_ms);
  if (bytes > 0) std::printf("  (%.1f MB out)", bytes / 1e6);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::size_t big_part = 0;
  const std::string workbook = generate(scale, big_part);
  std::printf("workbook: %.1f MB, %d sheets; the large sheet part inflates to %.1f MB\n", workbook.size() / 1e6,
              kSmallSheets + 1, big_part / 1e6);

  auto zip = package::ZipPackage::open(workbook);
  if (!zip) return 1;
  std::string sheet_part;
  const Cost read = measure([&] {
    auto part = zip->read("xl/worksheets/sheet1.xml");
    if (!part || !*part) std::exit(1);
    sheet_part = std::move(**part);
  });
  const Cost rewrite = measure([&] {
    if (!local_edit::xlsx_patch::patch_sheet(sheet_part, {{500, {{3, {NewValue::Number{12.5}}}}}})) std::exit(1);
  });
  std::size_t small_out = 0, big_out = 0, naive_out = 0;
  const Cost small = patch_cost(workbook, "Sheet2", small_out);
  const Cost big = patch_cost(workbook, "Sheet1", big_out);
  const Cost naive = measure([&] { naive_out = naive_rewrite(workbook).size(); });

  print("inflating the large sheet part alone:", read, 0);
  print("rewriting the large sheet's XML alone:", rewrite, 0);
  print("patch one cell of a small sheet:", small, small_out);
  print("patch one cell of the large sheet:", big, big_out);
  print("naive rewrite (inflate + deflate all):", naive, naive_out);
  std::printf("naive / patch in processor time: small sheet %.1fx, large sheet %.1fx\n", naive.cpu_ms / small.cpu_ms,
              naive.cpu_ms / big.cpu_ms);
  return 0;
}
