/*
 * Changes cells of an existing workbook in place and answers what was changed. Both commands end
 * in change_cells, which validates the inputs, checks the path, takes the change lock, reads the
 * present contents, asks for approval unless the user made the edit, and then writes. File work
 * runs through blocking(), and its jobs share the opened package through one pointer. write_edit
 * records the old and new bytes before it replaces the file. The remaining helpers turn the
 * contents before and after into question lines, JSON and the closing note.
 */
#include "local_edit/edit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "local_data/excel.h"
#include "local_edit/change_lock.h"
#include "local_edit/history.h"
#include "local_edit/xlsx_patch.h"
#include "local_files/approvals.h"
#include "util/file_kind.h"
#include "util/log.h"
#include "util/platform_words.h"
#include "util/text.h"

// g++ 12 takes the frames of the coroutines below as freed by an operator delete that does not match their
// operator new; the runtime's frames pair their own new and delete, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_edit {
namespace {

using local_files::folder_store::Access;

bool is_formula_text(const nlohmann::ordered_json& after) {
  return after.is_string() && after.get_ref<const std::string&>().starts_with("=");
}

// Strings go out without quotes, other values in their JSON form, so true becomes "true" and null
// becomes "(blank)".
std::string value_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "(blank)";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The workbook as the edit found it: its package, read once from the file that the access check resolved,
// and what the file was then.
struct Opened {
  package::ZipPackage workbook;
  struct stat seen;
};

util::Expected<Opened> open_workbook(const Access& access, std::string_view path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, and
  // O_NOCTTY keeps a terminal from becoming the controlling one; the type check below then refuses
  // both.
  auto file = access.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file)
    return std::unexpected(local_files::folder_store::open_failure("cannot open workbook: ", file.error(), path));
  // Taken from the open descriptor and before the package is read: the type belongs to the very
  // file that is read, and a save during the reading shows up later in still_as_read.
  struct stat info;
  if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return util::fail(util::ErrorKind::invalid_argument, "cannot open workbook: it is not a regular file");
  }
  auto workbook = history::read_package(file->get(), path);
  if (!workbook) return std::unexpected(workbook.error());
  return Opened{std::move(*workbook), info};
}

// Whether the file that `access` resolves is still the one read: another program may have saved it while
// the user was asked.
bool still_as_read(const Access& access, const struct stat& seen) {
  // O_PATH gives a descriptor that fstat accepts without opening the file for reading.
  auto file = access.open(O_PATH);
  struct stat now;
  // A file that cannot be looked at counts as changed; the caller then opens it again and reports
  // the real cause.
  if (!file || ::fstat(file->get(), &now) != 0) return false;
  // Device and inode notice a file replaced by a rename, size and modification time a rewrite in
  // place, and the change time a rewrite whose modification time was set back.
  return now.st_dev == seen.st_dev && now.st_ino == seen.st_ino && now.st_size == seen.st_size &&
         now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

// The cells' contents now, read from the workbook's package.
util::Expected<local_data::excel::CellsNow> contents_now(const package::ZipPackage& workbook,
                                                         const std::optional<std::string>& sheet,
                                                         const std::vector<CellEdit>& edits) {
  std::vector<spreadsheet::Position> positions;
  positions.reserve(edits.size());
  // Edits count from 1 and positions from 0: row 12, column 2 becomes 11, 1. The order of the
  // edits is kept, because change_cells pairs the values with them by index.
  for (const auto& edit : edits) positions.push_back({edit.row - 1, edit.column - 1});
  return local_data::excel::cells_now(workbook.with_parts({}), sheet, positions);
}

struct Written {
  history::EditRecord record;
  // Empty when no results were worked out; the edit is still saved, and formula_note words its
  // answer accordingly.
  std::optional<Calculated> calculated;
};

// Patch, recalculate, record, replace: the file work of an edit, on the blocking pool, from the package
// read once.
util::Expected<Written> write_edit(const Access& access, const std::string& path, const std::string& scope,
                                   const package::ZipPackage& workbook, const std::string& sheet,
                                   const std::vector<CellEdit>& edits, const util::Expected<history::History>& history,
                                   const formula::EvaluationBudget& budget, const util::Log& log) {
  // Works on the package in memory; up to replace_atomically no step here touches the workbook
  // file, so an earlier failure leaves it as it was.
  auto changes = xlsx_patch::patch_package(workbook, sheet, edits);
  if (!changes) return std::unexpected(changes.error());
  auto calculated = add_results(workbook, *changes, sheet, edits, budget, log);
  auto written = xlsx_patch::write_zip(workbook, workbook.source_size(), changes->replacements, changes->removals);
  if (!written) return std::unexpected(written.error());
  // A history that could not be opened stops the edit here, before the replacement, so no change
  // is saved without a record to undo it.
  if (!history) return std::unexpected(history.error());
  // Runs before the new record exists, so this pruning cannot remove it.
  history->prune();
  // Recorded before the file is replaced: if the record fails, the workbook is still unchanged.
  auto record = history->record(scope, path, history::EditKind::changed, workbook.bytes(), *written);
  if (!record) return std::unexpected(record.error());
  if (auto put = history::replace_atomically(access, path, *written); !put) {
    // The file was not replaced, so the record would describe an edit that never happened.
    history->discard(record->id);
    return std::unexpected(put.error());
  }
  return Written{std::move(*record), std::move(calculated)};
}

}  // namespace

