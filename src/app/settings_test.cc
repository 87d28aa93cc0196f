/*
 * Checks loading, saving and locating the settings file against real files in a temporary folder.
 * Loading runs through a table of texts, while the save tests look at what is on disk afterwards:
 * the bytes, the links, the permission bits and the number of entries in the folder. Loads and
 * saves are given explicit paths, so the user's own file stays out of it. The path test asks for
 * the real location instead, and changes the environment for that.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

// Reads byte for byte, so a stray newline at the end would show in a comparison. A file that
// cannot be opened reads as empty text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Settings, LoadsOnlyAnObjectWithOneBooleanKey) {
  struct Case {
    const char* text;
    bool release_candidates;
  };
  // The default is also false, so the refused rows prove something mainly where their text says
  // true. In the second row the key appears at two depths: the inner one sits in an object inside
  // an array and is not counted, so the outer true is what loads.
  const Case cases[] = {
      {"{\"releaseCandidates\": true}", true},
      {" \n\t{\"other\": [1, {\"releaseCandidates\": false}], \"releaseCandidates\": true, \"x\": null}\n ", true},
      {"{\"releaseCandidates\": false}", false},
      {"", false},
      {"   \n", false},
      {"{}", false},
      {"{\"releaseCandidates\": true}{\"releaseCandidates\": true}", false},
      {"{\"releaseCandidates\": true} x", false},
      {"{\"releaseCandidates\": \"true\"}", false},
      {"{\"releaseCandidates\": 1}", false},
      {"{\"releaseCandidates\": null}", false},
      {"{\"releaseCandidates\": true, \"releaseCandidates\": true}", false},
      {"{\"releasecandidates\": true}", false},
      {"true", false},
      {"[{\"releaseCandidates\": true}]", false},
      {"{\"releaseCandidates\": true", false},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.write("settings.json", c.text);
    EXPECT_EQ(Settings::load_from(path).releaseCandidates, c.release_candidates) << c.text;
  }
  // Loading only reads: a path below a missing folder gives the default and must not create that
  // folder.
  EXPECT_FALSE(Settings::load_from(dir.path() / "missing" / "settings.json").releaseCandidates);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(Settings, SaveWritesTheExactTextAndDropsOtherKeys) {
  test_support::TempDir dir;
  auto path = dir.path() / "data" / "app" / "settings.json";
  // Neither data nor app exists yet, so the save has to make both folders.
  ASSERT_TRUE(Settings{true}.save_to(path));
  EXPECT_EQ(read_all(path), "{\n  \"releaseCandidates\": true\n}");
  // 4 bytes for brace, newline and indent, 19 for the quoted key, 2 for colon and space, 4 for
  // true, 2 for newline and brace: 31, with no newline at the end.
  EXPECT_EQ(std::filesystem::file_size(path), 31u);
  EXPECT_TRUE(Settings::load_from(path).releaseCandidates);

  // This text is longer than the one that follows, so any leftover tail of it would show.
  dir.write("data/app/settings.json", "{\"releaseCandidates\": true, \"theme\": \"dark\"}");
  ASSERT_TRUE(Settings{false}.save_to(path));
  EXPECT_EQ(read_all(path), "{\n  \"releaseCandidates\": false\n}");
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
  // Nothing is left behind beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// A save writes the file as it is set up: through a link (absolute, relative, or a chain) to the file it
// leads to, the link left a link, and with the file's own permission bits.
TEST(Settings, SaveWritesThroughLinksAndKeepsPermissionBits) {
  test_support::TempDir dir;
  auto app = dir.path() / "app";
  std::filesystem::create_directories(app);
  auto real = dir.write("dotfiles/settings.json", "{}");
  struct Case {
    const char* name;
    std::filesystem::path link_target;  // empty: no link, the file itself
    mode_t mode;
  } cases[] = {
      {"absolute link", real, 0600},
      {"relative link", "../dotfiles/settings.json", 0640},
      {"plain file", {}, 0600},
      {"plain file", {}, 0664},
  };
  auto path = app / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes the link and not its target, so `real` is still there for the next round;
    // create_symlink would fail on a name already in use.
    std::filesystem::remove(path);
    auto file = c.link_target.empty() ? path : real;
    // A relative target is read from the folder that holds the link, app, so ../dotfiles is the
    // one in the temporary folder wherever the test is run.
    if (!c.link_target.empty()) std::filesystem::create_symlink(c.link_target, path);
    else
      dir.write("app/settings.json", "{}");
    ::chmod(file.c_str(), c.mode);
    ASSERT_TRUE(Settings{true}.save_to(path));
    EXPECT_EQ(std::filesystem::is_symlink(path), !c.link_target.empty());
    EXPECT_EQ(read_all(file), "{\n  \"releaseCandidates\": true\n}");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type from st_mode. Mode 0664 has a group write bit that a common
    // umask of 022 would take from a new file, so that row shows the bits come from the old file.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
  // A chain of links reaches the same file; a link to nothing yet makes the file it names.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(app / "hop", path);
  std::filesystem::create_symlink(real, app / "hop");
  ASSERT_TRUE(Settings{false}.save_to(path));
  EXPECT_EQ(read_all(real), "{\n  \"releaseCandidates\": false\n}");
  EXPECT_TRUE(std::filesystem::is_symlink(app / "hop"));
  std::filesystem::remove(app / "hop");
  // The name at the end of the chain does not exist yet, so the walk stops there and the save
  // creates it.
  std::filesystem::create_symlink(dir.path() / "dotfiles" / "new.json", app / "hop");
  ASSERT_TRUE(Settings{true}.save_to(path));
  EXPECT_TRUE(Settings::load_from(dir.path() / "dotfiles" / "new.json").releaseCandidates);
  // A loop of links is refused, and nothing is written beside it.
  std::filesystem::remove(app / "hop");
  // Now path leads to hop and hop back to path; the walk gives up after 40 links with ELOOP.
  std::filesystem::create_symlink(path, app / "hop");
  auto looped = Settings{true}.save_to(path);
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().sentence.starts_with("cannot save settings: ")) << looped.error();
  // The two entries are the links themselves; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app), {}), 2);
}

TEST(Settings, SaveFailuresNameTheirCauseAndKeepTheOldFile) {
  test_support::TempDir dir;
  dir.write("data", "a file where the folder belongs");
  auto blocked = Settings{true}.save_to(dir.path() / "data" / "app" / "settings.json");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().sentence.starts_with("cannot create data dir: ")) << blocked.error();

  auto path = dir.write("app/settings.json", "{\"releaseCandidates\": true}");
  ::chmod(path.c_str(), 0444);
  {
    test_support::AsNobody nobody;
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(path.parent_path().c_str(), 0777);
    // Replacing a file by renaming needs write permission on its folder and not on the file, so it
    // is the access check in the save that makes mode 0444 count.
    auto read_only = Settings{false}.save_to(path);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().sentence, "cannot save settings: Permission denied");
    EXPECT_EQ(read_only.error().kind, util::ErrorKind::denied);
  }
  // The refused save carried false, so reading true shows that the old text is still there.
  EXPECT_TRUE(Settings::load_from(path).releaseCandidates);
}

TEST(Settings, PathIsInTheDataFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. The pointer
  // itself still tells an unset variable from an empty one when it is put back.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
  EXPECT_EQ(settings::settings_path().value(), "/somewhere/data/app.dalmet.desktop/settings.json");
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace app
