/*
 * Checks the sign-in hand-off by calling its functions directly, with no socket or browser. Form
 * bodies are built as text by small helpers, then given either to the parser alone or, through a
 * fixture, to the request handler with a slot that can pass on one session. Most tests walk a
 * table of cases, and the failure message names the case. A few depend on order: a successful post
 * empties the slot, so refusals are checked before it.
 */
#include "app/auth_handoff.h"

#include <gtest/gtest.h>

#include <set>

#include "app/auth_handoff_listener.h"
#include "util/url.h"

namespace app::auth_handoff {
namespace {

// 32 characters, the length generate_nonce() produces, and made only of letters and digits, so
// encoding it in a form or an address leaves it unchanged.
constexpr std::string_view kNonce = "abcdefghijklmnopqrstuvwxyz012345";
// Three labels, so the tables can try the host itself, its parent example.com, which is allowed,
// and the bare suffix com, which is not.
constexpr std::string_view kHost = "app.example.com";

// A form body from its pairs, each name and value encoded as a browser would.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // Pairs keep the order they are given in and names may repeat, which the cases about a first and
  // a second nonce need.
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += util::form_encode(name) + "=" + util::form_encode(value);
  }
  return body;
}

// The smallest form that is accepted. It leaves out "secure", so a test can append its own
// "&secure=..." and have that be the first one in the body.
std::string valid_form(std::string_view cookies = R"([{"name":"session","value":"s3cr3t"}])") {
  return form({{"nonce", kNonce}, {"domain", kHost}, {"cookies", cookies}, {"sameSite", "lax"}});
}

TEST(HandoffForm, AcceptsTheFormAndReadsEveryField) {
  // One cookie is an object and the other a name and value pair in an array, as both spellings are
  // accepted. The domain is a parent of the host with a leading dot, and the unknown field must
  // not cause a refusal.
  auto payload = parse_payload(form({{"nonce", kNonce},
                                     {"domain", ".example.com"},
                                     {"sameSite", "strict"},
                                     {"secure", "true"},
                                     {"unknown", "x"},
                                     {"cookies", R"([{"name":"a","value":"1","httpOnly":true},["b","2 3"]])"}}),
                               kNonce, kHost);
  // Must be ASSERT: the lines below dereference the payload, which is undefined when it is empty.
  ASSERT_TRUE(payload);
  // The leading dot is kept as posted; it is passed over only when the domain is matched against
  // the host.
  EXPECT_EQ(payload->domain, ".example.com");
  EXPECT_EQ(payload->same_site, "strict");
  EXPECT_TRUE(payload->secure);
  ASSERT_EQ(payload->cookies.size(), 2u);
  EXPECT_EQ(payload->cookies[0].name, "a");
  EXPECT_EQ(payload->cookies[0].value, "1");
  EXPECT_TRUE(payload->cookies[0].http_only);
  EXPECT_EQ(payload->cookies[1].name, "b");
  EXPECT_EQ(payload->cookies[1].value, "2 3");
  // The array spelling has no place for the flag, so it stays at its default of false.
  EXPECT_FALSE(payload->cookies[1].http_only);
}

