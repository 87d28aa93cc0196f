// Document search: 1,000 generated documents (docx, pdf, odt and txt; a few MB of text in all) searched
// cold (nothing extracted yet) and warm (texts cached), beside `rg -i -F` over the same texts written out
// as plain files. Prints its figures; no thresholds.
//   search_text_bench [KEEP_DIR]   (with KEEP_DIR the files are written there and kept)
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "local_files/search_text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "annual", "report", "shows", "growth", "across", "every", "region", "while", "costs", "remained", "stable",
    "during", "customers", "ordered", "more", "products", "than", "before", "team", "delivered", "projects",
    "time", "within", "budget", "third", "year", "management", "expects", "further", "improvement", "season",
    "markets", "recover", "recent", "uncertainty", "sales", "increased", "twelve", "percent", "Quarterly",
    "Revenue", "forecast", "the", "and", "of", "in", "to", "a"};
constexpr const char* kPhrase = "quarterly revenue forecast";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::vector<std::string> paragraphs(std::mt19937& random, bool with_phrase) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::vector<std::string> out;
  for (int p = 0; p < 40; ++p) {
    std::string line;
    for (int w = 0; w < 12; ++w) line += (w ? " " : "") + std::string(kWords[pick(random)]);
    if (with_phrase && p % 13 == 5) line += " the Quarterly Revenue Forecast is up";
    out.push_back(line + ".");
  }
  return out;
}

std::string xml_escaped(const std::string& text) { return text; }  // the words hold no markup characters

bool write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return false;
    }
  }
  return zip_close(archive) == 0;
}

bool write_docx(const fs::path& path, const std::vector<std::string>& lines) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const auto& line : lines) xml += "<w:p><w:r><w:t>" + xml_escaped(line) + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  return write_zip(path, {{"word/document.xml", xml}});
}

bool write_odt(const fs::path& path, const std::vector<std::string>& lines) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>)";
  for (const auto& line : lines) xml += "<text:p>" + xml_escaped(line) + "</text:p>";
  xml += "</office:text></office:body></office:document-content>";
  return write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", xml}});
}

// One page per 20 lines, Helvetica, nothing compressed.
bool write_pdf(const fs::path& path, const std::vector<std::string>& lines) {
  std::vector<std::string> objects;
  std::size_t pages = (lines.size() + 19) / 20;
  std::string kids;
  for (std::size_t p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t p = 0; p < pages; ++p) {
    std::string stream = "BT /F1 9 Tf 40 760 Td 14 TL\n";
    for (std::size_t i = p * 20; i < std::min(lines.size(), (p + 1) * 20); ++i) stream += "(" + lines[i] + ") Tj T*\n";
    stream += "ET\n";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * p) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  auto xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
  return true;
}

double ripgrep_ms(const fs::path& plain, int& matching_files) {
  auto started = Clock::now();
  std::string command = "rg -i -F -l '" + std::string(kPhrase) + "' '" + plain.string() + "' | wc -l";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  if (std::fscanf(pipe, "%d", &matching_files) != 1) matching_files = -1;
  ::pclose(pipe);
  return ms_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("dalmet-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "docs");
  fs::create_directories(root / "plain");
  std::mt19937 random(11);
  std::uint64_t text_bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    auto lines = paragraphs(random, i % 7 == 0);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    text_bytes += all.size();
    auto name = "doc" + std::to_string(1000 + i);
    bool written = true;
    switch (i % 4) {
      case 0: written = write_docx(root / "docs" / (name + ".docx"), lines); break;
      case 1: written = write_pdf(root / "docs" / (name + ".pdf"), lines); break;
      case 2: written = write_odt(root / "docs" / (name + ".odt"), lines); break;
      default: std::ofstream(root / "docs" / (name + ".txt")) << all;
    }
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", name.c_str());
      return 1;
    }
    std::ofstream(root / "plain" / (name + ".txt")) << all;
  }
  std::printf("1000 documents (250 each of docx, pdf, odt, txt), %.1f MB of text\n", text_bytes / 1048576.0);

  auto needle = document_text::fold(kPhrase).text;
  auto docs = (root / "docs").string();
  std::vector<document_text::SearchRoot> roots;
  roots.push_back({platform::Fd(::open(docs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "", docs});
  auto started = Clock::now();
  auto cold = document_text::search(roots, kPhrase, needle, 100);
  double cold_ms = ms_since(started);
  double warm_ms = 0;
  document_text::SearchResult warm;
  constexpr int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    started = Clock::now();
    warm = document_text::search(roots, kPhrase, needle, 100);
    warm_ms += ms_since(started) / kRuns;
  }
  int rg_files = 0;
  double rg_ms = 0;
  for (int run = 0; run < kRuns; ++run) rg_ms += ripgrep_ms(root / "plain", rg_files) / kRuns;

  auto matched = [](const document_text::SearchResult& r) { return r.files.size() + r.more_files; };
  std::printf("cold search:  %8.1f ms  (%zu files matched, %llu searched, %llu unreadable)\n", cold_ms, matched(cold),
              static_cast<unsigned long long>(cold.searched), static_cast<unsigned long long>(cold.unreadable));
  std::printf("warm search:  %8.1f ms  (%zu files matched; mean of %d)\n", warm_ms, matched(warm), kRuns);
  std::printf("rg -i -F:     %8.1f ms  (%d files matched; mean of %d, process start included)\n", rg_ms, rg_files, kRuns);
  std::printf("warm / rg:    %8.2f x\n", warm_ms / rg_ms);
  if (argc <= 1) fs::remove_all(root);
}
