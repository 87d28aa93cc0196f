// Turns one file into plain text as labelled parts: a part per PDF page, a part per slide, one part for
// every other kind. A cache keyed by path and checked against size and modification time, made once with the
// folder services and handed to whatever reads document text, keeps repeated searches over the same folders
// from extracting the same documents again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/office_text.h"
#include "local_files/text_folding.h"
#include "util/error.h"
#include "util/file_kind.h"
#include "util/thread_annotations.h"

namespace local_files::document_text {

struct Part {
  std::string text;
  std::optional<std::string> label;  // "page 3", "slide 12"
};

// Immutable once made; the cache and every caller share the same list.
using Parts = std::shared_ptr<const std::vector<Part>>;
// The parts each folded whole, in the same order; shared like the parts.
using FoldedParts = std::shared_ptr<const std::vector<FoldedText>>;

inline constexpr std::size_t kSniffWindow = 8192;
// Plain text is read whole, so a larger file is refused, also when it grows past this while it is read.
inline constexpr std::uint64_t kLargestTextFile = 104'857'600;
inline constexpr std::uint64_t kLargestCachedText = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kCacheCapacity = 128ull * 1024 * 1024;

// For tests: how much text the cache holds and whether a path has an entry.
struct CacheView {
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
};

// Texts already extracted, by path, and once searched, their folded form beside them (searching again
// then folds nothing). A text larger than kLargestCachedText is not kept; past kCacheCapacity, which counts
// the folded forms too, the least recently used texts go first. Safe to use from several threads.
class TextCache {
 public:
  // When the file was last seen as it is now.
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const Stamp&) const = default;
  };

  TextCache() = default;
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // The text kept for `path` while the file still has `stamp`; using it makes it the most recent.
  std::optional<Parts> find(const std::string& path, const Stamp& stamp);
  // Keeps the text of `path` as it was at `stamp`, in place of any older one.
  void keep(const std::string& path, const Stamp& stamp, const Parts& parts);
  // `parts` folded, kept beside them while the entry of `path` holds these very parts (folded the first
  // time they are asked for); none when the cache does not hold them, and the caller folds as it goes.
  FoldedParts folded(const std::string& path, const Parts& parts);

  CacheView view();
  bool contains(const std::string& path);

 private:
  struct Entry {
    Stamp stamp;
    Parts parts;
    FoldedParts folded;
    std::uint64_t size = 0;  // of the text and of its folded form
    std::uint64_t tick = 0;
  };

  void evict_past_capacity() REQUIRES(mutex_);

  util::Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t tick_ GUARDED_BY(mutex_) = 0;
};

// The last component's extension, lower-cased; empty when there is none.
using util::file_kind::extension;
// Whether the path's extension names a document (util/file_kind.h).
bool is_document(std::string_view path);

// Every extraction must be done within `time_limit` and give at most documents::kExtractedTextLimit of text.
// A text found in `cache` for an unchanged file is not extracted again; a new one is kept there.
util::Expected<Parts> text_of(TextCache& cache, const std::string& path,
                              std::chrono::steady_clock::duration time_limit = documents::kExtractionTimeLimit);
// The text of the file open as `file`; `key` is the path that names it in the cache and decides its kind.
// Inside attached folders this is the form to use: the file was opened below the folder, and nothing
// looks its path up again.
util::Expected<Parts> text_of(TextCache& cache, const std::string& key, int file,
                              std::chrono::steady_clock::duration time_limit = documents::kExtractionTimeLimit);
std::string joined(const std::vector<Part>& parts);

// The visible text of one WordprocessingML or PresentationML part.
util::Expected<std::string> office_text(std::string_view xml);
util::Expected<std::string> office_text(std::string_view xml, documents::ExtractionBudget& extraction);

util::Expected<package::ZipPackage> open_zip(const std::string& path);
// Slide entries as (number, entry name), by number and then by name.
std::vector<std::pair<std::uint32_t, std::string>> pptx_parts(const package::ZipPackage& archive);

}  // namespace local_files::document_text
