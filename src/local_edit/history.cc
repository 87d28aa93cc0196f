/*
 * Keeps one folder per workbook edit, named by the edit's id, and reverses an edit from what that
 * folder holds. `record` writes the old bytes and then a sealed record.json; undoing runs `load`,
 * `sealed_copy` and `undo` in that order, so that only bytes the seal was checked over reach the
 * workbook. The seal is an HMAC over the record's fields and the copy, under a key file that
 * `in_app_data` reads or makes. `History` objects on the same data folder share state through
 * those files alone. The class takes no lock itself: `cmd_undo_edit` takes the change lock before
 * it touches the history.
 */
#include "local_edit/history.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "local_edit/change_lock.h"
#include "local_edit/workbook_file.h"
#include "platform/app_dirs.h"
#include "platform/fd.h"
#include "platform/replace_file.h"
#include "util/json_mismatch.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 takes the frame of the undo command's coroutine as freed by an operator delete that does not match
// its operator new; the runtime's frames pair their own new and delete, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_edit::history {
namespace {

namespace fs = std::filesystem;
using platform::Fd;

// Positions matter here: `record_from_values` reads index 3 as the kind and index 6 as the undone
// flag, and a record in array form is matched by the same positions. The seal is not listed,
// because a record without one still parses.
constexpr std::array<std::string_view, 7> kKeys = {"id", "scope", "path", "kind", "after", "at", "undone"};

// Reads a whole regular file. O_NOFOLLOW makes the open fail when the last component is a symbolic
// link, and O_NONBLOCK keeps it from waiting on a FIFO that has no writer. The type is checked on
// the open descriptor, so what was checked is what is read.
util::Expected<std::string> read_text(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(util::Error::from_errno(errno));
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return std::unexpected(util::Error::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(util::Error::from_errno(EINVAL));
  std::string out;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read broken off by a signal delivered nothing, so repeating it neither loses nor doubles
      // bytes.
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::from_errno(errno));
    }
    // Zero means end of file; an empty file therefore gives an empty string and not an error.
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Put in place for the user alone: the history holds copies of the user's files. A record written again
// (when its change is undone) is replaced whole, so a failure part-way never leaves half a record.
std::expected<bool, util::Error> put_private(const fs::path& path, std::string_view bytes, platform::Put how) {
  // The file is placed by its bare name relative to this open folder, so the folder must exist
  // before the call.
  Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(util::Error::from_errno(errno));
  auto put = platform::put_file(folder.get(), path.filename().string(), bytes, how, platform::NewBits::owner_only);
  if (!put) return std::unexpected(util::Error::from_errno(put.error().error));
  // Under `only_new`, false means that a file was already there; `make_key` needs this to tell a
  // lost race from an error.
  return *put;
}

util::Expected<void> write_private(const fs::path& path, std::string_view bytes) {
  if (auto put = put_private(path, bytes, platform::Put::replace); !put) return std::unexpected(put.error());
  return {};
}

// The folder and the ones above it that are missing; the history's own folders are private.
util::Expected<void> make_private_folder(const fs::path& folder, const fs::path& history_root) {
  std::error_code error;
  // Folders above the history root get the default mode; just the root and the edit's own folder
  // are made with 0700 below.
  fs::create_directories(history_root.parent_path(), error);
  if (error)
    return util::fail(util::kind_of_errno(error.value()),
                      error.message() + " (os error " + std::to_string(error.value()) + ")");
  for (const fs::path& each : {history_root, folder}) {
    // Passing the mode to mkdir makes the folder private from its first moment. EEXIST is accepted
    // because the root is already there from the second edit on; the mode of an existing folder is
    // left as it is.
    if (::mkdir(each.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::Error::from_errno(errno));
  }
  return {};
}

// One sentence for a missing seal, a wrong seal and an absent copy, so the refusal does not tell
// which it was. The tests look for a part of this wording.
constexpr std::string_view kUnsealed =
    "that change cannot be undone: its record does not carry Dalmet's seal (it was written by an earlier version "
    "or by something other than Dalmet), so it is not acted on";

util::Expected<std::string> read_key(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(util::Error::from_errno(errno));
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return std::unexpected(util::Error::from_errno(errno));
  // Anything but the user's own private file of the right size is not a key this program made.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size != static_cast<off_t>(kKeyBytes)) {
    // The kind is `denied` and not `not_found`, so `history_key` reports the file instead of going
    // on to make a key. Mode 0644, for example, gives 0644 & 077 = 044, which is not zero, and is
    // refused.
    return util::fail(util::ErrorKind::denied, "it is not a private file of " + std::to_string(kKeyBytes) + " bytes");
  }
  std::string key(kKeyBytes, '\0');
  // One read has to deliver the whole key. A short read sets no errno, so EIO is used when errno
  // is zero.
  if (::read(file.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    return std::unexpected(util::Error::from_errno(errno ? errno : EIO));
  }
  return key;
}

// Put in place only where no key is yet, so that no one ever reads half a key and two runs making one at
// once both end up with the same.
util::Expected<std::string> make_key(const fs::path& path) {
  std::string key(kKeyBytes, '\0');
  // Any result but 1 ends here, before anything is written, so a key that was not filled with
  // random bytes never reaches the disk.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return util::fail(util::ErrorKind::unavailable, "no random bytes");
  }
  auto put = put_private(path, key, platform::Put::only_new);
  if (!put) return std::unexpected(put.error());
  if (!*put) return read_key(path);  // made meanwhile by another run
  return key;
}

// Only a missing file leads to a new key. Any other failure is returned, because records sealed
// under the old key would no longer pass their check under a new one.
util::Expected<std::string> history_key(const fs::path& data_dir) {
  auto path = data_dir / kKeyFile;
  auto key = read_key(path);
  if (!key && key.error().kind == util::ErrorKind::not_found) {
    std::error_code ignored;
    // The result can be ignored: if the folder is still missing, `make_key` fails on opening it,
    // and that error is the one reported.
    fs::create_directories(data_dir, ignored);
    key = make_key(path);
  }
  if (!key) return std::unexpected(key.error().with_lead_in("cannot keep the edit history's key: "));
  return key;
}

util::Expected<std::string> string_field(const nlohmann::json& value) {
  // The type is tested first because `get<std::string>()` throws on any other JSON type; here the
  // mismatch becomes an error value instead.
  if (!value.is_string()) return util::fail(util::ErrorKind::io, util::json_mismatch(value, "a string"));
  return value.get<std::string>();
}

// Expects seven non-null pointers in the order of `kKeys`. `from_text` ensures this by returning
// early on a missing key or a wrong array length.
util::Expected<EditRecord> record_from_values(const std::array<const nlohmann::json*, 7>& values) {
  EditRecord record;
  // Slot 3 is a gap for the kind, which is not free text. It keeps the indices of `texts` and
  // `values` equal, and the loop steps over it.
  std::array<std::string*, 6> texts = {&record.id, &record.scope, &record.path, nullptr, &record.after, &record.at};
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == 3) continue;
    auto text = string_field(*values[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  const auto& kind = *values[3];
  if (!kind.is_string()) return util::fail(util::ErrorKind::io, util::json_mismatch(kind, "`changed` or `created`"));
  if (kind == "changed") {
    record.kind = EditKind::changed;
  } else if (kind == "created") {
    record.kind = EditKind::created;
  } else {
    return util::fail(util::ErrorKind::io,
                      "unknown variant `" + kind.get<std::string>() + "`, expected `changed` or `created`");
  }
  if (!values[6]->is_boolean()) return util::fail(util::ErrorKind::io, util::json_mismatch(*values[6], "a boolean"));
  record.undone = values[6]->get<bool>();
  return record;
}

}  // namespace

// These words must stay the ones `record_from_values` accepts, or a saved record could not be read
// back.
std::string_view kind_name(EditKind kind) { return kind == EditKind::changed ? "changed" : "created"; }

// The ordered JSON type keeps insertion order, where the plain one sorts its keys. Stable order
// and spacing matter beyond looks, since `seal_of` digests this very text: a change of layout
// would break the seals of records already saved. `dump` throws on invalid UTF-8, and `record`
// converts the path before it gets here.
std::string EditRecord::to_text() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["scope"] = scope;
  j["path"] = path;
  j["kind"] = kind_name(kind);
  j["after"] = after;
  j["at"] = at;
  j["undone"] = undone;
  // Leaving out an empty seal lets `seal_of` get the text of the seven fields alone.
  if (!seal.empty()) j["seal"] = seal;
  return j.dump(2);
}

