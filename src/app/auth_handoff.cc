/*
 * Supports a sign-in that takes place outside the window and is handed back to the program.
 * is_sign_in_navigation tells which navigations belong to it, generate_nonce and handoff_address
 * make the address that carries a port and a one-time text, and parse_payload accepts a form body
 * only if it brings that text back and all its cookies fit the app's host. PendingCookies then
 * keeps one accepted payload under a lock until it is taken. The checks refuse a payload as a
 * whole, so no part of a bad one is passed on.
 */
#include "app/auth_handoff.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include "app/build_settings.h"
#include "util/text.h"
#include "util/url.h"

namespace app::auth_handoff {
namespace {

// Has to stay a multiple of 3, because generate_nonce sizes its buffer for Base64 without padding.
// With 25 the buffer would have 34 characters while the encoder writes 36 and a NUL.
constexpr std::size_t kNonceBytes = 24;
// The limit for name and value together, in bytes: 4096 passes, 4097 does not.
constexpr std::size_t kCookieBytes = 4096;

bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

std::string_view without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

bool is_address_host(std::string_view host) {
  return host.starts_with('[') ||
         (!host.empty() && std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
}

// Reads the "cookies" field: one array whose elements are {"name": text, "value": text, ...} or
// [name, value]. A name or value given twice, or not as a string, refuses the whole list; other members
// are ignored, whatever they hold, except "httpOnly": true.
class CookieListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<HandoffCookie> cookies;

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool value) override { return scalar(value ? Kind::true_value : Kind::other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  bool binary(binary_t&) override { return false; }
  // The text is kept aside because scalar gets only the kind; scalar moves it into the cookie if
  // it belongs there.
  bool string(string_t& value) override {
    text_ = value;
    return scalar(Kind::text);
  }

  bool start_object(std::size_t) override {
    // Anything nested in an object element belongs to an ignored member and is only counted in and
    // out. Inside a pair, or as the whole text, an object fails the check below and ends the
    // parse.
    if (skipping_ > 0 || (depth_ == 2 && element_ == Element::object)) return enter_skipped();
    if (depth_ != 1) return false;
    depth_ = 2;
    element_ = Element::object;
    current_ = {};
    has_name_ = has_value_ = false;
    return true;
  }
  bool key(string_t& name) override {
    // Keys inside an ignored member are dropped. In {"x": {"name": "b"}, "name": "a"} the inner
    // "name" thus leaves key_ alone, and scalar ignores its value.
    if (skipping_ == 0) key_ = name;
    return true;
  }
  bool end_object() override {
    if (skipping_ > 0) return leave_skipped();
    // An element without a name or without a value refuses the list, not just itself.
    if (!has_name_ || !has_value_) return false;
    cookies.push_back(std::move(current_));
    depth_ = 1;
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipping_ > 0 || (depth_ == 2 && element_ == Element::object)) return enter_skipped();
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ != 1) return false;
    depth_ = 2;
    element_ = Element::pair;
    current_ = {};
    strings_in_pair_ = 0;
    return true;
  }
  bool end_array() override {
    if (skipping_ > 0) return leave_skipped();
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    // Catches pairs that are too short; a third string is already refused in scalar. Arrays within
    // an object element do not get here, as they were counted as skipped.
    if (strings_in_pair_ != 2) return false;
    cookies.push_back(std::move(current_));
    depth_ = 1;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { text, true_value, other };
  enum class Element { object, pair };

  bool enter_skipped() {
    ++skipping_;
    return true;
  }
  bool leave_skipped() {
    --skipping_;
    return true;
  }

  // Each simple value ends up here, and returning false stops the parser. In a pair the position
  // decides between name and value; in an object the last key does.
  bool scalar(Kind kind) {
    if (skipping_ > 0) return true;
    if (depth_ != 2) return false;  // a bare value as the whole text or as an element
    if (element_ == Element::pair) {
      if (kind != Kind::text || strings_in_pair_ >= 2) return false;
      (strings_in_pair_++ == 0 ? current_.name : current_.value) = std::move(text_);
      return true;
    }
    if (key_ == "name" || key_ == "value") {
      bool& seen = key_ == "name" ? has_name_ : has_value_;
      if (seen || kind != Kind::text) return false;
      seen = true;
      (key_ == "name" ? current_.name : current_.value) = std::move(text_);
    } else if (key_ == "httpOnly") {
      // Any value other than true, a text such as "true" included, reads as false and does not
      // refuse the cookie.
      current_.http_only = kind == Kind::true_value;
    }
    return true;
  }

  int depth_ = 0;     // 0 outside, 1 in the list, 2 in an element
  int skipping_ = 0;  // nesting inside a member that is ignored
  Element element_ = Element::object;
  HandoffCookie current_;
  bool has_name_ = false;
  bool has_value_ = false;
  int strings_in_pair_ = 0;
  std::string key_;
  std::string text_;
};

std::optional<std::vector<HandoffCookie>> read_cookie_list(const std::string& text) {
  CookieListReader reader;
  // The last argument makes the parser refuse text after the list. The result is false for
  // malformed JSON and also when a callback of the reader returned false.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return std::move(reader.cookies);
}

// If a name occurs more than once, the first one counts. The pointer leads into `pairs` and is
// valid only as long as that vector is.
const std::string* first(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  auto it = std::ranges::find_if(pairs, [name](const auto& pair) { return pair.first == name; });
  return it == pairs.end() ? nullptr : &it->second;
}

}  // namespace

ProviderHosts provider_hosts() {
  return {DALMET_SIGN_IN_API_HOST, DALMET_SIGN_IN_PAGE_PREFIX, DALMET_SIGN_IN_SECOND_PREFIX};
}

// Being set is what counts: an empty value or "0" turns it on too.
bool browser_sign_in_asked() { return std::getenv("DALMET_DESKTOP_BROWSER_SIGN_IN") != nullptr; }

bool is_sign_in_navigation(std::string_view page, std::string_view app, const std::vector<std::string>& auth_origins) {
  return is_sign_in_navigation(page, app, auth_origins, browser_sign_in_asked(), provider_hosts());
}

// The order decides. The app's own origin is ruled out first, even if it is listed in
// auth_origins. Next, a local page of a local app is ruled out unless the browser sign-in was
// asked for. Only then do the listed origins and the provider's hosts count.
bool is_sign_in_navigation(std::string_view page_text, std::string_view app_text,
                           const std::vector<std::string>& auth_origins, bool browser_sign_in_set,
                           const ProviderHosts& provider) {
  auto page = util::parse_url(page_text);
  auto app = util::parse_url(app_text);
  if (!page || !app) return false;
  auto page_origin = util::origin_of(*page);
  auto app_origin = util::origin_of(*app);
  if (page_origin && app_origin && *page_origin == *app_origin) return false;
  if (!browser_sign_in_set && loopback_host(app->host) && loopback_host(page->host)) return false;
  if (page_origin && std::ranges::find(auth_origins, util::origin_text(*page_origin)) != auth_origins.end())
    return true;
  const std::string& host = page->host;
  // An empty prefix would match every host, so both prefixes must hold text.
  return host == provider.api_host || host.starts_with(provider.page_prefix) ||
         host.starts_with(provider.second_page_prefix);
}

bool is_local_app_address(std::string_view app_url) {
  std::string_view head = app_url.substr(0, 16);
  return head == "http://localhost" || head == "http://127.0.0.1";
}

std::string signed_in_address(std::string_view app_url) {
  return std::string(without_trailing_slashes(app_url)) + "/desktop/signed-in";
}

util::Expected<std::string> handoff_address(std::string_view app_url, std::uint16_t port, std::string_view nonce) {
  auto url = util::parse_url(std::string(without_trailing_slashes(app_url)) + "/desktop/handoff");
  if (!url) return std::unexpected(url.error());
  std::string address = std::string(util::without_query(url->href));
  std::string query = url->query.value_or("");
  // A query already in the address stays in front: "a=1" becomes "a=1&port=5000&nonce=..." and the
  // fragment, if there is one, goes back on at the end.
  if (!query.empty()) query += "&";
  query += "port=" + std::to_string(port) + "&nonce=" + util::form_encode(nonce);
  address += "?" + query;
  if (url->fragment) address += "#" + *url->fragment;
  return address;
}

std::string generate_nonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  // The array starts as zeros, so going on after a failure would give a predictable nonce; hence
  // the exception.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  // 24 bytes make 32 characters of Base64, and EVP_EncodeBlock adds a NUL that the 33rd place
  // holds. The resize below cuts it off again.
  std::string text(4 * kNonceBytes / 3 + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  // '+' and '/' have meanings of their own in queries and paths ('+' reads as a space in a form),
  // so the URL-safe letters replace them.
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/')
      c = '_';
  }
  std::erase(text, '=');
  return text;
}

