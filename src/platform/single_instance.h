// One copy of the program per data folder, that is per user: the first start holds a lock in the data
// folder and listens on a socket beside it; a later start finds the lock taken, asks the running copy to
// bring its window forward and ends, before it has touched anything of the running copy's (its log, its
// folder store, its bridge).
//
//   auto claim = single_instance::claim(data_folder, startup_id);
//   if (auto* other = std::get_if<single_instance::OtherCopy>(&claim)) return other->raised ? 0 : 1;
//   std::get<single_instance::FirstCopy>(claim).listen([](std::string id) { /* raise the window */ });
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "platform/fd.h"
#include "util/clock.h"
#include "util/error.h"

namespace platform::single_instance {

// This process holds the lock until it ends; the lock and the socket are not handed to child processes.
class FirstCopy {
 public:
  FirstCopy(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
  FirstCopy(FirstCopy&&) = default;
  FirstCopy& operator=(FirstCopy&&) = delete;
  // Wakes the listening thread, which then ends.
  ~FirstCopy();

  // Calls `raise`, on a thread of its own, with the startup notification id of every later start (empty
  // when it had none). Only requests of processes of this user are heard. Call once.
  void listen(std::function<void(std::string startup_id)> raise);

 private:
  Fd lock_;
  Fd listener_;  // none when the socket's path is too long for a socket address
};

// Another copy holds the lock. `raised` says whether it took the request to show its window.
struct OtherCopy {
  bool raised = false;
  std::string failure;  // why not, when it did not
};

// The lock could not be taken at all (a folder that cannot be made, a file system without locks): the
// program runs without the guard.
using Claim = std::variant<FirstCopy, OtherCopy, util::Error>;

// A later copy asks the running one for five seconds, as `clock` measures them, before it gives up.
Claim claim(const std::filesystem::path& folder, const std::string& startup_id,
            const util::Clock& clock = util::system_clock());

}  // namespace platform::single_instance
