/*
 * Carries out the commands that add or rename a sheet in a workbook and that write a new one, for
 * the assistant and, with sheets, for the user directly. The sheet commands wrap their edit in a
 * function and hand it to change_sheets, which checks access, takes the change lock, asks the user
 * where the assistant is acting, and passes the file work to the blocking pool. A new workbook
 * takes a similar path of its own. Whatever was checked before the user's answer is checked again
 * after it. The history record is made before the file is touched and discarded if the write
 * fails.
 */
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
#include "util/file_kind.h"
#include "util/log.h"

namespace local_edit {

namespace {

using local_files::folder_store::Access;

using SharedAccess = std::shared_ptr<const Access>;

// Read, change, record, replace: the file work of a sheet change, on the blocking pool.
util::Expected<SheetResult> write_sheet_change(const Services& services, const Access& access, const std::string& scope,
                                               const std::string& path, const std::string& description,
                                               const SheetChange& change) {
  auto workbook = history::read_workbook_package(access, path);
  if (!workbook) return std::unexpected(workbook.error());
  // Works on the package in memory, so a refusal, such as a name already taken, returns before the
  // history or the file has been touched.
  auto changed = change(*workbook);
  if (!changed) return std::unexpected(changed.error());
  auto history = history::History::in_app_data(services.dirs);
  if (!history) return std::unexpected(history.error());
  history->prune();
  // Takes the bytes from before and after, and comes ahead of the write: once the file is
  // replaced, the old bytes are no longer at the path, and a failure to record must leave the
  // workbook as it was.
  auto record = history->record(scope, path, history::EditKind::changed, workbook->bytes(), changed->bytes);
  if (!record) return std::unexpected(record.error());
  // If the file could not be replaced, the edit never happened, so its record goes again and the
  // history does not list it.
  if (auto put = history::replace_atomically(access, path, changed->bytes); !put) {
    history->discard(record->id);
    return std::unexpected(put.error());
  }
  services.log().write(description + " in " + path);
  return SheetResult{record->id, path, std::move(changed->sheet), std::move(changed->sheets), saved_note()};
}

// Whether anything is at the path now, a link or a pipe included; a failure to look counts as a refusal.
util::Expected<bool> something_at(const Access& access, std::string_view path) {
  // O_PATH only gets a handle on the entry, so it needs no right to read the file and does not
  // wait for a writer on a pipe. With O_NOFOLLOW a link is itself what is found, even one that
  // points nowhere.
  auto found = access.open(O_PATH | O_NOFOLLOW);
  if (found) return true;
  // Only ENOENT means the path is free. Any other failure leaves the question open, and taking it
  // for free could lead to writing over something.
  if (found.error() == ENOENT) return false;
  return std::unexpected(local_files::folder_store::open_failure("cannot write the file: ", found.error(), path));
}

util::Error appeared(std::string_view path) {
  return util::Error(util::ErrorKind::invalid_argument,
                     file_name(path) + " appeared while it was being written; nothing was changed");
}

// The refusal of a path where something is already.
std::optional<util::Error> already_there(const Access& access, const std::string& path) {
  auto present = something_at(access, path);
  if (!present) return present.error();
  if (*present) {
    return util::Error(
        util::ErrorKind::invalid_argument,
        file_name(path) + " already exists. Choose another name, or change its cells with desktop_edit_cells");
  }
  return std::nullopt;
}

// Build, record, create: the file work of a new workbook, on the blocking pool.
util::Expected<WorkbookResult> write_new_workbook(const Services& services, const Access& access,
                                                  const std::string& scope, const std::string& path,
                                                  const std::vector<new_workbook::NewSheet>& sheets) {
  // Built first, so sheets that cannot be turned into a workbook are refused before the disk is
  // looked at or the history gets a record.
  auto built = new_workbook::build(sheets);
  if (!built) return std::unexpected(built.error());
  // Looks once more, because the user may have taken a long time to answer since the command's own
  // look. Finding something here saves making a record that would have to be discarded.
  auto present = something_at(access, path);
  if (!present) return std::unexpected(present.error());
  if (*present) return std::unexpected(appeared(path));
  auto history = history::History::in_app_data(services.dirs);
  if (!history) return std::unexpected(history.error());
  history->prune();
  // nullopt stands for the state before: there was no file.
  auto record = history->record(scope, path, history::EditKind::created, std::nullopt, built->bytes);
  if (!record) return std::unexpected(record.error());
  // Has three outcomes: an error, false when something took the path after the look above, and
  // true when the file was created. The first two drop the record, and false gives the same
  // refusal as the look.
  auto put = history::create_exclusively(access, path, built->bytes);
  if (!put || !*put) {
    history->discard(record->id);
    return std::unexpected(put ? appeared(path) : put.error());
  }
  services.log().write("wrote workbook " + path);
  return WorkbookResult{record->id, path, std::move(built->sheets)};
}

// Moves a checked Access behind a shared pointer, so the command and the work on the pool can hold
// the same one by copying the pointer. A refusal is passed on as it is.
util::Expected<SharedAccess> shared(util::Expected<Access> checked) {
  if (!checked) return std::unexpected(checked.error());
  return std::make_shared<const Access>(std::move(*checked));
}

// The check again after the user's answer, on the blocking pool.
platform::Task<util::Expected<SharedAccess>> check_again(const Services& services, const std::string& scope,
                                                         const std::string& path, const Access& asked) {
  // Captures copies, as this function returns the task without waiting for it. The folder is the
  // one the user was asked about, which the new check is held to.
  auto again = [store = services.files.store, scope, path, folder = asked.folder]() -> util::Expected<SharedAccess> {
    if (!store) return std::unexpected(store.error());
    return shared(local_files::folder_store::validate_again(**store, scope, path, folder));
  };
  return blocking(services.files.shell.runtime(), std::move(again));
}

// Fails when the workbook is open in another application; looked at on the blocking pool.
platform::Task<util::Expected<void>> not_open_elsewhere(const Services& services, const std::string& path) {
  return blocking(services.files.shell.runtime(), [path] { return history::not_open_elsewhere(path); });
}

// The blocking part of a sheet change, as a task to wait for; it keeps its own copies of the arguments.
platform::Task<util::Expected<SheetResult>> sheet_change_on_pool(const Services& services, const SharedAccess& access,
                                                                 const std::string& scope, const std::string& path,
                                                                 const std::string& description,
                                                                 const SheetChange& change) {
  // All but the services are copied into the work. They are captured by reference and must outlive
  // the task.
  return blocking(services.files.shell.runtime(), [&services, access, scope, path, description, change] {
    return write_sheet_change(services, *access, scope, path, description, change);
  });
}

platform::Task<util::Expected<WorkbookResult>> new_workbook_on_pool(const Services& services,
                                                                    const SharedAccess& access,
                                                                    const std::string& scope, const std::string& path,
                                                                    std::vector<new_workbook::NewSheet>&& sheets) {
  // The sheets are moved in and not copied, so the caller's vector must not be used after this
  // call.
  return blocking(services.files.shell.runtime(), [&services, access, scope, path, sheets = std::move(sheets)] {
    return write_new_workbook(services, *access, scope, path, sheets);
  });
}

// The user's answer to the assistant's change, then what an answer calls for: the workbook may have been
// opened elsewhere meanwhile, and the answer holds for the folder that was asked about, not for one
// detached or swapped meanwhile.
platform::Task<util::Expected<SharedAccess>> approved_change(const Services& services, std::string scope,
                                                             std::string path, std::string description,
                                                             SharedAccess access) {
  // Names the folder from the first check, the same one that check_again is given below.
  auto allowed = co_await local_files::approvals::ensure_change(services.files, scope, access->folder, file_name(path),
                                                                std::vector<std::string>(1, std::move(description)));
  if (!allowed) co_return std::unexpected(allowed.error());
  if (auto free = co_await not_open_elsewhere(services, path); !free) co_return std::unexpected(free.error());
  // The Access that comes back replaces the one from before the question; the caller writes
  // through the new one.
  co_return co_await check_again(services, scope, path, *access);
}

}  // namespace

// ordered_json keeps the keys in the order they are set here.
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
  // Set before the loop so that a workbook without sheets still has the key, with an empty array;
  // the loop alone would leave it out.
  j["sheets"] = nlohmann::ordered_json::array();
  for (const auto& sheet : sheets) j["sheets"].push_back(sheet.to_json());
  return j;
}

