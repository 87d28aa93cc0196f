/*
 * Holds the table that ties each command name to the pages that may call it, to the operation that
 * runs it and, for some, to an entry for the bridge. Commands keeps the services and builds the
 * table from them once; after that the table is only read. A call is looked up by name and moved
 * into its row, which reads the arguments, runs the operation and answers. The small functions
 * ahead of the table adapt operations whose own form does not fit a row.
 */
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

// Teaches the argument reader about NewSheet, which the cmd_write_workbook row takes as a list. It
// has to stand ahead of build_table, because a specialization must be declared before the first
// use that would instantiate the template, and in namespace app itself, where the template
// belongs.
template <>
struct ArgType<local_edit::new_workbook::NewSheet> {
  // A sheet that sheet_from_json rejects comes back as an error in the Expected, not as a
  // half-filled value.
  static util::Expected<local_edit::new_workbook::NewSheet> read(const nlohmann::json& v) {
    return local_edit::new_workbook::sheet_from_json(v);
  }
};

namespace {

// Hands out the address kept with the sign-in services; there is no failing path.
util::Expected<std::string> get_app_url(const sign_in::Services& services) { return services.app_url; }

// Detaching also stops the chat's refresh that is reading its folders: nothing more is read from a folder
// once it is detached.
util::Expected<void> detach_folder(const Services& services, const std::string& scope, std::int64_t id) {
  // The detach comes first and its result is what the page is told, whatever happens to the
  // refreshes.
  auto detached = local_files::cmd_detach_folder(services.files, scope, id);
  // Runs only after a successful detach, so a failed one leaves the refresh going. Refreshes are
  // stopped by scope, not by folder id: detaching folder 3 of a chat also stops a refresh that is
  // reading its folder 4. This is why the function takes the whole Services and not just files.
  if (detached) services.data->stop_refreshes(scope);
  return detached;
}

// The probe needs no application state, only the runtime's blocking pool.
platform::Task<util::Expected<std::vector<std::string>>> formula_functions(platform::Shell& shell,
                                                                           std::vector<std::string> names) {
  // The names are taken by value and moved on, so the task does not depend on the call's own
  // arguments staying alive.
  return local_edit::cmd_formula_functions(shell.runtime(), std::move(names));
}

// Gives the row an Expected to answer with: success as soon as the wrapped call has returned.
util::Expected<void> register_approval_ui(const local_files::Services& files) {
  local_files::approvals::cmd_register_approval_ui(files);
  return {};
}

// In each row the template arguments, the key list and the operation's parameters after the first
// must agree in number and order. For cmd_set_approval, string, I64 and ApprovalMode pair with
// "scope", "id" and "mode". Two arguments of the same type can be swapped without a compile error,
// so check the keys by eye when changing a row. The row function also chooses the thread: main_row
// runs in place and must not take long, task_row starts a task and blocking_row uses the blocking
// pool.
CommandTable build_table(platform::Shell& shell, const Services& services) {
  using std::string;
  using I64 = std::int64_t;
  using U32 = std::uint32_t;
  using grants::Grant;
  using std::optional;
  using Type = ws_bridge::Param::Type;
  using ws_bridge::Shape;
  // Needed by the task and blocking rows only; main rows run where they are called and take no
  // runtime.
  auto& runtime = shell.runtime();
  // File operations use all three kinds of row, so look at the kind before adding slow work to one
  // of them.
  const auto& files = services.files;
  // Edit operations all run as tasks. The cmd_user_ rows take the same arguments as their
  // namesakes but call different operations, so a change to the arguments of one usually has to be
  // made in its twin as well.
  const auto& edits = services.edits;
  // Catalog operations also run as tasks without exception, and none of them has a bridge entry.
  const auto& catalog = services.catalog;
  // A row is the command's name, then its grant, its runner and, where the bridge offers it too,
  // the bridge entry. In a bridge parameter the first name is the bridge's and the second is the
  // key the runner reads: list_dir's "max_depth" is passed on as "maxDepth". Renaming a key in the
  // runner therefore means renaming it there too. A row without a bridge entry is reached by pages
  // alone. The name is the lookup key and must be unique.
  return {
      {"cmd_list_attached",
       {Grant::app,
        main_row<string>(files, &local_files::cmd_list_attached, {"scope"}),
        {"list_attached", {{"scope", "scope"}}}}},
      {"cmd_rebind_scope",
       {Grant::app,
        main_row<string, string>(files, &local_files::cmd_rebind_scope, {"from", "to"}),
        {"rebind_scope",
         {{"from", "from", Type::text, "from/to"}, {"to", "to", Type::text, "from/to"}},
         Shape::moved}}},
      {"cmd_detach_folder",
       {Grant::app,
        main_row<string, I64>(services, &detach_folder, {"scope", "id"}),
        {"detach_folder", {{"scope", "scope"}, {"id", "id", Type::integer}}, Shape::done}}},
      {"cmd_open_folder", {Grant::app, main_row<string, I64>(files, &local_files::cmd_open_folder, {"scope", "id"})}},
      {"cmd_set_approval",
       {Grant::app,
        main_row<string, I64, local_files::folder_store::ApprovalMode>(files, &local_files::cmd_set_approval,
                                                                       {"scope", "id", "mode"}),
        {"set_approval",
         {{"scope", "scope"}, {"id", "id", Type::integer}, {"mode", "mode", Type::approval_mode}},
         Shape::done}}},
      {"cmd_register_approval_ui", {Grant::app, main_row<>(files, &register_approval_ui, {})}},
      {"cmd_resolve_approval",
       {Grant::app, main_row<string, local_files::approvals::Decision>(
                        files, &local_files::approvals::cmd_resolve_approval, {"id", "decision"})}},
      {"cmd_get_app_url", {Grant::own_pages, main_row<>(services.sign_in, &get_app_url, {})}},
      {"cmd_sign_in", {Grant::own_pages, task_row<>(runtime, services.sign_in, &sign_in::cmd_sign_in, {})}},
      {"cmd_pick_folder", {Grant::app, task_row<string>(runtime, files, &local_files::cmd_pick_folder, {"scope"})}},
      // The bridge's own way to the picker; no page is granted it.
      {"bridge_pick_folder",
       {Grant::no_page,
        task_row<string>(runtime, files, &local_files::bridge_pick_folder, {"scope"}),
        {"pick_folder", {{"scope", "scope"}}}}},
      {"cmd_read_file",
       {Grant::app,
        task_row<string, string>(runtime, files, &local_files::cmd_read_file, {"scope", "path"}),
        {"read_file", {{"scope", "scope"}, {"path", "path"}}}}},
      {"cmd_read_bytes",
       {Grant::app, task_row<string, string>(runtime, files, &local_files::cmd_read_bytes, {"scope", "path"})}},
      {"cmd_write_file",
       {Grant::app,
        task_row<string, string, string>(runtime, files, &local_files::cmd_write_file, {"scope", "path", "content"}),
        {"write_file", {{"scope", "scope"}, {"path", "path"}, {"content", "content"}}, Shape::done}}},
      {"cmd_list_dir",
       {Grant::app,
        blocking_row<string, string, optional<bool>, optional<std::uint64_t>>(
            runtime, files, &local_files::cmd_list_dir, {"scope", "path", "recursive", "maxDepth"},
            local_files::kListingStopped),
        {"list_dir",
         {{"scope", "scope"},
          {"path", "path"},
          {"recursive", "recursive", Type::flag},
          {"max_depth", "maxDepth", Type::count}}}}},
      {"cmd_search_files",
       {Grant::app,
        blocking_row<string, string, optional<I64>>(runtime, files, &local_files::cmd_search_files,
                                                    {"scope", "query", "folderId"}),
        {"search_files", {{"scope", "scope"}, {"query", "query"}, {"folder_id", "folderId", Type::id}}}}},
      {"cmd_scan_data_files",
       {Grant::app,
        blocking_row<string, optional<I64>>(runtime, files, &local_files::cmd_scan_data_files, {"scope", "folderId"}),
        {"scan_data_files", {{"scope", "scope"}, {"folder_id", "folderId", Type::id}}}}},
      {"cmd_list_dir_page",
       {Grant::app, blocking_row<string, string, optional<bool>, optional<std::uint64_t>, optional<std::uint64_t>,
                                 optional<std::uint64_t>>(runtime, files, &local_files::dir_page::cmd_list_dir_page,
                                                          {"scope", "path", "recursive", "maxDepth", "limit", "offset"},
                                                          local_files::kListingStopped)}},
      {"cmd_open_file",
       {Grant::app, main_row<string, string, bool>(files, &local_files::cmd_open_file, {"scope", "path", "reveal"})}},
      {"cmd_search_text",
       {Grant::app, task_row<string, string, optional<I64>, optional<string>, optional<std::uint64_t>>(
                        runtime, files, &local_files::document_text::cmd_search_text,
                        {"scope", "query", "folderId", "path", "limit"})}},
      {"cmd_recognize_text",
       {Grant::app,
        task_row<string, string>(runtime, files, &local_files::recognize_text::cmd_recognize_text, {"scope", "path"})}},
      {"cmd_upload_file",
       {Grant::app, task_row<string, string, string, string>(runtime, files, &local_files::upload::cmd_upload_file,
                                                             {"scope", "path", "url", "mime"})}},
      {"cmd_upload_to_source",
       {Grant::app,
        task_row<string, string, string, string, string>(runtime, files, &local_files::upload::cmd_upload_to_source,
                                                         {"scope", "path", "sourceUrl", "token", "mime"})}},
      {"cmd_local_tables", {Grant::app, task_row<string>(runtime, catalog, &local_data::cmd_local_tables, {"scope"})}},
      {"cmd_local_describe",
       {Grant::app, task_row<string, string>(runtime, catalog, &local_data::cmd_local_describe, {"scope", "table"})}},
      {"cmd_local_query",
       {Grant::app, task_row<string, string, optional<U32>>(runtime, catalog, &local_data::cmd_local_query,
                                                            {"scope", "sql", "limit"})}},
      {"cmd_local_read_range",
       {Grant::app, task_row<string, string, optional<string>, optional<string>>(
                        runtime, catalog, &local_data::cmd_local_read_range, {"scope", "path", "sheet", "range"})}},
      {"cmd_local_define_table",
       {Grant::app, task_row<string, string, string, string, optional<U32>, optional<string>>(
                        runtime, catalog, &local_data::cmd_local_define_table,
                        {"scope", "path", "sheet", "range", "headerRows", "name"})}},
      {"cmd_local_forget_tables",
       {Grant::app, task_row<string, string, optional<string>>(runtime, catalog, &local_data::cmd_local_forget_tables,
                                                               {"scope", "path", "sheet"})}},
      {"cmd_add_sheet",
       {Grant::app, task_row<string, string, optional<string>>(runtime, edits, &local_edit::cmd_add_sheet,
                                                               {"scope", "path", "name"})}},
      {"cmd_user_add_sheet",
       {Grant::app, task_row<string, string, optional<string>>(runtime, edits, &local_edit::cmd_user_add_sheet,
                                                               {"scope", "path", "name"})}},
      {"cmd_rename_sheet",
       {Grant::app, task_row<string, string, string, string>(runtime, edits, &local_edit::cmd_rename_sheet,
                                                             {"scope", "path", "sheet", "name"})}},
      {"cmd_user_rename_sheet",
       {Grant::app, task_row<string, string, string, string>(runtime, edits, &local_edit::cmd_user_rename_sheet,
                                                             {"scope", "path", "sheet", "name"})}},
      {"cmd_write_workbook",
       {Grant::app, task_row<string, string, std::vector<local_edit::new_workbook::NewSheet>>(
                        runtime, edits, &local_edit::cmd_write_workbook, {"scope", "path", "sheets"})}},
      {"cmd_edit_cells",
       {Grant::app, task_row<string, string, optional<string>, std::vector<local_edit::CellEditInput>>(
                        runtime, edits, &local_edit::cmd_edit_cells, {"scope", "path", "sheet", "edits"})}},
      {"cmd_user_edit_cells",
       {Grant::app, task_row<string, string, optional<string>, std::vector<local_edit::CellEditInput>>(
                        runtime, edits, &local_edit::cmd_user_edit_cells, {"scope", "path", "sheet", "edits"})}},
      {"cmd_undo_edit",
       {Grant::app, task_row<string, string>(runtime, edits, &local_edit::cmd_undo_edit, {"scope", "editId"})}},
      {"cmd_formula_functions",
       {Grant::app, task_row<std::vector<string>>(runtime, shell, &formula_functions, {"names"})}},
  };
}

}  // namespace

// The table is built from the member services_, not from the parameter, which has already been
// moved from. This relies on services_ being declared before table_, since members are initialized
// in the order of declaration, whatever order is written here.
Commands::Commands(platform::Shell& shell, Services services)
    : services_(std::move(services)), table_(build_table(shell, services_)) {}

// The app:: is needed: inside the class the plain name finds this one-argument member, which hides
// the free function.
bool Commands::dispatch(Invocation call) const { return app::dispatch(std::move(call), table_); }

// An unknown name and a row marked no_page, such as bridge_pick_folder, give the same answer, so
// this cannot be used to find out whether a command exists.
grants::Grant Commands::grant_of(std::string_view command) const {
  auto row = table_.find(command);
  return row == table_.end() ? grants::Grant::no_page : row->second.grant;
}

// Works on whatever table it is given and needs no Commands object.
bool dispatch(Invocation call, const CommandTable& table) {
  // The name is read from the call here, before the call is moved into the row below; the iterator
  // points into the table and is not affected by that move.
  auto row = table.find(call.command);
  if (row == table.end()) return false;
  // From here the row owns the call and its answer. The true that follows means only that a row
  // took the call: the command may still fail, and a task may still be running.
  row->second.run(std::move(call));
  return true;
}

}  // namespace app
