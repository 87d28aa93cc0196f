/*
 * Opens an OLE2 compound file held in memory and extracts named streams from it. open() validates
 * the header, gathers the FAT from its sector list, then uses that FAT to read the directory, the
 * mini FAT and the mini stream. read_stream() looks a name up in the directory and follows the FAT
 * for large streams or the mini FAT for small ones. Both rest on chain(), which turns a start
 * sector into a checked list, so the tables must be filled in that order.
 */
#include "spreadsheet/compound_file.h"

#include <algorithm>
#include <cstring>

namespace spreadsheet {

namespace {

// A container that does not hold together is the file's fault, not a failure of reading it.
std::unexpected<util::Error> damaged(std::string sentence) {
  return util::fail(util::ErrorKind::invalid_argument, std::move(sentence));
}

constexpr std::string_view kMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kMiniSectorSize = 64;

// memcpy reads at offsets that need not be aligned. There is no bounds check here: callers make
// sure that four bytes from `at` exist.
std::uint32_t u32_at(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

std::uint16_t u16_at(std::string_view s, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

// A chain without repeats cannot hold more sectors than the table has entries, so going past that
// length proves a loop. Markers such as kFreeSector fall outside the table and end in an error,
// while a start of kEndOfChain gives an empty list.
util::Expected<std::vector<std::uint32_t>> CompoundFile::chain(std::uint32_t start,
                                                               const std::vector<std::uint32_t>& table) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t sector = start; sector != kEndOfChain;) {
    if (sector >= table.size()) return damaged("a sector chain points outside the file");
    if (out.size() >= table.size()) return damaged("a sector chain loops");
    out.push_back(sector);
    sector = table[sector];
  }
  return out;
}

// `size` is an upper limit, not a promise: a chain that ends early returns fewer bytes without an
// error. The reservation is bounded by the chain's length, so a huge claimed size does not
// allocate memory by itself.
util::Expected<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size) const {
  auto sectors = chain(start, fat_);
  if (!sectors) return std::unexpected(sectors.error());
  std::string out;
  out.reserve(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(sectors->size()) * sector_size_));
  for (std::uint32_t sector : *sectors) {
    if (out.size() >= size) break;
    // The header takes the place of one sector, so sector 0 starts at byte 512 when sectors have
    // 512 bytes, and sector 3 at 2048.
    const std::uint64_t offset = (static_cast<std::uint64_t>(sector) + 1) * sector_size_;
    if (offset >= bytes_.size()) return damaged("a sector lies beyond the end of the file");
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>({sector_size_, bytes_.size() - offset, size - out.size()}));
    out.append(bytes_.substr(static_cast<std::size_t>(offset), take));
  }
  return out;
}

