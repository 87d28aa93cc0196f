/*
 * Finds a folded query in the documents and text files below some folders and answers with ranked
 * files and short excerpts. The command folds the query, chooses the folders, gets approval for
 * them and opens them, then walks them for candidate files on the blocking pool. Worker threads
 * share one list of candidates: each reads a file's text through the cache, looks for the whole
 * phrase, and falls back to all words in any order. Matching runs on folded text, but excerpts are
 * cut from the unfolded text through recorded offsets. A deadline can leave counts partial, so the
 * search checks it again before it answers.
 */
#include "local_files/search_text.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "local_files/access.h"
#include "local_files/approvals.h"
#include "local_files/beneath.h"
#include "local_files/text_bounds.h"
#include "local_files/walker.h"
#include "platform/processors.h"
#include "util/file_kind.h"
#include "util/text.h"

// g++ 12 takes the frames of some of the coroutines below as freed by an operator delete that does not
// match their operator new; the runtime's frames pair their own new and delete, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace local_files::document_text {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kSearchSubject = "the text of its documents, to search them";

// Judged by the name alone, so the walk can turn a file down without opening it.
bool is_candidate_kind(std::string_view name) { return util::file_kind::is(name, util::file_kind::searched_text); }

// A folder or file that cannot be read is passed over, but running out of descriptors ends the search with
// a failure: the files it would pass over are not unreadable, and the answer would look whole.
void stop_when_out_of_resources(std::string_view path, int error) {
  // The exception takes two ways out: from the walk it leaves candidates() directly, and from a
  // worker it is caught, kept and thrown again once the threads have joined.
  if (walker::out_of_resources(error)) {
    throw std::system_error(error, std::generic_category(), "IO error for operation on " + std::string(path));
  }
}

// A candidate's parts, and their folded form when the cache keeps it.
struct CandidateText {
  Parts parts;
  // Null when there is no folded copy; each_window then folds the part piece by piece.
  FoldedParts folded;
};

// The file a candidate names, opened again below its start without following any link: what the walk
// saw may have been swapped for a link since.
util::Expected<CandidateText> candidate_text(TextCache& cache, const Candidates& found, const Candidate& candidate,
                                             Deadline deadline) {
  int start = found.starts[candidate.start].get();
  // An empty relative path means the root was itself a file. Its start was opened with O_PATH,
  // which cannot be read from, so it is opened anew for reading. O_NONBLOCK keeps the open from
  // hanging should the name now belong to a FIFO without a writer.
  auto opened = candidate.relative.empty() ? beneath::reopen(start, O_RDONLY | O_NONBLOCK)
                                           : beneath::open(start, candidate.relative, O_RDONLY | O_NONBLOCK,
                                                           beneath::Links::none, 0, found.keep_out);
  if (!opened) {
    stop_when_out_of_resources(candidate.path, opened.error());
    return std::unexpected(util::Error::from_errno(opened.error(), "cannot read: "));
  }
  // An extraction ends by the search's deadline, so that the search answers in time.
  auto left = deadline.none() ? documents::kExtractionTimeLimit : deadline.at - deadline.clock->now();
  // The smaller of the two limits wins: with 3 seconds left and a longer extraction limit, the
  // extraction gets 3 seconds. Without a deadline only the extraction limit counts.
  auto parts = text_of(cache, candidate.path, opened->get(),
                       std::min<std::chrono::steady_clock::duration>(left, documents::kExtractionTimeLimit));
  if (!parts) return std::unexpected(parts.error());
  return CandidateText{*parts, cache.folded(candidate.path, *parts)};
}

bool past(const Deadline& deadline) { return deadline.passed(); }

