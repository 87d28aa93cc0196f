// Loads a generated workbook of 100,000 formula cells (chains, range sums, lookups, conditionals),
// recalculates it fully, changes one input and recalculates again. Prints the times and peak memory.
//
//   build/bench/formula_recalc [formula_cells]
// With KEEP_WORKBOOK=1 in the environment the generated workbook is kept in /tmp and its path printed.
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formula/engine.h"

namespace {

constexpr int table_rows = 1000;

// Writes the workbook with libxlsxwriter into a temporary file and returns its bytes.
std::vector<std::uint8_t> generate_workbook(int formula_cells) {
  char path[] = "/tmp/formula_benchXXXXXX.xlsx";
  const int fd = mkstemps(path, 5);
  if (fd < 0) return {};
  close(fd);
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
    const std::string lookup = r % 2 ? "=VLOOKUP(" + key + ",Data!$A$1:$B$1000,2,FALSE)"
                                     : "=VLOOKUP(" + key + ".5,Data!$A$1:$B$1000,2)";
    worksheet_write_formula(calc, static_cast<lxw_row_t>(r), 2, lookup.c_str(), nullptr);
    const std::string conditional = "=IF(C" + n + ">50,B" + n + "-A" + n + ",ROUND(A" + n + "/3,2))";
    worksheet_write_formula(calc, static_cast<lxw_row_t>(r), 3, conditional.c_str(), nullptr);
  }
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!std::getenv("KEEP_WORKBOOK")) std::remove(path); else std::printf("kept %s\n", path);
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int formula_cells = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto bytes = generate_workbook(formula_cells);
  if (bytes.empty()) {
    std::fprintf(stderr, "could not write the workbook\n");
    return 1;
  }
  std::printf("workbook: %d formula cells, %zu bytes\n", formula_cells, bytes.size());

  auto start = std::chrono::steady_clock::now();
  auto loaded = formula::load_xlsx(bytes, "workbook", "en", "UTC");
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  auto model = formula::Model::from_loaded(std::move(*loaded), "en");
  if (!model) {
    std::fprintf(stderr, "model failed: %s\n", model.error().c_str());
    return 1;
  }
  const double load = seconds_since(start);

  start = std::chrono::steady_clock::now();
  model->evaluate();
  const double full = seconds_since(start);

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
  return 0;
}
