#include "local_files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "local_files/document_text.h"
#include "platform/fd.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace local_files {
namespace {

using folder_store::os_error_text;

using platform::Fd;

std::string join(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// ---- walking -------------------------------------------------------------------------------------------

// One entry met by the walk, described by its own type. Folders are descended through descriptors
// opened without following links, so a link met inside a folder is never entered.
struct Node {
  std::string shown;
  int parent_fd;
  std::string name;  // relative to parent_fd, or a whole path for the starting entry
  bool is_dir = false;

  int lstat(struct stat& info) const {
    return ::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
};

std::string walk_error_text(const std::string& path, int error) {
  return "IO error for operation on " + path + ": " + os_error_text(error);
}

struct Walker {
  std::size_t max_depth;
  std::function<bool(const Node&)> on_entry;
  std::function<bool(const std::string& text)> on_error;

  // `real` is opened to descend; `described` is what the starting entry says about itself.
  void run(const std::string& real, const std::string& described, const std::string& shown) {
    struct stat info;
    if (::lstat(described.c_str(), &info) != 0) {
      on_error(walk_error_text(shown, errno));
      return;
    }
    Node root{shown, AT_FDCWD, described, S_ISDIR(info.st_mode)};
    if (!on_entry(root) || max_depth == 0) return;
    bool enter = S_ISDIR(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      struct stat target;
      enter = ::stat(real.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    if (!enter) return;
    Fd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      on_error(walk_error_text(shown, errno));
      return;
    }
    descend(fd, shown, 1);
  }

 private:
  // False once a callback asked to stop.
  bool descend(const Fd& dir, const std::string& shown, std::size_t depth) {
    std::vector<std::pair<std::string, unsigned char>> children;
    {
      Fd listing(::dup(dir.get()));
      std::unique_ptr<DIR, int (*)(DIR*)> stream(listing ? ::fdopendir(listing.get()) : nullptr, &::closedir);
      if (!stream) return on_error(walk_error_text(shown, errno));
      listing.release();  // the stream owns the descriptor now
      ::rewinddir(stream.get());
      errno = 0;
      while (auto* entry = ::readdir(stream.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") children.emplace_back(std::string(name), entry->d_type);
        errno = 0;
      }
      if (errno != 0) return on_error(walk_error_text(shown, errno));
    }
    for (auto& [name, type] : children) {
      Node node{join(shown, name), dir.get(), name, type == DT_DIR};
      if (type == DT_UNKNOWN) {
        struct stat info;
        if (int error = node.lstat(info)) {
          if (!on_error(walk_error_text(node.shown, error))) return false;
          continue;
        }
        node.is_dir = S_ISDIR(info.st_mode);
      }
      if (!on_entry(node)) return false;
      if (!node.is_dir || depth >= max_depth) continue;
      Fd child(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (!on_error(walk_error_text(node.shown, errno))) return false;
        continue;
      }
      if (!descend(child, node.shown, depth + 1)) return false;
    }
    return true;
  }
};

// ---- reading -------------------------------------------------------------------------------------------

// Opens a file for reading without waiting: a named pipe or a device inside a folder would otherwise hold
// a runtime thread for good (a pipe until someone writes to it, /dev/zero forever).
Result<Fd> open_regular_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected("cannot read: " + os_error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return std::unexpected("cannot read: " + os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected("cannot read: " + os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("cannot read: it is not a regular file"));
  return fd;
}

Result<std::string> read_all(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd = std::move(*opened);
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read: " + os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> read_head(const std::string& path, std::size_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd = std::move(*opened);
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    ssize_t n = ::read(fd.get(), out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read: " + os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

std::uint64_t megabytes_rounded_up(std::uint64_t bytes) {
  return bytes / (1024 * 1024) + (bytes % (1024 * 1024) ? 1 : 0);
}


// Writes beside the target and renames over it, so that a write that fails part-way leaves the old
// content whole. The file keeps its permission bits.
Result<void> replace_file(const std::string& target, std::string_view content) {
  auto slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  // The name is shortened so that a long file name still leaves room for the suffix.
  std::string temp = join(folder, "." + display_name(target).substr(0, 100) + ".dalmet-" + util::uuid_v4() + ".tmp");
  auto fail = [](int error) { return std::unexpected("cannot write: " + os_error_text(error)); };

  struct stat existing;
  bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail(EISDIR);
  // A file that could not be opened for writing is not replaced either.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(errno);
  struct RemoveUnlessKept {
    const std::string& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{temp};
  if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  guard.keep = true;
  return {};
}

Result<void> create_parents(const std::string& path) {
  auto slash = path.find_last_not_of('/') == std::string::npos ? std::string::npos : path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string parent = path.substr(0, slash);
  for (std::size_t at = 1; at <= parent.size(); ++at) {
    if (at != parent.size() && parent[at] != '/') continue;
    auto prefix = parent.substr(0, at);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create dirs: " + os_error_text(errno));
    }
  }
  struct stat info;
  if (::stat(parent.c_str(), &info) != 0) return std::unexpected("cannot create dirs: " + os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected("cannot create dirs: " + os_error_text(ENOTDIR));
  return {};
}

Result<std::vector<folder_store::AttachedFolder>> selected_folders(folder_store::FolderStore& store,
                                                                  const std::string& scope,
                                                                  std::optional<std::int64_t> folder_id) {
  auto folders = store.list(scope);
  if (!folders) return std::unexpected(folders.error());
  if (folder_id) {
    std::erase_if(*folders, [&](const auto& folder) { return folder.id != *folder_id; });
  }
  return folders;
}

bool is_data_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 7> kinds = {"csv", "tsv", "xls", "xlsx", "json", "jsonl", "parquet"};
  return std::find(kinds.begin(), kinds.end(), extension) != kinds.end();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

platform::Task<Result<folder_store::Access>> checked_access(platform::Shell& shell, const std::string& scope,
                                                            const std::string& path, approvals::Action action) {
  auto store = folder_store::registered(shell);
  if (!store) co_return std::unexpected(store.error());
  auto access = folder_store::validate_access(**store, scope, path);
  if (!access) co_return std::unexpected(access.error());
  auto allowed = co_await approvals::ensure(shell, scope, access->folder, display_name(path), action);
  if (!allowed) co_return std::unexpected(allowed.error());
  co_return std::move(*access);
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

nlohmann::ordered_json DataFileSummary::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["name"] = name;
  j["extension"] = extension;
  j["size"] = size;
  return j;
}

Result<Bytes> read_capped(const std::string& path, std::uint64_t cap) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::unexpected("cannot stat: " + os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a file"));
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > cap) {
    return std::unexpected("the file is " + std::to_string(megabytes_rounded_up(size)) + " MB; previews read files up to " +
                           std::to_string(cap / (1024 * 1024)) + " MB whole");
  }
  // Read no more than the cap even if the file grew since it was measured.
  auto bytes = read_head(path, static_cast<std::size_t>(cap));
  if (!bytes) return std::unexpected(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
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

platform::Task<Result<FileContent>> read_file_inner(platform::Shell& shell, std::string scope, std::string path) {
  auto access = co_await checked_access(shell, scope, path, approvals::Action::read);
  if (!access) co_return std::unexpected(access.error());
  const std::string& real = access->path;
  struct stat info;
  if (::stat(real.c_str(), &info) != 0) co_return std::unexpected("cannot stat: " + os_error_text(errno));
  FileContent result{path, "", static_cast<std::uint64_t>(info.st_size), false};

  if (document_text::is_document(real)) {
    auto parts = document_text::text_of(real);
    if (!parts) co_return std::unexpected(parts.error());
    result.content = capped_text(document_text::joined(**parts));
    co_return result;
  }
  auto head = read_head(real, kBinarySniffWindow);
  if (!head) co_return std::unexpected(head.error());
  if (head->find('\0') != std::string::npos) {
    result.is_binary = true;
    co_return result;
  }
  if (result.size > kPlainTextLimit) {
    co_return std::unexpected("the file is " + std::to_string(megabytes_rounded_up(result.size)) +
                              " MB, too large to read as text whole (the limit is " +
                              std::to_string(kPlainTextLimit / (1024 * 1024)) +
                              " MB); search it with desktop_search_text to find a passage");
  }
  auto whole = read_all(real);
  if (!whole) co_return std::unexpected(whole.error());
  result.content = util::to_valid_utf8(*whole);
  co_return result;
}

platform::Task<Result<void>> write_file_inner(platform::Shell& shell, std::string scope, std::string path,
                                              std::string content) {
  auto access = co_await checked_access(shell, scope, path, approvals::Action::write);
  if (!access) co_return std::unexpected(access.error());
  if (auto made = create_parents(access->path); !made) co_return made;
  if (auto written = replace_file(access->path, content); !written) co_return written;
  util::log("wrote file: " + path);
  co_return Result<void>();
}

platform::Task<Result<FileContent>> cmd_read_file(platform::Shell& shell, std::string scope, std::string path) {
  return read_file_inner(shell, std::move(scope), std::move(path));
}

platform::Task<Result<Bytes>> cmd_read_bytes(platform::Shell& shell, std::string scope, std::string path) {
  auto access = co_await checked_access(shell, scope, path, approvals::Action::read);
  if (!access) co_return std::unexpected(access.error());
  co_return read_capped(access->path, kRawReadCap);
}

platform::Task<Result<void>> cmd_write_file(platform::Shell& shell, std::string scope, std::string path,
                                            std::string content) {
  return write_file_inner(shell, std::move(scope), std::move(path), std::move(content));
}

// ---- listing, search, scan -----------------------------------------------------------------------------

std::optional<std::string_view> file_name(std::string_view path) {
  for (;;) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    path = path.substr(0, end + 1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      if (path.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> rfc3339_utc(std::int64_t seconds) {
  if (seconds < 0) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999) return std::nullopt;
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return std::string(buffer);
}

DirEntry dir_entry(std::string_view shown, const struct stat& info) {
  DirEntry entry;
  auto name = file_name(shown);
  entry.name = name ? util::to_valid_utf8(*name) : std::string();
  entry.path = util::to_valid_utf8(shown);
  entry.is_dir = S_ISDIR(info.st_mode);
  entry.size = static_cast<std::uint64_t>(info.st_size);
  entry.modified = rfc3339_utc(info.st_mtim.tv_sec);
  if (name) {
    if (auto extension = name_extension(*name)) entry.extension = util::to_valid_utf8(*extension);
  }
  return entry;
}

Result<std::vector<DirEntry>> list_dir_inner(folder_store::FolderStore& store, const std::string& scope,
                                             const std::string& path, std::optional<bool> recursive,
                                             std::optional<std::uint64_t> max_depth) {
  auto access = folder_store::validate_access(store, scope, path);
  if (!access) return std::unexpected(access.error());
  std::size_t deepest = recursive.value_or(false) ? static_cast<std::size_t>(max_depth.value_or(kListDepth)) : 1;

  std::vector<DirEntry> entries;
  std::optional<std::string> failure;
  Walker walker{deepest,
                [&](const Node& node) {
                  struct stat info;
                  if (int error = node.lstat(info)) {
                    failure = "metadata error: " + walk_error_text(node.shown, error);
                    return false;
                  }
                  entries.push_back(dir_entry(node.shown, info));
                  return true;
                },
                [&](const std::string& text) {
                  failure = "walk error: " + text;
                  return false;
                }};
  // The checked path is walked; entries are reported under the caller's spelling of it.
  walker.run(access->path, path, path);
  if (failure) return std::unexpected(*failure);
  return entries;
}

Result<std::vector<DirEntry>> search_files_inner(folder_store::FolderStore& store, const std::string& scope,
                                                 const std::string& query, std::optional<std::int64_t> folder_id) {
  auto folders = selected_folders(store, scope, folder_id);
  if (!folders) return std::unexpected(folders.error());
  auto needle = util::to_lower(query);
  std::vector<DirEntry> found;
  for (const auto& folder : *folders) {
    Walker walker{kSearchDepth,
                  [&](const Node& node) {
                    auto name = file_name(node.shown);
                    std::string_view raw = name ? *name : std::string_view(node.shown);
                    // Most names are ASCII: lower-case them without a round trip through ICU.
                    auto lowered = is_ascii(raw) ? ascii_lower(raw) : util::to_lower(raw);
                    if (lowered.find(needle) == std::string::npos) return true;
                    DirEntry entry;
                    entry.name = name ? util::to_valid_utf8(*name) : std::string();
                    entry.path = util::to_valid_utf8(node.shown);
                    struct stat info;
                    if (node.lstat(info) == 0) {
                      entry.is_dir = S_ISDIR(info.st_mode);
                      entry.size = static_cast<std::uint64_t>(info.st_size);
                    }
                    if (name) {
                      if (auto extension = name_extension(*name)) entry.extension = util::to_valid_utf8(*extension);
                    }
                    found.push_back(std::move(entry));
                    return true;
                  },
                  [](const std::string&) { return true; }};
    walker.run(folder.path, folder.path, folder.path);
  }
  return found;
}

Result<std::vector<DataFileSummary>> scan_data_files_inner(folder_store::FolderStore& store, const std::string& scope,
                                                           std::optional<std::int64_t> folder_id) {
  auto folders = selected_folders(store, scope, folder_id);
  if (!folders) return std::unexpected(folders.error());
  std::vector<DataFileSummary> found;
  for (const auto& folder : *folders) {
    Walker walker{kScanDepth,
                  [&](const Node& node) {
                    if (node.is_dir) return true;
                    auto name = file_name(node.shown);
                    if (!name) return true;
                    auto extension = name_extension(*name);
                    if (!extension || util::to_valid_utf8(*extension) != *extension) return true;
                    auto lowered = util::to_lower(*extension);
                    if (!is_data_extension(lowered)) return true;
                    struct stat info;
                    bool described = node.lstat(info) == 0;
                    if (described && !S_ISREG(info.st_mode)) return true;  // links, sockets, devices
                    found.push_back(DataFileSummary{util::to_valid_utf8(node.shown), util::to_valid_utf8(*name),
                                                    lowered, described ? static_cast<std::uint64_t>(info.st_size) : 0});
                    return true;
                  },
                  [](const std::string&) { return true; }};
    walker.run(folder.path, folder.path, folder.path);
  }
  return found;
}

platform::Task<Result<std::vector<DirEntry>>> cmd_list_dir(platform::Shell& shell, std::string scope, std::string path,
                                                          std::optional<bool> recursive,
                                                          std::optional<std::uint64_t> max_depth) {
  auto store = folder_store::registered(shell);
  if (!store) co_return std::unexpected(store.error());
  // Named before it is awaited: g++ 12 destroys a lambda made inside a co_await expression twice.
  auto job = [store = *store, scope, path, recursive, max_depth] {
    return list_dir_inner(*store, scope, path, recursive, max_depth);
  };
  auto listed = co_await shell.runtime().blocking(std::move(job));
  if (!listed) co_return std::unexpected("the listing could not run: " + listed.error());
  co_return std::move(*listed);
}

Result<std::vector<DirEntry>> cmd_search_files(platform::Shell& shell, const std::string& scope,
                                               const std::string& query, std::optional<std::int64_t> folder_id) {
  auto store = folder_store::registered(shell);
  if (!store) return std::unexpected(store.error());
  return search_files_inner(**store, scope, query, folder_id);
}

Result<std::vector<DataFileSummary>> cmd_scan_data_files(platform::Shell& shell, const std::string& scope,
                                                         std::optional<std::int64_t> folder_id) {
  auto store = folder_store::registered(shell);
  if (!store) return std::unexpected(store.error());
  return scan_data_files_inner(**store, scope, folder_id);
}

// ---- opening -------------------------------------------------------------------------------------------

namespace {

// Apps, scripts, installers and launchers: opening one would run it. The last two rows are the Linux
// launchers.
bool is_refused_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 25> refused = {
      "sh",      "py",      "rb",       "pl",       "app",      "zsh",         "pkg",     "jar",     "dmg",
      "bash",    "tool",    "mpkg",     "scpt",     "scptd",    "saver",       "action",  "webloc",  "command",
      "inetloc", "terminal", "workflow", "prefpane", "applescript", "desktop", "appimage"};
  return std::find(refused.begin(), refused.end(), extension) != refused.end();
}

}  // namespace

Result<void> cmd_open_file(platform::Shell& shell, const std::string& scope, const std::string& path, bool reveal) {
  auto store = folder_store::registered(shell);
  if (!store) return std::unexpected(store.error());
  auto access = folder_store::validate_access(**store, scope, path);
  if (!access) return std::unexpected(access.error());
  const std::string& real = access->path;
  auto shown = display_name(path);
  struct stat info;
  if (::stat(real.c_str(), &info) != 0) return std::unexpected(shown + " no longer exists");

  if (!reveal) {
    auto refusal = shown + " is an app or script, so it is not opened from here; use Show in Finder";
    // Judged on the file that the path really names, so a link with a harmless name changes nothing.
    for (const auto& candidate : {std::string_view(path), std::string_view(real)}) {
      auto name = file_name(candidate);
      auto extension = name ? name_extension(*name) : std::nullopt;
      if (extension && is_refused_extension(ascii_lower(*extension))) return std::unexpected(refusal);
    }
    if (::stat(real.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111)) {
      return std::unexpected(refusal);
    }
  }
  auto opened = shell.open_path(real, reveal ? platform::OpenHow::reveal : platform::OpenHow::open);
  if (opened) return {};
  if (opened.error().kind == platform::OpenFailure::Kind::cannot_start) {
    return std::unexpected("cannot open the file: " + opened.error().error);
  }
  return std::unexpected(shown + " could not be opened");
}

}  // namespace local_files
