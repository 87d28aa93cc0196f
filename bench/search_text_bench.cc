// The first document search as a user waits for it: a fresh dalmet-invoke, started as the program starts
// (the same allocator set-up and runtime as the desktop program), answering cmd_search_text over 1,000
// documents (334 docx, 333 typeset PDFs, 333 text files) with nothing extracted yet, the answer written
// out; then the same search again in the same process, the texts cached. Its peer is the whole operation a
// user would run instead: `pdftotext` over every PDF and the document XML of every docx unzipped (as many at
// once as our search uses threads), then `rg -i -F` over the texts; and `rg` alone for the search again.
// Beside them, a bare process of this bench runs the same two searches with the libraries alone: the
// program's search, as its answer reports the time, must stay close to that, so that whatever the program
// sets up for itself and slows the search down shows here, whatever the machine's load (the peer, which
// starts a process per document, is far too slow to show it).
// Rounds alternate the order of the sides, so every side sees the same load. Prints min and median of each,
// the CPU time of ours, the ratios of the medians with the load average, and whether each goal is met;
// exits with 1 when one is not.
//   search_text_bench [--rounds N] [--keep DIR] [--beside OTHER_DALMET_INVOKE]
// With --keep the documents are written to DIR once and reused. With --beside another build of
// dalmet-invoke (say, of the last release) runs in the same rounds, so that old and new meet the same load.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/invoke_session.h"
#include "bench/peer_timing.h"
#include "local_files/folder_store.h"
#include "local_files/search_text.h"
#include "platform/fd.h"
#include "platform/processors.h"
#include "tests/support/fixtures.h"
#include "util/json_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 1000;  // every third a docx, then a PDF, then a text file: 334, 333, 333
constexpr const char* kPhrase = "quarterly revenue forecast";
constexpr double kGoal = 0.5;       // the first search takes at most half the peer's time
constexpr double kAgainGoal = 1.2;  // searching the texts again takes at most 1.2 times rg's time
// The program searches about as fast as its libraries do alone: what it sets up for itself (the allocator,
// the runtime) must not slow the search down, as two shared allocator arenas once did threefold.
constexpr double kSetUpGoal = 1.25;
// Nor make its threads wait for each other: beyond the waits of the libraries alone (a thread giving up its
// core before its time is up, as for a lock another thread holds), at most this many per document. The
// two shared arenas made the eight readers wait two to thirteen times per document (seven as a median),
// while on a busy machine the time they cost hid among the waits for a core.
constexpr double kExtraWaitsPerDocument = 0.5;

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

// A word processing document of the paragraphs, one run each.
void write_docx(const fs::path& path, const std::string& title, const std::vector<std::string>& body) {
  std::string xml = "<w:p><w:r><w:t>" + title + "</w:t></w:r></w:p>";
  for (const auto& paragraph : body) xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + paragraph + "</w:t></w:r></w:p>";
  const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" )"
      R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
  test_support::write_zip(path.string(),
                          {{"[Content_Types].xml", types}, {"word/document.xml", test_support::word_xml(xml)}});
}

// Writes the documents unless a previous run left all of them there.
void write_corpus(const fs::path& folder) {
  if (fs::exists(folder / "done")) return;
  fs::create_directories(folder);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pdf_paragraphs(12, 36), docx_paragraphs(20, 50);
  for (int i = 0; i < kDocuments; ++i) {
    auto name = "doc" + std::to_string(1000 + i);
    auto title = "Quarterly review " + std::to_string(i);
    bool with_phrase = i % 5 == 0;
    if (i % 3 == 0) {
      write_docx(folder / (name + ".docx"), title, paragraphs(random, docx_paragraphs(random), with_phrase));
    } else if (i % 3 == 1) {
      auto path = folder / (name + ".pdf");
      if (!write_pdf(path, title, paragraphs(random, pdf_paragraphs(random), with_phrase))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
      }
    } else {
      std::string all;
      for (const auto& paragraph : paragraphs(random, 30, with_phrase)) all += paragraph + "\n\n";
      std::ofstream(folder / (name + ".txt")) << all;
    }
  }
  std::ofstream(folder / "done") << "";
}

