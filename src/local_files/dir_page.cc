/*
 * Walks a folder level by level from an open descriptor, gathers the names found within the depth
 * and the limits, then cuts one page out of that list and stats only the entries on it. The walk
 * comes before the cut, so an offset keeps its meaning between calls while the tree and the
 * stopping point stay the same. A queue holds folders still to be read, and found entries refer to
 * their folder by index in one flat list. Those indexes later let entries past the page be counted
 * under a folder the caller has seen.
 */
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
#include "local_files/beneath.h"
#include "local_files/walker.h"
#include "platform/fd.h"
#include "util/text.h"

namespace local_files::dir_page {
namespace {

// No list index reaches this value, so it can stand for the starting folder, which has no entry of
// its own in the found list.
constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

// Paths below the start are kept relative to it ("" is the start itself) and opened below its descriptor
// without following any link, so a folder swapped for a link while the walk runs is not entered.
struct Found {
  std::size_t parent;  // index of the folder it was read from; kNoParent for the starting folder
  std::string relative;
};

struct Queued {
  std::string relative;
  // Level of the entries inside this folder, 1 for the start. Its subfolders are queued only while
  // this is below the requested depth.
  std::uint64_t level;
  std::size_t index;  // its own found index; kNoParent for the starting folder
};

std::string join(const std::string& parent, const std::string& name) {
  // A parent that already ends in a slash gets no second one, so "/" and "etc" give "/etc".
  return parent.empty() || parent.back() == '/' ? parent + name : parent + "/" + name;
}

// A folder's entries sorted by name bytes; the system's error number when it cannot be read at all.
std::expected<std::vector<walker::Child>, int> sorted_folder(int start, const std::string& relative,
                                                             const own_places::OwnPlaces* keep_out) {
  auto folder = beneath::open(start, relative, O_RDONLY | O_DIRECTORY, beneath::Links::none, 0, keep_out);
  if (!folder) return std::unexpected(folder.error());
  auto children = walker::read_folder(folder->get(), keep_out);
  if (!children) return children;
  // The system hands out entries in no fixed order, and an offset would point at different entries
  // from one call to the next without this sort.
  std::stable_sort(children->begin(), children->end(),
                   [](const walker::Child& a, const walker::Child& b) { return a.name < b.name; });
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
  // Set to an array up front: with nothing pushed, the key would be missing from the answer.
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

util::Expected<DirPage> page_of(int start, const std::string& shown, const PageRequest& request, const Limits& limits,
                                const own_places::OwnPlaces* keep_out) {
  // A depth counts only when recursive is set. Without it one level is read, and with it a depth
  // of 0 is raised to 1 so that the start's own entries are still listed.
  std::uint64_t levels =
      request.recursive.value_or(false) ? std::max<std::uint64_t>(request.max_depth.value_or(kRecursiveLevels), 1) : 1;
  // A limit of 0 becomes 1, so a caller following next_offset moves forward.
  std::uint64_t page_size = std::clamp<std::uint64_t>(request.limit.value_or(kDefaultPageSize), 1, kLargestPageSize);
  std::uint64_t offset = request.offset.value_or(0);
  auto shown_of = [&](const std::string& relative) { return relative.empty() ? shown : join(shown, relative); };

  auto started = limits.clock->now();
  std::deque<Queued> queue{{"", 1, kNoParent}};
  std::vector<Found> found;
  DirPage page;
  while (!queue.empty()) {
    const auto& head = queue.front();
    // The limits are checked between folders, so a folder once begun is added whole and the list
    // can pass the cap. The start is exempt. Stopping before the pop leaves this folder in the
    // queue, where the loop that fills unopened finds it.
    if (head.index != kNoParent &&
        (found.size() >= limits.found_entries || limits.clock->now() - started >= limits.elapsed)) {
      page.complete = false;
      break;
    }
    // `head` refers into the queue and is dead after the pop, so the item is moved out first.
    Queued folder = std::move(queue.front());
    queue.pop_front();
    auto children = sorted_folder(start, folder.relative, keep_out);
    if (!children) {
      // Out of descriptors, a folder is not unreadable: passing over it would answer a page that lacks it.
      if (folder.index == kNoParent || walker::out_of_resources(children.error())) {
        return std::unexpected(util::Error::from_errno(children.error(), "could not list " + shown + ": "));
      }
      // File names are raw bytes, while the JSON library throws on text that is not UTF-8. The
      // folder keeps its own entry in the list; only its contents are missing, and this alone does
      // not clear `complete`.
      page.unreadable.push_back(util::to_valid_utf8(shown_of(folder.relative)));
      continue;
    }
    for (auto& child : *children) {
      found.push_back(
          {folder.index, folder.relative.empty() ? std::move(child.name) : folder.relative + "/" + child.name});
      // The child's name may have been moved from by now, so the path is taken from the entry just
      // added, whose index is the last one.
      if (child.is_dir && folder.level < levels)
        queue.push_back({found.back().relative, folder.level + 1, found.size() - 1});
    }
  }

  std::uint64_t total = found.size();
  std::uint64_t start_at = std::min(offset, total);
  // Near the top of 64 bits the sum would wrap to a small number, so it is held at the maximum
  // before being cut to the total. With 450 found and a size of 200, offset 400 gives 400 to 450
  // and offset 1000 an empty page.
  std::uint64_t end = std::min(offset > std::numeric_limits<std::uint64_t>::max() - page_size
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offset + page_size,
                               total);
  // Entries of one folder follow each other: its descriptor is opened once for all of them.
  std::string open_parent;
  // An empty `open_parent` is also the real relative path of the start, so this flag is what tells
  // "nothing opened yet" from "the start is open".
  bool parent_known = false;
  platform::Fd parent_fd;
  for (auto i = start_at; i < end; ++i) {
    const auto& relative = found[i].relative;
    auto slash = relative.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    if (!parent_known || parent != open_parent) {
      auto opened = beneath::open(start, parent, O_PATH | O_DIRECTORY, beneath::Links::none, 0, keep_out);
      if (!opened && walker::out_of_resources(opened.error())) {
        return std::unexpected(util::Error::from_errno(opened.error(), "could not list " + shown + ": "));
      }
      // A folder that cannot be opened is remembered with an empty descriptor, so its other
      // entries are skipped without another attempt.
      parent_fd = opened ? std::move(*opened) : platform::Fd();
      open_parent = parent;
      parent_known = true;
    }
    struct stat info;
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // A skipped entry keeps its place in the numbering, so a page can hold fewer entries than its
    // size while next_offset still advances by the full size.
    if (!parent_fd || ::fstatat(parent_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    page.entries.push_back(local_files::dir_entry(shown_of(relative), info));
  }
  page.remaining = total - end;
  if (end < total) page.next_offset = end;
  for (const auto& q : queue) {
    // Only folders with an index before the page's end are named, since the caller has not been
    // shown the later ones.
    if (q.index != kNoParent && q.index < end) page.unopened.push_back(util::to_valid_utf8(shown_of(q.relative)));
  }

  std::map<std::size_t, std::uint64_t> counts;  // by folder index; kNoParent is the starting folder
  // Each entry past the page counts for its nearest ancestor before `end`. Take Z.txt, a, b, link,
  // a1.txt, b1.txt, inner and an end of 2: a1.txt counts for a at index 1, while b1.txt and inner
  // climb past b at index 2 to the start, which gets 4 with b and link. A folder's index is lower
  // than those of its entries, so the climb ends.
  for (auto i = end; i < total; ++i) {
    auto parent = found[i].parent;
    while (parent != kNoParent && parent >= end) parent = found[parent].parent;
    ++counts[parent];
  }
  for (const auto& [index, count] : counts) {
    page.unlisted.push_back({index == kNoParent ? shown : util::to_valid_utf8(shown_of(found[index].relative)), count});
  }
  // Largest counts come first, so the cut below drops the smallest; equal counts go by path to
  // keep the order fixed.
  std::stable_sort(page.unlisted.begin(), page.unlisted.end(), [](const UnlistedFolder& a, const UnlistedFolder& b) {
    return a.entries != b.entries ? a.entries > b.entries : a.path < b.path;
  });
  if (page.unlisted.size() > kMostUnlisted) page.unlisted.resize(kMostUnlisted);
  return page;
}

util::Expected<DirPage> page_of(const std::string& path, const PageRequest& request, const Limits& limits) {
  platform::Fd start(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!start) {
    // Saved at once, because building the message may change errno.
    int error = errno;
    return std::unexpected(util::Error::from_errno(error, "could not list " + path + ": "));
  }
  return page_of(start.get(), path, request, limits);
}

util::Expected<DirPage> cmd_list_dir_page(const local_files::Services& services, const std::string& scope,
                                          const std::string& path, std::optional<bool> recursive,
                                          std::optional<std::uint64_t> max_depth, std::optional<std::uint64_t> limit,
                                          std::optional<std::uint64_t> offset) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  auto access = folder_store::validate_access(**store, scope, path);
  if (!access) return std::unexpected(access.error());
  auto start = access->open(O_RDONLY | O_DIRECTORY);
  if (!start) {
    // Linux answers EXDEV when a path that must stay beneath a folder would leave it, so this is
    // reported as denied access and not as a system error.
    if (start.error() == EXDEV) return std::unexpected(folder_store::access_denied(path));
    return std::unexpected(util::Error::from_errno(start.error(), "could not list " + path + ": "));
  }
  return page_of(start->get(), path, PageRequest{recursive, max_depth, limit, offset}, {}, access->keep_out);
}

}  // namespace local_files::dir_page
