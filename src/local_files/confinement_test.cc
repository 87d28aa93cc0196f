// The file operations tried as an attacker would: the folder and what is inside it change while the
// operations run, and paths carry bytes that are not text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "local_files/dir_page.h"
#include "local_files/folder_commands.h"
#include "local_files/local_files.h"
#include "platform/fd.h"
#include "tests/support/files_fixture.h"
#include "tests/support/flipper.h"
#include "tests/support/run_task.h"

namespace local_files {
namespace {

using test_support::run_task;

using test_support::slurp;

// Each attack runs on both roads an open below the folder takes: the program's, and the kernel's openat2.
class Confinement : public ::testing::TestWithParam<test_support::Opens>, public test_support::FilesFixture {
 protected:
  // A sibling of the attached folder under the same temporary directory, so reaching it takes a
  // way out such as a link or "..".
  std::string outside = dir.str("outside");

  Confinement() : FilesFixture(hooks(), GetParam()) {}

  // Questions to the page are answered by `on_question`, which may change the world first.
  std::function<void(const std::string& id)> on_question;
  // Each call of the open_path hook is kept here with its path and manner, and nothing is really
  // launched; a test that expects a refusal checks that this stays empty.
  std::vector<std::pair<std::string, platform::OpenHow>> opened;

  // Called while the base class is still being built, before on_question and opened exist, so the
  // lambdas capture only `this` and look at the members when a hook fires.
  platform::HeadlessShell::Hooks hooks() {
    platform::HeadlessShell::Hooks h;
    h.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) -> util::Expected<void> {
      // The handler runs inside the emit call, before the operation has its answer, so whatever it
      // changes on disk falls between the question and the answer. With no handler set, the
      // question simply stays unanswered.
      if (name == "dalmet-approval-request" && on_question) on_question(payload["id"].get<std::string>());
      return {};
    };
    h.open_path = [this](const std::string& path, platform::OpenHow how) -> util::Expected<void> {
      opened.emplace_back(path, how);
      return {};
    };
    return h;
  }

  // The contents differ on purpose: "SECRET" in any answer shows that it came from outside. The
  // root holds exactly two entries, file.txt and sub, and the control character test counts them,
  // so an entry added here changes that count.
  void SetUp() override {
    dir.write("outside/secret.txt", "SECRET");
    write("file.txt", "inside");
    write("sub/file.txt", "inside too");
  }

