#include "app/context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/channel.h"

namespace app {
namespace {

std::string from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  int padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(n - padding));
  return out;
}

TEST(Context, TheShippedBuildsSettings) {
  auto context = build_context(embedded_assets());
  EXPECT_EQ(context.identifier, "app.dalmet.desktop");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.own_origin, "dalmet://localhost");
  ASSERT_EQ(context.assets.size(), 2u);
  EXPECT_NE(context.assets.at("/sign-in.html").find("<html"), std::string::npos);
  EXPECT_NE(context.assets.at("/unreachable.html").find("<html"), std::string::npos);
  // The icon the windows and the About box show is a PNG picture.
  EXPECT_TRUE(program_icon_png().starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_FALSE(context.trusted_test_certificate);

  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/releases/latest.json"));
  EXPECT_TRUE(context.updater.require_signed_version);
  // The update key: a public-key text of two lines, each ending in a line feed: a comment that ends in
  // the key's id, and the key itself (algorithm tag, the same id, the Ed25519 key) in base64.
  ASSERT_EQ(context.updater.pubkey.size(), 152u);
  auto file = from_base64(context.updater.pubkey);
  ASSERT_EQ(file.size(), 114u);
  ASSERT_TRUE(file.ends_with('\n'));
  auto newline = file.find('\n');
  ASSERT_LT(newline, file.size() - 1);
  auto comment = file.substr(0, newline);
  EXPECT_TRUE(comment.starts_with("untrusted comment: "));
  auto key_text = file.substr(newline + 1, file.size() - newline - 2);
  ASSERT_EQ(key_text.size(), 56u);
  auto key = from_base64(key_text);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The id in the comment is the key's id as one number, written in upper-case hexadecimal.
  std::string id;
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto byte = static_cast<unsigned char>(key[static_cast<size_t>(i)]);
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  EXPECT_TRUE(comment.ends_with(" " + id)) << comment;

  auto built_in = channel::read_channel();
  EXPECT_EQ(built_in.channel, channel::Channel::Stable);
  EXPECT_EQ(util::origin_of(*util::parse_url(built_in.app_url)), context.hosts.production);
  EXPECT_EQ(channel::from_setting("stable"), channel::Channel::Stable);
  EXPECT_EQ(channel::from_setting("Stable"), channel::Channel::Dev);
}

}  // namespace
}  // namespace app
