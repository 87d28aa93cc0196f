#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/moved_clock.h"
#include "util/crc32c.h"
#include "util/error.h"
#include "util/json_text.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/uuid.h"

namespace {

// Every key an object holds twice is noted with the keys leading down to its object; the value keeps one.
TEST(JsonText, RepeatedKeysAreNotedWithTheirPath) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::vector<std::string>, std::string>> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[{"d":1}]}})", {}},
      {R"({"a":1,"a":2})", {{{}, "a"}}},
      {R"({"edits":[{"cell":"A1","value":1,"value":2},{"cell":"B1","cell":"B2"}]})",
       {{{"edits"}, "value"}, {{"edits"}, "cell"}}},
      {R"({"x":{"y":{"z":1,"z":2}},"w":[[{"v":1,"v":1}]]})", {{{"x", "y"}, "z"}, {{"w"}, "v"}}},
      {R"([{"k":1},{"k":2}])", {}},
      {R"({"same":{"k":1},"other":{"k":2}})", {}},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text;
    std::vector<std::pair<std::vector<std::string>, std::string>> found;
    for (const auto& r : parsed->repeated)
      found.emplace_back(std::vector<std::string>(r.path.begin(), r.path.end()), r.key);
    EXPECT_EQ(found, c.repeated) << c.text;
  }
  EXPECT_EQ(util::parse_json(R"({"a":1,"a":2})")->value["a"], 2);
  auto truncated = util::parse_json(R"({"a":)");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, util::ErrorKind::invalid_argument);
  const auto below = util::repeated_below(
      util::parse_json(R"({"args":{"e":[{"v":1,"v":2}],"k":1,"k":2},"args":1})")->repeated, "args");
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(below[0].path, std::vector<std::string_view>{"e"});
  EXPECT_EQ(below[1].path, std::vector<std::string_view>{});
  EXPECT_EQ(below[1].key, "k");
}

// A repeat at every level of a deep nesting, {"k":1,"k":{"k":1,"k":{...}}}, once kept the whole path of
// keys for every repeat: memory and time grew with the square of the text. Each repeat now keeps only the
// outermost keys, whose texts all repeats share.
TEST(JsonText, ARepeatAtEveryLevelCostsInProportionToTheText) {
  constexpr std::size_t kLevels = 2'000;
  std::string text;
  for (std::size_t i = 0; i < kLevels; ++i) text += R"({"k":1,"k":)";
  text += "0";
  text.append(kLevels, '}');
  auto parsed = util::parse_json(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->repeated.size(), kLevels);
  const auto& deepest = parsed->repeated.back();
  EXPECT_EQ(deepest.depth, kLevels - 1);
  EXPECT_EQ(deepest.path, std::vector<std::string_view>(util::kRepeatPathKept, "k"));
  EXPECT_EQ(parsed->repeated.front().path, std::vector<std::string_view>{});
  std::size_t path_keys = 0;
  for (const auto& r : parsed->repeated) path_keys += r.path.size();
  EXPECT_LE(path_keys, kLevels * util::kRepeatPathKept);
  // The paths stay readable after the parse and its value are gone.
  auto below = util::repeated_below(parsed->repeated, "k");
  parsed = util::parse_json("0");
  ASSERT_EQ(below.size(), kLevels - 1);
  EXPECT_EQ(below.back().path.front(), "k");
  EXPECT_EQ(below.back().depth, kLevels - 2);
}

TEST(Text, BlankMeansEmptyOrUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xC2\xA0", true},       // no-break space
      {"\xE3\x80\x80 ", true},  // ideographic space
      {"\xE2\x80\x8B", false},  // zero-width space is not White_Space
      {" a ", false},
      {"\xFF", false},  // a broken byte is content, not space
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_blank(c.text), c.blank) << c.text;
}

