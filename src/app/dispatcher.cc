#include "app/dispatcher.h"

#include <optional>
#include <string_view>

#include "app/sign_in.h"
#include "local_data/catalog_commands.h"
#include "local_edit/edit.h"
#include "local_edit/formula_functions.h"
#include "local_edit/history.h"
#include "local_edit/workbook_commands.h"
#include "local_files/approvals.h"
#include "local_files/dir_page.h"
#include "local_files/folder_commands.h"
#include "local_files/local_files.h"
#include "local_files/recognize_text.h"
#include "local_files/search_text.h"
#include "local_files/upload.h"

namespace app {

template <>
struct ArgType<local_edit::new_workbook::NewSheet> {
  static std::expected<local_edit::new_workbook::NewSheet, std::string> read(const nlohmann::json& v) {
    return local_edit::new_workbook::sheet_from_json(v);
  }
};

namespace {

using folder_store::Result;

Result<std::string> get_app_url(const sign_in::Services& services) { return services.app_url; }

// Detaching also stops the chat's refresh that is reading its folders: nothing more is read from a folder
// once it is detached.
folder_store::Result<void> detach_folder(const Services& services, const std::string& scope, std::int64_t id) {
  auto detached = local_files::cmd_detach_folder(services.files, scope, id);
  if (detached) services.data->stop_refreshes(scope);
  return detached;
}

// The probe needs no application state, only the runtime's blocking pool.
platform::Task<util::Expected<std::vector<std::string>>> formula_functions(platform::Shell& shell,
                                                                          std::vector<std::string> names) {
  return local_edit::cmd_formula_functions(shell.runtime(), std::move(names));
}

Result<void> register_approval_ui(const local_files::Services& files) {
  approvals::cmd_register_approval_ui(files);
  return {};
}

CommandTable build_table(platform::Shell& shell, const Services& services) {
  using std::string;
  using I64 = std::int64_t;
  using U32 = std::uint32_t;
  using std::optional;
  auto& runtime = shell.runtime();
  const auto& files = services.files;
  const auto& edits = services.edits;
  const auto& catalog = services.catalog;
  return {
      {"cmd_list_attached", main_row<string>(files, &local_files::cmd_list_attached, {"scope"})},
      {"cmd_rebind_scope", main_row<string, string>(files, &local_files::cmd_rebind_scope, {"from", "to"})},
      {"cmd_detach_folder", main_row<string, I64>(services, &detach_folder, {"scope", "id"})},
      {"cmd_open_folder", main_row<string, I64>(files, &local_files::cmd_open_folder, {"scope", "id"})},
      {"cmd_set_approval", main_row<string, I64, folder_store::ApprovalMode>(files, &local_files::cmd_set_approval,
                                                                             {"scope", "id", "mode"})},
      {"cmd_register_approval_ui", main_row<>(files, &register_approval_ui, {})},
      {"cmd_resolve_approval",
       main_row<string, approvals::Decision>(files, &approvals::cmd_resolve_approval, {"id", "decision"})},
      {"cmd_get_app_url", main_row<>(services.sign_in, &get_app_url, {})},
      {"cmd_sign_in", task_row<>(runtime, services.sign_in, &sign_in::cmd_sign_in, {})},
      {"cmd_pick_folder", task_row<string>(runtime, files, &local_files::cmd_pick_folder, {"scope"})},
      // The bridge's own way to the picker; no page is granted it.
      {"bridge_pick_folder", task_row<string>(runtime, files, &local_files::bridge_pick_folder, {"scope"})},
      {"cmd_read_file", task_row<string, string>(runtime, files, &local_files::cmd_read_file, {"scope", "path"})},
      {"cmd_read_bytes", task_row<string, string>(runtime, files, &local_files::cmd_read_bytes, {"scope", "path"})},
      {"cmd_write_file",
       task_row<string, string, string>(runtime, files, &local_files::cmd_write_file, {"scope", "path", "content"})},
      {"cmd_list_dir", blocking_row<string, string, optional<bool>, optional<std::uint64_t>>(
                           runtime, files, &local_files::cmd_list_dir, {"scope", "path", "recursive", "maxDepth"},
                           local_files::kListingStopped)},
      {"cmd_search_files", blocking_row<string, string, optional<I64>>(runtime, files, &local_files::cmd_search_files,
                                                                       {"scope", "query", "folderId"})},
      {"cmd_scan_data_files",
       blocking_row<string, optional<I64>>(runtime, files, &local_files::cmd_scan_data_files, {"scope", "folderId"})},
      {"cmd_list_dir_page",
       blocking_row<string, string, optional<bool>, optional<std::uint64_t>, optional<std::uint64_t>,
                    optional<std::uint64_t>>(runtime, files, &dir_page::cmd_list_dir_page,
                                             {"scope", "path", "recursive", "maxDepth", "limit", "offset"},
                                             local_files::kListingStopped)},
      {"cmd_open_file",
       main_row<string, string, bool>(files, &local_files::cmd_open_file, {"scope", "path", "reveal"})},
      {"cmd_search_text",
       task_row<string, string, optional<I64>, optional<string>, optional<std::uint64_t>>(
           runtime, files, &document_text::cmd_search_text, {"scope", "query", "folderId", "path", "limit"})},
      {"cmd_recognize_text",
       task_row<string, string>(runtime, files, &recognize_text::cmd_recognize_text, {"scope", "path"})},
      {"cmd_upload_file", task_row<string, string, string, string>(runtime, files, &upload::cmd_upload_file,
                                                                   {"scope", "path", "url", "mime"})},
      {"cmd_upload_to_source",
       task_row<string, string, string, string, string>(runtime, files, &upload::cmd_upload_to_source,
                                                        {"scope", "path", "sourceUrl", "token", "mime"})},
      {"cmd_local_tables", task_row<string>(runtime, catalog, &local_data::cmd_local_tables, {"scope"})},
      {"cmd_local_describe",
       task_row<string, string>(runtime, catalog, &local_data::cmd_local_describe, {"scope", "table"})},
      {"cmd_local_query", task_row<string, string, optional<U32>>(runtime, catalog, &local_data::cmd_local_query,
                                                                  {"scope", "sql", "limit"})},
      {"cmd_local_read_range",
       task_row<string, string, optional<string>, optional<string>>(runtime, catalog, &local_data::cmd_local_read_range,
                                                                    {"scope", "path", "sheet", "range"})},
      {"cmd_local_define_table", task_row<string, string, string, string, optional<U32>, optional<string>>(
                                     runtime, catalog, &local_data::cmd_local_define_table,
                                     {"scope", "path", "sheet", "range", "headerRows", "name"})},
      {"cmd_local_forget_tables",
       task_row<string, string, optional<string>>(runtime, catalog, &local_data::cmd_local_forget_tables,
                                                  {"scope", "path", "sheet"})},
      {"cmd_add_sheet", task_row<string, string, optional<string>>(runtime, edits, &local_edit::cmd_add_sheet,
                                                                   {"scope", "path", "name"})},
      {"cmd_user_add_sheet", task_row<string, string, optional<string>>(runtime, edits, &local_edit::cmd_user_add_sheet,
                                                                        {"scope", "path", "name"})},
      {"cmd_rename_sheet", task_row<string, string, string, string>(runtime, edits, &local_edit::cmd_rename_sheet,
                                                                    {"scope", "path", "sheet", "name"})},
      {"cmd_user_rename_sheet",
       task_row<string, string, string, string>(runtime, edits, &local_edit::cmd_user_rename_sheet,
                                                {"scope", "path", "sheet", "name"})},
      {"cmd_write_workbook", task_row<string, string, std::vector<local_edit::new_workbook::NewSheet>>(
                                 runtime, edits, &local_edit::cmd_write_workbook, {"scope", "path", "sheets"})},
      {"cmd_edit_cells", task_row<string, string, optional<string>, std::vector<local_edit::CellEditInput>>(
                             runtime, edits, &local_edit::cmd_edit_cells, {"scope", "path", "sheet", "edits"})},
      {"cmd_user_edit_cells",
       task_row<string, string, optional<string>, std::vector<local_edit::CellEditInput>>(
           runtime, edits, &local_edit::cmd_user_edit_cells, {"scope", "path", "sheet", "edits"})},
      {"cmd_undo_edit", task_row<string, string>(runtime, edits, &local_edit::cmd_undo_edit, {"scope", "editId"})},
      {"cmd_formula_functions", task_row<std::vector<string>>(runtime, shell, &formula_functions, {"names"})},
  };
}

}  // namespace

Commands::Commands(platform::Shell& shell, Services services)
    : services_(std::move(services)), table_(build_table(shell, services_)) {}

bool Commands::dispatch(Invocation call) const { return app::dispatch(std::move(call), table_); }

bool dispatch(Invocation call, const CommandTable& table) {
  auto row = table.find(call.command);
  if (row == table.end()) return false;
  row->second.run(std::move(call));
  return true;
}

}  // namespace app
