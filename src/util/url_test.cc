#include "util/url.h"

#include <gtest/gtest.h>

namespace util {
namespace {

Url url(const std::string& text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().sentence;
  return parsed.value_or(Url{});
}

TEST(Url, OriginsDropDefaultPortsAndLowerTheHost) {
  EXPECT_EQ(origin_text(*origin_of(url("HTTPS://Dalmet.APP:443/x?y#z"))), "https://dalmet.app");
  EXPECT_EQ(origin_text(*origin_of(url("http://127.0.0.1:3000/"))), "http://127.0.0.1:3000");
  EXPECT_EQ(origin_text(*origin_of(url("blob:https://dalmet.app/1234"))), "https://dalmet.app");
  EXPECT_EQ(origin_text(*origin_of(url("https://xn--bcher-kva.example/"))), "https://b\u00fccher.example");
  EXPECT_FALSE(origin_of(url("dalmet://localhost/sign-in.html")));
  EXPECT_FALSE(origin_of(url("about:blank")));
  EXPECT_FALSE(origin_of(url("file:///etc/passwd")));
}

// Cases of the URL Standard's own tests that the window's rules lean on: how hosts, ports, queries and
// paths are read and written.
TEST(Url, ReadsAddressesTheWayBrowsersDo) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: not an address
    const char* host;
  };
  const Case cases[] = {
      // Queries, fragments and opaque paths keep what browsers keep.
      {"http://example.com/foo?[a]|{b}", "http://example.com/foo?[a]|{b}", "example.com"},
      {"https://dalmet.app/chat?q=a b&c='d'", "https://dalmet.app/chat?q=a%20b&c=%27d%27", "dalmet.app"},
      {"non-special:x?q='d'", "non-special:x?q='d'", ""},
      {"http://example.com/#frag ment?x", "http://example.com/#frag%20ment?x", "example.com"},
      {"mailto:some one@example.com?subject=Hi there", "mailto:some one@example.com?subject=Hi%20there", ""},
      {"about:blank", "about:blank", ""},
      {"data:text/html,<b>hi</b>", "data:text/html,<b>hi</b>", ""},
      // Paths.
      {"http://example.com/a/./b/../c", "http://example.com/a/c", "example.com"},
      {"http://example.com/a/%2e%2E/b/.", "http://example.com/b/", "example.com"},
      {"http://example.com/foo bar/{x}", "http://example.com/foo%20bar/%7Bx%7D", "example.com"},
      {"http://example.com\\a\\b", "http://example.com/a/b", "example.com"},
      {"dalmet://localhost/sign-in.html", "dalmet://localhost/sign-in.html", "localhost"},
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"file://localhost/etc", "file:///etc", ""},
      // Schemes, slashes and the characters that are dropped.
      {"HTTP://EXAMPLE.COM:80/", "http://example.com/", "example.com"},
      {"http:example.com/", "http://example.com/", "example.com"},
      {"https:///path", "https://path/", "path"},
      {"  https://dalmet.app/\t\n ", "https://dalmet.app/", "dalmet.app"},
      {"http://ex\tam\nple.com/", "http://example.com/", "example.com"},
      // Who the host is: after the last "@", before any slash or backslash.
      {"https://dalmet.app@evil.example/", "https://dalmet.app@evil.example/", "evil.example"},
      {"https://dalmet.app\\@evil.example/", "https://dalmet.app/@evil.example/", "dalmet.app"},
      {"http://user:pa@ss@host:8080/p", "http://user:pa%40ss@host:8080/p", "host"},
      {"https://dalmet.app#@evil.example/", "https://dalmet.app/#@evil.example/", "dalmet.app"},
      // Domains: percent-decoded, mapped and in ASCII.
      {"https://EX%41MPLE.com/", "https://example.com/", "example.com"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://\uff24almet.app/", "https://dalmet.app/", "dalmet.app"},
      {"http://exa mple.com/", nullptr, nullptr},
      {"http://a%25zz.example/", nullptr, nullptr},
      {"http://a<b/", nullptr, nullptr},
      // IPv4 in every form a browser reads.
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr},
      {"http://4294967296/", nullptr, nullptr},
      // IPv6.
      {"http://[0:0:0:0:0:0:0:1]:3000/", "http://[::1]:3000/", "[::1]"},
      {"http://[1:0::]/", "http://[1::]/", "[1::]"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/", "[::7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      // Ports.
      {"https://example.com:443", "https://example.com/", "example.com"},
      {"http://example.com:/", "http://example.com/", "example.com"},
      {"http://example.com:0080/", "http://example.com/", "example.com"},
      {"http://localhost:99999/", nullptr, nullptr},
      {"http://example.com:8o/", nullptr, nullptr},
      // Not absolute addresses.
      {"not an address", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"1http://x/", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"http://user@/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(parsed) << c.input << " read as " << parsed->href;
      continue;
    }
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().sentence;
    EXPECT_EQ(parsed->href, c.href) << c.input;
    EXPECT_EQ(parsed->host, c.host) << c.input;
    EXPECT_EQ(parsed->text, c.input);
  }
  EXPECT_EQ(url("about:blank").path, "blank");
  EXPECT_EQ(url("mailto:a@b.example").path, "a@b.example");
  EXPECT_EQ(url("https://a.example/p?").query, "");
  EXPECT_FALSE(url("https://a.example/p#?").query);
  // Callers tell a wrong address from a failure of their own by its kind.
  for (auto [input, sentence] : {std::pair{"http://localhost:99999/", "invalid port number"},
                                 std::pair{"not an address", "relative URL without a base"},
                                 std::pair{"http://[::1/", "invalid IPv6 address"}}) {
    auto parsed = parse_url(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(parsed.error().sentence, sentence);
    EXPECT_EQ(parsed.error().kind, util::ErrorKind::invalid_argument) << input;
  }

  EXPECT_EQ(without_query("https://a.example/p?token=1#frag"), "https://a.example/p");
  EXPECT_EQ(without_query("https://a.example/p#frag?x"), "https://a.example/p");
}

TEST(Url, OneOriginWhateverTheSpelling) {
  auto loopback = origin_of(url("http://127.0.0.1:3000/"));
  for (const char* spelling : {"http://0x7f.0.0.1:3000/x", "http://2130706433:3000", "HTTP://127.0.0.1:03000/?q"}) {
    EXPECT_EQ(origin_of(url(spelling)), loopback) << spelling;
  }
  EXPECT_EQ(serialize_origin(*origin_of(url("https://b\u00fccher.example:8443/"))),
            "https://xn--bcher-kva.example:8443");
}

}  // namespace
}  // namespace util
