/*
 * Checks that the program's data folder, cache folder and log stay out of reach when the home
 * folder holding them is attached to a chat. A fixture writes the places to disk, builds the set
 * of identities from them and hands that set to a folder store. The tests then try the different
 * ways in: the access check, attaching, opening below a descriptor, and walking or listing.
 * Ordinary neighbours of the places are tried as well, so that refusing everything would not pass.
 */
#include "local_files/own_places.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "local_files/access.h"
#include "local_files/beneath.h"
#include "local_files/walker.h"
#include "tests/support/temp_dir.h"

namespace local_files::own_places {
namespace {

namespace fs = std::filesystem;

// A home folder attached to the chat, holding the program's data and cache folders and its log.
class OwnPlacesTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order.
  test_support::TempDir dir;
  std::string home = dir.str("home");
  std::string data = home + "/.local/share/app";
  std::string cache = home + "/.cache/app";
  std::string log = home + "/app.log";
  std::shared_ptr<OwnPlaces> own;
  std::shared_ptr<folder_store::FolderStore> store;

  void SetUp() override {
    dir.write("home/.local/share/app/edit-history/1/record.json", "{}");
    dir.write("home/.cache/app/duckdb/scratch.tmp", "x");
    dir.write("home/app.log", "line\n");
    dir.write("home/Notes/plan.txt", "x");
    dir.write("home/.local/share/other/app-like.txt", "x");
    // Made after the files are written: the constructor holds the identities of places that exist
    // at that moment, and these tests rely on them being held from the start.
    own = std::make_shared<OwnPlaces>(std::vector<std::string>{data, cache, log});
    store = folder_store::FolderStore::open(dir.path() / "store", own).value();
    ASSERT_TRUE(store->attach("chat", home));
  }
};

TEST_F(OwnPlacesTest, TheAccessCheckRefusesEveryWayIntoThemByIdentity) {
  // The link gives the data folder a second name, in a folder that is itself allowed.
  fs::create_symlink(data, home + "/Notes/shortcut");
  // Renamed after start-up: the name no longer says anything, the identity still does.
  fs::rename(home + "/.cache/app", home + "/.cache/renamed");
  // `own` is the expected verdict. Paths that do not exist yet count too, since a folder above
  // them already decides the answer.
  struct Case {
    std::string path;
    bool own;
  } cases[] = {
      {data, true},
      {data + "/", true},
      {data + "/edit-history/1/record.json", true},
      {data + "/edit-history/2/record.json", true},  // not there yet: a write would make it
      {data + "/history.key", true},
      {home + "/Notes/shortcut/edit-history/1/record.json", true},
      {home + "/Notes/../.local/share/app/folders.db", true},
      {home + "/.cache/renamed/duckdb/scratch.tmp", true},
      {log, true},
      {home + "/Notes/plan.txt", false},
      {home + "/.local/share/other/app-like.txt", false},
      {home + "/.local/share", false},
      {home + "/.cache/app/new.txt", false},  // the old name, empty now, is nothing of the program
  };
  for (const auto& c : cases) {
    auto access = folder_store::validate_access(*store, "chat", c.path);
    if (c.own) {
      ASSERT_FALSE(access) << c.path;
      // The sentence quotes the path as the caller gave it, so a way in through the link names the
      // link and not the folder behind it.
      EXPECT_EQ(access.error().sentence, denied(c.path).sentence) << c.path;
      EXPECT_EQ(access.error().kind, util::ErrorKind::denied);
    } else {
      EXPECT_TRUE(access) << c.path << ": " << access.error();
    }
  }
}

TEST_F(OwnPlacesTest, TheirFoldersCannotBeAttachedNorUsedWhenAttachedBefore) {
  for (const auto& folder : {data, data + "/edit-history", cache}) {
    // A folder below a place is refused like the place itself, because `holds_folder` climbs from
    // it towards the root and meets the held identity.
    auto attached = store->attach("other", folder);
    ASSERT_FALSE(attached) << folder;
    EXPECT_NE(attached.error().sentence.find("one of Dalmet's own folders"), std::string::npos);
  }
  // One attached by a store that did not know them is refused when it is used.
  auto unguarded = folder_store::FolderStore::open(dir.path() / "store").value();
  // This store was given no set, so the attach succeeds; the folder it returns is then handed to
  // the guarded store.
  auto folder = unguarded->attach("old", data + "/edit-history").value();
  EXPECT_FALSE(folder_store::open_attached(*store, folder));
}

TEST_F(OwnPlacesTest, OpeningBelowAFolderNeverPassesThroughThemEvenAfterTheCheck) {
  // Opened directly, without `validate_access`, so a refusal below can come from `beneath::open`
  // alone.
  platform::Fd root(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A link swapped in after a check: the open itself judges every folder it passes.
  fs::create_symlink("../.local/share/app", home + "/Notes/later");
  struct Case {
    std::string relative;
    int flags;
  } cases[] = {
      {".local/share/app/edit-history/1/record.json", O_RDONLY},
      {".local/share/app/edit-history/9/record.json", O_WRONLY | O_CREAT},
      {"Notes/later/edit-history/1/record.json", O_RDONLY},
      {"Notes/later", O_RDONLY | O_DIRECTORY},
      {".local/share/app", O_PATH},
      {"app.log", O_WRONLY | O_TRUNC},
  };
  for (const auto& c : cases) {
    auto opened = beneath::open(root.get(), c.relative, c.flags, beneath::Links::inside, 0600, own.get());
    ASSERT_FALSE(opened) << c.relative;
    // The folder edit-history/9 does not exist, and a plain open would answer ENOENT there; EXDEV
    // shows that the place was met first.
    EXPECT_EQ(opened.error(), EXDEV) << c.relative;
  }
  // One case asked for O_TRUNC on the log. The line still being there shows the refusal came
  // before the open could empty the file.
  EXPECT_EQ(test_support::slurp(log), "line\n");
  EXPECT_FALSE(fs::exists(data + "/edit-history/9"));
  EXPECT_TRUE(beneath::open(root.get(), "Notes/plan.txt", O_RDONLY, beneath::Links::inside, 0, own.get()));
}

TEST_F(OwnPlacesTest, WalksNeitherShowNorEnterThem) {
  platform::Fd root(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::set<std::string> seen;
  // The set goes in as the last field; the first callback collects the path of each entry the walk
  // reports.
  walker::Walk walk{10, walker::kMostOpen,
                    [&](const walker::Entry& entry) {
                      seen.insert(std::string(entry.path));
                      return walker::Go::on;
                    },
                    [](std::string_view, int) { return walker::Go::on; }, own.get()};
  ASSERT_TRUE(walker::below(root.get(), home, walk));
  // Entry paths start with the `home` given to `below`, which is why they compare directly with
  // the fixture's full paths.
  for (const auto& path : seen) {
    EXPECT_FALSE(path.starts_with(data) || path.starts_with(cache) || path == log) << path;
  }
  EXPECT_TRUE(seen.contains(home + "/Notes/plan.txt"));
  EXPECT_TRUE(seen.contains(home + "/.local/share/other/app-like.txt"));

  // This folder holds both "app" and "other" on disk, so a single child means the data folder was
  // left out of the listing.
  platform::Fd share(::open((home + "/.local/share").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto children = walker::read_folder(share.get(), own.get()).value();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "other");
}

TEST_F(OwnPlacesTest, AFolderMadeAfterStartUpIsLearntBeforeItIsReached) {
  // The folder is missing at this point, so the set starts out holding no identity at all.
  auto later = std::make_shared<OwnPlaces>(std::vector<std::string>{home + "/.cache/made-later"});
  auto guarded = folder_store::FolderStore::open(dir.path() / "store2", later).value();
  ASSERT_TRUE(guarded->attach("chat", home));
  dir.write("home/.cache/made-later/duckdb/x", "x");
  // Nothing in the test calls `refresh`, so the refusal depends on the new folder being learnt on
  // the way through the check.
  auto access = folder_store::validate_access(*guarded, "chat", home + "/.cache/made-later/duckdb/x");
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().kind, util::ErrorKind::denied);
}

}  // namespace
}  // namespace local_files::own_places
