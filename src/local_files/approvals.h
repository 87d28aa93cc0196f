// Asks the user before the assistant reads, changes or uploads files of an attached folder, and
// remembers a "yes" for the rest of the run. Questions go to the page when it has registered its approval
// view, otherwise to a native dialog.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "platform/oneshot.h"
#include "platform/shell.h"
#include "util/thread_annotations.h"

namespace local_files::approvals {

using folder_store::AttachedFolder;

enum class Action { read, write, upload };
enum class Decision { allow, always, deny };

std::string_view action_verb(Action action);  // "read files in" ...
std::string_view action_name(Action action);  // "read" ...
std::optional<Decision> decision_from_text(std::string_view text);

// What a grant and a shared question are about. The action is part of it: allowing reads in a folder
// must not let writes or uploads through unasked. So is an upload's destination (scheme, host and port):
// the user allowed files to go to the place the question named, not to any place.
struct Key {
  std::string scope;
  std::int64_t folder_id;
  Action action;
  std::string destination;  // uploads only
  auto operator<=>(const Key&) const = default;
};

struct ApprovalRequest {
  std::string id;
  std::string folder_name;
  std::string folder_path;
  Action action;
  std::string file_name;
  std::vector<std::string> changes;
  std::string destination;  // uploads only; the key "destination" is left out when empty

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::chrono::steady_clock::duration kAnswerLimit = std::chrono::seconds(120);

class Approvals {
 public:
  using Sender = platform::OneShot<bool>::Sender;
  using Receiver = platform::OneShot<bool>::Receiver;

  explicit Approvals(std::chrono::steady_clock::duration answer_limit = kAnswerLimit) : answer_limit_(answer_limit) {}

  struct Begun {
    enum class Kind { granted, joined, new_question } kind;
    std::string id;                    // new_question only
    std::optional<Receiver> receiver;  // joined and new_question
  };
  Begun begin(const Key& key);
  std::pair<std::string, Receiver> begin_single(const Key& key);
  // Ends a question: every request waiting on it gets `allowed`. False when no such question is open.
  bool finish(const std::string& id, bool allowed);
  // Forgets what was allowed for a folder of a chat, for every action.
  void revoke(std::string_view scope, std::int64_t folder_id);
  // Ends every open question about a folder of a chat as refused (the folder was detached: whatever was
  // asked must not happen in it any more); the ids of the questions ended.
  std::vector<std::string> refuse_open(std::string_view scope, std::int64_t folder_id);
  std::optional<Key> open_question(const std::string& id);
  bool ui_ready();
  void set_ui_ready(bool ready);
  std::chrono::steady_clock::duration answer_limit() const { return answer_limit_; }

 private:
  struct Inner {
    std::set<Key> granted;
    std::map<Key, std::vector<Sender>> waiters;
    std::map<std::string, Key> open;
    std::map<std::string, Sender> single;
    bool ui_ready = false;
  };
  util::Mutex mutex_;
  Inner inner_ GUARDED_BY(mutex_);
  const std::chrono::steady_clock::duration answer_limit_;
};

// Succeeds once the folder is in mode "auto", was allowed for this action earlier in the run, or is
// allowed now; otherwise fails with a sentence that begins "permission denied". An upload names its
// destination ("https://host:443"): the question shows it, and an allow covers that destination only,
// "always" included, which then leaves the folder's mode alone.
platform::Task<util::Expected<void>> ensure(const local_files::Services& services, std::string scope,
                                            AttachedFolder folder, std::string subject, Action action,
                                            std::string destination = {});

// Asks about one change, every time, unless the folder is in mode "auto".
platform::Task<util::Expected<void>> ensure_change(const local_files::Services& services, std::string scope,
                                                   AttachedFolder folder, std::string subject,
                                                   std::vector<std::string> changes);

util::Expected<void> cmd_resolve_approval(const local_files::Services& services, const std::string& id,
                                          Decision decision);
void cmd_register_approval_ui(const local_files::Services& services);

}  // namespace local_files::approvals
