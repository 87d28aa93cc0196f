// Plain text out of the office files that have no reader of their own elsewhere in the program: PDF pages
// (poppler), .doc (antiword as a child process), .rtf and .odt (small extractors of ours), and the ZIP
// container that docx, pptx and odt share. Every reader bounds what it inflates or collects, so a hostile
// file is refused with a sentence instead of exhausting memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_package.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/xml_depth.h"

namespace documents {

// At most this much is inflated out of one document's ZIP container, all of its parts together.
inline constexpr std::uint64_t kInflateLimit = 128ull * 1024 * 1024;
inline constexpr std::chrono::seconds kAntiwordTimeLimit{30};

// A few bytes can claim gigabytes of text (an ODT space element repeats itself 1,024 times) or minutes of
// work, so every extraction has a cap on the text it gives and a time by which it must be done.
inline constexpr std::uint64_t kExtractedTextLimit = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kExtractionTimeLimit{30};
// Files that are read whole before their text is taken out.
inline constexpr std::uint64_t kLargestRtfFile = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kLargestPdfFile = 256ull * 1024 * 1024;

class ExtractionBudget {
 public:
  // The time is measured on `clock`.
  explicit ExtractionBudget(std::chrono::steady_clock::duration time = kExtractionTimeLimit,
                            std::uint64_t text = kExtractedTextLimit, const util::Clock& clock = util::system_clock())
      : clock_(&clock), deadline_(clock.now() + time), time_(time), text_left_(text), text_limit_(text) {}

  // Counts text as it is given out; false once the cap is passed.
  bool take_text(std::uint64_t bytes);
  bool out_of_time() const { return clock_->now() >= deadline_; }
  // The time left before the deadline (none or less once it passed).
  std::chrono::steady_clock::duration time_left() const { return deadline_ - clock_->now(); }
  // Why the extraction stops, once it must (too_large past the text cap, cancelled past the time); none
  // while it may go on.
  std::optional<util::Error> refusal() const;

 private:
  const util::Clock* clock_;
  util::Clock::Instant deadline_;
  std::chrono::steady_clock::duration time_;
  std::uint64_t text_left_;
  std::uint64_t text_limit_;
  bool over_text_ = false;
};

// "the file is {} MB, too large to read its text (the limit is {} MB)" when the file is larger than `limit`;
// none when it is not, or when its size cannot be read (opening it then says why).
std::optional<std::string> too_large_to_extract(const std::string& path, std::uint64_t limit);
// That sentence for a file of `size` bytes.
std::string too_large_text(std::uint64_t size, std::uint64_t limit);

// What one document may inflate out of its ZIP container, shared by the reads of its parts; refused with
// inflate_refusal().
package::InflateBudget document_inflate_budget(std::uint64_t limit = kInflateLimit);

// The document's ZIP container, read from its file as parts are needed. A file that cannot be opened fails
// with `unreadable` before the system's error, one that is no ZIP package with `not_zip` before libzip's.
util::Expected<package::ZipPackage> open_document_zip(const std::string& path, std::string_view unreadable,
                                                      std::string_view not_zip);
// The whole part within the document's budget. Failures: not_found when there is no such part ("No such
// file"), too_large with inflate_refusal(), io with libzip's description.
util::Expected<std::string> read_document_part(const package::ZipPackage& zip, const std::string& name,
                                               package::InflateBudget& budget);

std::string inflate_refusal();

// One text per page, in page order, in reading order rather than physical layout; a page without text
// gives the empty text. Fails with "not a readable PDF".
util::Expected<std::vector<std::string>> pdf_page_texts(const std::string& path, ExtractionBudget& budget);

// How deeply an RTF document's groups may nest: the bound of the XML readers, for the same reason (a
// file of nothing but "{" would otherwise keep a state per byte).
inline constexpr std::size_t kLargestRtfDepth = util::kLargestXmlDepth;

// The visible text of an RTF document: control words, groups and destinations understood, code pages and
// \u escapes turned into UTF-8. Groups nested deeper than kLargestRtfDepth are refused (too_large) with
// "not a readable document: its groups nest deeper than 4096 levels".
util::Expected<std::string> rtf_text(std::string_view rtf, ExtractionBudget& budget);

// The paragraphs of an OpenDocument text's content.xml, one line each.
util::Expected<std::string> odt_text(const std::string& path, ExtractionBudget& budget);

// A Word 97-2003 file's text through antiword, after the compound-file signature check; the child gets
// `limit` to finish, and no more than the budget leaves. When antiword cannot be run at all, the failure
// is of kind unavailable and says so without a lead-in.
util::Expected<std::string> doc_text(const std::string& path, ExtractionBudget& budget,
                                     std::chrono::milliseconds limit = kAntiwordTimeLimit);

}  // namespace documents
