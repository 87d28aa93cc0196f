/*
 * Assembles the application's fixed context and holds the scripts that join a web page to the
 * shell. A page's invoke numbers the call and sends it as a window event; the isolated world
 * passes it to the WebKit message handler and sends the answer back under the same number, which
 * settles the waiting promise. The event names and JSON fields are shared by both scripts and must
 * be changed together.
 */
#include "app/context.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/build_settings.h"
#include "platform/app_dirs.h"

namespace app {
namespace {

// Applied to the list of origins whose documents get the shell API; every other document gets nothing.
constexpr const char* kIsolatedWorldFunction = R"js(((origins) => {
  const origin = location.origin;
  if (!origins.includes(origin)) return;
  const handler = window.webkit.messageHandlers.dalmet;
  window.addEventListener('__dalmet_call', async (event) => {
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    if (typeof request !== 'object' || request === null) return;
    let result;
    try {
      const args = request.args === undefined ? null : request.args;
      result = { id: request.id, answer: await handler.postMessage({ origin, command: String(request.command), args }) };
    } catch (error) {
      result = { id: request.id, error: String(error && error.message !== undefined ? error.message : error) };
    }
    window.dispatchEvent(new CustomEvent('__dalmet_answer', { detail: JSON.stringify(result) }));
  });
  // The main-world shim may run before or after this script: it asks, and this offers at once as well.
  const offer = () => window.dispatchEvent(new CustomEvent('__dalmet_offer', { detail: JSON.stringify({ shell: true }) }));
  window.addEventListener('__dalmet_ask', offer);
  offer();
}))js";

// Runs in the page's own world and returns at once if the shell API is already there. An answer is
// decoded twice, first the event's envelope and then the JSON text in its answer field, where
// "bytes" becomes an ArrayBuffer, "error" rejects and anything else resolves with "ok". Deleting
// the pending entry first means a repeated answer is ignored. Event handlers are called from a
// copy of the set, so one may unsubscribe during delivery. The final ask must follow the offer
// listener, or an immediate offer would be lost.
constexpr const char* kMainWorldScript = R"js((() => {
  if (window.__DALMET_SHELL__) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const toBuffer = (base64) => {
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  };
  window.addEventListener('__dalmet_answer', (event) => {
    let result;
    try { result = JSON.parse(event.detail); } catch (_) { return; }
    const call = pending.get(result.id);
    if (!call) return;
    pending.delete(result.id);
    if ('error' in result) { call.reject(result.error); return; }
    let answer;
    try { answer = JSON.parse(result.answer); } catch (error) { call.reject(String(error)); return; }
    if ('bytes' in answer) call.resolve(toBuffer(answer.bytes));
    else if ('error' in answer) call.reject(answer.error);
    else call.resolve(answer.ok);
  });
  window.addEventListener('__dalmet_event', (event) => {
    const { name, payload } = event.detail || {};
    for (const handler of [...(listeners.get(name) || [])]) {
      try { handler({ event: name, payload }); } catch (error) { console.error(error); }
    }
  });
  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    let detail;
    try { detail = JSON.stringify({ id, command, args }); } catch (error) { reject(String(error)); return; }
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent('__dalmet_call', { detail }));
  });
  const listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  };
  // The isolated world offers the shell API, and the bridge's address, only to documents of the origins
  // that may have them.
  window.addEventListener('__dalmet_offer', (event) => {
    let offer;
    try { offer = JSON.parse(event.detail); } catch (_) { return; }
    if (typeof offer !== 'object' || offer === null) return;
    if (offer.shell && !window.__DALMET_SHELL__) {
      Object.defineProperty(window, '__DALMET_SHELL__', {
        value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
      });
    }
    if (typeof offer.bridge === 'object' && offer.bridge !== null) {
      window.__DALMET_BRIDGE__ = { port: offer.bridge.port, token: offer.bridge.token };
    }
  });
  window.dispatchEvent(new CustomEvent('__dalmet_ask'));
})();)js";

// A function body that expects event and payload as its arguments, payload being JSON text. Here
// detail is an object and not JSON text as in the other events, and the main-world listener reads
// name and payload straight from it.
constexpr const char* kEventFunction = "window.dispatchEvent(new CustomEvent('__dalmet_event', { detail: { name: "
                                       "event, payload: JSON.parse(payload) } }));";

// The key that verifies update signatures: the maker's own Ed25519 key as a minisign public-key file.
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVCMzc2NjhCRTJCQjE5NkMKUldSc0didmlpMlkzVzlYaHcyZUt4TmRy"
    "R2cybnpWb2c0RVh1bGg2OWpDUENTWUhVeUJvbG9QWm4K";

util::Origin required_origin(const char* address) {
  auto url = util::parse_url(address);
  if (!url) throw std::logic_error(std::string("malformed build setting ") + address + ": " + url.error().sentence);
  auto origin = util::origin_of(*url);
  if (!origin || origin->scheme != "https") throw std::logic_error(std::string("not an https address: ") + address);
  return *origin;
}

}  // namespace

std::string isolated_world_script(const PageApi& api, const std::vector<std::string>& origins) {
  return api.isolated_world_function + "(" + nlohmann::json(origins).dump() + ");";
}

// Fills the context from constants and build settings, taking over the caller's assets. It throws
// if the production or development address is refused by required_origin.
AppContext build_context(Assets assets) {
  AppContext context;
  context.product_name = "Dalmet";
  context.version = "0.1.0";
  context.identifier = std::string(platform::kAppIdentifier);
  context.package_name = "dalmet-desktop";
  context.description = "Dalmet desktop companion for the Dalmet web app.";
  context.own_origin = std::string(navigation::kOwnScheme) + "://" + std::string(navigation::kOwnHost);
  context.assets = std::move(assets);
  context.updater = {{DALMET_UPDATE_HOST "/releases/latest.json"},
                     kUpdatePublicKey,
                     true,
                     DALMET_UPDATE_HOST "/releases/latest-rc.json"};
  auto development = required_origin(DALMET_DEV_URL);
  // Production is kept as a whole origin, while the development address contributes only its host,
  // listed beside the preview host.
  context.hosts = {required_origin(DALMET_PRODUCTION_URL), {development.host, "preview.dalmet.app"}};
  // The slash is added unconditionally, so the setting itself must end without one.
  context.development_url = std::string(DALMET_DEV_URL) + "/";
  // The fields are filled by position. The isolated-world function posts to
  // messageHandlers.dalmet, so the handler's name has to stay "dalmet" in both places.
  context.page_api = {"dalmet-shell", "dalmet", kIsolatedWorldFunction, kMainWorldScript, kEventFunction};
#ifdef DALMET_TEST_CERTIFICATE
  // This block exists only in builds that define DALMET_TEST_CERTIFICATE; other builds neither set
  // a test certificate here nor read the wait variable.
  context.trusted_test_certificate = DALMET_TEST_CERTIFICATE;
  context.mock_capture_devices = true;
  if (const char* wait = std::getenv("DALMET_E2E_SIGN_IN_WAIT_MS")) {
    // The wait is in milliseconds, so "1500" means 1.5 seconds. strtoll gives 0 for text that does
    // not begin with a number, and an unset variable leaves the context's own default.
    context.sign_in_wait = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
  }
#endif
  return context;
}

}  // namespace app
