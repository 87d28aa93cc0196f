// Listing and name search over a generated tree of 100,000 files, next to `find` on the same tree.
// Prints entries per second for each; run it by hand (build/bench/listing_bench [folder for the tree]).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "local_files/dir_page.h"
#include "local_files/folder_store.h"
#include "local_files/local_files.h"

namespace {

constexpr int kFolders = 100;
constexpr int kSubfolders = 10;
constexpr int kFilesPerSubfolder = 100;  // 100 x 10 x 100 = 100,000 files

void make_tree(const std::filesystem::path& root) {
  for (int f = 0; f < kFolders; ++f) {
    for (int s = 0; s < kSubfolders; ++s) {
      auto folder = root / ("project-" + std::to_string(f)) / ("part-" + std::to_string(s));
      std::filesystem::create_directories(folder);
      for (int n = 0; n < kFilesPerSubfolder; ++n) {
        const char* kind = n % 10 == 0 ? ".csv" : (n % 3 == 0 ? ".Report.txt" : ".txt");
        std::ofstream(folder / ("file-" + std::to_string(n) + kind)) << n;
      }
    }
  }
}

double seconds(const std::function<std::size_t()>& run, std::size_t& count) {
  auto start = std::chrono::steady_clock::now();
  count = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time (user and system) used by this process, or by its finished children: on a busy machine
// wall time mostly measures the wait for a processor, so both sides are also given in processor time.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

std::size_t find_count(const std::string& arguments) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("find " + arguments + " | wc -l").c_str(), "r"), &::pclose);
  std::size_t lines = 0;
  if (pipe && std::fscanf(pipe.get(), "%zu", &lines) != 1) lines = 0;
  return lines;
}

// `walked` is how many entries each side went through, `found` what it answered.
void report(const char* what, std::size_t walked, std::size_t found, double ours, std::size_t find_found,
            double theirs) {
  std::printf("%-38s walked %7zu | ours: %7zu found %7.3f s %10.0f entries/s | find: %7zu found %7.3f s %10.0f "
              "entries/s\n",
              what, walked, found, ours, walked / ours, find_found, theirs, walked / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  auto base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "dalmet-listing-bench";
  std::filesystem::remove_all(base);
  auto root = base / "tree";
  std::printf("generating %d files under %s\n", kFolders * kSubfolders * kFilesPerSubfolder, root.c_str());
  make_tree(root);
  auto store = folder_store::FolderStore::open(base / "app").value();
  store->attach("bench", root.string()).value();
  auto quoted = "'" + root.string() + "'";

  // Warm the file system cache once so that both sides read from memory.
  find_count(quoted);
  for (int round = 0; round < 2; ++round) {
    std::size_t ours_n = 0, find_n = 0;
    double cpu_before = cpu_seconds(RUSAGE_SELF);
    double ours = seconds([&] { return local_files::list_dir_inner(*store, "bench", root.string(), true, std::nullopt)->size(); }, ours_n);
    double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    // find reads each entry's own metadata too, as the listing must for its sizes and times.
    cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    double theirs = seconds([&] { return find_count(quoted + " -maxdepth 10 -printf '%s %T@\\n'"); }, find_n);
    double theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;  // find, and the shell and wc around it
    const std::size_t tree = ours_n;
    report("recursive listing (cmd_list_dir)", tree, ours_n, ours, find_n, theirs);
    std::printf("%-38s ours / find -printf '%%s %%T@': %.2fx wall, %.2fx processor time (%.3f s / %.3f s) (goal: at "
                "most 1.3x)\n",
                "", ours / theirs, ours_cpu / theirs_cpu, ours_cpu, theirs_cpu);

    // What the command answers goes out as JSON text: the same listing, with that text written.
    double with_text = seconds([&] {
      auto listing = local_files::list_dir_inner(*store, "bench", root.string(), true, std::nullopt);
      return listing->to_json().dump().size() > 0 ? listing->size() : 0;
    }, ours_n);
    std::printf("%-38s with its answer written as JSON text: %.3f s (%.2fx find)\n", "", with_text, with_text / theirs);

    ours = seconds([&] { return local_files::search_files_inner(*store, "bench", "REPORT", std::nullopt)->size(); }, ours_n);
    theirs = seconds([&] { return find_count(quoted + " -maxdepth 10 -iname '*report*'"); }, find_n);
    report("name search (cmd_search_files)", tree, ours_n, ours, find_n, theirs);

    ours = seconds([&] {
      return local_files::scan_data_files_inner(*store, "bench", std::nullopt)->size();
    }, ours_n);
    theirs = seconds([&] { return find_count(quoted + " -maxdepth 5 -type f -iname '*.csv'"); }, find_n);
    report("data-file scan (cmd_scan_data_files)", tree, ours_n, ours, find_n, theirs);

    std::size_t walked = 0;
    ours = seconds([&] {
      auto page = dir_page::page_of(root.string(), {.recursive = true, .max_depth = 3});
      walked = page->entries.size() + page->remaining;
      return walked;
    }, ours_n);
    theirs = seconds([&] { return find_count(quoted + " -mindepth 1 -maxdepth 3"); }, find_n);
    report("paged listing, 3 levels (first page)", walked, ours_n, ours, find_n, theirs);
  }
  std::filesystem::remove_all(base);
}