  // The file operations are tasks; run_task drives one on the fixture's runtime and gives back its
  // result. An operation that waits for an answer therefore needs on_question to supply it, or
  // start_task instead.
  util::Expected<FileContent> read(const std::string& path) {
    return run_task(runtime, read_file_inner(services, "chat", path));
  }
  util::Expected<Bytes> read_bytes(const std::string& path) {
    return run_task(runtime, cmd_read_bytes(services, "chat", path));
  }
  util::Expected<void> write_text(const std::string& path, const std::string& content) {
    return run_task(runtime, write_file_inner(services, "chat", path, content));
  }
  util::Expected<dir_page::DirPage> page(const std::string& path) {
    return dir_page::cmd_list_dir_page(services, "chat", path, true, std::nullopt, std::nullopt, std::nullopt);
  }
  // Must come before the operation under test: manual mode makes the folder ask, and the
  // registered approval UI lets the question go out through the emit hook.
  void ask_the_user() {
    store->set_approval("chat", folder.id, folder_store::ApprovalMode::manual).value();
    approvals::cmd_register_approval_ui(services);
  }
};

TEST_P(Confinement, AFolderSwappedForALinkAfterAttachReachesNothing) {
  // The path keeps its spelling but now leads to another directory, so only a comparison with the
  // directory recorded at attach can tell the difference.
  std::filesystem::rename(root, dir.path() / "root.old");
  std::filesystem::create_symlink(outside, root);
  const std::string replaced = "access denied: the folder '" + root + "' is no longer the folder that was attached";

  // ASSERT_FALSE returns from this lambda only, so after one operation wrongly succeeds the others
  // are still tried. The generic parameter takes results of different value types.
  auto refused = [&](const std::string& what, const auto& result) {
    ASSERT_FALSE(result) << what;
    EXPECT_TRUE(result.error().sentence.starts_with(replaced)) << what << ": " << result.error();
  };
  refused("read", read(at("secret.txt")));
  refused("read bytes", read_bytes(at("secret.txt")));
  refused("write", write_text(at("planted.txt"), "x"));
  refused("list", list_dir_inner(*store, "chat", root, true, std::nullopt));
  refused("page", page(root));
  refused("open", cmd_open_file(services, "chat", at("secret.txt"), false));
  refused("open folder", cmd_open_folder(services, "chat", folder.id));
  // Search and scan are given no path to refuse, so a folder that was replaced contributes nothing
  // and the answer is an empty list instead of an error.
  EXPECT_TRUE(search_files_inner(*store, "chat", "", std::nullopt).value().empty());
  EXPECT_TRUE(scan_data_files_inner(*store, "chat", std::nullopt).value().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside/planted.txt"));
  EXPECT_TRUE(opened.empty());

  // Attaching it again is the user's word that the path now means this folder.
  store->attach("chat", root).value();
  // The very path refused above now answers, because attaching recorded the directory behind the
  // link as the folder.
  EXPECT_EQ(read(at("secret.txt"))->content, "SECRET");
}

// A store written before identities were kept has no table for them: it still opens, and each folder is
// bound to the directory it names at its next use, so that a later swap is refused as for a new folder.
TEST_P(Confinement, AFolderFromAnOlderStoreIsBoundToItsDirectoryAtItsNextUse) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "app" / "folders.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
    // Dropping the table gives the database the shape of an older store. The enclosing block
    // closes this connection before the store is opened again.
    ASSERT_EQ(sqlite3_exec(db.get(), "DROP TABLE folder_identity", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto reopened = folder_store::FolderStore::open(dir.path() / "app");
  ASSERT_TRUE(reopened) << reopened.error();
  // Two things are checked: value() needs the lookup itself to work, so the missing table must not
  // make it fail, and nullopt says that no identity is recorded yet.
  EXPECT_EQ((*reopened)->identity(folder.id).value(), std::nullopt);

  EXPECT_EQ(read(at("file.txt"))->content, "inside");
  // The read went through services while this asks the separately opened store, so the identity
  // must have reached the database and not just the memory of one store.
  EXPECT_NE((*reopened)->identity(folder.id).value(), std::nullopt) << "recorded at its first use";
  std::filesystem::rename(root, dir.path() / "root.old");
  std::filesystem::create_symlink(outside, root);
  EXPECT_TRUE(
      read(at("secret.txt"))
          .error()
          .sentence.starts_with("access denied: the folder '" + root + "' is no longer the folder that was attached"));
}

TEST_P(Confinement, ASubFolderSwappedWhileTheUserIsAskedIsNotTouched) {
  ask_the_user();
  // The swap comes first and the consent second, so the operation resumes with permission for a
  // path that meanwhile leads outside. The permission must not spare it the check at the open.
  on_question = [&](const std::string& id) {
    std::filesystem::rename(at("sub"), at("sub.old"));
    std::filesystem::create_symlink(outside, at("sub"));
    approvals::cmd_resolve_approval(services, id, approvals::Decision::allow).value();
  };
  auto denied = [](const std::string& p) {
    return "access denied: '" + p + "' is not inside a folder attached to this chat";
  };
  EXPECT_EQ(read(at("sub/secret.txt")).error().sentence, denied(at("sub/secret.txt")));

  // The hook will rename sub to sub.old once more for the write, so the real folder has to be back
  // under its name and sub.old free. remove() deletes the link itself, not the directory it points
  // to.
  std::filesystem::remove(at("sub"));
  std::filesystem::rename(at("sub.old"), at("sub"));
  approvals::Approvals& service = (*approval_service);
  // Takes back the permission given during the read, so that the write raises its own question and
  // the hook swaps the folder again.
  service.revoke("chat", folder.id);
  EXPECT_EQ(write_text(at("sub/planted.txt"), "x").error().sentence, denied(at("sub/planted.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside/planted.txt"));
}

TEST_P(Confinement, DetachingWhileTheUserIsAskedRefusesAndWritesNothing) {
  ask_the_user();
  // Carries the question's id from the hook to the test's thread. A promise takes one value and
  // throws on a second, so this handler suits an operation that asks once.
  std::promise<std::string> asked;
  on_question = [&](const std::string& id) { asked.set_value(id); };
  // Started without waiting, since the hook only passes the id on and nobody answers: run_task
  // would block here before the folder could be detached.
  auto pending = test_support::start_task(runtime, write_file_inner(services, "chat", at("new.txt"), "x"));
  auto id = asked.get_future().get();
  ASSERT_TRUE(cmd_detach_folder(services, "chat", folder.id));
  auto written = pending.get();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().sentence.starts_with("permission denied")) << written.error();
  EXPECT_FALSE(std::filesystem::exists(at("new.txt")));
  // Detaching has already settled the question, so a late "allow" finds nothing to resolve and
  // cannot revive the write.
  EXPECT_FALSE(approvals::cmd_resolve_approval(services, id, approvals::Decision::allow));
}

// A file flipped between a file and a link to outside, in a loop, while reads run: a read may fail, but
// never answers what lies outside.
TEST_P(Confinement, AFileFlippedToALinkNeverLeaksOutsideContent) {
  {
    test_support::Flipper flipper(at("flip.txt"), dir.path() / "outside/secret.txt", "inside");
    for (int i = 0; i < 300; ++i) {
      auto text = read(at("flip.txt"));
      auto bytes = read_bytes(at("flip.txt"));
      // Either read may fail when it meets the link, so only a successful one is judged. That
      // alone would pass if every read failed, which is why the file is read once more after the
      // flipping ends.
      if (text) {
        EXPECT_EQ(text->content, "inside");
      }
      if (bytes) {
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "inside");
      }
    }
  }
  EXPECT_EQ(read(at("flip.txt"))->content, "inside") << "once it stays a file, it is read";
}

// A listing that starts at a link, turned in a loop between a folder inside, a folder outside and the
// program's data folder: it may be refused, but it lists only what lies inside, and while the link leads
// inside it lists through it.
TEST_P(Confinement, AStartingLinkTurnedWhileListedNeverLeadsOut) {
  // A listing that got through the "../app" link would show this name, which the path check in the
  // loop below would catch.
  dir.write("app/secret-words.txt", "x");
  const std::filesystem::path door = at("door");
  const std::vector<std::filesystem::path> targets = {"sub", outside, "../app"};
  std::filesystem::create_symlink(targets[0], door);
  std::atomic<bool> done = false;
  std::thread turner([&] {
    // Starts at 1 because targets[0] is already in place: 1 gives outside, 2 gives "../app", 3
    // gives "sub" again. The cap ends the thread even if `done` is never set.
    for (int i = 1; !done && i < 200000; ++i) {
      auto next = door;
      next += ".next";
      std::filesystem::create_symlink(targets[static_cast<std::size_t>(i) % targets.size()], next);
      // The new link is made under a spare name and renamed over the door, which replaces it in
      // one step. A listing thus meets the old link or the new one, never a missing name.
      std::filesystem::rename(next, door);
    }
  });
  int through = 0;
  // Until turner is joined, use only EXPECT here: an ASSERT that returned early would destroy a
  // joinable thread and terminate the whole test program.
  for (int i = 0; i < 300; ++i) {
    auto listed = list_dir_inner(*store, "chat", door, std::nullopt, std::nullopt);
    if (!listed) continue;
    auto entries = listed->entries();  // the start comes first, always
    EXPECT_EQ(entries[0].path, door.string());
    EXPECT_FALSE(entries[0].is_dir);
    for (std::size_t e = 1; e < entries.size(); ++e) EXPECT_EQ(entries[e].path, at("door/file.txt"));
    // Two entries mean the start plus sub's file.txt, so the listing went through the link; one
    // entry is the door alone.
    through += entries.size() == 2;
  }
  done = true;
  turner.join();
  // The turning may have stopped on any of the three targets, so the door is set to "sub" again to
  // make the last listing's result certain.
  std::filesystem::remove(door);
  std::filesystem::create_symlink("sub", door);
  auto listed = list_dir_inner(*store, "chat", door, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  // Keeps the loop from passing idly: with no listing ever led through the link, its path checks
  // would have had nothing to look at.
  EXPECT_GT(through, 0) << "while the link led inside, the listing went through it";
}

TEST_P(Confinement, ControlCharactersInPathsAreRefusedAndForgeNoLogLine) {
  const std::string refusal = "invalid path: it holds a control character (such as NUL or a line break), which Dalmet "
                              "does not accept in a path";
  // The length 7 is needed because the literal holds a NUL; without it the string would end there
  // and become the ordinary name "a". The second name would begin a line of its own if it were
  // logged raw.
  for (const std::string& name : {std::string("a\0b.txt", 7), std::string("a\nwrote file: forged"),
                                  std::string("tab\there"), std::string("del\x7f")}) {
    EXPECT_EQ(write_text(at(name), "x").error().sentence, refusal);
    EXPECT_EQ(read(at(name)).error().sentence, refusal);
    EXPECT_EQ(list_dir_inner(*store, "chat", at(name), false, std::nullopt).error().sentence, refusal);
    EXPECT_EQ(cmd_open_file(services, "chat", at(name), false).error().sentence, refusal);
  }
  // The two are file.txt and sub from SetUp.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 2) << "nothing was written";
  EXPECT_EQ(slurp((dir.path() / "log").string()).find("forged"), std::string::npos);
}

TEST_P(Confinement, NamesThatAreNotUtf8NameTheSameFile) {
  // The byte E9 opens a multi-byte sequence in UTF-8, and here nothing follows it, so the name is
  // not valid text though the file system takes it.
  std::string folder_bytes = dir.str("caf\xE9");
  std::filesystem::create_directories(folder_bytes);
  {
    std::ofstream(folder_bytes + "/n\xFE"
                                 "me.csv")
        << "a,b\n";
  }
  auto odd = store->attach("odd", folder_bytes).value();
  store->set_approval("odd", odd.id, folder_store::ApprovalMode::automatic).value();
  // JSON text must be UTF-8, so the odd byte is shown as U+FFFD, the bytes EF BF BD. The folder on
  // disk keeps its real name.
  EXPECT_EQ(odd.to_json()["path"], dir.str("caf\xEF\xBF\xBD"));

  std::string file = folder_bytes + "/n\xFE"
                                    "me.csv";
  EXPECT_EQ(run_task(runtime, read_file_inner(services, "odd", file))->content, "a,b\n");
  ASSERT_TRUE(run_task(runtime, write_file_inner(services, "odd",
                                                 folder_bytes + "/\xFF"
                                                                "new.txt",
                                                 "written")));
  EXPECT_EQ(slurp(folder_bytes + "/\xFF"
                                 "new.txt"),
            "written");
  auto listed = list_dir_inner(*store, "odd", folder_bytes, false, std::nullopt).value();
  // The folder itself counts as the first entry, followed by the two files; the scan below finds
  // only the .csv.
  EXPECT_EQ(listed.size(), 3u);
  auto scanned = scan_data_files_inner(*store, "odd", std::nullopt).value();
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].name, "n\xEF\xBF\xBDme.csv");
  EXPECT_EQ(search_files_inner(*store, "odd", "me.csv", std::nullopt)->size(), 1u);

  // The page only ever sees the names with U+FFFD in place of the odd bytes; asking with those names
  // reaches the same files.
  std::string shown = dir.str("caf\xEF\xBF\xBD") + "/n\xEF\xBF\xBDme.csv";
  // Both the folder's name and the file's carry a replacement character here, so reading by this
  // path has to find the real name at two levels.
  EXPECT_EQ(scanned[0].path, shown);
  auto read_back = run_task(runtime, read_file_inner(services, "odd", shown));
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->content, "a,b\n");
}

