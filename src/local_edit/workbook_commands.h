// The commands that change whole sheets and write new workbooks in an attached folder. Like cell edits,
// each takes the workbook-change lock after the checks that need no file, asks the user when the
// assistant asked for the change, does its file work on the blocking pool and records the change in the
// edit history, so that `cmd_undo_edit` can take it back.
//
//   cmd_user_add_sheet / cmd_user_rename_sheet   what the user did in the app; nothing is asked
//   cmd_add_sheet / cmd_rename_sheet             the assistant's request; the user approves it first
//   cmd_write_workbook                           a new .xlsx from JSON rows, never over an existing file
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_edit/new_workbook.h"
#include "local_edit/services.h"
#include "local_edit/sheets.h"
#include "platform/shell.h"
#include "util/error.h"

namespace local_edit {

struct SheetResult {
  std::string edit_id;
  std::string path;
  std::string sheet;
  std::vector<std::string> sheets;
  std::string note;

  nlohmann::ordered_json to_json() const;
};

struct WorkbookResult {
  std::string edit_id;
  std::string path;
  std::vector<new_workbook::WrittenSheet> sheets;

  nlohmann::ordered_json to_json() const;
};

// Maps the workbook's package, read once, to the changed bytes and the sheet names.
using SheetChange = std::function<util::Expected<sheets::Changed>(const package::ZipPackage& workbook)>;

// The flow every sheet change shares; `description` is the approval question's one line and the start of
// the log line.
platform::Task<util::Expected<SheetResult>> change_sheets(const Services& services, std::string scope, std::string path,
                                                          std::string description, bool by_user, SheetChange change);

platform::Task<util::Expected<SheetResult>> cmd_add_sheet(const Services& services, std::string scope, std::string path,
                                                          std::optional<std::string> name);
platform::Task<util::Expected<SheetResult>> cmd_user_add_sheet(const Services& services, std::string scope,
                                                               std::string path, std::optional<std::string> name);
platform::Task<util::Expected<SheetResult>> cmd_rename_sheet(const Services& services, std::string scope,
                                                             std::string path, std::string sheet, std::string name);
platform::Task<util::Expected<SheetResult>> cmd_user_rename_sheet(const Services& services, std::string scope,
                                                                  std::string path, std::string sheet,
                                                                  std::string name);

platform::Task<util::Expected<WorkbookResult>> cmd_write_workbook(const Services& services, std::string scope,
                                                                  std::string path,
                                                                  std::vector<new_workbook::NewSheet> sheets);

}  // namespace local_edit
