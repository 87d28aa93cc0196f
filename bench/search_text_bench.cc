// Document search as a user waits for it: a folder of typeset PDFs (several pages each of justified
// paragraphs in embedded, subset fonts with compressed content, as word processors and browsers write
// them) and plain text files, searched for a phrase. Ours is the search the command runs; its peer is the
// whole operation a user would run instead: `pdftotext` over every PDF (as many at once as our search
// uses threads), then `rg -i -F` over the texts. Rounds alternate between the two, each on its own copy of
// the folder (hard links), so every round's first search extracts everything again. Prints its figures;
// no thresholds.
//   search_text_bench [rounds] [KEEP_DIR]   (with KEEP_DIR the files are written there and kept)
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_timing.h"
#include "local_files/search_text.h"
#include "platform/processors.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPdfs = 160;
constexpr int kTexts = 160;
constexpr const char* kPhrase = "quarterly revenue forecast";

const char* const kWords[] = {"annual",
                              "report",
                              "shows",
                              "growth",
                              "across",
                              "every",
                              "region",
                              "while",
                              "costs",
                              "remained",
                              "stable",
                              "during",
                              "customers",
                              "ordered",
                              "more",
                              "products",
                              "than",
                              "before",
                              "team",
                              "delivered",
                              "projects",
                              "time",
                              "within",
                              "budget",
                              "third",
                              "year",
                              "management",
                              "expects",
                              "further",
                              "improvement",
                              "season",
                              "markets",
                              "recover",
                              "recent",
                              "uncertainty",
                              "sales",
                              "increased",
                              "twelve",
                              "percent",
                              "supplier",
                              "agreement",
                              "warehouse",
                              "capacity",
                              "shipping",
                              "delays",
                              "inventory",
                              "levels",
                              "production",
                              "plant",
                              "northern",
                              "southern",
                              "division",
                              "subsidiary",
                              "acquisition",
                              "integration",
                              "software",
                              "platform",
                              "licence",
                              "renewal",
                              "contract",
                              "negotiations",
                              "committee",
                              "approved",
                              "proposal",
                              "considered",
                              "regulatory",
                              "requirements",
                              "compliance",
                              "audit",
                              "findings",
                              "recommendations",
                              "implemented",
                              "employees",
                              "training",
                              "programme",
                              "satisfaction",
                              "survey",
                              "results",
                              "indicate",
                              "significant",
                              "operating",
                              "margin",
                              "improved",
                              "compared",
                              "previous",
                              "period",
                              "exchange",
                              "rates",
                              "affected",
                              "international",
                              "income",
                              "outlook",
                              "dividend",
                              "shareholders",
                              "board",
                              "directors",
                              "the",
                              "the",
                              "the",
                              "and",
                              "and",
                              "of",
                              "of",
                              "in",
                              "to",
                              "a",
                              "for",
                              "with",
                              "on",
                              "by",
                              "our",
                              "was",
                              "were",
                              "has",
                              "have",
                              "its",
                              "which",
                              "this",
                              "that",
                              "from",
                              "at",
                              "as",
                              "an",
                              "be",
                              "is",
                              "are"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sentences of the vocabulary, some with figures; one paragraph in nine carries the phrase when asked.
std::vector<std::string> paragraphs(std::mt19937& random, int count, bool with_phrase) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> sentence_words(8, 22), sentences(3, 7), percent(1, 999);
  std::vector<std::string> out;
  for (int p = 0; p < count; ++p) {
    std::string text;
    for (int s = sentences(random); s > 0; --s) {
      std::string sentence;
      for (int w = sentence_words(random); w > 0; --w) {
        std::string word = kWords[pick(random)];
        if (sentence.empty()) word[0] = static_cast<char>(std::toupper(word[0]));
        if (!sentence.empty()) sentence += pick(random) % 11 == 0 ? ", " : " ";
        sentence += word;
        if (pick(random) % 29 == 0) sentence += " by " + std::to_string(percent(random) / 10.0).substr(0, 4) + "%";
      }
      if (with_phrase && p % 9 == 4 && s == 2) sentence += ", and the Quarterly Revenue Forecast is up";
      text += (text.empty() ? "" : " ") + sentence + ".";
    }
    out.push_back(std::move(text));
  }
  return out;
}

