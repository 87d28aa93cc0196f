// The one ZIP layer of the program: read access to a package held in memory or read from its file as
// entries are needed, entries streamed or read whole within an inflate budget, and a writer that builds a
// new package, copying entries of another one raw.
//
// Budgets: a package opened for rewriting with more than `kMaxEntries` entries is refused, and an entry is
// refused as soon as it inflates beyond what its budget leaves, whatever size the package claims for it:
// one entry's cap (`kMaxPartBytes` unless said otherwise), or what a whole package may inflate to, shared
// by the reads of its entries. Checksums are verified on every full read.
//
// A copied entry keeps its records byte for byte (local header, data, data descriptor and central
// directory record, only its offset moved), so pictures stored uncompressed stay stored and nothing
// another program wrote into a header is lost; libzip would rebuild those headers and deflate stored data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/read_whole.h"

struct zip;
struct zip_file;

namespace package {

inline constexpr std::size_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxPartBytes = std::uint64_t{1} << 30;

// What reading may still inflate. A budget spent is refused with kind too_large, in the words its owner
// chose: readers of different files have told their users in different words.
class InflateBudget {
 public:
  // The refusal's sentence, given the entry being read and the budget's limit.
  using Wording = std::string (*)(std::string_view entry, std::uint64_t limit);
  // "the part NAME inflates beyond N MiB"
  static std::string inflates_beyond(std::string_view entry, std::uint64_t limit);

  // A cap on one entry.
  static InflateBudget for_entry(std::uint64_t limit, Wording wording = inflates_beyond) {
    return InflateBudget(limit, wording, false);
  }
  // What all the entries of one package may inflate to together. An entry that says it is larger than
  // what is left is refused before any of it is inflated.
  static InflateBudget for_package(std::uint64_t limit, Wording wording) { return InflateBudget(limit, wording, true); }

  std::uint64_t left() const { return left_; }
  std::uint64_t limit() const { return limit_; }
  bool whole_package() const { return whole_package_; }
  // Counts `bytes` against the budget; false, and nothing counted, when they do not fit.
  bool take(std::uint64_t bytes);
  util::Error refusal(std::string_view entry) const;

 private:
  InflateBudget(std::uint64_t limit, Wording wording, bool whole_package)
      : left_(limit), limit_(limit), wording_(wording), whole_package_(whole_package) {}
  std::uint64_t left_;
  std::uint64_t limit_;
  Wording wording_;
  bool whole_package_;
};

// How much a package is checked when it is opened.
enum class Checks {
  reading,    // libzip's own checks
  rewriting,  // also local headers against the central directory, and at most kMaxEntries entries: its
              // records are copied raw into a new package
};

// How many files this layer was handed and how many packages it read (each one's directory parsed) since
// the program started: a change to a workbook reads its file, and its package, once.
struct ReadCounts {
  std::uint64_t files = 0;
  std::uint64_t packages = 0;
};
ReadCounts read_counts();

// The rest of the open file `fd`, read whole as `util::read_all` reads it; a file handed to this layer.
std::expected<std::string, util::ReadFailure> read_file(int fd, std::uint64_t limit);

class ZipPackage;

// One entry being inflated, a chunk at a time. Failures: too_large once the budget is spent, io when the
// data is damaged or fails its checksum (the sentence is libzip's description alone).
class EntryStream {
 public:
  // Up to `size` inflated bytes into `out`; 0 at the end of the entry.
  util::Expected<std::size_t> read(char* out, std::size_t size);
  // The rest of the entry.
  util::Expected<std::string> read_all();
  const std::string& name() const { return name_; }
  // Failures name the entry `name` (the name it was asked for, say), and damaged data's failures lead in
  // with `damage_lead_in`.
  void describe(std::string name, std::string damage_lead_in) {
    name_ = std::move(name);
    damage_lead_in_ = std::move(damage_lead_in);
  }

 private:
  friend class ZipPackage;
  struct Close {
    void operator()(zip_file* file) const;
  };
  InflateBudget& budget() { return shared_ != nullptr ? *shared_ : *own_; }
  std::unique_ptr<zip_file, Close> file_;
  std::optional<std::string_view> memory_;  // what is left of an entry held in memory
  std::string name_;
  std::string damage_lead_in_;
  std::optional<std::uint64_t> declared_size_;
  std::optional<InflateBudget> own_;
  InflateBudget* shared_ = nullptr;
};

class ZipPackage {
 public:
  // Opens the package over `bytes`, which must outlive it and every writer that copies from it.
  static util::Expected<ZipPackage> open(std::string_view bytes, Checks checks = Checks::rewriting);
  // Opens the package over `bytes`, which it keeps.
  static util::Expected<ZipPackage> open_owned(std::string bytes, Checks checks = Checks::reading);
  // Reads entries from the open file `fd` as they are needed instead of holding the whole file in memory.
  // Takes the descriptor over: it is closed with the package, or at once when opening fails. Failures
  // name the system's error by its kind (running out of memory is then told apart from a damaged package).
  static util::Expected<ZipPackage> open_file(int fd, Checks checks = Checks::reading);

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  std::size_t source_size() const { return source_size_; }
  // The package's bytes when they are in memory; empty for one read from its file as entries are needed.
  std::string_view bytes() const { return bytes_; }

