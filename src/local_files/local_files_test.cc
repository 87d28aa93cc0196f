/*
 * Exercises reading, writing, listing, searching, scanning and opening against real files in a
 * folder attached to the chat "chat". FilesTest drives the asynchronous reads and writes to their
 * end through run_task and calls the listing, search and scan functions directly on the store.
 * OpenFileTest puts a recording hook in place of the desktop's opener, so a test can tell a
 * refusal made before the desktop was asked from a failure the desktop answered. Expected
 * sentences are compared as text, so rewording an error means changing it here too. Changes to
 * process state, such as the file-size limit, have to be undone within the test that makes them.
 */
#include "local_files/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <set>

#include "tests/support/as_nobody.h"
#include "tests/support/files_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/run_task.h"

namespace local_files {
namespace {

using test_support::run_task;

using test_support::slurp;

// Makes a large file cheaply: only `head` is written, and truncate extends the file with a hole
// that reads as zero bytes. The inner block closes the stream first, so the head is on file before
// the size is set.
void make_sparse(const std::string& path, std::uint64_t size, const std::string& head) {
  { std::ofstream(path, std::ios::binary) << head; }
  // A fatal assertion leaves only this helper; the calling test is marked failed but goes on.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The helpers fix the scope to "chat", the one the tests' folders are attached to. Reads and
// writes go to the inner functions, raw bytes to the command itself.
class FilesTest : public ::testing::Test, public test_support::FilesFixture {
 protected:
  util::Expected<FileContent> read(const std::string& path) {
    return run_task(runtime, read_file_inner(services, "chat", path));
  }
  util::Expected<Bytes> read_bytes(const std::string& path) {
    return run_task(runtime, cmd_read_bytes(services, "chat", path));
  }
  util::Expected<void> write_text(const std::string& path, const std::string& content) {
    return run_task(runtime, write_file_inner(services, "chat", path, content));
  }
};

TEST_F(FilesTest, ReadingTextBinaryAndDocuments) {
  // The zero byte sits at index 8192, the first one past kBinarySniffWindow, so the file still
  // counts as text and keeps the zero in its content. In early-zero.bin it is at index 8191, the
  // last one inside, and that single step turns the answer to binary.
  std::string zero_late = std::string(8192, 'a') + '\0' + "z";
  write("empty.txt", "");
  write("late-zero.txt", zero_late);
  write("early-zero.bin", std::string(8191, 'a') + '\0');
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, \xFFb would be one escape too large for a char.
  write("bad.txt", "a\xFF"
                   "b");
  test_support::write_zip(at("doc.docx"),
                          {{"word/document.xml", test_support::word_xml("<w:p><w:r><w:t>Hi</w:t></w:r></w:p>")}});
  std::filesystem::create_directories(at("folder"));

  // A binary file is answered without an error but with empty content. The lone byte FF comes back
  // as EF BF BD, the replacement character, with the text around it kept.
  struct Case {
    std::string path;
    std::string content;
    bool binary;
  } cases[] = {
      {"empty.txt", "", false},
      {"late-zero.txt", zero_late, false},
      {"early-zero.bin", "", true},
      {"bad.txt",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"doc.docx", "Hi\n", false},
  };
  for (const auto& c : cases) {
    auto content = read(at(c.path));
    ASSERT_TRUE(content.has_value()) << c.path << ": " << content.error();
    EXPECT_EQ(content->content, c.content) << c.path;
    EXPECT_EQ(content->is_binary, c.binary) << c.path;
    EXPECT_EQ(content->path, at(c.path));
  }
  // For a document, size is that of the file on disk, not of the three bytes of text "Hi\n" taken
  // out of it.
  EXPECT_EQ(read(at("doc.docx"))->size, std::filesystem::file_size(at("doc.docx")));
  EXPECT_EQ(read(at("folder")).error().sentence, "cannot read: Is a directory (os error 21)");
  // A named pipe nobody writes to must not hold the reader forever.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(read(at("pipe")).error().sentence, "cannot read: it is not a regular file");
  EXPECT_EQ(read(at("missing.txt")).error().sentence, "cannot stat: No such file or directory (os error 2)");
}

TEST_F(FilesTest, ReadingRepeatsTheCallersPathAndStaysInsideTheFolder) {
  write("real.txt", "twelve bytes");
  std::filesystem::create_symlink(at("real.txt"), at("link.txt"));
  auto outside = dir.write("outside/secret.txt", "secret").string();
  // The link lies inside the attached folder and only its target is outside, so a check that
  // looked at the path's spelling alone would let it through.
  std::filesystem::create_symlink(outside, at("escape.txt"));

  // The extra "/./" and the link give the answer two chances to differ from the request; the
  // caller must get back the spelling it sent, not the resolved path.
  auto spelled = root + "/./link.txt";
  auto content = read(spelled);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->path, spelled);
  // "twelve bytes" is 12 bytes long, so the size is the target's and not the link's own, which
  // would be the length of the path it holds.
  EXPECT_EQ(content->size, 12u);
  auto escaped = read(at("escape.txt"));
  ASSERT_FALSE(escaped.has_value());
  EXPECT_TRUE(escaped.error().sentence.starts_with("access denied: ")) << escaped.error();
}

TEST_F(FilesTest, PlainTextTooLargeToHoldIsRefusedWithASentence) {
  // The 8192 letters fill the whole sniff window. With a shorter head the zeros of the hole would
  // fall inside it, the file would count as binary, and the text limit would not be what is
  // tested. One byte over 64 MB is reported as 65 MB because the size is rounded up.
  make_sparse(at("huge.log"), kPlainTextLimit + 1, std::string(8192, 'a'));
  EXPECT_EQ(read(at("huge.log")).error().sentence,
            "the file is 65 MB, too large to read as text whole (the limit is 64 MB); search it with "
            "desktop_search_text to find a passage");
}

TEST(CappedText, CountsCharactersNotBytes) {
  std::string exact(kDocumentTextCap, 'a');
  EXPECT_EQ(capped_text(exact), exact);
  EXPECT_EQ(
      capped_text(exact + "b"),
      exact + "\n\n[\u2026 1 more characters not shown; search the file with desktop_search_text to find a passage]");
  // Each of these characters takes two bytes in UTF-8, so 150002 of them make 300004 bytes. The
  // cut must come after 300000 bytes, which is 150000 characters, and report 2 more; counting
  // bytes would cut after 75000 characters.
  std::string wide;
  for (std::size_t i = 0; i < kDocumentTextCap + 2; ++i) wide += "\u00e9";
  auto cut = capped_text(wide);
  EXPECT_EQ(cut.substr(0, kDocumentTextCap * 2), wide.substr(0, kDocumentTextCap * 2));
  EXPECT_TRUE(cut.substr(kDocumentTextCap * 2).starts_with("\n\n[\u2026 2 more"));
}

TEST_F(FilesTest, RawReadingIsCappedAtFiftyMegabytes) {
  make_sparse(at("exact.bin"), kRawReadCap, "x");
  make_sparse(at("over.bin"), kRawReadCap + 1, "x");
  std::filesystem::create_directories(at("sub"));
  // The cap itself is still allowed: 52428800 bytes are read whole, and one byte more is refused
  // as 51 MB, again rounded up.
  EXPECT_EQ(read_bytes(at("exact.bin"))->size(), kRawReadCap);
  EXPECT_EQ(read_bytes(at("over.bin")).error().sentence, "the file is 51 MB; previews read files up to 50 MB whole");
  EXPECT_EQ(read_bytes(at("sub")).error().sentence, "not a file");
}

TEST_F(FilesTest, WritingCreatesFoldersReplacesWholeAndKeepsPermissions) {
  // Neither a nor a/b exists yet, so the write has to make both.
  ASSERT_TRUE(write_text(at("a/b/new.txt"), "hello").has_value());
  EXPECT_EQ(slurp(at("a/b/new.txt")), "hello");
  auto log = slurp((dir.path() / "log").string());
  EXPECT_NE(log.find("wrote file: " + at("a/b/new.txt") + "\n"), std::string::npos);

  ::chmod(at("a/b/new.txt").c_str(), 0640);
  // Empty content is a real write, not a request to do nothing: the file must end up with no
  // bytes. The mode 0640 set just before must survive the replacement.
  ASSERT_TRUE(write_text(at("a/b/new.txt"), "").has_value());
  EXPECT_EQ(slurp(at("a/b/new.txt")), "");
  EXPECT_EQ(std::filesystem::status(at("a/b/new.txt")).permissions(), std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write |
                                                                          std::filesystem::perms::group_read);

  // A regular file stands where a parent folder is needed, so the path fails before any writing,
  // with "invalid path" rather than "cannot write".
  write("blocker", "a file where a folder should be");
  EXPECT_EQ(write_text(at("blocker/x.txt"), "x").error().sentence, "invalid path: Not a directory (os error 20)");
  std::filesystem::create_directories(at("dir"));
  EXPECT_EQ(write_text(at("dir"), "x").error().sentence, "cannot write: Is a directory (os error 21)");
  // Common Linux file systems allow 255 bytes in a name, so 250 leaves room for only five more. A
  // temporary file named after the target with a longer suffix would fail here.
  std::string long_name(250, 'n');
  ASSERT_TRUE(write_text(at(long_name), "long").has_value());
  EXPECT_EQ(slurp(at(long_name)), "long");
  // Root is not held back by permission bits, so this part means something only for an ordinary
  // user. Renaming a new file over the old one needs write permission on the folder alone, so the
  // file's own mode has to be checked for the refusal to come.
  if (::geteuid() != 0) {
    write("read-only.txt", "kept");
    ::chmod(at("read-only.txt").c_str(), 0444);
    EXPECT_EQ(write_text(at("read-only.txt"), "x").error().sentence, "cannot write: Permission denied (os error 13)");
    EXPECT_EQ(slurp(at("read-only.txt")), "kept");
  }
  // This path is beside the attached folder, not in it. The second check makes sure the refusal
  // came before a file was created.
  EXPECT_FALSE(write_text(dir.str("outside.txt"), "x").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.str("outside.txt")));
}

TEST_F(FilesTest, AWriteThatFailsPartWayKeepsTheOldContent) {
  write("keep.txt", "old content");
  // A file-size limit makes the write fail after it started, whoever runs the test.
  ::signal(SIGXFSZ, SIG_IGN);
  // The signal is ignored because its default action ends the process; ignored, the write returns
  // the error "File too large" instead.
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered, so raising it again needs no privilege.
  struct rlimit small = saved;
  // The old content is 11 bytes and fits under 16, while the 1000 new bytes cross the limit
  // partway.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto written = write_text(at("keep.txt"), std::string(1000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit holds for the whole process and a failed ASSERT returns at once, so it is restored
  // before this first check; otherwise later tests would run under it.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().sentence, "cannot write: File too large (os error 27)");
  EXPECT_EQ(slurp(at("keep.txt")), "old content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1) << "no temporary file is left";
}

TEST_F(FilesTest, ARefusedApprovalStopsReadAndWrite) {
  // Manual mode turns both the read and the write below into questions, so the two must stop at
  // the approval step.
  store->set_approval("chat", folder.id, folder_store::ApprovalMode::manual).value();
  write("a.txt", "x");
  auto refused = read(at("a.txt"));  // no page and no dialog answer: the question is refused
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().sentence.starts_with("permission denied")) << refused.error();
  // b.txt does not exist beforehand, so finding it afterwards would show that the write touched
  // the disk before the question was settled.
  EXPECT_TRUE(write_text(at("b.txt"), "x").error().sentence.starts_with("permission denied"));
  EXPECT_FALSE(std::filesystem::exists(at("b.txt")));
}

// ---- listing -------------------------------------------------------------------------------------------

std::vector<std::string> paths_of(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST_F(FilesTest, ListingDepthsAndLinks) {
  std::filesystem::create_directories(at("empty"));
  // Builds a chain of eleven folders named d. Listing from the outermost gives the start and ten
  // below it, which is exactly what kListDepth allows, so the default depth reaches the innermost
  // one.
  std::string deep = "d";
  for (int level = 1; level <= 11; ++level) {
    std::filesystem::create_directories(at(deep));
    deep += "/d";
  }
  write("file.txt", "abc");
  std::filesystem::create_symlink(at("d"), at("link"));

  // Makes the compact listing whole so that the checks can look at plain entries; an error is
  // passed on unchanged.
  auto list = [&](const std::string& path, std::optional<bool> recursive, std::optional<std::uint64_t> depth) {
    auto listed = list_dir_inner(*store, "chat", path, recursive, depth);
    return listed ? util::Expected<std::vector<DirEntry>>(listed->entries()) : std::unexpected(listed.error());
  };
  // The start is part of its own listing, so an empty folder gives one entry, and so does a file.
  EXPECT_EQ(paths_of(list(at("empty"), std::nullopt, std::nullopt).value()), std::vector<std::string>{at("empty")});
  EXPECT_EQ(paths_of(list(at("file.txt"), true, std::nullopt).value()), std::vector<std::string>{at("file.txt")});
  EXPECT_EQ(list(at("d"), true, 0)->size(), 1u);
  EXPECT_EQ(list(at("d"), std::nullopt, 3)->size(), 2u) << "maxDepth without recursive has no effect";
  EXPECT_EQ(list(at("d"), true, std::nullopt)->size(), 11u) << "the start and ten levels below it";

  auto top = list(root, std::nullopt, std::nullopt).value();
  auto link = std::find_if(top.begin(), top.end(), [&](const DirEntry& e) { return e.name == "link"; });
  ASSERT_NE(link, top.end());
  EXPECT_FALSE(link->is_dir);
  // Depth 2 is needed here: link is at depth 1 and link/d would be at depth 2, so following the
  // link would show up in the count.
  auto everything = list(root, true, 2).value();
  EXPECT_EQ(std::count_if(everything.begin(), everything.end(),
                          [&](const DirEntry& e) { return e.path.starts_with(at("link/")); }),
            0);

  // A starting path that is a link to a folder is entered, and described as itself.
  auto through_link = list(at("link"), std::nullopt, std::nullopt).value();
  // The child's path is built on the link's name, as the caller gave it, not on the folder the
  // link leads to.
  EXPECT_EQ(through_link.size(), 2u);
  EXPECT_FALSE(through_link[0].is_dir);
  EXPECT_EQ(through_link[1].path, at("link/d"));
}

TEST_F(FilesTest, UnreadableFoldersAndFiles) {
  std::filesystem::create_directories(at("locked"));
  ::chmod(at("locked").c_str(), 0);
  write("secret.txt", "x");
  ::chmod(at("secret.txt").c_str(), 0);
  {
    // Permission bits do not stop root, so the refusals are checked while this object lives. The
    // block ends before the folder's mode is put back.
    test_support::AsNobody nobody;
    // One folder that cannot be read fails the whole listing, unlike the search below.
    auto listed = list_dir_inner(*store, "chat", root, true, std::nullopt);
    EXPECT_EQ(listed.error().sentence,
              "walk error: IO error for operation on " + at("locked") + ": Permission denied (os error 13)");
    EXPECT_EQ(listed.error().kind, util::ErrorKind::denied);
    EXPECT_EQ(read_capped(at("secret.txt"), kRawReadCap).error().sentence,
              "cannot read: Permission denied (os error 13)");
    // The three are the root, the locked folder and secret.txt. An entry needs only its metadata,
    // which comes from the parent folder, so the locked ones are still found by name.
    auto found = search_files_inner(*store, "chat", "", std::nullopt);
    EXPECT_EQ(found->size(), 3u) << "the search skips what it cannot read";
  }
  ::chmod(at("locked").c_str(), 0755);
}

// The listing keeps each folder's path once and its names apart: the entries it makes whole again must be
// those made from each path and its metadata, also where bytes that are not UTF-8 end just before a "/"
// or a ".".
TEST_F(FilesTest, ListingAnswersAsEachEntryWouldAlone) {
  // E2 82 is the start of a three-byte character cut short. Placed at the end of a name or just
  // before a dot, it shows whether converting folder, name and extension apart gives the same
  // replacement characters as converting the whole path.
  const char* names[] = {"plain.txt",       ".hidden",        "trail.",   "noext",          "x.tar.gz",
                         "bad\xFFname.csv", "\xE2\x82.x\xFF", "\xE2\x82", "caf\xC3\xA9.TXT"};
  std::vector<std::string> folders = {"", "sub\xFE/", "sub\xFE/\xF0\x9F/", "b/"};
  std::vector<std::string> raw_paths = {root};
  for (const auto& folder : folders) {
    if (!folder.empty()) {
      // The closing "/" is taken off because the listing reports folders without it.
      auto path = at(folder.substr(0, folder.size() - 1));
      std::filesystem::create_directories(path);
      raw_paths.push_back(path);
    }
    for (const char* name : names) {
      write(folder + name, "abc");
      raw_paths.push_back(at(folder + name));
    }
  }
  std::filesystem::create_symlink("plain.txt", at("link"));
  raw_paths.push_back(at("link"));

  auto listing = list_dir_inner(*store, "chat", root, true, std::nullopt).value();
  // Sets make the comparison independent of the walk's order, and multisets still notice an entry
  // that is listed twice.
  std::multiset<std::string> listed, alone;
  // A plain dump throws on text that is not valid UTF-8, so this also requires the entries to hold
  // repaired text already.
  for (const auto& entry : listing.entries()) listed.insert(entry.to_json().dump());
  for (const auto& path : raw_paths) {
    struct stat info;
    // lstat describes the link itself, as the listing does; stat would give the size of plain.txt
    // and the entries would differ.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    alone.insert(dir_entry(path, info).to_json().dump());
  }
  EXPECT_EQ(listed, alone);
  auto answer = listing.to_json();
  ASSERT_EQ(answer.size(), listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) EXPECT_EQ(answer[i], listing[i].to_json());
}

// The listing's answer is written as text straight from its rows; it must read exactly as the JSON values
// of its entries dumped, whatever the names hold.
TEST_F(FilesTest, ListingAndSearchTextIsTheDumpOfTheirEntries) {
  // Covers the ways text can need care in JSON: quotes and backslashes, control bytes with a short
  // escape such as tab and those without one such as 01, and byte sequences that look like UTF-8
  // but are invalid, namely an overlong form and an encoded surrogate.
  const std::string names[] = {"plain.txt",
                               "quote\"d.csv",
                               "back\\slash.txt",
                               "tab\tnew\nline\rret.txt",
                               std::string("ctl\x01\x02\x08\x0c\x1b\x1f\x7f.bin"),
                               "bad\xFFname.csv",
                               "\xE2\x82.x\xFF",
                               "\xC0\xAF overlong",
                               "\xED\xA0\x80 surrogate",
                               "caf\xC3\xA9 \xF0\x9F\x98\x80.TXT",
                               ".hidden",
                               "trail.",
                               std::string(240, 'n') + ".long",
                               "report \"\\\x01\xFE mixed.Report.txt"};
  for (const auto& name : names) write("sub\xFE \"q\"/" + name, "abc");
  for (const auto& name : names) write(name, "");
  // Split for the same reason as above, but here the joined form would compile: \x05d is the
  // single character "]".
  std::filesystem::create_directories(at("empty\x05"
                                         "dir"));
  std::filesystem::create_symlink("plain.txt", at("link\""));
  // A time before 1970 is answered as null, a large size as its number.
  struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  // The first time is the access time, left as it is; the second is the modification time, one day
  // before 1970 began.
  ASSERT_EQ(::utimensat(AT_FDCWD, at("plain.txt").c_str(), before_1970, AT_SYMLINK_NOFOLLOW), 0);
  // The size does not fit in 32 bits: cut to that width, 5000000000 would read as 705032704.
  make_sparse(at("trail."), 5'000'000'000ull, "x");

  auto dumped = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto listing = list_dir_inner(*store, "chat", root, true, std::nullopt).value();
  // That is 32 entries: the root and the "sub" folder, 14 names in each of them, then the empty
  // folder and the link.
  ASSERT_EQ(listing.size(), 2 + 2 * std::size(names) + 2);
  util::JsonWriter listed;
  listing.write_json(listed);
  EXPECT_EQ(listed.take().value(), dumped(listing.to_json()));

  auto found = search_files_inner(*store, "chat", "", std::nullopt).value();
  ASSERT_EQ(found.size(), listing.size());
  util::JsonWriter searched;
  // A search gives a plain vector, so the array is opened and closed here. The loop writes no
  // commas, so the match also depends on the writer separating the objects.
  searched.begin_array();
  auto as_values = nlohmann::ordered_json::array();
  for (const auto& entry : found) {
    entry.write_json(searched);
    as_values.push_back(entry.to_json());
  }
  searched.end_array();
  EXPECT_EQ(searched.take().value(), dumped(as_values));
}

TEST(DirEntryRecord, NamesExtensionsAndTimes) {
  // An empty extension and none are different answers: "archive." ends in a dot and gives "",
  // while ".hidden" has only a leading dot and gives none. A path that ends in ".." or is just "/"
  // has no name.
  struct Case {
    const char* path;
    const char* name;
    std::optional<std::string> extension;
  } cases[] = {{"/a/Report.CSV", "Report.CSV", "CSV"},
               {"/a/.hidden", ".hidden", std::nullopt},
               {"/a/archive.", "archive.", ""},
               {"/a/b/", "b", std::nullopt},
               {"/a/..", "", std::nullopt},
               {"/", "", std::nullopt}};
  struct stat info {};
  info.st_mode = S_IFREG;
  for (const auto& c : cases) {
    auto entry = dir_entry(c.path, info);
    EXPECT_EQ(entry.name, c.name) << c.path;
    EXPECT_EQ(entry.extension, c.extension) << c.path;
  }
  // Pairs on both sides of each border: the start of 1970, the end of February 2100, and the last
  // second of year 9999, past which four digits no longer hold the year. The largest 64-bit value
  // must be turned away without overflowing on the way.
  const std::pair<std::int64_t, std::optional<std::string>> times[] = {
      {-1, std::nullopt},
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {4107542399, "2100-02-28T23:59:59+00:00"},  // 2100 has no leap day
      {4107542400, "2100-03-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& [seconds, text] : times) EXPECT_EQ(rfc3339_utc(seconds), text) << seconds;
  // Against the C library, at a few hundred times spread over the whole range.
  for (std::int64_t seconds = 0; seconds < 253402300800; seconds += 86'399'977 * 7) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ASSERT_TRUE(::gmtime_r(&t, &tm));
    char expected[40];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    ASSERT_EQ(rfc3339_utc(seconds), std::string(expected)) << seconds;
  }
  // The fraction is dropped, not rounded: a nanosecond short of the next second still reads as
  // :20.
  info.st_mtim = {1700000000, 999999999};
  EXPECT_EQ(dir_entry("/x", info).modified, "2023-11-14T22:13:20+00:00");
  // Compared as text, so the order of the keys is fixed too, and a missing extension appears as
  // null rather than being left out.
  EXPECT_EQ(
      dir_entry("/x", info).to_json().dump(),
      R"({"name":"x","path":"/x","is_dir":false,"size":0,"modified":"2023-11-14T22:13:20+00:00","extension":null})");
}

TEST_F(FilesTest, NameSearchAcrossFolders) {
  write("Budget 2024.xlsx", "x");
  write("sub/budget-notes.txt", "x");
  write("sub/other.txt", "x");
  write("ÉTÉ.txt", "x");
  // This folder is beside the first one and attached to the same chat, so a search without a
  // folder id has to cover both.
  auto second = dir.str("second");
  dir.write("second/BUDGET.md", "x");
  auto second_folder = store->attach("chat", second).value();

  auto names = [](const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    // Sorted because the order of a walk is not fixed; byte order puts capitals before small
    // letters, as in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto found = search_files_inner(*store, "chat", "BUDGET", std::nullopt).value();
  EXPECT_EQ(names(found), (std::vector<std::string>{"BUDGET.md", "Budget 2024.xlsx", "budget-notes.txt"}));
  for (const auto& e : found) EXPECT_EQ(e.modified, std::nullopt);
  // Ignoring case must work beyond ASCII: É is C3 89 and é is C3 A9.
  EXPECT_EQ(names(search_files_inner(*store, "chat", "été", std::nullopt).value()),
            std::vector<std::string>{"ÉTÉ.txt"});
  EXPECT_EQ(names(search_files_inner(*store, "chat", "budget", second_folder.id).value()),
            std::vector<std::string>{"BUDGET.md"});
  // An unknown folder id gives an empty answer, not an error.
  EXPECT_TRUE(search_files_inner(*store, "chat", "budget", 999).value().empty());
  auto all = search_files_inner(*store, "chat", "", std::nullopt).value();
  // An empty query matches every name, and the start of the first attached folder comes before
  // what it holds.
  EXPECT_EQ(all.front().path, root);
  EXPECT_TRUE(all.front().is_dir);
  EXPECT_EQ(search_files_inner(*store, " ", "x", std::nullopt).error().sentence, folder_store::kNoScope);
}

TEST_F(FilesTest, DataFileScanKeepsRegularDataFilesFiveLevelsDeep) {
  write("Sales.CSV", "a,b");
  write("data.csv.gz", "x");
  write("x.parquet", "x");
  // A folder and a link with a data extension are both left out, since only regular files count.
  // data.csv.gz is left out too, because only the part after the last dot is looked at.
  std::filesystem::create_directories(at("folder.csv"));
  std::filesystem::create_symlink(at("Sales.CSV"), at("link.csv"));
  // Four folders and the file make five levels, the limit set by kScanDepth; six.csv is one level
  // further down and must not appear.
  write("1/2/3/4/five.json", "{}");
  write("1/2/3/4/5/six.csv", "x");
  auto found = scan_data_files_inner(*store, "chat", std::nullopt).value();
  std::vector<std::string> seen;
  for (const auto& f : found) seen.push_back(f.name + ":" + f.extension + ":" + std::to_string(f.size));
  std::sort(seen.begin(), seen.end());
  // The extension is given in small letters while the name keeps its own spelling.
  EXPECT_EQ(seen, (std::vector<std::string>{"Sales.CSV:csv:3", "five.json:json:2", "x.parquet:parquet:1"}));
}

// ---- opening -------------------------------------------------------------------------------------------

struct Opened {
  std::string path;
  platform::OpenHow how;
};

// The hook uses `opened` and `failure` through this, so they are declared before `files`: they are
// built earlier and outlive the shell that holds the hook.
class OpenFileTest : public ::testing::Test {
 protected:
  std::vector<Opened> opened;
  std::optional<util::Error> failure;
  test_support::FilesFixture files{[this] {
    platform::HeadlessShell::Hooks hooks;
    hooks.open_path = [this](const std::string& path, platform::OpenHow how) -> util::Expected<void> {
      // Recorded before the failure is answered, so a failed attempt is counted as well.
      opened.push_back({path, how});
      if (failure) return std::unexpected(*failure);
      return {};
    };
    return hooks;
  }()};
  util::Expected<void> open(const std::string& relative, bool reveal) {
    return cmd_open_file(files.services, "chat", files.at(relative), reveal);
  }
};

TEST_F(OpenFileTest, AppsScriptsLaunchersAndExecutablesAreOnlyRevealed) {
  files.write("Script.SH", "echo");
  std::filesystem::create_directories(files.at("Tool.App"));
  files.write("run.desktop", "[Desktop Entry]");
  files.write("tool.AppImage", "x");
  files.write("plain.txt", "x");
  ::chmod(files.at("plain.txt").c_str(), 0755);
  files.write("notes.txt", "x");
  // The link's own name looks like plain text, but it leads to a launcher. The decision must
  // follow the link, while the sentence still names what the user clicked.
  std::filesystem::create_symlink(files.at("run.desktop"), files.at("harmless.txt"));
  for (auto name : {"Script.SH", "Tool.App", "run.desktop", "tool.AppImage", "plain.txt", "harmless.txt"}) {
    auto display = std::string(name);
    EXPECT_EQ(open(name, false).error().sentence,
              display + " is an app or script, so it is not opened from here; use Show in Folder");
  }
  // Checks that the refusals came before the desktop was asked, not from its answer.
  EXPECT_TRUE(opened.empty());
  // The same script that may not be opened may be shown in its folder, since that does not run it.
  ASSERT_TRUE(open("Script.SH", true).has_value());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].how, platform::OpenHow::reveal);
  ASSERT_TRUE(open("notes.txt", false).has_value());
  std::filesystem::create_directories(files.at("folder"));
  ASSERT_TRUE(open("folder", false).has_value()) << "a folder's execute bits do not count";
}

TEST_F(OpenFileTest, MissingOutsideAndFailedOpens) {
  files.write("a.pdf", "x");
  files.write("run.sh", "echo");
  struct Case {
    std::string path;
    std::optional<util::Error> opener;  // what the desktop's opener answers
    std::string sentence;
    util::ErrorKind kind;  // how the page's caller can tell a missing file from a refusal or a failure
  };
  const util::Error no_handler(util::ErrorKind::io, "no handler");
  const util::Error no_opener(util::ErrorKind::unavailable, "No such file or directory (os error 2)");
  // A path outside the folder is denied and not reported as missing, although this test does not
  // create it. The last two cases differ in the kind of failure: an io error is answered with the
  // file's name, while an unavailable opener gives its own sentence.
  const Case cases[] = {
      {files.at("gone.pdf"), {}, "gone.pdf no longer exists", util::ErrorKind::not_found},
      {files.at("newdir/."), {}, "newdir no longer exists", util::ErrorKind::not_found},
      {files.dir.str("elsewhere"), {}, "access denied", util::ErrorKind::denied},
      {files.at("run.sh"), {}, "run.sh is an app or script", util::ErrorKind::denied},
      {files.at("a.pdf"), no_handler, "a.pdf could not be opened", util::ErrorKind::io},
      {files.at("a.pdf"), no_opener, "cannot open the file: No such file or directory (os error 2)",
       util::ErrorKind::unavailable},
  };
  for (const auto& c : cases) {
    // Set on each pass so that a failure does not carry over from the case before.
    failure = c.opener;
    auto result = cmd_open_file(files.services, "chat", c.path, false);
    ASSERT_FALSE(result) << c.path;
    EXPECT_TRUE(result.error().sentence.starts_with(c.sentence)) << c.path << ": " << result.error();
    EXPECT_EQ(result.error().kind, c.kind) << c.path << ": " << result.error();
  }
  // Revealing a missing file is refused as well, and the name shown is the last real part of the
  // path, without the trailing "/./".
  EXPECT_EQ(open("newdir/./", true).error().sentence, "newdir no longer exists");
}

}  // namespace
}  // namespace local_files