// The unfolded text is searched window by window; the last needle-length-less-one folded bytes of a
// window stay for the next, so that a match across the cut is found, and only once. on_window(text,
// source_of) answers how far it searched, or npos to stop; source_of(at) is where the character that
// produced the folded byte `at` begins in the unfolded text.
template <class OnWindow>
void fold_in_windows(std::string_view text, std::size_t keep, OnWindow on_window) {
  // One Folding serves all windows, so that whatever it carries from one call to the next is not
  // lost at a cut.
  Folding folding;
  Folded window;
  std::size_t at = 0;
  while (at < text.size()) {
    // The cut moves forward to the next character boundary: if byte 262144 is the second of a
    // three-byte character, the window ends at 262146 instead of splitting it.
    auto end = std::min(text.size(), at + kFoldWindow);
    while (end < text.size() && is_continuation(text[end])) ++end;
    // The new folded bytes go behind the tail kept from the window before.
    folding.fold(text, at, end, window);
    at = end;
    std::size_t searched_to =
        on_window(std::string_view(window.text), [&window](std::size_t folded) { return window.offsets[folded]; });
    if (searched_to == std::string::npos) return;
    // With a needle of 4 bytes, keep is 3. In a window of 100 folded bytes without a match the cut
    // is 97, and 3 bytes stay. If a match ended at 98 the cut is 98, so none of its bytes can
    // count again.
    auto cut = std::max(searched_to, window.text.size() > keep ? window.text.size() - keep : 0);
    cut = std::min(cut, window.text.size());
    // Text and offsets lose the same number of entries, or offsets[i] would no longer belong to
    // byte i. The offsets count from the start of the whole text, so they need no shifting.
    window.text.erase(0, cut);
    window.offsets.erase(window.offsets.begin(), window.offsets.begin() + static_cast<std::ptrdiff_t>(cut));
  }
}

// Part i's folded text: window by window, or whole when `folded` holds it.
template <class OnWindow>
void each_window(const std::vector<Part>& parts, const std::vector<FoldedText>* folded, std::size_t i, std::size_t keep,
                 OnWindow on_window) {
  if (!folded) return fold_in_windows(parts[i].text, keep, on_window);
  // The caller's `folded` must have an entry for each part, as the index is not checked. There is
  // one call and no next window, so what on_window answers is ignored.
  const auto& whole = (*folded)[i];
  on_window(std::string_view(whole.text()), [&whole](std::size_t at) { return whole.source_of(at); });
}

// The result counts from the start of `haystack`, not from `from`. The first test also keeps the
// subtraction from wrapping when `from` lies at or past the end.
std::size_t find(std::string_view haystack, std::size_t from, std::string_view needle) {
  if (from >= haystack.size() || needle.size() > haystack.size() - from) return std::string::npos;
  auto* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data()) : std::string::npos;
}

// Turns each run of white space into one space and drops it at both ends: "  a \n b " becomes "a
// b". A space is written only once a later character needs it, so a trailing run leaves nothing.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = char_at(text, i);
    if (util::is_white_space(static_cast<char32_t>(c))) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// The text the walk's paths begin with: the path as given, less trailing slashes.
std::string shown_start(std::string_view path) {
  // "/data/docs//" becomes "/data/docs", and a path of slashes alone becomes "/". candidates()
  // relies on this length when it cuts the start off a walked path.
  auto end = path.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? path.substr(0, 1) : path.substr(0, end + 1));
}

// At least one worker, even if the processor count comes back as zero.
unsigned worker_count() { return std::clamp(platform::usable_processors(), 1u, kMostSearchWorkers); }

// The last component, without trailing slashes: "/a/b/" gives "b". A path of slashes alone gives
// an empty name, because npos + 1 wraps to 0; "." and ".." give one too, as they name nothing to
// show.
std::string name_of(std::string_view path) {
  auto trimmed = path.substr(0, path.find_last_not_of('/') + 1);
  auto slash = trimmed.rfind('/');
  auto name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return util::to_valid_utf8(name);
}