// A4, 2.5 cm margins, justified serif body text with sans headings and a page number at the foot.
bool write_pdf(const fs::path& path, const std::string& title, const std::vector<std::string>& body) {
  constexpr double kWidth = 595, kHeight = 842, kMargin = 72;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* body_font = pango_font_description_from_string("DejaVu Serif 10.5");
  PangoFontDescription* heading_font = pango_font_description_from_string("DejaVu Sans Bold 15");
  PangoFontDescription* foot_font = pango_font_description_from_string("DejaVu Sans 8");
  pango_layout_set_width(layout, static_cast<int>((kWidth - 2 * kMargin) * PANGO_SCALE));
  int page = 1;
  double y = kMargin;
  auto foot_and_next_page = [&] {
    pango_layout_set_font_description(layout, foot_font);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_justify(layout, false);
    pango_layout_set_text(layout, ("Page " + std::to_string(page++)).c_str(), -1);
    cairo_move_to(cr, kMargin, kHeight - kMargin * 0.6);
    pango_cairo_show_layout(cr, layout);
    cairo_show_page(cr);
    y = kMargin;
  };
  auto set = [&](const std::string& text, PangoFontDescription* font) {
    pango_layout_set_font_description(layout, font);
    pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    pango_layout_set_justify(layout, font == body_font);
    pango_layout_set_text(layout, text.c_str(), -1);
  };
  auto place = [&](const std::string& text, PangoFontDescription* font, double space_after) {
    set(text, font);
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    if (y + height / double(PANGO_SCALE) > kHeight - kMargin) {
      foot_and_next_page();
      set(text, font);
    }
    cairo_move_to(cr, kMargin, y);
    pango_cairo_show_layout(cr, layout);
    y += height / double(PANGO_SCALE) + space_after;
  };
  place(title, heading_font, 14);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0 && i % 6 == 0) place("Section " + std::to_string(i / 6 + 1), heading_font, 8);
    place(body[i], body_font, 8);
  }
  foot_and_next_page();
  pango_font_description_free(body_font);
  pango_font_description_free(heading_font);
  pango_font_description_free(foot_font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// A copy of the folder made of hard links: the same files under paths no search has seen.
void link_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    fs::create_hard_link(entry.path(), to / entry.path().filename());
}

// Runs a shell command and answers the number its output ends with (the peer's count of matching files).
long run_counting(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  long count = -1;
  if (std::fscanf(pipe, "%ld", &count) != 1) count = -1;
  ::pclose(pipe);
  return count;
}

