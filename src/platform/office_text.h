// Plain text out of the office files that have no reader of their own elsewhere in the program: PDF pages
// (poppler), .doc (antiword as a child process), .rtf and .odt (small extractors of ours), and the ZIP
// container that docx, pptx and odt share. Every reader bounds what it inflates or collects, so a hostile
// file is refused with a sentence instead of exhausting memory.
#pragma once

#include <zip.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// At most this much is inflated out of one document's ZIP container, all of its parts together.
inline constexpr std::uint64_t kInflateLimit = 128ull * 1024 * 1024;
inline constexpr std::chrono::seconds kAntiwordTimeLimit{30};

// What one document may still inflate; shared by the reads of its parts.
struct InflateBudget {
  std::uint64_t left = kInflateLimit;
};

class ZipArchive {
 public:
  struct OpenError {
    enum class Kind { cannot_read, not_zip } kind;
    std::string message;
  };
  struct EntryError {
    enum class Kind { missing, unreadable } kind;
    std::string message;
  };

  static std::expected<ZipArchive, OpenError> open(const std::string& path);

  // Entry names in directory order; names the reader cannot decode are left out.
  std::vector<std::string> names() const;
  // The whole entry, refused once the document as a whole would inflate past its budget.
  std::expected<std::string, EntryError> read(const std::string& name, InflateBudget& budget) const;

 private:
  struct Close {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };
  explicit ZipArchive(zip_t* archive) : archive_(archive) {}
  std::unique_ptr<zip_t, Close> archive_;
};

std::string inflate_refusal();

// One text per page, in page order, in reading order rather than physical layout; a page without text
// gives the empty text. Fails with "not a readable PDF".
std::expected<std::vector<std::string>, std::string> pdf_page_texts(const std::string& path);

// The visible text of an RTF document: control words, groups and destinations understood, code pages and
// \u escapes turned into UTF-8.
std::string rtf_text(std::string_view rtf);

// The paragraphs of an OpenDocument text's content.xml, one line each.
std::expected<std::string, std::string> odt_text(const std::string& path);

// A Word 97-2003 file's text through antiword, after the compound-file signature check; the child gets
// `limit` to finish.
std::expected<std::string, std::string> doc_text(const std::string& path,
                                                 std::chrono::milliseconds limit = kAntiwordTimeLimit);

}  // namespace platform