util::Expected<EditRecord> EditRecord::from_text(std::string_view text) {
  auto read = util::parse_json(text);
  if (!read) return util::fail(util::ErrorKind::io, std::move(read.error().sentence));
  // A repeat with an empty path is one in the outermost object: `id` given twice is refused,
  // because it would be unclear which value counts.
  for (const auto& repeat : read->repeated)
    if (repeat.path.empty()) return util::fail(util::ErrorKind::io, util::duplicate_field(repeat.key));
  const nlohmann::json& parsed = read->value;
  // The pointers refer into `read->value`, which outlives their use; values are copied only when
  // the record is filled.
  std::array<const nlohmann::json*, 7> values{};
  if (parsed.is_array()) {
    // The array form has no place for a seal, so such a record can be loaded but is refused by
    // `sealed_copy`.
    if (parsed.size() != kKeys.size()) {
      return util::fail(util::ErrorKind::io,
                        "invalid length " + std::to_string(parsed.size()) + ", expected 7 elements");
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &parsed[i];
  } else if (parsed.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = parsed.find(std::string(kKeys[i]));
      if (it == parsed.end()) return util::fail(util::ErrorKind::io, "missing field `" + std::string(kKeys[i]) + "`");
      values[i] = &*it;
    }
  } else {
    return util::fail(util::ErrorKind::io, util::json_mismatch(parsed, "struct EditRecord"));
  }
  auto record = record_from_values(values);
  // A seal of any other form is no seal: the record is read, and refused when it is to be acted on.
  if (record && parsed.is_object()) {
    if (auto it = parsed.find("seal"); it != parsed.end() && it->is_string()) record->seal = it->get<std::string>();
  }
  return record;
}

