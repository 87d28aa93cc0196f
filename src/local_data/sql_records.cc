/*
 * Turns query results into ordered JSON and lets another thread stop a query, with one mutex
 * guarding both the stop flag and the connection in use.
 */
#include "local_data/sql_records.h"

#include "duckdb.h"

namespace local_data {

void QueryInterrupt::interrupt() {
  util::Lock lock(mutex_);
  interrupted_ = true;
  // The flag is set first, so a stop that comes while running_on_ is null still leaves its mark;
  // holding the lock keeps the pointer from changing during the call.
  if (running_on_) duckdb_interrupt(running_on_);
}

bool QueryInterrupt::interrupted() {
  util::Lock lock(mutex_);
  return interrupted_;
}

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

}  // namespace local_data
