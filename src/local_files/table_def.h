// A table declared by the user or the assistant over a range of one workbook sheet. The folder store keeps
// these per workbook path; the catalog reads workbooks with them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace local_files::folder_store {

struct TableDef {
  std::string sheet;
  std::string range;
  std::uint32_t header_rows = 1;
  std::optional<std::string> name;

  bool operator==(const TableDef&) const = default;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["sheet"] = sheet;
    j["range"] = range;
    j["headerRows"] = header_rows;
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    return j;
  }
};

}  // namespace local_files::folder_store
