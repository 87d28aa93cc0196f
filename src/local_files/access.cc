#include "local_files/access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "local_files/own_places.h"
#include "util/text.h"

namespace local_files::folder_store {
namespace {

struct SplitPath {
  std::string parent;
  std::string name;
};

// Parent and last named component; none when the path is empty, the root, or ends in "." or "..".
std::optional<SplitPath> split_last(std::string_view path) {
  path = without_trailing_dots(path);
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // empty or only separators
  auto trimmed = path.substr(0, end + 1);
  auto slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  std::string_view parent;
  if (slash != std::string_view::npos) {
    parent = trimmed.substr(0, slash);
    auto parent_end = parent.find_last_not_of('/');
    parent = parent_end == std::string_view::npos ? trimmed.substr(0, 1) : parent.substr(0, parent_end + 1);
  }
  return SplitPath{std::string(parent), std::string(name)};
}

// The part of `path` below `folder` ("" for the folder itself), or none when `path` is not inside it.
std::optional<std::string> below(std::string_view folder, std::string_view path) {
  // A stored path that could not be resolved may still end in separators.
  auto end = folder.find_last_not_of('/');
  if (end == std::string_view::npos) {
    if (folder.empty() || !path.starts_with('/')) return std::nullopt;
    folder = {};
  } else {
    folder = folder.substr(0, end + 1);
  }
  if (!path.starts_with(folder)) return std::nullopt;
  if (path.size() != folder.size() && path[folder.size()] != '/') return std::nullopt;
  auto rest = path.substr(folder.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

// A name that is not UTF-8 reaches the page with U+FFFD in place of its odd bytes. A request that names it
// so means the one entry of the folder whose name reads the same; none when there is no such entry, or
// more than one.
std::optional<std::string> entry_read_as(const std::string& folder, const std::string& shown) {
  if (shown.find("\xEF\xBF\xBD") == std::string::npos) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), &::closedir);
  if (!stream) return std::nullopt;
  std::optional<std::string> found;
  while (auto* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name == shown || util::to_valid_utf8(name) != shown) continue;
    if (found) return std::nullopt;
    found = std::string(name);
  }
  return found;
}

}  // namespace

util::Expected<std::string> canonical_with_missing_tail(std::string_view path) {
  std::string current(path);
  std::vector<std::string> missing;  // innermost first
  for (int renamed = 0;;) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(current.c_str(), nullptr), &std::free);
    if (resolved) {
      std::string out(resolved.get());
      if (!missing.empty() && renamed < 64) {
        if (auto raw = entry_read_as(out, missing.back())) {
          // Resolved again from there: the entry may itself be a link.
          ++renamed;
          missing.back() = std::move(*raw);
          current = out;
          for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            current += (current.ends_with('/') ? "" : "/") + *it;
          missing.clear();
          continue;
        }
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (out.back() != '/') out.push_back('/');
        out += *it;
      }
      return out;
    }
    int error = errno;
    if (error != ENOENT) return std::unexpected(util::Error::from_errno(error));
    auto split = split_last(current);
    if (!split) return std::unexpected(util::Error::from_errno(ENOENT));
    missing.push_back(std::move(split->name));
    current = std::move(split->parent);
  }
}

util::Error access_denied(std::string_view path) {
  return {util::ErrorKind::denied,
          "access denied: '" + std::string(path) + "' is not inside a folder attached to this chat"};
}

util::Error open_failure(std::string_view lead, int error, std::string_view path) {
  if (error == EXDEV) return access_denied(path);
  return util::Error::from_errno(error, lead);
}

