// Listing, name search, data-file scan and the first page of a paged listing over a generated tree of
// 100,000 files, each as the user waits for it: a fresh dalmet-invoke that answers one command and writes
// the answer's line to a file, beside `find` writing the same entries to a file, as a user would run it.
// Each round runs every side once, the order turning by one each round, so that every side meets the same
// load. Prints min and median of the wall time and of the CPU time (which a loaded machine inflates less),
// the ratio of the medians to find's, the goal where there is one, and the load average around each
// operation. Other builds given with --beside answer in the same rounds; their answers are compared with
// ours byte for byte.
// Then the resident memory of one long-lived process that lists the tree twelve times, at rest after the
// first listing and after the twelfth.
//   listing_bench [--rounds N] [--keep DIR] [--beside OTHER_DALMET_INVOKE]...
// With --keep the tree is generated in DIR once and reused.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/invoke_session.h"
#include "bench/peer_timing.h"
#include "local_files/folder_store.h"
#include "util/json_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kSubfolders = 10;
constexpr int kFilesPerSubfolder = 100;  // 100 x 10 x 100 = 100,000 files
constexpr int kListings = 12;            // for the memory of one process
constexpr double kMemoryGoal = 1.3;      // after the twelfth listing, at most this times after the first

void make_tree(const fs::path& root) {
  if (fs::exists(root / ".done")) return;
  fs::remove_all(root);
  for (int f = 0; f < kFolders; ++f) {
    for (int s = 0; s < kSubfolders; ++s) {
      auto folder = root / ("project-" + std::to_string(f)) / ("part-" + std::to_string(s));
      fs::create_directories(folder);
      for (int n = 0; n < kFilesPerSubfolder; ++n) {
        const char* kind = n % 10 == 0 ? ".csv" : (n % 3 == 0 ? ".Report.txt" : ".txt");
        std::ofstream(folder / ("file-" + std::to_string(n) + kind)) << n;
      }
    }
  }
  std::ofstream(root / ".done") << "";
}

std::string json_quoted(const std::string& text) {
  std::string out;
  util::append_json_string(out, text);
  return out;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Side {
  std::string name;
  std::optional<std::string> invoke;  // none for find
  std::vector<double> wall, cpu;
};

struct Operation {
  const char* what;
  std::string command;
  std::string args;
  std::vector<std::string> find;
  std::optional<double> goal;  // ours / find, medians of the wall time
};

// One operation: every side once a round, the answers written to files under `work`.
void compare(const Operation& op, std::vector<Side> sides, const fs::path& base, int rounds) {
  const auto request = base / "request.jsonl";
  std::ofstream(request) << bench::request_line(1, op.command, op.args);
  auto output = [&](const Side& side) { return base / ("answer-" + side.name + ".txt"); };
  const auto load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t n = 0; n < sides.size(); ++n) {
      auto& side = sides[(n + static_cast<std::size_t>(round)) % sides.size()];
      auto took = side.invoke ? bench::run_measured(bench::invoke_command(*side.invoke, base), request, output(side))
                              : bench::run_measured(op.find, "/dev/null", output(side));
      side.wall.push_back(took.wall);
      side.cpu.push_back(took.cpu);
    }
  }
  const auto& ours = sides.front();
  const auto& peer = sides.back();
  const auto our_answer = read_whole(output(ours));
  if (!our_answer.starts_with(R"({"id":1,"ok":)")) {
    std::fprintf(stderr, "%s: no answer: %.300s\n", op.what, our_answer.c_str());
    std::exit(1);
  }
  const auto found = read_whole(output(peer));
  std::printf("\n%s: answer %.1f MB, find %zu lines; load average before %s, after %s\n", op.what,
              static_cast<double>(our_answer.size()) / 1e6, static_cast<std::size_t>(std::ranges::count(found, '\n')),
              load_before.c_str(), bench::load_average().c_str());
  std::printf("  %-34s %9s %9s %9s %9s %12s %10s\n", "", "min s", "median s", "cpu min", "cpu median", "/ find",
              "cpu / find");
  for (const auto& side : sides) {
    auto wall = bench::figures(side.wall), cpu = bench::figures(side.cpu);
    std::printf("  %-34s %9.3f %9.3f %9.3f %9.3f", side.name.c_str(), wall.min, wall.median, cpu.min, cpu.median);
    if (&side != &peer) {
      std::printf(" %11.2fx %9.2fx", wall.median / bench::figures(peer.wall).median,
                  cpu.median / bench::figures(peer.cpu).median);
      if (&side != &ours)
        std::printf("  answer %s ours", read_whole(output(side)) == our_answer ? "same as" : "DIFFERS from");
    }
    std::printf("\n");
  }
  if (op.goal) {
    double ratio = bench::figures(ours.wall).median / bench::figures(peer.wall).median;
    std::printf("  ours / find %.2fx (goal at most %.2fx: %s)\n", ratio, *op.goal,
                ratio <= *op.goal ? "met" : "NOT met");
  }
}

