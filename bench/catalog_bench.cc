// The local data catalog against plain DuckDB, side by side in one run:
//  - refreshing a generated folder of 20 CSV files (100,000 rows each) and 20 workbooks (20,000 rows x 10
//    columns each), next to a plain DuckDB read of the same CSV files;
//  - cmd_local_query over a 1,000,000-row CSV file, next to the same query run directly in DuckDB (target:
//    within 10%);
//  - the first cmd_local_query of a fresh process, next to a fresh process that opens DuckDB and runs the
//    same query over read_csv (target: within 1.2x). Each run is a process of its own, this program started
//    again with one of the switches below, which prints its seconds and the processor time it took;
//  - where the first query's time goes inside the chat's engine: opening it, registering the file, the query.
// Beside the wall-clock seconds, each table shows the processor seconds (user and system, all threads) at
// the median: on a machine shared with other work they vary less than the wall clock.
// The data is generated into a folder outside the repository (the first argument, or a temporary folder)
// and removed afterwards. Run it by hand: build/bench/catalog_bench [folder]
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "duckdb.h"
#include "local_data/catalog.h"
#include "local_data/catalog_commands.h"
#include "platform/headless_shell.h"
#include "platform/memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCsvFiles = 20;
constexpr int kCsvRows = 100'000;
constexpr int kWorkbooks = 20;
constexpr int kWorkbookRows = 20'000;
constexpr int kWorkbookColumns = 10;
constexpr int kBigCsvRows = 1'000'000;
constexpr int kQueryRuns = 21;
const char* const kQuery =
    "SELECT region, count(*) AS n, sum(amount) AS total, avg(price) AS mean FROM big GROUP BY region ORDER BY region";

constexpr int kFirstQueryRuns = 9;
constexpr std::string_view kFirstCatalogQuery = "--first-catalog-query";
constexpr std::string_view kFirstPlainQuery = "--first-plain-query";
constexpr std::string_view kFirstQuerySteps = "--first-query-steps";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor seconds of the whole process so far, user and system, every thread.
double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One run: wall-clock and processor seconds.
struct Spent {
  double wall = -1;
  double processor = -1;
};

template <class Work>
Spent spent_on(Work&& work) {
  auto start = Clock::now();
  double processor_start = processor_seconds();
  work();
  return {seconds_since(start), processor_seconds() - processor_start};
}

void write_csv(const fs::path& path, int rows) {
  std::ofstream out(path);
  out << "id,region,amount,price,day,note\n";
  for (int i = 0; i < rows; ++i) {
    out << i << ",region-" << i % 13 << ',' << (i * 7) % 1000 << ',' << (i % 997) * 0.25 << ",2024-01-" << 10 + i % 20
        << ",note " << i % 101 << '\n';
  }
}

void write_workbook(const fs::path& path) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Data");
  for (int c = 0; c < kWorkbookColumns; ++c) {
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), ("column " + std::to_string(c)).c_str(), nullptr);
  }
  for (int r = 1; r <= kWorkbookRows; ++r) {
    for (int c = 0; c < kWorkbookColumns; ++c) {
      auto row = static_cast<lxw_row_t>(r);
      auto col = static_cast<lxw_col_t>(c);
      if (c % 3 == 1) worksheet_write_string(sheet, row, col, ("item " + std::to_string(r % 50)).c_str(), nullptr);
      else
        worksheet_write_number(sheet, row, col, r * (c + 1) * 0.5, nullptr);
    }
  }
  workbook_close(book);
}

