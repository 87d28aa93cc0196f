#include "local_data/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "duckdb.h"
#include "local_data/bounded_functions.h"
#include "local_data/duckdb_library.h"
#include "local_data/duckdb_opens.h"
#include "local_data/raw_sheet.h"
#include "platform/confine.h"
#include "platform/fd.h"
#include "util/error.h"
#include "util/text.h"

namespace local_data {

// The engine alone tells an interrupt which connection runs its query's statement.
struct QueryInterruptAccess {
  // Null when the statement has ended. False when the query was interrupted before it could start.
  static bool set_running(QueryInterrupt& interrupt, duckdb_connection connection) {
    util::Lock lock(interrupt.mutex_);
    if (connection && interrupt.interrupted_) return false;
    interrupt.running_on_ = connection;
    return true;
  }
};

namespace {

using engine::quote_identifier;

using engine::quote_literal;
using util::ErrorKind;

// The kind of a failed statement, from DuckDB's own class of the error: what the statement's text gets
// wrong, what it names that is not there, what the lockdown refuses, what goes over the memory budget.
ErrorKind kind_of(duckdb_error_type type) {
  switch (type) {
    case DUCKDB_ERROR_CATALOG: return ErrorKind::not_found;
    case DUCKDB_ERROR_PERMISSION: return ErrorKind::denied;
    case DUCKDB_ERROR_INTERRUPT: return ErrorKind::cancelled;
    case DUCKDB_ERROR_OUT_OF_MEMORY: return ErrorKind::too_large;
    case DUCKDB_ERROR_IO:
    case DUCKDB_ERROR_NETWORK:
    case DUCKDB_ERROR_HTTP:
    case DUCKDB_ERROR_FATAL:
    case DUCKDB_ERROR_INTERNAL:
    case DUCKDB_ERROR_INVALID:
    case DUCKDB_ERROR_SERIALIZATION:
    case DUCKDB_ERROR_TRANSACTION:
    case DUCKDB_ERROR_SCHEDULER:
    case DUCKDB_ERROR_CONNECTION: return ErrorKind::io;
    default: return ErrorKind::invalid_argument;  // parser, binder, conversion and the like
  }
}

// DuckDB's error, or the sentence for a file it was not let open.
util::Error duckdb_failure(ErrorKind kind, const char* text) {
  if (!text) return util::Error(kind, "DuckDB gave no reason");
  if (auto refused = duckdb_opens::refusal_in(text))
    return util::Error(ErrorKind::invalid_argument, std::move(*refused));
  return util::Error(kind, text);
}

util::Error result_failure(duckdb_result& result) {
  return duckdb_failure(kind_of(duckdb_result_error_type(&result)), duckdb_result_error(&result));
}

// A statement that fails before it runs (while it is parsed, bound or planned) comes back from DuckDB as a
// message alone: its class is only the label that leads the message, "Catalog Error: Table with name ...".
// The classes that make a kind other than invalid argument are read from that label; the label is always
// DuckDB's own, whatever the statement says.
util::Error unprepared(const char* message) {
  static constexpr std::pair<std::string_view, duckdb_error_type> kLabels[] = {
      {"Catalog", DUCKDB_ERROR_CATALOG},       {"IO", DUCKDB_ERROR_IO},
      {"Permission", DUCKDB_ERROR_PERMISSION}, {"Out of Memory", DUCKDB_ERROR_OUT_OF_MEMORY},
      {"INTERRUPT", DUCKDB_ERROR_INTERRUPT},
  };
  std::string text = message ? message : "the statement could not be prepared";
  if (auto refused = duckdb_opens::refusal_in(text))
    return util::Error(ErrorKind::invalid_argument, std::move(*refused));
  const std::string_view view = text;
  for (auto [label, type] : kLabels) {
    if (view.starts_with(label) && view.substr(label.size()).starts_with(" Error: ")) {
      return util::Error(kind_of(type), std::move(text));
    }
  }
  return util::Error(ErrorKind::invalid_argument, std::move(text));
}

util::Error stopped_query() { return util::Error(ErrorKind::cancelled, std::string(kQueryStopped)); }

// Points the interrupt at the connection for as long as a query's steps run, planning included: DuckDB
// checks for an interrupt while it binds and folds constants too, not only while it executes.
class RunningQuery {
 public:
  RunningQuery(QueryInterrupt* interrupt, duckdb_connection connection) : interrupt_(interrupt) {
    started_ = !interrupt_ || QueryInterruptAccess::set_running(*interrupt_, connection);
  }
  ~RunningQuery() {
    if (interrupt_ && started_) QueryInterruptAccess::set_running(*interrupt_, nullptr);
  }
  RunningQuery(const RunningQuery&) = delete;
  RunningQuery& operator=(const RunningQuery&) = delete;
  bool started() const { return started_; }

