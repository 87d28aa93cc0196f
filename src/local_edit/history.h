// The edit history: every change that workbook editing puts in place can be undone from the chat. Before a
// changed or new workbook is written, the change is recorded in a folder of its own under "edit-history"
// in the application's data folder, with "record.json" and, for a changed workbook, a copy of its bytes
// from before the change. The edit's id goes back to the page; `cmd_undo_edit` takes it to restore those
// bytes, or to delete a workbook the edit created, unless the file changed since.
//
// How a change uses it, on the blocking pool while holding the workbook-change lock:
//
//   auto history = History::in_app_data(services.dirs);              // its failure is the change's failure
//   history->prune();
//   auto record = history->record(scope, path, EditKind::changed, old_bytes, new_bytes);
//   if (auto put = history::replace_atomically(access, path, new_bytes); !put) {
//     history->discard(record->id);
//     return put.error();
//   }
//
// A new workbook records EditKind::created with no old bytes. The history folders are readable by the
// user alone (0700, copies 0600): they hold copies of the user's files. Undo asks nothing, so it acts only
// on records sealed with the history's own key ("history.key" in the data folder): a record planted there,
// altered, or written by an earlier version is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "local_edit/services.h"
#include "local_files/access.h"
#include "platform/shell.h"
#include "util/clock.h"

namespace local_edit::history {

enum class EditKind { changed, created };

std::string_view kind_name(EditKind kind);

struct EditRecord {
  std::string id;
  std::string scope;
  std::string path;  // as the command received it, invalid UTF-8 shown as U+FFFD
  EditKind kind = EditKind::changed;
  std::string after;  // fingerprint of the bytes the edit wrote
  std::string at;     // RFC 3339, UTC, "+00:00"
  bool undone = false;
  // The history's keyed digest of the seven fields above and the kept copy: only a record that carries
  // the right one was written by this program, and only such a record is acted on. Empty when unsealed.
  std::string seal;

  // The seven keys in order, one per line, indented by two spaces; then "seal" when there is one.
  std::string to_text() const;
  // Keys in any order (or an array of the seven values); each key once; other keys ignored.
  static util::Expected<EditRecord> from_text(std::string_view text);
};

// The 64-bit FNV-1a hash of the bytes as 16 lower-case hexadecimal digits.
std::string fingerprint(std::string_view bytes);

// The clock's calendar time as the history writes it: seconds, a fraction only when it is not zero (3, 6 or 9
// digits), "+00:00".
std::string rfc3339_now(const util::Clock& clock);
std::string rfc3339(std::int64_t seconds, std::uint32_t nanoseconds);

// How long an edit stays undoable.
inline constexpr std::int64_t kKeptSeconds = 30LL * 24 * 60 * 60;

// The history's key lives beside the history in the data folder, private to the user; made on first use.
inline constexpr std::string_view kKeyFile = "history.key";
inline constexpr std::size_t kKeyBytes = 32;

class History {
 public:
  // Edits are stamped, and kept for their time, on `clock`'s calendar.
  History(std::filesystem::path root, std::string key, const util::Clock& clock = util::system_clock())
      : root_(std::move(root)), key_(std::move(key)), clock_(&clock) {}

  // The history under the application's data folder, as start-up resolved it, with its key.
  // "cannot determine the app's data directory"; "cannot keep the edit history's key: ...".
  static util::Expected<History> in_app_data(const platform::AppDirs& dirs,
                                             const util::Clock& clock = util::system_clock());

  const std::filesystem::path& root() const { return root_; }
  // The edit's folder; "no such edit" unless the id is only hexadecimal digits and hyphens.
  util::Expected<std::filesystem::path> dir(std::string_view id) const;
  // Where the pre-edit copy is kept; "the edit names no file".
  util::Expected<std::filesystem::path> original_path(const EditRecord& record) const;

  util::Expected<EditRecord> load(std::string_view id) const;
  // Seals the record over `kept` (the copy of a changed workbook) and writes it.
  util::Expected<void> save(EditRecord& record, std::optional<std::string_view> kept) const;
  // The kept copy of a record that carries this history's seal (none for a created workbook); refuses
  // every other record, one written by an earlier version included: nothing tells it from a forged one.
  util::Expected<std::optional<std::string>> sealed_copy(const EditRecord& record) const;
  util::Expected<EditRecord> record(std::string_view scope, std::string_view path, EditKind kind,
                                    std::optional<std::string_view> before, std::string_view written) const;
  // Restores the pre-edit bytes `kept` (from `sealed_copy`), or deletes a created workbook, of the file that
  // `access` resolved for the record's path, unless the file changed since, and marks the record undone.
  util::Expected<void> undo(EditRecord& record, const local_files::folder_store::Access& access,
                            const std::optional<std::string>& kept) const;
  // Removes edit folders older than the kept time; never fails.
  void prune() const;
  // Removes an edit's folder; never fails.
  void discard(std::string_view id) const;

 private:
  std::string seal_of(const EditRecord& record, std::optional<std::string_view> kept) const;

  std::filesystem::path root_;
  std::string key_;
  const util::Clock* clock_;
};

struct UndoResult {
  std::string edit_id;
  std::string path;

  nlohmann::ordered_json to_json() const;
};

}  // namespace local_edit::history

namespace local_edit {

// Undoes one recorded edit of the chat: under the workbook-change lock, after checking the record's path
// against the chat's folders again. Logs "undid change {} to {}".
platform::Task<util::Expected<history::UndoResult>> cmd_undo_edit(const Services& services, std::string scope,
                                                                  std::string edit_id);

}  // namespace local_edit
