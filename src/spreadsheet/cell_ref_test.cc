#include "spreadsheet/cell_ref.h"

#include <gtest/gtest.h>

#include <vector>

namespace spreadsheet {
namespace {

using Cell = std::optional<Position>;
constexpr Cell no = std::nullopt;

// Every reading the program uses, side by side: the form workbook files store (the reader, the formula
// engine), ranges named to the catalog, and cells named to workbook changes.
TEST(CellRef, ReadsCellNamesInEachSyntax) {
  struct Case {
    const char* text;
    Cell file, catalog, edit;
  };
  const Position b3{2, 1};
  const std::vector<Case> cases = {
      {"B3", b3, b3, b3},
      {"b3", b3, b3, b3},
      {"A1", Position{0, 0}, Position{0, 0}, Position{0, 0}},
      {"AA10", Position{9, 26}, Position{9, 26}, Position{9, 26}},
      {"$B$3", b3, b3, b3},
      {"B$3", b3, b3, b3},
      {"$B3", b3, b3, b3},
      {"A01", Position{0, 0}, Position{0, 0}, Position{0, 0}},
      {"XFD1048576", Position{kMaxRow, kMaxCol}, Position{kMaxRow, kMaxCol}, Position{kMaxRow, kMaxCol}},
      // White space around the name, Unicode's included (an em space), only where names are typed.
      {"  B3\t", no, b3, b3},
      {"\xE2\x80\x83"
       "b3",
       no, b3, b3},
      // An overlong encoding of a space is no white space but a malformed byte sequence.
      {"\xC0\xA0"
       "B3",
       no, no, no},
      {"B 3", no, no, no},
      // "$" anywhere, any number of them, only where names are typed; one before each part in files.
      {"$$B3", no, b3, b3},
      {"B3$", no, b3, b3},
      {"$ B3", no, no, no},
      // Leading zeros beyond eight digits only where names are typed.
      {"B00000003", b3, b3, b3},
      {"B000000003", no, b3, b3},
      // Beyond the largest sheet: only the catalog reads anything that fits in 32 bits.
      {"XFE1", no, Position{0, 16384}, no},
      {"A1048577", no, Position{1048576, 0}, no},
      {"A4294967295", no, Position{4294967294u, 0}, no},
      {"MWLQKWU1", no, Position{0, 4294967294u}, no},
      {"A4294967296", no, no, no},
      {"MWLQKWV1", no, no, no},
      {"AAAA1", no, Position{0, 18278}, no},
      {"A99999999999", no, no, no},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ1", no, no, no},
      // Not cell names at all.
      {"A0", no, no, no},
      {"B0", no, no, no},
      {"3B", no, no, no},
      {"1A", no, no, no},
      {"12", no, no, no},
      {"B", no, no, no},
      {"AB", no, no, no},
      {"B-3", no, no, no},
      {"B+3", no, no, no},
      {"B3C", no, no, no},
      {"A1B", no, no, no},
      {"\xC3\x84"
       "1",
       no, no, no},
      {"", no, no, no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cell_ref(c.text), c.file) << c.text;
    EXPECT_EQ(parse_cell_ref(c.text, kCatalogA1), c.catalog) << c.text;
    EXPECT_EQ(parse_cell_ref(c.text, kEditA1), c.edit) << c.text;
  }
}

TEST(CellRef, ReadsRangesInEachSyntax) {
  struct Case {
    const char* text;
    std::optional<std::string> file, catalog, edit;  // the range read, named as one
  };
  const auto no = std::nullopt;
  const std::vector<Case> cases = {
      {"A1:C5", "A1:C5", "A1:C5", "A1:C5"},
      {"C5:A1", "A1:C5", "A1:C5", "A1:C5"},
      {"B3:A1", "A1:B3", "A1:B3", "A1:B3"},
      {"B3", "B3", "B3", "B3"},
      {"B2:B2", "B2", "B2", "B2"},
      {"$B$3", "B3", "B3", "B3"},
      {" $A$1 : B2 ", no, "A1:B2", "A1:B2"},
      // A sheet before the range only where the catalog is asked; the last "!" ends it.
      {"Sheet1!$B$3", no, "B3", no},
      {"'My Sheet'!B3:G20", no, "B3:G20", no},
      {"x!y!A1:A2", no, "A1:A2", no},
      // Text after a second ":" is refused, except by workbook changes, which read what they can.
      {"A1:B2:C3", no, no, "A1:B2"},
      {"A1:B2:", no, no, "A1:B2"},
      {"A1::B2", no, no, no},
      {"A1:", no, no, no},
      {"B3:", no, no, no},
      {":B2", no, no, no},
      {"", no, no, no},
      {"A1:XFE2", no, "A1:XFE2", no},
  };
  const auto named = [](std::optional<Region> region) {
    return region ? std::optional(region_name(*region)) : std::nullopt;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named(parse_region_ref(c.text)), c.file) << c.text;
    EXPECT_EQ(named(parse_region_ref(c.text, kCatalogA1)), c.catalog) << c.text;
    EXPECT_EQ(named(parse_region_ref(c.text, kEditA1)), c.edit) << c.text;
  }
}

TEST(CellRef, NamesColumnsCellsAndRegions) {
  const std::vector<std::pair<std::uint32_t, std::string>> columns = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}, {16384, "XFE"}};
  for (const auto& [col, name] : columns) {
    EXPECT_EQ(column_name(col), name);
    EXPECT_EQ(parse_column(name, A1Bounds::any_32_bit), col) << name;
  }
  EXPECT_EQ(column_name(UINT32_MAX), "MWLQKWV");
  EXPECT_FALSE(parse_column("MWLQKWV", A1Bounds::any_32_bit));
  EXPECT_EQ(parse_column("xfd"), 16383u);
  for (const char* bad : {"", "XFE", "AAAA", "A1", "$A", "A B"}) EXPECT_FALSE(parse_column(bad)) << bad;

  EXPECT_EQ(cell_name({kMaxRow, kMaxCol}), "XFD1048576");
  EXPECT_EQ(cell_name({UINT32_MAX, 0}), "A4294967296");
  EXPECT_EQ(region_name({2, 1, 2, 1}), "B3");
  EXPECT_EQ(region_name({2, 1, 2, 1}, OneCell::as_range), "B3:B3");
  EXPECT_EQ(region_name({2, 1, 19, 6}, OneCell::as_range), "B3:G20");
}

TEST(CellRef, RegionsHoldTheirCornersAndEdges) {
  const Region region{2, 1, 4, 3};  // B3:D5
  for (const Position inside : {Position{2, 1}, Position{4, 3}, Position{3, 2}, Position{2, 3}})
    EXPECT_TRUE(region.contains(inside)) << inside.row << "," << inside.col;
  for (const Position outside : {Position{1, 1}, Position{5, 3}, Position{3, 0}, Position{3, 4}})
    EXPECT_FALSE(region.contains(outside)) << outside.row << "," << outside.col;
}

}  // namespace
}  // namespace spreadsheet
