// The program's own places (its data folder with the folder list, settings and edit history, its cache
// folder with the catalog's scratch folders, its log) kept out of reach of every command, whatever folder
// the user attached: a home folder holds them all, and a command that could write there could forge what
// the program later trusts. They are judged by identity (device and inode), never by name, so a place
// renamed, or reached through a link or another name, is still known.
//
// Setup makes one set from the program's folders and hands it to the folder store; the access check, the
// opening below a folder and every walk consult it. Safe to use from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_dirs.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace local_files::own_places {

class OwnPlaces {
 public:
  // `paths` name the places; each that exists now is held by its identity at once.
  explicit OwnPlaces(std::vector<std::string> paths);

  // The program's data and cache folders, made now when missing (so that they are held from the start,
  // before any command runs), and the file of its log.
  static std::shared_ptr<const OwnPlaces> of_program(const platform::AppDirs& dirs, const util::Log& log);

  // Learns the identity of each place found under its path that is not held yet: a folder made on first
  // use, or made anew after it was removed. Identities once held stay held, so a place that was moved away
  // under another name stays out of reach too.
  void refresh() const;

  // Whether the object with this identity is one of the places.
  bool is_own(const struct stat& info) const;
  bool is_own(int fd) const;
  // A first look that costs nothing: false means the inode is none of the places (a listing reports each
  // entry's inode; on a mount point it reports the covered one, which `is_own` on the opened folder catches).
  bool may_be_own(ino_t inode) const;

  // Whether the folder open as `dir` is one of the places or lies anywhere below one: it and every folder
  // above it up to the root are looked at. The system's error number when a folder above cannot be opened
  // (out of descriptors, say): then nothing is known, and the caller fails with that error.
  std::expected<bool, int> holds_folder(int dir) const;

  // Whether going down `relative` (names separated by "/") from the folder open as `dir` meets one of the
  // places. Each name that exists is opened from the one before without following a link; the walk stops
  // where a name is missing or is a link (whoever opens it later goes through `beneath`, which checks again).
  bool on_the_way(int dir, std::string_view relative) const;

 private:
  struct Held {
    dev_t device;
    ino_t inode;
  };
  bool holds_locked(dev_t device, ino_t inode) const REQUIRES(mutex_);

  std::vector<std::string> paths_;
  mutable util::Mutex mutex_;
  mutable std::vector<Held> held_ GUARDED_BY(mutex_);
  std::size_t from_start_ = 0;  // the first identities, held from the start, are never let go
};

// "access denied: '{path}' is inside Dalmet's own files (its data, cache or log), which no command may reach".
util::Error denied(std::string_view path);

}  // namespace local_files::own_places
