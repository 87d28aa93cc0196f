#include "local_files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "local_files/beneath.h"
#include "local_files/document_text.h"
#include "local_files/text_bounds.h"
#include "local_files/walker.h"
#include "platform/fd.h"
#include "platform/opener.h"
#include "platform/replace_file.h"
#include "util/file_kind.h"
#include "util/log.h"
#include "util/platform_words.h"
#include "util/text.h"

namespace local_files {
namespace {

using folder_store::os_error_text;
using util::file_kind::final_name;

using platform::Fd;

// ---- reading -------------------------------------------------------------------------------------------

using folder_store::Access;
using folder_store::open_failure;

// What the checked path names now, for its metadata: a link inside the folder is followed, one that leads
// out is refused. The descriptor holds that very file from here on.
util::Expected<Fd> open_target(const Access& access, std::string_view lead, std::string_view path) {
  auto target = access.open(O_PATH);
  if (!target) return std::unexpected(open_failure(lead, target.error(), path));
  return std::move(*target);
}

// Up to `limit` bytes from the start of the file.
util::Expected<std::string> read_head(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buffer;
  while (out.size() < limit) {
    auto want = std::min(buffer.size(), limit - out.size());
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::from_errno(errno, "cannot read: "));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::uint64_t megabytes_rounded_up(std::uint64_t bytes) {
  return bytes / (1024 * 1024) + (bytes % (1024 * 1024) ? 1 : 0);
}

// ---- writing -------------------------------------------------------------------------------------------

// Writes in place: for a file reached through a link, and where the folder cannot take a temporary file.
// A rewrite never keeps the bits that would run it as its owner.
util::Expected<void> write_in_place(Fd file, std::string_view content) {
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot write: "));
  if (S_ISDIR(info.st_mode)) return std::unexpected(util::Error::from_errno(EISDIR, "cannot write: "));
  if (!S_ISREG(info.st_mode))
    return util::fail(util::ErrorKind::invalid_argument, "cannot write: it is not a regular file");
  if ((info.st_mode & 06000) && ::fchmod(file.get(), info.st_mode & 01777) != 0) {
    return std::unexpected(util::Error::from_errno(errno, "cannot write: "));
  }
  if (::ftruncate(file.get(), 0) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot write: "));
  if (int error = platform::write_all(file.get(), content); error != 0) {
    return std::unexpected(util::Error::from_errno(error, "cannot write: "));
  }
  return {};
}

// Writes beside the target and renames over it, so that a write that fails part-way leaves the old
// content whole. The file keeps its permission bits, less setuid and setgid.
util::Expected<void> replace_file(const Access& access, const std::string& path, std::string_view content) {
  auto fail = [](int error) { return std::unexpected(util::Error::from_errno(error, "cannot write: ")); };
  // "name/" can only name a folder, which is never written as a file.
  if (path.ends_with('/') || access.relative.empty()) return fail(EISDIR);
  auto slash = access.relative.rfind('/');
  std::string_view relative = access.relative;
  std::string_view parent = slash == std::string::npos ? std::string_view() : relative.substr(0, slash);
  std::string name(slash == std::string::npos ? relative : relative.substr(slash + 1));
  auto folder = folder_store::make_folders(access, parent, O_PATH, "cannot create dirs: ", path);
  if (!folder) return std::unexpected(folder.error());
  int dir = folder->get();

  struct stat existing;
  bool exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return fail(errno);
  if (exists && S_ISLNK(existing.st_mode)) {
    // A link inside the folder is written through, as long as it stays inside.
    auto target = access.open(O_WRONLY | O_NONBLOCK);
    if (!target) return std::unexpected(open_failure("cannot write: ", target.error(), path));
    return write_in_place(std::move(*target), content);
  }
  if (exists && S_ISDIR(existing.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    return util::fail(util::ErrorKind::invalid_argument, "cannot write: it is not a regular file");
  }
  // A file that could not be opened for writing is not replaced either.
  if (exists && ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);

  auto put = platform::put_file(dir, name, content, platform::Put::replace);
  if (put) return {};
  // A folder that takes no new file can still have its file rewritten where it is.
  const int error = put.error().error;
  if (put.error().step == platform::PutStep::create && exists &&
      (error == EACCES || error == EPERM || error == EROFS || error == EDQUOT || error == ENOSPC)) {
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return fail(errno);
    return write_in_place(std::move(file), content);
  }
  return fail(error);
}

// ---- walking -------------------------------------------------------------------------------------------

struct SelectedFolder {
  folder_store::AttachedFolder folder;
  Fd root;
};

// The folders of the scope (or the one with `folder_id`), each open and checked to be the directory that
// was attached; one that cannot be opened or was replaced is left out, as the walks skip what they cannot
// read.
util::Expected<std::vector<SelectedFolder>> selected_folders(folder_store::FolderStore& store, const std::string& scope,
                                                             std::optional<std::int64_t> folder_id) {
  auto folders = store.list(scope);
  if (!folders) return std::unexpected(folders.error());
  std::vector<SelectedFolder> out;
  for (auto& folder : *folders) {
    if (folder_id && folder.id != *folder_id) continue;
    auto root = folder_store::open_attached(store, folder);
    if (root) {
      out.push_back({std::move(folder), std::move(*root)});
    } else if (root.error().kind == util::ErrorKind::unavailable) {
      return std::unexpected(root.error());  // not gone, only out of descriptors: no answer would be whole
    }
  }
  return out;
}

// What the searches do with a folder they cannot read: pass over it, unless the process ran out of
// descriptors, which fails the search with the walk's sentence.
auto walk_errors(std::optional<util::Error>& failure) {
  return [&failure](std::string_view at, int error) {
    if (!walker::out_of_resources(error)) return walker::Go::on;
    failure = walker::failure("walk error: ", at, error);
    return walker::Go::stop;
  };
}

}  // namespace

// The access check, then the question to the user, then the check again: the answer was given for one
// folder, and the world may have changed while the user thought about it. All before the file is touched.
// The checks resolve the path and open the folder, so they run on the blocking pool like all file work.
platform::Task<util::Expected<folder_store::Access>> checked_access(const Services& services, const std::string& scope,
                                                                    const std::string& path, approvals::Action action) {
  if (!services.store) co_return std::unexpected(services.store.error());
  auto& runtime = services.shell.runtime();
  auto check = [store = *services.store, scope, path] { return folder_store::validate_access(*store, scope, path); };
  auto access = co_await runtime.run_blocking(std::move(check));
  if (!access) co_return std::unexpected(access.error());
  auto allowed = co_await approvals::ensure(services, scope, access->folder, display_name(path), action);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto again = [store = *services.store, scope, path, folder = access->folder] {
    return folder_store::validate_again(*store, scope, path, folder);
  };
  co_return co_await runtime.run_blocking(std::move(again));
}

util::Expected<Fd> open_regular_file(int target) {
  struct stat info;
  if (::fstat(target, &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot read: "));
  if (S_ISDIR(info.st_mode)) return std::unexpected(util::Error::from_errno(EISDIR, "cannot read: "));
  if (!S_ISREG(info.st_mode))
    return util::fail(util::ErrorKind::invalid_argument, "cannot read: it is not a regular file");
  auto opened = beneath::reopen(target, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::unexpected(util::Error::from_errno(opened.error(), "cannot read: "));
  return std::move(*opened);
}

nlohmann::ordered_json FileContent::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["content"] = content;
  j["size"] = size;
  j["is_binary"] = is_binary;
  return j;
}

nlohmann::ordered_json DirEntry::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["path"] = path;
  j["is_dir"] = is_dir;
  j["size"] = size;
  j["modified"] = modified ? nlohmann::ordered_json(*modified) : nullptr;
  j["extension"] = extension ? nlohmann::ordered_json(*extension) : nullptr;
  return j;
}

namespace {

void write_entry(util::JsonWriter& out, std::string_view name, std::string_view path, bool is_dir, std::uint64_t size,
                 std::optional<std::string_view> modified, std::optional<std::string_view> extension) {
  out.begin_object().key("name").string(name).key("path").string(path).key("is_dir").boolean(is_dir);
  out.key("size").number(size).key("modified");
  if (modified) out.string(*modified);
  else
    out.null();
  out.key("extension");
  if (extension) out.string(*extension);
  else
    out.null();
  out.end_object();
}

}  // namespace

void DirEntry::write_json(util::JsonWriter& out) const {
  write_entry(out, name, path, is_dir, size, modified ? std::optional<std::string_view>(*modified) : std::nullopt,
              extension ? std::optional<std::string_view>(*extension) : std::nullopt);
}

nlohmann::ordered_json DataFileSummary::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["name"] = name;
  j["extension"] = extension;
  j["size"] = size;
  return j;
}

util::Expected<Bytes> read_capped(int file, std::uint64_t cap) {
  struct stat info;
  if (::fstat(file, &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot stat: "));
  if (!S_ISREG(info.st_mode)) return util::fail(util::ErrorKind::invalid_argument, "not a file");
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > cap) {
    return util::fail(util::ErrorKind::too_large, "the file is " + std::to_string(megabytes_rounded_up(size)) +
                                                      " MB; previews read files up to " +
                                                      std::to_string(cap / (1024 * 1024)) + " MB whole");
  }
  auto opened = open_regular_file(file);
  if (!opened) return std::unexpected(opened.error());
  // Read no more than the cap even if the file grew since it was measured.
  auto bytes = read_head(opened->get(), static_cast<std::size_t>(cap));
  if (!bytes) return std::unexpected(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

util::Expected<Bytes> read_capped(const std::string& path, std::uint64_t cap) {
  Fd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!file) return std::unexpected(util::Error::from_errno(errno, "cannot stat: "));
  return read_capped(file.get(), cap);
}

std::string capped_text(std::string text) {
  std::size_t characters = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kDocumentTextCap) cut = i;
    ++characters;
  }
  if (cut == std::string::npos) return text;
  auto rest = characters - kDocumentTextCap;
  text.resize(cut);
  text += "\n\n[\u2026 " + std::to_string(rest) +
          " more characters not shown; search the file with desktop_search_text to find a passage]";
  return text;
}

namespace {

// The reading itself, once the user allowed it: blocking, with any extraction.
util::Expected<FileContent> read_allowed(document_text::TextCache& cache, const folder_store::Access& access,
                                         const std::string& path) {
  auto target = open_target(access, "cannot stat: ", path);
  if (!target) return std::unexpected(target.error());
  struct stat info;
  if (::fstat(target->get(), &info) != 0) return std::unexpected(util::Error::from_errno(errno, "cannot stat: "));
  FileContent result{path, "", static_cast<std::uint64_t>(info.st_size), false};

  if (document_text::is_document(access.path)) {
    auto opened = open_regular_file(target->get());
    if (!opened) return std::unexpected(opened.error());
    auto parts = document_text::text_of(cache, access.path, opened->get());
    if (!parts) return std::unexpected(parts.error());
    result.content = capped_text(document_text::joined(**parts));
    return result;
  }
  auto opened = open_regular_file(target->get());
  if (!opened) return std::unexpected(opened.error());
  auto head = read_head(opened->get(), kBinarySniffWindow);
  if (!head) return std::unexpected(head.error());
  if (head->find('\0') != std::string::npos) {
    result.is_binary = true;
    return result;
  }
  if (result.size > kPlainTextLimit) {
    return util::fail(util::ErrorKind::too_large, "the file is " + std::to_string(megabytes_rounded_up(result.size)) +
                                                      " MB, too large to read as text whole (the limit is " +
                                                      std::to_string(kPlainTextLimit / (1024 * 1024)) +
                                                      " MB); search it with desktop_search_text to find a passage");
  }
  // Never more than the limit, even from a file that grows while it is read.
  auto whole = read_head(opened->get(), static_cast<std::size_t>(kPlainTextLimit));
  if (!whole) return std::unexpected(whole.error());
  result.content = util::to_valid_utf8(*whole);
  return result;
}

}  // namespace

// The question to the user is awaited on the task; the file work after it runs on the blocking pool, so a
// slow disk or a large document holds up no other command.
platform::Task<util::Expected<FileContent>> read_file_inner(const Services& services, std::string scope,
                                                            std::string path) {
  auto access = co_await checked_access(services, scope, path, approvals::Action::read);
  if (!access) co_return std::unexpected(access.error());
  auto checked = std::make_shared<folder_store::Access>(std::move(*access));
  auto job = [cache = services.text_cache, checked, path] { return read_allowed(*cache, *checked, path); };
  co_return co_await services.shell.runtime().run_blocking(std::move(job));
}

platform::Task<util::Expected<void>> write_file_inner(const Services& services, std::string scope, std::string path,
                                                      std::string content) {
  auto access = co_await checked_access(services, scope, path, approvals::Action::write);
  if (!access) co_return std::unexpected(access.error());
  auto checked = std::make_shared<folder_store::Access>(std::move(*access));
  auto job = [checked, path, content = std::move(content)] { return replace_file(*checked, path, content); };
  auto written = co_await services.shell.runtime().run_blocking(std::move(job));
  if (!written) co_return written;
  services.log().write("wrote file: " + path);
  co_return util::Expected<void>();
}

platform::Task<util::Expected<FileContent>> cmd_read_file(const Services& services, std::string scope,
                                                          std::string path) {
  return read_file_inner(services, std::move(scope), std::move(path));
}

platform::Task<util::Expected<Bytes>> cmd_read_bytes(const Services& services, std::string scope, std::string path) {
  auto access = co_await checked_access(services, scope, path, approvals::Action::read);
  if (!access) co_return std::unexpected(access.error());
  auto checked = std::make_shared<folder_store::Access>(std::move(*access));
  auto job = [checked, path]() -> util::Expected<Bytes> {
    auto target = open_target(*checked, "cannot stat: ", path);
    if (!target) return std::unexpected(target.error());
    return read_capped(target->get(), kRawReadCap);
  };
  co_return co_await services.shell.runtime().run_blocking(std::move(job));
}

platform::Task<util::Expected<void>> cmd_write_file(const Services& services, std::string scope, std::string path,
                                                    std::string content) {
  return write_file_inner(services, std::move(scope), std::move(path), std::move(content));
}

// ---- listing, search, scan -----------------------------------------------------------------------------

std::optional<std::string_view> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

namespace {

// "YYYY-MM-DDTHH:MM:SS+00:00" in place: a listing writes one for each of its entries, and a string of
// that length would be a block of its own from the heap each time.
struct Rfc3339 {
  char text[25];

  std::string_view view() const { return std::string_view(text, sizeof text); }
};

std::optional<Rfc3339> rfc3339(std::int64_t seconds) {
  // Worked out here rather than with gmtime_r, which takes the time zone lock for every entry of a
  // listing. 9999-12-31T23:59:59 is the last time that four digits of year can write.
  constexpr std::int64_t kLastWritable = 253'402'300'799;
  if (seconds < 0 || seconds > kLastWritable) return std::nullopt;
  auto days = seconds / 86'400;
  auto of_day = seconds % 86'400;
  // Days to a civil date in the proleptic Gregorian calendar, counting 400-year eras from 0000-03-01.
  auto z = days + 719'468;
  auto era = z / 146'097;
  auto day_of_era = z - era * 146'097;
  auto year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  auto day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  auto month_from_march = (5 * day_of_year + 2) / 153;
  auto day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  auto month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  auto year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  Rfc3339 out;
  std::memcpy(out.text, "0000-00-00T00:00:00+00:00", sizeof out.text);
  auto put = [&out](std::size_t end, std::int64_t value) {
    for (std::size_t at = end; value > 0; value /= 10) out.text[--at] = static_cast<char>('0' + value % 10);
  };
  put(4, year);
  put(7, month);
  put(10, day);
  put(13, of_day / 3600);
  put(16, of_day / 60 % 60);
  put(19, of_day % 60);
  return out;
}

}  // namespace

std::optional<std::string> rfc3339_utc(std::int64_t seconds) {
  auto written = rfc3339(seconds);
  if (!written) return std::nullopt;
  return std::string(written->view());
}

namespace {

// What a listing keeps of an entry's metadata.
struct Metadata {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970

  static Metadata of(const struct stat& info) {
    return {S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec};
  }
};

DirEntry entry_of(std::string_view shown, const Metadata& metadata) {
  DirEntry entry;
  auto name = final_name(shown);
  entry.name = name ? util::to_valid_utf8(*name) : std::string();
  entry.path = util::to_valid_utf8(shown);
  entry.is_dir = metadata.is_dir;
  entry.size = metadata.size;
  entry.modified = rfc3339_utc(metadata.modified);
  if (name) {
    if (auto extension = name_extension(*name)) entry.extension = util::to_valid_utf8(*extension);
  }
  return entry;
}

// Names are mostly ASCII: those are kept as they are, without a string of their own on the way.
std::string_view valid_utf8(std::string_view text, std::string& converted) {
  if (util::is_ascii(text)) return text;
  converted = util::to_valid_utf8(text);
  return converted;
}

}  // namespace

DirEntry dir_entry(std::string_view shown, const struct stat& info) { return entry_of(shown, Metadata::of(info)); }

std::string_view Listing::TextBlocks::keep(std::string_view text) {
  // Small enough to come from the heap rather than a mapping of its own, so that the memory of one
  // listing serves the next one instead of being handed back and faulted in again.
  constexpr std::size_t kBlock = 1 << 16;
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
    blocks_.emplace_back().reserve(std::max(kBlock, text.size()));
  }
  auto& block = blocks_.back();
  auto at = block.size();
  block.append(text);
  return std::string_view(block).substr(at);
}

// Invalid UTF-8 is replaced sequence by sequence and never swallows an ASCII byte, so the valid form of a
// path is the valid form of its folder's path followed by that of its name, and the same goes for a name
// and the extension after its last dot.
void Listing::add(std::string_view path, std::string_view name, const struct stat& info) {
  std::string converted;
  auto folder = path.substr(0, path.size() - name.size());
  if (folders_.empty() || folder != last_folder_) {
    last_folder_.assign(folder);
    folders_.push_back(texts_.keep(valid_utf8(folder, converted)));
  }
  auto kept = texts_.keep(valid_utf8(name, converted));
  auto extension = name_extension(kept);
  auto metadata = Metadata::of(info);
  rows_.push_back(Row{kept.data(), metadata.size, metadata.modified, static_cast<std::uint32_t>(folders_.size() - 1),
                      static_cast<std::uint32_t>(kept.size()),
                      extension ? static_cast<std::uint32_t>(extension->size()) : kNoExtension, metadata.is_dir});
}

DirEntry Listing::operator[](std::size_t index) const {
  if (index == 0) return start_;
  const Row& row = rows_[index - 1];
  std::string_view name(row.name, row.name_length);
  DirEntry entry;
  entry.name = name;
  auto folder = folders_[row.folder];
  entry.path.reserve(folder.size() + name.size());
  entry.path.append(folder).append(name);
  entry.is_dir = row.is_dir;
  entry.size = row.size;
  entry.modified = rfc3339_utc(row.modified);
  if (row.extension_length != kNoExtension) entry.extension = name.substr(name.size() - row.extension_length);
  return entry;
}

std::vector<DirEntry> Listing::entries() const {
  std::vector<DirEntry> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

nlohmann::ordered_json Listing::to_json() const {
  auto out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i].to_json());
  return out;
}

void Listing::write_json(util::JsonWriter& out) const {
  // About what the text of one entry takes beside its name and path (written once, the extension again),
  // so that the text is made in one block rather than moved as it grows.
  constexpr std::size_t kEntryText = 110;
  std::size_t bytes = kEntryText + start_.path.size() * 2;
  for (const Row& row : rows_) bytes += kEntryText + folders_[row.folder].size() + 2 * row.name_length;
  out.reserve(bytes);
  out.begin_array();
  start_.write_json(out);
  std::string path;
  for (const Row& row : rows_) {
    std::string_view name(row.name, row.name_length);
    auto folder = folders_[row.folder];
    path.assign(folder).append(name);
    std::optional<std::string_view> extension;
    if (row.extension_length != kNoExtension) extension = name.substr(name.size() - row.extension_length);
    auto modified = rfc3339(row.modified);
    write_entry(out, name, path, row.is_dir, row.size,
                modified ? std::optional<std::string_view>(modified->view()) : std::nullopt, extension);
  }
  out.end_array();
}

util::Expected<Listing> list_dir_inner(folder_store::FolderStore& store, const std::string& scope,
                                       const std::string& path, std::optional<bool> recursive,
                                       std::optional<std::uint64_t> max_depth) {
  auto access = folder_store::validate_access(store, scope, path);
  if (!access) return std::unexpected(access.error());
  std::size_t deepest = recursive.value_or(false) ? static_cast<std::size_t>(max_depth.value_or(kListDepth)) : 1;

  // The start is described as itself (a link stays a link) and entered when it is a folder or a link to
  // one inside the folder.
  auto walk_failure = [&](int error) {
    if (error == EXDEV) return folder_store::access_denied(path);
    return walker::failure("walk error: ", path, error);
  };
  auto self =
      beneath::open(access->root.get(), access->own, O_PATH | O_NOFOLLOW, beneath::Links::inside, 0, access->keep_out);
  if (!self) return std::unexpected(walk_failure(self.error()));
  struct stat info;
  if (::fstat(self->get(), &info) != 0) return std::unexpected(walker::failure("metadata error: ", path, errno));
  Listing listing(dir_entry(path, info));
  if (deepest == 0 || !(S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) return listing;
  // Entered through the form the check resolved, so a link (absolute ones too) that the check followed inside
  // the folder is not followed again.
  auto start = access->open(O_RDONLY | O_DIRECTORY);
  if (!start) {
    if (S_ISLNK(info.st_mode) && start.error() == ENOTDIR) return listing;  // a link to a file
    return std::unexpected(walk_failure(start.error()));
  }

  std::optional<util::Error> failure;
  walker::Walk walk{deepest, walker::kMostOpen,
                    [&](const walker::Entry& entry) {
                      struct stat entry_info;
                      if (int error = entry.lstat(entry_info)) {
                        if (error == ENOENT) return walker::Go::on;  // gone since the folder was read
                        failure = walker::failure("metadata error: ", entry.path, error);
                        return walker::Go::stop;
                      }
                      listing.add(entry.path, entry.name, entry_info);
                      return walker::Go::on;
                    },
                    [&](std::string_view at, int error) {
                      failure = walker::failure("walk error: ", at, error);
                      return walker::Go::stop;
                    },
                    access->keep_out};
  walker::below(start->get(), path, walk);
  if (failure) return std::unexpected(*failure);
  return listing;
}

util::Expected<std::vector<DirEntry>> search_files_inner(folder_store::FolderStore& store, const std::string& scope,
                                                         const std::string& query,
                                                         std::optional<std::int64_t> folder_id) {
  if (auto refused = too_long("the search text", query, kLargestSearchQuery)) return std::unexpected(*refused);
  auto folders = selected_folders(store, scope, folder_id);
  if (!folders) return std::unexpected(folders.error());
  auto needle = util::to_lower(query);
  std::vector<DirEntry> found;
  std::optional<util::Error> failure;
  auto skip_unreadable = walk_errors(failure);
  auto consider = [&](std::string_view shown, std::string_view raw, const struct stat* info) {
    auto lowered = util::to_lower(raw);
    if (lowered.find(needle) == std::string::npos) return;
    DirEntry entry;
    auto name = final_name(shown);
    entry.name = name ? util::to_valid_utf8(*name) : std::string();
    entry.path = util::to_valid_utf8(shown);
    if (info) {
      entry.is_dir = S_ISDIR(info->st_mode);
      entry.size = static_cast<std::uint64_t>(info->st_size);
    }
    if (name) {
      if (auto extension = name_extension(*name)) entry.extension = util::to_valid_utf8(*extension);
    }
    found.push_back(std::move(entry));
  };
  for (const auto& [folder, root] : *folders) {
    auto name = final_name(folder.path);
    struct stat info;
    bool described = ::lstat(folder.path.c_str(), &info) == 0;
    consider(folder.path, name ? *name : std::string_view(folder.path), described ? &info : nullptr);
    walker::Walk walk{kSearchDepth, walker::kMostOpen,
                      [&](const walker::Entry& entry) {
                        // Metadata is read only for names that match.
                        auto before = found.size();
                        consider(entry.path, entry.name, nullptr);
                        struct stat own;
                        if (found.size() != before && entry.lstat(own) == 0) {
                          found.back().is_dir = S_ISDIR(own.st_mode);
                          found.back().size = static_cast<std::uint64_t>(own.st_size);
                        }
                        return walker::Go::on;
                      },
                      skip_unreadable, store.own_places()};
    walker::below(root.get(), folder.path, walk);
    if (failure) return std::unexpected(*failure);
  }
  return found;
}

util::Expected<std::vector<DataFileSummary>> scan_data_files_inner(folder_store::FolderStore& store,
                                                                   const std::string& scope,
                                                                   std::optional<std::int64_t> folder_id) {
  auto folders = selected_folders(store, scope, folder_id);
  if (!folders) return std::unexpected(folders.error());
  std::vector<DataFileSummary> found;
  std::optional<util::Error> failure;
  auto skip_unreadable = walk_errors(failure);
  for (const auto& [folder, root] : *folders) {
    walker::Walk walk{
        kScanDepth, walker::kMostOpen,
        [&](const walker::Entry& entry) {
          if (entry.is_dir) return walker::Go::on;
          if (!util::file_kind::is(entry.name, util::file_kind::scanned_data)) return walker::Go::on;
          struct stat info;
          bool described = entry.lstat(info) == 0;
          if (described && !S_ISREG(info.st_mode)) return walker::Go::on;  // links, sockets, devices
          found.push_back(DataFileSummary{util::to_valid_utf8(entry.path), util::to_valid_utf8(entry.name),
                                          util::file_kind::extension(entry.name),
                                          described ? static_cast<std::uint64_t>(info.st_size) : 0});
          return walker::Go::on;
        },
        skip_unreadable, store.own_places()};
    walker::below(root.get(), folder.path, walk);
    if (failure) return std::unexpected(*failure);
  }
  return found;
}

util::Expected<Listing> cmd_list_dir(const Services& services, const std::string& scope, const std::string& path,
                                     std::optional<bool> recursive, std::optional<std::uint64_t> max_depth) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  return list_dir_inner(**store, scope, path, recursive, max_depth);
}

util::Expected<std::vector<DirEntry>> cmd_search_files(const Services& services, const std::string& scope,
                                                       const std::string& query,
                                                       std::optional<std::int64_t> folder_id) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  return search_files_inner(**store, scope, query, folder_id);
}

util::Expected<std::vector<DataFileSummary>> cmd_scan_data_files(const Services& services, const std::string& scope,
                                                                 std::optional<std::int64_t> folder_id) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  return scan_data_files_inner(**store, scope, folder_id);
}