// A copy of the folder made of hard links: the same files, where the peer's extracted texts can go.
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

double cpu_ms(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

unsigned search_threads() {
  return std::clamp(platform::usable_processors(), 1u, local_files::document_text::kMostSearchWorkers);
}

struct Searched {
  double first_ms = 0;      // from the start of the process to the first answer read
  double again_ms = 0;      // from the second request written to its answer read
  double searching_ms = 0;  // the first search as the answer reports it, from the walk to the ordered list
  double cpu_s = 0;         // the whole process's
  long waits = 0;           // times a thread of it gave up its core to wait (a lock, a file, a pipe)
  std::size_t matched = 0;
};

// One fresh dalmet-invoke answering the search twice, as a page would ask for it.
Searched run_ours(const std::string& invoke, const fs::path& base) {
  bench::InvokeSession session(bench::invoke_command(invoke, base));
  std::string args = R"({"scope":"bench","query":)";
  util::append_json_string(args, kPhrase);
  args += R"(,"limit":100})";
  Searched took;
  auto first = session.answer(session.send("cmd_search_text", args, true).first);
  took.first_ms = std::chrono::duration<double, std::milli>(first.at - session.started()).count();
  auto [id, again_sent] = session.send("cmd_search_text", args, true);
  auto again = session.answer(id);
  took.again_ms = std::chrono::duration<double, std::milli>(again.at - again_sent).count();
  took.cpu_s = session.finish();
  auto first_line = first.line();
  for (const auto& line : {first_line, again.line()}) {
    if (!line.is_object() || !line.contains("ok")) {
      std::fprintf(stderr, "%s did not answer the search: %.300s\n", invoke.c_str(), line.dump().c_str());
      std::exit(1);
    }
  }
  took.waits = session.waits();
  took.matched = first_line["ok"]["files"].size() + first_line["ok"].value("moreFiles", std::size_t{0});
  took.searching_ms = first_line["ok"].value("millis", 0.0);
  return took;
}

// The same two searches by the libraries alone, in a bare process of this program (none of the program's
// start-up, allocator set-up or runtime): what the program's search would take if nothing it sets up
// stood in the way. Prints the milliseconds of each search, as the result reports them, the files found, and
// the processor time and waits of the whole process.
int search_with_the_libraries_alone(const fs::path& corpus) {
  local_files::document_text::TextCache cache;
  const auto needle = local_files::document_text::fold(kPhrase).text;
  auto search = [&] {
    std::vector<local_files::document_text::SearchRoot> roots;
    roots.push_back(local_files::document_text::SearchRoot{
        platform::Fd(::open(corpus.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "", corpus.string(), nullptr});
    return local_files::document_text::search(cache, roots, kPhrase, needle, 100).value();
  };
  auto first = search();
  auto again = search();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%llu %llu %llu %.0f %ld\n", static_cast<unsigned long long>(first.millis),
              static_cast<unsigned long long>(again.millis),
              static_cast<unsigned long long>(first.files.size() + first.more_files), cpu_ms(usage), usage.ru_nvcsw);
  return 0;
}

// A fresh bare process searching with the libraries alone; its wall time is from its start to its answer.
Searched run_libraries_alone(const fs::path& corpus) {
  Searched took;
  const auto started = Clock::now();
  std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --libraries-alone '" + corpus.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> answer(::popen(command.c_str(), "r"), &::pclose);
  unsigned long long first = 0, again = 0, matched = 0;
  double cpu = 0;
  if (!answer ||
      std::fscanf(answer.get(), "%llu %llu %llu %lf %ld", &first, &again, &matched, &cpu, &took.waits) != 5) {
    std::fprintf(stderr, "the search by the libraries alone gave no answer\n");
    std::exit(1);
  }
  took.first_ms = ms_since(started);
  took.searching_ms = static_cast<double>(first);
  took.again_ms = static_cast<double>(again);
  took.matched = matched;
  took.cpu_s = cpu / 1000;
  return took;
}

struct Side {
  enum class Kind { program, libraries_alone, peer };
  Side(std::string name, Kind kind, std::string invoke = {})
      : name(std::move(name)), kind(kind), invoke(std::move(invoke)) {}

  std::string name;
  Kind kind;
  std::string invoke;  // the program's
  std::vector<double> first, again, cpu, waits, searching;
  std::size_t matched = 0;
};

// The processor time of the children waited for so far, in ms.
double children_cpu_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return cpu_ms(usage);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::string_view(argv[1]) == "--libraries-alone") return search_with_the_libraries_alone(argv[2]);
  const auto [rounds, keep, beside] = bench::parse_round_options(argc, argv, 5);
  const std::string ours = DALMET_INVOKE;
  if (::system("command -v pdftotext >/dev/null && command -v rg >/dev/null && command -v unzip >/dev/null") != 0) {
    std::fprintf(stderr, "the peer needs pdftotext (poppler-utils), unzip and rg (ripgrep)\n");
    return 1;
  }
  const fs::path root =
      keep ? *keep : fs::temp_directory_path() / ("dalmet-search-bench-" + std::to_string(::getpid()));
  const auto corpus = root / "corpus";
  auto writing = Clock::now();
  write_corpus(corpus);
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) bytes += entry.file_size();
  long pages = run_counting("for f in '" + corpus.string() +
                            "'/*.pdf; do pdfinfo \"$f\"; done | awk '/^Pages:/ { n += $2 } END { print n }'");
  std::printf("%d documents (334 docx, 333 PDF with %ld pages, 333 text; %.1f MB), ready in %.1f s; %d rounds, %u "
              "search threads\n",
              kDocuments, pages, bytes / 1048576.0, ms_since(writing) / 1000, rounds, search_threads());

  // The folder is attached the way the program keeps it; each process is then asked about reading it.
  fs::remove_all(root / "data");
  fs::remove_all(root / "cache");
  local_files::folder_store::FolderStore::open(root / "data").value()->attach("bench", corpus.string()).value();

  std::vector<Side> sides;
  sides.emplace_back("ours", Side::Kind::program, ours);
  for (const auto& other : beside) sides.emplace_back(fs::path(other).filename().string(), Side::Kind::program, other);
  sides.emplace_back("libraries alone", Side::Kind::libraries_alone);
  sides.emplace_back("pdftotext + rg", Side::Kind::peer);
  const std::string quoted_phrase = std::string("'") + kPhrase + "'";
  const std::string extract_then_search =
      "find . -type f \\( -name '*.pdf' -o -name '*.docx' \\) -print0 | xargs -0 -n 8 -P " +
      std::to_string(search_threads()) +
      " sh -c 'for f; do case \"$f\" in *.pdf) pdftotext -q \"$f\";; *) unzip -p \"$f\" word/document.xml | sed "
      "\"s/<[^>]*>/ /g\" > \"${f%.docx}.txt\";; esac; done' _ && rg -i -F -l -g '*.txt' " +
      quoted_phrase + " . | wc -l";
  const std::string search_only = "rg -i -F -l -g '*.txt' " + quoted_phrase + " . | wc -l";

  const auto load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round + 1);
    for (std::size_t n = 0; n < sides.size(); ++n) {
      auto& side = sides[(n + static_cast<std::size_t>(round)) % sides.size()];
      if (side.kind != Side::Kind::peer) {
        auto took = side.kind == Side::Kind::program ? run_ours(side.invoke, root) : run_libraries_alone(corpus);
        side.first.push_back(took.first_ms);
        side.again.push_back(took.again_ms);
        side.searching.push_back(took.searching_ms);
        side.cpu.push_back(took.cpu_s * 1000);
        side.waits.push_back(static_cast<double>(took.waits));
        side.matched = took.matched;
        std::printf(" %s %.0f ms (searching %.0f ms, cpu %.0f ms, waits %ld), again %.1f ms;", side.name.c_str(),
                    took.first_ms, took.searching_ms, took.cpu_s * 1000, took.waits, took.again_ms);
      } else {
        auto copy = root / ("peer-" + std::to_string(round));
        link_copy(corpus, copy);
        auto cpu = children_cpu_ms();
        auto started = Clock::now();
        side.matched = static_cast<std::size_t>(run_counting("cd '" + copy.string() + "' && " + extract_then_search));
        side.first.push_back(ms_since(started));
        side.cpu.push_back(children_cpu_ms() - cpu);
        started = Clock::now();
        run_counting("cd '" + copy.string() + "' && " + search_only);
        side.again.push_back(ms_since(started));
        fs::remove_all(copy);
        std::printf(" %s %.0f ms (cpu %.0f ms), again %.1f ms;", side.name.c_str(), side.first.back(), side.cpu.back(),
                    side.again.back());
      }
    }
    std::printf("\n");
  }

  std::printf("\nload average before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  std::printf("%-56s %9s %9s %14s\n", "", "min ms", "median ms", "cpu median ms");
  const auto& peer = sides.back();
  const auto& alone = sides[sides.size() - 2];
  for (const char* what : {"first search, fresh process", "search again, texts cached"}) {
    bool first = what[0] == 'f';
    for (const auto& side : sides) {
      auto f = bench::figures(first ? side.first : side.again);
      auto label = std::string(what) + ", " + (side.kind != Side::Kind::peer || first ? side.name : "rg");
      if (first) {
        std::printf("%-56s %9.1f %9.1f %14.0f\n", label.c_str(), f.min, f.median, bench::figures(side.cpu).median);
      } else {
        std::printf("%-56s %9.1f %9.1f\n", label.c_str(), f.min, f.median);
      }
    }
  }
  for (const auto& side : sides) {
    if (side.kind == Side::Kind::peer) continue;
    auto f = bench::figures(side.searching);
    std::printf("%-56s %9.1f %9.1f\n", ("first search as reported, " + side.name).c_str(), f.min, f.median);
  }
  auto median = [](const std::vector<double>& times) { return bench::figures(times).median; };
  auto verdict = [](double ratio, double goal) { return ratio <= goal ? "met" : "NOT met"; };
  int status = 0;
  for (const auto& side : sides) {
    if (side.kind != Side::Kind::program) continue;
    const double first = median(side.first) / median(peer.first);
    const double again = median(side.again) / median(peer.again);
    const double set_up = median(side.searching) / median(alone.searching);
    const double extra_waits = (median(side.waits) - median(alone.waits)) / kDocuments;
    std::printf("%s / peer (medians): first search %.2fx (goal at most %.2fx: %s), search again %.2fx (goal at most "
                "%.2fx: %s)\n",
                side.name.c_str(), first, kGoal, verdict(first, kGoal), again, kAgainGoal, verdict(again, kAgainGoal));
    std::printf("%s / the libraries alone (medians of the first search as reported): %.2fx (goal at most %.2fx: %s)\n",
                side.name.c_str(), set_up, kSetUpGoal, verdict(set_up, kSetUpGoal));
    std::printf("%s: waits of the whole process, median %.0f against %.0f for the libraries alone: %.2f more per "
                "document (goal at most %.2f: %s)\n",
                side.name.c_str(), median(side.waits), median(alone.waits), extra_waits, kExtraWaitsPerDocument,
                verdict(extra_waits, kExtraWaitsPerDocument));
    if (&side == &sides.front() &&
        (first > kGoal || again > kAgainGoal || set_up > kSetUpGoal || extra_waits > kExtraWaitsPerDocument)) {
      status = 1;
    }
  }
  for (std::size_t n = 1; n + 2 < sides.size(); ++n) {
    std::printf("ours / %s (medians): first search %.2fx, its cpu %.2fx, search again %.2fx\n", sides[n].name.c_str(),
                median(sides[0].first) / median(sides[n].first), median(sides[0].cpu) / median(sides[n].cpu),
                median(sides[0].again) / median(sides[n].again));
  }
  // The peer matches a phrase only within one line of extracted text; ours across line breaks too.
  std::printf("files matching:");
  for (const auto& side : sides) std::printf(" %s %zu;", side.name.c_str(), side.matched);
  std::printf("\n");
  if (!keep) fs::remove_all(root);
  return status;
}