// Tells whether the file still holds what the edit wrote; vouching for the record is the seal's
// task. The byte is taken as unsigned, since a sign-extended one would change the upper bits of
// the hash, and the multiplication wraps modulo 2^64 as the algorithm needs.
std::string fingerprint(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen digits and the terminating zero. The zero padding in the format keeps the length fixed
  // when the hash has leading zeros.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string rfc3339(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 divides by 1000000 and
  // gives ".500", 120000 divides only by 1000 and gives ".000120", and 1 gives ".000000001". The
  // nanoseconds must be below 1000000000 for the digits to fit their width.
  if (nanoseconds != 0) {
    char fraction[16];
    if (nanoseconds % 1000000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03u", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06u", nanoseconds / 1000);
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds);
    }
    out += fraction;
  }
  return out + "+00:00";
}

std::string rfc3339_now(const util::Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.calendar_now().time_since_epoch());
  // Rounding down, not toward zero, keeps the remainder from going negative before 1970: -0.25 s
  // becomes -1 s and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return rfc3339(seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count()));
}

// Reads the key on every call, and makes it on the first. The "edit-history" folder itself is not
// made until `record` needs it. The clock is held by pointer, so it must outlive the returned
// object.
util::Expected<History> History::in_app_data(const platform::AppDirs& dirs, const util::Clock& clock) {
  if (!dirs.data) return util::fail(util::ErrorKind::unavailable, "cannot determine the app's data directory");
  auto key = history_key(*dirs.data);
  if (!key) return std::unexpected(key.error());
  return History(*dirs.data / "edit-history", std::move(*key), clock);
}

std::string History::seal_of(const EditRecord& record, std::optional<std::string_view> kept) const {
  EditRecord fields = record;
  // The seal is cleared on a copy, so the digest comes out the same in `save`, before there is a
  // seal, and in `sealed_copy`, where the record already carries one.
  fields.seal.clear();
  // Each part is preceded by its length, so no two different records and copies read as the same bytes.
  std::string message = "dalmet edit record 1\n";
  auto part = [&](std::string_view bytes) {
    message += std::to_string(bytes.size()) + "\n";
    message.append(bytes);
  };
  part(fields.to_text());
  // The word tells a missing copy from an empty one: no copy ends the message with "4\nnone", an
  // empty copy with "4\nkept0\n".
  part(kept ? "kept" : "none");
  if (kept) part(*kept);
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, sizeof digest,
                 &length)) {
    return {};  // no seal: the record is then refused, never acted on
  }
  // SHA-256 gives 32 bytes, so a seal is 64 hexadecimal characters.
  return util::lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

