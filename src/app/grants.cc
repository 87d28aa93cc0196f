#include "app/grants.h"

#include <algorithm>
#include <array>

namespace app::grants {
namespace {

// Granted to the hosted app's production origin and to the program's own pages.
constexpr std::array<std::string_view, 35> kWebAppCommands = {
    "cmd_pick_folder",        "cmd_list_attached",      "cmd_rebind_scope",         "cmd_detach_folder",
    "cmd_open_folder",        "cmd_set_approval",       "cmd_list_dir",             "cmd_list_dir_page",
    "cmd_read_file",          "cmd_read_bytes",         "cmd_recognize_text",       "cmd_search_text",
    "cmd_open_file",          "cmd_write_file",         "cmd_scan_data_files",      "cmd_search_files",
    "cmd_upload_file",        "cmd_upload_to_source",   "cmd_resolve_approval",     "cmd_register_approval_ui",
    "cmd_local_tables",       "cmd_local_describe",     "cmd_local_query",          "cmd_local_read_range",
    "cmd_local_define_table", "cmd_local_forget_tables", "cmd_edit_cells",          "cmd_user_edit_cells",
    "cmd_formula_functions",  "cmd_add_sheet",          "cmd_user_add_sheet",       "cmd_rename_sheet",
    "cmd_user_rename_sheet",  "cmd_write_workbook",     "cmd_undo_edit",
};

// Granted to the program's own pages only: the sign-in page needs them, the hosted app does not.
constexpr std::array<std::string_view, 2> kOwnPageCommands = {"cmd_get_app_url", "cmd_sign_in"};

bool listed(auto const& commands, std::string_view command) {
  return std::ranges::find(commands, command) != commands.end();
}

}  // namespace

std::expected<void, std::string> check(std::string_view command, const Caller& caller, const util::Origin& production) {
  bool web_app = listed(kWebAppCommands, command);
  bool granted = false;
  if (caller.window == kMainWindow) {
    if (caller.own_page) granted = web_app || listed(kOwnPageCommands, command);
    else granted = web_app && caller.origin && *caller.origin == production;
  }
  if (granted) return {};
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace app::grants
