// Test support: the smallest containers the reader accepts, built around content a test or a fuzzer
// chooses (a ZIP package of stored entries, a compound file holding one workbook stream).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace spreadsheet::testing {

// Builds two kinds of container in memory and returns each as a string of bytes. The writers here
// append values low byte first, so the order of calls is the order of fields. The ZIP builder uses
// them throughout, while the compound file builder uses them for its allocation table and sets
// header and directory fields at fixed offsets. The wrapped content is never examined, so
// malformed content reaches the reader as given.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP package of stored (uncompressed) entries.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  // Two strings grow side by side: out takes each local header, name and data, while directory
  // collects the matching central records, to be appended after the last part. With no parts, only
  // the 22-byte end record results.
  std::string out, directory;
  for (const auto& [name, data] : parts) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte. After a first part with a 1-byte name and 5 bytes of data, the next
    // offset is 30 + 1 + 5 = 36.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    // Compressed and uncompressed sizes are equal because method 0 stores the data unchanged.
    put32(out, crc), put32(out, static_cast<std::uint32_t>(data.size())),
        put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(name.size())), put16(out, 0);
    out += name;
    out += data;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0), put16(directory, 0),
        put16(directory, 0);
    put32(directory, crc), put32(directory, static_cast<std::uint32_t>(data.size())),
        put32(directory, static_cast<std::uint32_t>(data.size()));
    put16(directory, static_cast<std::uint32_t>(name.size())), put16(directory, 0), put16(directory, 0),
        put16(directory, 0), put16(directory, 0);
    put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(parts.size())),
      put16(out, static_cast<std::uint32_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset);
  put16(out, 0);
  return out;
}

inline constexpr std::uint32_t kSector = 512;

// A compound file whose only stream is `stream`, named Workbook (padded out of the mini stream).
inline std::string compound_file(std::string stream) {
  if (stream.size() < 4096) stream.resize(4096, '\0');  // big enough to stay out of the mini stream
  // Rounds up, so 4097 bytes take 9 sectors and the last one is filled with zeros.
  const std::uint32_t stream_sectors = static_cast<std::uint32_t>((stream.size() + kSector - 1) / kSector);
  stream.resize(static_cast<std::size_t>(stream_sectors) * kSector, '\0');
  // Sector 0: the FAT; sector 1: the directory; then the stream.
  const std::uint32_t entries_per_fat = kSector / 4;
  // The single FAT sector has 128 entries, two of them taken by the FAT and the directory. That
  // leaves 126 stream sectors, or 64512 bytes; a longer stream is cut there.
  if (stream_sectors + 2 > entries_per_fat) stream.resize((entries_per_fat - 2) * kSector);
  const std::uint32_t used = std::min(stream_sectors, entries_per_fat - 2);

  std::string header(kSector, '\0');
  std::memcpy(header.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  auto set16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(header.data() + at, &v, 2); };
  auto set32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(header.data() + at, &v, 4); };
  set16(0x18, 0x3E), set16(0x1A, 3), set16(0x1C, 0xFFFE), set16(0x1E, 9), set16(0x20, 6);
  set32(0x2C, 1), set32(0x30, 1), set32(0x38, 4096), set32(0x3C, 0xFFFFFFFE), set32(0x44, 0xFFFFFFFE);
  // These 109 slots fill the header exactly to byte 512. Slot 0 names sector 0 as the FAT, and the
  // rest are marked free.
  for (std::size_t i = 0; i < 109; ++i) set32(0x4C + i * 4, i == 0 ? 0 : 0xFFFFFFFF);

  std::string fat;
  put32(fat, 0xFFFFFFFD), put32(fat, 0xFFFFFFFE);
  // Stream sector i lies in file sector i + 2, so its entry points to i + 3. For the minimum of 8
  // sectors, entry 2 holds 3, entry 8 holds 9 and entry 9 ends the chain.
  for (std::uint32_t i = 0; i < used; ++i) put32(fat, i + 1 == used ? 0xFFFFFFFE : i + 3);
  fat.resize(kSector, '\xFF');

  std::string directory(kSector, '\0');
  auto entry = [&](std::size_t index, const char* name, std::uint8_t type, std::uint32_t start, std::uint32_t size) {
    char* e = directory.data() + index * 128;
    std::uint16_t length = 0;
    for (; name[length] != '\0'; ++length) e[length * 2] = name[length];
    // The length is in bytes and includes the two-byte terminator: Workbook gives (8 + 1) * 2 =
    // 18.
    length = static_cast<std::uint16_t>((length + 1) * 2);
    std::memcpy(e + 0x40, &length, 2);
    e[0x42] = static_cast<char>(type);
    const std::uint32_t none = 0xFFFFFFFF;
    std::memcpy(e + 0x44, &none, 4), std::memcpy(e + 0x48, &none, 4), std::memcpy(e + 0x4C, &none, 4);
    std::memcpy(e + 0x74, &start, 4);
    std::memcpy(e + 0x78, &size, 4);
  };
  entry(0, "Root Entry", 5, 0xFFFFFFFE, 0);
  // Records the padded size, so the zeros added above count as stream content.
  entry(1, "Workbook", 2, 2, used * kSector);
  return header + fat + directory + stream.substr(0, static_cast<std::size_t>(used) * kSector);
}

}  // namespace spreadsheet::testing
