// The record of which folders the user attached to which chat, how each is approved, and the table
// definitions declared over workbooks: one SQLite file, "folders.db", behind one mutex, shared by every
// subsystem.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_files/table_def.h"
#include "util/error.h"
#include "util/thread_annotations.h"

struct sqlite3;

namespace platform {
class Shell;
}

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_files::folder_store {

enum class ApprovalMode { manual, automatic };

// "manual" / "auto": the stored and JSON form.
std::string_view approval_text(ApprovalMode mode);
// "Manual" / "Auto": the form of log lines.
std::string_view approval_log_name(ApprovalMode mode);
// Exactly "auto" is automatic; anything else, other letter cases included, is manual.
ApprovalMode approval_from_stored(std::string_view text);

struct AttachedFolder {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  ApprovalMode approval_mode = ApprovalMode::manual;
  std::string attached_at;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kNoScope = "no scope: folders are attached per chat thread";
inline constexpr std::string_view kMissingStore =
    "the folder list is not available: it could not be opened when Dalmet started, so no folder can be "
    "attached or used until Dalmet is restarted";

// Which directory a folder is: its device and inode, recorded when it is attached.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of the directory that `path` names now (links followed), or none when it names none.
std::optional<Identity> identity_of(std::string_view path);

class FolderStore {
 public:
  // Opens (creating when missing) folders.db in the application's data folder; none means the user has
  // no data directory. `own` are the program's own places, which no command reaches through a folder of
  // this store (none only in tests of other things).
  static util::Expected<std::shared_ptr<FolderStore>> open(const std::optional<std::filesystem::path>& app_data_dir,
                                                           std::shared_ptr<const own_places::OwnPlaces> own = nullptr);
  ~FolderStore();
  FolderStore(const FolderStore&) = delete;
  FolderStore& operator=(const FolderStore&) = delete;

  util::Expected<std::vector<AttachedFolder>> list(std::string_view scope);
  // Refuses a folder that is one of the program's own places or lies inside one.
  util::Expected<AttachedFolder> attach(std::string_view scope, std::string_view path);
  util::Expected<void> detach(std::string_view scope, std::int64_t id);
  util::Expected<void> set_approval(std::string_view scope, std::int64_t id, ApprovalMode mode);
  util::Expected<std::uint64_t> rebind(std::string_view from, std::string_view to);

  // The directory an attachment was made for; none for one attached before identities were kept.
  util::Expected<std::optional<Identity>> identity(std::int64_t id);
  util::Expected<void> record_identity(std::int64_t id, const Identity& identity);

  // The program's own places, kept out of every command's reach; none where no set was given.
  const own_places::OwnPlaces* own_places() const { return own_.get(); }
  // The same, for a holder that may outlive the store (the check of DuckDB's opens).
  std::shared_ptr<const own_places::OwnPlaces> shared_own_places() const { return own_; }

  util::Expected<std::vector<TableDef>> table_defs(std::string_view workbook_path);
  util::Expected<void> define_table(std::string_view workbook_path, const TableDef& definition);
  util::Expected<std::uint64_t> forget_tables(std::string_view workbook_path, std::optional<std::string_view> sheet);
  util::Expected<void> forget_table_at(std::string_view workbook_path, std::string_view sheet, std::string_view range);

 private:
  explicit FolderStore(sqlite3* db) : db_(db) {}

  // Runs `body` under the mutex. Every statement commits on its own, so a body that ends by an exception
  // (running out of memory or descriptors) leaves nothing half done, and the store stays usable.
  // The body says it runs under the mutex: [&]() REQUIRES(mutex_) { ... }.
  template <class F>
  auto locked(F&& body) -> decltype(body());

  util::Expected<AttachedFolder> get_by_path_inner(std::string_view scope, std::string_view path) REQUIRES(mutex_);
  util::Expected<void> store_identity_inner(std::int64_t id, const Identity& identity) REQUIRES(mutex_);

  util::Mutex mutex_;
  // The connection, which serves one statement at a time.
  sqlite3* db_ GUARDED_BY(mutex_);
  std::shared_ptr<const own_places::OwnPlaces> own_;
};

// The path without the separators and "." components at its end, which name nothing of their own: "a/b/."
// names b, as "a/b/" does. A path that is only those keeps its root, or its first ".".
std::string_view without_trailing_dots(std::string_view path);

// The last named component of a path (trailing separators and "." components ignored), or the whole text
// when it has none.
std::string display_name(std::string_view path);

// What the commands that need the store answer when it failed to open.
util::Expected<std::shared_ptr<FolderStore>> missing_store();

}  // namespace local_files::folder_store
