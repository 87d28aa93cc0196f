// Listing, name search, data-file scan and the first page of a paged listing over a generated tree of
// 100,000 files, each as the user waits for it: a fresh dalmet-invoke process that answers one command and
// writes the answer's JSON text, beside `find` writing the same entries. Runs alternate between the two so
// that both see the same load; min and median of each, and the ratio of the medians (ours / find); then the
// same for the CPU time each process used, which a loaded machine does not inflate.
// Then the memory of one long-lived process that lists the tree twelve times.
// Run by hand: build/bench/listing_bench [folder for the tree] [runs].
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peer_timing.h"
#include "local_files/folder_store.h"
#include "local_files/local_files.h"
#include "util/json_writer.h"

extern char** environ;

namespace {

using bench::figures;
using bench::load_average;
using bench::run;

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

std::string request_line(const std::string& command, const std::string& args_json) {
  return R"({"id":1,"cmd":")" + command + R"(","args":)" + args_json + "}\n";
}

std::string json_quoted(const std::string& text) {
  std::string out;
  util::append_json_string(out, text);
  return out;
}

std::size_t lines_of(const std::string& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// One operation, ours and find's alternately.
void compare(const char* what, const std::vector<std::string>& ours, const std::string& request,
             const std::vector<std::string>& theirs, const std::filesystem::path& work, int runs) {
  auto request_file = (work / "request.jsonl").string();
  std::ofstream(request_file) << request;
  auto answer = (work / "answer.jsonl").string();
  auto found = (work / "found.txt").string();
  std::vector<double> our_times, their_times, our_cpu, their_cpu;
  for (int i = 0; i < runs; ++i) {
    auto o = bench::run_measured(ours, request_file, answer);
    auto t = bench::run_measured(theirs, "/dev/null", found);
    our_times.push_back(o.wall);
    their_times.push_back(t.wall);
    our_cpu.push_back(o.cpu);
    their_cpu.push_back(t.cpu);
  }
  std::ifstream in(answer);
  std::string first(std::istreambuf_iterator<char>(in), {});
  if (first.find(R"("ok":)") == std::string::npos) {
    std::fprintf(stderr, "%s: no answer: %.300s\n", what, first.c_str());
    std::exit(1);
  }
  auto o = figures(our_times), t = figures(their_times);
  std::printf("%-34s ours %6.3f s min %6.3f s median (%5.1f MB) | find %6.3f s min %6.3f s median (%zu lines) | "
              "ratio %.2fx median, %.2fx min\n",
              what, o.min, o.median, static_cast<double>(first.size()) / 1e6, t.min, t.median, lines_of(found),
              o.median / t.median, o.min / t.min);
  auto oc = figures(our_cpu), tc = figures(their_cpu);
  std::printf("%-34s   cpu ours %6.3f s min %6.3f s median | find %6.3f s min %6.3f s median | ratio %.2fx median, "
              "%.2fx min\n",
              "", oc.min, oc.median, tc.min, tc.median, oc.median / tc.median, oc.min / tc.min);
}

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One dalmet-invoke answering `times` listings in turn; its resident memory after each answer is written.
void memory(const std::vector<std::string>& ours, const std::string& request, int times) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return std::perror("pipe");
  std::vector<char*> args;
  for (const auto& a : ours) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return std::perror(args[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::unique_ptr<FILE, int (*)(FILE*)> answers(::fdopen(from_child[0], "r"), &::fclose);
  std::vector<long> resident;
  char* line = nullptr;
  std::size_t capacity = 0;
  for (int i = 0; i < times; ++i) {
    if (::write(to_child[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    if (::getline(&line, &capacity, answers.get()) < 0) break;
    resident.push_back(resident_kb(pid));
  }
  std::free(line);
  ::close(to_child[1]);
  ::waitpid(pid, nullptr, 0);
  if (resident.size() != static_cast<std::size_t>(times)) {
    std::printf("memory: the process answered %zu of %d listings\n", resident.size(), times);
    return;
  }
  std::printf("resident memory of one process listing the tree %d times: after the 1st %.0f MB, after the %dth %.0f "
              "MB (%.2fx; goal: at most 1.5x); largest %.0f MB\n",
              times, resident.front() / 1024.0, times, resident.back() / 1024.0,
              static_cast<double>(resident.back()) / static_cast<double>(resident.front()),
              *std::ranges::max_element(resident) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto base =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "dalmet-listing-bench";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::filesystem::remove_all(base);
  auto root = base / "tree";
  std::printf("generating %d files under %s\n", kFolders * kSubfolders * kFilesPerSubfolder, root.c_str());
  make_tree(root);
  // The folder is attached the way the program keeps it, so that each run below only answers its command.
  {
    auto store = local_files::folder_store::FolderStore::open(base / "data").value();
    store->attach("bench", root.string()).value();
  }
  std::vector<std::string> ours = {DALMET_INVOKE,
                                   "--data-dir",
                                   (base / "data").string(),
                                   "--cache-dir",
                                   (base / "cache").string(),
                                   "--log-file",
                                   (base / "log.txt").string()};
  auto r = root.string();
  auto scope = R"("scope":"bench")";
  std::printf("load average before: %s; %d runs of each side, alternating\n", load_average().c_str(), runs);

  // Warm the file system cache once so that both sides read from memory.
  run({"/usr/bin/find", r}, "/dev/null", "/dev/null");
  compare(
      "recursive listing (cmd_list_dir)", ours,
      request_line("cmd_list_dir", std::string("{") + scope + R"(,"path":)" + json_quoted(r) + R"(,"recursive":true})"),
      {"/usr/bin/find", r, "-maxdepth", "10", "-printf", "%p %s %T@\\n"}, base, runs);
  compare("name search (cmd_search_files)", ours,
          request_line("cmd_search_files", std::string("{") + scope + R"(,"query":"REPORT"})"),
          {"/usr/bin/find", r, "-maxdepth", "10", "-iname", "*report*", "-printf", "%p %s\\n"}, base, runs);
  compare("data-file scan (cmd_scan_data_files)", ours,
          request_line("cmd_scan_data_files", std::string("{") + scope + "}"),
          {"/usr/bin/find", r, "-maxdepth", "5", "-type", "f", "-iname", "*.csv", "-printf", "%p %s\\n"}, base, runs);
  compare("paged listing, 3 levels, 1st page", ours,
          request_line("cmd_list_dir_page", std::string("{") + scope + R"(,"path":)" + json_quoted(r) +
                                                R"(,"recursive":true,"maxDepth":3})"),
          {"/usr/bin/find", r, "-mindepth", "1", "-maxdepth", "3"}, base, runs);
  // What a fresh process costs before any walk: start-up, the folder store, one small answer written.
  compare("start-up alone (cmd_list_attached)", ours, request_line("cmd_list_attached", std::string("{") + scope + "}"),
          {"/usr/bin/find", (base / "data").string(), "-maxdepth", "0"}, base, runs);
  std::printf("load average after: %s\n", load_average().c_str());

  memory(
      ours,
      request_line("cmd_list_dir", std::string("{") + scope + R"(,"path":)" + json_quoted(r) + R"(,"recursive":true})"),
      12);
  std::filesystem::remove_all(base);
}
