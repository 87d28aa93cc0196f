// The one gate between a path named by a page or the assistant and the user's file system: a path is
// used only when it lies inside a folder attached to the chat that asks, and then only through the
// folder's own descriptor, so that what the path names cannot change into something outside meanwhile.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "local_files/beneath.h"
#include "local_files/folder_store.h"
#include "platform/fd.h"

namespace local_files::folder_store {

struct Access {
  AttachedFolder folder;  // the attached folder that contains the path
  platform::Fd root;      // that folder, open, and checked to be the directory that was attached
  std::string relative;   // the path below the folder as checked ("" for the folder itself)
  std::string path;       // the path as checked: absolute, links resolved; for keys and messages only
  // The path below the folder with its last name as the caller wrote it, so that a link named last is the
  // link itself (a listing describes its start as itself); `relative` where that is not below the folder.
  std::string own;
  // The program's own places, which nothing opened below the folder may pass through; none in tests of
  // other things.
  const own_places::OwnPlaces* keep_out = nullptr;

  // Opens the path below the folder: a link on the way may lead anywhere inside it but never out, nor into
  // one of the program's own places (EXDEV).
  std::expected<platform::Fd, int> open(int flags, beneath::Links links = beneath::Links::inside,
                                        mode_t mode = 0) const {
    return beneath::open(root.get(), relative, flags, links, mode, keep_out);
  }
};

// Resolves `path` (a tail that does not exist yet is kept as written, but may not hold "..") and returns
// the earliest attached folder of `scope` that contains it, opened. Fails with "invalid path: ...",
// "access denied: '...' is not inside a folder attached to this chat", the sentence of `own_places::denied`
// for a path into the program's own places, or the sentence of `open_attached`.
util::Expected<Access> validate_access(FolderStore& store, std::string_view scope, std::string_view path);

// The check made again once the user answered a question about `asked`: the answer holds for that folder
// alone, and a folder detached or replaced while the user was asked is not touched.
util::Expected<Access> validate_again(FolderStore& store, std::string_view scope, std::string_view path,
                                      const AttachedFolder& asked);

// Opens an attached folder by its stored path and checks that it is still the directory that was attached
// (recording it for a folder attached before identities were kept), and that it is none of the program's
// own places and lies inside none.
util::Expected<platform::Fd> open_attached(FolderStore& store, const AttachedFolder& folder);

// Fails only when the folder's stored path now names another directory than the one attached; a folder
// that is simply gone passes (whoever reads it finds nothing).
util::Expected<void> not_replaced(FolderStore& store, const AttachedFolder& folder);

// The path made absolute with every link, "." and ".." resolved, with a missing tail appended unchanged;
// or "<system error> (os error N)".
util::Expected<std::string> canonical_with_missing_tail(std::string_view path);

using util::os_error_text;

// "access denied: '{path}' is not inside a folder attached to this chat".
util::Error access_denied(std::string_view path);

// The failure of an open below a folder: `lead` and the system's text, with the kind of the system's
// error, or the access-denied sentence when a link put on the way since the check leads out of the folder.
util::Error open_failure(std::string_view lead, int error, std::string_view path);

// Opens the folder `relative` (below the attached folder, as `Access::relative` is) with `flags`, making the
// missing folders on the way one name at a time (0777 less the umask): each in the folder above it, held
// open, which was itself opened below the attached folder as every path is, so a folder swapped for a link
// meanwhile is refused rather than followed out. Folders made before a failure stay. Failures are
// `open_failure`'s with `lead` and `path`.
util::Expected<platform::Fd> make_folders(const Access& access, std::string_view relative, int flags,
                                          std::string_view lead, std::string_view path);

// A path holding NUL or another control character is refused before anything else: such a character
// would let a question name one file while another is used, or forge a line of the log.
bool has_control_character(std::string_view path);

}  // namespace local_files::folder_store
