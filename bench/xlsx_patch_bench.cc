// Patches one cell of a generated workbook of about 50 MB (many sheets, one large) in its file, the whole
// operation the user waits for: reading the file, patching, writing the new package beside it, syncing and
// renaming it into place. Printed beside its peer, the same file work around a rewrite that inflates and
// deflates every entry again, in alternating runs (min and median); and beside the earlier form of ours,
// which assembled the package in memory before writing it. Also prints the time of inflating the large
// sheet part alone, the floor for an edit of that sheet.
//   xlsx_patch_bench [scale] [rounds]   (scale 1 gives about 50 MB; 0.1 a quick run)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_timing.h"
#include "local_edit/workbook_file.h"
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
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" +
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

void print(const char* what, Cost cost, std::size_t bytes) {
  std::printf("%-42s %9.1f ms cpu %9.1f ms wall", what, cost.cpu_ms, cost.wall_ms);
  if (bytes > 0) std::printf("  (%.1f MB out)", bytes / 1e6);
  std::printf("\n");
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The workbook file as the edit command reaches it: below its folder, opened.
local_files::folder_store::Access access_to(const std::filesystem::path& folder, const std::string& name) {
  local_files::folder_store::Access access;
  access.folder.path = folder;
  access.root = platform::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  access.relative = name;
  access.own = name;
  access.path = (folder / name).string();
  if (!access.root) fail("cannot open the bench folder");
  return access;
}

const std::vector<CellEdit> kEdit = {{500, 3, {NewValue::Number{12.5}}}};

// Ours: the package written straight into the temporary file, the entries that stay copied out of the
// bytes read.
double patched_in_place(const local_files::folder_store::Access& access, const char* sheet) {
  const auto start = Clock::now();
  auto bytes = local_edit::history::read_workbook(access, access.relative);
  if (!bytes) fail(bytes.error().sentence);
  auto patched = local_edit::xlsx_patch::prepare_patch(*bytes, sheet, kEdit);
  if (!patched) fail(patched.error().sentence);
  auto put = local_edit::history::replace_atomically(
      access, access.relative, [&](const local_edit::history::Put& put) { return patched->write_into(put); });
  if (!put) fail(put.error().sentence);
  return bench::seconds_since(start);
}

// The earlier form of ours: the new package assembled in memory, then written.
double patched_assembled(const local_files::folder_store::Access& access, const char* sheet) {
  const auto start = Clock::now();
  auto bytes = local_edit::history::read_workbook(access, access.relative);
  if (!bytes) fail(bytes.error().sentence);
  auto patched = local_edit::xlsx_patch::patch_workbook(*bytes, sheet, kEdit);
  if (!patched) fail(patched.error().sentence);
  if (auto put = local_edit::history::replace_atomically(access, access.relative, *patched); !put)
    fail(put.error().sentence);
  return bench::seconds_since(start);
}

// The peer: the same reading and writing around a rewrite of every entry.
double rezipped(const local_files::folder_store::Access& access) {
  const auto start = Clock::now();
  auto bytes = local_edit::history::read_workbook(access, access.relative);
  if (!bytes) fail(bytes.error().sentence);
  const std::string rewritten = naive_rewrite(*bytes);
  if (auto put = local_edit::history::replace_atomically(access, access.relative, rewritten); !put)
    fail(put.error().sentence);
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::size_t big_part = 0;
  const std::string workbook = generate(scale, big_part);
  std::printf("workbook: %.1f MB, %d sheets; the large sheet part inflates to %.1f MB; load average %s\n",
              workbook.size() / 1e6, kSmallSheets + 1, big_part / 1e6, bench::load_average().c_str());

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
  print("inflating the large sheet part alone:", read, 0);
  print("rewriting the large sheet's XML alone:", rewrite, 0);

  // Each run starts from the same file: the peer's rewrite deflates the sheets afresh, which would change
  // what the next run reads.
  char made[] = "/tmp/xlsx_patch_benchXXXXXX";
  if (::mkdtemp(made) == nullptr) fail("cannot make the bench folder");
  const std::filesystem::path folder(made);
  const auto reset = [&] {
    std::ofstream(folder / "book.xlsx", std::ios::binary | std::ios::trunc)
        .write(workbook.data(), static_cast<std::streamsize>(workbook.size()));
  };
  reset();
  const auto access = access_to(folder, "book.xlsx");
  for (const char* sheet : {"Sheet2", "Sheet1"}) {
    std::vector<double> ours, assembled, peer;
    for (int round = 0; round < rounds; ++round) {
      reset();
      ours.push_back(patched_in_place(access, sheet));
      reset();
      assembled.push_back(patched_assembled(access, sheet));
      reset();
      peer.push_back(rezipped(access));
    }
    const std::string what =
        std::string("one cell of ") + (sheet == std::string("Sheet1") ? "the large sheet" : "a small sheet");
    bench::print_beside(what.c_str(), "re-zip all", bench::figures(ours), bench::figures(peer));
    bench::print_beside((what + ", assembled").c_str(), "re-zip all", bench::figures(assembled), bench::figures(peer));
  }
  std::filesystem::remove_all(folder);
  return 0;
}