 private:
  QueryInterrupt* interrupt_;
  bool started_ = false;
};

struct ResultHandle {
  duckdb_result result{};
  bool filled = false;
  ResultHandle() = default;
  ResultHandle(const ResultHandle&) = delete;
  ResultHandle& operator=(const ResultHandle&) = delete;
  ~ResultHandle() {
    if (filled) duckdb_destroy_result(&result);
  }
};

// Owns one DuckDB handle and destroys it with the given function.
template <class Handle, auto Destroy>
struct Owned {
  Handle handle = nullptr;
  Owned() = default;
  explicit Owned(Handle h) : handle(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (handle) Destroy(&handle);
  }
};
using Prepared = Owned<duckdb_prepared_statement, duckdb_destroy_prepare>;
using Pending = Owned<duckdb_pending_result, duckdb_destroy_pending>;
using Extracted = Owned<duckdb_extracted_statements, duckdb_destroy_extracted>;
using Chunk = Owned<duckdb_data_chunk, duckdb_destroy_data_chunk>;
using Config = Owned<duckdb_config, duckdb_destroy_config>;

struct Appender {
  duckdb_appender appender = nullptr;
  Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() {
    if (appender) duckdb_appender_destroy(&appender);
  }
  std::string error() const {
    const char* text = duckdb_appender_error(appender);
    return text ? text : "unknown appender error";
  }
};

// Runs a prepared statement to its end. While it runs, the interrupt can reach it; DuckDB clears a pending
// interrupt when a statement is set up, so the interrupt's own mark is checked once the statement is set
// up and before it runs.
Result<void> execute(duckdb_connection connection, Prepared& prepared, ResultHandle& out,
                     QueryInterrupt* interrupt = nullptr) {
  Pending pending;
  if (duckdb_pending_prepared(prepared.handle, &pending.handle) == DuckDBError) {
    const char* error = duckdb_pending_error(pending.handle);
    return std::unexpected(unprepared(error ? error : "cannot start the statement"));
  }
  if (interrupt && interrupt->interrupted()) {
    // Setting the statement up already started its work on DuckDB's threads: stop that too.
    duckdb_interrupt(connection);
    return std::unexpected(stopped_query());
  }
  auto state = duckdb_execute_pending(pending.handle, &out.result);
  out.filled = true;
  if (state == DuckDBError) return std::unexpected(result_failure(out.result));
  return {};
}

// Prepares one statement of our own making and runs it to its end.
Result<void> run(duckdb_connection connection, const std::string& sql, ResultHandle& out,
                 QueryInterrupt* interrupt = nullptr) {
  Prepared prepared;
  if (duckdb_prepare(connection, sql.c_str(), &prepared.handle) == DuckDBError) {
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  if (interrupt && interrupt->interrupted()) return std::unexpected(stopped_query());
  return execute(connection, prepared, out, interrupt);
}

// Prepares text that holds one statement of the user's, which DuckDB may expand into several: a PIVOT without
// an IN list first creates a type for the values it turns into columns. Only such expansions run, never a
// second statement of the user's (the caller compared the counts): every statement before the last one
// must be DuckDB's own CREATE, and runs here. The last statement is left prepared in `last`.
Result<void> prepare_expanded(duckdb_connection connection, const std::string& sql, Prepared& last,
                              QueryInterrupt* interrupt) {
  Extracted extracted;
  idx_t count = duckdb_extract_statements(connection, sql.c_str(), &extracted.handle);
  if (count == 0) {
    const char* error = duckdb_extract_statements_error(extracted.handle);
    return util::fail(ErrorKind::invalid_argument, error ? error : "the statement does not parse");
  }
  for (idx_t i = 0; i < count; ++i) {
    Prepared prepared;
    if (duckdb_prepare_extracted_statement(connection, extracted.handle, i, &prepared.handle) == DuckDBError) {
      return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
    }
    if (interrupt && interrupt->interrupted()) return std::unexpected(stopped_query());
    if (i + 1 == count) {
      std::swap(last.handle, prepared.handle);
      return {};
    }
    if (duckdb_prepared_statement_type(prepared.handle) != DUCKDB_STATEMENT_TYPE_CREATE) {
      return util::fail(ErrorKind::invalid_argument, std::string(kOneStatementOnly));
    }
    ResultHandle step;
    if (auto done = execute(connection, prepared, step, interrupt); !done) return done;
  }
  return {};
}

// Runs such text to its end; the last statement's result is left in `out`.
Result<void> run_expanded(duckdb_connection connection, const std::string& sql, ResultHandle& out,
                          QueryInterrupt* interrupt) {
  Prepared last;
  if (auto prepared = prepare_expanded(connection, sql, last, interrupt); !prepared) return prepared;
  return execute(connection, last, out, interrupt);
}

// DuckDB's name of a type, as its DESCRIBE writes it, for the types whose name follows from the type alone;
// none for the others (lists, structs, enums, a type under another name such as JSON...).
std::optional<std::string> type_name(duckdb_logical_type type) {
  if (char* alias = duckdb_logical_type_get_alias(type)) {
    duckdb_free(alias);
    return std::nullopt;
  }
  switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_DECIMAL:
      return "DECIMAL(" + std::to_string(duckdb_decimal_width(type)) + "," +
             std::to_string(duckdb_decimal_scale(type)) + ")";
    default: return std::nullopt;
  }
}

// The result columns of a prepared statement, named and typed as DESCRIBE would write them; none when a
// type's name does not follow from the type alone.
std::optional<std::vector<ColumnInfo>> prepared_columns(duckdb_prepared_statement prepared) {
  std::vector<ColumnInfo> columns;
  idx_t count = duckdb_prepared_statement_column_count(prepared);
  for (idx_t c = 0; c < count; ++c) {
    duckdb_logical_type type = duckdb_prepared_statement_column_logical_type(prepared, c);
    auto name = type_name(type);
    duckdb_destroy_logical_type(&type);
    // DuckDB hands out a copy of the name for the caller to free.
    std::unique_ptr<char, decltype(&duckdb_free)> column(
        const_cast<char*>(duckdb_prepared_statement_column_name(prepared, c)), &duckdb_free);
    if (!name || !column) return std::nullopt;
    columns.push_back({util::to_valid_utf8(column.get()), std::move(*name)});
  }
  return columns;
}

// The text of a VARCHAR value as DuckDB holds it.
std::string text_at(duckdb_vector vector, idx_t row) {
  auto text = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector))[row];
  return std::string(duckdb_string_t_data(&text), duckdb_string_t_length(text));
}

bool is_null_at(duckdb_vector vector, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  return validity && !duckdb_validity_row_is_valid(validity, row);
}

// The column names and types of a DESCRIBE result, whole: names and types are not values to shorten.
Result<std::vector<ColumnInfo>> described_columns(ResultHandle& result) {
  std::vector<ColumnInfo> columns;
  for (;;) {
    Chunk chunk(duckdb_fetch_chunk(result.result));
    if (!chunk.handle) break;
    idx_t size = duckdb_data_chunk_get_size(chunk.handle);
    if (size == 0) break;
    auto* names = duckdb_data_chunk_get_vector(chunk.handle, 0);
    auto* types = duckdb_data_chunk_get_vector(chunk.handle, 1);
    for (idx_t row = 0; row < size; ++row) {
      if (is_null_at(names, row) || is_null_at(types, row)) {
        return util::fail(ErrorKind::io, "DESCRIBE gave no column name or type");
      }
      columns.push_back({util::to_valid_utf8(text_at(names, row)), util::to_valid_utf8(text_at(types, row))});
    }
  }
  return columns;
}