// One process answering the listing twelve times in turn: its resident memory after the first and after the
// last.
void memory(const Side& side, const fs::path& base, const std::string& args) {
  bench::InvokeSession session(bench::invoke_command(*side.invoke, base));
  std::vector<double> resident;
  for (int i = 0; i < kListings; ++i) {
    auto answer = session.answer(session.send("cmd_list_dir", args, true).first);
    if (!answer.text.starts_with(R"({"id":)" + std::to_string(i + 1) + R"(,"ok":)")) {
      std::fprintf(stderr, "memory: no answer to listing %d: %.300s\n", i + 1, answer.text.c_str());
      std::exit(1);
    }
    // Read once the process is at rest: the answer's text is freed only after its last byte is written,
    // and what the command freed is handed back on another thread just after.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    resident.push_back(session.resident_megabytes());
  }
  session.finish();
  double ratio = resident.back() / resident.front();
  std::printf(
      "  %-34s after the 1st %.0f MB, after the %dth %.0f MB: %.2fx (goal at most %.1fx: %s); largest %.0f MB\n",
      side.name.c_str(), resident.front(), kListings, resident.back(), ratio, kMemoryGoal,
      ratio <= kMemoryGoal ? "met" : "NOT met", *std::ranges::max_element(resident));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto options = bench::parse_round_options(argc, argv, 7);
  const fs::path base =
      options.keep ? *options.keep : fs::temp_directory_path() / ("dalmet-listing-bench-" + std::to_string(::getpid()));
  const auto root = base / "tree";
  std::printf("%d files under %s\n", kFolders * kSubfolders * kFilesPerSubfolder, root.c_str());
  make_tree(root);
  // The folder is attached the way the program keeps it, so that each process only answers its command.
  fs::remove_all(base / "data");
  fs::remove_all(base / "cache");
  local_files::folder_store::FolderStore::open(base / "data").value()->attach("bench", root.string()).value();

  std::vector<Side> sides{{"ours", DALMET_INVOKE, {}, {}}};
  for (const auto& other : options.beside) sides.push_back({fs::path(other).filename().string(), other, {}, {}});
  sides.push_back({"find", std::nullopt, {}, {}});
  std::printf("%d rounds; load average %s\n", options.rounds, bench::load_average().c_str());

  // The file system's cache is warmed once, so that every side reads from memory.
  bench::run({"/usr/bin/find", root.string()});
  const std::string scope = R"({"scope":"bench")";
  const std::string listing = scope + R"(,"path":)" + json_quoted(root.string()) + R"(,"recursive":true})";
  const Operation operations[] = {
      {"recursive listing (cmd_list_dir)",
       "cmd_list_dir",
       listing,
       {"/usr/bin/find", root.string(), "-maxdepth", "10", "-printf", "%p %s %T@\\n"},
       1.15},
      {"name search (cmd_search_files)",
       "cmd_search_files",
       scope + R"(,"query":"REPORT"})",
       {"/usr/bin/find", root.string(), "-maxdepth", "10", "-iname", "*report*", "-printf", "%p %s\\n"},
       1.2},
      {"paged listing, 3 levels, 1st page (cmd_list_dir_page)",
       "cmd_list_dir_page",
       scope + R"(,"path":)" + json_quoted(root.string()) + R"(,"recursive":true,"maxDepth":3})",
       {"/usr/bin/find", root.string(), "-mindepth", "1", "-maxdepth", "3"},
       1.2},
      {"data-file scan (cmd_scan_data_files)",
       "cmd_scan_data_files",
       scope + "}",
       {"/usr/bin/find", root.string(), "-maxdepth", "5", "-type", "f", "-iname", "*.csv", "-printf", "%p %s\\n"},
       std::nullopt},
      // What a fresh process costs before any walk: start-up, the folder store, one small answer written.
      {"start-up alone (cmd_list_attached)",
       "cmd_list_attached",
       scope + "}",
       {"/usr/bin/find", (base / "data").string(), "-maxdepth", "0"},
       std::nullopt},
  };
  for (const auto& op : operations) compare(op, sides, base, options.rounds);

  std::printf("\nresident memory of one process listing the tree %d times; load average %s\n", kListings,
              bench::load_average().c_str());
  for (const auto& side : sides) {
    if (side.invoke) memory(side, base, listing);
  }
  if (!options.keep) fs::remove_all(base);
}
