// The engine's DuckDB connection: opening it within the chat's limits, locking it down, and the plain
// statements the catalog runs on it.
#include "local_data/sql_engine.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include "local_data/bounded_functions.h"
#include "local_data/duckdb_statements.h"
#include "local_data/duckdb_values.h"
#include "local_data/sql_text.h"
#include "util/text.h"

namespace local_data {

using namespace duckdb_statements;
using namespace duckdb_values;
using util::ErrorKind;

// duckdb_close takes the address of a handle and clears it, while the deleter gets the pointer by
// value, so a local copy stands in for the owner's handle.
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

// The engine gets its thread first, and all the rest of the start runs on that thread: confinement
// binds the thread that asks for it, so open_here run directly here would confine the caller
// instead. The lambda may capture by reference because on_thread hands back its result, which
// means the call has ended by then.
util::Expected<Engine> Engine::open(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                                    std::span<const int> root_dirs,
                                    std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out) {
  Engine engine;
  engine.thread_ = std::make_unique<EngineThread>();
  if (auto opened = engine.on_thread([&] { return engine.open_here(roots, scratch, root_dirs, keep_out); }); !opened) {
    return std::unexpected(opened.error());
  }
  return engine;
}

util::Expected<void> Engine::open_here(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                                       std::span<const int> root_dirs,
                                       std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out) {
  // This step also loads DuckDB's library, so no duckdb_ call may stand above it.
  if (auto confined = confine_here(roots, scratch, root_dirs, std::move(keep_out)); !confined) return confined;

  Config config;
  duckdb_create_config(&config.handle);
  // hardware_concurrency may answer 0 when the count is unknown; the clamp turns that into 1 and
  // holds large machines to kEngineMaxThreads.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kEngineMaxThreads);
  duckdb_set_config(config.handle, "threads", std::to_string(threads).c_str());
  duckdb_set_config(config.handle, "memory_limit", std::string(kEngineMemoryLimit).c_str());
  duckdb_set_config(config.handle, "max_temp_directory_size", std::string(kEngineSpillLimit).c_str());

  duckdb_database db = nullptr;
  char* open_error = nullptr;
  if (duckdb_open_ext(":memory:", &db, config.handle, &open_error) == DuckDBError) {
    // The text is copied before DuckDB's buffer is freed, since the error sentence outlives it.
    std::string text = open_error ? open_error : "unknown error";
    duckdb_free(open_error);
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: " + text);
  }
  // The database is owned from here on, so a failing connect below closes it when the engine goes.
  database_.reset(db);
  duckdb_connection connection = nullptr;
  if (duckdb_connect(db, &connection) == DuckDBError) {
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: cannot connect to the database");
  }
  connection_.reset(connection);
  // An engine whose functions could not be bounded is not handed out: the failure ends the opening
  // just as a failed lockdown does.
  if (auto bounded = bounded_functions::install(connection, *tally_); !bounded) {
    return util::fail(ErrorKind::unavailable, "cannot lock down DuckDB: " + bounded.error().sentence);
  }
  std::string scratch_text = util::to_valid_utf8(scratch.native());
  std::string allowed;
  // Builds the inside of DuckDB's list literal, each folder ending in exactly one added separator
  // at most: the roots /a and /b/ with the scratch folder /s give '/a/', '/b/', '/s/'.
  auto add_allowed = [&](std::string folder) {
    if (!folder.ends_with('/')) folder += '/';
    if (!allowed.empty()) allowed += ", ";
    allowed += quote_literal(folder);
  };
  for (const auto& root : roots) add_allowed(util::to_valid_utf8(root));
  // The scratch folder is listed whatever the roots are, so the list is not empty even for a chat
  // without folders.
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
  // The statements take effect in the order written. The allowed folders can no longer be changed
  // once external access is off, and lock_configuration comes last because it refuses every SET
  // after it.
  if (auto done = execute_batch(lockdown); !done) {
    return util::fail(ErrorKind::unavailable, "cannot lock down DuckDB: " + done.error().sentence);
  }
  return {};
}

// Uses the connection on the calling thread, without on_thread; open_here and drop_relation call
// it when they are already on the engine's thread.
util::Expected<void> Engine::execute_batch(const std::string& sql) {
  ResultHandle result;
  auto state = duckdb_query(connection_.get(), sql.c_str(), &result.result);
  // A failed query fills the result too, with its error, and DuckDB wants it destroyed as well, so
  // the mark is set before the state is looked at.
  result.filled = true;
  if (state == DuckDBError) return std::unexpected(result_failure(result.result));
  return {};
}

// The text values of a query of our own, row by row; a NULL reads as the empty text.
util::Expected<std::vector<std::vector<std::string>>> Engine::text_rows(const std::string& sql) {
  ResultHandle result;
  if (auto done = run(connection_.get(), sql, result); !done) return std::unexpected(done.error());
  idx_t columns = duckdb_column_count(&result.result);
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    Chunk chunk(duckdb_fetch_chunk(result.result));
    // The end of the rows shows either as no chunk or as a chunk of size 0.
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

// The name may belong to a view or to a table, and DuckDB reports an error when DROP names the
// other kind even with IF EXISTS. Both are tried and both outcomes ignored, so dropping an unknown
// name does nothing.
void Engine::drop_relation(const std::string& name) {
  return on_thread([&]() -> void {
    (void)execute_batch("DROP VIEW IF EXISTS " + quote_identifier(name) + ";");
    (void)execute_batch("DROP TABLE IF EXISTS " + quote_identifier(name) + ";");
  });
}

// DESCRIBE plans the statement and gives its columns without reading all its rows. The text is put
// behind the word as it is, so it must be a single statement that DESCRIBE accepts.
util::Expected<std::vector<ColumnInfo>> Engine::describe(const std::string& sql) {
  return on_thread([&]() -> util::Expected<std::vector<ColumnInfo>> {
    ResultHandle result;
    if (auto done = run(connection_.get(), "DESCRIBE " + sql, result); !done) return std::unexpected(done.error());
    return described_columns(result);
  });
}

// A name that does not exist comes back as the error of the describe.
util::Expected<std::vector<ColumnInfo>> Engine::columns(const std::string& name) {
  return describe("SELECT * FROM " + quote_identifier(name));
}

util::Expected<std::int64_t> Engine::row_count(const std::string& name) {
  return on_thread([&]() -> util::Expected<std::int64_t> {
    std::string text = "SELECT count(*) FROM " + quote_identifier(name);
    ResultHandle result;
    if (auto done = run(connection_.get(), text, result); !done) return std::unexpected(done.error());
    if (duckdb_row_count(&result.result) == 0) return util::fail(ErrorKind::io, "the count gave no row");
    return duckdb_value_int64(&result.result, 0, 0);
  });
}

// SUMMARIZE answers with one row for each column of the relation, so the limit of 1000 bounds the
// columns profiled, not the rows read.
util::Expected<QueryResult> Engine::profile(const std::string& name) {
  return query("SUMMARIZE " + quote_identifier(name), 1000);
}

}  // namespace local_data
