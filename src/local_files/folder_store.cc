/*
 * Keeps folder attachments per chat and table definitions per workbook in one SQLite database.
 * FolderStore::open makes the directory, the file and the tables and hands out a shared store that
 * owns the connection. A method that reaches the database first checks the scope if it takes one,
 * then enters locked and there prepares, binds and steps a Statement, turning a failure into an
 * error that carries SQLite's message. Attaching does more: it looks at the directory behind the
 * path, inserts the row, reads it back and records the directory's device and inode. Methods
 * ending in _inner expect the mutex to be held already.
 */
#include "local_files/folder_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <limits>
#include <system_error>

#include "local_files/own_places.h"
#include "platform/fd.h"
#include "util/file_kind.h"
#include "util/text.h"

namespace local_files::folder_store {
namespace {

// Run at every open, so each statement must do nothing when its table exists; a column changed
// here does not reach a file that already has the table. UNIQUE (scope, path) is what attach and
// rebind rely on to skip duplicates. AUTOINCREMENT keeps the id of a deleted attachment from being
// given out again, so an identity row that outlives its attachment cannot come to describe a later
// one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS folder_attachments (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  scope TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  approval TEXT NOT NULL DEFAULT 'manual',\n"
    "  attached_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  UNIQUE (scope, path)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS table_definitions (\n"
    "  path TEXT NOT NULL,\n"
    "  sheet TEXT NOT NULL,\n"
    "  range TEXT NOT NULL,\n"
    "  header_rows INTEGER NOT NULL,\n"
    "  name TEXT,\n"
    "  defined_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  PRIMARY KEY (path, sheet, range)\n"
    ");\n"
    // Which directory an attachment is: a path can come to name another folder (replaced, or swapped for
    // a link), and then the attachment must not reach it. Kept apart from the attachments so that stores
    // written before this table existed still open; their folders get a row at their next use.
    "CREATE TABLE IF NOT EXISTS folder_identity (\n"
    "  attachment_id INTEGER PRIMARY KEY,\n"
    "  device INTEGER NOT NULL,\n"
    "  inode INTEGER NOT NULL\n"
    ");";

// folder_from_row reads these columns by position, so the two change together. The newline at the
// end separates the WHERE clause that callers append.
constexpr const char* kSelectFolders = "SELECT id, path, name, approval, attached_at FROM folder_attachments\n";

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, so callers test prepared() before they bind; finalizing a
  // null statement does nothing.
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }
  // The message belongs to the connection, not to this statement: read it before anything else
  // runs on the connection, and while the mutex is held.
  std::string error() const { return sqlite3_errmsg(db_); }

  bool bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call. Indexes
    // of parameters start at 1, those of result columns at 0.
    return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
  bool bind_null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // Runs a statement that returns no rows; true when it finished.
  bool run() { return step() == SQLITE_DONE; }

  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  std::string text(int column) const {
    // The text is asked for before its length, because sqlite3_column_bytes then counts the bytes
    // of that same UTF-8 form. Using the length keeps any NUL inside the text; a NULL column gives
    // an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  // Rows touched by the connection's latest INSERT, UPDATE or DELETE, so it has to be read before
  // the next one runs.
  std::uint64_t changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(db_)); }

 private:
  // Borrowed from the store, which closes it; a Statement must be gone before that.
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // The outcome of preparing alone; later failures show in what bind and step return.
  int rc_;
};

// SQLite stores a type with each value and converts silently on reading, so the types are checked
// before any value is taken. A row with, say, a number in its name column becomes an error instead
// of a folder.
util::Expected<AttachedFolder> folder_from_row(const Statement& row) {
  for (int column : {1, 2, 3, 4}) {
    if (row.type(column) != SQLITE_TEXT) {
      return util::fail(util::ErrorKind::io, "Invalid column type at index: " + std::to_string(column));
    }
  }
  if (row.type(0) != SQLITE_INTEGER) return util::fail(util::ErrorKind::io, "Invalid column type at index: 0");
  return AttachedFolder{row.int64(0), row.text(1), row.text(2), approval_from_stored(row.text(3)), row.text(4)};
}