util::Expected<platform::Fd> make_folders(const Access& access, std::string_view relative, int flags,
                                          std::string_view lead, std::string_view path) {
  const int root = access.root.get();
  auto opened = beneath::open(root, relative, flags | O_DIRECTORY, beneath::Links::inside, 0, access.keep_out);
  if (opened) return std::move(*opened);
  if (opened.error() != ENOENT || relative.empty()) return std::unexpected(open_failure(lead, opened.error(), path));
  platform::Fd above;  // the folder the next one is made in; the attached folder itself at first
  for (std::size_t at = 0; at < relative.size();) {
    auto slash = relative.find('/', at);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string name(relative.substr(at, slash - at));
    if (::mkdirat(above ? above.get() : root, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(open_failure(lead, errno, path));
    }
    const int how = slash == relative.size() ? flags : O_PATH;
    auto next =
        beneath::open(root, relative.substr(0, slash), how | O_DIRECTORY, beneath::Links::inside, 0, access.keep_out);
    if (!next) return std::unexpected(open_failure(lead, next.error(), path));
    above = std::move(*next);
    at = slash + 1;
  }
  return above;
}

bool has_control_character(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

namespace {

// Records the identity of a folder attached before identities were kept; refuses one that changed.
util::Expected<void> same_folder(FolderStore& store, const AttachedFolder& folder, const Identity& now) {
  auto recorded = store.identity(folder.id);
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) return store.record_identity(folder.id, now);
  if (**recorded != now) {
    return util::fail(util::ErrorKind::denied,
                      "access denied: the folder '" + folder.path +
                          "' is no longer the folder that was attached to this chat (it was moved, replaced or "
                          "turned into a link); nothing was done. Attach it again to use it");
  }
  return {};
}

}  // namespace

util::Expected<platform::Fd> open_attached(FolderStore& store, const AttachedFolder& folder) {
  // The stored path may pass through links, as it did when the user chose it; what it reaches must still
  // be the directory that was attached.
  platform::Fd root(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!root || ::fstat(root.get(), &info) != 0) {
    int error = errno;
    return std::unexpected(util::Error::from_errno(error, "cannot open the folder '" + folder.path + "': "));
  }
  Identity now{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  if (auto same = same_folder(store, folder, now); !same) return std::unexpected(same.error());
  if (const auto* own = store.own_places()) {
    own->refresh();
    auto held = own->holds_folder(root.get());
    if (!held) {
      return std::unexpected(util::Error::from_errno(held.error(), "cannot open the folder '" + folder.path + "': "));
    }
    if (*held) return std::unexpected(own_places::denied(folder.path));
  }
  return root;
}

util::Expected<void> not_replaced(FolderStore& store, const AttachedFolder& folder) {
  auto now = identity_of(folder.path);
  if (!now) return {};
  return same_folder(store, folder, *now);
}

util::Expected<Access> validate_access(FolderStore& store, std::string_view scope, std::string_view path) {
  if (has_control_character(path)) {
    return util::fail(util::ErrorKind::invalid_argument,
                      "invalid path: it holds a control character (such as NUL or a line break), which Dalmet does "
                      "not accept in a path");
  }
  auto resolved = canonical_with_missing_tail(path);
  if (!resolved) return std::unexpected(resolved.error().with_lead_in("invalid path: "));
  auto folders = store.list(scope);
  if (!folders) return std::unexpected(folders.error());
  for (auto& folder : *folders) {
    // Compared as bytes: two folders whose names differ only in bytes that are not UTF-8 are different
    // folders, and must not stand in for each other.
    auto folder_path = canonical_with_missing_tail(folder.path).value_or(folder.path);
    auto relative = below(folder_path, *resolved);
    if (!relative) continue;
    auto root = open_attached(store, folder);
    if (!root) return std::unexpected(root.error());
    const auto* keep_out = store.own_places();
    if (keep_out && keep_out->on_the_way(root->get(), *relative)) return std::unexpected(own_places::denied(path));
    std::optional<std::string> own;
    if (auto last = split_last(path)) {
      if (auto parent = canonical_with_missing_tail(last->parent.empty() ? "." : last->parent)) {
        own = below(folder_path, (parent->ends_with('/') ? *parent : *parent + "/") + last->name);
      }
    }
    std::string own_path = own ? std::move(*own) : *relative;
    return Access{std::move(folder),    std::move(*root),    std::move(*relative),
                  std::move(*resolved), std::move(own_path), keep_out};
  }
  return std::unexpected(access_denied(path));
}

util::Expected<Access> validate_again(FolderStore& store, std::string_view scope, std::string_view path,
                                      const AttachedFolder& asked) {
  auto access = validate_access(store, scope, path);
  if (access && access->folder.id != asked.id) return std::unexpected(access_denied(path));
  return access;
}

}  // namespace local_files::folder_store