// The runtime recycles coroutine frames of up to about 1 KiB and takes larger ones from the system allocator,
// whose release g++ 12 then reports as mismatched. So the commands keep their frames small: only handles
// and texts live across a wait, and the file work, its records and its log line live in the blocking part.
platform::Task<util::Expected<SheetResult>> change_sheets(const Services& services, std::string scope, std::string path,
                                                          std::string description, bool by_user, SheetChange change) {
  // by_user goes into the check of the path as well, and not just into the question of approval
  // below.
  auto check = [&services, scope, path, by_user] { return shared(workbook_to_change(services, scope, path, by_user)); };
  auto access = co_await blocking(services.files.shell.runtime(), std::move(check));
  if (!access) co_return std::unexpected(access.error());

  // Held in a local until the command returns, so it spans the user's answer and the write.
  // Another change that needs the lock waits for all of that and then reads the file as this one
  // left it.
  auto held = co_await services.change_lock->acquire();
  // Looked at before the question too, so the user is not asked to approve a change to a workbook
  // that is in use.
  if (auto free = co_await not_open_elsewhere(services, path); !free) co_return std::unexpected(free.error());
  // The user's own change needs no approval. It goes to the write with the Access from the first
  // check, as there was no wait for an answer in between.
  if (!by_user) {
    access = co_await approved_change(services, scope, path, description, *access);
    if (!access) co_return std::unexpected(access.error());
  }

  co_return co_await sheet_change_on_pool(services, *access, scope, path, description, change);
}

