#include "local_files/dir_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>

#include "local_files/access.h"
#include "platform/fd.h"
#include "util/text.h"

namespace dir_page {
namespace {

constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

struct Found {
  std::size_t parent;  // index of the folder it was read from; kNoParent for the starting folder
  std::string real;
  std::string shown;
};

struct Queued {
  std::string real;
  std::string shown;
  std::uint64_t level;
  std::size_t index;  // its own found index; kNoParent for the starting folder
};

struct Child {
  std::string name;
  bool is_dir;
};

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() || parent.back() == '/' ? parent + name : parent + "/" + name;
}

// A folder's entries sorted by name bytes; the system's error number when it cannot be read at all.
// Only the starting folder is opened through a link; a folder met inside is never swapped for one.
std::expected<std::vector<Child>, int> read_folder(const std::string& path, bool follow_link) {
  platform::Fd opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!opened) return std::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(opened.get()), &::closedir);
  if (!stream) return std::unexpected(errno);
  opened.release();  // the stream owns the descriptor now
  std::vector<Child> children;
  int fd = ::dirfd(stream.get());
  errno = 0;
  while (auto* entry = ::readdir(stream.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      is_dir = ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    children.push_back({std::move(name), is_dir});
    errno = 0;
  }
  std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

}  // namespace

nlohmann::ordered_json UnlistedFolder::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["entries"] = entries;
  return j;
}

nlohmann::ordered_json DirPage::to_json() const {
  nlohmann::ordered_json j;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : entries) j["entries"].push_back(e.to_json());
  j["remaining"] = remaining;
  j["nextOffset"] = next_offset ? nlohmann::ordered_json(*next_offset) : nullptr;
  j["unlisted"] = nlohmann::ordered_json::array();
  for (const auto& u : unlisted) j["unlisted"].push_back(u.to_json());
  j["complete"] = complete;
  j["unopened"] = unopened;
  j["unreadable"] = unreadable;
  return j;
}

Result<DirPage> page_of(const std::string& real, const std::string& shown, const PageRequest& request,
                        const Limits& limits) {
  std::uint64_t levels = request.recursive.value_or(false) ? std::max<std::uint64_t>(request.max_depth.value_or(kRecursiveLevels), 1) : 1;
  std::uint64_t page_size = std::clamp<std::uint64_t>(request.limit.value_or(kDefaultPageSize), 1, kLargestPageSize);
  std::uint64_t offset = request.offset.value_or(0);

  auto started = std::chrono::steady_clock::now();
  std::deque<Queued> queue{{real, shown, 1, kNoParent}};
  std::vector<Found> found;
  DirPage page;
  while (!queue.empty()) {
    const auto& head = queue.front();
    if (head.index != kNoParent &&
        (found.size() >= limits.found_entries || std::chrono::steady_clock::now() - started >= limits.elapsed)) {
      page.complete = false;
      break;
    }
    Queued folder = std::move(queue.front());
    queue.pop_front();
    auto children = read_folder(folder.real, folder.index == kNoParent);
    if (!children) {
      if (folder.index == kNoParent) {
        return std::unexpected("could not list " + shown + ": " + folder_store::os_error_text(children.error()));
      }
      page.unreadable.push_back(util::to_valid_utf8(folder.shown));
      continue;
    }
    for (auto& child : *children) {
      found.push_back({folder.index, join(folder.real, child.name), join(folder.shown, child.name)});
      if (child.is_dir && folder.level < levels) {
        queue.push_back({found.back().real, found.back().shown, folder.level + 1, found.size() - 1});
      }
    }
  }

  std::uint64_t total = found.size();
  std::uint64_t start = std::min(offset, total);
  std::uint64_t end = std::min(offset > std::numeric_limits<std::uint64_t>::max() - page_size
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offset + page_size,
                               total);
  for (auto i = start; i < end; ++i) {
    struct stat info;
    if (::lstat(found[i].real.c_str(), &info) != 0) continue;  // gone since it was found
    page.entries.push_back(local_files::dir_entry(found[i].shown, info));
  }
  page.remaining = total - end;
  if (end < total) page.next_offset = end;
  for (const auto& q : queue) {
    if (q.index != kNoParent && q.index < end) page.unopened.push_back(util::to_valid_utf8(q.shown));
  }

  std::map<std::size_t, std::uint64_t> counts;  // by folder index; kNoParent is the starting folder
  for (auto i = end; i < total; ++i) {
    auto parent = found[i].parent;
    while (parent != kNoParent && parent >= end) parent = found[parent].parent;
    ++counts[parent];
  }
  for (const auto& [index, count] : counts) {
    page.unlisted.push_back({index == kNoParent ? shown : util::to_valid_utf8(found[index].shown), count});
  }
  std::stable_sort(page.unlisted.begin(), page.unlisted.end(), [](const UnlistedFolder& a, const UnlistedFolder& b) {
    return a.entries != b.entries ? a.entries > b.entries : a.path < b.path;
  });
  if (page.unlisted.size() > kMostUnlisted) page.unlisted.resize(kMostUnlisted);
  return page;
}

platform::Task<Result<DirPage>> cmd_list_dir_page(platform::Shell& shell, std::string scope, std::string path,
                                                 std::optional<bool> recursive, std::optional<std::uint64_t> max_depth,
                                                 std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> offset) {
  auto store = folder_store::registered(shell);
  if (!store) co_return std::unexpected(store.error());
  auto access = folder_store::validate_access(**store, scope, path);
  if (!access) co_return std::unexpected(access.error());
  PageRequest request{recursive, max_depth, limit, offset};
  // Named before it is awaited: g++ 12 destroys a lambda made inside a co_await expression twice.
  auto job = [real = access->path, path, request] { return page_of(real, path, request); };
  auto paged = co_await shell.runtime().blocking(std::move(job));
  if (!paged) co_return std::unexpected("the listing could not run: " + paged.error());
  co_return std::move(*paged);
}

}  // namespace dir_page