nlohmann::ordered_json CellChange::to_json() const {
  nlohmann::ordered_json j;
  j["cell"] = cell;
  j["before"] = before;
  j["after"] = after;
  return j;
}

nlohmann::ordered_json EditResult::to_json() const {
  nlohmann::ordered_json j;
  j["editId"] = edit_id;
  j["path"] = path;
  j["sheet"] = sheet;
  // Made an array explicitly, so an empty list is written as [] and not as null.
  j["changes"] = nlohmann::ordered_json::array();
  for (const auto& change : changes) j["changes"].push_back(change.to_json());
  j["shown"] = nlohmann::ordered_json::array();
  for (const auto& cell : shown) j["shown"].push_back(cell.to_json());
  j["uncalculated"] = uncalculated;
  j["note"] = note;
  return j;
}

// Answers the resolved access to a workbook that may be changed in place, or the reason against
// it. It looks at the file system and so belongs on the blocking pool; change_cells calls it
// before taking the lock.
util::Expected<Access> workbook_to_change(const Services& services, std::string_view scope, std::string_view path,
                                          bool by_user) {
  auto store = services.files.store;
  if (!store) return std::unexpected(store.error());
  auto access = local_files::folder_store::validate_access(**store, scope, path);
  if (!access) return std::unexpected(access.error());
  const std::string name = file_name(path);
  if (util::file_kind::is(path, util::file_kind::changed_in_place)) {
    auto file = access->open(O_PATH);
    struct stat info;
    if (!file || ::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      // ENOENT and ENOTDIR mean that nothing is there and go on to the answer below; other errors,
      // such as a denied permission, keep their own cause.
      if (!file && file.error() != ENOENT && file.error() != ENOTDIR) {
        return std::unexpected(local_files::folder_store::open_failure("cannot open workbook: ", file.error(), path));
      }
      return util::fail(util::ErrorKind::not_found,
                        name + " does not exist; to make a new workbook use desktop_write_workbook");
    }
    return access;
  }
  // Reached by workbook kinds outside the in-place ones. The agent's sentence names the tool to
  // use instead, while the user's names just the formats that work.
  if (util::file_kind::is(path, util::file_kind::workbook)) {
    if (by_user)
      return util::fail(util::ErrorKind::invalid_argument,
                        name + " cannot be changed here; only .xlsx and .xlsm workbooks can");
    return util::fail(util::ErrorKind::invalid_argument,
                      name + " cannot be changed in place (only .xlsx and .xlsm can). Write the changed sheet as a new "
                             ".xlsx beside it with desktop_write_workbook");
  }
  return util::fail(util::ErrorKind::invalid_argument,
                    "not a spreadsheet that can be changed in place (.xlsx or .xlsm)");
}

// Gives new content the JSON form used for CellChange::after: a formula gets back the "=" that
// edit_from took off, and a clear becomes null, which describe() prints as "(blank)".
nlohmann::ordered_json shown(const NewValue& value) {
  return std::visit(
      [](const auto& content) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, NewValue::Text>) {
          return content.text;
        } else if constexpr (std::is_same_v<T, NewValue::Number>) {
          // JSON has no form for infinity or NaN.
          if (!std::isfinite(content.number)) return nullptr;
          return content.number;
        } else if constexpr (std::is_same_v<T, NewValue::Bool>) {
          return content.value;
        } else if constexpr (std::is_same_v<T, NewValue::Formula>) {
          return "=" + content.text;
        } else {
          return nullptr;
        }
      },
      value.content);
}

// Clearing a cell that held 3 reads "B2: 3 → (blank)".
std::string describe(const CellChange& change) {
  return change.cell + ": " + value_text(change.before) + " \u2192 " + value_text(change.after);
}

