/*
 * Keeps, for a chat's attached folders, a list of the data files found there and the tables they
 * became in an embedded DuckDB engine. A refresh opens the folders, walks them for candidates,
 * drops what changed or vanished and loads what is new; the other calls read the state it leaves
 * behind. LocalData hands out one shared catalog per scope, and each ScopeCatalog guards its state
 * with a mutex of its own, held for the whole of a call. Queries and descriptions need an engine,
 * so a refresh must have succeeded in opening one before they can answer.
 */
#include "local_data/catalog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "local_data/excel.h"
#include "local_files/access.h"
#include "local_files/beneath.h"
#include "local_files/walker.h"
#include "util/file_kind.h"
#include "util/text.h"

namespace local_data {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// An absent value becomes null rather than a missing key, so readers of the JSON find the same
// keys in every record.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

template <class T>
ordered_json list_json(const std::vector<T>& items) {
  // Started as an array so that an empty list comes out as [] and not as null, which is what a
  // default-constructed JSON value would give.
  auto out = ordered_json::array();
  for (const auto& item : items) {
    if constexpr (requires { item.to_json(); }) {
      out.push_back(item.to_json());
    } else {
      out.push_back(item);
    }
  }
  return out;
}

// File names on Linux may hold any bytes, while the JSON library refuses to write invalid UTF-8.
// Two different paths can end up as the same text, so this is for answers and for the definition
// store; the map of loaded files is keyed by the native bytes.
std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.native()); }

struct FileStat {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
};

// Metadata, following links: enough to tell whether a loaded file changed, which is then read again below.
std::optional<FileStat> stat_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStat{static_cast<std::uint64_t>(info.st_size), FileTime{info.st_mtim.tv_sec, info.st_mtim.tv_nsec}};
}

// A data file opened below its folder, never through a link: what is read is what the walk found there,
// whatever its path turns into meanwhile. Pipes and devices are opened without waiting and then refused.
struct OpenedFile {
  platform::Fd fd;
  FileStat stat;
};

// Answers nothing when the folder was not opened, when the file is gone or may not be opened, and
// when it is not a regular file. Size and time come from the open descriptor, so they describe the
// very file that was opened and not whatever the path names by then.
std::optional<OpenedFile> open_candidate(const Roots& roots, const Candidate& candidate,
                                         const local_files::own_places::OwnPlaces* keep_out) {
  auto root = roots.find(candidate.folder_id);
  if (root == roots.end()) return std::nullopt;
  auto fd = local_files::beneath::open(root->second.get(), candidate.relative, O_RDONLY | O_NONBLOCK,
                                       local_files::beneath::Links::none, 0, keep_out);
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return OpenedFile{std::move(*fd), FileStat{static_cast<std::uint64_t>(info.st_size),
                                             FileTime{info.st_mtim.tv_sec, info.st_mtim.tv_nsec}}};
}

// A store that cannot answer counts as holding no definitions, so a refresh carries on.
// file_tables asks the store directly instead and passes its error to the caller.
std::vector<local_files::folder_store::TableDef> stored_defs(local_files::folder_store::FolderStore& store,
                                                             const std::string& path) {
  auto defs = store.table_defs(path);
  return defs ? std::move(*defs) : std::vector<local_files::folder_store::TableDef>{};
}

std::string_view flat_format(DataKind kind) {
  switch (kind) {
    case DataKind::Csv: return "csv";
    case DataKind::Tsv: return "tsv";
    case DataKind::Parquet: return "parquet";
    case DataKind::Json: return "json";
    case DataKind::Spreadsheet: break;
  }
  return "xlsx";
}

// An .xlsm workbook is the same package as an .xlsx one and reports as one.
std::string workbook_format(const fs::path& path) {
  using util::file_kind::Format;
  switch (util::file_kind::format(path.filename().native())) {
    case Format::xls: return "xls";
    case Format::xlsb: return "xlsb";
    case Format::ods: return "ods";
    default: return "xlsx";
  }
}

std::string source_text(const excel::TableSource& source) {
  if (std::holds_alternative<excel::Detected>(source)) return "detected";
  if (std::holds_alternative<excel::ExcelTable>(source)) return "excelTable";
  return "defined";
}

