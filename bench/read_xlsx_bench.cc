// Reads a generated 200,000 x 10 xlsx (numbers, shared strings, dates) into cells, as a user waits for a
// sheet to open, beside `unzip -p` writing out the sheet and its shared strings (the floor: the bytes we
// must inflate), runs alternating; min, median and their ratio, and the peak memory.
//   read_xlsx_bench [rows] [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/peer_timing.h"
#include "package/zip_package.h"
#include "spreadsheet/package_parts.h"
#include "spreadsheet/workbook_reader.h"

namespace {

// The column number modulo 3 picks the kind of cell, so these ten give four number columns (0, 3,
// 6, 9), three string columns (1, 4, 7) and three date columns (2, 5, 8).
constexpr int kColumns = 10;
constexpr int kDistinctStrings = 1000;

// Makes a single letter, so it holds for columns 0 to 25 only; the ten used here run from A to J.
std::string column_letter(int c) { return std::string(1, static_cast<char>('A' + c)); }

// The final 0 tells libzip not to take over the buffer, and libzip reads it only when the archive
// is closed. The content must therefore stay alive and unchanged until zip_close returns.
void add_part(zip_t* archive, const char* name, std::string& content) {
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
}

// Written by hand rather than by a library so that it holds exactly what is measured: shared strings,
// plain numbers and cells styled as dates.
void write_workbook(const std::filesystem::path& path, int rows, std::size_t& sheet_bytes) {
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
  // A cell's s attribute is an index into cellXfs: cells without one use entry 0, and s="1"
  // selects the date format.
  std::string styles =
      R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>)";
  std::string strings =
      R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // A string's position in this table is the index cells refer to, so index 401 is "customer 401".
  for (int i = 0; i < kDistinctStrings; ++i) strings += "<si><t>customer " + std::to_string(i) + "</t></si>";
  strings += "</sst>";

  std::string sheet =
      R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (int r = 1; r <= rows; ++r) {
    const std::string row = std::to_string(r);
    sheet += "<row r=\"" + row + "\">";
    for (int c = 0; c < kColumns; ++c) {
      const std::string ref = column_letter(c) + row;
      switch (c % 3) {
        case 0: sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 1.25 + c) + "</v></c>"; break;
        case 1:
          // The modulo keeps each index inside the string table: row 200, column 1 gives 1401 %
          // 1000 = 401.
          sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string((r * 7 + c) % kDistinctStrings) + "</v></c>";
          break;
        // Date serials run from 40000 to 42999 and then repeat; row 3000 is back at 40000.
        default: sheet += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(40000 + r % 3000) + "</v></c>"; break;
      }
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  // The size before compression, which the final figures use as the measure of the XML.
  sheet_bytes = sheet.size();

  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::exit(1);
  add_part(archive, "xl/workbook.xml", workbook);
  add_part(archive, "xl/_rels/workbook.xml.rels", rels);
  add_part(archive, "xl/styles.xml", styles);
  add_part(archive, "xl/sharedStrings.xml", strings);
  add_part(archive, "xl/worksheets/sheet1.xml", sheet);
  // Compression and writing happen in this call, while the five strings are still in scope.
  if (zip_close(archive) != 0) std::exit(1);
}

// A high-water mark that never falls during the process; RUSAGE_SELF leaves out child processes
// such as the generator and unzip.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 200'000;
  // At least one run, because bench::figures takes the first element of its list.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const auto path = std::filesystem::temp_directory_path() / ("dalmet-bench-" + std::to_string(::getpid()) + ".xlsx");

  // The workbook is generated in a child process so that its memory does not count in the reader's peak.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  if (const pid_t child = fork(); child == 0) {
    std::size_t sheet_bytes = 0;
    write_workbook(path, rows, sheet_bytes);
    // The child's variables are its own copies after the fork, so the size goes back through the
    // pipe. It fits in the pipe's buffer, which lets the child finish before the parent reads.
    if (write(pipe_fds[1], &sheet_bytes, sizeof sheet_bytes) != sizeof sheet_bytes) _exit(1);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
    // Checked before the read, since a child that failed may have written no size.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  std::size_t sheet_bytes = 0;
  if (read(pipe_fds[0], &sheet_bytes, sizeof sheet_bytes) != sizeof sheet_bytes) return 1;
  // Taken before the first read, to show how much of the final peak was there already.
  const long baseline_kib = peak_kib();
  const auto file_size = std::filesystem::file_size(path);

  // Runs alternate so that both see the same load: the floor is unzip writing out the parts we read.
  std::vector<double> ours, floor, inflate;
  double cells = 0;
  for (int i = 0; i < runs; ++i) {
    floor.push_back(bench::run({"unzip", "-p", path.string(), "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}));

    // A third timing, without process start or cell building, to tell the cost of inflating from
    // that of parsing. The inner block closes the part and archive before the clock is read, so
    // their clean-up counts.
    auto start = std::chrono::steady_clock::now();
    {
      auto archive = package::ZipPackage::open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      auto entry = spreadsheet::open_part(*archive, "xl/worksheets/sheet1.xml");
      char buffer[1 << 16];
      // The bytes are thrown away; a read of 0 marks the end of the part.
      while (entry && *entry->read(buffer, sizeof buffer) > 0) {
      }
    }
    inflate.push_back(bench::seconds_since(start));

    start = std::chrono::steady_clock::now();
    // The workbook is opened afresh each round, so opening and reading the sheet are both timed.
    // It is released at the end of the round, after the time has been taken.
    auto book = spreadsheet::open_workbook(path);
    if (!book) {
      std::fprintf(stderr, "cannot open workbook: %s\n", book.error().sentence.c_str());
      return 1;
    }
    // Must match the sheet name written in write_workbook.
    auto sheet = (*book)->read_sheet("Data");
    ours.push_back(bench::seconds_since(start));
    if (!sheet) {
      std::fprintf(stderr, "%s\n", sheet.error().sentence.c_str());
      return 1;
    }
    cells = static_cast<double>(sheet->values.height() * sheet->values.width());
  }
  // Covers all rounds, including the inflate-only passes in this process.
  const long peak = peak_kib();
  std::filesystem::remove(path);

  const auto o = bench::figures(ours), f = bench::figures(floor), in = bench::figures(inflate);
  std::printf("xlsx %d rows x %d columns: %.0f cells, file %.1f MB, sheet XML %.1f MB; %d runs, load %s\n", rows,
              kColumns, cells, file_size / 1e6, sheet_bytes / 1e6, runs, bench::load_average().c_str());
  bench::print_beside("read into cells", "unzip -p", o, f);
  std::printf("inflating the sheet XML alone, in process: %.3f s min %.3f s median\n", in.min, in.median);
  // Two million cells at a median of 0.5 s print as 4.00. The target is only printed: missing it
  // does not change the exit code.
  std::printf("cells read: %.2f million/s (median); target within 2x the floor\n", cells / o.median / 1e6);
  // The peak is in KiB, hence the factor 1024 before dividing by bytes: 102,400 KiB against
  // 80,000,000 bytes of XML is 131%.
  std::printf("peak memory: %.1f MB (%.1f MB of it before reading), %.0f%% of the sheet XML\n", peak / 1024.0,
              baseline_kib / 1024.0, 100.0 * peak * 1024.0 / static_cast<double>(sheet_bytes));
  return 0;
}