// A plain DuckDB database: with default settings, as a user would run one, or with the thread and memory
// limits that each chat's engine gets.
struct PlainDuckDB {
  duckdb_database db = nullptr;
  duckdb_connection connection = nullptr;
  explicit PlainDuckDB(bool chat_limits = false) {
    duckdb_config config;
    duckdb_create_config(&config);
    if (chat_limits) {
      unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, local_data::kEngineMaxThreads);
      duckdb_set_config(config, "threads", std::to_string(threads).c_str());
      duckdb_set_config(config, "memory_limit", std::string(local_data::kEngineMemoryLimit).c_str());
    }
    char* error = nullptr;
    duckdb_open_ext(nullptr, &db, config, &error);
    duckdb_destroy_config(&config);
    duckdb_connect(db, &connection);
  }
  ~PlainDuckDB() {
    duckdb_disconnect(&connection);
    duckdb_close(&db);
  }
  PlainDuckDB(const PlainDuckDB&) = delete;
  PlainDuckDB& operator=(const PlainDuckDB&) = delete;

  // Runs the statement and reads every value of its result.
  size_t run(const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(connection, sql.c_str(), &result) == DuckDBError) {
      std::fprintf(stderr, "plain DuckDB failed: %s\n", duckdb_result_error(&result));
      duckdb_destroy_result(&result);
      return 0;
    }
    size_t values = 0;
    for (;;) {
      duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
      if (!chunk) break;
      values += duckdb_data_chunk_get_size(chunk) * duckdb_data_chunk_get_column_count(chunk);
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    return values;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Runs {
  std::vector<Spent> runs;

  std::vector<double> of(double Spent::*field) const {
    std::vector<double> out;
    for (const auto& run : runs) out.push_back(run.*field);
    return out;
  }
  double fastest() const {
    auto walls = of(&Spent::wall);
    return *std::min_element(walls.begin(), walls.end());
  }
  double median_wall() const { return median(of(&Spent::wall)); }
  double median_processor() const { return median(of(&Spent::processor)); }
};

void print_heading(const std::string& title) {
  std::printf("\n%-58s %10s %10s %12s\n", title.c_str(), "fastest", "median", "CPU median");
}

void print_runs(const char* label, const Runs& runs) {
  std::printf("%-58s %10.3f %10.3f %12.3f\n", label, runs.fastest(), runs.median_wall(), runs.median_processor());
}

void bench_refresh(const fs::path& root) {
  fs::path folder = root / "refresh";
  fs::create_directories(folder);
  auto start = Clock::now();
  for (int i = 0; i < kCsvFiles; ++i) write_csv(folder / ("sales-" + std::to_string(i) + ".csv"), kCsvRows);
  for (int i = 0; i < kWorkbooks; ++i) write_workbook(folder / ("book-" + std::to_string(i) + ".xlsx"));
  std::printf("generated %d CSV files x %d rows and %d workbooks x %d rows x %d columns in %.1f s\n", kCsvFiles,
              kCsvRows, kWorkbooks, kWorkbookRows, kWorkbookColumns, seconds_since(start));

  auto store = local_files::folder_store::FolderStore::open(root / "store");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().sentence.c_str());
    return;
  }
  auto attached = (*store)->attach("bench", folder.string());
  local_data::ScopeCatalog catalog;
  start = Clock::now();
  auto refreshed = catalog.refresh({*attached}, root / "scratch", **store);
  double refresh_seconds = seconds_since(start);
  if (!refreshed) std::fprintf(stderr, "refresh failed: %s\n", refreshed.error().sentence.c_str());
  auto listing = catalog.catalog().value_or(local_data::Catalog{});
  start = Clock::now();
  (void)catalog.refresh({*attached}, root / "scratch", **store);
  double unchanged_seconds = seconds_since(start);

  PlainDuckDB plain;
  start = Clock::now();
  for (int i = 0; i < kCsvFiles; ++i) {
    plain.run("SELECT count(*) FROM read_csv('" + (folder / ("sales-" + std::to_string(i) + ".csv")).string() + "')");
  }
  double plain_seconds = seconds_since(start);

  std::printf("\n%-58s %10s\n", "refresh of the folder", "seconds");
  std::printf("%-58s %10.3f\n", "catalog refresh, first (20 CSV + 20 workbooks)", refresh_seconds);
  std::printf("%-58s %10.3f\n", "catalog refresh, nothing changed", unchanged_seconds);
  std::printf("%-58s %10.3f\n", "plain DuckDB: count(*) of read_csv over the 20 CSV files", plain_seconds);
  std::printf("tables listed: %zu, skipped: %zu\n", listing.tables.size(), listing.skipped.size());
}

// Sets the program up as it starts, with `folder` attached to the chat "bench" and its approvals automatic.
// The commands hold the services the catalog works with: keep them for as long as they are used.
std::shared_ptr<const app::Commands> set_up(platform::HeadlessShell& shell, const fs::path& root,
                                            const fs::path& folder) {
  app::SetupConfig config;
  config.dirs.data = root / "app-data";
  config.dirs.cache = root / "app-cache";
  std::shared_ptr<const app::Commands> commands;
  shell.run_on_main_and_wait([&] { commands = app::setup(shell, config); });
  auto store = commands->services().files.store;
  auto attached = (*store)->attach("bench", folder.string());
  (void)(*store)->set_approval("bench", attached->id, local_files::folder_store::ApprovalMode::automatic);
  return commands;
}

