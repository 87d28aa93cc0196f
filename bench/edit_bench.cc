// The user's cell edit end to end through the command dispatcher, on a generated workbook of 10,000
// formulas that all depend on the edited cell (every result changes, so every result is stored again).
// Prints the time per edit of the whole command, then of each step alone on the same workbook: reading the
// package, the patch, the recalculation with the caching of results, writing the package, the history
// record and the replacement; the machine's load average before and after. Where LibreOffice and
// its Python bridge are installed, the same change and recalculation done headless by LibreOffice follows.
//
//   edit_bench [EDITS]     (default 10)
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "local_edit/calc.h"
#include "local_edit/history.h"
#include "local_edit/workbook_file.h"
#include "local_edit/xlsx_patch.h"
#include "local_files/access.h"
#include "package/zip_package.h"
#include "platform/headless_shell.h"
#include "platform/memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets the number of rows in columns A and B, and the count printed in the header.
constexpr int kFormulas = 10'000;

// Keeps the fraction of a millisecond, and reads a steady clock so that a change of the system
// time can't distort a figure.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Column A holds 1 to 10,000 and column B the formulas. Row index 9 gives B10 "=A10*$C$1+2" (9 % 7
// = 2), which is 12 while C1 is 1 and 22 once it is 2. As no A cell is zero, a new value in C1
// changes every result.
void make_workbook(const fs::path& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Data");
  worksheet_write_number(sheet, 0, 2, 1.0, nullptr);  // C1, the cell every formula depends on
  for (int row = 0; row < kFormulas; ++row) {
    worksheet_write_number(sheet, static_cast<lxw_row_t>(row), 0, row + 1, nullptr);
    std::string formula = "=A" + std::to_string(row + 1) + "*$C$1+" + std::to_string(row % 7);
    worksheet_write_formula(sheet, static_cast<lxw_row_t>(row), 1, formula.c_str(), nullptr);
  }
  // The file is written only here; the call also frees the book and its sheet.
  workbook_close(book);
}

// Reads to the end of the stream instead of asking for a size, as files in /proc report a size of
// 0. A file that can't be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Must not be called on the shell's main thread: it blocks until the reply, and the dispatch that
// leads to the reply runs there. The wait also keeps `done` and `commands` alive for the lambda,
// which holds them by reference. The promise takes one answer; a second would throw.
app::Outcome dispatch_and_wait(platform::HeadlessShell& shell, const app::Commands& commands, std::string command,
                               nlohmann::json args) {
  std::promise<app::Outcome> done;
  auto answer = done.get_future();
  shell.run_on_main([&commands, command, args, &done]() mutable {
    commands.dispatch(
        {command, std::move(args), app::Reply([&done](app::Outcome o) { done.set_value(std::move(o)); })});
  });
  return answer.get();
}

// Needs `times` of at least 1, as it divides by it. Whatever the step does besides the work under
// test, such as copying its input, counts in the average.
template <class F>
double average_ms(int times, F&& step) {
  auto start = Clock::now();
  for (int i = 0; i < times; ++i) step(i);
  return ms_since(start) / times;
}

void print_load(const char* when) {
  std::string load = slurp("/proc/loadavg");
  // Cuts at the third space: "0.42 0.37 0.30 2/811 12345" has spaces at 4, 9 and 14, so 14
  // characters stay. With fewer spaces, `npos + 1` wraps to 0, the search ends in `npos`, and the
  // text is left whole.
  if (const auto space = load.find(' ', load.find(' ', load.find(' ') + 1) + 1); space != std::string::npos)
    load.resize(space);
  std::printf("load average %s: %s\n", when, load.c_str());
}

