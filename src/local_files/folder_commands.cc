#include "local_files/folder_commands.h"

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "util/log.h"
#include "util/text.h"

namespace local_files {

util::Expected<std::vector<AttachedFolder>> cmd_list_attached(const Services& services, const std::string& scope) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  return (*store)->list(scope);
}

namespace {

// The log lines of one way of attaching through the picker; each caller names the steps in its own words.
struct PickLines {
  std::string_view cancelled;
  std::string_view picked;    // followed by the path
  std::string_view attached;  // followed by the path
  std::string_view refused;   // followed by the sentence; empty when the caller logs nothing for it
  std::string_view dropped;   // empty when a picker that never answers is a failure
};

platform::Task<util::Expected<std::optional<AttachedFolder>>> pick_and_attach(const Services& services,
                                                                              std::string scope,
                                                                              const PickLines& lines) {
  auto store = services.store;
  if (!store) co_return std::unexpected(store.error());
  auto answer = co_await platform::ask_folder(services.shell);
  if (!answer) {
    if (lines.dropped.empty()) co_return util::fail(util::ErrorKind::unavailable, "dialog channel closed");
    services.log().write(std::string(lines.dropped));
    co_return std::optional<AttachedFolder>();
  }
  if (!*answer) {
    services.log().write(std::string(lines.cancelled));
    co_return std::optional<AttachedFolder>();
  }
  // Stored as the bytes the system gave, so that a name that is not UTF-8 still names this folder; the
  // folder's JSON and the log show it with replacement characters.
  const std::string& path = **answer;
  services.log().write(std::string(lines.picked) + util::to_valid_utf8(path));
  // Attaching opens the folder and writes the store: file work, on the blocking pool.
  auto attach = [store = *store, scope, path] { return store->attach(scope, path); };
  auto folder = co_await services.shell.runtime().run_blocking(std::move(attach));
  if (!folder) {
    if (!lines.refused.empty()) services.log().write(std::string(lines.refused) + folder.error().sentence);
    co_return std::unexpected(folder.error());
  }
  services.log().write(std::string(lines.attached) + util::to_valid_utf8(path));
  co_return std::optional<AttachedFolder>(std::move(*folder));
}

}  // namespace

platform::Task<util::Expected<std::optional<AttachedFolder>>> cmd_pick_folder(const Services& services,
                                                                              std::string scope) {
  if (services.store) services.log().write("cmd_pick_folder: opening dialog");
  static constexpr PickLines kLines{"cmd_pick_folder: user cancelled", "cmd_pick_folder: picked ",
                                    "attached folder: ", "", ""};
  return pick_and_attach(services, std::move(scope), kLines);
}

platform::Task<util::Expected<std::optional<AttachedFolder>>> bridge_pick_folder(const Services& services,
                                                                                 std::string scope) {
  static constexpr PickLines kLines{
      "WS bridge: pick_folder: user cancelled", "WS bridge: picked folder: ", "WS bridge: attached folder: ",
      "WS bridge: attach error: ", "WS bridge: pick_folder dialog cancelled (channel dropped)"};
  return pick_and_attach(services, std::move(scope), kLines);
}

util::Expected<void> cmd_detach_folder(const Services& services, const std::string& scope, std::int64_t id) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  if (auto detached = (*store)->detach(scope, id); !detached) return detached;
  auto& service = services.approvals;
  service.revoke(scope, id);
  // A question still open about the folder is answered no, and the page told to take it down.
  for (const auto& question : service.refuse_open(scope, id))
    (void)services.shell.emit("dalmet-approval-closed", question);
  services.log().write("detached folder id=" + std::to_string(id));
  return {};
}

util::Expected<void> cmd_set_approval(const Services& services, const std::string& scope, std::int64_t id,
                                      folder_store::ApprovalMode mode) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  if (auto set = (*store)->set_approval(scope, id, mode); !set) return set;
  services.approvals.revoke(scope, id);
  services.log().write("set folder id=" + std::to_string(id) +
                       " approval=" + std::string(folder_store::approval_log_name(mode)));
  return {};
}

util::Expected<std::uint64_t> cmd_rebind_scope(const Services& services, const std::string& from,
                                               const std::string& to) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  auto moved = (*store)->rebind(from, to);
  if (moved) services.log().write("rebound " + std::to_string(*moved) + " folder(s) between scopes");
  return moved;
}

util::Expected<void> cmd_open_folder(const Services& services, const std::string& scope, std::int64_t id) {
  auto store = services.store;
  if (!store) return std::unexpected(store.error());
  auto folders = (*store)->list(scope);
  if (!folders) return std::unexpected(folders.error());
  auto it = std::find_if(folders->begin(), folders->end(), [id](const AttachedFolder& f) { return f.id == id; });
  if (it == folders->end()) return util::fail(util::ErrorKind::not_found, "that folder is not attached to this chat");
  // A path that now names another directory (or a link to one) is not shown as the attached folder.
  if (auto same = folder_store::not_replaced(**store, *it); !same) return std::unexpected(same.error());
  auto opened = services.shell.open_path(it->path, platform::OpenHow::open);
  if (opened) return {};
  // No application could be started: say why; one that started and failed has said enough in its own way.
  if (opened.error().kind == util::ErrorKind::unavailable) {
    return std::unexpected(opened.error().with_lead_in("cannot open folder: "));
  }
  return util::fail(util::ErrorKind::io, "cannot open folder: " + it->path + " could not be opened");
}

}  // namespace local_files