unsigned search_threads() { return std::clamp(platform::usable_processors(), 1u, document_text::kMostSearchWorkers); }
}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool keep = argc > 2;
  fs::path root =
      keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("dalmet-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "corpus");
  if (::system("command -v pdftotext >/dev/null && command -v rg >/dev/null") != 0) {
    std::fprintf(stderr, "the peer needs pdftotext (poppler-utils) and rg (ripgrep)\n");
    return 1;
  }

  std::mt19937 random(11);
  std::uniform_int_distribution<int> pdf_paragraphs(24, 60);
  std::uint64_t pdf_bytes = 0, text_bytes = 0;
  for (int i = 0; i < kPdfs + kTexts; ++i) {
    auto name = "doc" + std::to_string(1000 + i);
    bool with_phrase = i % 5 == 0;
    if (i < kPdfs) {
      auto path = root / "corpus" / (name + ".pdf");
      if (!write_pdf(path, "Quarterly review " + std::to_string(i),
                     paragraphs(random, pdf_paragraphs(random), with_phrase))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      pdf_bytes += fs::file_size(path);
    } else {
      std::string all;
      for (const auto& paragraph : paragraphs(random, 30, with_phrase)) all += paragraph + "\n\n";
      std::ofstream(root / "corpus" / (name + ".txt")) << all;
      text_bytes += all.size();
    }
  }
  long pages = run_counting("for f in '" + (root / "corpus").string() +
                            "'/*.pdf; do pdfinfo \"$f\"; done | awk '/^Pages:/ { n += $2 } END { print n }'");
  std::printf("%d PDFs (%ld pages, %.1f MB) and %d text files (%.1f MB); %d rounds, %u search threads\n", kPdfs, pages,
              pdf_bytes / 1048576.0, kTexts, text_bytes / 1048576.0, rounds, search_threads());

  auto needle = document_text::fold(kPhrase).text;
  document_text::TextCache cache;
  auto search = [&](const fs::path& folder) {
    std::vector<document_text::SearchRoot> roots;
    roots.push_back({platform::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "", folder.string()});
    return document_text::search(cache, roots, kPhrase, needle, 1000).value();
  };
  auto matched = [](const document_text::SearchResult& r) {
    return static_cast<std::size_t>(
        std::count_if(r.files.begin(), r.files.end(), [](const auto& f) { return f.phrase; }));
  };
  // The peer's whole operation, from a shell as a user would type it.
  const std::string extract_then_search =
      "find . -name '*.pdf' -print0 | xargs -0 -n 8 -P " + std::to_string(search_threads()) +
      " sh -c 'for f; do pdftotext -q \"$f\"; done' _ && rg -i -F -l -g '*.txt' '" + kPhrase + "' . | wc -l";
  const std::string search_only = "rg -i -F -l -g '*.txt' '" + std::string(kPhrase) + "' . | wc -l";

  std::vector<double> ours_cold, peer_cold, ours_warm, peer_warm;
  std::size_t ours_files = 0;
  long peer_files = 0;
  for (int round = 0; round < rounds; ++round) {
    auto ours_dir = root / ("ours-" + std::to_string(round));
    auto peer_dir = root / ("peer-" + std::to_string(round));
    link_copy(root / "corpus", ours_dir);
    link_copy(root / "corpus", peer_dir);

    auto started = Clock::now();
    auto cold = search(ours_dir);
    ours_cold.push_back(ms_since(started));
    ours_files = matched(cold);
    if (cold.unreadable)
      std::fprintf(stderr, "%llu files unreadable\n", static_cast<unsigned long long>(cold.unreadable));

    started = Clock::now();
    peer_files = run_counting("cd '" + peer_dir.string() + "' && " + extract_then_search);
    peer_cold.push_back(ms_since(started));

    started = Clock::now();
    auto warm = search(ours_dir);
    ours_warm.push_back(ms_since(started));

    started = Clock::now();
    run_counting("cd '" + peer_dir.string() + "' && " + search_only);
    peer_warm.push_back(ms_since(started));
    std::printf("round %d: first search ours %.0f ms, pdftotext + rg %.0f ms; again ours %.1f ms, rg %.1f ms\n",
                round + 1, ours_cold.back(), peer_cold.back(), ours_warm.back(), peer_warm.back());
    fs::remove_all(ours_dir);
    fs::remove_all(peer_dir);
  }

  const auto ours_first = bench::figures(ours_cold), peer_first = bench::figures(peer_cold);
  const auto ours_again = bench::figures(ours_warm), peer_again = bench::figures(peer_warm);
  std::printf("\nload average %s\n", bench::load_average().c_str());
  std::printf("%-44s %9s %9s\n", "", "min ms", "median ms");
  auto row = [](const char* what, const bench::Figures& f) {
    std::printf("%-44s %9.1f %9.1f\n", what, f.min, f.median);
  };
  row("first search, ours (extraction included)", ours_first);
  row("pdftotext + rg -i -F (whole operation)", peer_first);
  row("search again, ours (texts cached)", ours_again);
  row("rg -i -F over the extracted texts", peer_again);
  std::printf("ratio ours / peer, whole operation (medians): %.2f x\n", ours_first.median / peer_first.median);
  std::printf("ratio ours / peer, search again (medians):    %.2f x\n", ours_again.median / peer_again.median);
  // The peer matches a phrase only within one line of extracted text; ours across line breaks too.
  std::printf("files matching the phrase: ours %zu, peer %ld\n", ours_files, peer_files);
  if (!keep) fs::remove_all(root);
}