void run_query_command(const app::Commands& commands) {
  std::promise<util::Expected<local_data::QueryResult>> done;
  auto answer = done.get_future();
  const auto& services = commands.services().catalog;
  services.files.shell.runtime().spawn(
      [](const local_data::Services& services,
         std::promise<util::Expected<local_data::QueryResult>> done) -> platform::Task<void> {
        done.set_value(co_await local_data::cmd_local_query(services, "bench", kQuery, std::nullopt));
      }(services, std::move(done)));
  auto result = answer.get();
  if (!result) std::fprintf(stderr, "cmd_local_query failed: %s\n", result.error().sentence.c_str());
}

std::string plain_query(const fs::path& csv) {
  std::string query = kQuery;
  return query.replace(query.find("FROM big"), 8, "FROM read_csv('" + csv.string() + "')");
}

// One fresh process's first query, from the moment the program is set up (catalog) or from opening DuckDB
// (plain), to the last row read.
Spent first_query(std::string_view mode, const fs::path& root, const fs::path& csv) {
  if (mode == kFirstPlainQuery) {
    return spent_on([&] {
      PlainDuckDB plain(true);
      plain.run(plain_query(csv));
    });
  }
  platform::Runtime runtime(2, 4);
  platform::HeadlessShell shell(runtime, {});
  auto commands = set_up(shell, root, csv.parent_path());
  Spent spent = spent_on([&] { run_query_command(*commands); });
  runtime.stop();
  return spent;
}

// Runs this program again in `mode` and reads what it prints: wall-clock, then processor seconds.
Spent first_query_in_a_fresh_process(std::string_view mode, const fs::path& root, const fs::path& csv) {
  std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' " + std::string(mode) + " '" +
                        root.string() + "' '" + csv.string() + "'";
  FILE* child = ::popen(command.c_str(), "r");
  Spent spent;
  if (child) {
    if (std::fscanf(child, "%lf %lf", &spent.wall, &spent.processor) != 2) spent = {};
    ::pclose(child);
  }
  return spent;
}

// The engine's own steps of a first query in a fresh process, without the command around them: opening and
// locking down DuckDB, registering the file (detecting its dialect and columns), the query (statement checks,
// planning, the scan). Prints the seconds of each.
void first_query_steps(const fs::path& root, const fs::path& csv) {
  auto start = Clock::now();
  auto engine = local_data::Engine::open({csv.parent_path().string()}, root / "steps-scratch");
  double opened = seconds_since(start);
  start = Clock::now();
  auto registered = engine ? engine->register_file("big", csv, local_data::DataKind::Csv)
                           : util::Expected<std::vector<local_data::ColumnInfo>>(std::unexpected(engine.error()));
  double registering = seconds_since(start);
  start = Clock::now();
  auto answer = registered ? engine->query(kQuery, 50)
                           : util::Expected<local_data::QueryResult>(std::unexpected(registered.error()));
  double querying = seconds_since(start);
  if (!answer) std::fprintf(stderr, "the steps failed: %s\n", answer.error().sentence.c_str());
  std::printf("%.6f %.6f %.6f\n", opened, registering, querying);
}

void bench_first_query_steps(const fs::path& csv) {
  const char* names[] = {"open: DuckDB, lockdown, confinement", "register_file: dialect, view, columns",
                         "query: statement checks, planning, scan"};
  std::vector<double> steps[3];
  for (int i = 0; i < kFirstQueryRuns; ++i) {
    fs::path run_root = csv.parent_path().parent_path() / ("steps-" + std::to_string(i));
    fs::create_directories(run_root);
    std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' " + std::string(kFirstQuerySteps) +
                          " '" + run_root.string() + "' '" + csv.string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) continue;
    double seconds[3];
    if (std::fscanf(child, "%lf %lf %lf", &seconds[0], &seconds[1], &seconds[2]) == 3) {
      for (int s = 0; s < 3; ++s) steps[s].push_back(seconds[s]);
    }
    ::pclose(child);
  }
  if (steps[0].empty()) return;
  std::printf("\n%-58s %10s %10s\n", "where the engine's first query goes, seconds", "fastest", "median");
  for (int s = 0; s < 3; ++s) {
    std::printf("%-58s %10.3f %10.3f\n", names[s], *std::min_element(steps[s].begin(), steps[s].end()),
                median(steps[s]));
  }
}