// The script's output is held back until its exit status is known, so a run that fails halfway
// prints no figures. A missing Python ends here too, as the shell then exits with a nonzero
// status.
void libreoffice_peer(const fs::path& workbook, int edits) {
  const fs::path script = fs::path(DALMET_SOURCE_DIR) / "bench" / "edit_peer_recalc.py";
  std::string command = "/usr/bin/python3 '" + script.string() + "' '" +
                        (workbook.parent_path() / "lo-profile").string() + "' '" + workbook.string() + "' " +
                        std::to_string(edits) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return;
  char line[512];
  std::string out;
  while (std::fgets(line, sizeof line, pipe)) out += line;
  int status = ::pclose(pipe);
  if (status != 0 || out.empty()) {
    std::printf("LibreOffice: not available here, no peer figures\n");
    return;
  }
  std::printf("%s", out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator is set up as the program sets it up at start-up, so the figures are the program's.
  platform::return_memory_of_finished_commands();
  // Text that isn't a number counts as 0 and is raised to 1, so "edit_bench abc" makes one edit,
  // not ten.
  const int edits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path root = fs::temp_directory_path() / ("dalmet-edit-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "books");
  const fs::path book = root / "books" / "Formulas.xlsx";
  make_workbook(book);
  // Taken before the edits, because the command rewrites the workbook in place; LibreOffice later
  // starts from these bytes.
  const std::string original = slurp(book);

  platform::Runtime runtime(4, 4);
  platform::HeadlessShell shell(runtime, {});
  app::SetupConfig config;
  config.dirs.data = root / "app-data";
  config.dirs.cache = root / "app-cache";
  std::shared_ptr<const app::Commands> commands;
  // Waits, so that `commands` is set before the next line reads it.
  shell.run_on_main_and_wait([&] { commands = app::setup(shell, config); });
  auto store = commands->services().files.store.value();
  // The scope "bench" has to match the one in each request below. Nothing here answers an approval
  // question, so the mode is set before the first edit.
  auto attached = store->attach("bench", (root / "books").string()).value();
  (void)store->set_approval("bench", attached.id, local_files::folder_store::ApprovalMode::automatic);

  print_load("before");
  std::printf("workbook: %d formulas, %zu bytes; %d edits of C1, each changing every result\n", kFormulas,
              original.size(), edits);

  std::size_t shown = 0;
  // C1 starts at 1 and gets 2, 3 and so on (11 at the tenth edit), so no edit repeats the value
  // before it.
  double command_ms = average_ms(edits, [&](int i) {
    auto outcome = dispatch_and_wait(
        shell, *commands, "cmd_user_edit_cells",
        {{"scope", "bench"}, {"path", book.string()}, {"edits", {{{"cell", "C1"}, {"value", i + 2}}}}});
    if (auto* failure = std::get_if<app::Failure>(&outcome)) {
      std::fprintf(stderr, "edit failed: %s\n", failure->sentence.c_str());
      std::exit(1);
    }
    shown = std::get<nlohmann::ordered_json>(outcome)["shown"].size();
  });
  std::printf("%-52s %10.1f ms  (%zu cells shown)\n", "cmd_user_edit_cells through the dispatcher", command_ms, shown);

  // Each step alone, on the package the command would have in hand.
  const std::string bytes = slurp(book);
  // C1 as row 1, column 3, counted from 1, where libxlsxwriter counts from 0.
  std::vector<local_edit::CellEdit> change = {{1, 3, {local_edit::NewValue::Number{99}}}};
  std::optional<package::ZipPackage> workbook;
  double open_ms = average_ms(
      edits, [&](int) { workbook = package::ZipPackage::open_owned(bytes, package::Checks::rewriting).value(); });
  local_edit::xlsx_patch::PartChanges patched;
  double patch_ms = average_ms(
      edits, [&](int) { patched = local_edit::xlsx_patch::patch_package(*workbook, "Data", change).value(); });
  std::optional<local_edit::Calculated> calculated;
  local_edit::xlsx_patch::PartChanges with_results;
  double calc_ms = average_ms(edits, [&](int) {
    // Starts each round from the patch without results, as the next call adds them to
    // `with_results`. The copy is part of the measured time.
    with_results = patched;
    calculated = local_edit::add_results(*workbook, with_results, "Data", change);
  });
  std::string cached;
  double write_ms = average_ms(edits, [&](int) {
    cached = local_edit::xlsx_patch::write_zip(*workbook, workbook->source_size(), with_results.replacements,
                                               with_results.removals)
                 .value();
  });
  auto history = local_edit::history::History(root / "bench-history", std::string(local_edit::history::kKeyBytes, 'k'));
  // `bytes` is the file before the change and `cached` the one after it.
  double history_ms = average_ms(edits, [&](int) {
    (void)history.record("bench", book.string(), local_edit::history::EditKind::changed, bytes, cached).value();
  });
  // Validated once, outside the timing, and reused by each replacement.
  auto access = local_files::folder_store::validate_access(*store, "bench", book.string()).value();
  double replace_ms = average_ms(
      edits, [&](int) { (void)local_edit::history::replace_atomically(access, book.string(), cached).value(); });

  // The indented steps are timed outside the dispatcher and with another value, so they need not
  // add up to the command's time.
  std::printf("%-52s %10.1f ms\n", "  reading the package", open_ms);
  std::printf("%-52s %10.1f ms\n", "  patch (cells written into the sheet)", patch_ms);
  std::printf("%-52s %10.1f ms  (%zu results changed)\n", "  recalculation and caching the results", calc_ms,
              calculated->shown.size());
  std::printf("%-52s %10.1f ms\n", "  writing the package", write_ms);
  std::printf("%-52s %10.1f ms\n", "  history record with the earlier copy", history_ms);
  std::printf("%-52s %10.1f ms\n", "  replacement (write beside, sync, rename, sync)", replace_ms);

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // LibreOffice opens it.
  std::ofstream(root / "peer.xlsx", std::ios::binary) << original;
  libreoffice_peer(root / "peer.xlsx", edits);
  print_load("after");
  shell.run_on_main_and_wait([] {});
  runtime.stop();
  // Comes after the runtime has stopped, as the program's data and cache lie under this folder.
  fs::remove_all(root);
  return 0;
}
