// Text prepared for matching: lower case by the Unicode rules, typographic quotes and dashes made plain,
// every run of white space one space; and the way back from a folded byte to the character of the
// unfolded text that produced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_files::document_text {

// Text prepared for matching, with the way back: offsets[i] is where, in the unfolded text, the character
// that produced byte i of `text` begins.
struct Folded {
  std::string text;
  std::vector<std::uint64_t> offsets;
};

// Folds text piece by piece; a run of white space that spans two pieces still folds to one space.
class Folding {
 public:
  // Appends the folding of text[begin, end) to `out`; `end` lies at a character boundary.
  void fold(std::string_view text, std::size_t begin, std::size_t end, Folded& out);

 private:
  friend class FoldedText;
  template <class Wrote>
  void fold_onto(std::string_view text, std::size_t begin, std::size_t end, std::string& out, Wrote wrote);

  bool wrote_ = false;
  bool last_was_space_ = false;
};

Folded fold(std::string_view text);

// A whole text folded once, to be searched many times. Instead of an offset per folded byte it keeps an
// anchor wherever the folded position and the unfolded one stop moving together (a run of white space
// become one space, a character whose lower case has another length), so that it costs little more than
// the folded text itself: the anchors of ordinary text are few.
class FoldedText {
 public:
  // Texts of up to kLargestFoldedText bytes, as positions are kept in 32 bits.
  static constexpr std::size_t kLargestFoldedText = std::size_t{1} << 30;
  explicit FoldedText(std::string_view text);

  const std::string& text() const { return text_; }
  // Where, in the unfolded text, the character that produced the folded byte `at` begins.
  std::size_t source_of(std::size_t at) const;
  // The memory it holds, in bytes.
  std::size_t memory() const { return text_.capacity() + anchors_.capacity() * sizeof(Anchor); }

 private:
  // From `folded` on, folded byte folded + k came from unfolded byte source + k, up to the next anchor.
  struct Anchor {
    std::uint32_t folded;
    std::uint32_t source;
  };
  std::string text_;
  std::vector<Anchor> anchors_;
};

inline bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
// The code point starting at `at` and its length in bytes; a broken sequence reads as U+FFFD.
std::pair<std::int32_t, std::size_t> char_at(std::string_view text, std::size_t at);

}  // namespace local_files::document_text