// The database's own message after what was being done: a failure to read or write the store.
std::unexpected<util::Error> fail(std::string_view lead, const std::string& detail) {
  return util::fail(util::ErrorKind::io, std::string(lead) + detail);
}

// A failure found on the way, with what was being done before it; it keeps its kind.
std::unexpected<util::Error> fail(std::string_view lead, const util::Error& detail) {
  return std::unexpected(detail.with_lead_in(lead));
}

util::Expected<void> check_scope(std::string_view scope) {
  // Blank scopes are refused, but the scope is not trimmed: " a " and "a" are different chats to
  // the store.
  if (util::is_blank(scope)) return util::fail(util::ErrorKind::invalid_argument, std::string(kNoScope));
  return {};
}

}  // namespace

// Must stay the counterpart of approval_from_stored: if the word for automatic changed only here,
// rows written with it would read back as manual.
std::string_view approval_text(ApprovalMode mode) { return mode == ApprovalMode::automatic ? "auto" : "manual"; }
std::string_view approval_log_name(ApprovalMode mode) { return mode == ApprovalMode::automatic ? "Auto" : "Manual"; }
ApprovalMode approval_from_stored(std::string_view text) {
  return text == "auto" ? ApprovalMode::automatic : ApprovalMode::manual;
}

nlohmann::ordered_json AttachedFolder::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  // A path may hold bytes that are not UTF-8, on which dumping the JSON would throw. The ordered
  // type writes the keys in the order they are added here.
  j["path"] = util::to_valid_utf8(path);
  j["name"] = util::to_valid_utf8(name);
  j["approval_mode"] = approval_text(approval_mode);
  j["attached_at"] = attached_at;
  return j;
}

// Each round cuts the separators at the end and then one "." component. "/a/newdir/./" is trimmed
// to "/a/newdir/.", its "." is dropped, and the second round returns "/a/newdir". For "./." the
// first round leaves ".", which has no slash and is returned. The result is a view into the
// caller's text.
std::string_view without_trailing_dots(std::string_view path) {
  for (;;) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path;
    auto trimmed = path.substr(0, end + 1);
    auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos || trimmed.substr(slash + 1) != ".") return trimmed;
    // Only slashes stand before this ".", so cutting at the slash would lose the root: "/." gives
    // "/".
    if (trimmed.find_first_not_of('/') == slash + 1) return trimmed.substr(0, slash + 1);  // the root
    path = trimmed.substr(0, slash);
  }
}

std::string display_name(std::string_view path) {
  // Falls back to the path as given, not to a trimmed form, so "./." is shown as "./.".
  return std::string(util::file_kind::final_name(path).value_or(path));
}

