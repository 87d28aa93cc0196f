// Fuzz input is a whole xls file, or, without the compound-file signature, the workbook stream that a
// minimal compound file is built around.
#include <cstring>

#include "spreadsheet/fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kSector = 512;

// Lays the file out as header, FAT, directory and stream, with each part a whole number of sectors
// so that sector numbers turn into plain offsets.
std::string compound_file(std::string stream) {
  if (stream.size() < 4096) stream.resize(4096, '\0');  // big enough to stay out of the mini stream
  const std::uint32_t stream_sectors = static_cast<std::uint32_t>((stream.size() + kSector - 1) / kSector);
  stream.resize(static_cast<std::size_t>(stream_sectors) * kSector, '\0');
  // Sector 0: the FAT; sector 1: the directory; then the stream.
  const std::uint32_t entries_per_fat = kSector / 4;
  // A single FAT sector has 128 entries and two are taken, so at most 126 sectors, 64512 bytes, of
  // the input are kept.
  if (stream_sectors + 2 > entries_per_fat) stream.resize((entries_per_fat - 2) * kSector);
  const std::uint32_t used = std::min(stream_sectors, entries_per_fat - 2);

  std::string header(kSector, '\0');
  std::memcpy(header.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  auto set16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(header.data() + at, &v, 2); };
  auto set32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(header.data() + at, &v, 4); };
  set16(0x18, 0x3E), set16(0x1A, 3), set16(0x1C, 0xFFFE), set16(0x1E, 9), set16(0x20, 6);
  // One FAT sector at sector 0, the directory at sector 1, and no mini FAT or DIFAT chain.
  set32(0x2C, 1), set32(0x30, 1), set32(0x38, 4096), set32(0x3C, 0xFFFFFFFE), set32(0x44, 0xFFFFFFFE);
  for (std::size_t i = 0; i < 109; ++i) set32(0x4C + i * 4, i == 0 ? 0 : 0xFFFFFFFF);

  std::string fat;
  fuzz::put32(fat, 0xFFFFFFFD), fuzz::put32(fat, 0xFFFFFFFE);
  // Stream sector i is file sector i + 2, so its entry names i + 3; the last one ends the chain.
  for (std::uint32_t i = 0; i < used; ++i) fuzz::put32(fat, i + 1 == used ? 0xFFFFFFFE : i + 3);
  fat.resize(kSector, '\xFF');

  std::string directory(kSector, '\0');
  auto entry = [&](std::size_t index, const char* name, std::uint8_t type, std::uint32_t start, std::uint32_t size) {
    char* e = directory.data() + index * 128;
    std::uint16_t length = 0;
    for (; name[length] != '\0'; ++length) e[length * 2] = name[length];
    // The length counts bytes of UTF-16 with the terminator: the eight letters of Workbook give
    // 18.
    length = static_cast<std::uint16_t>((length + 1) * 2);
    std::memcpy(e + 0x40, &length, 2);
    e[0x42] = static_cast<char>(type);
    const std::uint32_t none = 0xFFFFFFFF;
    std::memcpy(e + 0x44, &none, 4), std::memcpy(e + 0x48, &none, 4), std::memcpy(e + 0x4C, &none, 4);
    std::memcpy(e + 0x74, &start, 4);
    std::memcpy(e + 0x78, &size, 4);
  };
  // The root starts at the end-of-chain mark with size 0, so there is no mini stream to load.
  entry(0, "Root Entry", 5, 0xFFFFFFFE, 0);
  entry(1, "Workbook", 2, 2, used * kSector);
  return header + fat + directory + stream.substr(0, static_cast<std::size_t>(used) * kSector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Four signature bytes suffice to pass the input through unchanged, which also lets damaged
  // headers reach the reader.
  if (!input.starts_with("\xD0\xCF\x11\xE0")) input = compound_file(std::move(input));
  fuzz::exercise(spreadsheet::open_workbook_bytes(std::move(input)));
  return 0;
}
