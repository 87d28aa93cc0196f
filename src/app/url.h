// Addresses and origins as the main window's rules compare them: a parsed address with its scheme and
// host in lower case and a port equal to the scheme's default dropped, and the origin triple of the web
// (scheme, host, port) for the schemes that have one; every other address has an opaque origin.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct Url {
  std::string text;     // as given
  std::string scheme;   // lower case
  std::string host;     // lower case for domain names; empty when the address has none
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::string path;
  bool has_query = false;
};

// Fails with the parser's description of what is wrong.
std::expected<Url, std::string> parse_url(std::string_view text);

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the scheme's default when the address names none
  bool operator==(const Origin&) const = default;
};

// None is an opaque origin, equal to no other.
std::optional<Origin> origin_of(const Url& url);

// scheme "://" host, and ":" port when the port is not the scheme's default; the host in its Unicode form.
std::string origin_text(const Origin& origin);

// The address without its query and fragment, for log lines.
std::string_view without_query(std::string_view address);

}  // namespace app
