/*
 * Puts a list of cookies into the web view's store and gives one answer for the whole list.
 * add_cookies starts an asynchronous request for each cookie, and on_added receives the results,
 * collects the refusals and calls done after the last one. The requests share one Batch, kept
 * alive by the records that point to it. A refused cookie does not stop the others.
 */
#include "platform/gtk_cookies.h"

#include <webkit2/webkit2.h>

#include <memory>

namespace platform {
namespace {

struct Batch {
  // Set to the full number of cookies before the first request starts, so an early answer cannot
  // bring it to zero too soon.
  std::size_t pending = 0;
  std::string failures;
  std::move_only_function<void(util::Expected<void>)> done;
};

struct Added {
  std::shared_ptr<Batch> batch;
  std::string name;
};

void on_added(GObject* manager, GAsyncResult* result, gpointer data) {
  // Takes back what add_cookies released, so the record is freed on either way out.
  std::unique_ptr<Added> added(static_cast<Added*>(data));
  GError* error = nullptr;
  if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error)) {
    auto& failures = added->batch->failures;
    if (!failures.empty()) failures += "; ";
    failures += "cookie " + added->name + ": " + (error ? error->message : "refused by the cookie store");
    g_clear_error(&error);
  }
  auto& batch = *added->batch;
  // With three cookies the count goes 2, 1, 0, and only the answer that reaches 0 goes on to call
  // done.
  if (--batch.pending > 0) return;
  if (batch.failures.empty()) batch.done({});
  else
    batch.done(util::fail(util::ErrorKind::io, batch.failures));
}

}  // namespace

void add_cookies(void* web_view, std::vector<WebCookie> cookies,
                 std::move_only_function<void(util::Expected<void>)> done) {
  // Without cookies no callback would run to call done, so the answer is given here.
  if (cookies.empty()) return done({});
  auto* data = webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(web_view));
  auto* manager = webkit_website_data_manager_get_cookie_manager(data);
  auto batch = std::make_shared<Batch>(Batch{cookies.size(), {}, std::move(done)});
  for (const auto& cookie : cookies) {
    // No expiry: a session cookie, as the browser handed it over.
    std::unique_ptr<SoupCookie, decltype(&soup_cookie_free)> soup(
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1),
        &soup_cookie_free);
    soup_cookie_set_secure(soup.get(), cookie.secure);
    soup_cookie_set_http_only(soup.get(), cookie.http_only);
    soup_cookie_set_same_site_policy(soup.get(), cookie.same_site == WebCookie::SameSite::strict
                                                     ? SOUP_SAME_SITE_POLICY_STRICT
                                                     : SOUP_SAME_SITE_POLICY_LAX);
    // The callback takes the ownership back.
    webkit_cookie_manager_add_cookie(manager, soup.get(), nullptr, &on_added,
                                     std::make_unique<Added>(Added{batch, cookie.name}).release());
  }
}

}  // namespace platform
