// Files inside a chat's attached folders: reading as text or raw bytes, writing, plain listings, name
// search, the scan for data files, and handing a file to its application. Paths pass the access check
// first; reading and writing also pass the approval service.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "platform/shell.h"
#include "util/json_writer.h"

namespace local_files {

using Bytes = std::vector<std::uint8_t>;

struct FileContent {
  std::string path;
  std::string content;
  std::uint64_t size = 0;
  bool is_binary = false;

  nlohmann::ordered_json to_json() const;
};

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::string> extension;

  nlohmann::ordered_json to_json() const;
  // The same object as to_json gives, written as text.
  void write_json(util::JsonWriter& out) const;
};

// The answer of a listing. A large tree has hundreds of thousands of entries, so they are kept compactly
// while it is walked (each folder's path once, each name once, the rest as numbers) and made whole only
// when asked for; the answer's JSON is the same as that of the entries made whole.
class Listing {
 public:
  explicit Listing(DirEntry start) : start_(std::move(start)) {}

  // An entry found by a walk: `path` is the path it is shown under and ends with its `name`.
  void add(std::string_view path, std::string_view name, const struct stat& info);

  std::size_t size() const { return 1 + rows_.size(); }
  DirEntry operator[](std::size_t index) const;  // 0 is the start of the listing
  std::vector<DirEntry> entries() const;
  nlohmann::ordered_json to_json() const;
  // The answer as text, written straight from the compact rows: the same array as to_json gives, without
  // a JSON value for each of the entries on the way.
  void write_json(util::JsonWriter& out) const;

 private:
  // Texts kept in blocks that never move, so that views of them stay valid as more are added.
  class TextBlocks {
   public:
    std::string_view keep(std::string_view text);

   private:
    std::vector<std::string> blocks_;
  };

  struct Row {
    const char* name;  // kept, as valid UTF-8
    std::uint64_t size;
    std::int64_t modified;  // seconds since 1970
    std::uint32_t folder;   // index of the path of the folder that holds it
    std::uint32_t name_length;
    std::uint32_t extension_length;  // kNoExtension when the name has none
    bool is_dir;
  };
  static constexpr std::uint32_t kNoExtension = ~std::uint32_t{0};

  DirEntry start_;
  TextBlocks texts_;
  std::string last_folder_;                // the path of the last folder as the walk gave it
  std::vector<std::string_view> folders_;  // each folder's path, as valid UTF-8, with its closing "/"
  std::deque<Row> rows_;                   // grows without moving what it holds
};

struct DataFileSummary {
  std::string path;
  std::string name;
  std::string extension;
  std::uint64_t size = 0;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::size_t kBinarySniffWindow = 8192;
inline constexpr std::size_t kDocumentTextCap = 150000;
inline constexpr std::uint64_t kRawReadCap = 50ull * 1024 * 1024;
// Plain text is answered whole; past this it would only exhaust memory on the way to the page.
inline constexpr std::uint64_t kPlainTextLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kListDepth = 10;
inline constexpr std::size_t kSearchDepth = 10;
inline constexpr std::size_t kScanDepth = 5;

using folder_store::display_name;

// The access check, the question to the user, and the check again; all before the file is touched.
platform::Task<util::Expected<folder_store::Access>> checked_access(const Services& services, const std::string& scope,
                                                                    const std::string& path, approvals::Action action);

// Opens for reading the file held as `target` (opened below its folder, O_PATH is enough), without
// waiting: a named pipe or a device inside a folder would otherwise hold a thread for good (a pipe until
// someone writes to it, /dev/zero forever). Refuses anything but a regular file with "cannot read: ...".
util::Expected<platform::Fd> open_regular_file(int target);
util::Expected<Bytes> read_capped(const std::string& path, std::uint64_t cap);
// The same for the file held as `file` (opened below its folder, O_PATH is enough).
util::Expected<Bytes> read_capped(int file, std::uint64_t cap);
std::string capped_text(std::string text);

platform::Task<util::Expected<FileContent>> read_file_inner(const Services& services, std::string scope,
                                                            std::string path);
platform::Task<util::Expected<void>> write_file_inner(const Services& services, std::string scope, std::string path,
                                                      std::string content);

platform::Task<util::Expected<FileContent>> cmd_read_file(const Services& services, std::string scope,
                                                          std::string path);
platform::Task<util::Expected<Bytes>> cmd_read_bytes(const Services& services, std::string scope, std::string path);
platform::Task<util::Expected<void>> cmd_write_file(const Services& services, std::string scope, std::string path,
                                                    std::string content);

// The text after the last dot of a name; none when it has no dot or only a leading one.
std::optional<std::string_view> name_extension(std::string_view name);
// `shown` is the path as the entry is reported; `info` its own metadata (links not followed).
DirEntry dir_entry(std::string_view shown, const struct stat& info);
// "YYYY-MM-DDTHH:MM:SS+00:00", none before 1970.
std::optional<std::string> rfc3339_utc(std::int64_t seconds);

util::Expected<Listing> list_dir_inner(folder_store::FolderStore& store, const std::string& scope,
                                       const std::string& path, std::optional<bool> recursive,
                                       std::optional<std::uint64_t> max_depth);
// A query longer than kLargestSearchQuery is refused before any folder is walked.
util::Expected<std::vector<DirEntry>> search_files_inner(folder_store::FolderStore& store, const std::string& scope,
                                                         const std::string& query,
                                                         std::optional<std::int64_t> folder_id);
util::Expected<std::vector<DataFileSummary>> scan_data_files_inner(folder_store::FolderStore& store,
                                                                   const std::string& scope,
                                                                   std::optional<std::int64_t> folder_id);

// The lead-in of a listing that ended abnormally.
inline constexpr std::string_view kListingStopped = "the listing could not run: ";

util::Expected<Listing> cmd_list_dir(const Services& services, const std::string& scope, const std::string& path,
                                     std::optional<bool> recursive, std::optional<std::uint64_t> max_depth);
util::Expected<std::vector<DirEntry>> cmd_search_files(const Services& services, const std::string& scope,
                                                       const std::string& query, std::optional<std::int64_t> folder_id);
util::Expected<std::vector<DataFileSummary>> cmd_scan_data_files(const Services& services, const std::string& scope,
                                                                 std::optional<std::int64_t> folder_id);

util::Expected<void> cmd_open_file(const Services& services, const std::string& scope, const std::string& path,
                                   bool reveal);

}  // namespace local_files
