// A query from outside: cleaned, checked to be one read-only statement, its calls bounded, then run and
// fetched within its row limit.
#include <algorithm>
#include <string_view>

#include "local_data/bounded_functions.h"
#include "local_data/duckdb_statements.h"
#include "local_data/duckdb_values.h"
#include "local_data/sql_engine.h"
#include "local_data/sql_text.h"
#include "util/text.h"

namespace local_data {

using namespace duckdb_statements;
using namespace duckdb_values;
using util::ErrorKind;

namespace {

std::string clean_query(std::string_view sql) {
  std::string_view text = util::trim_white_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(util::trim_white_space(text));
}

}  // namespace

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

std::vector<std::string> Engine::own_types() {
  std::vector<std::string> names;
  if (auto rows = text_rows("SELECT schema_name, type_name FROM duckdb_types() WHERE NOT internal")) {
    for (const auto& row : *rows) names.push_back(quote_identifier(row[0]) + "." + quote_identifier(row[1]));
  }
  return names;
}

util::Expected<QueryResult> Engine::query(std::string_view sql, std::uint64_t limit, QueryInterrupt* interrupt) {
  return on_thread([&]() -> util::Expected<QueryResult> {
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

util::Expected<void> Engine::prepares_as_select(const std::string& cleaned) {
  Prepared prepared;
  if (duckdb_prepare(connection_.get(), cleaned.c_str(), &prepared.handle) == DuckDBError) {
    return std::unexpected(unprepared(duckdb_prepare_error(prepared.handle)));
  }
  if (duckdb_prepared_statement_type(prepared.handle) != DUCKDB_STATEMENT_TYPE_SELECT) {
    return util::fail(ErrorKind::invalid_argument, std::string(kSelectOnly));
  }
  return {};
}

util::Expected<QueryResult> Engine::run_query(const std::string& inner, const std::string& cleaned, bool expanded,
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
    std::string item = json_safe(alias, answer.columns[i].type);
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
          values.push_back(value_json(duckdb_data_chunk_get_vector(chunk.handle, c), types[c], row));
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

}  // namespace local_data