void bench_first_query(const fs::path& csv) {
  Runs catalog_runs, plain_runs;
  for (int i = 0; i < kFirstQueryRuns; ++i) {
    fs::path run_root = csv.parent_path().parent_path() / ("first-" + std::to_string(i));
    fs::create_directories(run_root);
    catalog_runs.runs.push_back(first_query_in_a_fresh_process(kFirstCatalogQuery, run_root, csv));
    plain_runs.runs.push_back(first_query_in_a_fresh_process(kFirstPlainQuery, run_root, csv));
  }
  print_heading("first query of a fresh process (" + std::to_string(kFirstQueryRuns) + " runs), seconds");
  print_runs("cmd_local_query (engine, registration, query)", catalog_runs);
  print_runs("plain DuckDB, the chat's limits: open and query read_csv", plain_runs);
  std::printf("first cmd_local_query over plain DuckDB: %.2fx fastest, %.2fx median, %.2fx CPU median "
              "(goal: within 1.2x)\n",
              catalog_runs.fastest() / plain_runs.fastest(), catalog_runs.median_wall() / plain_runs.median_wall(),
              catalog_runs.median_processor() / plain_runs.median_processor());
}

void bench_query(const fs::path& root) {
  fs::path folder = root / "query";
  fs::create_directories(folder);
  fs::path csv = folder / "big.csv";
  write_csv(csv, kBigCsvRows);

  bench_first_query(csv);
  bench_first_query_steps(csv);

  platform::Runtime runtime(2, 4);
  platform::HeadlessShell shell(runtime, {});
  auto commands = set_up(shell, root, folder);
  auto run_command = [&] { run_query_command(*commands); };
  run_command();  // the first command opens the engine and registers the file

  PlainDuckDB plain, limited(true);
  for (auto* db : {&plain, &limited}) {
    db->run("CREATE VIEW big AS SELECT * FROM read_csv('" + csv.string() + "', sample_size = 20480)");
    db->run(kQuery);
  }

  Runs command_runs, plain_runs, limited_runs;
  for (int i = 0; i < kQueryRuns; ++i) {
    command_runs.runs.push_back(spent_on(run_command));
    plain_runs.runs.push_back(spent_on([&] { plain.run(kQuery); }));
    limited_runs.runs.push_back(spent_on([&] { limited.run(kQuery); }));
  }
  // A shared machine makes single runs vary by a factor of two or more: the fastest run shows the cost of
  // the work itself, the median what a user sees.
  print_heading("query over a 1,000,000-row CSV (" + std::to_string(kQueryRuns) + " runs), seconds");
  print_runs("cmd_local_query (approvals, refresh, query, JSON rows)", command_runs);
  print_runs("the same query directly in DuckDB, the chat's limits", limited_runs);
  print_runs("the same query directly in DuckDB, default settings", plain_runs);
  auto percent = [](double ours, double theirs) { return (ours / theirs - 1) * 100; };
  std::printf("overhead of cmd_local_query over DuckDB with the same limits: %+.1f%% fastest, %+.1f%% median, "
              "%+.1f%% CPU median (target: within 10%%)\n",
              percent(command_runs.fastest(), limited_runs.fastest()),
              percent(command_runs.median_wall(), limited_runs.median_wall()),
              percent(command_runs.median_processor(), limited_runs.median_processor()));
  runtime.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator is set up as the program sets it up at start-up, so the figures are the program's.
  platform::return_memory_of_finished_commands();
  if (argc == 4 && argv[1] == kFirstQuerySteps) {
    first_query_steps(argv[2], argv[3]);
    return 0;
  }
  if (argc == 4 && (argv[1] == kFirstCatalogQuery || argv[1] == kFirstPlainQuery)) {
    Spent spent = first_query(argv[1], argv[2], argv[3]);
    std::printf("%.6f %.6f\n", spent.wall, spent.processor);
    return 0;
  }
  fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("dalmet-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  bench_refresh(root);
  bench_query(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
