// The one ZIP layer of the program: read-only access to a package held in memory, with budgets on what a
// package may make us do, and a writer that builds a new package, copying entries of another one raw.
//
// Budgets: a package with more than `kMaxEntries` entries is refused when it is opened, and an entry is
// refused as soon as it inflates beyond the cap its reader gives (`kMaxPartBytes` unless said otherwise),
// whatever size the package claims for it. Checksums are verified on every full read.
//
// A copied entry keeps its records byte for byte (local header, data, data descriptor and central
// directory record, only its offset moved), so pictures stored uncompressed stay stored and nothing
// another program wrote into a header is lost; libzip would rebuild those headers and deflate stored data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace package {

inline constexpr std::size_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxPartBytes = std::uint64_t{1} << 30;

// Why an entry could not be read: it could not be opened at all, or its data is damaged or too large.
struct ReadFailure {
  enum class Stage { Open, Read } stage;
  std::string description;
};

class ZipPackage {
 public:
  // Opens the package over `bytes`, which must outlive it and every writer that copies from it.
  static std::expected<ZipPackage, std::string> open(std::string_view bytes);

  std::size_t source_size() const { return source_size_; }
  std::size_t entry_count() const;
  // The entry's name as stored (raw bytes) and as text (UTF-8, or code page 437 read as such).
  std::string raw_name(std::size_t index) const;
  std::string name(std::size_t index) const;
  // Index of the entry named exactly `name` (byte for byte, case counts).
  std::optional<std::size_t> find(std::string_view name) const;
  // The inflated entry; nothing when the package has no entry of that exact name.
  std::expected<std::optional<std::string>, ReadFailure> read(std::string_view name,
                                                              std::uint64_t cap = kMaxPartBytes) const;
  std::expected<std::string, ReadFailure> read_at(std::size_t index, std::uint64_t cap = kMaxPartBytes) const;

 private:
  friend class ZipWriter;
  struct Discard {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, Discard> archive_;
  std::string_view bytes_;
  std::size_t source_size_ = 0;
};

// Builds a new package in memory. Entries come out in the order they were added.
class ZipWriter {
 public:
  static std::expected<ZipWriter, std::string> create();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Copies entry `index` of `source` without inflating it: its local header, compressed bytes and data
  // descriptor exactly as stored, and its central directory record with only the offset changed (method,
  // checksum, sizes, modification time, attributes and comment included). `source` must stay open until
  // `finish`.
  std::expected<void, std::string> copy_raw(const ZipPackage& source, std::size_t index);
  // A new entry holding `data` (which must stay alive until `finish`), compressed with Deflate at level 6,
  // dated 1980-01-01 00:00:00, a regular file with mode 644 made on Unix. A name given twice is refused.
  std::expected<void, std::string> add(std::string_view name, std::string_view data);
  // Writes the central directory and gives the package's bytes.
  std::expected<std::string, std::string> finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace package
