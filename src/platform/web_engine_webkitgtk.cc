// The web engine on WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "platform/web_engine.h"

namespace platform {
namespace {

// `unique_ptr` calls its deleter only for a non-null pointer, so these deleters need no null
// check.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// Adopts a reference the caller already owns and adds none. A borrowed pointer must go through
// `g_object_ref` first, as the script context in `on_message` does.
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

// A script message reply is reference-counted but is not a GObject, so `GObjectUnref` cannot
// release it.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScript = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// Signal handlers are static functions that get the engine back through their `data` pointer, so
// the object must stay at one address while they are connected. Decisions about pages are left to
// the hooks; the engine itself keeps the state that links one signal to the next: `on_load_failed`
// sets flags that the following `on_load_changed` calls consume, so that failed loads and the
// engine's error page are not reported as the page's own.
class WebKitGtkEngine final : public WebEngine {
 public:
  WebKitGtkEngine(EngineSettings settings, EngineHooks hooks)
      : settings_(std::move(settings)), hooks_(std::move(hooks)) {
    // The context and the content manager are built before the view because the view takes both at
    // construction and cannot be given others later.
    context_.reset(webkit_web_context_new_with_website_data_manager(make_data_manager().get()));
    webkit_web_context_register_uri_scheme(context_.get(), settings_.own_scheme.c_str(), &serve_asset, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, settings_.own_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.own_scheme.c_str());
    if (settings_.trusted_certificate) trust_certificate(*settings_.trusted_certificate);

    content_.reset(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), settings_.handler.c_str(),
                                                                           settings_.world.c_str());
    // The part after `::` is the signal's detail: for a handler named `x` only messages posted to
    // `x` reach `on_message`.
    std::string signal = "script-message-with-reply-received::" + settings_.handler;
    g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&on_message), this);
    for (const auto& source : settings_.isolated_world_scripts) {
      add_fixed_script(webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                        settings_.world.c_str(), nullptr, nullptr));
    }
    // These scripts name no world, so they run in the page's own and share its globals, unlike the
    // isolated scripts above.
    for (const auto& source : settings_.main_world_scripts) {
      add_fixed_script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    }

    GRef<WebKitSettings> web_settings(webkit_settings_new());
    g_object_set(web_settings.get(), "enable-media-stream", TRUE, "enable-mock-capture-devices",
                 settings_.mock_capture_devices, nullptr);
    // A new widget starts with a floating reference. `g_object_ref_sink` turns it into one that
    // `view_` owns, so the view survives being removed from its window.
    view_.reset(WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       content_.get(), "settings", web_settings.get(), nullptr))));
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&on_decide_policy), this);
    g_signal_connect(view_.get(), "permission-request", G_CALLBACK(&on_permission_request), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&on_load_changed), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(&on_load_failed), this);
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(&on_download_started), this);
  }

  ~WebKitGtkEngine() override {
    // A window or WebKit itself may hold further references to these objects, so they can outlive
    // the engine. Their handlers carry `this` and must be gone before it is.
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    if (inspector_connected_) g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_.get()), this);
  }

  void* widget() override { return view_.get(); }

  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_.get(), url.c_str()); }

  // The script takes effect from the next document on; the one already shown is not touched. Ids
  // count up from 1 and are not reused, so an old id cannot remove a newer script.
  ScriptId add_document_start_script(const std::string& source) override {
    UserScript script(webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                       settings_.world.c_str(), nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());
    ScriptId id = next_script_id_++;
    // The map keeps its own reference because `remove_script` has to name the very same script
    // object to the content manager.
    removable_.emplace(id, std::move(script));
    return id;
  }

  void remove_script(ScriptId id) override {
    auto it = removable_.find(id);
    // An id that is unknown or already removed is ignored, so removing twice is harmless.
    if (it == removable_.end()) return;
    webkit_user_content_manager_remove_script(content_.get(), it->second.get());
    removable_.erase(it);
  }

  // Returns before the script has run. Its value and any exception it throws end in
  // `ignore_result`, so a caller learns nothing about the outcome.
  void evaluate(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, settings_.world.c_str(), nullptr, nullptr,
                                        &ignore_result, nullptr);
  }

  void call_function(const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& arguments) override {
    GVariantDict named;
    g_variant_dict_init(&named, nullptr);
    // Each pair becomes a parameter of the function: name `id` with value `a'b` makes `id` hold
    // exactly those three characters, with no quoting needed. The "s" format copies the text,
    // requires valid UTF-8 and ends at the first NUL.
    for (const auto& [name, value] : arguments) g_variant_dict_insert(&named, name.c_str(), "s", value.c_str());
    // `g_variant_dict_end` yields a floating variant that the call takes over, so there is nothing
    // to release here.
    webkit_web_view_call_async_javascript_function(view_.get(), body.c_str(), -1, g_variant_dict_end(&named),
                                                   settings_.world.c_str(), nullptr, nullptr, &ignore_function_result,
                                                   nullptr);
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The payload travels as an argument, never spliced into script text.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    std::string name(event);
    // With `replace`, bytes that are not valid UTF-8 become U+FFFD instead of making `dump` throw,
    // which also keeps the text valid for the "s" format below.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    g_variant_dict_insert(&arguments, "event", "s", name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", text.c_str());
    // The null world name selects the page's own world, where the event function is looked up;
    // `call_function` passes the isolated world instead.
    webkit_web_view_call_async_javascript_function(view_.get(), settings_.event_function.c_str(), -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   &ignore_function_result, nullptr);
  }

  void toggle_inspector() override {
    // The inspector's tools are switched on only once the user asks for them.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);
    auto* inspector = webkit_web_view_get_inspector(view_.get());
    // Connected once only, on first use. The handler matters when the user closes the inspector by
    // hand: it clears `inspector_shown_`, so the next toggle opens the inspector rather than
    // closing it again.
    if (!inspector_connected_) {
      g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer data) {
                         static_cast<WebKitGtkEngine*>(data)->inspector_shown_ = false;
                       }),
                       this);
      inspector_connected_ = true;
    }
    if (inspector_shown_) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
      inspector_shown_ = true;
    }
  }

  std::string committed_uri() const override { return committed_uri_; }

 private:
  GRef<WebKitWebsiteDataManager> make_data_manager() {
    // Both directories are needed. With only one of them set, nothing is kept on disk.
    if (!settings_.data_directory || !settings_.cache_directory) {
      return GRef<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    }
    GRef<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", settings_.data_directory->c_str(),
                     "base-cache-directory", settings_.cache_directory->c_str(), nullptr)));
    // Sessions outlive the program: the hosted app's sign-in is kept between runs.
    std::string cookies = *settings_.data_directory + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
  }

  // Takes over the caller's reference and drops it on return; the content manager holds its own.
  // No id is recorded, so these scripts stay for the engine's whole life.
  void add_fixed_script(WebKitUserScript* raw) {
    UserScript script(raw);
    webkit_user_content_manager_add_script(content_.get(), script.get());
  }

  void trust_certificate(const std::string& pem_file) {
    GError* error = nullptr;
    GRef<GTlsCertificate> certificate(g_tls_certificate_new_from_file(pem_file.c_str(), &error));
    // A file that cannot be read or parsed is passed over silently: no host gets the exception and
    // its certificates are checked as usual.
    if (!certificate) {
      g_clear_error(&error);
      return;
    }
    for (const auto& host : settings_.trusted_certificate_hosts) {
      webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate.get(), host.c_str());
    }
  }

  // The finish call is what collects the result, and the caller must free whichever of value or
  // error it hands out. `g_clear_error` does nothing when there was no error.
  static void ignore_result(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (auto* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      g_object_unref(value);
    }
    g_clear_error(&error);
  }

  static void ignore_function_result(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      g_object_unref(value);
    }
    g_clear_error(&error);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The path is matched exactly, leading slash included: a request for `/a.html` finds only the
    // key `/a.html`. The map's transparent comparison allows the lookup without building a string.
    auto asset = self->settings_.assets.find(path ? std::string_view(path) : std::string_view());
    if (asset == self->settings_.assets.end()) {
      GError* error = g_error_new(g_quark_from_static_string("dalmet-assets"), 404, "not found: %s", path);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The asset table lives as long as the engine; the stream reads it in place.
    GRef<GInputStream> stream(
        g_memory_input_stream_new_from_data(asset->second.data(), static_cast<gssize>(asset->second.size()), nullptr));
    // The type is the same for every asset, so each entry in the table is served as HTML whatever
    // its name.
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(asset->second.size()),
                                     "text/html; charset=utf-8");
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    // The result is null for a value JSON cannot express, such as `undefined`; the message then
    // carries a JSON null.
    GText json(jsc_value_to_json(value, 0));
    PageMessage message;
    // With exceptions off, text that fails to parse gives a discarded value instead of throwing
    // through WebKit's C code.
    message.value = nlohmann::json::parse(json ? json.get() : "null", nullptr, false);
    std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply), ReplyUnref{});
    GRef<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    // The reply may be sent long after this handler has returned, so the closure holds references
    // to both the reply and the script context; the context is needed to create the answer's
    // string value. `release` passes the reference on to the `shared_ptr` without changing the
    // count.
    message.reply = [held, context = std::shared_ptr<JSCContext>(context.release(), GObjectUnref{})](
                        util::Expected<std::string> answer) {
      if (answer) {
        GRef<JSCValue> text(jsc_value_new_string(context.get(), answer->c_str()));
        webkit_script_message_reply_return_value(held.get(), text.get());
      } else {
        webkit_script_message_reply_return_error_message(held.get(), answer.error().sentence.c_str());
      }
    };
    if (self->hooks_.message) self->hooks_.message(std::move(message));
    // TRUE tells WebKit that the message is handled here, even if the answer comes later.
    return TRUE;
  }

  // Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
  // Each path that returns TRUE must therefore have called use or ignore first.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The program has one window; pages never open others. What one would show is judged all the same,
        // so that a link meant for a new window still reaches the system's handler.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        // The hook's answer is dropped, since the new window has been refused already; the call is
        // made only for what the hook does with the address.
        if (self->hooks_.document) self->hooks_.document(uri ? uri : "");
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool proceed = !self->hooks_.navigation || self->hooks_.navigation(uri ? uri : "");
        if (proceed) webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // A navigation's action does not say which frame it is for; its response does, and it comes after
        // the last redirect and before anything of the document is shown or run.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for sub-frames and subresources are not put to the `document` hook.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (!uri) uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!self->hooks_.document || self->hooks_.document(uri ? uri : "")) return FALSE;
        // Refusing here makes WebKit report the load as interrupted by a policy change, an error
        // `on_load_failed` recognises and does not treat as the address being unreachable.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      default: return FALSE;
    }
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    if (!self->hooks_.permission) return FALSE;
    // One request can cover both devices but takes a single answer, so the two answers are
    // combined. A denied microphone settles it before the camera is even asked about.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      bool audio = webkit_user_media_permission_is_for_audio_device(media);
      bool video = webkit_user_media_permission_is_for_video_device(media);
      std::optional<PermissionAnswer> microphone;
      if (audio) microphone = self->hooks_.permission(PermissionKind::microphone);
      if (microphone == PermissionAnswer::deny) {
        webkit_permission_request_deny(request);
        return TRUE;
      }
      std::optional<PermissionAnswer> camera;
      if (video) camera = self->hooks_.permission(PermissionKind::camera);
      if (camera == PermissionAnswer::deny) {
        webkit_permission_request_deny(request);
        return TRUE;
      }
      // Only the devices requested count: audio alone with `allow` is granted. Microphone `allow`
      // with camera `ask` fails the test, so the whole request goes to the web view's own
      // handling.
      if ((!audio || microphone == PermissionAnswer::allow) && (!video || camera == PermissionAnswer::allow)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
      return FALSE;
    }
    switch (self->hooks_.permission(PermissionKind::other)) {
      case PermissionAnswer::allow: webkit_permission_request_allow(request); return TRUE;
      case PermissionAnswer::deny: webkit_permission_request_deny(request); return TRUE;
      case PermissionAnswer::ask: return FALSE;
    }
    return FALSE;
  }

  // Turns WebKit's load signals into hook calls, leaving out loads that are not the page's. When
  // an error page follows a failure, the failed load's finish is swallowed through `load_failed_`;
  // the error page's start then moves `error_page_next_` into `in_error_page_`, and its start,
  // commit and finish are swallowed in turn.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    const char* raw = webkit_web_view_get_uri(view);
    std::string uri = raw ? raw : "";
    LoadEvent mapped = LoadEvent::started;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        mapped = LoadEvent::started;
        self->load_failed_ = false;
        // The flag is used up by one load, so the load after the error page is reported normally
        // again.
        self->in_error_page_ = std::exchange(self->error_page_next_, false);
        if (self->in_error_page_) return;
        break;
      case WEBKIT_LOAD_REDIRECTED: return;  // the response decides on the address a redirect ends at
      case WEBKIT_LOAD_COMMITTED:
        mapped = LoadEvent::committed;
        // The engine's error page is no document of the address that failed: nothing it asks is granted.
        self->committed_uri_ = self->in_error_page_ ? "" : uri;
        if (self->in_error_page_) return;
        break;
      case WEBKIT_LOAD_FINISHED:
        mapped = LoadEvent::finished;
        // WebKit sends a finish after a failure too, so the flag is what separates it from a real
        // one. Each flag is cleared as it is read.
        if (std::exchange(self->load_failed_, false) || std::exchange(self->in_error_page_, false)) return;
        break;
    }
    if (self->hooks_.load) self->hooks_.load(mapped, uri);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    // Set before any return below, because cancelled and refused loads also end with a finish that
    // must not reach the `load` hook.
    self->load_failed_ = true;
    // A load stopped by a newer one or by a refused response is no failure of its address.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    // The `document` hook is asked first: if it refuses the address, `unreachable` is not called
    // for it. TRUE stops WebKit from showing its own error page.
    if (self->hooks_.document && !self->hooks_.document(failing_uri ? failing_uri : "")) {
      return TRUE;  // no error page: the window stays on the page it shows
    }
    if (self->hooks_.unreachable) {
      self->hooks_.unreachable(failing_uri ? failing_uri : "", error ? error->message : "unknown error");
      return TRUE;
    }
    // The engine loads its error page next, as a load of its own that is not the page's.
    self->error_page_next_ = true;
    return FALSE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<WebKitGtkEngine*>(data);
    // Nothing is saved behind the user's back; the cancel comes before a destination is chosen.
    webkit_download_cancel(download);
    // The request is still readable after the cancel, so the hook can be told which address was
    // refused.
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (self->hooks_.download_refused) self->hooks_.download_refused(uri ? uri : "");
  }

  // Members are destroyed in reverse order, so the view goes before the content manager and the
  // context, and `settings_` goes last. Asset streams read straight from `settings_.assets`, which
  // must not be changed or moved while they are in use.
  EngineSettings settings_;
  EngineHooks hooks_;
  GRef<WebKitWebContext> context_;
  GRef<WebKitUserContentManager> content_;
  GRef<WebKitWebView> view_;
  bool load_failed_ = false;  // a failed or abandoned load finishes without a page of its own
  // Set by `on_load_failed` when WebKit is left to show its error page, and taken by the next load
  // that starts.
  bool error_page_next_ = false;
  bool in_error_page_ = false;
  // Holds only scripts from `add_document_start_script`; the fixed ones from the settings are not
  // listed.
  std::map<ScriptId, UserScript> removable_;
  ScriptId next_script_id_ = 1;
  // Changes only at a commit, so during a load that is still pending it names the page being
  // shown, not the one requested.
  std::string committed_uri_;
  bool inspector_connected_ = false;
  bool inspector_shown_ = false;
};

}  // namespace

std::unique_ptr<WebEngine> make_webkitgtk_engine(EngineSettings settings, EngineHooks hooks) {
  return std::make_unique<WebKitGtkEngine>(std::move(settings), std::move(hooks));
}

}  // namespace platform
