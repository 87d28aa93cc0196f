#include "spreadsheet/cell_ref.h"

#include <algorithm>

namespace spreadsheet {

std::optional<Position> parse_cell_ref(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  std::uint64_t col = 0;
  const std::size_t letters_start = i;
  while (i < text.size() && i - letters_start < 4) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    ++i;
  }
  if (i == letters_start) return std::nullopt;
  if (i < text.size() && text[i] == '$') ++i;
  std::uint64_t row = 0;
  const std::size_t digits_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits_start < 8) {
    row = row * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == digits_start || i != text.size()) return std::nullopt;
  if (row == 0 || col == 0 || row - 1 > kMaxRow || col - 1 > kMaxCol) return std::nullopt;
  return Position{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::optional<Region> parse_region_ref(std::string_view text) {
  const auto colon = text.find(':');
  auto first = parse_cell_ref(text.substr(0, colon));
  if (!first) return std::nullopt;
  auto last = colon == std::string_view::npos ? first : parse_cell_ref(text.substr(colon + 1));
  if (!last) return std::nullopt;
  return Region{std::min(first->row, last->row), std::min(first->col, last->col), std::max(first->row, last->row),
                std::max(first->col, last->col)};
}

std::string column_name(std::uint32_t col) {
  std::string out;
  std::uint64_t n = static_cast<std::uint64_t>(col) + 1;
  while (n > 0) {
    const auto rem = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    n = (n - 1) / 26;
  }
  return out;
}

std::string cell_name(Position at) {
  return column_name(at.col) + std::to_string(static_cast<std::uint64_t>(at.row) + 1);
}

}  // namespace spreadsheet
