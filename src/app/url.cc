/*
 * Splits an address into the parts that the rules compare and derives its origin from them. A
 * scheme has an origin here exactly when default_port knows a port for it, so that one table
 * decides which schemes need a host, which ports are dropped and which addresses stay opaque.
 * Parsing drops a default port, origin_of puts it back, and origin_text leaves it out again.
 */
#include "app/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>

#include <boost/url/parse.hpp>

namespace app {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool has_tuple_origin(std::string_view scheme) { return default_port(scheme).has_value(); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned parameter matters: tolower is undefined for negative char values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string unicode_host(const std::string& host) {
  if (host.find("xn--") == std::string::npos) return host;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_DEFAULT, &status), &uidna_close);
  if (U_FAILURE(status)) return host;
  std::array<char, 512> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToUnicodeUTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports bad labels in info.errors and not in the status, so both are tested; on either,
  // the encoded host is returned as it came. A name too long for the buffer fails through the
  // status.
  if (U_FAILURE(status) || info.errors != 0) return host;
  return std::string(out.data(), static_cast<size_t>(length));
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    if (text.find(':') == std::string_view::npos) return std::unexpected("relative URL without a base");
    return std::unexpected(parsed.error().message());
  }
  const auto& view = *parsed;
  Url url;
  url.text = std::string(text);
  url.scheme = lower(view.scheme());
  url.host = view.host_type() == boost::urls::host_type::name ? lower(view.encoded_host())
                                                               : std::string(view.encoded_host());
  url.path = std::string(view.encoded_path());
  url.has_query = view.has_query();
  // A colon with nothing after it counts as no port.
  if (view.has_port() && !view.port().empty()) {
    auto digits = view.port();
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return std::unexpected("invalid port number");
    }
    // For a scheme without a default the optional is empty and differs from every number, so the
    // port is kept. Port 443 is dropped for https but kept for http.
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  // Addresses such as "data:text/html,hello" have no host and still pass, since their scheme has
  // no origin.
  if (has_tuple_origin(url.scheme) && url.host.empty()) return std::unexpected("empty host");
  return url;
}

std::optional<Origin> origin_of(const Url& url) {
  if (url.scheme == "blob") {
    auto inner = parse_url(url.path);
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
    return origin_of(*inner);
  }
  auto fallback = default_port(url.scheme);
  if (!fallback) return std::nullopt;
  return Origin{url.scheme, url.host, url.port.value_or(*fallback)};
}

std::string origin_text(const Origin& origin) {
  std::string text = origin.scheme + "://" + unicode_host(origin.host);
  if (default_port(origin.scheme) != origin.port) text += ":" + std::to_string(origin.port);
  return text;
}

std::string_view without_query(std::string_view address) {
  // With neither mark present, find_first_of gives npos and the whole address is returned. The
  // result points into the caller's text and must not outlive it.
  return address.substr(0, address.find_first_of("?#"));
}

}  // namespace app