util::Expected<std::shared_ptr<FolderStore>> FolderStore::open(const std::optional<std::filesystem::path>& app_data_dir,
                                                               std::shared_ptr<const own_places::OwnPlaces> own) {
  if (!app_data_dir) return util::fail(util::ErrorKind::unavailable, "cannot determine app data directory");
  std::error_code ec;
  std::filesystem::create_directories(*app_data_dir, ec);
  if (ec) {
    return util::fail(util::kind_of_errno(ec.value()),
                      "cannot create data dir: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  sqlite3* db = nullptr;
  auto file = (*app_data_dir / "folders.db").string();
  // NOMUTEX leaves out SQLite's own lock on the connection; the store's mutex is what keeps
  // threads apart.
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null only when SQLite could not allocate one.
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return util::fail(util::ErrorKind::io, "cannot open database: " + error);
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to five seconds for a lock held by another connection to the file before a statement
  // fails as busy.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before its buffer is freed.
    std::string error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    return util::fail(util::ErrorKind::io, "cannot create table: " + error);
  }
  // The constructor is private, which rules out make_shared. From here the store's destructor
  // closes the connection. own_ is set before anyone else sees the store and not changed
  // afterwards, so it is read without the mutex.
  auto store = std::shared_ptr<FolderStore>(new FolderStore(db));
  store->own_ = std::move(own);
  return store;
}

FolderStore::~FolderStore() { sqlite3_close(db_); }

// The result is built before the lock is released, so rows, change counts and error messages read
// in the body belong to its own statements.
template <class F>
auto FolderStore::locked(F&& body) -> decltype(body()) {
  util::Lock lock(mutex_);
  return body();
}

util::Expected<std::vector<AttachedFolder>> FolderStore::list(std::string_view scope) {
  if (auto ok = check_scope(scope); !ok) return std::unexpected(ok.error());
  return locked([&]() REQUIRES(mutex_) -> util::Expected<std::vector<AttachedFolder>> {
    // attached_at counts whole seconds, so the id settles the order of folders attached within the
    // same one.
    Statement q(db_, (std::string(kSelectFolders) + "WHERE scope = ?1 ORDER BY attached_at, id").c_str());
    if (!q.prepared()) return fail("query failed: ", q.error());
    if (!q.bind(1, scope)) return fail("query_map failed: ", q.error());
    std::vector<AttachedFolder> folders;
    for (;;) {
      int rc = q.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail("row error: ", q.error());
      auto folder = folder_from_row(q);
      // One unreadable row fails the whole list rather than being left out of it.
      if (!folder) return fail("row error: ", folder.error());
      folders.push_back(std::move(*folder));
    }
    return folders;
  });
}

// The unique pair of scope and path allows one row at most, so a single step is enough. The path
// is compared as text: "/data/Reports" does not find "/data/Reports/".
util::Expected<AttachedFolder> FolderStore::get_by_path_inner(std::string_view scope, std::string_view path) {
  Statement q(db_, (std::string(kSelectFolders) + "WHERE scope = ?1 AND path = ?2").c_str());
  if (!q.prepared() || !q.bind(1, scope) || !q.bind(2, path)) return fail("query failed: ", q.error());
  int rc = q.step();
  if (rc == SQLITE_DONE) return util::fail(util::ErrorKind::not_found, "query failed: Query returned no rows");
  if (rc != SQLITE_ROW) return fail("query failed: ", q.error());
  auto folder = folder_from_row(q);
  if (!folder) return fail("query failed: ", folder.error());
  return folder;
}

util::Expected<AttachedFolder> FolderStore::attach(std::string_view scope, std::string_view path) {
  if (auto ok = check_scope(scope); !ok) return std::unexpected(ok.error());
  if (own_) {
    own_->refresh();
    // The check is made on the opened directory, links followed, not on the path's text. O_PATH
    // needs no read permission on the folder itself. A path that names no directory is not stopped
    // here and can still be attached, without an identity.
    platform::Fd folder(::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be looked at up to the root is not attached either.
    if (folder && own_->holds_folder(folder.get()).value_or(true)) {
      return util::fail(util::ErrorKind::denied,
                        "cannot attach '" + util::to_valid_utf8(path) +
                            "': it is one of Dalmet's own folders (its data, cache or log) or lies inside one, and "
                            "no command may reach those");
    }
  }
  auto name = display_name(path);
  // Attaching is the user's word on which folder the path means now, also for a path attached before.
  auto identity = identity_of(path);
  return locked([&]() REQUIRES(mutex_) -> util::Expected<AttachedFolder> {
    // An existing row is left as it is, with its id, approval mode and time; reading the row back
    // afterwards serves both the new and the repeated attach.
    Statement insert(db_, "INSERT OR IGNORE INTO folder_attachments (scope, path, name) VALUES (?1, ?2, ?3)");
    if (!insert.prepared() || !insert.bind(1, scope) || !insert.bind(2, path) || !insert.bind(3, name) ||
        !insert.run()) {
      return fail("insert failed: ", insert.error());
    }
    auto folder = get_by_path_inner(scope, path);
    // Replaces the identity of an earlier attach. When the path names no directory now, an
    // identity already recorded stays.
    if (folder && identity) {
      if (auto kept = store_identity_inner(folder->id, *identity); !kept) return fail("insert failed: ", kept.error());
    }
    return folder;
  });
}

// SQLite integers are signed, so the unsigned numbers are stored by their bits and identity()
// casts them back: an inode of 2^64 - 1 is kept as -1 and returns unchanged. The error has no
// lead; the callers add theirs.
util::Expected<void> FolderStore::store_identity_inner(std::int64_t id, const Identity& identity) {
  Statement q(db_, "INSERT OR REPLACE INTO folder_identity (attachment_id, device, inode) VALUES (?1, ?2, ?3)");
  if (!q.prepared() || !q.bind(1, id) || !q.bind(2, static_cast<std::int64_t>(identity.device)) ||
      !q.bind(3, static_cast<std::int64_t>(identity.inode)) || !q.run()) {
    return util::fail(util::ErrorKind::io, q.error());
  }
  return {};
}

util::Expected<std::optional<Identity>> FolderStore::identity(std::int64_t id) {
  return locked([&]() REQUIRES(mutex_) -> util::Expected<std::optional<Identity>> {
    Statement q(db_, "SELECT device, inode FROM folder_identity WHERE attachment_id = ?1");
    if (!q.prepared() || !q.bind(1, id)) return fail("query failed: ", q.error());
    int rc = q.step();
    // Having no row is an ordinary answer, an empty optional, and not an error.
    if (rc == SQLITE_DONE) return std::optional<Identity>();
    if (rc != SQLITE_ROW) return fail("query failed: ", q.error());
    return Identity{static_cast<std::uint64_t>(q.int64(0)), static_cast<std::uint64_t>(q.int64(1))};
  });
}

util::Expected<void> FolderStore::record_identity(std::int64_t id, const Identity& identity) {
  return locked([&]() REQUIRES(mutex_) -> util::Expected<void> {
    if (auto kept = store_identity_inner(id, identity); !kept) return fail("insert failed: ", kept.error());
    return {};
  });
}

std::optional<Identity> identity_of(std::string_view path) {
  // Opening first and asking the descriptor means the numbers describe the very directory that was
  // opened. A missing path, a file and a directory that may not be read all give none.
  platform::Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

util::Expected<void> FolderStore::detach(std::string_view scope, std::int64_t id) {
  if (auto ok = check_scope(scope); !ok) return ok;
  return locked([&]() REQUIRES(mutex_) -> util::Expected<void> {
    // The scope in the condition keeps one chat from detaching another's folder by its id.
    // Matching no row still counts as success, as it does in set_approval.
    Statement q(db_, "DELETE FROM folder_attachments WHERE id = ?1 AND scope = ?2");
    if (!q.prepared() || !q.bind(1, id) || !q.bind(2, scope) || !q.run()) return fail("delete failed: ", q.error());
    return {};
  });
}

util::Expected<void> FolderStore::set_approval(std::string_view scope, std::int64_t id, ApprovalMode mode) {
  if (auto ok = check_scope(scope); !ok) return ok;
  return locked([&]() REQUIRES(mutex_) -> util::Expected<void> {
    Statement q(db_, "UPDATE folder_attachments SET approval = ?1 WHERE id = ?2 AND scope = ?3");
    if (!q.prepared() || !q.bind(1, approval_text(mode)) || !q.bind(2, id) || !q.bind(3, scope) || !q.run()) {
      return fail("update failed: ", q.error());
    }
    return {};
  });
}

util::Expected<std::uint64_t> FolderStore::rebind(std::string_view from, std::string_view to) {
  if (auto ok = check_scope(from); !ok) return std::unexpected(ok.error());
  if (auto ok = check_scope(to); !ok) return std::unexpected(ok.error());
  // Without this, the cleanup below would delete all the folders of the chat.
  if (from == to) return 0;
  return locked([&]() REQUIRES(mutex_) -> util::Expected<std::uint64_t> {
    // Rows whose path the target already has are skipped and stay under the old scope for the
    // cleanup to delete. With /p and /q in "a" and /p in "b", only /q moves, the result is 1, and
    // b's /p keeps its own id and mode. Moved rows keep their ids, so their identities still
    // apply.
    Statement move(db_, "UPDATE OR IGNORE folder_attachments SET scope = ?2 WHERE scope = ?1");
    if (!move.prepared() || !move.bind(1, from) || !move.bind(2, to) || !move.run()) {
      return fail("rebind failed: ", move.error());
    }
    // Taken before the cleanup, whose deletions would replace the count.
    auto moved = move.changes();
    Statement cleanup(db_, "DELETE FROM folder_attachments WHERE scope = ?1");
    if (!cleanup.prepared() || !cleanup.bind(1, from) || !cleanup.run()) {
      return fail("rebind cleanup failed: ", cleanup.error());
    }
    return moved;
  });
}

util::Expected<std::vector<TableDef>> FolderStore::table_defs(std::string_view workbook_path) {
  return locked([&]() REQUIRES(mutex_) -> util::Expected<std::vector<TableDef>> {
    Statement q(db_, "SELECT sheet, range, header_rows, name FROM table_definitions\n"
                     "WHERE path = ?1 ORDER BY defined_at, rowid");
    if (!q.prepared() || !q.bind(1, workbook_path)) return fail("query failed: ", q.error());
    std::vector<TableDef> defs;
    for (;;) {
      int rc = q.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail("query failed: ", q.error());
      if (q.type(2) != SQLITE_INTEGER) return fail("query failed: ", std::string("Invalid column type at index: 2"));
      auto header_rows = q.int64(2);
      // Checked before narrowing to 32 bits, where 4294967296 would silently become 0.
      if (header_rows < 0 || header_rows > std::numeric_limits<std::uint32_t>::max()) {
        return fail("query failed: ", "Integral value out of range at index 2: " + std::to_string(header_rows));
      }
      TableDef def;
      def.sheet = q.text(0);
      def.range = q.text(1);
      def.header_rows = static_cast<std::uint32_t>(header_rows);
      // NULL means the table has no name, which is kept apart from an empty one.
      if (q.type(3) != SQLITE_NULL) def.name = q.text(3);
      defs.push_back(std::move(def));
    }
    return defs;
  });
}

util::Expected<void> FolderStore::define_table(std::string_view workbook_path, const TableDef& definition) {
  return locked([&]() REQUIRES(mutex_) -> util::Expected<void> {
    // Replacing deletes the old row and inserts a new one with a fresh time and rowid, so a
    // redefined table moves to the end of table_defs. Ranges are matched as text, so another
    // spelling of the same cells is a separate definition.
    Statement q(db_, "INSERT OR REPLACE INTO table_definitions (path, sheet, range, header_rows, name)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    bool bound = q.prepared() && q.bind(1, workbook_path) && q.bind(2, definition.sheet) &&
                 q.bind(3, definition.range) && q.bind(4, static_cast<std::int64_t>(definition.header_rows)) &&
                 (definition.name ? q.bind(5, *definition.name) : q.bind_null(5));
    if (!bound || !q.run()) return fail("cannot save the definition: ", q.error());
    return {};
  });
}

util::Expected<std::uint64_t> FolderStore::forget_tables(std::string_view workbook_path,
                                                         std::optional<std::string_view> sheet) {
  return locked([&]() REQUIRES(mutex_) -> util::Expected<std::uint64_t> {
    Statement q(db_, sheet ? "DELETE FROM table_definitions WHERE path = ?1 AND sheet = ?2"
                           : "DELETE FROM table_definitions WHERE path = ?1");
    // The second parameter exists only in the statement with a sheet; binding it in the other
    // would fail.
    bool bound = q.prepared() && q.bind(1, workbook_path) && (!sheet || q.bind(2, *sheet));
    if (!bound || !q.run()) return fail("cannot forget the definitions: ", q.error());
    return q.changes();
  });
}

util::Expected<void> FolderStore::forget_table_at(std::string_view workbook_path, std::string_view sheet,
                                                  std::string_view range) {
  return locked([&]() REQUIRES(mutex_) -> util::Expected<void> {
    // Succeeds also when no definition matches; unlike forget_tables, it does not tell how many
    // went.
    Statement q(db_, "DELETE FROM table_definitions WHERE path = ?1 AND sheet = ?2 AND range = ?3");
    if (!q.prepared() || !q.bind(1, workbook_path) || !q.bind(2, sheet) || !q.bind(3, range) || !q.run()) {
      return fail("cannot forget the definition: ", q.error());
    }
    return {};
  });
}

util::Expected<std::shared_ptr<FolderStore>> missing_store() {
  return util::fail(util::ErrorKind::unavailable, std::string(kMissingStore));
}

}  // namespace local_files::folder_store