std::uint64_t count_in(const std::vector<Part>& parts, const std::vector<FoldedText>* folded, std::string_view needle,
                       std::vector<Hit>& hits, Deadline deadline) {
  std::uint64_t count = 0;
  // Must come before the loop: needle.size() - 1 would wrap for an empty needle.
  if (needle.empty()) return 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    each_window(parts, folded, i, needle.size() - 1, [&](std::string_view window, const auto& source_of) {
      // Ends this part only, but the next part's first window meets the same test. The count is
      // then partial, so the caller has to look at the deadline itself.
      if (past(deadline)) return std::string::npos;
      std::size_t from = 0;
      // Stepping over the whole match keeps matches from overlapping: "aa" in "aaaa" counts twice,
      // at 0 and at 2.
      for (std::size_t at; (at = find(window, from, needle)) != std::string::npos; from = at + needle.size()) {
        ++count;
        // Counting goes on after the excerpts are full. The limit covers the whole file, not each
        // part, since `hits` is shared by them.
        if (hits.size() < kExcerptsPerFile) {
          // Folding can change lengths, so the end is not the start plus the needle's size. It is
          // found from the character behind the last folded byte: if that begins at 10 and is
          // three bytes long, the match ends at 13.
          auto first = source_of(at);
          auto last = source_of(at + needle.size() - 1);
          hits.push_back(excerpt(parts[i], first, last + char_at(parts[i].text, last).second));
        }
      }
      // The end of the last match, or 0 without one, so that fold_in_windows drops all that was
      // already counted.
      return from;
    });
  }
  return count;
}

bool all_words_in(const std::vector<Part>& parts, const std::vector<FoldedText>* folded,
                  const std::vector<std::string>& words, Deadline deadline) {
  // One flag for each word lets `left` fall only once per word, however many windows or parts hold
  // it. The words may lie in different parts.
  std::vector<bool> found(words.size(), false);
  std::size_t left = words.size();
  std::size_t longest = 0;
  for (const auto& word : words) longest = std::max(longest, word.size());
  // With no words at all the answer is true, and with only empty ones false. Leaving here also
  // keeps longest - 1 from wrapping.
  if (longest == 0) return left == 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A tail sized for the longest word is long enough for the shorter ones as well.
    each_window(parts, folded, i, longest - 1, [&](std::string_view window, const auto&) {
      for (std::size_t w = 0; w < words.size(); ++w) {
        // Asked before each word, as many words over one large window can take long.
        if (past(deadline)) return std::string::npos;
        if (!found[w] && find(window, 0, words[w]) != std::string::npos) found[w] = true, --left;
      }
      // Zero claims nothing as used up, so only the tail length decides what is dropped; a word
      // seen twice does no harm here.
      return left == 0 ? std::string::npos : std::size_t{0};
    });
    if (left == 0 || past(deadline)) break;
  }
  return left == 0 && !past(deadline);
}

// One file's match, or none.
std::optional<FileHit> match_file(const CandidateText& text, const std::string& path, const std::string& needle,
                                  const std::vector<std::string>& words, Deadline deadline) {
  const auto& parts = *text.parts;
  const auto* folded = text.folded.get();
  // The shown path is made valid UTF-8 because JSON output cannot carry other bytes; the candidate
  // keeps the raw bytes for opening the file.
  FileHit hit{util::to_valid_utf8(path), name_of(path), true, 0, {}};
  hit.count = count_in(parts, folded, needle, hit.hits, deadline);
  if (hit.count > 0) return hit;
  // With fewer than two words there is nothing to try beyond the phrase.
  if (words.size() < 2 || !all_words_in(parts, folded, words, deadline)) return std::nullopt;
  // The longest word is the rarest guess for where the words meet; the last of equals.
  auto longest = words.begin();
  // For "red blue grey" the sizes are 3, 4 and 4, and >= settles on "grey".
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (it->size() >= longest->size()) longest = it;
  }
  hit.phrase = false;
  hit.hits.clear();
  // Called for the excerpts alone. Its result is dropped, so an all-words match keeps a count of 0
  // and such files are ordered among themselves by path.
  count_in(parts, folded, *longest, hit.hits, deadline);
  return hit;
}

}  // namespace

