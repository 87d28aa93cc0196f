#include "local_data/duckdb_library.h"

#include "duckdb.h"
#include "platform/lazy_functions.h"
#include "platform/modules.h"

namespace local_data::duckdb_library {

std::expected<void, std::string> load() {
  auto opened = platform::modules::library(kFileName);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

}  // namespace local_data::duckdb_library

// One slot and one jump per function of DuckDB's C API; the names come from duckdb.h at configure time.
#define DALMET_DUCKDB_FUNCTION(name) DALMET_LAZY_FUNCTION(local_data::duckdb_library::kFileName, name)
#include "duckdb_functions.inc"