TEST_P(Confinement, WhatTheDesktopWouldRunIsOnlyRevealed) {
  struct Case {
    std::string name;
    std::string content;
    bool opens;
  };
  // Some rows leave just one clue: installer.msi holds only "x", so its name decides, while script
  // has no extension, so its "#!" does. Setup.EXE and "run.sh. " check that capitals or a trailing
  // dot and space do not hide the type.
  const Case cases[] = {
      {"notes.txt", "hello", true},
      {"report.pdf", "%PDF-1.4\n", true},
      {"picture.png", "\x89PNG\r\n\x1a\n", true},
      {"setup.exe", "MZ", false},
      {"Setup.EXE", "MZ", false},
      {"installer.msi", "x", false},
      {"launcher.desktop", "[Desktop Entry]\nExec=sh\n", false},
      {"tool.AppImage", "x", false},
      {"run.sh. ", "echo", false},
      {"script", "#!/bin/sh\necho hi\n", false},
      {"package.deb", "!<arch>\ndebian-binary", false},
  };
  const std::string refusal = " is an app or script, so it is not opened from here; use Show in Folder";
  for (const auto& c : cases) {
    write(c.name, c.content);
    // Emptied for every case, so the counts below belong to this file alone and not to an earlier
    // one that was opened or revealed.
    opened.clear();
    auto result = cmd_open_file(services, "chat", at(c.name), false);
    if (c.opens) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(opened.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(result.error().sentence, c.name + refusal) << c.name;
      EXPECT_TRUE(opened.empty()) << c.name;
      EXPECT_TRUE(cmd_open_file(services, "chat", at(c.name), true)) << "revealing " << c.name;
    }
  }
  EXPECT_TRUE(cmd_open_file(services, "chat", at("sub"), false)) << "folders open";
}