// ---- matching ------------------------------------------------------------------------------------------

Hit excerpt(const Part& part, std::size_t start, std::size_t end) {
  std::string_view text = part.text;
  // A match at byte 1000 may look back to byte 680, one at byte 100 to the start. Both limits
  // matter: 81 one-byte characters fit well inside 320 bytes, but of four-byte characters only 80
  // do.
  std::size_t window = start > kContextBeforeBytes ? start - kContextBeforeBytes : 0;
  while (window > 0 && is_continuation(text[window])) --window;
  // Walk back from the match over at most 81 characters, not past the window.
  std::size_t begin = start;
  for (std::size_t chars = 0; chars < kContextBeforeChars && begin > window; ++chars) {
    // Steps back one whole character: one byte at least, then on over continuation bytes. `window`
    // was moved to a character's first byte above, so stopping there splits nothing.
    do --begin;
    while (begin > window && is_continuation(text[begin]));
  }
  // The characters after are counted from the match's end, so a long match does not use up its own
  // context.
  std::size_t stop = end;
  for (std::size_t chars = 0; chars < kContextAfterChars && stop < text.size(); ++chars) {
    stop += char_at(text, stop).second;
  }
  std::string shown;
  if (begin > 0) shown += kEllipsis;
  // White space is collapsed after the cut, so the limits count it as it stands in the document
  // and the shown text can be shorter.
  shown += collapse_white_space(text.substr(begin, stop - begin));
  if (stop < text.size()) shown += kEllipsis;
  return Hit{part.label, std::move(shown)};
}

std::uint64_t find_in(const std::vector<Part>& parts, std::string_view needle, std::vector<Hit>& hits,
                      Deadline deadline) {
  return count_in(parts, nullptr, needle, hits, deadline);
}

std::uint64_t find_in(const std::vector<Part>& parts, const std::vector<FoldedText>& folded, std::string_view needle,
                      std::vector<Hit>& hits, Deadline deadline) {
  return count_in(parts, &folded, needle, hits, deadline);
}

bool has_all_words(const std::vector<Part>& parts, const std::vector<std::string>& words, Deadline deadline) {
  return all_words_in(parts, nullptr, words, deadline);
}

bool has_all_words(const std::vector<Part>& parts, const std::vector<FoldedText>& folded,
                   const std::vector<std::string>& words, Deadline deadline) {
  return all_words_in(parts, &folded, words, deadline);
}

// Workers add matches in whatever order they finish, so the path as last key is what makes equal
// matches come out alike from run to run.
void order_matches(std::vector<FileHit>& files) {
  std::stable_sort(files.begin(), files.end(), [](const FileHit& a, const FileHit& b) {
    if (a.phrase != b.phrase) return a.phrase;
    if (a.count != b.count) return a.count > b.count;
    return a.path < b.path;
  });
}

// ---- records -------------------------------------------------------------------------------------------

nlohmann::ordered_json Hit::to_json() const {
  nlohmann::ordered_json j;
  // A part without a label gives a null "where"; the key is still there.
  j["where"] = where ? nlohmann::ordered_json(*where) : nlohmann::ordered_json(nullptr);
  j["text"] = text;
  return j;
}

nlohmann::ordered_json FileHit::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["name"] = name;
  j["matched"] = phrase ? "phrase" : "all_words";
  j["count"] = count;
  auto list = nlohmann::ordered_json::array();
  for (const auto& hit : hits) list.push_back(hit.to_json());
  j["hits"] = std::move(list);
  return j;
}

nlohmann::ordered_json SearchResult::to_json() const {
  nlohmann::ordered_json j;
  j["query"] = query;
  auto list = nlohmann::ordered_json::array();
  for (const auto& file : files) list.push_back(file.to_json());
  j["files"] = std::move(list);
  j["searched"] = searched;
  j["unreadable"] = unreadable;
  // Two different shortfalls: "moreFiles" counts matches cut off by the limit, while "truncated"
  // says the walk hit its cap, so some files were not looked at.
  j["moreFiles"] = more_files;
  j["truncated"] = truncated;
  j["millis"] = millis;
  return j;
}