// The first rule that fits decides: a defined table's own name, the bare file name if the workbook
// gave a single table, then file and Excel table name, then file and sheet with the part number.
// Sheet "Q1", part 2, of "Sales 2024.xlsx" with several tables becomes sales_2024__q1_2. A defined
// table without a name falls through to the later rules.
std::string workbook_base_name(const excel::SheetTable& table, const std::string& stem, size_t table_count) {
  if (const auto* defined = std::get_if<excel::Defined>(&table.source); defined && defined->name) {
    return slug(*defined->name);
  }
  if (table_count == 1) return slug(stem);
  if (const auto* object = std::get_if<excel::ExcelTable>(&table.source)) return slug(stem) + "__" + slug(object->name);
  std::string base = slug(stem) + "__" + slug(table.sheet);
  if (table.part) base += "_" + std::to_string(*table.part);
  return base;
}

LoadedFile load_flat_file(Engine& engine, const Candidate& candidate, const FileStat& stat, const std::string& text,
                          const std::string& stem, std::set<std::string>& used) {
  LoadedFile loaded;
  std::string name = unique_name(slug(stem), used);
  auto registered = engine.register_file(name, candidate.path, candidate.kind);
  if (!registered) {
    // unique_name has already reserved the name, so it is given back; otherwise a later file with
    // the same stem would be numbered around a table that does not exist.
    used.erase(name);
    loaded.skipped.push_back({text, registered.error().sentence});
    return loaded;
  }
  TableInfo info;
  info.name = name;
  info.path = text;
  info.folder_id = candidate.folder_id;
  info.format = flat_format(candidate.kind);
  info.source = "file";
  info.columns = std::move(*registered);
  // Counting is put off until count_rows runs for an answer, which keeps it out of the refresh. A
  // file above the limit is not counted, and its row count stays null in the JSON.
  info.count_pending = stat.size <= kMaxCountedFlatFileBytes;
  loaded.tables.push_back(std::move(info));
  return loaded;
}

LoadedFile load_workbook(Engine& engine, const Candidate& candidate, const OpenedFile& file,
                         const std::vector<local_files::folder_store::TableDef>& defs, const std::string& text,
                         const std::string& stem, std::set<std::string>& used) {
  LoadedFile loaded;
  std::string format = workbook_format(candidate.path);
  // Checked before anything is parsed, with the size taken from the open descriptor.
  if (file.stat.size > kMaxWorkbookBytes) {
    loaded.skipped.push_back({text, "workbook is larger than " + std::to_string(kMaxWorkbookBytes / 1048576) + " MB"});
    return loaded;
  }
  // Reads by way of the descriptor that is already open instead of the candidate's path, so the
  // file parsed is the one whose size was checked. The caller's OpenedFile must stay alive until
  // this returns.
  auto workbook = excel::read_workbook(local_files::beneath::fd_path(file.fd.get()), defs);
  if (!workbook) {
    loaded.skipped.push_back({text, workbook.error().sentence});
    return loaded;
  }
  for (const auto& [label, reason] : workbook->skipped) {
    // Hidden sheets are passed over silently; every other reason is reported under the file's path
    // with the label in brackets.
    if (reason != kHiddenSheet) loaded.skipped.push_back({text + " [" + label + "]", reason});
  }
  for (const auto& table : workbook->tables) {
    std::string name = unique_name(workbook_base_name(table, stem, workbook->tables.size()), used);
    // One table that fails to load costs only itself: its name is released, the reason is noted
    // and the workbook's other tables still load.
    if (auto done = engine.load_sheet(name, table); !done) {
      used.erase(name);
      loaded.skipped.push_back({text + " [" + table.sheet + "]", done.error().sentence});
      continue;
    }
    TableInfo info;
    info.name = name;
    info.path = text;
    info.folder_id = candidate.folder_id;
    info.sheet = table.sheet;
    info.format = format;
    info.header_row = table.header_row;
    info.range = table.range;
    info.source = source_text(table.source);
    info.row_count = table.rows.size();
    // If the engine cannot name the columns the table is still listed, just without them.
    if (auto columns = engine.columns(name)) info.columns = std::move(*columns);
    info.warnings = table.warnings;
    loaded.tables.push_back(std::move(info));
  }
  return loaded;
}

