// A workbook's file inside an attached folder: reading it whole, putting new bytes in its place so that
// a reader sees either the old or the complete new file, and telling whether a spreadsheet application
// holds it open (writing under it would be overwritten by that application's next save).
//
//   auto access = local_files::folder_store::validate_access(store, scope, path);      // the folder, open
//   if (auto app = history::open_in(path)) return history::open_elsewhere_error(path, *app);
//   auto bytes = history::read_workbook(*access, path);
//   ... change the bytes, record the change ...
//   history::replace_atomically(*access, path, new_bytes);
//
// Everything acts below the attached folder's descriptor on the file that the access check resolved: a
// workbook reached through a link inside the folder is the file the link leads to, which is replaced while
// the link stays a link; nothing here follows a link out of the folder, whatever is swapped in meanwhile.
// Callers hold the workbook-change lock (change_lock.h) and run these on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local_files/access.h"
#include "package/zip_package.h"

namespace local_edit {

// The path's final name (a trailing "/" or "/." ignored), invalid UTF-8 shown as U+FFFD; the whole path
// when it has none (the root, or a path ending in "..").
std::string file_name(std::string_view path);

}  // namespace local_edit

namespace local_edit::history {

// A workbook is changed in memory, so a larger file is refused before it is read.
inline constexpr std::uint64_t kLargestWorkbookFile = 256ull << 20;

// The whole content of the regular file that the access check resolved. "cannot read the file: {}";
// a link put on the way since the check that leads out of the folder gives the access-denied sentence.
util::Expected<std::string> read_workbook(const local_files::folder_store::Access& access, std::string_view path);

// The workbook's package from the open regular file `fd`, read whole once (a larger file is refused as
// above) and checked for rewriting: the one read of the file that a change checks, patches, recalculates,
// keeps a copy of and writes from. "cannot read the file: {}", "not an Excel workbook: {}".
util::Expected<package::ZipPackage> read_package(int fd, std::string_view path);

// The package of the regular file that the access check resolved, read as `read_package` reads it.
util::Expected<package::ZipPackage> read_workbook_package(const local_files::folder_store::Access& access,
                                                          std::string_view path);

// The same, with none for a file that is not there (a missing file or folder on the way).
util::Expected<std::optional<std::string>> read_if_present(const local_files::folder_store::Access& access,
                                                           std::string_view path);

// Writes `bytes` to a hidden file beside the workbook (".{name}.dalmet-{32 hex}.tmp", created exclusively,
// readable only by the owner until the workbook's permission bits are copied to it), syncs it, renames it
// over the workbook and syncs the folder. The missing folders on the way are created first. A new file gets
// 0666 less the umask. Failures: "the path names no file", "cannot create the folder: {}", "cannot write
// beside the file: {}", "cannot write the file: {}", "cannot replace the file: {}"; the temporary file is
// removed and the workbook left as it was.
util::Expected<void> replace_atomically(const local_files::folder_store::Access& access, std::string_view path,
                                        std::string_view bytes);

// New content handed over piece by piece, so that a large file need not be assembled in memory first.
using Put = std::function<util::Expected<void>(std::string_view piece)>;
// Writes the content through `put`, giving the first failure (of `put`, or of its own making).
using Content = std::function<util::Expected<void>(const Put& put)>;
// The same with the content written as it is made; a failure of the content's own is given unchanged, and
// the workbook is left as it was.
util::Expected<void> replace_atomically(const local_files::folder_store::Access& access, std::string_view path,
                                        const Content& content);

// The same for a new file that must not take the place of one that appeared meanwhile: false, with nothing
// written, when something is at the path by the time the file is linked into place.
util::Expected<bool> create_exclusively(const local_files::folder_store::Access& access, std::string_view path,
                                        std::string_view bytes);

// Removes the resolved file (undo of a new workbook). "cannot remove the file: {}".
util::Expected<void> remove_workbook(const local_files::folder_store::Access& access, std::string_view path);

// "Excel" or "LibreOffice" when one of their lock files lies beside the workbook: "~$" + name, "~$" + name
// without its first two characters, ".~lock." + name + "#", in that order.
std::optional<std::string> open_in(std::string_view path);

// "“{name}” is open in {app}. Ask the user to save and close it there, then try again; writing it now would
// collide with {app}'s next save."
util::Error open_elsewhere_error(std::string_view path, std::string_view application);

// Fails with the sentence above when the workbook is open in another application.
util::Expected<void> not_open_elsewhere(std::string_view path);

}  // namespace local_edit::history