util::Expected<CompoundFile> CompoundFile::open(std::string_view bytes) {
  if (bytes.size() < 512 || bytes.substr(0, 8) != kMagic) return damaged("not a compound file");
  CompoundFile file;
  file.bytes_ = bytes;
  const std::uint16_t sector_shift = u16_at(bytes, 0x1E);
  if (sector_shift != 9 && sector_shift != 12) return damaged("the compound file has a bad sector size");
  if (u16_at(bytes, 0x20) != 6) return damaged("the compound file has a bad mini sector size");
  file.sector_size_ = 1u << sector_shift;
  file.mini_cutoff_ = u32_at(bytes, 0x38);
  const std::uint64_t sectors_in_file = bytes.size() / file.sector_size_;  // an upper bound, header included
  const std::uint32_t fat_sectors = u32_at(bytes, 0x2C);
  if (fat_sectors > sectors_in_file) return damaged("the compound file claims more FAT sectors than it has");

  // The FAT's own sectors: 109 listed in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_list;
  for (std::size_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i) {
    const std::uint32_t sector = u32_at(bytes, 0x4C + i * 4);
    if (sector == kFreeSector || sector == kEndOfChain) break;
    fat_list.push_back(sector);
  }
  // The last slot of a DIFAT sector links to the next one: 512 / 4 - 1 leaves 127 FAT sector
  // numbers.
  const std::uint32_t per_difat = file.sector_size_ / 4 - 1;
  std::uint32_t difat = u32_at(bytes, 0x44);
  // `visited` bounds the walk, since a DIFAT chain that loops through free slots would add nothing
  // to the list and not end.
  for (std::uint64_t visited = 0; fat_list.size() < fat_sectors && difat != kEndOfChain && difat != kFreeSector;
       ++visited) {
    const std::uint64_t offset = (static_cast<std::uint64_t>(difat) + 1) * file.sector_size_;
    if (visited > sectors_in_file || offset + file.sector_size_ > bytes.size())
      return damaged("the compound file's sector list is damaged");
    for (std::uint32_t i = 0; i < per_difat && fat_list.size() < fat_sectors; ++i) {
      const std::uint32_t sector = u32_at(bytes, static_cast<std::size_t>(offset) + i * 4);
      if (sector != kFreeSector) fat_list.push_back(sector);
    }
    difat = u32_at(bytes, static_cast<std::size_t>(offset) + per_difat * 4);
  }
  // Order matters: entry i of the k-th listed FAT sector, counting from zero, describes sector k *
  // 128 + i when sectors have 512 bytes.
  for (std::uint32_t sector : fat_list) {
    const std::uint64_t offset = (static_cast<std::uint64_t>(sector) + 1) * file.sector_size_;
    if (offset + file.sector_size_ > bytes.size()) return damaged("a FAT sector lies beyond the end of the file");
    for (std::uint32_t i = 0; i < file.sector_size_ / 4; ++i)
      file.fat_.push_back(u32_at(bytes, static_cast<std::size_t>(offset) + i * 4));
  }

  // The directory's length is not read from the header, so the end of its chain sets it.
  auto directory = file.read_chain(u32_at(bytes, 0x30), UINT64_MAX);
  if (!directory) return std::unexpected(directory.error().with_lead_in("the compound file's directory is damaged: "));
  for (std::size_t at = 0; at + 128 <= directory->size(); at += 128) {
    const std::string_view raw = std::string_view(*directory).substr(at, 128);
    Entry entry;
    const std::size_t name_bytes = std::min<std::size_t>(u16_at(raw, 0x40), 64);
    for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
      const std::uint16_t unit = u16_at(raw, i);
      if (unit == 0) break;
      entry.name += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    entry.type = static_cast<std::uint8_t>(raw[0x42]);
    entry.start = u32_at(raw, 0x74);
    entry.size = u32_at(raw, 0x78);  // the high half is unreliable in version 3 files
    file.entries_.push_back(std::move(entry));
  }
  if (file.entries_.empty() || file.entries_[0].type != 5) return damaged("the compound file has no root entry");

  // A broken mini FAT or mini stream does not fail the open, because streams of at least
  // mini_cutoff_ bytes do without them. A small stream that has sectors then fails in
  // read_stream().
  if (auto mini_fat =
          file.read_chain(u32_at(bytes, 0x3C), static_cast<std::uint64_t>(u32_at(bytes, 0x40)) * file.sector_size_)) {
    for (std::size_t at = 0; at + 4 <= mini_fat->size(); at += 4) file.mini_fat_.push_back(u32_at(*mini_fat, at));
  }
  const Entry& root = file.entries_[0];
  if (root.start != kEndOfChain && root.size > 0) {
    auto mini = file.read_chain(root.start, root.size);
    if (mini) file.mini_stream_ = std::move(*mini);
  }
  return file;
}

util::Expected<std::string> CompoundFile::read_stream(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.type != 2 || !equal_ascii_case(entry.name, name)) continue;
    // The size alone picks the table: with a cutoff of 4096, a stream of 4096 bytes uses the FAT
    // and one of 4095 uses 64-byte mini sectors, whose numbers index mini_stream_ with no header
    // to skip.
    if (entry.size >= mini_cutoff_) return read_chain(entry.start, entry.size);
    auto sectors = chain(entry.start, mini_fat_);
    if (!sectors) return std::unexpected(sectors.error());
    std::string out;
    for (std::uint32_t sector : *sectors) {
      const std::uint64_t offset = static_cast<std::uint64_t>(sector) * kMiniSectorSize;
      if (out.size() >= entry.size) break;
      if (offset >= mini_stream_.size()) return damaged("a mini sector lies outside the mini stream");
      out.append(mini_stream_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                           kMiniSectorSize, entry.size - out.size()))));
    }
    return out;
  }
  return util::fail(util::ErrorKind::not_found, "the compound file has no " + std::string(name) + " stream");
}

}  // namespace spreadsheet
