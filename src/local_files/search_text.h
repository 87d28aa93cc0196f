// Searching inside the documents and text files of a chat's attached folders: the whole query as a
// phrase first, then every word of it, ignoring letter case, the kind of quote and dash, and the kind and
// amount of white space; excerpts are cut from the text as extracted.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_files/document_text.h"
#include "local_files/folder_store.h"
#include "local_files/services.h"
#include "local_files/text_folding.h"
#include "platform/fd.h"
#include "platform/shell.h"
#include "util/clock.h"

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_files::document_text {

inline constexpr std::size_t kMostCandidates = 5000;
inline constexpr std::uint64_t kLargestCandidate = kLargestTextFile;
inline constexpr std::size_t kSearchDepthLimit = 10;
inline constexpr std::size_t kExcerptsPerFile = 3;
inline constexpr std::size_t kContextBeforeBytes = 320;
inline constexpr std::size_t kContextBeforeChars = 81;
inline constexpr std::size_t kContextAfterChars = 160;
inline constexpr unsigned kMostSearchWorkers = 8;
// A search ends with "the search took longer than {} seconds and was stopped; ..." once it has run this
// long: its words are matched against every document, and many documents or many words take minutes.
inline constexpr std::chrono::seconds kSearchTimeLimit{60};
// A text the cache does not keep folded is folded and searched this many bytes at a time, so that the
// folded copy and its offsets stay small whatever the size of the document.
inline constexpr std::size_t kFoldWindow = 256 * 1024;

struct Hit {
  std::optional<std::string> where;
  std::string text;

  nlohmann::ordered_json to_json() const;
};

struct FileHit {
  std::string path;
  std::string name;
  bool phrase = true;  // "phrase" or "all_words"
  std::uint64_t count = 0;
  std::vector<Hit> hits;

  nlohmann::ordered_json to_json() const;
};

struct SearchResult {
  std::string query;
  std::vector<FileHit> files;
  std::uint64_t searched = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t more_files = 0;
  bool truncated = false;
  std::uint64_t millis = 0;

  nlohmann::ordered_json to_json() const;
};

// When a search must have answered by, on the clock it is measured on; by default it never comes.
struct Deadline {
  util::Clock::Instant at = util::Clock::Instant::max();
  const util::Clock* clock = &util::system_clock();

  bool none() const { return at == util::Clock::Instant::max(); }
  bool passed() const { return !none() && clock->now() >= at; }
};
inline const Deadline kNoDeadline{};

// Counts the non-overlapping occurrences of `needle` (already folded) in the parts, adding an excerpt
// for each of the first ones while `hits` holds fewer than three. Past the deadline it stops counting.
std::uint64_t find_in(const std::vector<Part>& parts, std::string_view needle, std::vector<Hit>& hits,
                      Deadline deadline = kNoDeadline);

// The same over parts folded whole beforehand: `folded[i]` is `parts[i]` folded.
std::uint64_t find_in(const std::vector<Part>& parts, const std::vector<FoldedText>& folded, std::string_view needle,
                      std::vector<Hit>& hits, Deadline deadline = kNoDeadline);

// True when every word (already folded) occurs in the folded text of at least one part; false once the
// deadline has passed.
bool has_all_words(const std::vector<Part>& parts, const std::vector<std::string>& words,
                   Deadline deadline = kNoDeadline);
bool has_all_words(const std::vector<Part>& parts, const std::vector<FoldedText>& folded,
                   const std::vector<std::string>& words, Deadline deadline = kNoDeadline);

// The excerpt around a match from `start` to `end` (bytes of the part's unfolded text).
Hit excerpt(const Part& part, std::size_t start, std::size_t end);

// Phrase matches first, then by count (larger first), then by path.
void order_matches(std::vector<FileHit>& files);

// Where one walk starts: below the folder open as `folder`, at `relative` ("" for the folder itself); the
// paths it produces begin with `shown`.
struct SearchRoot {
  platform::Fd folder;
  std::string relative;
  std::string shown;
  const own_places::OwnPlaces* keep_out = nullptr;  // the program's own places: never searched
};

struct Candidate {
  std::size_t start;     // index into Candidates::starts
  std::string relative;  // below that start; "" when the start is the file itself
  std::string path;      // as the walk produced it, bytes
};

struct Candidates {
  std::vector<platform::Fd> starts;  // each root's starting point, open
  std::vector<Candidate> files;
  bool truncated = false;
  const own_places::OwnPlaces* keep_out = nullptr;  // judged again when each file is opened
};

// The files below each root to search, in walk order: regular files of a searched kind and size, none
// hidden, none through a link, at most ten levels down, at most 5,000.
Candidates candidates(const std::vector<SearchRoot>& roots);

// Reads and searches the candidates on up to eight threads of its own; texts come from and go to `cache`.
// Fails (cancelled) with the time-out sentence for `time_limit` once `deadline` passes.
util::Expected<SearchResult> search_candidates(TextCache& cache, const Candidates& found, const std::string& query,
                                               const std::string& needle, std::size_t limit,
                                               Deadline deadline = kNoDeadline,
                                               std::chrono::seconds time_limit = kSearchTimeLimit);

// The walk and the search, stopped `time_limit` after they start as `clock` measures it.
util::Expected<SearchResult> search(TextCache& cache, const std::vector<SearchRoot>& roots, const std::string& query,
                                    const std::string& needle, std::size_t limit,
                                    std::chrono::seconds time_limit = kSearchTimeLimit,
                                    const util::Clock& clock = util::system_clock());

// A query longer than local_files::kLargestSearchQuery is refused before any work.
platform::Task<util::Expected<SearchResult>> cmd_search_text(const local_files::Services& services, std::string scope,
                                                             std::string query, std::optional<std::int64_t> folder_id,
                                                             std::optional<std::string> path,
                                                             std::optional<std::uint64_t> limit);
// The same command with its time limit given, for tests.
platform::Task<util::Expected<SearchResult>> search_text_within(
    const local_files::Services& services, std::string scope, std::string query, std::optional<std::int64_t> folder_id,
    std::optional<std::string> path, std::optional<std::uint64_t> limit, std::chrono::seconds time_limit);

}  // namespace local_files::document_text
