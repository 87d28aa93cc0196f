// Addresses and origins as browsers read them: a parser for absolute addresses that follows the web's
// URL rules as far as the window's rules look (scheme, host, port, path, query, fragment, and the
// serialized address), and the origin triple of the web (scheme, host, port) for the schemes that have
// one; every other address has an opaque origin. Relative addresses are not read: there is no base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util {

struct Url {
  std::string text;    // as given
  std::string href;    // as serialized after parsing
  std::string scheme;  // lower case
  // Domains in lower-case ASCII (punycode), IPv4 addresses in dotted decimal, IPv6 addresses in
  // brackets; the host of other schemes as written; empty when the address has none.
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::string path;                   // "/a/b" or, for addresses like "mailto:x" or "about:blank", "x" and "blank"
  std::optional<std::string> query;   // without its "?"
  std::optional<std::string> fragment;
};

// Fails (invalid_argument) with the parser's description of what is wrong.
Expected<Url> parse_url(std::string_view text);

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

// The same with the host as the address carries it (ASCII): the form a page's `location.origin` takes.
std::string serialize_origin(const Origin& origin);

// The address without its query and fragment, for log lines.
std::string_view without_query(std::string_view address);

// The name and value pairs of an application/x-www-form-urlencoded text, in order: empty pairs skipped,
// "+" read as a space, percent escapes decoded, and bytes that are not UTF-8 read as U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// One name or value written in application/x-www-form-urlencoded form.
std::string form_encode(std::string_view text);

}  // namespace util