  // The same package with `parts` in place of the entries of those names (a name it lacks is added after
  // its entries, in ascending order) and without the entries named in `removed`: a change is read whole
  // before it is written. Nothing is read again; the view shares what this package reads from, so the two
  // are used from one thread at a time. An entry it replaced cannot be copied raw out of it. With nothing
  // to change it is one more handle on the same package, for a reader that takes its package over.
  ZipPackage with_parts(std::map<std::string, std::string> parts, std::vector<std::string> removed = {}) const;
  std::size_t entry_count() const;
  // The entry's name as stored (raw bytes) and as text (UTF-8, or code page 437 read as such).
  std::string raw_name(std::size_t index) const;
  std::string name(std::size_t index) const;
  // The names of all entries in directory order; names that cannot be decoded are left out.
  std::vector<std::string> names() const;
  // Index of the entry named exactly `name` (byte for byte, case counts).
  std::optional<std::size_t> find(std::string_view name) const;
  // The entry named exactly `name`, or else the one named so in other letter case (writers differ in case).
  std::optional<std::size_t> find_any_case(std::string_view name) const;

  // A stream over entry `index` within `budget`, which must outlive the stream. Failures: too_large when
  // the budget is one for the whole package and the entry claims more than it leaves, io when the entry
  // cannot be opened (libzip's description alone).
  util::Expected<EntryStream> open_entry_sharing(std::size_t index, InflateBudget& budget) const;
  // A stream over entry `index` with a budget of its own.
  util::Expected<EntryStream> open_entry(std::size_t index,
                                         InflateBudget budget = InflateBudget::for_entry(kMaxPartBytes)) const;

  // The inflated entry; nothing when the package has no entry of that exact name. Failures other than the
  // budget's name the entry: "NAME: <description>".
  util::Expected<std::optional<std::string>> read(std::string_view name, std::uint64_t cap = kMaxPartBytes) const;
  util::Expected<std::string> read_at(std::size_t index, std::uint64_t cap = kMaxPartBytes) const;

 private:
  ZipPackage() = default;
  static util::Expected<ZipPackage> opened(zip* archive, Checks checks);
  friend class ZipWriter;
  struct Discard {
    void operator()(zip* archive) const;
  };
  struct Overlay;
  std::size_t source_entries() const;
  // The new text of entry `index` in a view, if it has one.
  const std::string* replaced(std::size_t index) const;
  bool removed(std::string_view name) const;
  std::shared_ptr<const std::string> owned_;  // declared before the archive, which reads from it
  std::shared_ptr<zip> archive_;
  std::shared_ptr<const Overlay> overlay_;  // of a view
  std::string_view bytes_;                  // the package's bytes when they are in memory
  std::size_t source_size_ = 0;
};

// Builds a new package in memory. Entries come out in the order they were added.
class ZipWriter {
 public:
  static util::Expected<ZipWriter> create();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Copies entry `index` of `source` without inflating it: its local header, compressed bytes and data
  // descriptor exactly as stored, and its central directory record with only the offset changed (method,
  // checksum, sizes, modification time, attributes and comment included). `source` must stay open until
  // `finish`.
  util::Expected<void> copy_raw(const ZipPackage& source, std::size_t index);
  // A new entry holding `data` (which must stay alive until `finish`), compressed with Deflate at level 6,
  // dated 1980-01-01 00:00:00, a regular file with mode 644 made on Unix. A name given twice is refused.
  util::Expected<void> add(std::string_view name, std::string_view data);
  // Writes the central directory and gives the package's bytes.
  util::Expected<std::string> finish();
  // Hands the package to `put` piece by piece, in order: a copied entry's records straight out of its
  // source, so that a large package is never assembled in memory on its way to a file. Stops at the first
  // failure of `put` and gives it.
  using Put = std::function<util::Expected<void>(std::string_view piece)>;
  util::Expected<void> finish_into(const Put& put);

 private:
  struct Layout;
  util::Expected<Layout> lay_out();
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace package