int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string_view column_type(excel::ColumnKind kind) {
  switch (kind) {
    case excel::ColumnKind::Int: return "BIGINT";
    case excel::ColumnKind::Float: return "DOUBLE";
    case excel::ColumnKind::Bool: return "BOOLEAN";
    case excel::ColumnKind::Date: return "DATE";
    case excel::ColumnKind::DateTime: return "TIMESTAMP";
    case excel::ColumnKind::Text: return "VARCHAR";
  }
  return "VARCHAR";
}

// DuckDB's CSV reader reads through buffers of 32 MB by default: a scan of a file of a few dozen megabytes
// then runs on one or two threads, and a fresh buffer is fresh memory the system has to hand over page by
// page. Buffers the size of its longest line (2,000,000 bytes, which a buffer's size also sets) share the
// scan among every thread and are used again, while the same lines are read and the same ones refused.
constexpr std::string_view kCsvBuffers = ", buffer_size = 2000000";

std::string reader_call(const std::filesystem::path& path, DataKind kind) {
  std::string p = quote_literal(engine::literal_glob(util::to_valid_utf8(path.native())));
  switch (kind) {
    case DataKind::Csv: return "read_csv(" + p + ", sample_size = 20480" + std::string(kCsvBuffers) + ")";
    case DataKind::Tsv:
      return "read_csv(" + p + ", delim = '\\t', sample_size = 20480" + std::string(kCsvBuffers) + ")";
    case DataKind::Parquet: return "read_parquet(" + p + ")";
    case DataKind::Json: return "read_json_auto(" + p + ")";
    case DataKind::Spreadsheet: break;
  }
  return {};
}

std::string clean_query(std::string_view sql) {
  std::string_view text = excel::trim_white_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(excel::trim_white_space(text));
}

}  // namespace

// ---- QueryInterrupt

void QueryInterrupt::interrupt() {
  util::Lock lock(mutex_);
  interrupted_ = true;
  if (running_on_) duckdb_interrupt(running_on_);
}

bool QueryInterrupt::interrupted() {
  util::Lock lock(mutex_);
  return interrupted_;
}

// ---- records

nlohmann::ordered_json ColumnInfo::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["type"] = type;
  return j;
}

nlohmann::ordered_json QueryResult::to_json() const {
  nlohmann::ordered_json j;
  auto cols = nlohmann::ordered_json::array();
  for (const auto& c : columns) cols.push_back(c.to_json());
  j["columns"] = std::move(cols);
  auto out_rows = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    auto r = nlohmann::ordered_json::array();
    for (const auto& v : row) r.push_back(v);
    out_rows.push_back(std::move(r));
  }
  j["rows"] = std::move(out_rows);
  j["totalRows"] = total_rows;
  j["truncated"] = truncated;
  return j;
}

// ---- Engine

void Engine::CloseDatabase::operator()(_duckdb_database* db) const {
  duckdb_database handle = db;
  duckdb_close(&handle);
}

void Engine::CloseConnection::operator()(_duckdb_connection* connection) const {
  duckdb_connection handle = connection;
  duckdb_disconnect(&handle);
}

Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