util::Expected<std::optional<std::string>> History::sealed_copy(const EditRecord& record) const {
  if (record.seal.empty()) return util::fail(util::ErrorKind::denied, std::string(kUnsealed));
  std::optional<std::string> kept;
  // The kind is not yet vouched for here, but it only decides whether a copy is read. A kind
  // altered afterwards changes both the digested fields and the kept/none word, so the comparison
  // below fails.
  if (record.kind == EditKind::changed) {
    auto original = original_path(record);
    if (!original) return std::unexpected(original.error());
    auto bytes = read_text(*original);
    if (!bytes) return std::unexpected(bytes.error().with_lead_in("the kept original cannot be read: "));
    kept = std::move(*bytes);
  }
  auto expected = seal_of(record, kept);
  // An empty `expected` means the digest could not be computed and must not match anything. The
  // lengths are compared first because CRYPTO_memcmp reads the given number of bytes from both
  // sides; it takes the same time wherever they differ.
  if (expected.empty() || record.seal.size() != expected.size() ||
      CRYPTO_memcmp(record.seal.data(), expected.data(), expected.size()) != 0) {
    return util::fail(util::ErrorKind::denied, std::string(kUnsealed));
  }
  return kept;
}

// The id becomes a single path component, so neither '/' nor '.' may pass: "0f8c/../x" is refused.
// An empty id would name the root, which `discard` would then remove whole. "0123abcd-ef" passes
// though it is no full UUID; whether such an edit exists is found out later.
util::Expected<std::filesystem::path> History::dir(std::string_view id) const {
  bool valid = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
  if (!valid) return util::fail(util::ErrorKind::not_found, "no such edit");
  return root_ / std::string(id);
}

// Only the last component of the recorded path is used: "/w/Budget.xlsx" is kept as "Budget.xlsx"
// in the edit's folder.
util::Expected<std::filesystem::path> History::original_path(const EditRecord& record) const {
  auto folder = dir(record.id);
  if (!folder) return std::unexpected(folder.error());
  auto name = fs::path(record.path).filename();
  // A path such as "/w/" has an empty last component, and "." or ".." would name a folder instead
  // of a copy in it.
  if (name.empty() || name == "." || name == "..")
    return util::fail(util::ErrorKind::invalid_argument, "the edit names no file");
  return *folder / name;
}

// Parses the record but does not check its seal; a caller that means to act on it has to call
// `sealed_copy` next.
util::Expected<EditRecord> History::load(std::string_view id) const {
  auto folder = dir(id);
  if (!folder) return std::unexpected(folder.error());
  auto text = read_text(*folder / "record.json");
  // Whatever stopped the read, the answer is the same as for an edit whose folder `prune` has
  // removed.
  if (!text) return util::fail(util::ErrorKind::not_found, "that change is no longer kept, so it cannot be undone");
  auto record = EditRecord::from_text(*text);
  if (!record) return std::unexpected(record.error().with_lead_in("the record of that change is unreadable: "));
  return record;
}

// `kept` must be the same bytes as the copy in the folder, because `sealed_copy` reads that file
// to check the seal. The caller's record gets its new seal even when the write then fails.
util::Expected<void> History::save(EditRecord& record, std::optional<std::string_view> kept) const {
  auto folder = dir(record.id);
  if (!folder) return std::unexpected(folder.error());
  record.seal = seal_of(record, kept);
  if (auto written = write_private(*folder / "record.json", record.to_text()); !written) {
    return std::unexpected(written.error().with_lead_in("cannot record the edit: "));
  }
  return {};
}

util::Expected<EditRecord> History::record(std::string_view scope, std::string_view path, EditKind kind,
                                           std::optional<std::string_view> before, std::string_view written) const {
  // The fingerprint is of bytes that are still to be written to the workbook; if that write fails,
  // the caller drops the edit with `discard`.
  EditRecord record{util::uuid_v4(),
                    std::string(scope),
                    util::to_valid_utf8(path),
                    kind,
                    fingerprint(written),
                    rfc3339_now(*clock_),
                    false,
                    {}};
  auto folder = dir(record.id);
  if (!folder) return std::unexpected(folder.error());
  if (auto made = make_private_folder(*folder, root_); !made) {
    return std::unexpected(made.error().with_lead_in("cannot keep a copy of the original: "));
  }
  // The copy comes before the record, so a record never names a copy that is not there.
  if (before) {
    auto original = original_path(record);
    if (!original) return std::unexpected(original.error());
    if (auto kept = write_private(*original, *before); !kept) {
      return std::unexpected(kept.error().with_lead_in("cannot keep a copy of the original: "));
    }
  }
  if (auto saved = save(record, before); !saved) return std::unexpected(saved.error());
  return record;
}

