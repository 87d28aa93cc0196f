// The one gate between a path named by a page or the assistant and the user's file system: a path is
// used only when it lies inside a folder attached to the chat that asks.
#pragma once

#include <string>
#include <string_view>

#include "local_files/folder_store.h"

namespace folder_store {

struct Access {
  AttachedFolder folder;  // the attached folder that contains the path
  std::string path;       // the path as checked: absolute, links resolved; act on this, not on the request
};

// Resolves `path` (a tail that does not exist yet is kept as written, but may not hold "..") and returns
// the earliest attached folder of `scope` that contains it, with the resolved path. Fails with
// "invalid path: ..." or "access denied: '...' is not inside a folder attached to this chat".
Result<Access> validate_access(FolderStore& store, std::string_view scope, std::string_view path);

// The path made absolute with every link, "." and ".." resolved, with a missing tail appended unchanged;
// or "<system error> (os error N)".
Result<std::string> canonical_with_missing_tail(std::string_view path);

// "<description> (os error N)", the form of operating-system errors in sentences.
std::string os_error_text(int error_number);

}  // namespace folder_store
