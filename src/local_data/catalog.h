// The local data catalog: for every chat, one SQL engine holding the tables found in the spreadsheets and
// data files of the chat's attached folders, what was found but not loaded, and the listing records the
// catalog commands answer with. A refresh keeps a chat's catalog current with its folders and with the
// table definitions stored for its workbooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "local_data/engine.h"
#include "local_files/folder_store.h"
#include "local_files/table_def.h"
#include "platform/fd.h"
#include "util/clock.h"
#include "util/thread_annotations.h"

namespace local_data {

struct TableInfo {
  std::string name;
  std::string path;
  std::int64_t folder_id = 0;
  std::optional<std::string> sheet;
  std::string format;
  std::optional<std::uint32_t> header_row;
  std::optional<std::string> range;
  std::string source;
  std::optional<std::uint64_t> row_count;
  std::vector<ColumnInfo> columns;
  std::vector<std::string> warnings;
  // A flat file's rows are counted when a listing first shows them, not while the catalog loads: counting
  // a CSV file reads it whole, which a query need not wait for.
  bool count_pending = false;

  nlohmann::ordered_json to_json() const;
};

struct Skipped {
  std::string path;
  std::string reason;

  bool operator==(const Skipped&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct Catalog {
  std::vector<TableInfo> tables;
  std::vector<Skipped> skipped;

  nlohmann::ordered_json to_json() const;
};

struct FileTables {
  std::string path;
  std::vector<TableInfo> tables;
  std::vector<Skipped> skipped;
  std::vector<local_files::folder_store::TableDef> definitions;

  nlohmann::ordered_json to_json() const;
};

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct LoadedFile {
  std::vector<local_files::folder_store::TableDef> defs;
  std::vector<TableInfo> tables;
  std::vector<Skipped> skipped;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
};

struct Candidate {
  std::filesystem::path path;
  std::int64_t folder_id = 0;
  DataKind kind = DataKind::Csv;
  std::string relative;  // the path below its folder, by which the file is opened from the folder
};

inline constexpr std::size_t kMaxFilesPerChat = 500;
inline constexpr int kWalkDepth = 5;
inline constexpr std::uint64_t kMaxWorkbookBytes = 209'715'200;
inline constexpr std::uint64_t kMaxCountedFlatFileBytes = 524'288'000;
inline constexpr std::string_view kTooManyFiles = "the folder has more data files than one chat reads at once";
inline constexpr std::string_view kHiddenSheet = "hidden sheet";
inline constexpr std::string_view kUnavailable = "local data is unavailable";
inline constexpr std::string_view kFoldersDetached =
    "a folder of this chat was detached while its data files were read, so the reading stopped; ask again to "
    "read the folders attached now";

inline constexpr std::chrono::steady_clock::duration kRefreshLimit = std::chrono::seconds(300);

// Ends a refresh between two files: when its time is up, or when the chat's folders were detached after
// the refresh's list of them was taken (`stops` counts detaches; `stops_seen` is its value at that moment).
// The files loaded by then stay loaded; the next refresh goes on with the rest.
class RefreshStop {
 public:
  explicit RefreshStop(std::chrono::steady_clock::duration limit = kRefreshLimit,
                       const std::atomic<std::uint64_t>* stops = nullptr, std::uint64_t stops_seen = 0,
                       const util::Clock& clock = util::system_clock())
      : clock_(&clock), deadline_(clock.now() + limit), limit_(limit), stops_(stops), stops_seen_(stops_seen) {}
  // Why the refresh must stop now; none while it may go on.
  std::optional<std::string> reason() const;

 private:
  const util::Clock* clock_;
  util::Clock::Instant deadline_;
  std::chrono::steady_clock::duration limit_;
  const std::atomic<std::uint64_t>* stops_;
  std::uint64_t stops_seen_;
};

inline constexpr std::uint64_t kSampleRows = 10;

struct TableDetail {
  TableInfo table;
  QueryResult profile;
  QueryResult sample;

  nlohmann::ordered_json to_json() const;
};

// A chat's catalog: its engine and the files loaded into it, behind the lock that serialises all work on
// them. Work that ends by an exception leaves the catalog broken for the rest of the run, since what it
// changed halfway can no longer be trusted: from then on every call answers kUnavailable.
class ScopeCatalog {
 public:
  // Brings the catalog up to date with the chat's folders; fails when the engine cannot be opened, leaving
  // the catalog as it was, or when `stop` ends it between two files.
  util::Expected<void> refresh(const std::vector<local_files::folder_store::AttachedFolder>& folders,
                               const std::filesystem::path& scratch, local_files::folder_store::FolderStore& store,
                               const RefreshStop& stop = RefreshStop()) EXCLUDES(mutex_);
  // Tables sorted by name, skipped entries by path (both by bytes); rows still to count are counted first.
  util::Expected<Catalog> catalog() EXCLUDES(mutex_);
  // The tables and skipped entries of the loaded file whose path has the same components as `path` (none
  // when no such file is loaded), with the definitions stored for the workbook at `path`.
  util::Expected<FileTables> file_tables(const std::string& path, local_files::folder_store::FolderStore& store)
      EXCLUDES(mutex_);
  // The table named `table`, its profile and its first kSampleRows rows.
  util::Expected<TableDetail> describe(const std::string& table) EXCLUDES(mutex_);
  // Runs one read-only statement on the engine, as Engine::query does.
  util::Expected<QueryResult> query(std::string_view sql, std::uint64_t limit, QueryInterrupt* interrupt = nullptr)
      EXCLUDES(mutex_);
  // The folders the engine reads, sorted; none before the first refresh.
  std::vector<std::string> roots() EXCLUDES(mutex_);
  // Whether the kernel confines the engine's file access; false while there is no engine.
  bool confined() EXCLUDES(mutex_);

 private:
  struct State {
    util::Expected<void> refresh(const std::vector<local_files::folder_store::AttachedFolder>& folders,
                                 const std::filesystem::path& scratch, local_files::folder_store::FolderStore& store,
                                 const RefreshStop& stop);
    Catalog catalog();
    // The loaded file whose path has the same components as `path`.
    LoadedFile* find_file(const std::filesystem::path& path);
    // Counts the rows of the file's flat tables that have not been counted yet.
    void count_rows(LoadedFile& file);

    std::vector<std::string> roots;
    // The directories the engine may read, as device and inode: a folder attached again after it was
    // replaced keeps its path but needs a new engine.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> root_ids;
    std::optional<Engine> engine;
    std::map<std::string, LoadedFile> files;
  };

  util::Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
  // Set when work on the catalog ended abnormally.
  bool broken_ GUARDED_BY(mutex_) = false;

  // Runs work on the state under the lock, unless the catalog is broken.
  template <class Work, class Answer = std::invoke_result_t<Work&, State&>>
  Answer locked(Work work) EXCLUDES(mutex_);
};

// A chat's catalog and the count of the chat's detaches.
struct SharedCatalog {
  ScopeCatalog catalog;
  // Grows whenever a folder of the chat is detached; read by a running refresh, which holds the catalog's
  // lock, without it.
  std::atomic<std::uint64_t> stops{0};
};

inline constexpr std::chrono::steady_clock::duration kQueryLimit = std::chrono::seconds(60);
// The longest SQL text taken, refused before any work. The engine's parse and plan of an IN list take
// several hundred times the text's size (64 KiB: about 50 MB and two seconds; 256 KiB: 180 MB; 8 MB: 2.4
// GB), while a query written by hand or by the assistant is a few kilobytes.
inline constexpr std::size_t kLargestQueryText = 64 * 1024;

// The registry of the chats' catalogs, made by setup and handed to the catalog commands. A catalog lives
// until the process ends.
class LocalData {
 public:
  explicit LocalData(std::chrono::steady_clock::duration query_limit = kQueryLimit,
                     std::chrono::steady_clock::duration refresh_limit = kRefreshLimit)
      : query_limit_(query_limit), refresh_limit_(refresh_limit) {}

  std::shared_ptr<SharedCatalog> scope(const std::string& scope);
  std::chrono::steady_clock::duration query_limit() const { return query_limit_; }
  std::chrono::steady_clock::duration refresh_limit() const { return refresh_limit_; }
  // Stops the chat's refresh at its next file when it read the chat's folders before now: nothing more is
  // read from a folder once it is detached. Later refreshes run as usual.
  void stop_refreshes(const std::string& scope);

 private:
  util::Mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedCatalog>> catalogs_ GUARDED_BY(mutex_);
  const std::chrono::steady_clock::duration query_limit_;
  const std::chrono::steady_clock::duration refresh_limit_;
};

// The chat's scratch folder under the cache folder: "<cache>/duckdb/<readable scope>-<hash of scope>". The
// hash keeps chats apart whose scopes read the same once mapped to letters and digits ("a-b", "a.b").
util::Expected<std::filesystem::path> scratch_dir(const std::optional<std::filesystem::path>& cache_dir,
                                                  std::string_view scope);

std::optional<DataKind> kind_of(const std::filesystem::path& path);
std::string slug(std::string_view text);
// The base, or the first free "{base}_{n}" from 2 on; the result is added to `used`.
std::string unique_name(const std::string& base, std::set<std::string>& used);
// The attached folders of a chat by id, each open and checked to be the directory that was attached; a
// folder that cannot be opened so has no entry, and nothing below it is read. Running out of descriptors
// fails instead: the folder is not gone, and its tables must not be dropped as if it were.
using Roots = std::map<std::int64_t, platform::Fd>;
util::Expected<Roots> open_roots(local_files::folder_store::FolderStore& store,
                                 const std::vector<local_files::folder_store::AttachedFolder>& folders);

// The data files below the folders (5 levels, no hidden entries, no links below a folder), in walk order;
// a folder that cannot be read is passed over, but running out of descriptors fails.
util::Expected<std::vector<Candidate>> find_candidates(
    const std::vector<local_files::folder_store::AttachedFolder>& folders, const Roots& roots,
    const local_files::own_places::OwnPlaces* keep_out);

}  // namespace local_data