// Gives at most kMostQuestionLines cells and one closing line: with three changes above that
// limit, the last line is "and 3 more cells".
std::vector<std::string> question_lines(const std::vector<CellChange>& changes) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < changes.size() && i < kMostQuestionLines; ++i) lines.push_back(describe(changes[i]));
  if (changes.size() > kMostQuestionLines) {
    lines.push_back("and " + std::to_string(changes.size() - kMostQuestionLines) + " more cells");
  }
  return lines;
}

std::string saved_note() {
  return "Saved to the file on the user's " + std::string(util::words::kComputer) +
         ". The user can undo it from the chat.";
}

// Tells when formula results can be seen, in one of four wordings: all worked out, some left out,
// none worked out with new formulas, or none without. Each starts with a space, because the text
// is appended to saved_note().
std::string formula_note(const std::optional<Calculated>& calculated, bool writes_formula) {
  const std::string apps(util::words::kSpreadsheetApps);
  if (calculated) {
    const auto& missing = calculated->uncalculated;
    if (missing.empty()) {
      return " Formula results were worked out and saved with it, so reading the file back now shows them.";
    }
    std::string listed;
    // Names at most five cells: with seven missing, five are listed and " and 2 more" follows.
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) listed += (i ? ", " : "") + missing[i];
    std::string more = missing.size() > 5 ? " and " + std::to_string(missing.size() - 5) + " more" : "";
    // Cells that only read a cell not worked out share its cause; they are named for themselves only
    // when nothing else explains the list.
    auto causes = calculated->causes;
    // With the causes function and other, the note reads " (a function not available here)"; other
    // alone keeps its own wording.
    if (causes.size() > 1) causes.erase(NotWorkedOut::other);
    std::string why;
    for (const auto cause : causes) {
      if (!why.empty()) why += " or ";
      switch (cause) {
        case NotWorkedOut::function: why += "a function not available here"; break;
        case NotWorkedOut::other_workbook: why += "a reference to another workbook"; break;
        case NotWorkedOut::circular: why += "a circular reference"; break;
        case NotWorkedOut::other: why += "a formula too complex to work out here"; break;
      }
    }
    // Without a known cause the note has no parentheses at all.
    if (!why.empty()) why = " (" + why + ")";
    return " Formula results were worked out and saved, except for " + listed + more + why +
           ", which show results once the file is opened in " + apps + ".";
  }
  if (writes_formula) {
    return " New formulas, and formulas that depend on the changed cells, show their results once the file is "
           "opened in " +
           apps + "; reading it back now shows their old results.";
  }
  return " Formulas that depend on the changed cells show updated results once the file is opened in " + apps + ".";
}

