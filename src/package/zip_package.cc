/*
 * Reads ZIP packages through libzip and writes new ones by copying stored records without
 * inflating them. A package is an open archive plus an optional overlay of replaced, added and
 * removed parts; a name resolves to an index, source entries first and added ones after, and the
 * index opens a stream charged to an inflate budget. For writing, copy_raw parses and cross-checks
 * the source's records and add notes new data, both as views that must stay valid until the end.
 * finish or finish_into compresses the new entries, joins the records in call order and rebuilds
 * the directory, once per writer.
 */
#include "package/zip_package.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

namespace package {

namespace {

std::string error_text(zip_error_t& error) {
  // The text belongs to the error object, so it is copied out before zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The earliest date a ZIP entry can carry, as the local time that libzip turns back into DOS fields.
std::time_t earliest_zip_time() {
  std::tm when{};
  when.tm_year = 80;
  when.tm_mon = 0;
  when.tm_mday = 1;
  // With -1, mktime works out for itself whether daylight time applied. A wrong fixed value could
  // move the result an hour back, into 1979, which DOS dates cannot express.
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// Process-wide and atomic, so packages may be opened from several threads at once. A file counts
// as soon as a read of it is tried, a package only once libzip has accepted the archive.
std::atomic<std::uint64_t> files_read{0};
std::atomic<std::uint64_t> packages_read{0};

// Deflate cannot expand data more than about 1032 times, so a claimed size beyond that is a lie that
// must not decide how much memory is reserved.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

}  // namespace

// The two counters are loaded one after the other, so the pair is not a single snapshot while
// other threads are reading.
ReadCounts read_counts() { return {files_read.load(), packages_read.load()}; }

std::expected<std::string, util::ReadFailure> read_file(int fd, std::uint64_t limit) {
  ++files_read;
  return util::read_all(fd, limit);
}

std::string InflateBudget::inflates_beyond(std::string_view entry, std::uint64_t limit) {
  // Shifting by 20 bits gives whole MiB, rounded down: a limit of 67108864 bytes reads as 64 MiB.
  return "the part " + std::string(entry) + " inflates beyond " + std::to_string(limit >> 20) + " MiB";
}

bool InflateBudget::take(std::uint64_t bytes) {
  // Compared before subtracting, because left_ is unsigned and would wrap round to a huge
  // allowance. A refused request leaves the budget as it was.
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

util::Error InflateBudget::refusal(std::string_view entry) const {
  // The message is given the full limit_, not what is left of it, so it names the same figure
  // however much was already spent.
  return util::Error(util::ErrorKind::too_large, wording_(entry, limit_));
}

// zip_discard drops the archive without writing anything back, which is all a read-only archive
// needs.
void ZipPackage::Discard::operator()(zip* archive) const { zip_discard(archive); }
void EntryStream::Close::operator()(zip_file* file) const { zip_fclose(file); }

ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

namespace {

// Opens the archive over `source`, which it then owns; on failure the source is freed and the error
// keeps the system's number when there is one.
util::Expected<zip_t*> archive_over(zip_source_t* source, Checks checks, zip_error_t& error) {
  // ZIP_CHECKCONS has libzip compare local headers with the central directory and refuse
  // mismatches. It is asked for only when the package is to be rewritten; plain reading accepts
  // looser archives.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | (checks == Checks::rewriting ? ZIP_CHECKCONS : 0), &error);
  if (archive == nullptr) {
    // libzip takes over the source only when opening succeeds, so on this path it still has to be
    // freed here.
    zip_source_free(source);
    // Only a ZIP_ET_SYS error carries an errno value. For other types the system code means
    // something else, so they become plain io errors.
    const bool numbered = zip_error_system_type(&error) == ZIP_ET_SYS;
    util::Error failure(numbered ? util::kind_of_errno(zip_error_code_system(&error)) : util::ErrorKind::io,
                        zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace

util::Expected<ZipPackage> ZipPackage::opened(zip* archive, Checks checks) {
  ++packages_read;
  ZipPackage out;
  // The handle is owned from here on, so the refusal below discards the archive as `out` goes out
  // of scope.
  out.archive_ = std::shared_ptr<zip>(archive, Discard());
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // The limit on entries applies only to packages that will be rewritten. The sign is tested
  // first, since a negative count cast to unsigned would be enormous.
  if (checks == Checks::rewriting && (count < 0 || static_cast<std::uint64_t>(count) > kMaxEntries))
    return util::fail(util::ErrorKind::too_large, "it holds more than " + std::to_string(kMaxEntries) + " entries");
  return out;
}

util::Expected<ZipPackage> ZipPackage::open(std::string_view bytes, Checks checks) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from `bytes` in place, so the caller must
  // keep them alive as long as the package and whatever shares its archive; open_owned is for
  // callers who cannot.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return util::fail(util::ErrorKind::unavailable, error_text(error));
  auto archive = archive_over(source, checks, error);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto out = opened(*archive, checks);
  if (!out) return out;
  out->bytes_ = bytes;
  out->source_size_ = bytes.size();
  return out;
}

util::Expected<ZipPackage> ZipPackage::open_owned(std::string bytes, Checks checks) {
  // The string goes on the heap before the archive is opened over it, so its address stays the
  // same when the package is moved and when with_parts shares it.
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  auto out = open(*owned, checks);
  if (!out) return out;
  out->owned_ = std::move(owned);
  return out;
}

util::Expected<ZipPackage> ZipPackage::open_file(int fd, Checks checks) {
  ++files_read;
  struct stat info {};
  // The size is informative only: when fstat fails it is recorded as 0 and opening goes on.
  const std::size_t size = ::fstat(fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    // errno is saved first because close may overwrite it. The descriptor belongs to this method
    // from the call on, so it is closed on failure too.
    const int error = errno;
    ::close(fd);
    return std::unexpected(util::Error::from_errno(error));
  }
  zip_error_t error;
  zip_error_init(&error);
  // The source owns the stream, and the stream the descriptor.
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(stream);
    return util::fail(util::ErrorKind::unavailable, error_text(error));
  }
  auto archive = archive_over(source, checks, error);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto out = opened(*archive, checks);
  // bytes_ is not set on this path, while ZipWriter::copy_raw finds records through it. A package
  // whose entries are to be copied has to come from open or open_owned.
  if (out) out->source_size_ = size;
  return out;
}

struct ZipPackage::Overlay {
  // Full contents by name, both for source entries that are replaced and for names that are new. A
  // name is in `parts` or in `removed`, not in both, because with_parts erases it from one when it
  // puts it in the other.
  std::map<std::string, std::string, std::less<>> parts;
  std::set<std::string, std::less<>> removed;
  std::vector<std::string> added;  // the names of `parts` that the source lacks, ascending
};

namespace {

std::optional<std::size_t> locate(zip* archive, std::string_view name, zip_flags_t flags) {
  // libzip takes a C string, which would end at the first zero byte: a search for "a", zero, "b"
  // would find the entry "a".
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_GUESS | flags);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  // The lengths are compared first because std::equal reads as many characters of `b` as `a` has.
  // The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ZipPackage ZipPackage::with_parts(std::map<std::string, std::string> parts, std::vector<std::string> removed) const {
  ZipPackage out;
  out.owned_ = owned_;
  out.archive_ = archive_;
  out.bytes_ = bytes_;
  out.source_size_ = source_size_;
  // Nothing changes, so the overlay itself is shared rather than copied.
  if (parts.empty() && removed.empty()) {
    out.overlay_ = overlay_;
    return out;
  }
  // The overlay is copied before it is edited, because this package and others made from it may
  // still be using the old one. Changes therefore pile up: parts from earlier calls carry over
  // unless this call names them.
  auto overlay = overlay_ ? std::make_shared<Overlay>(*overlay_) : std::make_shared<Overlay>();
  // Removals go first and parts second, so a name given in both ends up present with its new text.
  for (auto& name : removed) {
    overlay->parts.erase(name);
    overlay->removed.insert(std::move(name));
  }
  for (auto& [name, text] : parts) {
    overlay->removed.erase(name);
    overlay->parts.insert_or_assign(name, std::move(text));
  }
  // Rebuilt from scratch, since a part may have come or gone. Walking the map yields the names in
  // ascending order, which the binary search in find depends on. Names the source has are left
  // out, as they keep their source index.
  overlay->added.clear();
  for (const auto& [name, text] : overlay->parts)
    if (!locate(archive_.get(), name, 0)) overlay->added.push_back(name);
  out.overlay_ = std::move(overlay);
  return out;
}

std::size_t ZipPackage::source_entries() const {
  return static_cast<std::size_t>(zip_get_num_entries(archive_.get(), 0));
}

const std::string* ZipPackage::replaced(std::size_t index) const {
  if (!overlay_) return nullptr;
  // The match is by name, so source entries with the same name are all replaced by the one part.
  // An added index resolves to its name too, and so finds its contents here.
  const auto part = overlay_->parts.find(name(index));
  return part == overlay_->parts.end() ? nullptr : &part->second;
}

bool ZipPackage::removed(std::string_view name) const { return overlay_ && overlay_->removed.contains(name); }

// Removed source entries still count, so that indexes do not shift; names and find are what hide
// them.
std::size_t ZipPackage::entry_count() const { return source_entries() + (overlay_ ? overlay_->added.size() : 0); }

std::string ZipPackage::raw_name(std::size_t index) const {
  // Indexes from `source` on belong to added parts: with 10 source entries, index 11 is the second
  // added name. An index past those gives an empty string rather than an error.
  if (const std::size_t source = source_entries(); index >= source)
    return overlay_ && index - source < overlay_->added.size() ? overlay_->added[index - source] : "";
  // ZIP_FL_ENC_RAW returns the name's bytes as stored, whereas name lets libzip guess the encoding
  // and convert to UTF-8. The two can differ for the same entry.
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  return name != nullptr ? name : "";
}

std::string ZipPackage::name(std::size_t index) const {
  if (const std::size_t source = source_entries(); index >= source)
    return overlay_ && index - source < overlay_->added.size() ? overlay_->added[index - source] : "";
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_GUESS);
  return name != nullptr ? name : "";
}

std::vector<std::string> ZipPackage::names() const {
  std::vector<std::string> out;
  const std::size_t count = source_entries();
  for (std::size_t i = 0; i < count; ++i)
    if (const char* name = zip_get_name(archive_.get(), i, ZIP_FL_ENC_GUESS); name != nullptr && !removed(name))
      out.emplace_back(name);
  if (overlay_) out.insert(out.end(), overlay_->added.begin(), overlay_->added.end());
  return out;
}

std::optional<std::size_t> ZipPackage::find(std::string_view name) const {
  // Removal is tested first, because the archive itself still holds the entry and locate would
  // find it.
  if (removed(name)) return std::nullopt;
  if (auto index = locate(archive_.get(), name, 0)) return index;
  if (!overlay_) return std::nullopt;
  const auto& added = overlay_->added;
  const auto at = std::lower_bound(added.begin(), added.end(), name);
  if (at == added.end() || *at != name) return std::nullopt;
  // Added parts are numbered after the source's entries: with 10 of those and the added names "a"
  // and "c", "c" gets index 11.
  return source_entries() + static_cast<std::size_t>(at - added.begin());
}

std::optional<std::size_t> ZipPackage::find_any_case(std::string_view name) const {
  // An exact match wins, so a package holding names that differ only in case gives the one asked
  // for.
  if (auto exact = find(name)) return exact;
  // The removed test uses the name as the archive spells it, since that spelling is what `removed`
  // holds, not the caller's.
  if (auto index = locate(archive_.get(), name, ZIP_FL_NOCASE); index && !removed(this->name(*index))) return index;
  if (!overlay_) return std::nullopt;
  const auto& added = overlay_->added;
  for (std::size_t i = 0; i < added.size(); ++i)
    if (same_ignoring_case(added[i], name)) return source_entries() + i;
  return std::nullopt;
}

util::Expected<EntryStream> ZipPackage::open_entry_sharing(std::size_t index, InflateBudget& budget) const {
  zip_t* archive = archive_.get();
  EntryStream out;
  out.name_ = name(index);
  if (const std::string* part = replaced(index)) {
    // Only a budget for the whole package refuses ahead of reading. A per-entry budget is left to
    // run out in EntryStream::read, after part of the data has been delivered.
    if (budget.whole_package() && part->size() > budget.left()) return std::unexpected(budget.refusal(out.name_));
    out.declared_size_ = part->size();
    // A view of the overlay's string, not a copy, so the stream must not outlive the last package
    // holding this overlay.
    out.memory_ = *part;
    // The stream keeps a pointer to the caller's budget, so several streams can draw on one
    // allowance. The budget has to outlive them.
    out.shared_ = &budget;
    return out;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return util::fail(util::ErrorKind::io, zip_strerror(archive));
  if (stat.valid & ZIP_STAT_SIZE) {
    // The stated size may lie, so it only ever refuses early or bounds a reservation; the bytes
    // inflated are what is counted.
    if (budget.whole_package() && stat.size > budget.left()) return std::unexpected(budget.refusal(out.name_));
    std::uint64_t bound = stat.size;
    // An entry of 100 compressed bytes that claims 4 GiB is bounded at 100 * 1032 + 65536 = 168736
    // bytes. The constant leaves room for very small entries.
    if (stat.valid & ZIP_STAT_COMP_SIZE) bound = std::min(bound, stat.comp_size * kMaxDeflateRatio + 65536);
    out.declared_size_ = bound;
  }
  out.file_.reset(zip_fopen_index(archive, index, 0));
  if (!out.file_) return util::fail(util::ErrorKind::io, zip_strerror(archive));
  out.shared_ = &budget;
  return out;
}

util::Expected<EntryStream> ZipPackage::open_entry(std::size_t index, InflateBudget budget) const {
  auto out = open_entry_sharing(index, budget);
  if (!out) return out;
  // `budget` is this method's own parameter and ends with it. The stream gets a copy, and the
  // pointer that open_entry_sharing stored is cleared before it can dangle.
  out->own_ = budget;
  out->shared_ = nullptr;
  return out;
}

util::Expected<std::size_t> EntryStream::read(char* out, std::size_t size) {
  if (memory_) {
    const std::size_t n = std::min(size, memory_->size());
    // Charged before copying, so a refused read leaves both the buffer and the position in the
    // part untouched.
    if (!budget().take(n)) return std::unexpected(budget().refusal(name_));
    std::memcpy(out, memory_->data(), n);
    memory_->remove_prefix(n);
    return n;
  }
  const zip_int64_t n = zip_fread(file_.get(), out, size);
  if (n < 0) return util::fail(util::ErrorKind::io, damage_lead_in_ + zip_file_strerror(file_.get()));
  // Here the charge can come only after inflating, since the true count is not known earlier. At
  // most one buffer's worth is inflated past the budget before the read is refused.
  if (!budget().take(static_cast<std::uint64_t>(n))) return std::unexpected(budget().refusal(name_));
  return static_cast<std::size_t>(n);
}

util::Expected<std::string> EntryStream::read_all() {
  std::string out;
  // Only a reservation, capped by what the budget still allows. The string grows as needed if the
  // entry turns out longer.
  if (declared_size_) out.reserve(static_cast<std::size_t>(std::min(*declared_size_, budget().left())));
  char buffer[1 << 16];
  for (;;) {
    auto n = read(buffer, sizeof buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero bytes mark the end of the entry. On any error the text gathered so far is dropped, so a
    // caller gets the whole entry or none of it.
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

util::Expected<std::optional<std::string>> ZipPackage::read(std::string_view name, std::uint64_t cap) const {
  const auto index = find(name);
  // A missing entry is a success with an empty optional, which lets callers tell it apart from an
  // entry that exists but cannot be read.
  if (!index) return std::optional<std::string>{};
  auto data = read_at(*index, cap);
  if (!data) return std::unexpected(std::move(data.error()));
  return std::optional<std::string>(std::move(*data));
}

util::Expected<std::string> ZipPackage::read_at(std::size_t index, std::uint64_t cap) const {
  const auto named = [&](const util::Error& error) {
    // A too_large refusal was already worded with the entry's name, so a lead-in would state it
    // twice. Other errors come from libzip without a name.
    return error.kind == util::ErrorKind::too_large ? error : error.with_lead_in(name(index) + ": ");
  };
  auto entry = open_entry(index, InflateBudget::for_entry(cap));
  if (!entry) return std::unexpected(named(entry.error()));
  auto data = entry->read_all();
  if (!data) return std::unexpected(named(data.error()));
  return data;
}

namespace {

// Little-endian, as ZIP stores its numbers: the bytes 34 12 give 0x1234. The casts through
// unsigned char stop bytes from 0x80 up from being sign-extended. No bounds are checked here or in
// get32 and get64; callers do that first.
std::uint32_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t get32(std::string_view b, std::size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }
std::uint64_t get64(std::string_view b, std::size_t at) {
  return get32(b, at) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
// Overwrites bytes that are already there, unlike put32, which appends. The string must reach at
// least to at + 4.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void set64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// In a 32-bit size or offset slot this value means that the real number is in the entry's ZIP64
// field. lay_out also uses it as the bound that offsets must stay below.
constexpr std::uint32_t kWide = 0xFFFFFFFF;

// Where one entry's records lie in its package.
struct EntryRecords {
  // The views point into the buffer that was parsed and are good only as long as it stays in
  // place.
  std::string_view local;    // local header, data and data descriptor, as one span
  std::string_view central;  // central directory record
  std::string_view name;     // raw name, as the central record holds it
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;       // inflated
  std::size_t data_length = 0;  // of `local`: header and data, without the data descriptor
  // Where in `central` the local header's offset is kept: 4 bytes in the record, or 8 in its ZIP64 field.
  std::size_t offset_at = 42;
  bool wide_offset = false;
};

// Walks the extra data as blocks of a 2-byte id, a 2-byte size and that many bytes. A leading
// block with 5 bytes of content puts the next one at 9. The result is where the ZIP64 content
// starts, past its 4-byte head, shifted by `base` so it counts from the start of the enclosing
// record. A block that overruns the data ends the search with nothing.
std::optional<std::size_t> zip64_field(std::string_view extra, std::size_t base) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint32_t id = get16(extra, at), size = get16(extra, at + 2);
    if (at + 4 + size > extra.size()) return std::nullopt;
    if (id == 0x0001) return base + at + 4;
    at += 4 + size;
  }
  return std::nullopt;
}

// The records of every entry, in central directory order (the order libzip numbers them in). Damage is a
// failure to read the package, as libzip's own refusals are.
util::Expected<std::vector<EntryRecords>> entry_records(std::string_view b) {
  const auto damaged = [](std::string what) {
    return util::fail(util::ErrorKind::io, "the package's " + std::move(what) + " is damaged");
  };
  if (b.size() < 22) return damaged("end record");
  std::size_t end = b.size() - 22;
  // The end record is 22 bytes plus a comment of at most 65535, so the search need go no further
  // back. In a file of 100000 bytes it stops at 34443. The match nearest the end of the file wins.
  const std::size_t lowest = b.size() > 22 + 0xFFFF ? b.size() - 22 - 0xFFFF : 0;
  while (get32(b, end) != kEndSignature) {
    if (end == lowest) return damaged("end record");
    --end;
  }
  std::uint64_t count = get16(b, end + 10), directory_size = get32(b, end + 12), directory_at = get32(b, end + 16);
  // The ZIP64 locator takes the 20 bytes just before the end record and is looked for only when a
  // field is at its maximum. Without a locator the plain values stand, so exactly 65535 entries,
  // which lay_out can write, are read back properly.
  if ((count == 0xFFFF || directory_size == kWide || directory_at == kWide) && end >= 20 &&
      get32(b, end - 20) == kZip64LocatorSignature) {
    const std::uint64_t at = get64(b, end - 20 + 8);
    if (at > b.size() || b.size() - at < 56 || get32(b, at) != kZip64EndSignature) return damaged("ZIP64 end record");
    count = get64(b, at + 32), directory_size = get64(b, at + 40), directory_at = get64(b, at + 48);
  }
  // Written as a subtraction after the first test, because adding two 64-bit values from the file
  // could wrap and pass.
  if (directory_at > b.size() || directory_size > b.size() - directory_at) return damaged("central directory");
  std::vector<EntryRecords> out;
  std::size_t at = directory_at;
  const std::size_t directory_end = directory_at + directory_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` stays at or below directory_end, since each record's length is checked before it is
    // added, so the subtraction cannot wrap. A count that is too high fails here instead of
    // reading on.
    if (directory_end - at < 46 || get32(b, at) != kCentralSignature) return damaged("central directory");
    const std::size_t name_length = get16(b, at + 28), extra_length = get16(b, at + 30),
                      comment_length = get16(b, at + 32);
    const std::size_t length = 46 + name_length + extra_length + comment_length;
    if (directory_end - at < length) return damaged("central directory");
    EntryRecords entry;
    entry.central = b.substr(at, length);
    entry.name = b.substr(at + 46, name_length);
    const std::string_view extra = b.substr(at + 46 + name_length, extra_length);
    std::uint64_t compressed = get32(b, at + 20), size = get32(b, at + 24), offset = get32(b, at + 42);
    const bool wide_sizes = compressed == kWide || get32(b, at + 24) == kWide;
    if (wide_sizes || offset == kWide) {
      const auto field = zip64_field(extra, 46 + name_length);
      if (!field) return damaged("central directory");
      std::size_t next = *field;
      // Takes the next 8-byte value from the ZIP64 field. The field holds only those values whose
      // 32-bit slot is kWide, in the order size, compressed size, offset, so the calls below must
      // keep that order. If just the offset is wide, it is the first value.
      const auto take = [&](std::uint64_t& value) {
        if (next + 8 > entry.central.size()) return false;
        value = get64(entry.central, next);
        next += 8;
        return true;
      };
      if (get32(b, at + 24) == kWide && !take(size)) return damaged("central directory");
      if (compressed == kWide && !take(compressed)) return damaged("central directory");
      if (offset == kWide) {
        // The position is noted before take moves past it. lay_out later writes the entry's new
        // offset there instead of at byte 42.
        entry.offset_at = next;
        entry.wide_offset = true;
        if (!take(offset)) return damaged("central directory");
      }
    }
    entry.compressed_size = compressed;
    entry.size = size;
    if (offset > b.size() || b.size() - offset < 30 || get32(b, offset) != kLocalSignature)
      return damaged("local header of " + std::string(entry.name));
    const std::size_t local_name = get16(b, offset + 26), local_extra = get16(b, offset + 28);
    const std::uint64_t data_at = offset + 30 + local_name + local_extra;
    if (data_at > b.size() || b.size() - data_at < compressed) return damaged("data of " + std::string(entry.name));
    std::uint64_t local_end = data_at + compressed;
    // Covers the header and data only; records_agree uses it to find where the descriptor begins
    // inside `local`.
    entry.data_length = local_end - offset;
    if (get16(b, offset + 6) & 0x0008) {
      // The data descriptor follows the data: an optional signature, the checksum, then both sizes, 8
      // bytes each when the local header carries a ZIP64 field and 4 otherwise.
      const bool wide = wide_sizes || zip64_field(b.substr(offset + 30 + local_name, local_extra), 0).has_value();
      std::uint64_t length = 4 + (wide ? 16 : 8);
      // The signature is optional, and a checksum could happen to equal it. It therefore counts as
      // a signature only when the central record's checksum follows it, unless too few bytes
      // remain to tell. A narrow descriptor is then 16 bytes rather than 12, a wide one 24 rather
      // than 20.
      if (b.size() - local_end >= 4 && get32(b, local_end) == kDescriptorSignature &&
          (b.size() - local_end < 4 + length || get32(b, local_end + 4) == get32(entry.central, 16)))
        length += 4;
      if (b.size() - local_end < length) return damaged("data descriptor of " + std::string(entry.name));
      local_end += length;
    }
    entry.local = b.substr(offset, local_end - offset);
    out.push_back(entry);
    at += length;
  }
  return out;
}

// The sizes and checksum a local header or data descriptor states: `at` is where the checksum is, and
// the sizes follow, 8 bytes each when `wide`.
struct Stated {
  std::uint32_t crc;
  std::uint64_t compressed, size;
};
Stated stated_at(std::string_view b, std::size_t at, bool wide) {
  return wide ? Stated{get32(b, at), get64(b, at + 4), get64(b, at + 12)}
              : Stated{get32(b, at), get32(b, at + 4), get32(b, at + 8)};
}

// A package is copied record by record, so every byte a copied record carries must be its entry's own.
// Records that share bytes, or a local header or data descriptor that tells a reader walking the local
// records another story than the central directory, would let content a change replaced live on inside
// an entry that is copied, where such a reader finds it.
util::Expected<void> records_agree(std::string_view b, const std::vector<EntryRecords>& records) {
  const auto unsound = [](std::string what) {
    return util::fail(util::ErrorKind::invalid_argument,
                      std::move(what) + ", so other programs may read what this program does not see there");
  };
  std::vector<std::pair<std::size_t, const EntryRecords*>> spans;
  std::size_t directory_begin = b.size(), directory_end = 0;
  for (const auto& entry : records) {
    const std::string name(entry.name);
    const std::string_view local = entry.local;
    const std::uint32_t flags = get16(local, 6);
    const std::size_t local_name = get16(local, 26), local_extra = get16(local, 28);
    // Bytes 8 of the local header and 10 of the central record both hold the compression method,
    // so the two must describe the same name stored the same way.
    if (local.substr(30, local_name) != entry.name || get16(local, 8) != get16(entry.central, 10))
      return unsound("the local header of " + name + " disagrees with the package's directory");
    const Stated central{get32(entry.central, 16), entry.compressed_size, entry.size};
    Stated in_header = stated_at(local, 14, false);
    if (in_header.compressed == kWide || in_header.size == kWide) {
      const auto field = zip64_field(local.substr(30 + local_name, local_extra), 30 + local_name);
      if (field && *field + 16 <= local.size())
        in_header = Stated{in_header.crc, get64(local, *field + 8), get64(local, *field)};
    }
    // A writer that streams states the sizes after the data and may leave the header's fields zero.
    const auto header_agrees = [&](std::uint64_t stated, std::uint64_t actual) {
      return stated == actual || ((flags & 0x0008) && stated == 0);
    };
    if (!header_agrees(in_header.crc, central.crc) || !header_agrees(in_header.compressed, central.compressed) ||
        !header_agrees(in_header.size, central.size))
      return unsound("the local header of " + name + " disagrees with the package's directory");
    if (flags & 0x0008) {
      std::string_view descriptor = local.substr(entry.data_length);
      // entry_records lets through only 12, 16, 20 or 24 bytes. 16 and 24 include the signature;
      // once it is dropped, 12 means 4-byte sizes and 20 means 8-byte ones.
      if (descriptor.size() == 16 || descriptor.size() == 24) descriptor.remove_prefix(4);  // its signature
      const Stated after = stated_at(descriptor, 0, descriptor.size() == 20);
      if (after.crc != central.crc || after.compressed != central.compressed || after.size != central.size)
        return unsound("the data descriptor of " + name + " disagrees with the package's directory");
    }
    // Both views come from `b`, so the pointer difference is the record's offset in the package.
    spans.emplace_back(static_cast<std::size_t>(local.data() - b.data()), &entry);
    const auto central_at = static_cast<std::size_t>(entry.central.data() - b.data());
    directory_begin = std::min(directory_begin, central_at);
    directory_end = std::max(directory_end, central_at + entry.central.size());
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [at, entry] = spans[i];
    const std::size_t end = at + entry->local.size();
    // After sorting by start, comparing neighbours is enough: if two spans overlap, some adjacent
    // pair does too. A span from 0 to 100 clashes with one starting at 80, but not with one
    // starting at 100.
    if (i + 1 < spans.size() && spans[i + 1].first < end)
      return unsound("the entries " + std::string(entry->name) + " and " + std::string(spans[i + 1].second->name) +
                     " of the package overlap");
    // The usual test for two crossing ranges, where the directory runs from the first central
    // record's start to the last one's end.
    if (at < directory_end && directory_begin < end)
      return unsound("the entry " + std::string(entry->name) + " overlaps the package's directory");
  }
  return {};
}

}  // namespace

struct ZipWriter::State {
  // One entry of the new package, in order: a copied source entry, or the n-th added one.
  struct Item {
    // Views into the source package's bytes, so the source must stay alive until the writer has
    // finished.
    EntryRecords copied;
    std::optional<std::size_t> added;
  };
  std::vector<Item> items;
  // The name is owned but the data is only a view; it is read when the new entries are compressed
  // in lay_out, not when add is called.
  std::vector<std::pair<std::string, std::string_view>> added;
  // Shared by copy_raw and add, so a name is refused the second time whichever way it arrives.
  std::set<std::string, std::less<>> names;
  // Compared by address, to avoid parsing the same source again for each entry. That address must
  // go on holding the same package while the writer is in use.
  const ZipPackage* indexed = nullptr;  // whose records `records` holds
  std::vector<EntryRecords> records;
  bool finished = false;
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Defined where State is complete, because the unique_ptr needs the full type to delete it.
ZipWriter::~ZipWriter() = default;

util::Expected<ZipWriter> ZipWriter::create() { return ZipWriter(std::make_unique<State>()); }

util::Expected<void> ZipWriter::copy_raw(const ZipPackage& source, std::size_t index) {
  // Replaced and added parts exist only in the overlay and have to go through add. Whether an
  // entry was removed is not looked at here; leaving it out is up to the caller.
  if (source.replaced(index) != nullptr || index >= source.source_entries())
    return util::fail(util::ErrorKind::invalid_argument,
                      "the package's entry " + source.name(index) + " has no records of its own to copy");
  if (state_->indexed != &source) {
    auto records = entry_records(source.bytes_);
    if (!records) return std::unexpected(records.error());
    if (auto sound = records_agree(source.bytes_, *records); !sound) return std::unexpected(sound.error());
    state_->records = std::move(*records);
    state_->indexed = &source;
  }
  // The records must be the entry libzip knows under this index, which it checked when it opened it.
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (index >= state_->records.size() || zip_stat_index(source.archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0)
    return util::fail(util::ErrorKind::io, zip_strerror(source.archive_.get()));
  const EntryRecords& entry = state_->records[index];
  // entry.name is compared with a C string, so a stored name with a zero byte in it does not match
  // and is refused.
  if (stat.name == nullptr || entry.name != stat.name || !(stat.valid & ZIP_STAT_COMP_SIZE) ||
      entry.compressed_size != stat.comp_size)
    return util::fail(util::ErrorKind::io, "the package's central directory is damaged at " + std::string(entry.name));
  if (!state_->names.insert(std::string(entry.name)).second)
    return util::fail(util::ErrorKind::invalid_argument,
                      "the package would hold " + std::string(entry.name) + " twice");
  state_->items.push_back(State::Item{entry, std::nullopt});
  return {};
}

util::Expected<void> ZipWriter::add(std::string_view name, std::string_view data) {
  if (!state_->names.insert(std::string(name)).second)
    return util::fail(util::ErrorKind::invalid_argument, "the package would hold " + std::string(name) + " twice");
  // The size is taken before the entry is appended below, so it is that entry's own index: the
  // third added part gets 2.
  state_->items.push_back(State::Item{{}, state_->added.size()});
  state_->added.emplace_back(std::string(name), data);
  return {};
}

namespace {

// New entries are compressed by libzip into a package of their own, whose records are then copied.
util::Expected<std::string> staged(const std::vector<std::pair<std::string, std::string_view>>& added) {
  zip_error_t error;
  zip_error_init(&error);
  struct Buffer {
    zip_source_t* source = nullptr;
    ~Buffer() {
      if (source != nullptr) zip_source_free(source);
    }
  } buffer;
  buffer.source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer.source == nullptr) return util::fail(util::ErrorKind::unavailable, error_text(error));
  // The archive takes over one reference and drops it in zip_close. This extra one keeps the
  // buffer alive so the finished bytes can be read back, and Buffer's destructor releases it.
  zip_source_keep(buffer.source);
  struct Archive {
    zip_t* archive = nullptr;
    ~Archive() {
      if (archive != nullptr) zip_discard(archive);
    }
  } out;
  out.archive = zip_open_from_source(buffer.source, ZIP_TRUNCATE, &error);
  if (out.archive == nullptr) return util::fail(util::ErrorKind::io, error_text(error));
  zip_error_fini(&error);
  const auto failure = [&] { return util::fail(util::ErrorKind::io, zip_strerror(out.archive)); };
  for (const auto& [name, data] : added) {
    // libzip keeps only a pointer here and reads the data during zip_close, so the views must hold
    // until then.
    zip_source_t* source = zip_source_buffer(out.archive, data.data(), data.size(), 0);
    if (source == nullptr) return failure();
    // A successful add hands the source to the archive; after a failed one it still has to be
    // freed here.
    const zip_int64_t at = zip_file_add(out.archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (at < 0) {
      zip_source_free(source);
      return failure();
    }
    const auto index = static_cast<zip_uint64_t>(at);
    // Level, time and attributes are fixed, so the output does not depend on when it is written.
    // The Unix mode sits in the upper 16 bits: octal 100644 is a regular file that its owner may
    // write and others may read.
    if (zip_set_file_compression(out.archive, index, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_mtime(out.archive, index, earliest_zip_time(), 0) != 0 ||
        zip_file_set_external_attributes(out.archive, index, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0)
      return failure();
  }
  if (zip_close(out.archive) != 0) return failure();
  // A successful zip_close has already freed the archive, so the destructor must not discard it
  // again. After a failed close the archive is still open and the destructor does.
  out.archive = nullptr;
  const auto unreadable = [] { return util::fail(util::ErrorKind::io, "the new entries cannot be read back"); };
  if (zip_source_open(buffer.source) != 0) return unreadable();
  std::string bytes;
  zip_source_seek(buffer.source, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer.source);
  zip_source_seek(buffer.source, 0, SEEK_SET);
  if (size > 0) {
    // Read straight into the string, which is not zero-filled first.
    zip_int64_t read = -1;
    bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t length) {
      read = zip_source_read(buffer.source, data, static_cast<zip_uint64_t>(length));
      // Returning 0 after a short read keeps the string from exposing bytes that were never filled
      // in.
      return read == size ? length : 0;
    });
    if (read != size) {
      zip_source_close(buffer.source);
      return unreadable();
    }
  }
  zip_source_close(buffer.source);
  return bytes;
}

}  // namespace

// The new package as pieces in order: each entry's local records (views into its source or into the
// staged new entries), then the central directory and the end record.
struct ZipWriter::Layout {
  // Owns the compressed new entries that some of `pieces` point into, so it must last as long as
  // they are used.
  std::string staging;
  std::vector<std::string_view> pieces;
  std::string directory;
  std::size_t size() const {
    std::size_t total = directory.size();
    for (const auto piece : pieces) total += piece.size();
    return total;
  }
};

util::Expected<ZipWriter::Layout> ZipWriter::lay_out() {
  if (state_->finished) return util::fail(util::ErrorKind::invalid_argument, "the package was already written");
  // Set before any work, so a failed attempt uses up the writer as well.
  state_->finished = true;
  Layout layout;
  std::vector<EntryRecords> new_records;
  const auto too_big = [] { return util::fail(util::ErrorKind::too_large, "the package would exceed 4 GiB"); };
  if (!state_->added.empty()) {
    auto bytes = staged(state_->added);
    if (!bytes) return std::unexpected(bytes.error());
    layout.staging = std::move(*bytes);
    // Parsed from layout.staging, after the move, because the records are views and must point
    // into the string that the layout keeps.
    auto records = entry_records(layout.staging);
    if (!records) return std::unexpected(records.error());
    // Items refer to new records by the order of the add calls, so the counts must match before
    // they are used as indexes.
    if (records->size() != state_->added.size())
      return util::fail(util::ErrorKind::io, "the new entries cannot be read back");
    new_records = std::move(*records);
  }
  // The end record written below has 16-bit counts and no ZIP64 counterpart.
  if (state_->items.size() > 0xFFFF)
    return util::fail(util::ErrorKind::too_large, "the package would hold too many entries");
  std::string& directory = layout.directory;
  std::uint64_t offset = 0;
  layout.pieces.reserve(state_->items.size());
  for (const auto& item : state_->items) {
    const EntryRecords& entry = item.added ? new_records[*item.added] : item.copied;
    // A 4-byte slot cannot hold this offset, as kWide itself is reserved to mark a ZIP64 value.
    if (!entry.wide_offset && offset >= kWide) return too_big();
    layout.pieces.push_back(entry.local);
    const std::size_t at = directory.size();
    directory += entry.central;
    // Only the offset in the copied central record changes. If the first entry's local records
    // take 120 bytes, the second entry's slot is set to 120.
    if (entry.wide_offset) set64(directory, at + entry.offset_at, offset);
    else
      set32(directory, at + entry.offset_at, static_cast<std::uint32_t>(offset));
    offset += entry.local.size();
  }
  // Checked before the end record is appended, while directory.size() is still the directory
  // alone. It keeps both 32-bit values below kWide, even when each entry has room for a wide
  // offset.
  if (offset + directory.size() >= kWide) return too_big();
  const auto directory_size = static_cast<std::uint32_t>(directory.size());
  // The 22-byte end record: two disk numbers of 0, the entry count twice, the directory's size and
  // offset, and an empty comment. directory_size was taken beforehand because `directory` grows
  // from here on.
  put32(directory, kEndSignature);
  put16(directory, 0), put16(directory, 0);
  put16(directory, static_cast<std::uint32_t>(state_->items.size())),
      put16(directory, static_cast<std::uint32_t>(state_->items.size()));
  put32(directory, directory_size), put32(directory, static_cast<std::uint32_t>(offset));
  put16(directory, 0);
  return layout;
}

util::Expected<std::string> ZipWriter::finish() {
  auto layout = lay_out();
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::string out;
  out.reserve(layout->size());
  for (const auto piece : layout->pieces) out += piece;
  out += layout->directory;
  return out;
}

util::Expected<void> ZipWriter::finish_into(const Put& put) {
  auto layout = lay_out();
  if (!layout) return std::unexpected(std::move(layout.error()));
  // Pieces are passed on in file order without joining them in memory. The first failure stops the
  // output, with earlier pieces already handed over. Views into the layout end when this method
  // returns, so `put` must not keep them.
  for (const auto piece : layout->pieces)
    if (auto done = put(piece); !done) return done;
  return put(layout->directory);
}

}  // namespace package
