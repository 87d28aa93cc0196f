/*
 * Turns address text into a normalized Url, derives and prints origins, and reads and writes form
 * data. parse_url cuts off the scheme first, because it decides what counts as a slash and how the
 * host is read; then it takes the fragment, the query and the authority, and what remains is the
 * path. Hosts go through parse_host, which hands them to the IPv6, domain or IPv4 code. The
 * encoded parts are finally joined into href. The first part found wrong ends the parse with an
 * error, and no state is shared between calls.
 */
#include "util/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "util/percent.h"
#include "util/text.h"

namespace util {
namespace {

using Parsed = Expected<Url>;

// Every way an address can be wrong is the caller's text being wrong.
std::unexpected<Error> invalid(std::string sentence) { return fail(ErrorKind::invalid_argument, std::move(sentence)); }

// Besides the port, this list decides which schemes are special and which have an origin, so a
// scheme added here also changes slash handling, host parsing and origin_of.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" follows the special rules but has no port, so it has to be named apart.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only for a character that passed is_hex: 'B' folds to 'b' and gives 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

// The percent-encode sets of the URL rules, as predicates on one byte.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The sets build on one another: path includes query, and userinfo includes path. '%' is in none
// of them, so an escape already in the address stays "%20" and does not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and the bytes of non-ASCII characters are in every set, so "é" is written
  // %C3%A9.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

std::string encode(std::string_view text, EncodeSet set) {
  return util::percent_encode(text, [set](unsigned char c) { return in_set(c, set); });
}

// A '%' without two hex digits after it is kept, so "100%" comes back unchanged. The result may
// hold any byte, NUL and invalid UTF-8 included, which the callers have to deal with.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Checked on a host that is already decoded, where a remaining '%' is no longer an escape:
// "a%2541" decodes once to "a%41" and is refused.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is no number. "0x" with nothing after it is 0, since the digit
  // loop then does not run.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    // A digit too large for the radix refuses the part: "08" is octal, and 8 is not below 8.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // large enough to fail, small enough not to wrap
  }
  return value;
}

// There is at least one part even for empty text, so callers may use back() unchecked; "a." gives
// "a" and "". The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." is still an IPv4 address. A single empty part means
  // that the host itself is empty.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // "09" counts as a number here although ipv4_number refuses it, so a host ending in it is an
  // error and not taken for a domain.
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x' &&
         std::ranges::all_of(last.substr(2), is_hex);
}