// ---- the search ----------------------------------------------------------------------------------------

util::Expected<SearchResult> search_candidates(TextCache& cache, const Candidates& found, const std::string& query,
                                               const std::string& needle, std::size_t limit, Deadline deadline,
                                               std::chrono::seconds time_limit) {
  std::vector<std::string> words;
  // Splits at single spaces and skips empty pieces: "annual report" gives "annual" from 0 to 6,
  // then "report" from 7, where no further space ends the loop.
  for (std::size_t at = 0; at <= needle.size();) {
    auto space = needle.find(' ', at);
    auto word = needle.substr(at, space == std::string::npos ? std::string::npos : space - at);
    if (!word.empty()) words.push_back(std::move(word));
    if (space == std::string::npos) break;
    at = space + 1;
  }

  // The next candidate to take. fetch_add hands each index to one worker only, and an index past
  // the end tells it to stop.
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> unreadable{0};
  std::mutex matches_mutex;
  std::vector<FileHit> matches;
  std::exception_ptr failure;
  std::once_flag first_failure;
  {
    // Leaving this block joins the threads, also when starting one of them throws. After it
    // `matches` and `failure` can be read without a lock, and nothing refers to the locals any
    // more.
    std::vector<std::jthread> workers;
    for (unsigned n = worker_count(); n > 0; --n) {
      workers.emplace_back([&] {
        try {
          for (std::size_t i; !past(deadline) && (i = next.fetch_add(1)) < found.files.size();) {
            const auto& path = found.files[i].path;
            auto text = candidate_text(cache, found, found.files[i], deadline);
            if (!text) {
              // One unreadable file is counted and does not end the search.
              ++unreadable;
              continue;
            }
            if (auto hit = match_file(*text, path, needle, words, deadline)) {
              // Held just for the append; reading and matching run side by side.
              std::lock_guard lock(matches_mutex);
              matches.push_back(std::move(*hit));
            }
          }
        } catch (...) {
          // An exception leaving a thread's function would end the program, so the first one is
          // kept for the calling thread and later ones are dropped.
          std::call_once(first_failure, [&] { failure = std::current_exception(); });
          next = found.files.size();  // the others stop after their current file
        }
      });
    }
  }
  // Comes before the deadline test, so a real failure is reported rather than a time-out.
  if (failure) std::rethrow_exception(failure);
  // Whatever was found by then is not the answer: files not read yet may hold better matches.
  if (past(deadline)) {
    return util::fail(util::ErrorKind::cancelled,
                      "the search took longer than " + std::to_string(time_limit.count()) +
                          " seconds and was stopped; search fewer folders or for fewer words and try again");
  }

  order_matches(matches);
  // `searched` is the number of candidates, unreadable ones included. The last 0 is `millis`,
  // which search() fills in.
  SearchResult result{query, {}, found.files.size(), unreadable.load(), 0, found.truncated, 0};
  // Cut after sorting, so the best stay: 35 matches with a limit of 20 leave 20 files and
  // more_files at 15.
  if (matches.size() > limit) {
    result.more_files = matches.size() - limit;
    matches.resize(limit);
  }
  result.files = std::move(matches);
  return result;
}

