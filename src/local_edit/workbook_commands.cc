#include "local_edit/workbook_commands.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "local_edit/change_lock.h"
#include "local_edit/edit.h"
#include "local_edit/history.h"
#include "local_edit/workbook_file.h"
#include "local_files/access.h"
#include "local_files/approvals.h"
#include "util/log.h"

namespace local_edit {

namespace {

using folder_store::Access;

struct SheetsWritten {
  history::EditRecord record;
  std::string sheet;
  std::vector<std::string> sheets;
};

// Read, change, record, replace: the file work of a sheet change, on the blocking pool.
Result<SheetsWritten> write_sheet_change(const Access& access, const std::string& scope, const std::string& path,
                                         const SheetChange& change, const Result<history::History>& history) {
  auto bytes = history::read_workbook(access, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto changed = change(*bytes);
  if (!changed) return std::unexpected(changed.error());
  auto names = sheets::sheet_names(changed->bytes);
  if (!names) return std::unexpected(names.error());
  if (!history) return std::unexpected(history.error());
  history->prune();
  auto record = history->record(scope, path, history::EditKind::changed, *bytes, changed->bytes);
  if (!record) return std::unexpected(record.error());
  if (auto put = history::replace_atomically(access, path, changed->bytes); !put) {
    history->discard(record->id);
    return std::unexpected(put.error());
  }
  return SheetsWritten{std::move(*record), std::move(changed->sheet), std::move(*names)};
}

// Whether anything is at the path now, a link or a pipe included; a failure to look counts as a refusal.
Result<bool> something_at(const Access& access, std::string_view path) {
  auto found = access.open(O_PATH | O_NOFOLLOW);
  if (found) return true;
  if (found.error() == ENOENT) return false;
  return std::unexpected(folder_store::open_failure("cannot write the file: ", found.error(), path));
}

std::string appeared(std::string_view path) {
  return file_name(path) + " appeared while it was being written; nothing was changed";
}

// Build, record, create: the file work of a new workbook, on the blocking pool.
Result<WorkbookResult> write_new_workbook(const Access& access, const std::string& scope, const std::string& path,
                                          const std::vector<new_workbook::NewSheet>& sheets,
                                          const Result<history::History>& history) {
  auto built = new_workbook::build(sheets);
  if (!built) return std::unexpected(built.error());
  auto present = something_at(access, path);
  if (!present) return std::unexpected(present.error());
  if (*present) return std::unexpected(appeared(path));
  if (!history) return std::unexpected(history.error());
  history->prune();
  auto record = history->record(scope, path, history::EditKind::created, std::nullopt, built->bytes);
  if (!record) return std::unexpected(record.error());
  auto put = history::create_exclusively(access, path, built->bytes);
  if (!put || !*put) {
    history->discard(record->id);
    return std::unexpected(put ? appeared(path) : put.error());
  }
  return WorkbookResult{record->id, path, std::move(built->sheets)};
}

Result<std::shared_ptr<Access>> check_again(platform::Shell& shell, const std::string& scope, const std::string& path,
                                            const Access& asked) {
  auto store = folder_store::registered(shell);
  if (!store) return std::unexpected(store.error());
  auto again = folder_store::validate_again(**store, scope, path, asked.folder);
  if (!again) return std::unexpected(again.error());
  return std::make_shared<Access>(std::move(*again));
}

}  // namespace

nlohmann::ordered_json SheetResult::to_json() const {
  nlohmann::ordered_json j;
  j["editId"] = edit_id;
  j["path"] = path;
  j["sheet"] = sheet;
  j["sheets"] = sheets;
  j["note"] = note;
  return j;
}

nlohmann::ordered_json WorkbookResult::to_json() const {
  nlohmann::ordered_json j;
  j["editId"] = edit_id;
  j["path"] = path;
  j["sheets"] = nlohmann::ordered_json::array();
  for (const auto& sheet : sheets) j["sheets"].push_back(sheet.to_json());
  return j;
}

platform::Task<Result<SheetResult>> change_sheets(platform::Shell& shell, std::string scope, std::string path,
                                                  std::string description, bool by_user, SheetChange change) {
  auto checked = workbook_to_change(shell, scope, path, by_user);
  if (!checked) co_return std::unexpected(checked.error());
  auto access = std::make_shared<Access>(std::move(*checked));

  auto held = co_await ONE_AT_A_TIME.acquire();
  if (auto application = history::open_in(path))
    co_return std::unexpected(history::open_elsewhere_error(path, *application));
  if (!by_user) {
    std::vector<std::string> lines{description};
    auto allowed = co_await approvals::ensure_change(shell, scope, access->folder, file_name(path), std::move(lines));
    if (!allowed) co_return std::unexpected(allowed.error());
    if (auto application = history::open_in(path))
      co_return std::unexpected(history::open_elsewhere_error(path, *application));
    // The answer holds for the folder that was asked about; one detached or swapped meanwhile is not touched.
    auto again = check_again(shell, scope, path, *access);
    if (!again) co_return std::unexpected(again.error());
    access = std::move(*again);
  }

  auto write = [access, scope, path, change = std::move(change), history = history::History::in_app_data(shell)] {
    return write_sheet_change(*access, scope, path, change, history);
  };
  auto written = co_await blocking(shell.runtime(), std::move(write));
  if (!written) co_return std::unexpected(written.error());
  util::log(description + " in " + path);
  co_return SheetResult{written->record.id, path, std::move(written->sheet), std::move(written->sheets),
                        std::string(kSavedNote)};
}

platform::Task<Result<SheetResult>> cmd_add_sheet(platform::Shell& shell, std::string scope, std::string path,
                                                  std::optional<std::string> name) {
  std::string description = "Add a sheet" + (name ? " named " + *name : std::string());
  auto change = [name](std::string_view bytes) { return sheets::add_sheet(bytes, name); };
  return change_sheets(shell, std::move(scope), std::move(path), std::move(description), false, std::move(change));
}

platform::Task<Result<SheetResult>> cmd_user_add_sheet(platform::Shell& shell, std::string scope, std::string path,
                                                       std::optional<std::string> name) {
  auto change = [name](std::string_view bytes) { return sheets::add_sheet(bytes, name); };
  return change_sheets(shell, std::move(scope), std::move(path), "the user added a sheet", true, std::move(change));
}

platform::Task<Result<SheetResult>> cmd_rename_sheet(platform::Shell& shell, std::string scope, std::string path,
                                                     std::string sheet, std::string name) {
  std::string description = "Rename sheet " + sheet + " to " + name;
  auto change = [sheet, name](std::string_view bytes) { return sheets::rename_sheet(bytes, sheet, name); };
  return change_sheets(shell, std::move(scope), std::move(path), std::move(description), false, std::move(change));
}

platform::Task<Result<SheetResult>> cmd_user_rename_sheet(platform::Shell& shell, std::string scope, std::string path,
                                                          std::string sheet, std::string name) {
  auto change = [sheet, name](std::string_view bytes) { return sheets::rename_sheet(bytes, sheet, name); };
  return change_sheets(shell, std::move(scope), std::move(path), "the user renamed a sheet", true, std::move(change));
}

platform::Task<Result<WorkbookResult>> cmd_write_workbook(platform::Shell& shell, std::string scope, std::string path,
                                                          std::vector<new_workbook::NewSheet> sheets) {
  auto store = folder_store::registered(shell);
  if (!store) co_return std::unexpected(store.error());
  auto checked = folder_store::validate_access(**store, scope, path);
  if (!checked) co_return std::unexpected(checked.error());
  auto access = std::make_shared<Access>(std::move(*checked));
  if (extension(path) != "xlsx")
    co_return std::unexpected(std::string("a new workbook is written as .xlsx; end the path with .xlsx"));

  auto held = co_await ONE_AT_A_TIME.acquire();
  auto present = something_at(*access, path);
  if (!present) co_return std::unexpected(present.error());
  if (*present)
    co_return std::unexpected(file_name(path) +
                              " already exists. Choose another name, or change its cells with desktop_edit_cells");
  auto allowed = co_await approvals::ensure(shell, scope, access->folder, file_name(path), approvals::Action::write);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto again = check_again(shell, scope, path, *access);
  if (!again) co_return std::unexpected(again.error());
  access = std::move(*again);

  auto write = [access, scope, path, sheets = std::move(sheets), history = history::History::in_app_data(shell)] {
    return write_new_workbook(*access, scope, path, sheets, history);
  };
  auto written = co_await blocking(shell.runtime(), std::move(write));
  if (!written) co_return std::unexpected(written.error());
  util::log("wrote workbook " + path);
  co_return std::move(*written);
}

}  // namespace local_edit