// The named parts of a path: repeated separators, a trailing separator and "." make no difference.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    // Iterating `/data//a.csv/` gives `/`, `data`, `a.csv` and an empty last part, which is
    // dropped here. The root is kept, so a relative path does not match an absolute one, and `..`
    // stays a part of its own without being resolved.
    if (part.empty() || part == ".") continue;
    out.push_back(part.native());
  }
  return out;
}

}  // namespace

// ---- records

ordered_json TableInfo::to_json() const {
  ordered_json j;
  j["name"] = name;
  j["path"] = path;
  j["folderId"] = folder_id;
  j["sheet"] = optional_json(sheet);
  j["format"] = format;
  j["headerRow"] = optional_json(header_row);
  j["range"] = optional_json(range);
  j["source"] = source;
  j["rowCount"] = optional_json(row_count);
  j["columns"] = list_json(columns);
  j["warnings"] = list_json(warnings);
  return j;
}

ordered_json Skipped::to_json() const {
  ordered_json j;
  j["path"] = path;
  j["reason"] = reason;
  return j;
}

ordered_json Catalog::to_json() const {
  ordered_json j;
  j["tables"] = list_json(tables);
  j["skipped"] = list_json(skipped);
  return j;
}

ordered_json TableDetail::to_json() const {
  ordered_json j;
  j["table"] = table.to_json();
  j["profile"] = profile.to_json();
  j["sample"] = sample.to_json();
  return j;
}

ordered_json FileTables::to_json() const {
  ordered_json j;
  j["path"] = path;
  j["tables"] = list_json(tables);
  j["skipped"] = list_json(skipped);
  j["definitions"] = list_json(definitions);
  return j;
}

// ---- registry

std::shared_ptr<SharedCatalog> LocalData::scope(const std::string& scope) {
  util::Lock lock(mutex_);
  // The first request for a scope creates a null entry, which is filled under the same lock, so
  // callers that arrive together share one catalog. The lock covers only the map; work on the
  // catalog itself takes that catalog's own mutex.
  auto& entry = catalogs_[scope];
  if (!entry) entry = std::make_shared<SharedCatalog>();
  return entry;
}

// Raises a counter instead of waiting for the catalog's mutex, which a running refresh holds. A
// RefreshStop watching the counter sees a value other than the one it remembers and stops before
// its next file. A scope that has no catalog yet is left alone.
void LocalData::stop_refreshes(const std::string& scope) {
  util::Lock lock(mutex_);
  if (auto found = catalogs_.find(scope); found != catalogs_.end()) ++found->second->stops;
}

// Builds the path only and creates nothing. The name is a readable form of the scope, then a dash
// and 16 hex digits of its SHA-256: "chat:42" gives chat_42- and the digits. The hash keeps apart
// scopes whose readable forms agree, such as "a:b" and "a_b", or that differ only beyond the cut.
util::Expected<fs::path> scratch_dir(const std::optional<fs::path>& cache_dir, std::string_view scope) {
  if (!cache_dir) return util::fail(util::ErrorKind::unavailable, "cannot determine cache directory");
  constexpr int kReadableCharacters = 64;
  std::string readable;
  const auto* s = reinterpret_cast<const uint8_t*>(scope.data());
  int32_t length = static_cast<int32_t>(scope.size());
  // Counts characters, not bytes, and each adds exactly one ASCII character, so the readable part
  // is at most 64 bytes long. Malformed UTF-8 yields a negative code point and turns into an
  // underscore like any other unsuitable character.
  for (int32_t i = 0, count = 0; i < length && count < kReadableCharacters; ++count) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    readable += (c >= 0 && c < 128 && std::isalnum(c)) ? static_cast<char>(c) : '_';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(scope.data(), scope.size(), digest, &digest_size, EVP_sha256(), nullptr);
  const std::string hash = util::lower_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
  return *cache_dir / "duckdb" / (readable + "-" + hash);
}

// ---- names and kinds

