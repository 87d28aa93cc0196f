// The engine's side of the bounded functions: the catalog names their checks look up, and the SQL text of
// the statement trees they rewrite.
#include <string_view>

#include "local_data/bounded_functions.h"
#include "local_data/duckdb_statements.h"
#include "local_data/duckdb_values.h"
#include "local_data/sql_engine.h"
#include "local_data/sql_text.h"

namespace local_data {

using namespace duckdb_statements;
using namespace duckdb_values;
using util::ErrorKind;

util::Expected<std::string> Engine::tree_sql(const nlohmann::json& tree) {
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

util::Expected<std::string> Engine::expression_text(const nlohmann::json& expression) {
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

}  // namespace local_data