// A path ending in "/" names a folder and is refused as the system refuses it; a file whose folder cannot
// take a temporary file is written in place; a rewrite drops setuid and setgid.
TEST_P(Confinement, WritesRefuseFolderNamesFallBackInPlaceAndDropSetId) {
  EXPECT_EQ(write_text(at("new.txt/"), "x").error().sentence, "cannot write: Is a directory (os error 21)");
  EXPECT_EQ(write_text(at("file.txt/"), "x").error().sentence, "invalid path: Not a directory (os error 20)");
  EXPECT_EQ(write_text(root, "x").error().sentence, "cannot write: Is a directory (os error 21)");
  // The slash must not be dropped quietly: that would have created new.txt, or overwritten
  // file.txt with "x".
  EXPECT_FALSE(std::filesystem::exists(at("new.txt")));
  EXPECT_EQ(slurp(at("file.txt")), "inside");

  ::chmod(at("file.txt").c_str(), 06755);
  ASSERT_TRUE(write_text(at("file.txt"), "again"));
  struct stat info;
  ASSERT_EQ(::stat(at("file.txt").c_str(), &info), 0);
  // 06755 is setuid (04000) and setgid (02000) on top of 0755, so the ordinary permissions must
  // outlive the rewrite while those two bits go.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // A folder that takes no new name: by its mode, or for root (whom modes do not stop) by its immutable flag.
  write("locked/file.txt", "old");
  platform::Fd locked(::open(at("locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(locked);
  // Reads the flags first and changes a single bit, so the directory's other flags survive. It
  // returns false where the file system does not support them or the change is not allowed.
  auto set_immutable = [&](bool on) {
    int flags = 0;
    if (::ioctl(locked.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(locked.get(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  bool as_root = ::geteuid() == 0;
  if (as_root && !set_immutable(true)) GTEST_SKIP() << "this file system keeps no immutable flag";
  // Mode 0555 stops new names in the folder but not writing to the file already there, which is
  // exactly what the fallback needs.
  if (!as_root) ::chmod(at("locked").c_str(), 0555);
  // EXPECT and not ASSERT, so that the flag and the mode are restored even after a failure;
  // otherwise the temporary directory could not be emptied.
  EXPECT_TRUE(write_text(at("locked/file.txt"), "new"));
  if (as_root) set_immutable(false);
  ::chmod(at("locked").c_str(), 0755);
  EXPECT_EQ(slurp(at("locked/file.txt")), "new");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, Confinement,
                         ::testing::Values(test_support::Opens::as_program, test_support::Opens::by_kernel),
                         [](const auto& info) {
                           return info.param == test_support::Opens::as_program ? "AsProgram" : "ByKernel";
                         });

}  // namespace
}  // namespace local_files
