/*
 * Decides whether an action on an attached folder's files may go ahead, asking the user when
 * neither the folder's mode nor an earlier allow settles it. A request registers its question,
 * gets the receiving end of a one-shot channel, shows the question through the page or a native
 * dialog, and waits. Either way the answer passes through finish, which looks up the id and sends
 * the result to the waiting channels. Requests with equal keys share one question and its later
 * grant, while change requests each stand alone. One mutex guards all this state, and a question
 * is registered before it is shown.
 */
#include "local_files/approvals.h"

#include <variant>

#include "util/log.h"
#include "util/uuid.h"

namespace local_files::approvals {
namespace {

// Also what a joined request reports for every kind of refusal, a time-out included, since its
// channel carries only a bool.
constexpr std::string_view kDeniedByUser = "permission denied by user";

util::Expected<void> denied(std::string_view sentence) {
  return util::fail(util::ErrorKind::denied, std::string(sentence));
}

// Shows a question that is already registered and waits for its answer. The reference parameters
// must live until this coroutine ends, which holds because both callers await it at once.
platform::Task<util::Expected<void>> ask(const local_files::Services& services, const AttachedFolder& folder,
                                         const std::string& subject, Action action, const std::string& id,
                                         const std::vector<std::string>& changes, const std::string& destination,
                                         Approvals::Receiver receiver) {
  auto& service = services.approvals;
  if (service.ui_ready()) {
    ApprovalRequest request{id, folder.name, folder.path, action, subject, changes, destination};
    if (auto sent = services.shell.emit("dalmet-approval-request", request.to_json()); !sent) {
      services.log().write("approval: could not ask the page: " + sent.error().sentence);
      // Ends the question so that joined requests are refused and the next request asks afresh;
      // left registered, it would be joined by requests for something the user never saw.
      service.finish(id, false);
      co_return denied("permission denied: could not ask the user");
    }
  } else {
    std::string message = "Dalmet wants to use a file from this folder.\nFile: " + subject;
    if (!destination.empty()) message += "\nDestination: " + destination;
    for (const auto& line : changes) message += "\n  " + line;
    platform::MessageDialog dialog{"Allow Dalmet to " + std::string(action_verb(action)) + " \"" + folder.name + "\"?",
                                   std::move(message), "Allow", "Cancel"};
    bool allowed = co_await platform::ask_message_dialog(services.shell, std::move(dialog));
    // The dialog's answer goes through finish like the page's, so joined requests get it too and
    // an allow is recorded. The limit below only starts once the dialog has returned.
    service.finish(id, allowed);
  }

  auto answer = co_await receiver.recv(service.answer_limit());
  if (auto* allowed = std::get_if<bool>(&answer)) co_return *allowed ? util::Expected<void>{} : denied(kDeniedByUser);
  if (std::get<platform::RecvFailure>(answer) == platform::RecvFailure::closed) co_return denied(kDeniedByUser);
  services.log().write("approval: no answer in time, counting it as a no");
  // Joined requests wait without a limit of their own, so this refusal is what releases them.
  service.finish(id, false);
  (void)services.shell.emit("dalmet-approval-closed", id);
  co_return denied("permission denied: the request timed out");
}

}  // namespace

// Each text fills the gap between "Allow Dalmet to" and the quoted folder name in the dialog
// title, hence the preposition at its end.
std::string_view action_verb(Action action) {
  switch (action) {
    case Action::read: return "read files in";
    case Action::write: return "change files in";
    case Action::upload: return "upload files from";
  }
  return "";
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::read: return "read";
    case Action::write: return "write";
    case Action::upload: return "upload";
  }
  return "";
}

// Matches the exact lower-case words; "Allow" or an empty text gives nullopt, not a default
// decision.
std::optional<Decision> decision_from_text(std::string_view text) {
  if (text == "allow") return Decision::allow;
  if (text == "always") return Decision::always;
  if (text == "deny") return Decision::deny;
  return std::nullopt;
}

// The ordered type keeps the keys in the order they are set here. Like the destination, the
// changes are left out when empty.
nlohmann::ordered_json ApprovalRequest::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["folderName"] = folder_name;
  j["folderPath"] = folder_path;
  j["action"] = action_name(action);
  j["fileName"] = file_name;
  if (!destination.empty()) j["destination"] = destination;
  if (!changes.empty()) j["changes"] = changes;
  return j;
}

// Checks for a grant, then for an open question, and registers a new one, all under one lock, so
// two requests arriving together cannot both open a question for the same key.
Approvals::Begun Approvals::begin(const Key& key) {
  util::Lock lock(mutex_);
  if (inner_.granted.contains(key)) return {Begun::Kind::granted, {}, std::nullopt};
  if (auto pending = inner_.waiters.find(key); pending != inner_.waiters.end()) {
    auto [sender, receiver] = platform::OneShot<bool>::make();
    pending->second.push_back(std::move(sender));
    return {Begun::Kind::joined, {}, std::move(receiver)};
  }
  auto id = util::uuid_v4();
  auto [sender, receiver] = platform::OneShot<bool>::make();
  inner_.waiters[key].push_back(std::move(sender));
  inner_.open.emplace(id, key);
  return {Begun::Kind::new_question, id, std::move(receiver)};
}

// Looks at neither grants nor waiters, so two identical changes get two questions. The key is
// still put in open, which lets refuse_open find the question by its folder.
std::pair<std::string, Approvals::Receiver> Approvals::begin_single(const Key& key) {
  util::Lock lock(mutex_);
  auto id = util::uuid_v4();
  auto [sender, receiver] = platform::OneShot<bool>::make();
  inner_.single.emplace(id, std::move(sender));
  inner_.open.emplace(id, key);
  return {id, std::move(receiver)};
}

