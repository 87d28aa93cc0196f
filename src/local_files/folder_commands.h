// The page's commands for managing the folders attached to a chat: list, attach through the picker,
// detach, change the approval mode, move a chat's folders to another chat, open a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "platform/shell.h"

namespace local_files {

using folder_store::AttachedFolder;

util::Expected<std::vector<AttachedFolder>> cmd_list_attached(const Services& services, const std::string& scope);
platform::Task<util::Expected<std::optional<AttachedFolder>>> cmd_pick_folder(const Services& services,
                                                                              std::string scope);
// The same for a client of the loopback bridge, logged in the bridge's words; a picker that never answers
// counts as cancelled there. Pages are not granted it.
platform::Task<util::Expected<std::optional<AttachedFolder>>> bridge_pick_folder(const Services& services,
                                                                                 std::string scope);
util::Expected<void> cmd_detach_folder(const Services& services, const std::string& scope, std::int64_t id);
util::Expected<void> cmd_set_approval(const Services& services, const std::string& scope, std::int64_t id,
                                      folder_store::ApprovalMode mode);
util::Expected<std::uint64_t> cmd_rebind_scope(const Services& services, const std::string& from,
                                               const std::string& to);
util::Expected<void> cmd_open_folder(const Services& services, const std::string& scope, std::int64_t id);

}  // namespace local_files