bool same_nonce(std::string_view given, std::string_view expected) {
  // An empty expected nonce matches nothing; otherwise a missing one would accept an empty text.
  // The lengths must agree before the comparison, which takes the same time wherever the texts
  // differ.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Accepts the host itself or a parent domain of it, in any letter case and with or without a
// leading dot. For the host "a.b.com", "b.com" passes; ".com" fits the ending too but is a public
// suffix and is refused. An empty domain passes if there is a host.
bool cookie_domain_allowed(std::string_view domain, std::string_view app_host) {
  if (domain.empty()) return !app_host.empty();
  std::string wanted = util::to_lower(domain.starts_with('.') ? domain.substr(1) : domain);
  std::string host = util::to_lower(app_host);
  if (wanted.empty() || host.empty()) return false;
  if (wanted == host) return true;
  // The added dot keeps the match on whole labels: "b.com" fits "a.b.com" but not "ab.com".
  if (is_address_host(host) || !host.ends_with("." + wanted)) return false;
  return soup_tld_domain_is_public_suffix(wanted.c_str()) == FALSE;
}

bool cookie_name_allowed(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && kSeparators.find(c) == std::string_view::npos;
  });
}

bool cookie_value_allowed(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast and fail the
    // test below, which would refuse UTF-8 text. A ';' is barred because it would end the value
    // and begin an attribute. An empty value passes.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == ';';
  });
}

