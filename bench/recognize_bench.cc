// Text recognition: the time to read one generated page of text at 300 dpi (US Letter, 2550 x 3300
// pixels) and the share of its words read correctly. Prints its figures; no thresholds.
//   recognize_bench [pages]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "local_files/recognize_text.h"
#include "tests/support/text_image.h"

namespace {

const char* const kWords[] = {
    "the", "annual", "report", "shows", "revenue", "growth", "across", "every", "region", "while", "costs",
    "remained", "stable", "during", "quarter", "customers", "ordered", "more", "products", "than", "before",
    "our", "team", "delivered", "projects", "on", "time", "and", "within", "budget", "for", "third", "year",
    "in", "a", "row", "management", "expects", "further", "improvement", "next", "season", "as", "markets",
    "recover", "from", "recent", "uncertainty", "sales", "increased", "by", "twelve", "percent", "March"};

std::string page_text(std::mt19937& random, int lines, int words_per_line, std::vector<std::string>& rows) {
  std::string all;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  for (int l = 0; l < lines; ++l) {
    std::string row;
    for (int w = 0; w < words_per_line; ++w) row += (w ? " " : "") + std::string(kWords[pick(random)]);
    rows.push_back(row);
    all += row + "\n";
  }
  return all;
}


}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 3;
  std::mt19937 random(7);
  double total_ms = 0, total_accuracy = 0;
  for (int p = 0; p <= pages; ++p) {
    std::vector<std::string> rows;
    auto expected = page_text(random, 40, 10, rows);
    std::vector<test_support::PlacedText> placed;
    for (std::size_t i = 0; i < rows.size(); ++i) placed.push_back({rows[i], 150, 200 + static_cast<int>(i) * 72});
    auto png = test_support::text_png(2550, 3300, placed, 10);
    auto started = std::chrono::steady_clock::now();
    auto lines = recognize_text::recognize(png);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!lines) {
      std::fprintf(stderr, "recognition failed: %s\n", lines.error().c_str());
      return 1;
    }
    std::string read;
    for (const auto& line : *lines) read += line.text + "\n";
    double accuracy = test_support::word_accuracy(expected, read);
    // The first page also starts the engine (about 150 ms); it is shown but not counted.
    std::printf("page %d%s: %zu lines, %.0f ms, %.1f%% of %zu words right\n", p, p == 0 ? " (engine start)" : "",
                lines->size(), ms, 100 * accuracy, static_cast<std::size_t>(400));
    if (p > 0) total_ms += ms, total_accuracy += accuracy;
  }
  if (pages > 0) {
    std::printf("mean over %d pages: %.0f ms per page, %.1f%% of words right\n", pages, total_ms / pages,
                100 * total_accuracy / pages);
  }
}