TEST(Text, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(util::to_valid_utf8("plain"), "plain");
  EXPECT_EQ(util::to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(util::to_valid_utf8("a\xFF"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(util::to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
}

// ASCII takes a shorter way through lower-casing; it must end where the Unicode rules do.
TEST(Text, AsciiCharactersAndLowerCase) {
  struct Case {
    std::string text;
    bool ascii;
    std::size_t characters;
    std::string lower;
  };
  const Case cases[] = {
      {"", true, 0, ""},
      {"Report.XLSX", true, 11, "report.xlsx"},
      {"\x7F@[`{", true, 5, "\x7F@[`{"},
      {"\xC3\x89T\xC3\x89", false, 3, "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xE2\x84\xAA", false, 1, "k"},                       // the Kelvin sign folds to ASCII
      {"A\xFF", false, 2, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::is_ascii(c.text), c.ascii) << c.text;
    EXPECT_EQ(util::code_points(c.text), c.characters) << c.text;
    EXPECT_EQ(util::to_lower(c.text), c.lower) << c.text;
  }
}

TEST(Text, LowerHexTakesEveryByteAsUnsigned) {
  EXPECT_EQ(util::lower_hex(""), "");
  EXPECT_EQ(util::lower_hex(std::string("\x00\x0f\x10\x7f\x80\xab\xff", 7)), "000f107f80abff");
}

TEST(Error, ALeadInKeepsTheKind) {
  auto led = util::Error(util::ErrorKind::denied, "x").with_lead_in("the search stopped: ");
  EXPECT_EQ(led.kind, util::ErrorKind::denied);
  EXPECT_EQ(led.sentence, "the search stopped: x");
}

TEST(Error, OperatingSystemErrorsKeepTheirNumberAndKind) {
  struct Case {
    int number;
    util::ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, util::ErrorKind::not_found},   {EACCES, util::ErrorKind::denied},
      {EMFILE, util::ErrorKind::unavailable}, {ENFILE, util::ErrorKind::unavailable},
      {EFBIG, util::ErrorKind::too_large},    {EIO, util::ErrorKind::io},
  };
  for (const auto& c : cases) {
    auto error = util::Error::from_errno(c.number, "cannot open: ");
    EXPECT_EQ(error.kind, c.kind) << c.number;
    EXPECT_EQ(error.sentence, "cannot open: " + util::os_error_text(c.number));
  }
  EXPECT_EQ(util::os_error_text(EMFILE), "Too many open files (os error 24)");
}

// A failing `.value()` is where a test or a crash first shows a failure: it shows the sentence, and the
// failure itself travels with it.
TEST(Error, AFailingValueShowsTheSentence) {
  util::Expected<int> failed = util::fail(util::ErrorKind::not_found, "that change is no longer kept");
  try {
    (void)failed.value();
    ADD_FAILURE() << "value() of a failure returned";
  } catch (const std::exception& thrown) {
    EXPECT_STREQ(thrown.what(), "that change is no longer kept");
    auto* access = dynamic_cast<const std::bad_expected_access<util::Error>*>(&thrown);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->error(), util::Error(util::ErrorKind::not_found, "that change is no longer kept"));
  }
}

TEST(Uuid, VersionFourLowerCaseAndDistinct) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = util::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class LogFile : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dalmet-log-test-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(LogFile, StartsFreshPrivateAndAppendsLines) {
  auto path = dir / "log";
  { std::ofstream(path) << "old run\n"; }
  util::Log log(path);
  log.start();
  log.write("folder store opened");
  EXPECT_EQ(read(path), "=== dalmet-desktop starting ===\nfolder store opened\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, ControlCharactersCannotForgeALine) {
  auto path = dir / "log";
  util::Log(path).write("wrote file: /a/b\napproval: forged\r\tx\x01\x7f\xff");
  EXPECT_EQ(read(path), "wrote file: /a/b\\napproval: forged\\r\\tx\\x01\\x7f\xff\n");
}

TEST_F(LogFile, DoesNotWriteIntoAnotherUsersFileAndTightensItsOwn) {
  auto ours = dir / "ours";
  { std::ofstream(ours) << ""; }
  ::chmod(ours.c_str(), 0666);
  util::Log(ours).write("line");
  struct stat st {};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(ours), "line\n");

  auto theirs = dir / "theirs";
  { std::ofstream(theirs) << ""; }
  ::chmod(theirs.c_str(), 0666);
  if (::chown(theirs.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "giving a file away needs root";
  util::Log(theirs).write("must stay with us");
  EXPECT_EQ(read(theirs), "");
}

TEST_F(LogFile, DoesNotFollowAPlantedLink) {
  auto target = dir / "victim";
  { std::ofstream(target) << "precious\n"; }
  auto link = dir / "log";
  std::filesystem::create_symlink(target, link);
  util::Log(link).write("must not land in the victim");
  EXPECT_EQ(read(target), "precious\n");
}

// A pipe planted at the log's name would hold every thread that logs until someone reads it; the write is
// given up instead. Bounded: should the write wait, the test opens the pipe's other end to let it go.
TEST_F(LogFile, DoesNotWaitOnAPlantedPipe) {
  auto fifo = dir / "log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto writing = std::async(std::launch::async, [&] { util::Log(fifo).write("must not wait"); });
  const bool returned = writing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writing.wait();
    if (reader >= 0) ::close(reader);
  }
  EXPECT_TRUE(returned);
}

// A log that reaches its size limit moves aside to one older file and begins anew, so whatever is logged,
// the two together stay under twice the limit; lines written from several threads at once stay whole.
// Where the older name cannot be taken (another user's file, a folder), the log is emptied instead.
TEST_F(LogFile, StaysWithinItsSizeLimitWithOneOlderFileBeside) {
  constexpr std::uint64_t kLimit = 4096;
  auto fill = [](const util::Log& log) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) log.write("writer " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& w : writers) w.join();
    log.write("last line");
  };
  const std::regex whole_lines("(writer [0-3] line [0-9]+\n)*(last line\n)?");
  {
    util::Log log(dir / "log", kLimit);
    fill(log);
    auto current = read(log.path()), older = read(log.older_path());
    EXPECT_LE(current.size(), kLimit);
    EXPECT_LE(older.size(), kLimit);
    EXPECT_GT(older.size(), kLimit / 2);
    EXPECT_TRUE(current.ends_with("last line\n"));
    EXPECT_TRUE(std::regex_match(current, whole_lines)) << current;
    EXPECT_TRUE(std::regex_match(older, whole_lines)) << older;
    struct stat st {};
    ASSERT_EQ(::stat(log.older_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    log.start();
    EXPECT_FALSE(std::filesystem::exists(log.older_path()));
  }
  {
    util::Log blocked(dir / "blocked", kLimit);
    std::filesystem::create_directories(blocked.older_path() / "in-the-way");
    fill(blocked);
    EXPECT_LE(read(blocked.path()).size(), kLimit);
    EXPECT_TRUE(read(blocked.path()).ends_with("last line\n"));
  }
}

// Lines anyone can cause keep to their rate: beyond it they are counted, and the first line of a later
// interval is preceded by one that says how many were left out.
TEST_F(LogFile, LimitedLinesKeepToTheirRateAndCountTheRest) {
  {
    util::Log log(dir / "hour");
    util::LimitedLines lines(log, "strangers", 5, std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) lines.write("connection " + std::to_string(i));
    EXPECT_EQ(read(log.path()), "connection 0\nconnection 1\nconnection 2\nconnection 3\nconnection 4\n");
  }
  // Time moves only when the test moves it: five lines each interval, the rest counted and said once the
  // next interval opens, however slowly a loaded machine runs the loop.
  test_support::MovedClock clock;
  util::Log log(dir / "short");
  {
    util::LimitedLines lines(log, "strangers", 5, std::chrono::milliseconds(50), clock);
    for (int i = 0; i < 200; ++i) lines.write("first " + std::to_string(i));
    clock.advance(std::chrono::milliseconds(49));
    lines.write("still the first interval");
    clock.advance(std::chrono::milliseconds(1));
    lines.write("second 0");
    for (int i = 1; i < 7; ++i) lines.write("second " + std::to_string(i));
    clock.advance(std::chrono::seconds(2));
    lines.write("third 0");
  }
  EXPECT_EQ(read(log.path()), "first 0\nfirst 1\nfirst 2\nfirst 3\nfirst 4\n"
                              "strangers: 196 left out in 50 ms\n"
                              "second 0\nsecond 1\nsecond 2\nsecond 3\nsecond 4\n"
                              "strangers: 2 left out in 50 ms\n"
                              "third 0\n");
}

// Each log writes where it was made to, so two logs in one process (two test drivers, say) never mix
// their lines; a log made without a place keeps nothing and fails nothing.
TEST_F(LogFile, EachLogKeepsItsOwnLines) {
  util::Log first(dir / "first"), second(dir / "second");
  first.write("one");
  second.write("two");
  first.write("three");
  EXPECT_EQ(read(dir / "first"), "one\nthree\n");
  EXPECT_EQ(read(dir / "second"), "two\n");
  util::Log nowhere;
  nowhere.start();
  nowhere.write("dropped");
  EXPECT_TRUE(nowhere.path().empty());
}

}  // namespace

namespace {

TEST(Crc32c, KnownValuesAndPieceByPieceAgree) {
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"abc", 0x364B3FB7u},
      {"123456789", 0xE3069283u},  // the check value of the Castagnoli polynomial
      {std::string(32, '\0'), 0x8A9136AAu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::crc32c(c.bytes), c.crc) << c.bytes;
    util::Crc32c pieces;
    for (char b : c.bytes) pieces.update(std::string_view(&b, 1));
    EXPECT_EQ(pieces.value(), c.crc) << "fed a byte at a time: " << c.bytes;
  }
}

}  // namespace