bool Approvals::finish(const std::string& id, bool allowed) {
  // Filled under the lock but answered after it is released, so no waiting request is woken while
  // the mutex is held.
  std::vector<Sender> to_answer;
  {
    util::Lock lock(mutex_);
    auto open = inner_.open.find(id);
    if (open == inner_.open.end()) return false;
    // Copied because the erase below destroys the entry it comes from.
    Key key = open->second;
    inner_.open.erase(open);
    if (auto single = inner_.single.find(id); single != inner_.single.end()) {
      to_answer.push_back(std::move(single->second));
      inner_.single.erase(single);
    } else {
      // Only shared questions leave a grant, and only when allowed; a refusal is forgotten, so the
      // next request asks again.
      if (allowed) inner_.granted.insert(key);
      if (auto waiting = inner_.waiters.find(key); waiting != inner_.waiters.end()) {
        to_answer = std::move(waiting->second);
        inner_.waiters.erase(waiting);
      }
    }
  }
  for (auto& sender : to_answer) sender.send(allowed);
  return true;
}

void Approvals::revoke(std::string_view scope, std::int64_t folder_id) {
  util::Lock lock(mutex_);
  // The action and destination are left out of the comparison, so grants for reads, writes and
  // uploads to every destination go together. Open questions stay open.
  std::erase_if(inner_.granted, [&](const Key& k) { return k.scope == scope && k.folder_id == folder_id; });
}

std::vector<std::string> Approvals::refuse_open(std::string_view scope, std::int64_t folder_id) {
  std::vector<std::string> ids;
  {
    util::Lock lock(mutex_);
    for (const auto& [id, key] : inner_.open) {
      if (key.scope == scope && key.folder_id == folder_id) ids.push_back(id);
    }
  }
  // Runs after the lock is released because finish takes it itself. A question answered in between
  // makes finish return false, and its id is dropped from the result.
  std::erase_if(ids, [&](const std::string& id) { return !finish(id, false); });
  return ids;
}

std::optional<Key> Approvals::open_question(const std::string& id) {
  util::Lock lock(mutex_);
  auto it = inner_.open.find(id);
  if (it == inner_.open.end()) return std::nullopt;
  return it->second;
}

bool Approvals::ui_ready() {
  util::Lock lock(mutex_);
  return inner_.ui_ready;
}

void Approvals::set_ui_ready(bool ready) {
  util::Lock lock(mutex_);
  inner_.ui_ready = ready;
}

// Takes its strings and folder by value because a coroutine does not keep the targets of
// references alive while it is suspended; services must outlive it.
platform::Task<util::Expected<void>> ensure(const local_files::Services& services, std::string scope,
                                            AttachedFolder folder, std::string subject, Action action,
                                            std::string destination) {
  if (folder.approval_mode == folder_store::ApprovalMode::automatic) co_return util::Expected<void>{};
  auto begun = services.approvals.begin(Key{scope, folder.id, action, destination});
  switch (begun.kind) {
    case Approvals::Begun::Kind::granted: co_return util::Expected<void>{};
    case Approvals::Begun::Kind::joined: {
      auto answer = co_await begun.receiver->recv();
      auto* allowed = std::get_if<bool>(&answer);
      co_return allowed&&* allowed ? util::Expected<void>{} : denied(kDeniedByUser);
    }
    case Approvals::Begun::Kind::new_question: break;
  }
  const std::vector<std::string> no_changes;
  co_return co_await ask(services, folder, subject, action, begun.id, no_changes, destination,
                         std::move(*begun.receiver));
}

platform::Task<util::Expected<void>> ensure_change(const local_files::Services& services, std::string scope,
                                                   AttachedFolder folder, std::string subject,
                                                   std::vector<std::string> changes) {
  if (folder.approval_mode == folder_store::ApprovalMode::automatic) co_return util::Expected<void>{};
  // The empty destination means that "always" on a change question switches the whole folder to
  // automatic.
  auto [id, receiver] = services.approvals.begin_single(Key{scope, folder.id, Action::write, {}});
  co_return co_await ask(services, folder, subject, Action::write, id, changes, {}, std::move(receiver));
}

util::Expected<void> cmd_resolve_approval(const local_files::Services& services, const std::string& id,
                                          Decision decision) {
  auto& service = services.approvals;
  auto key = service.open_question(id);
  if (!key) return util::fail(util::ErrorKind::not_found, "that question is no longer open");
  // "Always" for an upload was said about one destination; the folder's mode would let every file of the
  // folder go anywhere unasked, so it stays as it is and the answer counts as an allow for that destination.
  if (decision == Decision::always && key->destination.empty()) {
    auto store = services.store;
    if (!store) return std::unexpected(store.error());
    // Saved before the question is finished, so a failed save returns with the question still open
    // and nothing allowed.
    if (auto set = (*store)->set_approval(key->scope, key->folder_id, folder_store::ApprovalMode::automatic); !set) {
      return set;
    }
    services.log().write("set folder id=" + std::to_string(key->folder_id) + " approval=Auto (always allow)");
  }
  // Both allow and always count as a yes, which is how "always" for an upload becomes a grant for
  // its one destination.
  service.finish(id, decision != Decision::deny);
  return {};
}

void cmd_register_approval_ui(const local_files::Services& services) { services.approvals.set_ui_ready(true); }

}  // namespace local_files::approvals