util::Expected<void> History::undo(EditRecord& record, const local_files::folder_store::Access& access,
                                   const std::optional<std::string>& kept) const {
  if (record.undone) return util::fail(util::ErrorKind::invalid_argument, "that change was already undone");
  auto now = read_if_present(access, record.path);
  if (!now) return std::unexpected(now.error());
  // A missing file counts as changed, so a created workbook that is already gone is refused here
  // and not reported as undone.
  if (!*now || fingerprint(**now) != record.after) {
    std::string message = "the file has changed since this edit, so undoing it would lose those changes.";
    if (record.kind == EditKind::changed) {
      auto original = original_path(record);
      if (!original) return std::unexpected(original.error());
      message += " The original is kept at " + util::to_valid_utf8(original->string()) + ".";
    }
    return util::fail(util::ErrorKind::invalid_argument, message);
  }
  // Checked after the contents, so a file that is both changed and open is reported as changed.
  if (auto application = open_in(record.path)) return std::unexpected(open_elsewhere_error(record.path, *application));
  if (record.kind == EditKind::created) {
    if (auto removed = remove_workbook(access, record.path); !removed) return removed;
  } else {
    // The very bytes the seal was checked over: the copy is not read again.
    if (!kept) return util::fail(util::ErrorKind::denied, std::string(kUnsealed));
    if (auto put = replace_atomically(access, record.path, *kept); !put) return put;
  }
  // Marked only once the workbook is back in place, so a failed restore leaves the edit undoable.
  // Saving seals the record anew, because the undone flag is among the digested fields.
  record.undone = true;
  return save(record, kept);
}

void History::prune() const {
  std::error_code error;
  fs::directory_iterator entries(root_, error);
  // Before the first edit there is no root folder, and so nothing to remove.
  if (error) return;
  // With 128 bits, any 64-bit count of seconds can be multiplied by 1000000000 without overflow.
  const __int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->calendar_now().time_since_epoch()).count();
  const __int128 kept_ns = static_cast<__int128>(kKeptSeconds) * 1000000000;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    struct stat info;
    // A symbolic link is judged by its own time and not by its target's. An entry that cannot be
    // examined is passed over.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    const __int128 modified = static_cast<__int128>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // A time in the future is kept, and so is an age of exactly 2592000 seconds; one nanosecond
    // more and the folder goes.
    if (modified > now_ns || now_ns - modified <= kept_ns) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The removal is recursive, so the check in `dir` matters: an id it refuses removes nothing.
void History::discard(std::string_view id) const {
  auto folder = dir(id);
  if (!folder) return;
  std::error_code ignored;
  fs::remove_all(*folder, ignored);
}

nlohmann::ordered_json UndoResult::to_json() const {
  nlohmann::ordered_json j;
  j["editId"] = edit_id;
  j["path"] = path;
  return j;
}

}  // namespace local_edit::history

namespace local_edit {

platform::Task<util::Expected<history::UndoResult>> cmd_undo_edit(const Services& services, std::string scope,
                                                                  std::string edit_id) {
  using history::History;
  // The lock's holder lives in the coroutine's frame, so the lock stays held across the wait for
  // the pool until the command returns.
  auto held = co_await services.change_lock->acquire();
  // The record, the access check and the undo are file work: all of it runs on the blocking pool.
  auto undo = [&services, scope, edit_id]() -> util::Expected<history::EditRecord> {
    // `services` is captured by reference and used on another thread, so it must stay alive until
    // the task has finished.
    auto found = History::in_app_data(services.dirs);
    if (!found) return std::unexpected(found.error());
    auto record = found->load(edit_id);
    if (!record) return std::unexpected(record.error());
    // Only a record this program wrote is looked at further.
    auto kept = found->sealed_copy(*record);
    if (!kept) return std::unexpected(kept.error());
    // Compared after the seal, when the scope is known to be the one that was recorded.
    if (record->scope != scope) return util::fail(util::ErrorKind::denied, "that change was made in another chat");
    auto store = services.files.store;
    if (!store) return std::unexpected(store.error());
    // The path is resolved against the folders the chat may use now, which need not be those it
    // had when the edit was made.
    auto access = local_files::folder_store::validate_access(**store, scope, record->path);
    if (!access) return std::unexpected(access.error());
    if (auto undone = found->undo(*record, *access, *kept); !undone) return std::unexpected(undone.error());
    return std::move(*record);
  };
  auto undone = co_await blocking(services.files.shell.runtime(), std::move(undo));
  if (!undone) co_return std::unexpected(undone.error());
  services.log().write("undid change " + undone->id + " to " + undone->path);
  co_return history::UndoResult{undone->id, undone->path};
}

}  // namespace local_edit