namespace util {
namespace {

// Text written directly reads exactly as the JSON library's compact dump of the same values.
TEST(JsonWriter, WritesWhatTheLibraryDumps) {
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  const std::string strings[] = {"",
                                 "plain",
                                 "quote \" and back\\slash / slash",
                                 every_control,
                                 std::string("nul \0 inside", 12),
                                 "del \x7f kept",
                                 "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "bad \xFF byte",
                                 "cut \xE2\x82",
                                 "\xE2\x82",
                                 "overlong \xC0\xAF",
                                 "surrogate \xED\xA0\x80",
                                 "past the end \xF4\x90\x80\x80",
                                 "lone continuation \x80\xBF",
                                 "mixed \"\xFE\n\xC3\xA9\\",
                                 std::string(100000, 'x') + "\x01\"" + std::string(300, '\xC3')};
  auto dumped = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  for (const auto& text : strings) {
    std::string written;
    append_json_string(written, text);
    EXPECT_EQ(written, dumped(text)) << dumped(text).substr(0, 80);
  }

  JsonWriter out;
  out.begin_array();
  out.begin_object().key("a\"b").string("\xFF").key("n").number(std::uint64_t{18446744073709551615u});
  out.key("neg").number(std::int64_t{-9223372036854775807 - 1}).key("t").boolean(true).key("f").boolean(false);
  out.key("z").null().key("empty").begin_array().end_array().key("o").begin_object().end_object();
  out.key("raw").raw(R"({"x":[1,2]})").end_object();
  out.number(std::uint64_t{0}).begin_array().null().string("").end_array().end_array();
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  expected.push_back({{"a\"b", "\xFF"},
                      {"n", std::uint64_t{18446744073709551615u}},
                      {"neg", std::int64_t{-9223372036854775807 - 1}},
                      {"t", true},
                      {"f", false},
                      {"z", nullptr},
                      {"empty", nlohmann::ordered_json::array()},
                      {"o", nlohmann::ordered_json::object()},
                      {"raw", {{"x", {1, 2}}}}});
  expected.push_back(0);
  expected.push_back({nullptr, ""});
  auto written = out.take();
  EXPECT_EQ(written.value(), dumped(expected));
  // The page receives the value in its envelope, written around it from the start.
  EXPECT_EQ(written.page_answer(), R"({"ok":)" + dumped(expected) + "}");
}

// Whether another thread can take the mutex at this moment.
bool free_elsewhere(util::Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) return false;
                      mutex.unlock();
                      return true;
                    })
      .get();
}