std::optional<HandoffPayload> parse_payload(std::string_view body, std::string_view expected_nonce,
                                            std::string_view app_host) {
  auto pairs = util::parse_form(util::to_valid_utf8(body));
  const std::string* nonce = first(pairs, "nonce");
  // The nonce is checked before any other field, so a body without the right one is refused
  // whatever else it holds.
  if (!nonce || !same_nonce(*nonce, expected_nonce)) return std::nullopt;
  const std::string* domain = first(pairs, "domain");
  const std::string* cookies = first(pairs, "cookies");
  const std::string* same_site = first(pairs, "sameSite");
  // The domain must be given but may be empty, whereas "secure" may be missing and then reads as
  // false.
  if (!domain || !cookies || !same_site) return std::nullopt;
  const std::string* secure = first(pairs, "secure");
  if (*same_site != "strict" && *same_site != "lax") return std::nullopt;
  auto list = read_cookie_list(*cookies);
  if (!list || list->empty()) return std::nullopt;
  if (!cookie_domain_allowed(*domain, app_host)) return std::nullopt;
  for (const auto& cookie : *list) {
    if (!cookie_name_allowed(cookie.name) || !cookie_value_allowed(cookie.value) ||
        cookie.name.size() + cookie.value.size() > kCookieBytes) {
      return std::nullopt;
    }
  }
  return HandoffPayload{*domain, *same_site, std::move(*list), secure && *secure == "true"};
}

void PendingCookies::store(HandoffPayload payload) {
  util::Lock lock(mutex_);
  // A payload that has not been taken yet is replaced, not queued.
  payload_ = std::move(payload);
}

std::optional<HandoffPayload> PendingCookies::take() {
  util::Lock lock(mutex_);
  // The exchange leaves the store empty, so a payload is handed out once. Just moving it out would
  // leave the optional engaged, and a second call would return an emptied payload.
  return std::exchange(payload_, std::nullopt);
}

nlohmann::ordered_json SignInResult::to_json() const {
  // A missing reason is written as null, so the key is always there.
  return {{"ok", ok}, {"reason", reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace app::auth_handoff
