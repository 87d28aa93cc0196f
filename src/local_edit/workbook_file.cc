/*
 * Moves workbook bytes between disk and memory and turns system error numbers into sentences for
 * the caller. Reads go through `open_regular`, which vets the opened descriptor, and then
 * `package::read_file` with the size limit; from there the bytes are returned as they are or
 * become a `ZipPackage`. Writes meet in `put_in_place`, where a flag decides between replacing a
 * file and only creating one. The lock-file lookup stands apart: it works on the path text alone
 * and needs no `Access`.
 */
#include "local_edit/workbook_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "local_files/own_places.h"
#include "platform/read_file.h"
#include "platform/replace_file.h"
#include "util/file_kind.h"
#include "util/text.h"

namespace local_edit {

std::string file_name(std::string_view path) {
  return util::to_valid_utf8(util::file_kind::final_name(path).value_or(path));
}

}  // namespace local_edit

namespace local_edit::history {
namespace {

using local_files::folder_store::Access;
using local_files::folder_store::open_failure;
using local_files::folder_store::os_error_text;
using platform::Fd;

util::Error os_failure(std::string_view lead, int error) { return util::Error::from_errno(error, lead); }

// The resolved file's folder (below the attached one) and its name in it.
struct Place {
  // Both views point into `Access::relative`, so a `Place` must not outlive the access it came
  // from.
  std::string_view folder;
  std::string_view name;
};

// "sub/Budget.xlsx" splits into "sub" and "Budget.xlsx", and a bare "Budget.xlsx" gives an empty
// folder. An empty relative path has no name to split off and gives none.
std::optional<Place> place_of(const Access& access) {
  std::string_view relative = access.relative;
  if (relative.empty()) return std::nullopt;
  auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return Place{"", relative};
  return Place{relative.substr(0, slash), relative.substr(slash + 1)};
}

// Opens the resolved file for reading without waiting on a pipe or a device, and only when it is a
// regular file.
std::expected<Fd, int> open_regular(const Access& access) {
  auto file = access.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct stat info;
  // The type is asked of the open descriptor, not of the path, so the answer is about the very
  // file that will be read even if the name is given to another one meanwhile.
  if (::fstat(file->get(), &info) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
  // EINVAL is the signal that `read_failure` words as "not a regular file"; a directory keeps its
  // own EISDIR and goes through `open_failure`.
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  return std::move(*file);
}

constexpr auto kCannotRead = "cannot read the file: ";

util::Error read_failure(int error, std::string_view path) {
  if (error == EINVAL)
    return {util::ErrorKind::invalid_argument, std::string(kCannotRead) + "it is not a regular file"};
  // The shift turns the limit from bytes into MB for the sentence: 256 << 20 bytes reads as 256.
  if (error == EFBIG) {
    return {util::ErrorKind::too_large, std::string(kCannotRead) + "it is larger than " +
                                            std::to_string(kLargestWorkbookFile >> 20) +
                                            " MB, the most a workbook changed here may be"};
  }
  return open_failure(kCannotRead, error, path);
}

}  // namespace

util::Expected<std::string> read_workbook(const Access& access, std::string_view path) {
  auto present = read_if_present(access, path);
  if (!present) return std::unexpected(present.error());
  // Absence is a plain value in `read_if_present`; here it becomes an ENOENT error again, because
  // this caller needs the content.
  if (!*present) return std::unexpected(os_failure(kCannotRead, ENOENT));
  return std::move(**present);
}

util::Expected<std::optional<std::string>> read_if_present(const Access& access, std::string_view path) {
  auto file = open_regular(access);
  if (!file) {
    // Only ENOENT counts as "not there". Other failures, such as a refused permission, stay
    // errors, so a file that exists but cannot be read is not taken for a missing one.
    if (file.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(read_failure(file.error(), path));
  }
  auto bytes = package::read_file(file->get(), kLargestWorkbookFile);
  if (!bytes) return std::unexpected(read_failure(bytes.error().error, path));
  return std::optional<std::string>(std::move(*bytes));
}

util::Expected<package::ZipPackage> read_workbook_package(const Access& access, std::string_view path) {
  auto file = open_regular(access);
  if (!file) return std::unexpected(read_failure(file.error(), path));
  return read_package(file->get(), path);
}

// The descriptor is borrowed: it is not closed here and stays the caller's to close.
util::Expected<package::ZipPackage> read_package(int fd, std::string_view path) {
  auto bytes = package::read_file(fd, kLargestWorkbookFile);
  if (!bytes) return std::unexpected(read_failure(bytes.error().error, path));
  // The bytes are moved into the package, so it does not depend on a buffer that ends with this
  // function.
  auto opened = package::ZipPackage::open_owned(std::move(*bytes), package::Checks::rewriting);
  if (!opened)
    return util::fail(util::ErrorKind::invalid_argument, "not an Excel workbook: " + opened.error().sentence);
  return opened;
}

namespace {

// Writes the bytes beside the file and then puts them in its place: over it (`replace`), or only where
// nothing is there yet, answering false when something is.
util::Expected<bool> put_in_place(const Access& access, std::string_view path, const Content& content, bool replace) {
  auto place = place_of(access);
  if (!place) return util::fail(util::ErrorKind::invalid_argument, "the path names no file");
  auto folder =
      local_files::folder_store::make_folders(access, place->folder, O_RDONLY, "cannot create the folder: ", path);
  if (!folder) return std::unexpected(folder.error());
  std::optional<util::Error> failure;  // of the content itself, or of writing a piece of it
  // `put_file` learns only true or false from this callback, so the full error travels out through
  // `failure`. `write` answers with an error number, 0 for success, which `put` turns into an
  // error that the content can pass back.
  auto written = [&content, &failure](const platform::WritePiece& write) {
    const Put put = [&write](std::string_view piece) -> util::Expected<void> {
      if (int error = write(piece); error != 0) return std::unexpected(os_failure("cannot write the file: ", error));
      return {};
    };
    if (auto done = content(put); !done) {
      failure = std::move(done.error());
      return false;
    }
    return true;
  };
  const auto put = platform::put_file(folder->get(), std::string(place->name), written,
                                      replace ? platform::Put::replace : platform::Put::only_new);
  // True means the bytes are in place; false can be the answer when only a new file was allowed
  // and something already had the name.
  if (put) return *put;
  switch (put.error().step) {
    // Dereferencing `failure` relies on this step being reported only after `written` returned
    // false, which fills it first.
    case platform::PutStep::content: return std::unexpected(std::move(*failure));
    case platform::PutStep::create:
      return std::unexpected(os_failure("cannot write beside the file: ", put.error().error));
    case platform::PutStep::replace:
      // When creating, there is nothing to replace, so a failure at this step falls through to the
      // general "cannot write" sentence.
      if (replace) return std::unexpected(os_failure("cannot replace the file: ", put.error().error));
      break;
    case platform::PutStep::write: break;
  }
  return std::unexpected(os_failure("cannot write the file: ", put.error().error));
}

// Captures the view, not a copy, so the bytes must outlive the returned function. The callers here
// use it up within their own call.
Content whole(std::string_view bytes) {
  return [bytes](const Put& put) { return put(bytes); };
}

}  // namespace

util::Expected<void> replace_atomically(const Access& access, std::string_view path, std::string_view bytes) {
  return replace_atomically(access, path, whole(bytes));
}

util::Expected<void> replace_atomically(const Access& access, std::string_view path, const Content& content) {
  // With `replace` set, an existing file is no reason to hold back, so the bool carries no news
  // and only the error is passed on.
  auto put = put_in_place(access, path, content, true);
  if (!put) return std::unexpected(put.error());
  return {};
}

// A taken name is a successful result holding false, not an error, so a caller has to test both
// the result and its value.
util::Expected<bool> create_exclusively(const Access& access, std::string_view path, std::string_view bytes) {
  return put_in_place(access, path, whole(bytes), false);
}

util::Expected<void> remove_workbook(const Access& access, std::string_view path) {
  auto place = place_of(access);
  if (!place) return util::fail(util::ErrorKind::invalid_argument, "the path names no file");
  auto folder = local_files::beneath::open(access.root.get(), place->folder, O_RDONLY | O_DIRECTORY,
                                           local_files::beneath::Links::inside, 0, access.keep_out);
  if (!folder) return std::unexpected(open_failure("cannot remove the file: ", folder.error(), path));
  const std::string name(place->name);
  // O_PATH with O_NOFOLLOW looks at the entry itself, without read permission and without
  // following a link, matching `unlinkat`, which also acts on the entry. If the look fails, the
  // removal is still tried and `unlinkat` reports the error.
  if (Fd look(::openat(folder->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      look && access.keep_out && access.keep_out->is_own(look.get())) {
    return std::unexpected(local_files::own_places::denied(path));
  }
  if (::unlinkat(folder->get(), name.c_str(), 0) != 0)
    return std::unexpected(os_failure("cannot remove the file: ", errno));
  (void)::fsync(folder->get());
  // The result of the folder sync is dropped: the name is already gone by then, so reporting a
  // failure would suggest the file is still there.
  return {};
}

std::optional<std::string> open_in(std::string_view path) {
  auto name_bytes = util::file_kind::final_name(path);
  if (!name_bytes) return std::nullopt;
  // The name is a view into `path`, so the distance between the two pointers is the length of the
  // folder part with its slash: 3 for "/a/Budget.xlsx", giving "/a/".
  std::string folder(path.substr(0, static_cast<std::size_t>(name_bytes->data() - path.data())));
  if (folder.empty()) folder = "./";
  const std::string name = util::to_valid_utf8(*name_bytes);

  std::vector<std::pair<std::string, std::string>> candidates{{"~$" + name, "Excel"}};
  // "~$" replaces the first two characters of a long name; characters, not bytes.
  std::size_t skipped = 0, at = 0;
  // Steps over two whole UTF-8 characters by skipping continuation bytes (10xxxxxx). "Budget.xlsx"
  // stops at 2 and gives "~$dget.xlsx"; "éa.xlsx" stops at 3, as "é" takes two bytes, and gives
  // "~$.xlsx".
  while (at < name.size() && skipped < 2) {
    ++at;
    while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) ++at;
    ++skipped;
  }
  // A name of two characters or fewer has nothing left after the cut and would yield a bare "~$",
  // so it gets no shortened candidate.
  if (skipped == 2 && at < name.size()) candidates.emplace_back("~$" + name.substr(at), "Excel");
  candidates.emplace_back(".~lock." + name + "#", "LibreOffice");

  for (const auto& [candidate, application] : candidates) {
    struct stat info;
    // Existence is all that counts; the lock file is not opened. A `stat` that fails for whatever
    // reason is treated as no lock, and the first match decides which application is named.
    if (::stat((folder + candidate).c_str(), &info) == 0) return application;
  }
  return std::nullopt;
}

util::Error open_elsewhere_error(std::string_view path, std::string_view application) {
  std::string app(application);
  return {util::ErrorKind::unavailable,
          "\u201c" + file_name(path) + "\u201d is open in " + app +
              ". Ask the user to save and close it there, then try again; writing it now would collide with " + app +
              "'s next save."};
}

util::Expected<void> not_open_elsewhere(std::string_view path) {
  if (auto application = open_in(path)) return std::unexpected(open_elsewhere_error(path, *application));
  return {};
}

}  // namespace local_edit::history