Candidates candidates(const std::vector<SearchRoot>& roots) {
  Candidates found;
  // Tests one file and adds it if it qualifies; shared by walked files and by roots that are files
  // themselves.
  auto keep = [&](std::size_t start, std::string relative, std::string_view path, const struct stat& info) {
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kLargestCandidate ||
        !is_candidate_kind(path)) {
      return walker::Go::on;
    }
    // Reached only by a file that qualifies, so exactly 5,000 candidates are not called truncated;
    // it takes one more.
    if (found.files.size() == kMostCandidates) {
      found.truncated = true;
      return walker::Go::stop;
    }
    found.files.push_back(Candidate{start, std::move(relative), std::string(path)});
    return walker::Go::on;
  };
  for (const auto& root : roots) {
    // The starting point itself is followed when it is a link, as long as it stays inside the folder.
    found.keep_out = root.keep_out;
    // O_PATH is enough to learn what the start is, and needs no read permission on it.
    auto start = beneath::open(root.folder.get(), root.relative, O_PATH, beneath::Links::inside, 0, root.keep_out);
    if (!start) stop_when_out_of_resources(root.shown, start.error());
    struct stat info;
    if (!start || ::fstat(start->get(), &info) != 0) continue;  // gone: nothing to search there
    // Taken before the push, so it is the place the new start will have in `starts`.
    std::size_t index = found.starts.size();
    if (!S_ISDIR(info.st_mode)) {
      found.starts.push_back(std::move(*start));
      if (keep(index, "", root.shown, info) == walker::Go::stop) break;
      continue;
    }
    // An O_PATH descriptor cannot list a folder. Reopening through the descriptor, not the path,
    // keeps to the same folder even if the name has changed hands.
    auto folder = beneath::reopen(start->get(), O_RDONLY | O_DIRECTORY);
    if (!folder) stop_when_out_of_resources(root.shown, folder.error());
    if (!folder) continue;
    // The descriptor moves into the result because each candidate is later opened relative to it.
    found.starts.push_back(std::move(*folder));
    walker::Walk walk;
    walk.max_depth = kSearchDepthLimit;
    walk.keep_out = root.keep_out;
    walk.on_entry = [&](const walker::Entry& entry) {
      if (entry.name.starts_with('.')) return walker::Go::skip;
      if (!entry.is_file) return walker::Go::on;
      struct stat own;
      // The entry's own status, not a link's target, so that keep() turns links down as not
      // regular. A file gone by now is passed over.
      if (entry.lstat(own) != 0) return walker::Go::on;
      // Drops the start and the slash after it: with "/data/docs" shown, "/data/docs/a/b.txt" is
      // cut at 11 and leaves "a/b.txt".
      return keep(index, std::string(entry.path.substr(root.shown.size() + 1)), entry.path, own);
    };
    walk.on_error = [](std::string_view at, int error) {
      stop_when_out_of_resources(at, error);
      return walker::Go::on;
    };
    // The cap covers all roots together, so a walk that was stopped ends the loop over the roots
    // as well.
    if (!walker::below(found.starts.back().get(), root.shown, walk)) break;
  }
  return found;
}

util::Expected<SearchResult> search(TextCache& cache, const std::vector<SearchRoot>& roots, const std::string& query,
                                    const std::string& needle, std::size_t limit, std::chrono::seconds time_limit,
                                    const util::Clock& clock) {
  // Taken before the walk, so the walk's time counts towards both the limit and `millis`.
  auto started = clock.now();
  auto result = search_candidates(cache, candidates(roots), query, needle, limit,
                                  Deadline{started + time_limit, &clock}, time_limit);
  if (!result) return result;
  result->millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count());
  return result;
}

platform::Task<util::Expected<SearchResult>> cmd_search_text(const local_files::Services& services, std::string scope,
                                                             std::string query, std::optional<std::int64_t> folder_id,
                                                             std::optional<std::string> path,
                                                             std::optional<std::uint64_t> limit) {
  return search_text_within(services, std::move(scope), std::move(query), folder_id, std::move(path), limit,
                            kSearchTimeLimit);
}

