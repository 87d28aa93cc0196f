// One browser hand-off attempt: a loopback HTTP listener that waits for the browser to post the session
// form, the request handler that checks it and hands the session over once, and opening the app's
// hand-off page in the user's browser. The listener lives only as long as its attempt, and takes
// connections only from programs of the user who runs this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth_handoff.h"
#include "platform/oneshot.h"
#include "platform/shell.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace app::auth_handoff {

inline constexpr std::size_t kBodyLimit = 262144;

struct ListenerLimits {
  // Tried in this order; the first that binds on 127.0.0.1 serves the attempt.
  std::vector<std::uint16_t> ports = {8976, 8977, 8978, 8979, 8980};
  // Counted from the moment the browser was asked to open the hand-off page.
  std::chrono::steady_clock::duration wait = std::chrono::seconds(300);
  // The whole life of one connection, however slowly the peer writes.
  std::chrono::steady_clock::duration connection = std::chrono::seconds(20);
};

// Where a valid hand-off goes: to the waiting attempt, once. Empty once the session was handed over or
// the attempt ended, so a nonce is good for one session only.
class HandoffSlot {
 public:
  explicit HandoffSlot(platform::OneShot<HandoffPayload>::Sender sender) : sender_(std::move(sender)) {}
  // False, and nothing sent, when the slot is empty.
  bool hand_over(HandoffPayload payload);
  void close();
  bool is_open();

 private:
  util::Mutex mutex_;
  std::optional<platform::OneShot<HandoffPayload>::Sender> sender_ GUARDED_BY(mutex_);
};

// What the listener read of one request. `body` is none when it could not be read to its end or passed
// kBodyLimit.
struct HandoffRequest {
  std::string method;
  std::string target;
  std::optional<std::string> body;
};

struct HandoffAnswer {
  unsigned status = 404;
  std::string location;      // only for 303
  std::string content_type;  // only for 303
  std::string body;
};

// The 303 to the signed-in page, with the page that says the tab may be closed.
HandoffAnswer done_response(std::string location);

// Fixed for one attempt.
struct AttemptFacts {
  std::string nonce;
  std::string signed_in;  // the signed-in address
  std::string app_host;   // cookie domains must match it
};

// 404 for anything but a POST to "/handoff" (a query aside); 400 for a body that was not read whole, a
// form that is refused, or a session that was already handed over; otherwise the session goes to the
// slot and the browser to the signed-in address. Writes no log line.
HandoffAnswer handle_request(const HandoffRequest& request, const AttemptFacts& facts, HandoffSlot& slot);

// None: no port could be bound, or no session came in time. A failure: the hand-off address did not parse.
// A browser that cannot be opened does not end the attempt: the user is told the address to open by hand.
using AttemptOutcome = util::Expected<std::optional<HandoffPayload>>;

platform::Task<AttemptOutcome> run_browser_sign_in(platform::Shell& shell, std::string app_url, ListenerLimits limits);

}  // namespace app::auth_handoff