Expected<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return invalid("invalid IPv4 address");
    numbers.push_back(*number);
  }
  // Every part but the last stands for exactly one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("invalid IPv4 address");
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return invalid("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// Takes the text between the brackets and returns the shortened form with brackets. `piece` is the
// next of the eight 16-bit pieces to fill, and `compress` is the index just after the zero piece
// that "::" left behind.
Expected<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t i = 0;
  auto fail = [] { return invalid("invalid IPv6 address"); };
  if (i < input.size() && input[i] == ':') {
    if (input.substr(0, 2) != "::") return fail();
    i += 2;
    // "::" stands for at least one zero piece, so one is skipped here and the pieces that follow
    // it start at `compress`.
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return fail();
    if (input[i] == ':') {
      // A second "::" would leave open how many zeros belong to each.
      if (compress) return fail();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && i < input.size() && is_hex(input[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (i < input.size() && input[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail();
      // The digits were read as hexadecimal before the dot showed up, so the scan goes back to
      // read them as decimal.
      i -= length;
      // The IPv4 part needs two free pieces.
      if (piece > 6) return fail();
      int seen = 0;
      while (i < input.size()) {
        std::optional<unsigned> number;
        if (seen > 0) {
          if (input[i] != '.' || seen >= 4) return fail();
          ++i;
        }
        if (i >= input.size() || !is_digit(input[i])) return fail();
        while (i < input.size() && is_digit(input[i])) {
          unsigned digit = static_cast<unsigned>(input[i] - '0');
          // A digit after a leading zero is refused, so "01" fails while "0" passes; an empty
          // optional does not equal 0.
          if (number == 0u) return fail();
          number = number ? *number * 10 + digit : digit;
          if (*number > 255) return fail();
          ++i;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *number);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (i < input.size() && input[i] == ':') {
      ++i;
      // A single ':' must have something after it, so "1:" fails. In "1::" the second colon is
      // still there and is taken as the compression on the next round.
      if (i >= input.size()) return fail();
    } else if (i < input.size()) {
      return fail();
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, and zeros take their places.
    // "1::2" was stored as 1, 0, 2 with `compress` 2, so one swap puts the 2 into piece 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return fail();
  }
  // Serialized with the first longest run of two or more zero pieces compressed.
  size_t best_start = 8, best_length = 1;
  for (size_t start = 0; start < 8;) {
    size_t end = start;
    while (end < 8 && pieces[end] == 0) ++end;
    // Starting from a best length of 1 leaves a lone zero piece uncompressed, and the strict
    // comparison keeps the first of two equal runs.
    if (end - start > best_length) {
      best_start = start;
      best_length = end - start;
    }
    start = end == start ? start + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t p = 0; p < 8; ++p) {
    if (p == best_start) {
      // The piece before the run has already written its ':', so one more completes the "::"; at
      // the very start both are needed.
      out += p == 0 ? "::" : ":";
      p += best_length - 1;
      continue;
    }
    std::string hex;
    for (unsigned v = pieces[p]; v != 0 || hex.empty(); v /= 16) hex.insert(hex.begin(), kHex[v % 16]);
    out += hex;
    if (p != 7) out += ':';
  }
  return out + "]";
}

Expected<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(
          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
          &status),
      &uidna_close);
  // This is ICU failing to open its tables, not a mistake in the address, hence the other error
  // kind.
  if (U_FAILURE(status)) return fail(ErrorKind::unavailable, "the host cannot be read");
  // A name whose result does not fit makes ICU report an overflow in `status`, and it is refused
  // below as an invalid domain.
  std::array<char, 1024> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // Browsers neither check hyphens nor the lengths of labels and names.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // `status` tells of a failed call, while faults in the name itself are reported only in
  // info.errors, so both have to be looked at.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return invalid("invalid domain");
  std::string ascii(out.data(), static_cast<size_t>(length));
  if (ascii.empty()) return invalid("empty host");
  return ascii;
}

// For special schemes the order matters: the escapes are decoded, the name is mapped to ASCII, and
// only then is it checked and tested for being a number. So "%3127.1" becomes "127.1" and ends as
// 127.0.0.1.
Expected<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return invalid("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // The host of any other scheme is neither decoded nor mapped: its case and its escapes stay as
    // written.
    if (std::ranges::any_of(input, [](unsigned char c) { return forbidden_host_code_point(c); })) {
      return invalid("forbidden host code point");
    }
    return encode(input, EncodeSet::c0_control);
  }
  auto domain = domain_to_ascii(percent_decode(input));
  if (!domain) return domain;
  if (std::ranges::any_of(*domain, [](unsigned char c) { return forbidden_domain_code_point(c); })) {
    return invalid("forbidden domain code point");
  }
  if (ends_in_a_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

bool single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool double_dot(std::string_view segment) {
  // Folding the case lets four comparisons cover mixed spellings such as "%2E%2e".
  std::string folded;
  for (char c : segment) folded += ascii_lower(c);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// A hierarchical path: segments split at "/" (and "\" for the special schemes), "." and ".." resolved.
std::string parse_path(std::string_view input, bool special) {
  auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (!input.empty() && separator(input.front())) input.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i < input.size() && !separator(input[i])) continue;
    auto segment = input.substr(start, i - start);
    bool last = i == input.size();
    if (double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped, so a path cannot climb above "/".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, EncodeSet::path));
    }
    start = i + 1;
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

}  // namespace

Expected<Url> parse_url(std::string_view text) {
  // Surrounding spaces and controls go, and so do tabs and line breaks anywhere.
  std::string_view trimmed = text;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  // Keeps the caller's text untouched, with the spaces and line breaks that the parse itself
  // drops.
  url.text = std::string(text);
  size_t colon = input.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && is_alpha(input[0]) &&
                   std::all_of(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(colon),
                               [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
  if (!scheme_ok) return invalid("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) url.scheme += ascii_lower(input[i]);
  bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment and the query end the address whatever comes before them.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The '#' is looked for before the '?', since a '?' after it belongs to the fragment:
    // "a?b#c?d" has the query "b" and the fragment "c?d".
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, question);
  }

  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::string userinfo;
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the credentials, so in "a@b@host" the user is "a@b", written "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto separator = credentials.find(':');
      userinfo = encode(credentials.substr(0, separator), EncodeSet::userinfo);
      if (separator != std::string_view::npos) {
        auto password = encode(credentials.substr(separator + 1), EncodeSet::userinfo);
        // An empty password loses its colon as well, so "u:@host" is written "u@host".
        if (!password.empty()) userinfo += ":" + password;
      }
      if (authority.empty()) return invalid("credentials without a host");
    }
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // An IPv6 host has colons of its own, so the search for the port's colon starts at the closing
    // bracket; for other hosts it starts at 0.
    size_t bracket_end = authority.starts_with('[') ? authority.find(']') : 0;
    if (bracket_end == std::string_view::npos) return invalid("invalid IPv6 address");
    if (auto port_colon = authority.find(':', bracket_end); port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (url.scheme == "file") {
      if (port_text) return invalid("a file address has no port");
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) return std::unexpected(host.error());
        url.host = *host == "localhost" ? "" : *host;
      }
    } else {
      if (host_text.empty()) {
        // Only a scheme that is not special may have an empty host, and then neither a port nor
        // credentials.
        if (special || port_text || !userinfo.empty()) return invalid("empty host");
      } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::unexpected(host.error());
        url.host = std::move(*host);
      }
    }
    // A colon with nothing after it is accepted and means no port.
    if (port_text && !port_text->empty()) {
      if (!std::ranges::all_of(*port_text, is_digit)) return invalid("invalid port number");
      std::uint32_t value = 0;
      for (char c : *port_text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after every digit, so a long row of digits is refused before `value` can
        // overflow.
        if (value > 65535) return invalid("invalid port number");
      }
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  }

  // What follows a scheme such as "mailto:" is plain text: it is not split at slashes, and its
  // dots are not resolved.
  bool opaque_path = !special && !has_authority && !(rest.starts_with('/'));
  if (opaque_path) {
    url.path = encode(rest, EncodeSet::c0_control);
  } else if (special || !rest.empty()) {
    url.path = parse_path(rest, special);
  }

  url.href = url.scheme + ":";
  if (has_authority || url.scheme == "file") {
    url.href += "//";
    if (!userinfo.empty()) url.href += userinfo + "@";
    url.href += url.host;
    if (url.port) url.href += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    // Without a host, a path that starts with "//" would be read as one when href is parsed again;
    // "/." before it prevents that, as in "x:/.//p".
    url.href += "/.";
  }
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

std::optional<Origin> origin_of(const Url& url) {
  if (url.scheme == "blob") {
    // The path of a blob address is itself an address, whose origin counts. Only http and https
    // are accepted inside, so the recursion goes one level deep.
    auto inner = parse_url(url.path);
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
    return origin_of(*inner);
  }
  auto fallback = default_port(url.scheme);
  // Schemes without a default port, "file" among them, have no origin.
  if (!fallback) return std::nullopt;
  return Origin{url.scheme, url.host, url.port.value_or(*fallback)};
}

std::string serialize_origin(const Origin& origin) {
  std::string text = origin.scheme + "://" + origin.host;
  // The port is left out when the scheme implies it; for a scheme with no default port it is
  // always written.
  if (default_port(origin.scheme) != origin.port) text += ":" + std::to_string(origin.port);
  return text;
}

// The origin with its host in readable Unicode in place of the "xn--" form. The text differs from
// serialize_origin's for such hosts, so the two are not to be compared.
std::string origin_text(const Origin& origin) {
  std::string host = origin.host;
  if (host.find("xn--") != std::string::npos) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE, &status),
                                                        &uidna_close);
    std::array<char, 1024> out{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = U_FAILURE(status)
                         ? 0
                         : uidna_nameToUnicodeUTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // If ICU fails or finds any error in the name, the host stays in its ASCII form.
    if (U_SUCCESS(status) && info.errors == 0) host.assign(out.data(), static_cast<size_t>(length));
  }
  return serialize_origin(Origin{origin.scheme, host, origin.port});
}

std::string_view without_query(std::string_view address) { return address.substr(0, address.find_first_of("?#")); }

// Pairs keep their order and repeated names. The text is split before it is decoded, so an escaped
// "%26" or "%3D" stays part of a name or value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Done before the escapes are decoded, or the plus that "%2B" stands for would turn into a
    // space too.
    std::ranges::replace(spaced, '+', ' ');
    return util::to_valid_utf8(percent_decode(spaced));
  };
  for (auto piece : split(text, '&')) {
    if (piece.empty()) continue;
    // Only the first '=' separates: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty
    // value.
    auto equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

// Spaces pass through the encoder and become '+' afterwards. A '+' in the text has by then become
// "%2B", so parse_form can tell the two apart: "a b+c" is written "a+b%2Bc".
std::string form_encode(std::string_view text) {
  auto encoded = util::percent_encode(text, [](unsigned char c) {
    return c != ' ' && !is_alpha(static_cast<char>(c)) && !is_digit(static_cast<char>(c)) && c != '*' && c != '-' &&
           c != '.' && c != '_';
  });
  std::ranges::replace(encoded, ' ', '+');
  return encoded;
}

}  // namespace util
