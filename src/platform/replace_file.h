// Putting new content in a file's place so that a reader sees either the old file or the whole new one, and
// a write that fails part-way leaves the old content as it was. The bytes go to a hidden file beside the
// target (created exclusively, never through a link, private until it is complete), which is synced, given
// the target's permission bits and renamed over it; then the folder is synced so the rename survives a power
// cut. The caller has opened the folder safely and chosen the name; nothing here resolves a path.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The step that failed, so that each caller words its own sentence: creating the hidden file, writing and
// syncing it, putting it in the target's place, or the content's own making (its caller knows why).
enum class PutStep { create, write, replace, content };

struct PutFailure {
  PutStep step;
  int error;  // errno; 0 for the content's own failure
};

// Writes one piece of the content to the hidden file: 0, or the errno that stopped it.
using WritePiece = std::function<int(std::string_view piece)>;
// Writes the whole content through the writer it is given, so that a large file need not be assembled in
// memory first; false when it fails (its own failure or a writer's error), which ends the put.
using Content = std::function<bool(const WritePiece& write)>;

enum class Put {
  replace,   // over whatever regular file is at the name
  only_new,  // only where nothing is at the name by the time the file is linked into place
};

// The permission bits of a file that is new at the name.
enum class NewBits {
  usual,       // 0666 less the umask, as any file the user's programs create
  owner_only,  // 0600: what the program keeps for the user alone (copies of the user's files, keys)
};

// Puts `bytes` at `name` in the folder `dir`. The file takes the permission bits of the regular file it
// replaces, never setuid or setgid; a new one gets `bits`. True when the file was put in place; false for
// `Put::only_new` when something was at the name (nothing is written then). On any failure the hidden
// file is removed and the target left as it was.
std::expected<bool, PutFailure> put_file(int dir, const std::string& name, std::string_view bytes, Put how,
                                         NewBits bits = NewBits::usual);
// The same with the content written as it is made.
std::expected<bool, PutFailure> put_file(int dir, const std::string& name, const Content& content, Put how,
                                         NewBits bits = NewBits::usual);

// ".{name}.dalmet-{32 hex}.tmp": hidden, unique per call, within the system's 255-byte name limit (the name
// is cut at a character boundary when it must be), invalid UTF-8 shown as U+FFFD.
std::string temporary_name(std::string_view name);

// The process's umask, read without changing it (umask(2) can only be read by setting it, which would race
// with other threads creating files).
mode_t current_umask();

}  // namespace platform
