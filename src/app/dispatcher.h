// The one entry point through which a page reaches the program's powers: matches the command name, reads
// the command's arguments by key, runs its operation in place on the main thread, as a task on the
// runtime or on the blocking pool, and answers the call exactly once.
#pragma once

#include <string>
#include <string_view>

#include "app/command_rows.h"
#include "app/grants.h"
#include "app/invocation.h"
#include "app/services.h"
#include "platform/shell.h"

namespace app {

// The program's commands, built once by setup with the services they work with.
class Commands {
 public:
  Commands(platform::Shell& shell, Services services);
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  const Services& services() const { return services_; }
  const CommandTable& table() const { return table_; }
  // Which pages may call `command`; no page may call a name without a row.
  grants::Grant grant_of(std::string_view command) const;

  // Called on the main thread. Returns false, without answering, when the name is not a command; the
  // caller then refuses the call itself.
  bool dispatch(Invocation call) const;

 private:
  Services services_;
  CommandTable table_;
};

}  // namespace app
