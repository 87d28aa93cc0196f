/*
 * Checks how the mode is chosen and how the embedded server's settings are put together. Most
 * inputs are passed in directly as an Environment, a text or a map, and warnings are caught in a
 * string stream, so the process's own variables play no part. Only the candidate test touches the
 * disk, through a temporary folder.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace app::config {
namespace {

TEST(ResolveMode, ChoosesHostedOrEmbeddedFromTheAppUrlVariable) {
  struct Case {
    std::optional<std::string> variable;
    bool hosted;
    std::string app_url;
  };
  // An unset variable falls back to the built-in address, while a set but blank one selects the
  // embedded server. The last case includes a no-break space, so trimming has to know Unicode
  // white space, not just ASCII. "not an address" shows that the text is taken over without being
  // parsed as a URL.
  const Case cases[] = {
      {std::nullopt, true, "https://dalmet.app"},
      {"  https://other.example/app/ \t", true, "https://other.example/app/"},
      {"not an address", true, "not an address"},
      {"", false, "http://localhost:3000"},
      {" \t\u00a0", false, "http://localhost:3000"},
  };
  for (const auto& c : cases) {
    // Every case gets the same two auth origins, so a count of 0 in embedded mode shows that they
    // were ignored, not that none were given.
    Environment environment{c.variable, "https://a.example, https://b.example", {}};
    std::ostringstream warn;
    auto mode = resolve_mode("https://dalmet.app", environment, warn);
    EXPECT_EQ(std::holds_alternative<Hosted>(mode), c.hosted) << c.variable.value_or("(unset)");
    EXPECT_EQ(app_address(mode), c.app_url);
    // Auth origins belong to the hosted mode only.
    EXPECT_EQ(auth_origins(mode).size(), c.hosted ? 2u : 0u);
  }
}

TEST(ResolveMode, AuthOriginsAreTrimmedAndEmptyPiecesDropped) {
  // The commas cut this text into four pieces, of which the second and the last are empty after
  // trimming, leaving two origins.
  EXPECT_EQ(parse_auth_origins(" https://a.example ,, https://b.example:8443/ ,"),
            (std::vector<std::string>{"https://a.example", "https://b.example:8443/"}));
  EXPECT_TRUE(parse_auth_origins(" , ,, ").empty());
  EXPECT_TRUE(parse_auth_origins("").empty());
}

TEST(EnvFile, ParsesNameValueLines) {
  // The value of B is split at the first equals sign only and keeps its trailing "# kept", because
  // a comment is recognised only at the start of a line. "export" stays part of the name, the
  // unmatched quotes of F remain, and the second A replaces the first although its line has no
  // newline.
  auto entries = parse_env_file("# comment\r\n"
                                "  A = one  \r\n"
                                "B=x=y # kept\n"
                                "no equals sign\n"
                                "   # indented comment\n"
                                "export C=3\n"
                                "D='  quoted  '\n"
                                "E=\"double\"\n"
                                "F='mixed\"\n"
                                "G=''\n"
                                "A=again");
  std::map<std::string, std::string> expected = {
      {"A", "again"},  {"B", "x=y # kept"}, {"export C", "3"}, {"D", "  quoted  "},
      {"E", "double"}, {"F", "'mixed\""},   {"G", ""}};
  EXPECT_EQ(entries, expected);
}

TEST(EmbeddedConfig, FileCannotMoveTheServerButMaySetItsOwnValues) {
  std::ostringstream warn;
  // The three backend pairs each take a different path: management is present but blank and so
  // missing, control is satisfied by its alternative name, and token by its first name.
  auto config = build_embedded_config({{"PORT", "9999"},
                                       {"NEXT_PUBLIC_DALMET_AUTH_PROVIDER", "other"},
                                       {"DALMET_AUTHORIZATION__REDIRECT_URI", "https://r.example/cb"},
                                       {"DALMET_MANAGEMENT_ROOT", "  "},
                                       {"DALMET_BASE_URL__CONTROL_BASE_URL", "https://c.example"},
                                       {"DALMET_TOKEN_ROOT", "https://t.example"}},
                                      warn);
  EXPECT_EQ(config.base_url, "http://localhost:3000");
  EXPECT_EQ(config.port, 3000);
  EXPECT_EQ(config.env.at("PORT"), "3000");
  EXPECT_EQ(config.env.at("HOSTNAME"), "localhost");
  EXPECT_EQ(config.env.at("NODE_ENV"), "production");
  EXPECT_EQ(config.env.at("BASE_URL"), "http://localhost:3000");
  EXPECT_EQ(config.env.at("NEXT_PUBLIC_DALMET_AUTH_PROVIDER"), "other");
  EXPECT_EQ(config.env.at("DALMET_AUTHORIZATION__REDIRECT_URI"), "https://r.example/cb");
  EXPECT_EQ(warn.str(), "Dalmet does not know where its backend is. Missing: DALMET_MANAGEMENT_ROOT\n");
}

TEST(EmbeddedConfig, WithoutAnyFileEveryBackendIsMissing) {
  std::ostringstream warn;
  auto config = build_embedded_config({}, warn);
  EXPECT_EQ(config.env.at("DALMET_AUTHORIZATION__REDIRECT_URI"), "http://localhost:3000/callback/workos");
  EXPECT_EQ(config.env.at("NEXT_PUBLIC_DALMET_AUTH_PROVIDER"), "workos");
  // The missing names come out in the order of the pairs, joined by commas.
  EXPECT_EQ(warn.str(),
            "Dalmet does not know where its backend is. Missing: DALMET_MANAGEMENT_ROOT, DALMET_CONTROL_ROOT, "
            "DALMET_TOKEN_ROOT\n");
}

TEST(EmbeddedConfig, TheFirstCandidateWithAnEntryWins) {
  test_support::TempDir dir;
  // The empty address selects the embedded mode. The first file has no entries and the next path
  // does not exist, so both are skipped; "second" ends the search before "third" is read.
  Environment environment{"",
                          std::nullopt,
                          {dir.write("first", "# only a comment\n\n"), dir.path() / "missing",
                           dir.write("second", "ONE=1\n"), dir.write("third", "TWO=2\nTHREE=3\n")}};
  std::ostringstream warn;
  auto mode = resolve_mode("https://dalmet.app", environment, warn);
  const auto& env = std::get<EmbeddedConfig>(mode).env;
  EXPECT_EQ(env.count("ONE"), 1u);
  EXPECT_EQ(env.count("TWO"), 0u);
}

}  // namespace
}  // namespace app::config
