// Running statements on a DuckDB connection: handles that free themselves, the kinds of DuckDB's errors, and
// statements run to their end within reach of a query's interrupt. For the engine's own files only.
#pragma once

#include <string>

#include "duckdb.h"
#include "local_data/sql_records.h"
#include "util/error.h"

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

namespace duckdb_statements {

// A statement that fails before it runs (while it is parsed, bound or planned) comes back from DuckDB as a
// message alone: its class is only the label that leads the message, "Catalog Error: Table with name ...".
// The classes that make a kind other than invalid argument are read from that label; the label is always
// DuckDB's own, whatever the statement says.
util::Error unprepared(const char* message);
// The failure of a statement that ran, with the kind of DuckDB's own class of the error.
util::Error result_failure(duckdb_result& result);
// The failure of a query its interrupt stopped.
util::Error stopped_query();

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
util::Expected<void> execute(duckdb_connection connection, Prepared& prepared, ResultHandle& out,
                             QueryInterrupt* interrupt = nullptr);

// Prepares one statement of our own making and runs it to its end.
util::Expected<void> run(duckdb_connection connection, const std::string& sql, ResultHandle& out,
                         QueryInterrupt* interrupt = nullptr);

// Prepares text that holds one statement of the user's, which DuckDB may expand into several: a PIVOT without
// an IN list first creates a type for the values it turns into columns. Only such expansions run, never a
// second statement of the user's (the caller compared the counts): every statement before the last one
// must be DuckDB's own CREATE, and runs here. The last statement is left prepared in `last`.
util::Expected<void> prepare_expanded(duckdb_connection connection, const std::string& sql, Prepared& last,
                                      QueryInterrupt* interrupt);

// Runs such text to its end; the last statement's result is left in `out`.
util::Expected<void> run_expanded(duckdb_connection connection, const std::string& sql, ResultHandle& out,
                                  QueryInterrupt* interrupt);

}  // namespace duckdb_statements
}  // namespace local_data