// Carries out one edit from raw inputs to answer. The arguments come by value because the
// coroutine outlives the caller's expression; `services` is a reference and must stay alive until
// the task ends. All inputs are checked before the file is looked at, and one bad input refuses
// the whole edit.
platform::Task<util::Expected<EditResult>> change_cells(const Services& services, std::string scope, std::string path,
                                                        std::optional<std::string> sheet,
                                                        std::vector<CellEditInput> inputs, bool by_user) {
  if (inputs.empty()) co_return util::fail(util::ErrorKind::invalid_argument, "no cells to change");
  if (inputs.size() > kMostEdits) {
    co_return util::fail(util::ErrorKind::too_large,
                         std::to_string(inputs.size()) + " cells is more than one edit changes (" +
                             std::to_string(kMostEdits) +
                             "); write the result as a new workbook with desktop_write_workbook instead");
  }
  std::vector<CellEdit> edits;
  edits.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto edit = edit_from(input);
    if (!edit) co_return std::unexpected(std::move(edit.error()));
    edits.push_back(std::move(*edit));
  }
  // Compares positions and not the text received, so "B2" and "$b$2" in one edit are found to be
  // the same cell.
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& edit : edits) {
    if (!seen.insert({edit.row, edit.column}).second) {
      co_return util::fail(util::ErrorKind::invalid_argument,
                           xlsx_patch::cell_name(edit.row, edit.column) + " is changed twice in one edit");
    }
  }
  auto& runtime = services.files.shell.runtime();
  auto check = [&services, scope, path, by_user] { return workbook_to_change(services, scope, path, by_user); };
  auto checked = co_await blocking(runtime, std::move(check));
  if (!checked) co_return std::unexpected(checked.error());
  auto access = std::make_shared<Access>(std::move(*checked));

  // Held until the coroutine returns, on the failure paths too, so no other change by this program
  // comes between the contents shown in the question and the write.
  auto held = co_await services.change_lock->acquire();
  // Filled by read_now and used by the write job, which may put a fresh reading in; the pointer is
  // shared because each job keeps its own copy of it.
  auto opened = std::make_shared<std::optional<Opened>>();
  auto read_now = [access, path, sheet, edits, opened]() -> util::Expected<local_data::excel::CellsNow> {
    if (auto free = history::not_open_elsewhere(path); !free) return std::unexpected(free.error());
    auto read = open_workbook(*access, path);
    if (!read) return std::unexpected(read.error());
    *opened = std::move(*read);
    return contents_now((*opened)->workbook, sheet, edits);
  };
  auto now = co_await blocking(runtime, std::move(read_now));
  if (!now) co_return std::unexpected(now.error());

  std::vector<CellChange> changes;
  changes.reserve(edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // values[i] belongs to edits[i], as contents_now passed the positions in that order.
    changes.push_back(
        {xlsx_patch::cell_name(edits[i].row, edits[i].column), std::move(now->values[i]), shown(edits[i].value)});
  }

  // An edit by the user needs no question, so it also skips the second check and goes on with the
  // first access.
  if (!by_user) {
    auto allowed = co_await local_files::approvals::ensure_change(services.files, scope, access->folder,
                                                                  file_name(path), question_lines(changes));
    if (!allowed) co_return std::unexpected(allowed.error());
    // The answer holds for the folder that was asked about; one detached or swapped meanwhile is not touched.
    auto check_again = [store = services.files.store, scope, path,
                        folder = access->folder]() -> util::Expected<Access> {
      // Checked again because the answer can take any length of time, and the workbook may have
      // been opened elsewhere meanwhile.
      if (auto free = history::not_open_elsewhere(path); !free) return std::unexpected(free.error());
      if (!store) return std::unexpected(store.error());
      return local_files::folder_store::validate_again(**store, scope, path, folder);
    };
    auto again = co_await blocking(runtime, std::move(check_again));
    if (!again) co_return std::unexpected(again.error());
    // Must happen before the write job is made, since that job copies this pointer.
    access = std::make_shared<Access>(std::move(*again));
  }

  // Uses the sheet name that the reading answered, so an edit without a sheet writes to the one
  // whose contents were read. The history may hold a failure here; write_edit reports it.
  auto write = [access, path, scope, opened, sheet = now->sheet, edits,
                history = history::History::in_app_data(services.dirs), budget = services.evaluation_budget,
                log = services.log()]() -> util::Expected<Written> {
    // If the file was saved by another program since the reading, it is read again and the patch
    // goes onto the new bytes; patching the old package would undo that save.
    if (!still_as_read(*access, (*opened)->seen)) {
      auto read = open_workbook(*access, path);
      if (!read) return std::unexpected(read.error());
      *opened = std::move(*read);
    }
    return write_edit(*access, path, scope, (*opened)->workbook, sheet, edits, history, budget, log);
  };
  auto written = co_await blocking(runtime, std::move(write));
  if (!written) co_return std::unexpected(written.error());

  // Logged after the write succeeded, and before `changes` is moved into the result.
  services.log().write(std::string(by_user ? "the user" : "the agent") + " changed " + std::to_string(changes.size()) +
                       " cells in " + path);
  bool writes_formula =
      std::any_of(changes.begin(), changes.end(), [](const CellChange& c) { return is_formula_text(c.after); });
  EditResult result;
  result.edit_id = written->record.id;
  result.path = path;
  result.sheet = now->sheet;
  result.changes = std::move(changes);
  // The note reads the list of uncalculated cells, so it is built before the block below moves
  // that list away.
  result.note = saved_note() + formula_note(written->calculated, writes_formula);
  // Without calculated results both lists stay empty and to_json writes them as [].
  if (written->calculated) {
    result.shown = std::move(written->calculated->shown);
    result.uncalculated = std::move(written->calculated->uncalculated);
  }
  co_return result;
}

// The assistant's entry: passing false makes change_cells ask for approval before it writes.
platform::Task<util::Expected<EditResult>> cmd_edit_cells(const Services& services, std::string scope, std::string path,
                                                          std::optional<std::string> sheet,
                                                          std::vector<CellEditInput> edits) {
  return change_cells(services, std::move(scope), std::move(path), std::move(sheet), std::move(edits), false);
}

// The user's own entry: passing true leaves out the question and is logged as the user's change.
platform::Task<util::Expected<EditResult>> cmd_user_edit_cells(const Services& services, std::string scope,
                                                               std::string path, std::optional<std::string> sheet,
                                                               std::vector<CellEditInput> edits) {
  return change_cells(services, std::move(scope), std::move(path), std::move(sheet), std::move(edits), true);
}

}  // namespace local_edit
