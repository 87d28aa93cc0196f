/*
 * Folds text for matching in one pass over its characters and records where each one that wrote
 * something began. Folding::fold_onto does the work and reports through wrote; Folding::fold turns
 * the reports into one offset per folded byte, FoldedText into sparse anchors, which source_of
 * searches. The two flags of a Folding live on between calls, so one object must take the pieces
 * of a text in order, and a new text needs a new object.
 */
#include "local_files/text_folding.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>

namespace local_files::document_text {
namespace {

// What a quote or dash folds to, or 0 when the character is neither.
char plain_mark(UChar32 c) {
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
    case 0x2032: return '\'';
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033: return '"';
    case 0x2212: return '-';
    default: return c >= 0x2010 && c <= 0x2015 ? '-' : 0;
  }
}

// The character is lower-cased on its own, without its neighbours, so a capital sigma at the end
// of a word becomes the ordinary small one. If either conversion fails, the character goes out
// unchanged.
void append_lower(UChar32 c, std::string& out) {
  std::array<UChar, 2> one{};
  std::int32_t length = 0;
  U16_APPEND_UNSAFE(one.data(), length, c);
  std::array<UChar, 8> lower{};
  UErrorCode status = U_ZERO_ERROR;
  auto n = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), one.data(), length, "", &status);
  std::array<char, 32> utf8{};
  std::int32_t written = 0;
  if (U_SUCCESS(status))
    u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &written, lower.data(), n, &status);
  if (U_FAILURE(status)) {
    std::array<std::uint8_t, 4> bytes{};
    std::int32_t k = 0;
    U8_APPEND_UNSAFE(bytes.data(), k, c);
    out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(k));
    return;
  }
  out.append(utf8.data(), static_cast<std::size_t>(written));
}

}  // namespace

// Needs a position inside the text. Even a broken sequence consumes at least one byte, so a loop
// that adds the length moves on.
std::pair<std::int32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return {c < 0 ? 0xFFFD : c, static_cast<std::size_t>(i) - at};
}

// Calls wrote(i, before) after the character at unfolded byte i wrote out[before, out.size()), when it
// wrote anything.
template <class Wrote>
void Folding::fold_onto(std::string_view text, std::size_t begin, std::size_t end, std::string& out, Wrote wrote) {
  for (std::size_t i = begin; i < end;) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t before = out.size();
    std::size_t length = 1;
    if (byte < 0x80) {
      if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
        // Nothing is written before the first visible character or after another space, which
        // drops leading white space and joins a run, even over two calls.
        if (wrote_ && !last_was_space_) out += ' ';
        last_was_space_ = true;
      } else {
        out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
        last_was_space_ = false;
      }
    } else {
      UChar32 c;
      std::tie(c, length) = char_at(text, i);
      if (char mark = plain_mark(c)) {
        out += mark;
        last_was_space_ = false;
      } else if (u_isUWhiteSpace(c)) {
        if (wrote_ && !last_was_space_) out += ' ';
        last_was_space_ = true;
      } else {
        if (u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
          append_lower(c, out);
        } else if (c == 0xFFFD) {
          out += "\xEF\xBF\xBD";  // also for a broken sequence, which reads as it
        } else {
          out.append(text.substr(i, length));
        }
        last_was_space_ = false;
      }
    }
    // Later characters of a white space run write nothing and are not reported, so the run leads
    // back to its first character.
    if (out.size() > before) {
      wrote_ = true;
      wrote(i, before);
    }
    i += length;
  }
}

void Folding::fold(std::string_view text, std::size_t begin, std::size_t end, Folded& out) {
  out.text.reserve(out.text.size() + (end - begin));
  out.offsets.reserve(out.offsets.size() + (end - begin));
  fold_onto(text, begin, end, out.text, [&out](std::size_t source, std::size_t before) {
    out.offsets.insert(out.offsets.end(), out.text.size() - before, source);
  });
}

Folded fold(std::string_view text) {
  Folded out;
  Folding().fold(text, 0, text.size(), out);
  return out;
}

FoldedText::FoldedText(std::string_view text) {
  // A broken byte folds to three, the largest growth, so the folding has at most 3 * 2^30 bytes
  // and its positions still fit 32 bits.
  if (text.size() > kLargestFoldedText) throw std::length_error("a text too large to fold whole");
  text_.reserve(text.size());
  // Only where a folded character begins is ever looked up: each must lead back to its source.
  Folding().fold_onto(text, 0, text.size(), text_, [this](std::size_t source, std::size_t before) {
    for (std::size_t at = before; at < text_.size(); ++at) {
      if (is_continuation(text_[at])) continue;
      if (!anchors_.empty() && anchors_.back().source + (at - anchors_.back().folded) == source) continue;
      anchors_.push_back(Anchor{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(source)});
    }
  });
  if (text_.capacity() - text_.size() > text_.size() / 8) text_.shrink_to_fit();
  anchors_.shrink_to_fit();
}

std::size_t FoldedText::source_of(std::size_t at) const {
  while (at > 0 && is_continuation(text_[at])) --at;
  // Finds the first anchor past the position; the one before it covers the position.
  auto after = std::upper_bound(anchors_.begin(), anchors_.end(), at,
                                [](std::size_t folded, const Anchor& anchor) { return folded < anchor.folded; });
  // The first folded character always sets an anchor, so there is one at or before any position.
  const auto& anchor = *(after - 1);
  return anchor.source + (at - anchor.folded);
}

}  // namespace local_files::document_text
