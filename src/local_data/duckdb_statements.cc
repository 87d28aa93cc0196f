/*
 * Runs SQL on a DuckDB connection through its C API and turns each failure into a util::Error with
 * a kind. Text is prepared, set up as a pending result and then executed: one statement goes
 * through run, text that DuckDB splits goes through prepare_expanded, and both end in execute. A
 * failure before execution has only a message and goes through unprepared; one from execution is
 * read from the result itself. The interrupt's mark is looked at after each preparation and again
 * before each execution.
 */
#include "local_data/duckdb_statements.h"

#include <utility>

#include "local_data/duckdb_opens.h"

namespace local_data::duckdb_statements {

using util::ErrorKind;

namespace {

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
  // A refusal replaces both the text and the kind, so a refused file reads as invalid_argument
  // even where DuckDB classed it as IO.
  if (auto refused = duckdb_opens::refusal_in(text))
    return util::Error(ErrorKind::invalid_argument, std::move(*refused));
  return util::Error(kind, text);
}

}  // namespace

util::Error result_failure(duckdb_result& result) {
  return duckdb_failure(kind_of(duckdb_result_error_type(&result)), duckdb_result_error(&result));
}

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
    // "Catalog Error: Table x" matches the label "Catalog" followed by " Error: " and becomes
    // not_found. "Parser Error: ..." matches no label and falls through to invalid_argument.
    if (view.starts_with(label) && view.substr(label.size()).starts_with(" Error: ")) {
      return util::Error(kind_of(type), std::move(text));
    }
  }
  return util::Error(ErrorKind::invalid_argument, std::move(text));
}

// Has the same kind as DuckDB's own interrupt error, so a caller sees cancelled whether the stop
// came before the statement ran or during it.
util::Error stopped_query() { return util::Error(ErrorKind::cancelled, std::string(kQueryStopped)); }

util::Expected<void> execute(duckdb_connection connection, Prepared& prepared, ResultHandle& out,
                             QueryInterrupt* interrupt) {
  Pending pending;
  if (duckdb_pending_prepared(prepared.handle, &pending.handle) == DuckDBError) {
    // The text belongs to the pending result, so the error is built from it before `pending` is
    // destroyed on return.
    const char* error = duckdb_pending_error(pending.handle);
    return std::unexpected(unprepared(error ? error : "cannot start the statement"));
  }
  if (interrupt && interrupt->interrupted()) {
    // Setting the statement up already started its work on DuckDB's threads: stop that too.
    duckdb_interrupt(connection);
    return std::unexpected(stopped_query());
  }
  auto state = duckdb_execute_pending(pending.handle, &out.result);
  // Set before the state is looked at: a failed execution also leaves a result that holds the
  // error text and must be destroyed. `out` must come in unfilled, or its earlier result would be
  // overwritten without being freed.
  out.filled = true;
  if (state == DuckDBError) return std::unexpected(result_failure(out.result));
  return {};
}

util::Expected<void> run(duckdb_connection connection, const std::string& sql, ResultHandle& out,
                         QueryInterrupt* interrupt) {
  Prepared prepared;
  if (duckdb_prepare(connection, sql.c_str(), &prepared.handle) == DuckDBError) {
    // A failed preparation still leaves a handle, which carries the message; `prepared` frees it
    // after the message is read.
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  if (interrupt && interrupt->interrupted()) return std::unexpected(stopped_query());
  return execute(connection, prepared, out, interrupt);
}

util::Expected<void> prepare_expanded(duckdb_connection connection, const std::string& sql, Prepared& last,
                                      QueryInterrupt* interrupt) {
  Extracted extracted;
  idx_t count = duckdb_extract_statements(connection, sql.c_str(), &extracted.handle);
  if (count == 0) {
    const char* error = duckdb_extract_statements_error(extracted.handle);
    return util::fail(ErrorKind::invalid_argument, error ? error : "the statement does not parse");
  }
  // Each statement is prepared only after the ones before it have run, since a later one may name
  // a type that an earlier one creates. With a count of 2, the first must be a CREATE and runs
  // here, and the second is handed to the caller.
  for (idx_t i = 0; i < count; ++i) {
    Prepared prepared;
    if (duckdb_prepare_extracted_statement(connection, extracted.handle, i, &prepared.handle) == DuckDBError) {
      return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
    }
    if (interrupt && interrupt->interrupted()) return std::unexpected(stopped_query());
    if (i + 1 == count) {
      // The swap leaves each handle with one owner: whatever `last` held before is destroyed with
      // `prepared`.
      std::swap(last.handle, prepared.handle);
      return {};
    }
    // Checked before the statement runs, so a statement of another type has no effect. CREATEs
    // that ran in earlier turns are not undone.
    if (duckdb_prepared_statement_type(prepared.handle) != DUCKDB_STATEMENT_TYPE_CREATE) {
      return util::fail(ErrorKind::invalid_argument, std::string(kOneStatementOnly));
    }
    ResultHandle step;
    if (auto done = execute(connection, prepared, step, interrupt); !done) return done;
  }
  return {};
}

// Runs such text to its end; the last statement's result is left in `out`.
util::Expected<void> run_expanded(duckdb_connection connection, const std::string& sql, ResultHandle& out,
                                  QueryInterrupt* interrupt) {
  Prepared last;
  if (auto prepared = prepare_expanded(connection, sql, last, interrupt); !prepared) return prepared;
  return execute(connection, last, out, interrupt);
}

// ---- QueryInterrupt

}  // namespace local_data::duckdb_statements