TEST(HandoffForm, RefusesWhatTheRulesRefuse) {
  // Same length as the real nonce and one letter apart, so the case shows that the bytes are
  // compared exactly and not just the length.
  std::string upper(kNonce);
  upper[0] = 'A';
  const std::string cookie = R"([{"name":"s","value":"v"}])";
  struct Case {
    const char* why;
    std::string body;
  };
  // Each body departs from an accepted form in one respect, so a refusal can be put down to that
  // rule. "p.example.com" is a plain text ending of "app.example.com" but does not start at a
  // label. The line break is written as a JSON escape in a raw string, so the value has to be
  // checked after decoding. In the last case the value alone is exactly 4096 bytes; with its
  // one-byte name the cookie comes to 4097, which shows that the name counts too.
  const Case cases[] = {
      {"no nonce", form({{"domain", kHost}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"empty nonce", form({{"nonce", ""}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"nonce in another case", form({{"nonce", upper}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"shortened nonce",
       form({{"nonce", kNonce.substr(1)}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"first nonce wrong, second right",
       form({{"nonce", "x"}, {"nonce", kNonce}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"no domain", form({{"nonce", kNonce}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"no cookies", form({{"nonce", kNonce}, {"domain", kHost}, {"sameSite", "lax"}})},
      {"no sameSite", form({{"nonce", kNonce}, {"domain", kHost}, {"cookies", cookie}})},
      {"sameSite in capitals", form({{"nonce", kNonce}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "Lax"}})},
      {"sameSite none", form({{"nonce", kNonce}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "none"}})},
      {"sameSite empty", form({{"nonce", kNonce}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", ""}})},
      {"field name in another case",
       form({{"Nonce", kNonce}, {"domain", kHost}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"empty cookie list", valid_form("[]")},
      {"cookie without value", valid_form(R"([{"name":"s"}])")},
      {"number as value", valid_form(R"([{"name":"s","value":1}])")},
      {"object as name", valid_form(R"([{"name":{"a":"b"},"value":"v"}])")},
      {"name given twice", valid_form(R"([{"name":"s","name":"t","value":"v"}])")},
      {"text after the list", valid_form(R"([{"name":"s","value":"v"}] x)")},
      {"element that is neither object nor array", valid_form(R"(["s"])")},
      {"pair of three strings", valid_form(R"([["s","v","w"]])")},
      {"pair with a number", valid_form(R"([["s",1]])")},
      {"not a list", valid_form(R"({"name":"s","value":"v"})")},
      {"not JSON", valid_form("session=v")},
      // What the web view must never be handed: cookies for other sites, and names or values that
      // would change what the cookie store reads.
      {"foreign domain",
       form({{"nonce", kNonce}, {"domain", "evil.example.org"}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"domain that merely ends alike",
       form({{"nonce", kNonce}, {"domain", "p.example.com"}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"public suffix", form({{"nonce", kNonce}, {"domain", "com"}, {"cookies", cookie}, {"sameSite", "lax"}})},
      {"name with a semicolon", valid_form(R"([{"name":"a;b","value":"v"}])")},
      {"name with a space", valid_form(R"([{"name":"a b","value":"v"}])")},
      {"empty name", valid_form(R"([{"name":"","value":"v"}])")},
      {"value with a semicolon", valid_form(R"([{"name":"s","value":"v; Domain=evil.example.org"}])")},
      {"value with a line break", valid_form(R"([{"name":"s","value":"v\nSet-Cookie: x=y"}])")},
      {"cookie over 4096 bytes", valid_form(R"([{"name":"s","value":")" + std::string(4096, 'v') + R"("}])")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_payload(c.body, kNonce, kHost)) << c.why;
}

TEST(HandoffForm, ReadsFieldsAsTheFormRulesSay) {
  struct Case {
    const char* why;
    std::string body;
    bool secure;
    std::string value;
  };
  // The cookie list with a value written as the body carries it, escapes and all.
  auto with_value = [](std::string_view raw) {
    // Only the JSON around the value is encoded; the value goes in raw. Passing it through
    // form_encode would turn "+" into an escape, and the cases could no longer tell a plus from an
    // escaped plus.
    return "nonce=" + std::string(kNonce) +
           "&domain=app.example.com&sameSite=lax&cookies=" + util::form_encode(R"([{"name":"s","value":")") +
           std::string(raw) + util::form_encode(R"("}])");
  };
  const Case cases[] = {
      {"secure absent", valid_form(), false, "s3cr3t"},
      {"secure empty", valid_form() + "&secure=", false, "s3cr3t"},
      {"secure in capitals", valid_form() + "&secure=TRUE", false, "s3cr3t"},
      {"secure as a digit", valid_form() + "&secure=1", false, "s3cr3t"},
      {"first secure counts", valid_form() + "&secure=true&secure=no", true, "s3cr3t"},
      {"plus is a space", with_value("a+b"), false, "a b"},
      {"escaped plus is a plus", with_value("a%2Bb"), false, "a+b"},
      {"invalid UTF-8 in another field", valid_form() + "&note=%FF%FE", false, "s3cr3t"},
      {"empty pairs skipped", "&&" + valid_form() + "&&", false, "s3cr3t"},
      {"extra member, even nested", valid_form(R"([{"name":"s","value":"v","extra":{"a":[1,{"name":2}]}}])"), false,
       "v"},
      {"white space around the list", valid_form(" \n[{\"name\":\"s\",\"value\":\"v\"}]\t"), false, "v"},
      {"escapes decoded", valid_form(R"([{"name":"s","value":"\u0041\/"}])"), false, "A/"},
  };
  for (const auto& c : cases) {
    auto payload = parse_payload(c.body, kNonce, kHost);
    // Ends the test at the first form refused, since the checks below read through the payload.
    ASSERT_TRUE(payload) << c.why;
    EXPECT_EQ(payload->secure, c.secure) << c.why;
    EXPECT_EQ(payload->cookies.at(0).value, c.value) << c.why;
  }
}

TEST(HandoffForm, CookieDomainsMatchTheAppHostOnly) {
  struct Case {
    std::string_view domain, host;
    bool allowed;
  };
  // A parent matches only at a label boundary, so "example.com" passes for app.example.com while
  // "pp.example.com" does not. "co.uk" shows that a public suffix may have two labels, so counting
  // dots would not be enough. "0.0.1" fails because an address has no parent domains. With an
  // empty host, a named domain is refused.
  const Case cases[] = {
      {"", "app.example.com", true},  // the app's host alone
      {"app.example.com", "app.example.com", true},
      {"APP.Example.com", "app.example.com", true},
      {".app.example.com", "app.example.com", true},
      {"example.com", "app.example.com", true},
      {".example.com", "app.example.com", true},
      {"other.example.com", "app.example.com", false},
      {"pp.example.com", "app.example.com", false},
      {"com", "app.example.com", false},
      {"co.uk", "app.example.co.uk", false},
      {".", "app.example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},
      {"localhost", "localhost", true},
      {"example.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_domain_allowed(c.domain, c.host), c.allowed) << c.domain << " for " << c.host;
  }
}

TEST(HandoffNonce, IsFreshUrlSafeAndThirtyTwoCharacters) {
  // Gathers the distinct nonces: a repeat would leave the set smaller than the 64 draws. With 24
  // random bytes each, a chance repeat is not a practical concern.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto nonce = generate_nonce();
    // 24 bytes are 192 bits, and base64 carries 6 bits a character: 192 / 6 = 32, with no padding
    // needed.
    ASSERT_EQ(nonce.size(), 32u);
    // The cast matters because std::isalnum is undefined for a negative char.
    for (char c : nonce) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(same_nonce(kNonce, kNonce));
  // Two empty texts do not count as the same, so an empty expected nonce cannot be matched by an
  // empty one in a form.
  EXPECT_FALSE(same_nonce("", ""));
}

TEST(HandoffAddresses, JoinTheAppAddressWithOneSlash) {
  for (std::string app : {"https://app.example.com", "https://app.example.com/", "https://app.example.com///"}) {
    EXPECT_EQ(signed_in_address(app), "https://app.example.com/desktop/signed-in") << app;
    // The nonce appears in the query exactly as given, after the port in decimal.
    EXPECT_EQ(handoff_address(app, 8976, kNonce).value(),
              "https://app.example.com/desktop/handoff?port=8976&nonce=" + std::string(kNonce))
        << app;
  }
  // A path in the app address is kept; only the slashes at its end are dropped before the page's
  // path is added.
  EXPECT_EQ(signed_in_address("https://example.com/team/"), "https://example.com/team/desktop/signed-in");
  EXPECT_FALSE(handoff_address("not an address", 8976, kNonce));
}

TEST(HandoffAddresses, LocalAppAddressesByTheirFirstSixteenBytes) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},       {"http://localhost:3000/app", true},
      {"http://127.0.0.1:8080", true},  {"http://localhostile.example", true},
      {"http://localhos", false},       {"https://localhost:3000", false},
      {"HTTP://localhost:3000", false}, {"http://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_app_address(c.url), c.local) << c.url;
}

TEST(SignInResultJson, AlwaysHasBothMembersInOrder) {
  // Compared as text, because comparing parsed JSON would miss a change in member order. On
  // success "reason" is still written, as null.
  EXPECT_EQ(SignInResult::signed_in().to_json().dump(), R"({"ok":true,"reason":null})");
  EXPECT_EQ(SignInResult::failed(std::string(kNoSession)).to_json().dump(),
            R"({"ok":false,"reason":"Dalmet did not receive a session from the browser."})");
}

// Each test gets a new fixture, and so an open slot that has handed nothing over. The receiver
// stays in the channel for the whole test, though no test reads from it; what happened is judged
// by the answer and by whether the slot is open.
class HandoffRequestTest : public ::testing::Test {
 protected:
  // Must be declared before the slot: members are initialised in declaration order, and the slot
  // takes its sender out of this pair.
  std::pair<platform::OneShot<HandoffPayload>::Sender, platform::OneShot<HandoffPayload>::Receiver> channel =
      platform::OneShot<HandoffPayload>::make();
  HandoffSlot slot{std::move(channel.first)};
  AttemptFacts facts{std::string(kNonce), "https://app.example.com/desktop/signed-in", std::string(kHost)};

  // Passing std::nullopt as the body stands for one that could not be read to its end, which
  // differs from an empty body.
  HandoffAnswer post(std::string target, std::optional<std::string> body, std::string method = "POST") {
    return handle_request({std::move(method), std::move(target), std::move(body)}, facts, slot);
  }
};

TEST_F(HandoffRequestTest, AnswersOnlyAPostToTheHandoffPath) {
  struct Case {
    std::string method, target;
    unsigned status;
  };
  // The method and path must match exactly, including case and the absence of a trailing slash.
  const Case cases[] = {
      {"GET", "/handoff", 404},  {"OPTIONS", "/handoff", 404}, {"POST", "/handoff/", 404},
      {"POST", "/Handoff", 404}, {"POST", "/", 404},           {"post", "/handoff", 404},
  };
  for (const auto& c : cases) {
    // The form is valid in every case, so the 404 can only come from the method or the path.
    auto answer = post(c.target, valid_form(), c.method);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(answer.body.empty());
  }
  // None of the requests above reached the slot, so the same nonce still works in the next line,
  // where the query is ignored when the path is compared.
  EXPECT_TRUE(slot.is_open());
  EXPECT_EQ(post("/handoff?from=page", valid_form()).status, 303u);
}

TEST_F(HandoffRequestTest, BodyLimitIsInclusive) {
  // The padding goes into a field the parser does not know, so the form stays valid at any length
  // and only its size decides.
  std::string padded = valid_form() + "&pad=";
  std::string exact = padded + std::string(kBodyLimit - padded.size(), 'x');
  ASSERT_EQ(exact.size(), kBodyLimit);
  // The two refusals have to come before the accepted post: once the slot is empty, a 400 would no
  // longer show that the size or the missing body was the cause.
  EXPECT_EQ(post("/handoff", exact + "x").status, 400u);
  EXPECT_EQ(post("/handoff", std::nullopt).status, 400u);  // the body could not be read whole
  EXPECT_TRUE(slot.is_open());
  EXPECT_EQ(post("/handoff", exact).status, 303u);
}

TEST_F(HandoffRequestTest, HandsTheSessionOverOnceAfterRefusals) {
  // A nonce of the right length with the wrong content; the rest of the form is valid.
  std::string wrong = form({{"nonce", std::string(32, 'x')},
                            {"domain", kHost},
                            {"cookies", R"([{"name":"s","value":"v"}])"},
                            {"sameSite", "lax"}});
  EXPECT_EQ(post("/handoff", wrong).status, 400u);
  // A refused form returns before the slot is touched, so a wrong guess does not use up the
  // attempt.
  EXPECT_TRUE(slot.is_open());

  auto done = post("/handoff", valid_form());
  EXPECT_EQ(done.status, 303u);
  EXPECT_EQ(done.location, "https://app.example.com/desktop/signed-in");
  EXPECT_EQ(done.content_type, "text/html; charset=utf-8");
  // Pins the confirmation page's length in bytes, so an edit to its text that changes the length
  // must change this number too.
  EXPECT_EQ(done.body.size(), 450u);
  EXPECT_TRUE(done.body.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(done.body.ends_with("<p>You can close this tab and return to Dalmet.</p></main></body></html>"));
  // The slot gives up its sender on the first success, which is what refuses the second post
  // below, although its form is valid.
  EXPECT_FALSE(slot.is_open());

  // The same nonce a second time is a replay: refused, and nothing more is handed over.
  EXPECT_EQ(post("/handoff", valid_form(R"([{"name":"other","value":"x"}])")).status, 400u);
}

}  // namespace
}  // namespace app::auth_handoff