std::optional<DataKind> kind_of(const fs::path& path) {
  using util::file_kind::Format;
  // The name alone decides; the file is not opened, so content that does not fit its name shows up
  // only when the load fails.
  const std::string name = path.filename().native();
  if (util::file_kind::is(name, util::file_kind::workbook)) return DataKind::Spreadsheet;
  if (!util::file_kind::is(name, util::file_kind::flat_data)) return std::nullopt;
  switch (util::file_kind::format(name)) {
    case Format::csv: return DataKind::Csv;
    case Format::tsv: return DataKind::Tsv;
    case Format::parquet: return DataKind::Parquet;
    case Format::json: return DataKind::Json;
    default: return std::nullopt;
  }
}

// Makes a lowercase table name: letters and numerals of any script stay, and each run of other
// characters becomes one underscore. "Q1 Sales (EU)" gives q1_sales_eu, "2024" gives t_2024 and
// "---" gives table. The result holds no double underscore, so the one workbook_base_name puts
// between file and sheet stands out.
std::string slug(std::string_view text) {
  std::string valid = util::to_valid_utf8(text);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  int32_t length = static_cast<int32_t>(valid.size());
  std::string out;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool alphanumeric =
        u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (!alphanumeric) {
      if (!out.ends_with('_')) out += '_';
      continue;
    }
    // ICU lowercases UTF-16, where a character beyond the basic plane takes two units.
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t lower_length = u_strToLower(lower, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) continue;
    // Lowercasing can turn one character into several, as when İ becomes i and a combining dot, so
    // the result is walked code point by code point on its way back to UTF-8.
    for (int32_t k = 0; k < lower_length;) {
      UChar32 l;
      U16_NEXT(lower, k, lower_length, l);
      char bytes[4];
      int32_t n = 0;
      U8_APPEND_UNSAFE(bytes, n, l);
      out.append(bytes, static_cast<size_t>(n));
    }
  }
  auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "table";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  // An SQL identifier may not start with a digit unless it is quoted, so the prefix lets the name
  // be typed as it stands.
  if (out[0] >= '0' && out[0] <= '9') return "t_" + out;
  return out;
}

// Numbers a taken name from 2 upwards: with sales and sales_2 in use, sales becomes sales_3. The
// answer is reserved in the set at once, so a caller whose load then fails must erase it. The
// comparison is by exact case, which suits names from slug because they are already lowercase,
// while DuckDB ignores case in identifiers.
std::string unique_name(const std::string& base, std::set<std::string>& used) {
  std::string candidate = base;
  for (int counter = 2; used.contains(candidate); ++counter) candidate = base + "_" + std::to_string(counter);
  used.insert(candidate);
  return candidate;
}

// A folder that cannot be opened is simply left out, and the walk then passes it over. Only an
// error of kind unavailable fails the whole call.
util::Expected<Roots> open_roots(local_files::folder_store::FolderStore& store,
                                 const std::vector<local_files::folder_store::AttachedFolder>& folders) {
  Roots roots;
  for (const auto& folder : folders) {
    auto root = local_files::folder_store::open_attached(store, folder);
    if (root) {
      roots.emplace(folder.id, std::move(*root));
    } else if (root.error().kind == util::ErrorKind::unavailable) {
      return std::unexpected(root.error());
    }
  }
  return roots;
}

util::Expected<std::vector<Candidate>> find_candidates(
    const std::vector<local_files::folder_store::AttachedFolder>& folders, const Roots& roots,
    const local_files::own_places::OwnPlaces* keep_out) {
  std::vector<Candidate> out;
  std::optional<util::Error> failure;
  for (const auto& folder : folders) {
    auto root = roots.find(folder.id);
    if (root == roots.end()) continue;
    local_files::walker::Walk walk{kWalkDepth, local_files::walker::kMostOpen,
                                   [&](const local_files::walker::Entry& entry) {
                                     std::string name = util::to_valid_utf8(entry.name);
                                     if (name.starts_with('.')) return local_files::walker::Go::skip;
                                     // Office programs leave small owner files starting with ~$
                                     // beside an open workbook; they carry a workbook's extension
                                     // but hold no sheets.
                                     if (!entry.is_file || name.starts_with("~$")) return local_files::walker::Go::on;
                                     fs::path path(std::string(entry.path));
                                     auto kind = kind_of(path);
                                     if (!kind) return local_files::walker::Go::on;
                                     // The path below the folder, as open_candidate needs it:
                                     // `/data/x/a.csv` under `/data` gives `x/a.csv`. The leading
                                     // slash has to go, since it would make the path absolute.
                                     // This relies on each entry's path beginning with the
                                     // folder's path.
                                     std::string_view relative = entry.path.substr(folder.path.size());
                                     while (relative.starts_with('/')) relative.remove_prefix(1);
                                     out.push_back({std::move(path), folder.id, *kind, std::string(relative)});
                                     return local_files::walker::Go::on;
                                   },
                                   [&](std::string_view at, int error) {
                                     // A directory that cannot be read is passed over, but running
                                     // out of resources ends the search with an error. A list cut
                                     // short that way would look to refresh as if files had
                                     // vanished, and it would drop their tables.
                                     if (!local_files::walker::out_of_resources(error))
                                       return local_files::walker::Go::on;
                                     failure = local_files::walker::failure("walk error: ", at, error);
                                     return local_files::walker::Go::stop;
                                   },
                                   keep_out};
    local_files::walker::below(root->second.get(), folder.path, walk);
    if (failure) return std::unexpected(*failure);
  }
  return out;
}

