/*
 * Table tests for the rules that decide where a page goes: which addresses stay in the main
 * window, leave it or are refused, and which count as part of signing in. Each table row is a full
 * set of inputs with the expected answer, so a new rule is covered by adding a row. The sign-in
 * cases call another module's function directly, with texts instead of parsed addresses.
 */
#include "app/navigation.h"

#include <gtest/gtest.h>

#include "app/auth_handoff.h"
#include "util/url.h"

namespace app {
namespace {

// A text that does not parse fails the running test and yields an empty Url, so the remaining rows
// are still checked.
util::Url url(const std::string& text) {
  auto parsed = util::parse_url(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(util::Url{});
}

TEST(Destination, FollowsTheChannelsRules) {
  using navigation::Destination;
  navigation::AppHosts hosts{{"https", "dalmet.app", 443}, {"dev.dalmet.app", "preview.dalmet.app"}};
  struct Case {
    bool stable;
    const char* app;
    const char* page;
    Destination expected;
  };
  // Port 443 written out equals the https default, so that page stays; 8443 makes another origin
  // and goes Outside even when stable is false.
  const Case cases[] = {
      {true, "https://dalmet.app", "dalmet://localhost/sign-in.html", Destination::App},
      {true, "https://dalmet.app", "dalmet://elsewhere/sign-in.html", Destination::Blocked},
      {true, "https://dalmet.app", "about:blank", Destination::App},
      {true, "https://dalmet.app", "about:srcdoc", Destination::Blocked},
      {true, "https://dalmet.app", "https://dalmet.app/chat/1?x=1", Destination::App},
      {true, "https://dalmet.app", "https://dalmet.app:443/", Destination::App},
      {false, "https://dalmet.app", "https://dalmet.app:8443/", Destination::Outside},
      {true, "https://dalmet.app", "https://sub.dalmet.app/", Destination::Outside},
      {true, "https://dalmet.app", "http://dalmet.app/", Destination::Outside},
      {true, "https://dalmet.app", "https://dev.dalmet.app/", Destination::Outside},
      {false, "https://dalmet.app", "https://dev.dalmet.app/", Destination::App},
      {false, "https://dalmet.app", "https://preview.dalmet.app/", Destination::App},
      {true, "http://localhost:3000", "http://localhost:3000/chat", Destination::App},
      {true, "http://localhost:3000", "http://localhost:4000/", Destination::Outside},
      {false, "http://localhost:3000", "http://localhost:4000/", Destination::App},
      {true, "https://dalmet.app", "mailto:someone@example.com", Destination::Outside},
      {true, "https://dalmet.app", "data:text/html,hi", Destination::Blocked},
      {true, "https://dalmet.app", "file:///etc/passwd", Destination::Blocked},
  };
  // The streamed text names the page, channel and app, since a failure inside the loop would
  // otherwise not say which row it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(navigation::destination(c.stable, hosts, url(c.app), url(c.page)), c.expected)
        << c.page << " (stable " << c.stable << ", app " << c.app << ")";
  }
}

TEST(SignInNavigation, RecognisesTheProvidersPages) {
  // The rows below expect the first text to match as a whole host, and the other two as the
  // beginning of a host, whatever follows.
  auth_handoff::ProviderHosts provider{"api.provider.example", "auth.", "login."};
  std::vector<std::string> origins = {"https://sso.example", "https://idp.example:8443"};
  struct Case {
    const char* page;
    const char* app;
    bool browser_sign_in;
    bool expected;
  };
  const Case cases[] = {
      {"https://api.provider.example/authorize?x", "https://dalmet.app", false, true},
      {"https://auth.anything.example/", "https://dalmet.app", false, true},
      {"https://login.dalmet.example/", "https://dalmet.app", false, true},
      {"https://sso.example/start", "https://dalmet.app", false, true},
      {"https://idp.example:8443/", "https://dalmet.app", false, true},
      {"https://idp.example/", "https://dalmet.app", false, false},
      {"https://dalmet.app/chat", "https://dalmet.app", false, false},
      {"https://other.example/", "https://dalmet.app", false, false},
      {"not an address", "https://dalmet.app", false, false},
      // A locally served app keeps its own sign-in in the window unless the browser sign-in is asked for.
      {"http://127.0.0.1:4000/", "http://localhost:3000", false, false},
      {"http://auth.localhost/", "http://localhost:3000", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_handoff::is_sign_in_navigation(c.page, c.app, origins, c.browser_sign_in, provider), c.expected)
        << c.page;
  }
  // The origin is listed in both of these calls and only the browser sign-in flag changes, so the
  // flag alone turns the answer from false to true.
  std::vector<std::string> loopback = {"http://127.0.0.1:4000"};
  EXPECT_FALSE(auth_handoff::is_sign_in_navigation("http://127.0.0.1:4000/", "http://localhost:3000", loopback, false,
                                                   provider));
  EXPECT_TRUE(
      auth_handoff::is_sign_in_navigation("http://127.0.0.1:4000/", "http://localhost:3000", loopback, true, provider));
  // Auth origins are compared as exact texts.
  EXPECT_FALSE(auth_handoff::is_sign_in_navigation("https://sso.example/", "https://dalmet.app",
                                                   {"https://sso.example/", "HTTPS://SSO.EXAMPLE"}, false, provider));
}

}  // namespace
}  // namespace app
