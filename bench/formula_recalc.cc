// Loads a generated workbook of 100,000 formula cells (chains, range sums, lookups, conditionals),
// recalculates it fully, changes one input and recalculates again, and prints the times and peak memory.
// Then opening the file and recalculating it whole, as a user waits for it, beside LibreOffice headless
// (already running) doing the same: runs alternate, min, median and the ratio.
//
//   build/bench/formula_recalc [formula_cells] [runs]
// With KEEP_WORKBOOK=1 in the environment the generated workbook is kept in /tmp and its path printed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/peer_timing.h"
#include "formula/calc_engine.h"

namespace {

constexpr int table_rows = 1000;

// Writes the workbook with libxlsxwriter into `path`.
void generate_workbook(const char* path, int formula_cells) {
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  for (int r = 0; r < table_rows; ++r) {
    worksheet_write_number(data, static_cast<lxw_row_t>(r), 0, r + 1, nullptr);
    worksheet_write_number(data, static_cast<lxw_row_t>(r), 1, (r * 37) % 101, nullptr);
  }
  lxw_worksheet* calc = workbook_add_worksheet(wb, "Calc");
  // Four columns share the cells: a running chain, windowed sums, lookups and conditionals.
  const int rows = formula_cells / 4;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    const std::string key = std::to_string(r % table_rows + 1);
    const std::string chain = r == 0 ? "=Data!B1" : "=A" + std::to_string(r) + "+Data!B" + key;
    worksheet_write_formula(calc, static_cast<lxw_row_t>(r), 0, chain.c_str(), nullptr);
    const std::string window = "=SUM(A" + n + ":A" + std::to_string(r + 10) + ")";
    worksheet_write_formula(calc, static_cast<lxw_row_t>(r), 1, window.c_str(), nullptr);
    const std::string lookup =
        r % 2 ? "=VLOOKUP(" + key + ",Data!$A$1:$B$1000,2,FALSE)" : "=VLOOKUP(" + key + ".5,Data!$A$1:$B$1000,2)";
    worksheet_write_formula(calc, static_cast<lxw_row_t>(r), 2, lookup.c_str(), nullptr);
    const std::string conditional = "=IF(C" + n + ">50,B" + n + "-A" + n + ",ROUND(A" + n + "/3,2))";
    worksheet_write_formula(calc, static_cast<lxw_row_t>(r), 3, conditional.c_str(), nullptr);
  }
  workbook_close(wb);
}

std::vector<std::uint8_t> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using bench::seconds_since;

// LibreOffice headless over its Python bridge (bench/recalc_peer.py), started once and kept running, as
// a user who has it open would have it.
class Peer {
 public:
  explicit Peer(const std::string& profile) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], null}) close(fd);
      const std::string script = std::string(DALMET_SOURCE_DIR) + "/bench/recalc_peer.py";
      execl("/usr/bin/python3", "python3", script.c_str(), profile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
    ready_ = answer() == "ready";
  }
  ~Peer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // Opens the workbook, recalculates it and closes it; the text of the cell, or nothing on failure.
  std::string open_and_recalculate(const char* path, int sheet, int column, int row) {
    std::fprintf(to_, "%s %d %d %d\n", path, sheet, column, row);
    std::fflush(to_);
    return answer();
  }

 private:
  std::string answer() {
    char line[512];
    if (!from_ || !std::fgets(line, sizeof line, from_)) return {};
    std::string text(line);
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int formula_cells = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char path[] = "/tmp/formula_benchXXXXXX.xlsx";
  const int fd = mkstemps(path, 5);
  if (fd < 0) return 1;
  close(fd);
  generate_workbook(path, formula_cells);
  const auto bytes = file_bytes(path);
  if (bytes.empty()) {
    std::fprintf(stderr, "could not write the workbook\n");
    return 1;
  }
  std::printf("workbook: %d formula cells, %zu bytes\n", formula_cells, bytes.size());

  auto start = std::chrono::steady_clock::now();
  auto loaded = formula::load_xlsx(bytes, "workbook", "en", "UTC");
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().sentence.c_str());
    return 1;
  }
  auto model = formula::Model::from_loaded(std::move(*loaded), "en");
  if (!model) {
    std::fprintf(stderr, "model failed: %s\n", model.error().sentence.c_str());
    return 1;
  }
  const double load = seconds_since(start);

  start = std::chrono::steady_clock::now();
  model->evaluate();
  const double full = seconds_since(start);
  const std::string last_cell = model->formatted_value(1, formula_cells / 4, 4).value_or("?");

  if (!model->set_user_input(0, 1, 2, "77")) return 1;  // Data!B1 feeds every part of the sheet
  start = std::chrono::steady_clock::now();
  model->evaluate();
  const double again = seconds_since(start);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("load:                     %8.1f ms\n", load * 1000);
  std::printf("full recalculation:       %8.1f ms\n", full * 1000);
  std::printf("load + full recalculation:%8.1f ms (target 300 ms)\n", (load + full) * 1000);
  std::printf("recalculation after edit: %8.1f ms\n", again * 1000);
  std::printf("peak memory:              %8.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("Calc!D%d shows %s\n", formula_cells / 4,
              model->formatted_value(1, formula_cells / 4, 4).value_or("?").c_str());

  // The whole operation, ours and the peer's alternately: the file read, loaded and recalculated.
  char profile[] = "/tmp/formula_bench_lo_XXXXXX";
  if (mkdtemp(profile) == nullptr) return 1;
  Peer peer(profile);
  std::vector<double> ours, theirs;
  std::string peer_shows;
  for (int i = 0; i < runs; ++i) {
    start = std::chrono::steady_clock::now();
    auto book = formula::load_xlsx(file_bytes(path), "workbook", "en", "UTC");
    auto fresh = book ? formula::Model::from_loaded(std::move(*book), "en")
                      : util::Expected<formula::Model>(util::fail(util::ErrorKind::io, "load failed"));
    if (!fresh) return 1;
    fresh->evaluate();
    ours.push_back(seconds_since(start));
    if (!peer.ready()) continue;
    start = std::chrono::steady_clock::now();
    peer_shows = peer.open_and_recalculate(path, 1, 3, formula_cells / 4 - 1);
    theirs.push_back(seconds_since(start));
  }
  const auto o = bench::figures(ours);
  std::printf("\nopen the file and recalculate it whole, %d runs, load %s\n", runs, bench::load_average().c_str());
  if (theirs.empty()) {
    std::printf("ours %.3f s min %.3f s median; LibreOffice: not available here, no peer figures\n", o.min, o.median);
  } else {
    const auto t = bench::figures(theirs);
    bench::print_beside("load + recalculation", "LibreOffice", o, t);
    std::printf("LibreOffice takes %.2fx as long as ours (median; target 5x); Calc!D%d shows %s here, %s there\n",
                t.median / o.median, formula_cells / 4, last_cell.c_str(), peer_shows.c_str());
  }
  std::filesystem::remove_all(profile);
  if (!std::getenv("KEEP_WORKBOOK")) std::remove(path);
  else
    std::printf("kept %s\n", path);
  return 0;
}