// ---- the catalog

void ScopeCatalog::State::count_rows(LoadedFile& file) {
  for (auto& info : file.tables) {
    if (!info.count_pending || !engine) continue;
    // Cleared before the count is tried, so a count that fails is not repeated on each request;
    // the row count then stays empty. Without an engine the flag is left set.
    info.count_pending = false;
    if (auto count = engine->row_count(info.name)) info.row_count = static_cast<std::uint64_t>(*count);
  }
}

Catalog ScopeCatalog::State::catalog() {
  // Must come before the tables are copied into the answer, or the copies would lack the counts.
  for (auto& [path, file] : files) count_rows(file);
  Catalog out;
  for (const auto& [path, file] : files) out.tables.insert(out.tables.end(), file.tables.begin(), file.tables.end());
  std::stable_sort(out.tables.begin(), out.tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& [path, file] : files)
    out.skipped.insert(out.skipped.end(), file.skipped.begin(), file.skipped.end());
  std::stable_sort(out.skipped.begin(), out.skipped.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// Compares paths part by part, because the caller's spelling may differ from the key in slashes or
// dots and a plain map lookup would miss it. The pointer leads into the files map, so it holds
// only under the catalog's lock and until that entry is erased.
LoadedFile* ScopeCatalog::State::find_file(const fs::path& path) {
  auto wanted = components(path);
  for (auto& [key, file] : files) {
    if (components(fs::path(key)) == wanted) return &file;
  }
  return nullptr;
}

std::optional<std::string> RefreshStop::reason() const {
  // Looked at before the clock, so detached folders are the reason given even when time has run
  // out as well. Without a counter only the deadline applies.
  if (stops_ && stops_->load() != stops_seen_) return std::string(kFoldersDetached);
  if (clock_->now() < deadline_) return std::nullopt;
  return "reading the chat's data files took longer than " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
         " seconds and was stopped; the files read so far stay loaded, and the next request reads on";
}

// Brings engine and file records in line with the folders in a fixed order: open the engine if
// needed, find candidates, drop stale files, then load new ones. Dropping first frees table names
// for the files that follow. An error from opening the folders or from the walk returns before any
// single file is dropped or loaded.
util::Expected<void> ScopeCatalog::State::refresh(const std::vector<local_files::folder_store::AttachedFolder>& folders,
                                                  const fs::path& scratch,
                                                  local_files::folder_store::FolderStore& store,
                                                  const RefreshStop& stop) {
  std::vector<std::string> new_roots;
  for (const auto& folder : folders) new_roots.push_back(folder.path);
  std::sort(new_roots.begin(), new_roots.end());
  // Opened once for the whole refresh: the engine, the walk and every file read below work from these.
  auto opened_roots = open_roots(store, folders);
  if (!opened_roots) return std::unexpected(opened_roots.error());
  Roots dirs = std::move(*opened_roots);
  std::vector<int> root_dirs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> new_ids;
  for (const auto& [id, dir] : dirs) {
    root_dirs.push_back(dir.get());
    struct stat info {};
    // Device and inode tell a folder from another one later put at the same path. They also make a
    // difference when a folder that could not be opened before can be opened now, so the engine is
    // then opened anew for it.
    if (::fstat(dir.get(), &info) == 0) new_ids.emplace_back(info.st_dev, info.st_ino);
  }
  std::sort(new_ids.begin(), new_ids.end());
  if (!engine || new_roots != roots || new_ids != root_ids) {
    // The new engine is opened before the old one is let go, so a failure leaves the previous
    // engine and its tables usable. Once it succeeds the file records are cleared, because their
    // tables lived in the old engine, and roots and ids are stored only then, so a failed opening
    // is tried again next time.
    auto opened = Engine::open(new_roots, scratch, root_dirs, store.shared_own_places());
    if (!opened) return std::unexpected(opened.error());
    engine.reset();
    engine.emplace(std::move(*opened));
    files.clear();
    roots = std::move(new_roots);
    root_ids = std::move(new_ids);
  }

  auto found = find_candidates(folders, dirs, store.own_places());
  if (!found) return std::unexpected(found.error());
  auto candidates = std::move(*found);
  // Load order decides which of two equal names gets the number and which files fall beyond the
  // limit, so it follows the paths and not the order of the walk.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.path.compare(b.path) < 0; });
  std::vector<Skipped> overflow;
  if (candidates.size() > kMaxFilesPerChat) {
    for (size_t i = kMaxFilesPerChat; i < candidates.size(); ++i) {
      overflow.push_back({path_text(candidates[i].path), std::string(kTooManyFiles)});
    }
    candidates.resize(kMaxFilesPerChat);
  }
  std::set<std::string> kept;
  for (const auto& candidate : candidates) kept.insert(candidate.path.native());

  for (auto it = files.begin(); it != files.end();) {
    const auto& [path, file] = *it;
    auto stat = kept.contains(path) ? stat_of(path) : std::nullopt;
    // Definitions are compared along with size and time, because a changed definition alters a
    // workbook's tables without touching the file. A file that is no longer a candidate has no
    // stat here and counts as changed.
    bool unchanged = stat && stat->size == file.size && stat->modified == file.modified &&
                     stored_defs(store, path_text(path)) == file.defs;
    if (unchanged) {
      ++it;
      continue;
    }
    // The relations go before the record, which is the only place here that knows their names.
    for (const auto& table : file.tables) engine->drop_relation(table.name);
    it = files.erase(it);
  }

  // Rebuilt from the files that stay, so their tables keep their names and new ones are numbered
  // around them: if sales is kept, another folder's new sales.csv becomes sales_2.
  std::set<std::string> used;
  for (const auto& [path, file] : files) {
    for (const auto& table : file.tables) used.insert(table.name);
  }

  std::optional<std::string> stopped;
  for (const auto& candidate : candidates) {
    if (files.contains(candidate.path.native())) continue;
    // Asked before each file that still has to be read, not during one, so a single slow file can
    // overrun the limit. Files already loaded are skipped before this, so a refresh with nothing
    // to read is not stopped.
    if ((stopped = stop.reason())) break;
    auto file = open_candidate(dirs, candidate, store.own_places());
    // Leaves no record, so the next refresh tries the file again.
    if (!file) continue;
    std::string text = path_text(candidate.path);
    auto defs = stored_defs(store, text);
    std::string stem = path_text(candidate.path.stem());
    LoadedFile loaded = candidate.kind == DataKind::Spreadsheet
                            ? load_workbook(*engine, candidate, *file, defs, text, stem, used)
                            : load_flat_file(*engine, candidate, file->stat, text, stem, used);
    // Definitions, size and time are kept as they were for this load and are what the next refresh
    // compares. A file that failed to load is recorded too, with only its reasons, so it is not
    // read again until one of these changes.
    loaded.defs = std::move(defs);
    loaded.size = file->stat.size;
    loaded.modified = file->stat.modified;
    files.emplace(candidate.path.native(), std::move(loaded));
  }

  // Notes about files beyond the limit have no file record of their own, so they hang on the first
  // loaded file. Those of the previous refresh are removed first, or they would pile up and
  // outlive the excess.
  for (auto& [path, file] : files) {
    std::erase_if(file.skipped, [](const Skipped& s) { return s.reason == kTooManyFiles; });
  }
  if (!overflow.empty() && !files.empty()) {
    auto& carrier = files.begin()->second.skipped;
    carrier.insert(carrier.end(), overflow.begin(), overflow.end());
  }
  // Reported only after the records are in order, so what was loaded before the stop stays usable
  // and the next refresh continues from there.
  if (stopped) return util::fail(util::ErrorKind::cancelled, *stopped);
  return {};
}

// Runs the work with the mutex held throughout. An error returned by the work leaves the catalog
// in use, but an exception may have left the state half changed, so the catalog is marked broken
// and each later call through here answers unavailable.
template <class Work, class Answer>
Answer ScopeCatalog::locked(Work work) {
  util::Lock lock(mutex_);
  if (broken_) return util::fail(util::ErrorKind::unavailable, std::string(kUnavailable));
  try {
    return work(state_);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

util::Expected<void> ScopeCatalog::refresh(const std::vector<local_files::folder_store::AttachedFolder>& folders,
                                           const fs::path& scratch, local_files::folder_store::FolderStore& store,
                                           const RefreshStop& stop) {
  return locked([&](State& state) { return state.refresh(folders, scratch, store, stop); });
}

util::Expected<Catalog> ScopeCatalog::catalog() {
  return locked([](State& state) -> util::Expected<Catalog> { return state.catalog(); });
}

util::Expected<FileTables> ScopeCatalog::file_tables(const std::string& path,
                                                     local_files::folder_store::FolderStore& store) {
  return locked([&](State& state) -> util::Expected<FileTables> {
    // Asked first, so a store error is reported and not shown as an empty list. A path with no
    // loaded file is no error: the answer then has its definitions but no tables.
    auto definitions = store.table_defs(path);
    if (!definitions) return std::unexpected(definitions.error());
    FileTables out;
    if (auto* file = state.find_file(fs::path(path))) {
      state.count_rows(*file);
      out.tables = file->tables;
      out.skipped = file->skipped;
    }
    out.path = util::to_valid_utf8(path);
    out.definitions = std::move(*definitions);
    return out;
  });
}

util::Expected<TableDetail> ScopeCatalog::describe(const std::string& table) {
  return locked([&](State& state) -> util::Expected<TableDetail> {
    const TableInfo* found = nullptr;
    for (auto& [path, file] : state.files) {
      for (const auto& info : file.tables) {
        if (info.name != table) continue;
        // Fills in the counts in place without adding or removing tables, so the reference being
        // looped over and the pointer kept from it stay valid, and the answer shows the count.
        state.count_rows(file);
        found = &info;
      }
    }
    if (!found)
      return util::fail(util::ErrorKind::not_found, "no table named " + table + "; list the tables to see their names");
    if (!state.engine) return util::fail(util::ErrorKind::unavailable, std::string(kUnavailable));
    auto profile = state.engine->profile(found->name);
    if (!profile) return std::unexpected(profile.error());
    // Quoted because a table name can be an SQL keyword: order.csv becomes the table order.
    auto sample = state.engine->query("SELECT * FROM " + engine::quote_identifier(found->name), kSampleRows);
    if (!sample) return std::unexpected(sample.error());
    return TableDetail{*found, std::move(*profile), std::move(*sample)};
  });
}

// The lock is held while the query runs, so no refresh can drop a table under it, and other calls
// on this catalog wait until it ends.
util::Expected<QueryResult> ScopeCatalog::query(std::string_view sql, std::uint64_t limit, QueryInterrupt* interrupt) {
  return locked([&](State& state) -> util::Expected<QueryResult> {
    if (!state.engine) return util::fail(util::ErrorKind::unavailable, std::string(kUnavailable));
    return state.engine->query(sql, limit, interrupt);
  });
}

// A copy taken under the lock, empty until a refresh has opened an engine. Like confined, it does
// not go through locked and so still answers after the catalog was marked broken.
std::vector<std::string> ScopeCatalog::roots() {
  util::Lock lock(mutex_);
  return state_.roots;
}

bool ScopeCatalog::confined() {
  util::Lock lock(mutex_);
  // Without an engine the answer is false.
  return state_.engine && state_.engine->confined();
}

}  // namespace local_data