platform::Task<util::Expected<SheetResult>> cmd_add_sheet(const Services& services, std::string scope, std::string path,
                                                          std::optional<std::string> name) {
  // With the name Plan this reads "Add a sheet named Plan"; without one it is just "Add a sheet".
  // The text is shown with the request for approval and later begins the log line.
  std::string description = "Add a sheet" + (name ? " named " + *name : std::string());
  // Keeps its own copy of the name, since it runs later on the pool, after this function has
  // returned.
  auto change = [name](const package::ZipPackage& workbook) { return sheets::add_sheet(workbook, name); };
  return change_sheets(services, std::move(scope), std::move(path), std::move(description), false, std::move(change));
}

platform::Task<util::Expected<SheetResult>> cmd_user_add_sheet(const Services& services, std::string scope,
                                                               std::string path, std::optional<std::string> name) {
  auto change = [name](const package::ZipPackage& workbook) { return sheets::add_sheet(workbook, name); };
  // The description is a fixed text without the name. On this path it goes only into the log,
  // where the path is added: "the user added a sheet in ...".
  return change_sheets(services, std::move(scope), std::move(path), "the user added a sheet", true, std::move(change));
}

// Nothing is tested here: an unknown sheet or a bad new name is refused when the change runs,
// which is after the user has approved it.
platform::Task<util::Expected<SheetResult>> cmd_rename_sheet(const Services& services, std::string scope,
                                                             std::string path, std::string sheet, std::string name) {
  std::string description = "Rename sheet " + sheet + " to " + name;
  auto change = [sheet, name](const package::ZipPackage& workbook) {
    return sheets::rename_sheet(workbook, sheet, name);
  };
  return change_sheets(services, std::move(scope), std::move(path), std::move(description), false, std::move(change));
}

platform::Task<util::Expected<SheetResult>> cmd_user_rename_sheet(const Services& services, std::string scope,
                                                                  std::string path, std::string sheet,
                                                                  std::string name) {
  auto change = [sheet, name](const package::ZipPackage& workbook) {
    return sheets::rename_sheet(workbook, sheet, name);
  };
  // Passing true leaves out the approval, so this must be called only for something the user did
  // directly.
  return change_sheets(services, std::move(scope), std::move(path), "the user renamed a sheet", true,
                       std::move(change));
}

platform::Task<util::Expected<WorkbookResult>> cmd_write_workbook(const Services& services, std::string scope,
                                                                  std::string path,
                                                                  std::vector<new_workbook::NewSheet> sheets) {
  auto& runtime = services.files.shell.runtime();
  // Checks the path without expecting a workbook there, unlike the check in change_sheets. The
  // store may itself hold an error, which is then the answer.
  auto check = [store = services.files.store, scope, path]() -> util::Expected<SharedAccess> {
    if (!store) return std::unexpected(store.error());
    return shared(local_files::folder_store::validate_access(**store, scope, path));
  };
  auto access = co_await blocking(runtime, std::move(check));
  if (!access) co_return std::unexpected(access.error());
  // Decided from the path alone, so a wrong ending is refused before the lock is taken and before
  // the user is asked.
  if (!util::file_kind::is(path, util::file_kind::written_new))
    co_return util::fail(util::ErrorKind::invalid_argument,
                         "a new workbook is written as .xlsx; end the path with .xlsx");

  auto held = co_await services.change_lock->acquire();
  // Looks for an existing file before asking, so the user does not approve a write that would be
  // refused anyway. It copies the shared pointer, because the variable is given a new Access
  // further down.
  auto free = [access = *access, path]() -> util::Expected<void> {
    if (auto refused = already_there(*access, path)) return std::unexpected(std::move(*refused));
    return {};
  };
  if (auto nothing_there = co_await blocking(runtime, std::move(free)); !nothing_there) {
    co_return std::unexpected(nothing_there.error());
  }
  auto allowed = co_await local_files::approvals::ensure(services.files, scope, (*access)->folder, file_name(path),
                                                         local_files::approvals::Action::write);
  if (!allowed) co_return std::unexpected(allowed.error());
  // The answer may have come long after the first check. The look for a file that has appeared
  // since is left to write_new_workbook, right before it records and creates.
  access = co_await check_again(services, scope, path, **access);
  if (!access) co_return std::unexpected(access.error());

  co_return co_await new_workbook_on_pool(services, *access, scope, path, std::move(sheets));
}

}  // namespace local_edit
