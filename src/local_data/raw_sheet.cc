/*
 * Turns a sheet from the workbook reader into a RawSheet and its values into JSON. raw_sheet moves
 * cells, texts and merges out of the reader's result and rebases formulas to the grid's origin;
 * cell_json then renders single values, cutting long text. The small predicates decide what counts
 * as blank, filled or whole.
 */
#include "local_data/raw_sheet.h"

#include <cmath>

#include "util/text.h"

namespace local_data::excel {

namespace {

// Counted in characters, not bytes, so a cut never splits a well-formed UTF-8 sequence.
constexpr std::size_t kJsonTextLimit = 200;

// The code point starting at `i` and its length, for counting characters; a byte that starts no sequence counts
// as one character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t c = b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

}  // namespace

const Value& RawSheet::at(std::size_t row, std::size_t col) const {
  // Static because a reference is returned; cells outside the grid or past a short row read as
  // empty.
  static const Value empty;
  if (row >= cells.size() || col >= cells[row].size()) return empty;
  return cells[row][col];
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto sequence = util::decode_utf8(text, i);
    // A byte that starts no valid sequence is content of its own.
    const std::size_t length = sequence.status == util::Utf8Sequence::ok ? sequence.length : 1;
    if (sequence.status == util::Utf8Sequence::ok && util::is_white_space(sequence.code)) {
      pending_space = true;
    } else {
      // A run of white space becomes one space, written only once more content follows, so leading
      // and trailing space vanish: "  a  b " gives "a b".
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool is_blank_text(const Value& value) { return value.is_text() && util::is_blank(value.text()); }

bool is_filled(const Value& value) { return !value.empty() && !is_blank_text(value); }

// Below 9e15, just under 2^53, a double holds every whole number exactly, so the cast to an
// integer in cell_json loses nothing.
bool is_whole_number(double v) { return std::isfinite(v) && std::fabs(v) < 9e15 && v == std::trunc(v); }

util::Expected<RawSheet> raw_sheet(spreadsheet::Workbook& reader, std::string_view sheet) {
  auto content = reader.read_sheet(sheet);
  if (!content) return std::unexpected(content.error().with_lead_in("not a worksheet: "));
  RawSheet out;
  out.origin = content->values.origin;
  out.cells = std::move(content->values.rows);
  out.texts = std::move(content->values.texts);
  out.merged = std::move(content->merged);
  for (auto& formula : content->formulas) {
    // Keys are relative to the origin: with origin B2, a formula in C3 is stored under {1, 1}.
    // Formulas above or left of the origin have no place in the grid and are dropped.
    if (formula.text.empty() || formula.at.row < out.origin.row || formula.at.col < out.origin.col) continue;
    out.formulas[{formula.at.row - out.origin.row, formula.at.col - out.origin.col}] = std::move(formula.text);
  }
  return out;
}

nlohmann::ordered_json cell_json(const Value& value) {
  using spreadsheet::Kind;
  switch (value.kind) {
    case Kind::Empty: return nullptr;
    case Kind::Int: return value.integer;
    case Kind::Float:
      // JSON has no infinity or NaN.
      if (!std::isfinite(value.number)) return nullptr;
      // Makes 5.0 appear as 5.
      if (is_whole_number(value.number)) return static_cast<std::int64_t>(value.number);
      return value.number;
    case Kind::Text: {
      const std::string_view text = value.text();
      std::size_t i = 0, count = 0;
      while (i < text.size() && count < kJsonTextLimit) {
        i += decode_at(text, i).second;
        ++count;
      }
      // Text of exactly 200 characters ends here uncut; only longer text gets the ellipsis.
      if (i >= text.size()) return std::string(text);
      return std::string(text.substr(0, i)) + "\u2026";
    }
    case Kind::Bool: return value.as_bool();
    case Kind::DateTime: {
      // A date that cannot be converted falls back to the value's text form.
      if (auto when = value.date_time()) return when->to_text();
      return value.text_form();
    }
    case Kind::Error:
    case Kind::IsoDateTime:
    case Kind::IsoDuration: return value.text_form();
  }
  return nullptr;
}

}  // namespace local_data::excel