// Takes the mutex with a second lock once the first has let go, ends the first while the second holds it.
// The analysis follows scoped locks only where they are declared, not one ended early through a pointer.
bool held_after_ending_a_lock_that_let_go(util::Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
  auto first = std::make_unique<util::Lock>(mutex);
  first->unlock();
  util::Lock second(mutex);
  first.reset();
  return !free_elsewhere(mutex);
}

// A lock lets go and takes the mutex back, and lets go at its end only when it holds the mutex; a wait
// returns holding the mutex once the predicate holds.
TEST(Locks, LetGoTakeBackAndWaitHolding) {
  util::Mutex mutex;
  {
    util::Lock lock(mutex);
    EXPECT_FALSE(free_elsewhere(mutex));
    lock.unlock();
    EXPECT_TRUE(free_elsewhere(mutex));
    lock.lock();
    EXPECT_FALSE(free_elsewhere(mutex));
  }
  EXPECT_TRUE(free_elsewhere(mutex));
  EXPECT_TRUE(held_after_ending_a_lock_that_let_go(mutex)) << "a lock that has let go leaves another's hold alone";
  EXPECT_TRUE(free_elsewhere(mutex));

  util::CondVar changed;
  bool ready = false;
  std::promise<bool> held_on_waking;
  std::thread waiter([&] {
    util::Lock lock(mutex);
    changed.wait(mutex, [&] { return ready; });
    held_on_waking.set_value(!free_elsewhere(mutex));
  });
  {
    util::Lock lock(mutex);
    ready = true;
  }
  changed.notify_one();
  EXPECT_TRUE(held_on_waking.get_future().get());
  waiter.join();
  EXPECT_TRUE(free_elsewhere(mutex));
}

}  // namespace
}  // namespace util