// Checks the query, chooses folders, asks for approval, opens them and then searches, suspending
// between these steps. The other parameters live in the coroutine's frame, but `services` is only
// referred to and must outlive the task.
platform::Task<util::Expected<SearchResult>> search_text_within(
    const local_files::Services& services, std::string scope, std::string query, std::optional<std::int64_t> folder_id,
    std::optional<std::string> path, std::optional<std::uint64_t> limit, std::chrono::seconds time_limit) {
  if (auto refused = local_files::too_long("the search text", query, local_files::kLargestSearchQuery)) {
    co_return std::unexpected(*refused);
  }
  auto needle = fold(query).text;
  if (needle.ends_with(' ')) needle.pop_back();  // the same as trimming the query first
  if (needle.empty()) co_return util::fail(util::ErrorKind::invalid_argument, "give some words to search for");
  auto store = services.store;
  if (!store) co_return std::unexpected(store.error());

  // The folders are asked about first; only then is anything opened, and a path is checked again, so the
  // answer holds for the folder that was asked about. The checks and the opening run on the blocking pool.
  auto& runtime = services.shell.runtime();
  // Captures by value, since it runs on another thread.
  auto choose = [store = *store, scope, path,
                 folder_id]() -> util::Expected<std::vector<folder_store::AttachedFolder>> {
    std::vector<folder_store::AttachedFolder> folders;
    // A given path decides the folder by itself; `folder_id` is then not looked at.
    if (path) {
      auto access = folder_store::validate_access(*store, scope, *path);
      if (!access) return std::unexpected(access.error());
      folders.push_back(access->folder);
      return folders;
    }
    auto listed = store->list(scope);
    if (!listed) return std::unexpected(listed.error());
    for (auto& folder : *listed) {
      if (!folder_id || folder.id == *folder_id) folders.push_back(std::move(folder));
    }
    // Covers both a scope without folders and an id that is not among them.
    if (folders.empty()) return util::fail(util::ErrorKind::not_found, "no attached folder to search");
    return folders;
  };
  auto folders = co_await runtime.run_blocking(std::move(choose));
  if (!folders) co_return std::unexpected(folders.error());
  // Asked one after another; the first refusal ends the whole command, with nothing searched.
  for (const auto& folder : *folders) {
    auto allowed =
        co_await approvals::ensure(services, scope, folder, std::string(kSearchSubject), approvals::Action::read);
    if (!allowed) co_return std::unexpected(allowed.error());
  }
  auto open = [store = *store, scope, path,
               folders = std::move(*folders)]() -> util::Expected<std::vector<SearchRoot>> {
    std::vector<SearchRoot> roots;
    if (path) {
      // Checked against the folder that was approved, the only one `choose` returns for a path.
      auto access = folder_store::validate_again(*store, scope, *path, folders.front());
      if (!access) return std::unexpected(access.error());
      roots.push_back(SearchRoot{std::move(access->root), access->relative, shown_start(*path), access->keep_out});
      return roots;
    }
    for (const auto& folder : folders) {
      // A folder that has gone, or was replaced since it was attached, has nothing to search.
      if (auto opened = folder_store::open_attached(*store, folder)) {
        roots.push_back(SearchRoot{std::move(*opened), "", shown_start(folder.path), store->own_places()});
      } else if (opened.error().kind == util::ErrorKind::unavailable) {
        // Unlike a folder that is gone, this error ends the command, as passing over it would make
        // the answer look whole.
        return std::unexpected(opened.error());
      }
    }
    return roots;
  };
  auto opened = co_await runtime.run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  // The roots own open descriptors, so they are shared instead of copied; the job's capture keeps
  // them open while it runs.
  auto roots = std::make_shared<std::vector<SearchRoot>>(std::move(*opened));
  // No limit gives 20, 0 becomes 1 and 500 becomes 100. Clamping comes before the narrowing, so a
  // huge value cannot wrap.
  auto most = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(20), 1, 100));
  auto job = [cache = services.text_cache, roots, query, needle, most, time_limit] {
    return search(*cache, *roots, query, needle, most, time_limit);
  };
  auto done = co_await runtime.blocking(std::move(job));
  if (!done) co_return std::unexpected(done.error().with_lead_in("the search stopped: "));
  co_return std::move(*done);
}

}  // namespace local_files::document_text
