/*
 * Tests the updater from its parts up to a whole check: version ordering, signature checking,
 * archive unpacking, then all of it over a loopback https server. Keys and signatures come from
 * the real minisign program, which must be on the PATH, while archives are built byte by byte so
 * that hostile entries can be written. The last fixture joins both: it builds an archive, signs
 * it, serves it with a manifest, runs a check and then looks at the installed folder, the log, the
 * dialogs and the server's request list. Keys are shared by a whole suite; folders, server and
 * configuration are new for each test.
 */
#include "app/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "app/updater_signature.h"
#include "platform/headless_shell.h"
#include "tests/support/https_server.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace app::updater {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with "=" for each byte
// missing at the end. The single byte "M" (77) gives n = 77 << 16, whose top digits are 19 and 16,
// so the result is "TQ==". Empty input gives empty text.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, which would set
    // bits above the 24 and index past the alphabet.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// ---- versions ----

TEST(UpdaterVersion, OrdersByNumbersThenPreReleaseThenBuildMetadata) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Each pair is in strictly rising order. Numeric parts compare as numbers, so beta.2 is below
  // beta.11 and +9 below +10; a number is below a word, and a shorter list is below the same list
  // with more parts. Build metadata counts here, although Semantic Versioning ignores it for
  // precedence. 18446744073709551615 is the largest unsigned 64-bit value.
  const Case ordered[] = {
      {"1.2.0", "1.3.0-rc.1"},
      {"1.3.0-rc.1", "1.3.0"},
      {"1.2.2", "v1.2.3"},
      {"1.2.3+1", "1.2.3+2"},
      {"1.2.3", "1.2.3+1"},
      {"1.2.3+1", "1.2.3+1.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.9.9", "1.10.0"},
      {"0.1.0", "18446744073709551615.0.0"},
      {"1.2.3+9", "1.2.3+10"},
      {"1.2.3+a", "1.2.3+b"},
      {"1.2.3+9", "1.2.3+a"},
  };
  for (const auto& c : ordered) {
    auto lower = Version::parse(c.lower), higher = Version::parse(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
    EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
    EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
  }
  // More than one leading "v" is accepted, and leading zeros in build metadata do not matter: +007
  // equals +7. In a pre-release or a main number they make the text invalid, as "1.2.3-01" and
  // "01.2.3" below show.
  EXPECT_EQ(Version::parse("vv1.2.3-rc.1+007").value(), Version::parse("1.2.3-rc.1+7").value());
  EXPECT_EQ(Version::parse("v1.2.3-rc.1+b.7").value().text(), "1.2.3-rc.1+b.7");
  // The last entry is one more than the largest unsigned 64-bit value, so it must be refused
  // rather than wrap round to zero.
  for (const char* bad : {"", "v", "1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-é",
                          " 1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

// ---- signatures and archives, made with the real tools ----

class Signing : public ::testing::Test {
 protected:
  // Made once for each suite, since GoogleTest runs the suite setup before its first test and the
  // teardown after its last. A fixture derived from this one is a suite of its own and so gets new
  // keys; anything signed must not be kept from one suite to another.
  static inline test_support::TempDir* keys = nullptr;
  static inline std::string trusted_key;  // as the program carries it: base64 of the public-key file

  static void SetUpTestSuite() {
    keys = new test_support::TempDir();
    for (const char* name : {"trusted", "other"}) {
      std::string pub = keys->str(std::string(name) + ".pub"), sec = keys->str(std::string(name) + ".key");
      // -W makes a key without a password; otherwise minisign would ask for one here and again at
      // every signing, and the test would wait for input.
      std::string command = "minisign -G -W -p " + pub + " -s " + sec + " >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign cannot make a key");
    }
    trusted_key = base64(read_all(keys->path() / "trusted.pub"));
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  // The manifest's "signature": base64 of the minisign signature file. `legacy` signs the bytes themselves
  // ("Ed") rather than their BLAKE2b-512 digest ("ED").
  static std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false,
                          const char* key = "trusted") {
    // Gives each signed file its own name, so that signing again in the same key folder neither
    // overwrites earlier data nor meets an earlier .minisig file.
    static std::atomic<int> counter{0};
    auto file = keys->write("signed-" + std::to_string(counter++), data);
    // The trusted comment goes to the shell in single quotes, which keeps tabs as they are but
    // means that the comment itself must hold no single quote. minisign writes the signature
    // beside the file, under the same name with .minisig added.
    std::string command = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + keys->str(key) + ".key -m " +
                          file.string() + " -t '" + trusted_comment + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign cannot sign");
    return base64(read_all(file.string() + ".minisig"));
  }
};

TEST_F(Signing, AcceptsBothFormsAndReadsTheSignedVersion) {
  for (bool legacy : {false, true}) {
    auto verified = verify_signature("archive bytes", trusted_key,
                                     sign("archive bytes", "timestamp:1\tfile:a.tar.gz\tversion:v1.2.3", legacy));
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->signed_version, "1.2.3");
  }
  // A signature without a version still verifies. Refusing it is the business of the whole check,
  // which the "no signed version" case further down covers.
  auto unversioned = verify_signature("x", trusted_key, sign("x", "timestamp:1\tfile:a.tar.gz"));
  ASSERT_TRUE(unversioned);
  EXPECT_FALSE(unversioned->signed_version);
}

// Each refusal differs from an accepted call in one respect: the data, the key, the trusted
// comment or the form of the signature text. The accepted legacy signatures in between show that
// the refusals do not come from the data or the key as such.
TEST_F(Signing, RefusesWhatTheKeyDidNotSign) {
  std::string good = sign("archive bytes", "version:1.2.3");
  EXPECT_EQ(verify_signature("archive bytez", trusted_key, good).error().sentence,
            "the update signature does not match the downloaded archive");
  EXPECT_EQ(verify_signature("archive bytez", trusted_key, good).error().kind, util::ErrorKind::denied);
  EXPECT_EQ(verify_signature("archive bytes", trusted_key, "not base64!").error().kind,
            util::ErrorKind::invalid_argument);
  EXPECT_EQ(verify_signature("archive bytez", trusted_key, sign("archive bytez", "version:1.2.3", true)).has_value(),
            true);
  EXPECT_EQ(
      verify_signature("archive bytes", trusted_key, sign("archive bytes", "version:1.2.3", true))->signed_version,
      "1.2.3");
  // A minisign signature carries the id of its key, so a signature by another key can be told
  // apart from changed data and gets its own sentence.
  EXPECT_TRUE(verify_signature("archive bytes", trusted_key, sign("archive bytes", "version:1.2.3", false, "other"))
                  .error()
                  .sentence.starts_with("the update was signed with another key"));
  // A trusted comment changed after signing: the version in it cannot be believed.
  std::string file = *decode_base64(good);
  auto at = file.find("version:1.2.3");
  // 13 is the length of "version:1.2.3", and the new text is just as long. The signature over the
  // archive bytes is untouched and still holds, so only the global signature over the comment can
  // reveal the change.
  file.replace(at, 13, "version:9.9.9");
  EXPECT_EQ(verify_signature("archive bytes", trusted_key, base64(file)).error().sentence,
            "the update signature's trusted comment was not signed with the update key");
  EXPECT_EQ(verify_signature("archive bytes", trusted_key, "not base64!").error().sentence,
            "the update signature is not valid base64");
  // This is valid base64, but the decoded text has only the first of a signature file's lines.
  EXPECT_EQ(verify_signature("archive bytes", trusted_key, base64("untrusted comment: x\n")).error().sentence,
            "the update signature is not a minisign signature");
}

// A tar writer for archives that real tools would not make: absolute names, "..", outside links, devices.
struct TarEntry {
  // The type is the tar type flag: '0' a regular file, '1' a hard link, '2' a symbolic link, '3' a
  // character device, '5' a directory and '6' a pipe. The constructor's defaults let a case leave
  // out whatever its type does not use, as in {"dev", '3'}.
  TarEntry(std::string name, char type = '0', std::string content = "", std::string link = "", unsigned mode = 0644)
      : name(std::move(name)), type(type), content(std::move(content)), link(std::move(link)), mode(mode) {}
  std::string name;
  char type;
  std::string content;
  std::string link;
  unsigned mode;
};

std::string gzip(const std::string& data) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which makes zlib write a gzip header and trailer
  // instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The buffer holds at least deflateBound's worst case, so the single deflate call with Z_FINISH
  // can write the whole stream without a loop. The unused end is cut off afterwards by total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes for each entry a 512-byte ustar header and then its content, and compresses the whole.
// Names and link targets go in unchecked, which is what lets the tests store "..", absolute paths
// and duplicates. Each is cut at 99 characters, the room left in its 100-byte field after the
// final zero byte.
std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char block[512] = {};
    std::snprintf(block, 100, "%s", e.name.c_str());
    std::snprintf(block + 100, 8, "%07o", e.mode);
    std::snprintf(block + 108, 8, "%07o", 0);
    std::snprintf(block + 116, 8, "%07o", 0);
    // Tar stores numbers as octal text: a content of 100000 bytes is written as "00000303240".
    std::snprintf(block + 124, 12, "%011zo", e.content.size());
    std::snprintf(block + 136, 12, "%011o", 0);
    block[156] = e.type;
    std::snprintf(block + 157, 100, "%s", e.link.c_str());
    // An octal escape takes at most three digits, so this literal is "ustar", a zero byte and then
    // "00": the six bytes of the magic and the two of the version.
    std::memcpy(block + 257, "ustar\00000", 8);
    // The checksum is defined as the sum of the header bytes with its own field read as eight
    // spaces. The field must therefore be filled before the sum is taken and written only after
    // it, once every other field is final.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    // Six digits and a zero byte take seven of the eight places; the last keeps its space, which
    // is the usual form of this field.
    std::snprintf(block + 148, 8, "%06o", sum);
    tar.append(block, 512);
    tar += e.content;
    // Pads the content to a full block. Three bytes need 509 more; for content of 0 or 512 bytes
    // the inner expression gives 512, which the outer remainder turns into no padding.
    tar.append((512 - e.content.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  tar.append(1024, '\0');
  return gzip(tar);
}

class Installing : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path program = dir.path() / "dalmet";

  // The second file is in no test archive, so its absence after an install proves that the folder
  // was replaced and not merely written over.
  void SetUp() override {
    dir.write("dalmet/dalmet-desktop", "old program");
    dir.write("dalmet/resources/old-only", "old");
  }
  // Nothing but the installed folder lies beside it: no unpacked remains.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(Installing, SwapsInTheWholeNewFolder) {
  // Names begin with "./", as tar writes them when it packs a folder from within. The set-user-id
  // bit in 04755 is there to be dropped.
  auto archive = tar_gz({{"./", '5', "", "", 0755},
                         {"./dalmet-desktop", '0', "new program", "", 04755},
                         {"./resources/server/standalone/apps/tessara/server.js", '0', "js"},
                         {"./lib", '5', "", "", 0755},
                         {"./lib/libthing.so.1", '0', "so"},
                         {"./lib/libthing.so", '2', "", "libthing.so.1"},
                         {"./resources/lib", '2', "", "../lib"}});
  ASSERT_TRUE(install_archive(archive, program));
  EXPECT_EQ(read_all(program / "dalmet-desktop"), "new program");
  EXPECT_EQ(read_all(program / "resources/server/standalone/apps/tessara/server.js"), "js");
  // Passes through two links: resources/lib leads to the folder lib, and libthing.so in it to
  // libthing.so.1.
  EXPECT_EQ(read_all(program / "resources/lib/libthing.so"), "so");
  EXPECT_FALSE(fs::exists(program / "resources/old-only"));
  // Execute bits survive; set-user-id does not.
  EXPECT_EQ(fs::status(program / "dalmet-desktop").permissions(), fs::perms(0755));
  EXPECT_EQ(beside(), std::vector<std::string>{"dalmet"});
}

TEST_F(Installing, RefusesUnsafeEntriesAndLeavesTheProgramAsItWas) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The cases with "d/b" turn on how ".." behaves behind a link. Read as text, "d/b/.." is just
  // "d"; but d/b points to "..", which from d is the program folder itself, so one more ".." is
  // outside it. That pair is tried in both orders, because a link may come before the one it leads
  // through.
  const Case cases[] = {
      {{{"/etc/evil", '0', "x"}}, "the update archive holds an entry with an absolute path: /etc/evil"},
      {{{"lib/../../evil", '0', "x"}}, "the update archive holds an entry outside the program folder: lib/../../evil"},
      {{{"up", '2', "", "../../outside"}}, "the update archive holds a link that leads outside the program folder: up"},
      {{{"abs", '2', "", "/etc"}}, "the update archive holds a link that leads outside the program folder: abs"},
      {{{"deep/er", '2', "", "../../x"}},
       "the update archive holds a link that leads outside the program folder: deep/er"},
      // A link inside, then a file written through it, would land wherever the link points.
      {{{"lib", '2', "", "."}, {"lib/x", '0', "x"}},
       "the update archive holds an entry that lies behind a link or a file: lib/x"},
      {{{"hard", '1', "", "dalmet-desktop"}}, "the update archive holds a hard link, which is not installed: hard"},
      {{{"dev", '3'}}, "the update archive holds a device file or a pipe: dev"},
      {{{"fifo", '6'}}, "the update archive holds a device file or a pipe: fifo"},
      {{{"a", '0', "1"}, {"a", '0', "2"}}, "the update archive holds the entry twice: a"},
      // Links read as text stay inside, but one leads through another that climbs.
      {{{"d/b", '2', "", ".."}, {"x", '2', "", "d/b/.."}},
       "the update archive holds a link that leads outside the program folder: x"},
      {{{"x", '2', "", "d/b/.."}, {"d/b", '2', "", ".."}},
       "the update archive holds a link that leads outside the program folder: x"},
      {{{"d/b", '2', "", ".."}, {"up", '2', "", "d/b"}, {"out", '2', "", "up/.."}},
       "the update archive holds a link that leads outside the program folder: out"},
      {{{"d/b", '2', "", ".."}, {"s/t", '2', "", "../d/b/../lib"}},
       "the update archive holds a link that leads outside the program folder: s/t"},
      {{{"a", '2', "", "b"}, {"b", '2', "", "a"}}, "the update archive holds links that lead in a circle: a"},
      {{{"d/b", '2', "", ".."}, {"d/b", '5'}}, "the update archive holds the entry twice: d/b"},
      {{{"d/b", '5'}, {"d/b", '2', "", "."}}, "the update archive holds the entry twice: d/b"},
      {{{"f", '0', "x"}, {"f", '5'}}, "the update archive holds the entry twice: f"},
  };
  for (const auto& c : cases) {
    // A good entry comes first in each archive, so the refusal has to hold even when part of the
    // archive could already have been unpacked. All cases share one program folder, so any damage
    // would also show in the rounds that follow.
    std::vector<TarEntry> entries{{"dalmet-desktop", '0', "new program"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto installed = install_archive(tar_gz(entries), program);
    ASSERT_FALSE(installed) << c.error;
    EXPECT_EQ(installed.error().sentence, c.error);
    EXPECT_EQ(installed.error().kind, util::ErrorKind::invalid_argument) << c.error;
    EXPECT_EQ(read_all(program / "dalmet-desktop"), "old program");
    EXPECT_EQ(beside(), std::vector<std::string>{"dalmet"});
  }
  // An absolute name would land outside the temporary folder, where the checks in the loop do not
  // look.
  EXPECT_FALSE(fs::exists("/etc/evil"));
}

TEST_F(Installing, LinksThroughLinksThatStayInsideAreInstalled) {
  // "d/b" leads to the program folder, so "via" ends at lib/libthing.so.1 and "chain" reaches it
  // through "via". "later" passes through e/f, which exists only once the last entry is unpacked;
  // from there two steps up and "lib" stay inside. Links can therefore be judged only against the
  // whole archive.
  auto archive = tar_gz({{"dalmet-desktop", '0', "new program"},
                         {"lib/libthing.so.1", '0', "so"},
                         {"d/b", '2', "", ".."},
                         {"via", '2', "", "d/b/lib/libthing.so.1"},
                         {"chain", '2', "", "via"},
                         {"later", '2', "", "e/f/../../lib"},
                         {"e/f/g", '0', "made after the link that names it"}});
  ASSERT_TRUE(install_archive(archive, program));
  EXPECT_EQ(read_all(program / "chain"), "so");
  EXPECT_EQ(read_all(program / "later/libthing.so.1"), "so");
}

TEST_F(Installing, RefusesDamagedAndOversizedArchives) {
  // A run of one letter compresses to far less than 50000 bytes, so the size case below proves
  // that the limit counts unpacked bytes, not the archive's own length.
  std::string good = tar_gz({{"dalmet-desktop", '0', std::string(100'000, 'x')}});
  struct Case {
    std::string archive;
    UnpackLimits limits;
    std::string error_start;
    util::ErrorKind kind = util::ErrorKind::invalid_argument;
  };
  // The first three fail at different depths: no gzip header, a gzip stream cut in half, and a
  // sound gzip stream whose content is a block without a valid tar checksum.
  const Case cases[] = {
      {"not gzip at all", {}, "the update archive is not a valid gzip-compressed tar archive"},
      {good.substr(0, good.size() / 2), {}, "the update archive is not a valid gzip-compressed tar archive"},
      {gzip(std::string(512, 'x')), {}, "the update archive is not a valid gzip-compressed tar archive"},
      {good, UnpackLimits{50'000, 10}, "the update archive unpacks to more than 50000 bytes",
       util::ErrorKind::too_large},
  };
  for (const auto& c : cases) {
    auto installed = install_archive(c.archive, program, c.limits);
    ASSERT_FALSE(installed) << c.error_start;
    EXPECT_TRUE(installed.error().sentence.starts_with(c.error_start)) << installed.error();
    EXPECT_EQ(installed.error().kind, c.kind) << installed.error();
    EXPECT_EQ(read_all(program / "dalmet-desktop"), "old program");
    EXPECT_EQ(beside(), std::vector<std::string>{"dalmet"});
  }
}

// ---- the whole check against a loopback https feed ----

class UpdateRoad : public Signing {
 protected:
  test_support::TempDir dir;
  test_support::HttpsServer server{DALMET_TEST_CERT, DALMET_TEST_KEY};
  platform::Runtime runtime{2, 2, util::Log(dir.path() / "log")};
  // Guards the dialog list, which the shell's hook fills and the test reads through shown().
  std::mutex mutex;
  std::vector<platform::MessageDialog> dialogs;
  bool restart_now = false;
  int restarts = 0;
  // The hook made here captures this fixture and uses the mutex and the dialog list. Both are
  // declared above the shell, and so are built before it and destroyed after it; keep that order.
  platform::HeadlessShell shell{runtime, answering_dialogs()};
  std::shared_ptr<UpdaterConfig> config = std::make_shared<UpdaterConfig>();
  bool release_candidates = false;

  void SetUp() override {
    dir.write("dalmet/dalmet-desktop", "old program");
    config->stable_feed = server.url("/releases/latest.json");
    config->release_candidate_feed = server.url("/releases/latest-rc.json");
    config->pubkey = trusted_key;
    config->running_version = "0.1.0";
    config->install_dir = dir.path() / "dalmet";
    config->client = {"dalmet-desktop/0.1.0", DALMET_TEST_CERT};
    // Reads the member at each call, so a test can switch feeds between two checks without
    // touching the configuration.
    config->load_settings = [this] { return Settings{release_candidates}; };
    // Only counts. The returned text is taken as the reason why the restart failed and ends up in
    // the log after "updater: restart failed:".
    config->restart = [this] {
      ++restarts;
      return std::string("not restarted in a test");
    };
  }

  // Records every dialog; the restart question is answered as `restart_now` says.
  platform::HeadlessShell::Hooks answering_dialogs() {
    platform::HeadlessShell::Hooks hooks;
    hooks.dialog = [this](const platform::MessageDialog& d) -> std::optional<bool> {
      std::lock_guard lock(mutex);
      dialogs.push_back(d);
      // A dialog without a cancel label has only one answer, so it is confirmed; any other gets
      // the value of restart_now.
      return d.cancel_label.empty() || restart_now;
    };
    return hooks;
  }
  // Runs one check to its end.
  void check_and_wait(CheckMode mode) {
    // Takes everything as parameters and captures nothing: parameters are kept in the coroutine's
    // own frame, whereas captures would live in the lambda object and be valid only as long as
    // that is.
    auto run = [](platform::Shell& shell, std::shared_ptr<const UpdaterConfig> config,
                  CheckMode mode) -> platform::Task<int> {
      co_await check(shell, std::move(config), mode);
      co_return 0;
    };
    test_support::run_task(runtime, run(shell, config, mode));
  }

  // The dialogs shown so far; a dialog that does not wait for its answer is shown once the main thread runs.
  std::vector<platform::MessageDialog> shown() {
    shell.run_on_main_and_wait([] {});
    std::lock_guard lock(mutex);
    return dialogs;
  }

  std::string log() const { return read_all(dir.path() / "log"); }
  std::string installed() const { return read_all(dir.path() / "dalmet/dalmet-desktop"); }

  // Publishes a release: the archive of a program whose executable says `content`, signed with `comment`.
  void publish(const std::string& feed_path, const std::string& version, const std::string& comment,
               const std::string& content = "new program", const char* key = "trusted") {
    // The signature covers the compressed bytes exactly as they are served. The manifest's version
    // and the signed comment are separate arguments, so that a test can make them disagree; the
    // version also names the download path just as given, with any leading "v".
    std::string archive = tar_gz({{"dalmet-desktop", '0', content, "", 0755}});
    server.set("/download/" + version + ".tar.gz", {200, archive});
    nlohmann::json manifest = {{"version", version},
                               {"notes", "fixes"},
                               {"pub_date", "2026-12-01T10:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", server.url("/download/" + version + ".tar.gz")},
                                   {"signature", sign(archive, comment, false, key)}}}}}};
    server.set(feed_path, {200, manifest.dump()});
  }

  // Runs the install step alone, without dialogs. The outcome is the installed version, an empty
  // value when nothing is newer, or an error.
  Outcome check_once() { return test_support::run_task(runtime, install_available(shell, *config)); }
};

TEST_F(UpdateRoad, InstallsANewerSignedReleaseAndOffersTheRestart) {
  // The manifest says "v0.2.0" and the signature "0.2.0"; they count as the same version, and the
  // log and dialog show it without the "v".
  publish("/releases/latest.json", "v0.2.0", "timestamp:1\tfile:dalmet.tar.gz\tversion:0.2.0");
  check_and_wait(CheckMode::quiet);
  EXPECT_EQ(installed(), "new program");
  EXPECT_NE(log().find("updater: installing 0.2.0\nupdater: installed 0.2.0\n"), std::string::npos) << log();
  auto seen = shown();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Update ready");
  EXPECT_EQ(seen[0].message, "Version 0.2.0 is installed and will be used the next time Dalmet opens.");
  EXPECT_EQ(seen[0].confirm_label, "Restart Now");
  EXPECT_EQ(seen[0].cancel_label, "Later");
  EXPECT_EQ(restarts, 0);
  // One request for the manifest and one for the archive, in that order, and no second try of
  // either.
  EXPECT_EQ(server.requested(), (std::vector<std::string>{"/releases/latest.json", "/download/v0.2.0.tar.gz"}));

  // The running version stays the old one, so the next check installs the same release again.
  restart_now = true;
  check_and_wait(CheckMode::quiet);
  EXPECT_EQ(restarts, 1);
  EXPECT_NE(log().find("updater: restart failed: not restarted in a test"), std::string::npos);
}

TEST_F(UpdateRoad, EachFailureHasItsSentenceAndInstallsNothing) {
  const std::string tampered =
      "The update was signed for version 1.2.3 but the update endpoint announced version 1.2.4. The endpoint "
      "response may have been tampered with to force installing a different release.";
  const std::string unversioned =
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
      "Re-sign and re-publish this release, or disable `requireSignedVersion`.";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string error;  // a prefix of the sentence
  };
  // Each function sets the feed anew just before its check, so no case depends on the one before.
  // In "different signed version" the archive and its signature are sound, and only the announced
  // version differs from the signed one.
  const Case cases[] = {
      {"not found",
       [&] {
         server.set("/releases/latest.json", {404, "gone"});
       },
       "Could not fetch a valid release JSON from the remote"},
      {"server error",
       [&] {
         server.set("/releases/latest.json", {500, "{}"});
       },
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON",
       [&] {
         server.set("/releases/latest.json", {200, "<html>"});
       },
       "the release manifest is not valid JSON"},
      {"no version",
       [&] {
         server.set("/releases/latest.json", {200, R"({"url": "x", "signature": "y"})"});
       },
       "missing field `version` in the release manifest"},
      {"bad date",
       [&] {
         server.set("/releases/latest.json", {200, R"({"version": "1.0.0", "pub_date": "yesterday"})"});
       },
       "the release manifest's `pub_date` is not an RFC 3339 date and time: yesterday"},
      {"other platform",
       [&] {
         server.set("/releases/latest.json",
                    {200, R"({"version": "1.0.0", "platforms": {"darwin-aarch64": {"url": "x", "signature": "y"}}})"});
       },
       "the release manifest has no update for the platform linux-x86_64"},
      {"other key", [&] { publish("/releases/latest.json", "1.2.4", "version:1.2.4", "new program", "other"); },
       "the update was signed with another key"},
      {"no signed version", [&] { publish("/releases/latest.json", "1.2.4", "timestamp:1\tfile:x"); }, unversioned},
      {"different signed version", [&] { publish("/releases/latest.json", "1.2.4", "timestamp:1\tversion:1.2.3"); },
       tampered},
      {"download missing",
       [&] {
         publish("/releases/latest.json", "1.2.4", "version:1.2.4");
         // Must come after publish(), which puts the archive at this same path; the other way
         // round the download would succeed.
         server.set("/download/1.2.4.tar.gz", {404, "gone"});
       },
       "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto outcome = check_once();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().sentence.starts_with(c.error)) << c.name << ": " << outcome.error();
    EXPECT_EQ(installed(), "old program") << c.name;
  }
  // A failure before the download leaves no "installing" line; one after it leaves no "installed" line.
  EXPECT_EQ(log().find("updater: installed"), std::string::npos);

  // An interactive check shows the failure; the sentence is the same in the log and the dialog.
  server.set("/releases/latest.json", {404, "gone"});
  check_and_wait(CheckMode::interactive);
  EXPECT_NE(log().find("updater: check failed: Could not fetch a valid release JSON from the remote\n"),
            std::string::npos);
  auto seen = shown();
  // A count of one also shows that the failed rounds above, run through check_once(), raised no
  // dialog.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Couldn't check for updates");
  EXPECT_EQ(seen[0].message, "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(seen[0].kind, platform::MessageKind::error);
}

TEST_F(UpdateRoad, NothingNewerIsUpToDateAndOnlyTheMenuSaysSo) {
  // The running version is 0.1.0, so the list holds an empty answer, the same version, an older
  // one and a pre-release, which sorts below its release. The first pair names its type so that
  // the others can be plain braces. The last release stays published for the two checks after the
  // loop.
  for (auto [status, version] : {std::pair{204, ""}, {200, "0.1.0"}, {200, "0.0.9"}, {200, "0.1.0-rc.9"}}) {
    if (status == 204) server.set("/releases/latest.json", {204, ""});
    else
      publish("/releases/latest.json", version, std::string("version:") + version);
    auto outcome = check_once();
    ASSERT_TRUE(outcome) << version << ": " << outcome.error();
    EXPECT_FALSE(*outcome) << version;
  }
  check_and_wait(CheckMode::quiet);
  EXPECT_TRUE(shown().empty());
  check_and_wait(CheckMode::interactive);
  auto seen = shown();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "You're up to date");
  EXPECT_EQ(seen[0].message, "Version 0.1.0 is the newest available.");
  EXPECT_EQ(seen[0].kind, platform::MessageKind::info);
  EXPECT_EQ(seen[0].cancel_label, "");
  std::string text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Two lines for the two full checks: the check_once() rounds before them found nothing newer and
  // wrote nothing.
  EXPECT_EQ(text, "updater: up to date\nupdater: up to date\n");
}

TEST_F(UpdateRoad, TheSettingChoosesTheFeedAtEveryCheck) {
  server.set("/releases/latest.json", {204, ""});
  server.set("/releases/latest-rc.json", {204, ""});
  check_once();
  release_candidates = true;
  check_once();
  release_candidates = false;
  check_once();
  // The feed changes there and back without a new configuration, so the setting must be read at
  // each check and not kept from the first.
  EXPECT_EQ(server.requested(),
            (std::vector<std::string>{"/releases/latest.json", "/releases/latest-rc.json", "/releases/latest.json"}));
}

TEST_F(UpdateRoad, StalledEndlessAndUntrustedServersEndTheCheck) {
  // The last value is the largest answer accepted, in bytes. The times are a few seconds at most,
  // so that the stalled answer ends the check soon.
  config->feed_limits = {std::chrono::seconds(2), std::chrono::milliseconds(700), std::chrono::seconds(5), 4096};
  server.set("/releases/latest.json", {200, "", true});
  auto stalled = check_once();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().sentence.starts_with("error sending request for url (" + config->stable_feed + ")"))
      << stalled.error();

  server.set("/releases/latest.json", {200, std::string(10'000, ' ')});
  // Ten thousand spaces are no valid JSON either; that the size is named shows that the limit acts
  // before the answer is parsed.
  EXPECT_EQ(check_once().error().sentence, "the answer from " + config->stable_feed + " is larger than 4096 bytes");

  // The test certificate is trusted only where the configuration names it.
  server.set("/releases/latest.json", {204, ""});
  // The feed now gives an answer that would otherwise count as up to date, so only the missing
  // certificate can make this check fail.
  config->client.ca_file.reset();
  auto untrusted = check_once();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().sentence.starts_with("error sending request for url")) << untrusted.error();
  EXPECT_EQ(installed(), "old program");
}

TEST_F(UpdateRoad, ChecksThatInstallAtOnceLeaveOneWholeProgram) {
  publish("/releases/latest.json", "0.2.0", "version:0.2.0", std::string(300'000, 'n'));
  // Both tasks are started before either is waited for, so their downloads and folder swaps may
  // overlap. Both report 0.2.0, since the configured running version stays 0.1.0 whatever is on
  // disk. The executable is large so that a mixed or half-written file would show.
  auto first = test_support::start_task(runtime, install_available(shell, *config));
  auto second = test_support::start_task(runtime, install_available(shell, *config));
  EXPECT_EQ(first.get().value(), "0.2.0");
  EXPECT_EQ(second.get().value(), "0.2.0");
  EXPECT_EQ(installed(), std::string(300'000, 'n'));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);  // the program and the log
}

TEST_F(UpdateRoad, DevBuildsNeverCheck) {
  start_background_checks(shell, config, channel::Channel::Dev);
  EXPECT_EQ(log(), "updater: dev build, background checks off\n");
  // Shortens the wait before the first background check; it has to be set before the checks are
  // started.
  config->first_check = std::chrono::milliseconds(1);
  server.set("/releases/latest.json", {204, ""});
  start_background_checks(shell, config, channel::Channel::Stable);
  // The background check runs on its own, so the log is polled: at most 200 times 20 ms, about
  // four seconds, ending as soon as the line appears.
  for (int i = 0; i < 200 && log().find("up to date") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log(), "updater: dev build, background checks off\nupdater: up to date\n");
}

}  // namespace
}  // namespace app::updater
