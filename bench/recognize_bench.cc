// Text recognition as a long-lived program meets it: generated pages of text at 300 dpi (US Letter,
// 2550 x 3300 pixels) read again and again by several threads at once in one process, beside the
// `tesseract` command reading the same images one after another, each a whole process as a user would
// run it. Rounds alternate between the two. Prints its figures; no thresholds.
//   recognize_bench [rounds] [threads] [single]
//
// "per page" is a round's wall time divided by the pages it read: what a user waits for a batch of pages.
// "per call" is the time one of our calls took from its start to its answer, waiting for its turn included.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_timing.h"
#include "local_files/recognize_text.h"
#include "tests/support/text_image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "the",        "annual",  "report",      "shows",       "revenue",   "growth",    "across",    "every",   "region",
    "while",      "costs",   "remained",    "stable",      "during",    "quarter",   "customers", "ordered", "more",
    "products",   "than",    "before",      "our",         "team",      "delivered", "projects",  "on",      "time",
    "and",        "within",  "budget",      "for",         "third",     "year",      "in",        "a",       "row",
    "management", "expects", "further",     "improvement", "next",      "season",    "as",        "markets", "recover",
    "from",       "recent",  "uncertainty", "sales",       "increased", "by",        "twelve",    "percent", "March"};

struct Page {
  std::string expected;
  std::string png;
  fs::path file;
};

Page make_page(std::mt19937& random, const fs::path& file) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  Page page;
  std::vector<test_support::PlacedText> placed;
  for (int l = 0; l < 40; ++l) {
    std::string row;
    for (int w = 0; w < 10; ++w) row += (w ? " " : "") + std::string(kWords[pick(random)]);
    page.expected += row + "\n";
    placed.push_back({row, 150, 200 + l * 72});
  }
  page.png = test_support::text_png(2550, 3300, placed, 10);
  page.file = file;
  std::ofstream(file, std::ios::binary) << page.png;
  return page;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_text(const std::vector<local_files::recognize_text::TextLine>& lines) {
  std::string out;
  for (const auto& line : lines) out += line.text + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's line as it ends, also into a file
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  fs::path dir = fs::temp_directory_path() / ("dalmet-recognize-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 random(7);
  std::vector<Page> pages;
  for (int p = 0; p < threads; ++p) pages.push_back(make_page(random, dir / ("page" + std::to_string(p) + ".png")));
  std::printf("%d pages of 40 lines x 10 words, 2550 x 3300 pixels; %d rounds, %d threads calling at once\n", threads,
              rounds, threads);

  // The engine starts on first use; that start is shown but belongs to no round.
  auto started = Clock::now();
  auto first = local_files::recognize_text::recognize(pages[0].png);
  if (!first) {
    std::fprintf(stderr, "recognition failed: %s\n", first.error().sentence.c_str());
    return 1;
  }
  std::printf("first call (engine start): %.0f ms\n", ms_since(started));

  struct Peer {
    std::string name;
    std::string environment;
    std::vector<double> per_page, accuracy;
  };
  Peer installed{"tesseract", "", {}, {}}, single{"tesseract, OMP_THREAD_LIMIT=1", "OMP_THREAD_LIMIT=1 ", {}, {}};
  std::vector<Peer*> peers{&installed, &single};
  // On a machine busy with other work the command's own teams can take minutes a page; "single" leaves it out.
  if (argc > 3 && std::string(argv[3]) == "single") peers = {&single};
  std::vector<double> ours_page, ours_call, ours_accuracy;
  std::mutex figures;
  for (int round = 0; round < rounds; ++round) {
    // Ours: every thread reads its own page at the same moment, through the program's own path.
    started = Clock::now();
    {
      std::vector<std::jthread> callers;
      for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
          auto call_started = Clock::now();
          auto lines = local_files::recognize_text::recognize(pages[t].png);
          double ms = ms_since(call_started);
          std::lock_guard lock(figures);
          ours_call.push_back(ms);
          ours_accuracy.push_back(lines ? test_support::word_accuracy(pages[t].expected, read_text(*lines)) : 0);
          if (!lines) std::fprintf(stderr, "recognition failed: %s\n", lines.error().sentence.c_str());
        });
      }
    }
    ours_page.push_back(ms_since(started) / threads);

    // The peer: the same pages, one whole `tesseract` process each, as a user would run them; as installed
    // (its OpenMP teams on) and with OMP_THREAD_LIMIT=1, as its documentation advises for busy machines.
    for (auto* peer : peers) {
      started = Clock::now();
      for (const auto& page : pages) {
        auto out = dir / "peer";
        std::string command = peer->environment + "tesseract '" + page.file.string() + "' '" + out.string() +
                              "' -l eng --psm 3 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
          std::fprintf(stderr, "the tesseract command failed (is tesseract-ocr installed?)\n");
          return 1;
        }
        std::ifstream in(out.string() + ".txt");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        peer->accuracy.push_back(test_support::word_accuracy(page.expected, text));
      }
      peer->per_page.push_back(ms_since(started) / threads);
    }
    std::printf("round %d: ours %.0f ms per page", round + 1, ours_page.back());
    for (auto* peer : peers) std::printf(", %s %.0f ms", peer->name.c_str(), peer->per_page.back());
    std::printf("\n");
  }

  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / v.size();
  };
  const auto page = bench::figures(ours_page), call = bench::figures(ours_call);
  std::printf("\nload average %s\n", bench::load_average().c_str());
  std::printf("%-42s %9s %9s\n", "", "min ms", "median ms");
  auto row = [](const std::string& what, const bench::Figures& f) {
    std::printf("%-42s %9.0f %9.0f\n", what.c_str(), f.min, f.median);
  };
  row("ours, per page", page);
  row("ours, per call (waiting included)", call);
  for (auto* peer : peers) row(peer->name + ", per page", bench::figures(peer->per_page));
  for (auto* peer : peers) {
    const auto theirs = bench::figures(peer->per_page);
    std::printf("ratio ours / %s (medians): per page %.2f x, per call %.2f x\n", peer->name.c_str(),
                page.median / theirs.median, call.median / theirs.median);
  }
  std::printf("words read right: ours %.1f%%", 100 * mean(ours_accuracy));
  for (auto* peer : peers) std::printf(", %s %.1f%%", peer->name.c_str(), 100 * mean(peer->accuracy));
  std::printf("\n");
  fs::remove_all(dir);
}