// ---- opening -------------------------------------------------------------------------------------------

namespace {

// A name as the desktop reads it: trailing dots and spaces do not hide an extension.
std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

bool has_refused_extension(std::string_view path) {
  auto name = final_name(path);
  if (!name) return false;
  return util::file_kind::is(without_trailing_dots(*name), util::file_kind::runs_when_opened);
}

}  // namespace

util::Expected<void> cmd_open_file(const Services& services, const std::string& scope, const std::string& path,
                                   bool reveal) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  auto access = folder_store::validate_access(**store, scope, path);
  if (!access) return std::unexpected(access.error());
  auto shown = display_name(path);
  auto target = access->open(O_PATH);
  struct stat info;
  if (!target || ::fstat(target->get(), &info) != 0)
    return util::fail(util::ErrorKind::not_found, shown + " no longer exists");

  if (!reveal) {
    const util::Error refusal(
        util::ErrorKind::denied,
        shown + " is an app or script, so it is not opened from here; use " + std::string(util::words::kShowInFolder));
    // Judged on the file that the path really names too, so a link with a harmless name changes nothing.
    if (has_refused_extension(path) || has_refused_extension(access->path)) return std::unexpected(refusal);
    if (S_ISREG(info.st_mode)) {
      if (info.st_mode & 0111) return std::unexpected(refusal);
      auto opened = open_regular_file(target->get());
      auto head = opened ? read_head(opened->get(), 4096) : util::Expected<std::string>(std::string());
      auto name = final_name(access->path);
      if (platform::runs_when_opened(std::string(name ? *name : std::string_view()), head.value_or(std::string()))) {
        return std::unexpected(refusal);
      }
    }
  }
  // The desktop takes a path, not a descriptor. Hand it the checked path, whose every link is resolved,
  // only while that path, with no link on its way, still names the very file judged above.
  if (!beneath::names_file(access->path, target->get()))
    return util::fail(util::ErrorKind::io, shown + " could not be opened");
  auto opened = services.shell.open_path(access->path, reveal ? platform::OpenHow::reveal : platform::OpenHow::open);
  if (opened) return {};
  if (opened.error().kind == util::ErrorKind::unavailable) {
    return std::unexpected(opened.error().with_lead_in("cannot open the file: "));
  }
  return util::fail(util::ErrorKind::io, shown + " could not be opened");
}

}  // namespace local_files
