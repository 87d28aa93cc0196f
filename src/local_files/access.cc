#include "local_files/access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace folder_store {
namespace {

struct SplitPath {
  std::string parent;
  std::string name;
};

// Parent and last named component; none when the path is empty, the root, or ends in "." or "..".
std::optional<SplitPath> split_last(std::string_view path) {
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

bool contains(std::string_view folder, std::string_view path) {
  // A stored path that could not be resolved may still end in separators.
  auto end = folder.find_last_not_of('/');
  if (end == std::string_view::npos) return !folder.empty() && path.starts_with('/');
  folder = folder.substr(0, end + 1);
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> canonical_with_missing_tail(std::string_view path) {
  std::string current(path);
  std::vector<std::string> missing;  // innermost last
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(current.c_str(), nullptr), &std::free);
    if (resolved) {
      std::string out(resolved.get());
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (out.back() != '/') out.push_back('/');
        out += *it;
      }
      return out;
    }
    int error = errno;
    if (error != ENOENT) return std::unexpected(os_error_text(error));
    auto split = split_last(current);
    if (!split) return std::unexpected(os_error_text(ENOENT));
    missing.push_back(std::move(split->name));
    current = std::move(split->parent);
  }
}

Result<Access> validate_access(FolderStore& store, std::string_view scope, std::string_view path) {
  auto resolved = canonical_with_missing_tail(path);
  if (!resolved) return std::unexpected("invalid path: " + resolved.error());
  auto folders = store.list(scope);
  if (!folders) return std::unexpected(folders.error());
  for (auto& folder : *folders) {
    // Compared as bytes: two folders whose names differ only in bytes that are not UTF-8 are different
    // folders, and must not stand in for each other.
    auto folder_path = canonical_with_missing_tail(folder.path).value_or(folder.path);
    if (contains(folder_path, *resolved)) return Access{std::move(folder), std::move(*resolved)};
  }
  return std::unexpected("access denied: '" + std::string(path) + "' is not inside a folder attached to this chat");
}

}  // namespace folder_store