class Engine::Thread {
 public:
  Thread() : thread_([this] { loop(); }) {}
  ~Thread() {
    {
      util::Lock lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  bool here() const { return std::this_thread::get_id() == thread_.get_id(); }
  void post(std::function<void()> job) {
    {
      util::Lock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    util::Lock lock(mutex_);
    for (;;) {
      ready_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  util::Mutex mutex_;
  util::CondVar ready_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts working as soon as it exists
};

void Engine::StopThread::operator()(Thread* thread) const { delete thread; }

template <class Work>
auto Engine::on_thread(Work&& work) -> decltype(work()) {
  using Answer = decltype(work());
  if (!thread_ || thread_->here()) return work();
  std::packaged_task<Answer()> task([&work]() -> Answer { return work(); });
  auto answer = task.get_future();
  thread_->post([&task] { task(); });
  return answer.get();
}

Result<Engine> Engine::open(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                            std::span<const int> root_dirs,
                            std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out) {
  Engine engine;
  engine.thread_.reset(new Thread);
  if (auto opened = engine.on_thread([&] { return engine.open_here(roots, scratch, root_dirs, keep_out); }); !opened) {
    return std::unexpected(opened.error());
  }
  return engine;
}

Result<void> Engine::open_here(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                               std::span<const int> root_dirs,
                               std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out) {
  // The scratch folder holds what DuckDB spills of the chat's data: only the user may enter it.
  // Something else already standing where it goes (a file, a link) is not taken over, nor its mode changed.
  std::error_code error;
  std::filesystem::create_directories(scratch.parent_path(), error);
  if (!error && ::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
  }
  struct stat info {};
  if (!error && ::lstat(scratch.c_str(), &info) != 0) error = std::error_code(errno, std::generic_category());
  if (!error && !S_ISDIR(info.st_mode)) error = std::make_error_code(std::errc::not_a_directory);
  if (!error && ::chmod(scratch.c_str(), 0700) != 0) error = std::error_code(errno, std::generic_category());
  if (error) {
    return util::fail(util::kind_of_errno(error.value()),
                      "cannot create " + util::to_valid_utf8(scratch.native()) + ": " + error.message());
  }

  // DuckDB's library is read here, before this thread is confined to the chat's folders.
  if (auto loaded = duckdb_library::load(); !loaded) {
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: " + loaded.error().sentence);
  }
  // From here on DuckDB's threads open nothing but regular files and folders.
  if (auto checked = duckdb_opens::check_from_now_on(); !checked) {
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: " + checked.error().sentence);
  }

  // DuckDB cannot fail to start gracefully for want of descriptors: its clean-up throws from a destructor
  // and ends the process. It is started only with room to spare.
  if (int error = platform::descriptors_short(kEngineDescriptorHeadroom)) {
    return std::unexpected(util::Error::from_errno(error, "cannot start DuckDB: "));
  }

  // Confined before DuckDB starts, so that its worker threads, started from here, are confined too. A
  // kernel that cannot confine leaves DuckDB's own check of the paths.
  std::vector<platform::Fd> opened_roots;
  std::vector<int> readable(root_dirs.begin(), root_dirs.end());
  if (root_dirs.empty()) {
    for (const auto& root : roots) {
      platform::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir) readable.push_back(dir.get());
      opened_roots.push_back(std::move(dir));
    }
  }
  platform::Fd scratch_dir(::open(scratch.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  duckdb_opens::keep_out(std::move(keep_out), scratch_dir.get());
  if (scratch_dir) {
    const int writable[] = {scratch_dir.get()};
    confined_ = platform::confine::thread_to(readable, writable).has_value();
  }

  Config config;
  duckdb_create_config(&config.handle);
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kEngineMaxThreads);
  duckdb_set_config(config.handle, "threads", std::to_string(threads).c_str());
  duckdb_set_config(config.handle, "memory_limit", std::string(kEngineMemoryLimit).c_str());
  duckdb_set_config(config.handle, "max_temp_directory_size", std::string(kEngineSpillLimit).c_str());

  duckdb_database db = nullptr;
  char* open_error = nullptr;
  if (duckdb_open_ext(":memory:", &db, config.handle, &open_error) == DuckDBError) {
    std::string text = open_error ? open_error : "unknown error";
    duckdb_free(open_error);
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: " + text);
  }
  database_.reset(db);
  duckdb_connection connection = nullptr;
  if (duckdb_connect(db, &connection) == DuckDBError) {
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: cannot connect to the database");
  }
  connection_.reset(connection);
  if (auto bounded = bounded_functions::install(connection, *tally_); !bounded) {
    return util::fail(ErrorKind::unavailable, "cannot lock down DuckDB: " + bounded.error().sentence);
  }
  std::string scratch_text = util::to_valid_utf8(scratch.native());
  std::string allowed;
  auto add_allowed = [&](std::string folder) {
    if (!folder.ends_with('/')) folder += '/';
    if (!allowed.empty()) allowed += ", ";
    allowed += quote_literal(folder);
  };
  for (const auto& root : roots) add_allowed(util::to_valid_utf8(root));
  add_allowed(scratch_text);

  // The temporary directory is allowed silently by DuckDB, so it is set to the scratch folder before the
  // allowed folders are fixed.
  std::string lockdown = "SET autoinstall_known_extensions = false;\n"
                         "SET autoload_known_extensions = false;\n"
                         "SET temp_directory = " +
                         quote_literal(scratch_text) +
                         ";\n"
                         "SET allowed_directories = [" +
                         allowed +
                         "];\n"
                         "SET enable_external_access = false;\n"
                         "SET lock_configuration = true;";
  if (auto done = execute_batch(lockdown); !done) {
    return util::fail(ErrorKind::unavailable, "cannot lock down DuckDB: " + done.error().sentence);
  }
  return {};
}

Result<void> Engine::execute_batch(const std::string& sql) {
  ResultHandle result;
  auto state = duckdb_query(connection_.get(), sql.c_str(), &result.result);
  result.filled = true;
  if (state == DuckDBError) return std::unexpected(result_failure(result.result));
  return {};
}

// The text values of a query of our own, row by row; a NULL reads as the empty text.
Result<std::vector<std::vector<std::string>>> Engine::text_rows(const std::string& sql) {
  ResultHandle result;
  if (auto done = run(connection_.get(), sql, result); !done) return std::unexpected(done.error());
  idx_t columns = duckdb_column_count(&result.result);
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    Chunk chunk(duckdb_fetch_chunk(result.result));
    if (!chunk.handle || duckdb_data_chunk_get_size(chunk.handle) == 0) break;
    for (idx_t row = 0; row < duckdb_data_chunk_get_size(chunk.handle); ++row) {
      std::vector<std::string> values;
      for (idx_t c = 0; c < columns; ++c) {
        auto* vector = duckdb_data_chunk_get_vector(chunk.handle, c);
        values.push_back(is_null_at(vector, row) ? std::string() : text_at(vector, row));
      }
      rows.push_back(std::move(values));
    }
  }
  return rows;
}

// A view over read_csv detects the file's dialect and column types again at every statement that uses
// it (about 50 ms on a file of a million rows). The dialect is detected here once, with the same sample,
// and written into the view with every option the detection settled (comment lines included), so queries
// do not pay for it; the catalog reloads a file that changes. The call is built from the detected values
// with our own quoting, never from DuckDB's ready-made text, which does not escape quotes in the column
// names it takes from the file. One detection gives the options and the columns, one row per column.
// The detection reads through the same smaller buffers as the scans (kCsvBuffers): it reads on from buffer to
// buffer until it has its 20,480 rows, so it settles the options DuckDB's default buffers would, without
// reading the first 32 MB of a large file one more time.
std::optional<std::string> Engine::detected_csv_call(const std::string& path_literal, DataKind kind) {
  auto rows = text_rows("SELECT Delimiter, Quote, Escape, NewLineDelimiter, Comment, CAST(SkipRows AS VARCHAR), "
                        "CAST(HasHeader AS VARCHAR), DateFormat, TimestampFormat, c.name, c.type "
                        "FROM (SELECT *, unnest(Columns) AS c FROM sniff_csv(" +
                        path_literal + (kind == DataKind::Tsv ? ", delim = '\\t'" : "") + ", sample_size = 20480" +
                        std::string(kCsvBuffers) + "))");
  if (!rows || rows->empty()) return std::nullopt;
  auto o = rows->front();
  // sniff_csv writes an option that is not set as the text "(empty)".
  for (auto& value : o) {
    if (value == "(empty)") value.clear();
  }
  std::string column_list;
  for (const auto& column : *rows) {
    if (!column_list.empty()) column_list += ", ";
    column_list += quote_literal(column[9]) + ": " + quote_literal(column[10]);
  }
  std::uint64_t skip = 0;
  if (auto [end, error] = std::from_chars(o[5].data(), o[5].data() + o[5].size(), skip);
      error != std::errc() || end != o[5].data() + o[5].size()) {
    return std::nullopt;
  }
  std::string call = "read_csv(" + path_literal + ", auto_detect = false, delim = " + quote_literal(o[0]) +
                     ", quote = " + quote_literal(o[1]) + ", escape = " + quote_literal(o[2]) +
                     ", new_line = " + quote_literal(o[3]) + ", comment = " + quote_literal(o[4]) +
                     ", skip = " + std::to_string(skip) + ", header = " + (o[6] == "true" ? "true" : "false") +
                     ", columns = {" + column_list + "}" + std::string(kCsvBuffers);
  if (!o[7].empty()) call += ", dateformat = " + quote_literal(o[7]);
  if (!o[8].empty()) call += ", timestampformat = " + quote_literal(o[8]);
  return call + ")";
}

Result<std::vector<ColumnInfo>> Engine::register_file(const std::string& name, const std::filesystem::path& path,
                                                      DataKind kind) {
  return on_thread([&]() -> Result<std::vector<ColumnInfo>> {
    drop_relation(name);
    auto view_over = [&](const std::string& call) -> Result<std::vector<ColumnInfo>> {
      std::string create = "CREATE VIEW " + quote_identifier(name) + " AS SELECT * FROM " + call + ";";
      if (auto done = execute_batch(create); !done)
        return std::unexpected(done.error().with_lead_in("cannot read it: "));
      auto described = view_columns(name);
      if (!described) {
        (void)execute_batch("DROP VIEW IF EXISTS " + quote_identifier(name) + ";");
        return std::unexpected(described.error().with_lead_in("cannot read it: "));
      }
      return described;
    };
    if (kind == DataKind::Csv || kind == DataKind::Tsv) {
      std::string literal = quote_literal(engine::literal_glob(util::to_valid_utf8(path.native())));
      // Should the fixed dialect not read the file, the reader's own detection at every statement still may.
      if (auto detected = detected_csv_call(literal, kind)) {
        if (auto described = view_over(*detected)) return described;
      }
    }
    return view_over(reader_call(path, kind));
  });
}

Result<void> Engine::load_sheet(const std::string& name, const excel::SheetTable& table) {
  return on_thread([&]() -> Result<void> {
    std::string definitions;
    for (const auto& column : table.columns) {
      if (!definitions.empty()) definitions += ", ";
      definitions += quote_identifier(column.name) + " " + std::string(column_type(column.kind));
    }
    drop_relation(name);
    if (auto done = execute_batch("CREATE TABLE " + quote_identifier(name) + " (" + definitions + ");"); !done) {
      return std::unexpected(done.error().with_lead_in("cannot create table: "));
    }
    // A table that stops loading half-way is dropped: its name goes back to the catalog, and a query must not
    // find the rows loaded so far under it.
    auto fail = [&](std::string error) -> Result<void> {
      drop_relation(name);
      return util::fail(ErrorKind::io, "cannot load rows: " + error);
    };
    Appender appender;
    if (duckdb_appender_create(connection_.get(), nullptr, name.c_str(), &appender.appender) == DuckDBError) {
      return fail(appender.appender ? appender.error() : "cannot open the appender");
    }
    for (const auto& row : table.rows) {
      if (row.size() != table.columns.size()) {
        return fail("a row holds " + std::to_string(row.size()) + " values for " +
                    std::to_string(table.columns.size()) + " columns");
      }
      for (const auto& cell : row) {
        auto value = engine::cell_value(cell);
        if (duckdb_append_value(appender.appender, value.get()) == DuckDBError) return fail(appender.error());
      }
      if (duckdb_appender_end_row(appender.appender) == DuckDBError) return fail(appender.error());
    }
    if (duckdb_appender_flush(appender.appender) == DuckDBError) return fail(appender.error());
    return {};
  });
}

void Engine::drop_relation(const std::string& name) {
  return on_thread([&]() -> void {
    (void)execute_batch("DROP VIEW IF EXISTS " + quote_identifier(name) + ";");
    (void)execute_batch("DROP TABLE IF EXISTS " + quote_identifier(name) + ";");
  });
}

Result<std::vector<ColumnInfo>> Engine::describe(const std::string& sql) {
  return on_thread([&]() -> Result<std::vector<ColumnInfo>> {
    ResultHandle result;
    if (auto done = run(connection_.get(), "DESCRIBE " + sql, result); !done) return std::unexpected(done.error());
    return described_columns(result);
  });
}

// Creating the view bound its reader, which opened the file and settled the columns; the catalog keeps them,
// so reading them there spares a reader that detects the file's format at every statement one more pass.
Result<std::vector<ColumnInfo>> Engine::view_columns(const std::string& name) {
  Prepared prepared;
  if (duckdb_prepare(connection_.get(),
                     "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
                     "AND schema_name = current_schema() AND table_name = $1 ORDER BY column_index",
                     &prepared.handle) == DuckDBError) {
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  if (duckdb_bind_varchar(prepared.handle, 1, name.c_str()) == DuckDBError) {
    return util::fail(ErrorKind::io, "cannot look up the columns of " + name);
  }
  ResultHandle result;
  if (auto done = execute(connection_.get(), prepared, result); !done) return std::unexpected(done.error());
  auto listed = described_columns(result);
  // A view the catalog holds no columns for is described the long way.
  if (listed && listed->empty()) return columns(name);
  return listed;
}

Result<std::vector<ColumnInfo>> Engine::columns(const std::string& name) {
  return describe("SELECT * FROM " + quote_identifier(name));
}

Result<std::int64_t> Engine::row_count(const std::string& name) {
  return on_thread([&]() -> Result<std::int64_t> {
    std::string text = "SELECT count(*) FROM " + quote_identifier(name);
    ResultHandle result;
    if (auto done = run(connection_.get(), text, result); !done) return std::unexpected(done.error());
    if (duckdb_row_count(&result.result) == 0) return util::fail(ErrorKind::io, "the count gave no row");
    return duckdb_value_int64(&result.result, 0, 0);
  });
}

Result<QueryResult> Engine::profile(const std::string& name) {
  return query("SUMMARIZE " + quote_identifier(name), 1000);
}

bool Engine::parses_as_select(const std::string& sql) {
  Prepared prepared;
  if (duckdb_prepare(connection_.get(),
                     "SELECT json_extract_string(json_serialize_sql(CAST($1 AS VARCHAR)), '$.error')",
                     &prepared.handle) == DuckDBError ||
      duckdb_bind_varchar(prepared.handle, 1, sql.c_str()) == DuckDBError) {
    return false;
  }
  ResultHandle result;
  if (!execute(connection_.get(), prepared, result)) return false;
  auto rows = duckdb_row_count(&result.result);
  if (rows == 0) return false;
  char* error = duckdb_value_varchar(&result.result, 0, 0);
  const bool select = error && std::string_view(error) == "false";
  duckdb_free(error);
  return select;
}

std::optional<nlohmann::json> Engine::statement_tree(const std::string& sql) {
  std::string tree;
  {
    Prepared prepared;
    if (duckdb_prepare(connection_.get(), "SELECT json_serialize_sql(CAST($1 AS VARCHAR))", &prepared.handle) ==
            DuckDBError ||
        duckdb_bind_varchar(prepared.handle, 1, sql.c_str()) == DuckDBError) {
      return std::nullopt;
    }
    ResultHandle result;
    if (!execute(connection_.get(), prepared, result) || duckdb_row_count(&result.result) == 0) return std::nullopt;
    char* text = duckdb_value_varchar(&result.result, 0, 0);
    if (text) tree = text;
    duckdb_free(text);
  }
  auto parsed = nlohmann::json::parse(tree, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.value("error", true)) return std::nullopt;
  return parsed;
}

Result<std::string> Engine::tree_sql(const nlohmann::json& tree) {
  Prepared prepared;
  if (duckdb_prepare(connection_.get(), "SELECT json_deserialize_sql(CAST($1 AS JSON))", &prepared.handle) ==
          DuckDBError ||
      duckdb_bind_varchar(prepared.handle, 1, tree.dump().c_str()) == DuckDBError) {
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  ResultHandle result;
  if (auto done = execute(connection_.get(), prepared, result); !done) return std::unexpected(done.error());
  if (duckdb_row_count(&result.result) == 0) return util::fail(ErrorKind::io, "the statement gave no text");
  char* text = duckdb_value_varchar(&result.result, 0, 0);
  std::string sql = text ? text : "";
  duckdb_free(text);
  return sql;
}

Result<std::string> Engine::expression_text(const nlohmann::json& expression) {
  const nlohmann::json select = {
      {"error", false},
      {"statements",
       {{{"node",
          {{"type", "SELECT_NODE"},
           {"modifiers", nlohmann::json::array()},
           {"cte_map", {{"map", nlohmann::json::array()}}},
           {"select_list", {expression}},
           {"from_table", {{"type", "EMPTY"}, {"alias", ""}, {"sample", nullptr}, {"query_location", UINT64_MAX}}},
           {"where_clause", nullptr},
           {"group_expressions", nlohmann::json::array()},
           {"group_sets", nlohmann::json::array()},
           {"aggregate_handling", "STANDARD_HANDLING"},
           {"having", nullptr},
           {"sample", nullptr},
           {"qualify", nullptr}}},
         {"named_param_map", nlohmann::json::array()}}}}};
  auto text = tree_sql(select);
  if (!text) return text;
  constexpr std::string_view kSelect = "SELECT ";
  if (!text->starts_with(kSelect)) return util::fail(ErrorKind::io, "cannot name the expression " + *text);
  return text->substr(kSelect.size());
}

util::Expected<const bounded_functions::CatalogNames*> Engine::catalog_names() {
  if (!catalog_names_) {
    // Listing DuckDB's functions takes longer than planning most queries, and only a statement that calls a
    // checked function needs the list: it is made then, once. Nothing a chat can run adds functions or schemas.
    auto rows = text_rows("SELECT DISTINCT 'f', function_name FROM duckdb_functions() WHERE stability = 'VOLATILE' "
                          "UNION ALL SELECT DISTINCT 's', lower(schema_name) FROM duckdb_schemas() "
                          "UNION ALL SELECT DISTINCT 's', lower(database_name) FROM duckdb_databases()");
    if (!rows) return std::unexpected(rows.error().with_lead_in("cannot list DuckDB's functions: "));
    bounded_functions::CatalogNames names;
    for (auto& row : *rows) (row[0] == "f" ? names.volatile_functions : names.schemas).insert(std::move(row[1]));
    catalog_names_ = std::move(names);
  }
  return &*catalog_names_;
}

std::vector<std::string> Engine::own_types() {
  std::vector<std::string> names;
  if (auto rows = text_rows("SELECT schema_name, type_name FROM duckdb_types() WHERE NOT internal")) {
    for (const auto& row : *rows) names.push_back(quote_identifier(row[0]) + "." + quote_identifier(row[1]));
  }
  return names;
}

Result<QueryResult> Engine::query(std::string_view sql, std::uint64_t limit, QueryInterrupt* interrupt) {
  return on_thread([&]() -> Result<QueryResult> {
    std::string cleaned = clean_query(sql);
    if (cleaned.empty()) return util::fail(ErrorKind::invalid_argument, std::string(kQueryEmpty));
    RunningQuery running(interrupt, connection_.get());
    if (!running.started()) return std::unexpected(stopped_query());
    tally_->reset();

    // Exactly one statement, and one that only reads: the allowed folders are readable and writable for
    // DuckDB, so COPY, EXPORT or ATTACH would otherwise write into the user's folders. Only a SELECT parses
    // inside the wrapper below, so the text on its own is prepared (for its statement type) only after the
    // wrapper has parsed: preparing EXPORT DATABASE already creates its folder.
    idx_t statements = 0;
    {
      Extracted extracted;
      statements = duckdb_extract_statements(connection_.get(), cleaned.c_str(), &extracted.handle);
      if (statements == 0) {
        const char* error = duckdb_extract_statements_error(extracted.handle);
        return util::fail(ErrorKind::invalid_argument, std::string(error ? error : kQueryEmpty));
      }
    }
    // Reading a CSV file with these options leaves tables of rejected lines behind, which would shadow the
    // chat's own tables for every later query.
    const std::string lower = util::ascii_lower(cleaned);
    for (std::string_view option : {"store_rejects", "rejects_table", "rejects_scan"}) {
      if (lower.find(option) != std::string::npos) {
        return util::fail(ErrorKind::invalid_argument, std::string(kLeavesTablesBehind));
      }
    }

    // Nothing binds the statement before these checks: binding folds constants, and one call that builds a
    // huge value cannot be interrupted.
    const auto tree = statement_tree(cleaned);
    if (tree) {
      auto checked = *tree;
      auto guarded = bounded_functions::guard_calls(
          checked, [&] { return catalog_names(); },
          [&](const nlohmann::json& expression) { return expression_text(expression); });
      if (!guarded) return std::unexpected(std::move(guarded.error()));
      if (*guarded) {
        auto text = tree_sql(checked);
        if (!text) return std::unexpected(text.error());
        cleaned = std::move(*text);
      }
    }

    std::string inner = "(\n" + cleaned + "\n) AS q";
    {
      Extracted wrapped;
      idx_t expanded =
          duckdb_extract_statements(connection_.get(), ("SELECT * FROM " + inner).c_str(), &wrapped.handle);
      if (expanded == 0) {
        // The text parses on its own (above) but not as a subquery: several statements, something other than a
        // SELECT, or a SELECT followed by text that only the wrapper shows to be wrong.
        if (statements > 1) return util::fail(ErrorKind::invalid_argument, std::string(kOneStatementOnly));
        if (!parses_as_select(cleaned)) return util::fail(ErrorKind::invalid_argument, std::string(kSelectOnly));
        const char* error = duckdb_extract_statements_error(wrapped.handle);
        return util::fail(ErrorKind::invalid_argument, std::string(error ? error : kSelectOnly));
      }
      // A statement DuckDB expands expands alike inside the wrapper; anything else is a second statement.
      if (expanded != statements) return util::fail(ErrorKind::invalid_argument, std::string(kOneStatementOnly));
    }
    if (!tree && bounded_functions::calls_guarded_function(cleaned)) {
      return util::fail(ErrorKind::invalid_argument, std::string(kCannotCheckSizes));
    }
    // DuckDB puts only a SELECT in tree form, so a statement with a tree needs no second look at its type.
    if (statements == 1 && !tree) {
      if (auto select = prepares_as_select(cleaned); !select) return std::unexpected(select.error());
    }
    // What an expanded statement created (the type of a PIVOT's columns) goes before the next query runs.
    std::vector<std::string> types_before;
    if (statements > 1) types_before = own_types();
    auto answer = run_query(inner, cleaned, statements > 1, limit, interrupt);
    if (statements > 1) {
      for (const auto& type : own_types()) {
        if (std::find(types_before.begin(), types_before.end(), type) == types_before.end()) {
          (void)execute_batch("DROP TYPE IF EXISTS " + type + ";");
        }
      }
    }
    return answer;
  });
}

Result<void> Engine::prepares_as_select(const std::string& cleaned) {
  Prepared prepared;
  if (duckdb_prepare(connection_.get(), cleaned.c_str(), &prepared.handle) == DuckDBError) {
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  if (duckdb_prepared_statement_type(prepared.handle) != DUCKDB_STATEMENT_TYPE_SELECT) {
    return util::fail(ErrorKind::invalid_argument, std::string(kSelectOnly));
  }
  return {};
}

Result<QueryResult> Engine::run_query(const std::string& inner, const std::string& cleaned, bool expanded,
                                      std::uint64_t limit, QueryInterrupt* interrupt) {
  duckdb_connection connection = connection_.get();
  const std::string limit_clause = " LIMIT " + std::to_string(limit + 1);
  QueryResult answer;
  // The query is planned once as it stands: its result columns give the names and types, and where every
  // column comes out as DuckDB gives it, this statement gives the rows too. Each plan of a statement over a
  // file whose format is detected at every statement (JSON, a CSV file read by DuckDB's own detection) reads
  // the file's start again.
  Prepared planned;
  if (auto done = prepare_expanded(connection, "SELECT * FROM " + inner + limit_clause, planned, interrupt); !done) {
    // DuckDB's sentence about the text as the user wrote it, not about the wrapper around it.
    if (!expanded) {
      if (auto own = prepares_as_select(cleaned); !own) return std::unexpected(own.error());
    }
    return std::unexpected(done.error());
  }
  if (auto named = prepared_columns(planned.handle)) {
    answer.columns = std::move(*named);
  } else {
    ResultHandle result;
    if (auto done = run_expanded(connection, "DESCRIBE SELECT * FROM " + inner, result, interrupt); !done) {
      return std::unexpected(done.error());
    }
    auto described = described_columns(result);
    if (!described) return std::unexpected(described.error());
    answer.columns = std::move(*described);
  }

  std::string select_list, aliases;
  bool as_planned = true;
  for (size_t i = 0; i < answer.columns.size(); ++i) {
    std::string alias = "c" + std::to_string(i);
    if (i > 0) {
      select_list += ", ";
      aliases += ", ";
    }
    std::string item = engine::json_safe(alias, answer.columns[i].type);
    as_planned = as_planned && item == alias;
    select_list += item;
    aliases += alias;
  }
  {
    ResultHandle result;
    auto done =
        as_planned
            ? execute(connection, planned, result, interrupt)
            : run_expanded(connection,
                           "SELECT " + select_list + " FROM (\n" + cleaned + "\n) AS q(" + aliases + ")" + limit_clause,
                           result, interrupt);
    if (!done) return std::unexpected(done.error());
    idx_t column_count = duckdb_column_count(&result.result);
    std::vector<int> types(column_count);
    for (idx_t c = 0; c < column_count; ++c) types[c] = duckdb_column_type(&result.result, c);
    std::uint64_t fetched = 0;
    for (;;) {
      Chunk chunk(duckdb_fetch_chunk(result.result));
      if (!chunk.handle) break;
      idx_t size = duckdb_data_chunk_get_size(chunk.handle);
      if (size == 0) break;
      for (idx_t row = 0; row < size; ++row, ++fetched) {
        if (fetched >= limit) continue;
        std::vector<nlohmann::ordered_json> values;
        values.reserve(column_count);
        for (idx_t c = 0; c < column_count; ++c) {
          values.push_back(engine::value_json(duckdb_data_chunk_get_vector(chunk.handle, c), types[c], row));
        }
        answer.rows.push_back(std::move(values));
      }
    }
    answer.truncated = fetched > limit;
    answer.total_rows = fetched;
  }
  if (answer.truncated) {
    ResultHandle result;
    if (auto done = run_expanded(connection, "SELECT count(*) FROM " + inner, result, interrupt); !done) {
      return std::unexpected(done.error());
    }
    if (duckdb_row_count(&result.result) == 0) return util::fail(ErrorKind::io, "the count gave no row");
    answer.total_rows = static_cast<std::uint64_t>(duckdb_value_int64(&result.result, 0, 0));
  }
  return answer;
}

// ---- value conversion

namespace engine {

void DestroyValue::operator()(_duckdb_value* value) const {
  duckdb_value handle = value;
  duckdb_destroy_value(&handle);
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string literal_glob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_safe(std::string_view alias, std::string_view type) {
  std::string upper(type);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kAsIs[] = {"BOOLEAN",   "TINYINT",  "SMALLINT", "INTEGER", "BIGINT", "UTINYINT",
                                               "USMALLINT", "UINTEGER", "FLOAT",    "DOUBLE",  "VARCHAR"};
  if (std::find(std::begin(kAsIs), std::end(kAsIs), upper) != std::end(kAsIs)) return std::string(alias);
  std::string a(alias);
  if (upper == "HUGEINT" || upper == "UHUGEINT" || upper == "UBIGINT" || upper.starts_with("DECIMAL")) {
    return "CAST(" + a + " AS DOUBLE) AS " + a;
  }
  return "CAST(" + a + " AS VARCHAR) AS " + a;
}

std::string cut(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (int count = 0; i < length; ++count) {
    if (count == 500) return std::string(text.substr(0, static_cast<size_t>(i))) + "\xE2\x80\xA6";
    UChar32 c;
    U8_NEXT(s, i, length, c);
  }
  return std::string(text);
}

nlohmann::ordered_json value_json(_duckdb_vector* vector, int type, std::uint64_t row) {
  uint64_t* validity = duckdb_vector_get_validity(vector);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return nullptr;
  void* data = duckdb_vector_get_data(vector);
  auto at = [&]<class T>(T*) { return static_cast<const T*>(data)[row]; };
  auto number = [](double v) -> nlohmann::ordered_json {
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN: return at(static_cast<bool*>(nullptr));
    case DUCKDB_TYPE_TINYINT: return at(static_cast<int8_t*>(nullptr));
    case DUCKDB_TYPE_SMALLINT: return at(static_cast<int16_t*>(nullptr));
    case DUCKDB_TYPE_INTEGER: return at(static_cast<int32_t*>(nullptr));
    case DUCKDB_TYPE_BIGINT: return at(static_cast<int64_t*>(nullptr));
    case DUCKDB_TYPE_UTINYINT: return at(static_cast<uint8_t*>(nullptr));
    case DUCKDB_TYPE_USMALLINT: return at(static_cast<uint16_t*>(nullptr));
    case DUCKDB_TYPE_UINTEGER: return at(static_cast<uint32_t*>(nullptr));
    case DUCKDB_TYPE_UBIGINT: return at(static_cast<uint64_t*>(nullptr));
    case DUCKDB_TYPE_FLOAT: return number(static_cast<double>(at(static_cast<float*>(nullptr))));
    case DUCKDB_TYPE_DOUBLE: return number(at(static_cast<double*>(nullptr)));
    case DUCKDB_TYPE_VARCHAR: {
      duckdb_string_t text = at(static_cast<duckdb_string_t*>(nullptr));
      uint32_t size = duckdb_string_t_length(text);
      const char* bytes = duckdb_string_t_data(&text);
      return cut(util::to_valid_utf8(std::string_view(bytes, size)));
    }
    default: return cut("<value of DuckDB type " + std::to_string(type) + ">");
  }
}

Value cell_value(const excel::Cell& cell) {
  return std::visit(
      [](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value(duckdb_create_null_value());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Value(duckdb_create_int64(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return Value(duckdb_create_double(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          return Value(duckdb_create_bool(v));
        } else if constexpr (std::is_same_v<T, excel::Date>) {
          duckdb_date date{static_cast<int32_t>(days_from_civil(v.year, v.month, v.day))};
          return Value(duckdb_create_date(date));
        } else if constexpr (std::is_same_v<T, excel::DateTime>) {
          int64_t days = days_from_civil(v.date.year, v.date.month, v.date.day);
          int64_t seconds = days * 86400 + v.hour * 3600 + v.minute * 60 + v.second;
          return Value(duckdb_create_timestamp(duckdb_timestamp{seconds * 1000000 + v.nanosecond / 1000}));
        } else {
          return Value(duckdb_create_varchar_length(v.data(), v.size()));
        }
      },
      cell);
}

}  // namespace engine
}  // namespace local_data
