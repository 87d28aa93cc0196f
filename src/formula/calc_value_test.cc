// Number text, text to number coercion and comparison order.
#include "formula/calc_value.h"

#include <gtest/gtest.h>

#include <chrono>

#include "formula/date_serial.h"

namespace formula {
namespace {

// Every row runs through one loop. Dates expect whole serials and times the fraction of a day:
// 13:30 is 13.5 / 24 = 0.5625, and a date with 12:00 adds 0.5 to its serial. The nullopt rows pin
// that trailing characters, impossible dates and overflow give no number at all rather than a
// partial one.
TEST(Value, ReadsTextAsNumbersTheWayCoercionDoes) {
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {"42", 42},
      {" -1.5 ", -1.5},
      {"1,234.5", 1234.5},
      {"1e3", 1000},
      {"12%", 0.12},
      {"$3", 3},
      {"(5)", -5},
      {"2024-03-01", 45352},
      {"3/1/2024", 45352},
      {"1-Mar-2024", 45352},
      {"13:30", 0.5625},
      {"1:30 PM", 0.5625},
      {"3/1/2024 12:00", 45352.5},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1,2,3x", std::nullopt},
      {"2/30/2024", std::nullopt},
      {"25:99", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = parse_number_text(text);
    if (!expected) {
      EXPECT_FALSE(got) << text;
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the next line from dereferencing an empty
    // optional.
    ASSERT_TRUE(got) << text;
    EXPECT_NEAR(*got, *expected, 1e-9) << text;
  }
}

TEST(Value, ReadsFractionsMonthNamesAndDaysOfTheCurrentYear) {
  // Rows without a year, such as "1/2" or "15-Jan", expect the current one, so their serials are
  // computed from the clock instead of being written as constants.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const int year = static_cast<int>(std::chrono::year_month_day(today).year());
  const double jan2 = *serial_from_parts(year, 1, 2, false), jan15 = *serial_from_parts(year, 1, 15, false);
  // A slash pair alone is a date, but after a whole number it is a fraction, and the sign covers
  // both parts: "-2 3/4" is -(2 + 0.75) = -2.75.
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {"1 1/2", 1.5},
      {"-2 3/4", -2.75},
      {"Jan 15, 2024", 45306},
      {"January 2024", 45292},
      {"Sept 1, 2024", 45536},
      {"1/2024", 45292},
      {"$-5", -5},
      {"-$5", -5},
      {"6 AM", 0.25},
      {"6 PM", 0.75},
      {"1/2", jan2},
      {"15-Jan", jan15},
      {"jan 15", jan15},
      {"Janx 5", std::nullopt},
      {"13/2", std::nullopt},
      {"Monday, January 15, 2024", 45306},
      {"Sun Jan 15 2024", 45306},
      {"Jan. 15, 2024", 45306},
      {"Jan  15, 2024", 45306},
      {"2024-01-15T18:00", 45306.75},
      {"0 AM", 0},
      {"Dec 31, 1899", std::nullopt},
      {"Monday", std::nullopt},
      {"Monday, 6 PM", std::nullopt},
      {"2024-01-15T", std::nullopt},
      {"2/30", std::nullopt},
      {"1,/2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = parse_number_text(text);
    if (!expected) {
      EXPECT_FALSE(got) << text;
      continue;
    }
    ASSERT_TRUE(got) << text;
    EXPECT_NEAR(*got, *expected, 1e-9) << text;
  }
}

TEST(Value, ComparesTextsInTheSpreadsheetsOrder) {
  // An accent counts only when the base letters tie: "e" sorts before "é", yet "éa" sorts before
  // "ez" because a comes before z.
  const std::vector<std::pair<const char*, const char*>> ascending = {
      {"e", "é"}, {"éa", "ez"},  {"{", "a"},          {"~x", "a"},      {"österreich", "Zebra"},
      {"1", "a"}, {"a b", "ab"}, {"Apple", "banana"}, {"cote", "côte"}, {"-", "0"},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_LT(compare_texts(low, high), 0) << low << " < " << high;
    // The swapped call must give the opposite sign, or sorting with this order would be
    // inconsistent.
    EXPECT_GT(compare_texts(high, low), 0) << high << " > " << low;
  }
  EXPECT_EQ(compare_texts("Straße", "STRASSE"), 0);
  EXPECT_EQ(compare_texts("ÉCOLE", "école"), 0);
}

TEST(Value, NumbersAsTextUseFifteenSignificantDigits) {
  // The double sum is slightly above 0.3; the excess lies beyond the fifteenth digit and is
  // rounded away.
  EXPECT_EQ(number_to_text(0.1 + 0.2), "0.3");
  EXPECT_EQ(number_to_text(-123.456), "-123.456");
  // 1e15 would need 16 digits and turns scientific, while the 15 digits of the next value still
  // fit.
  EXPECT_EQ(number_to_text(1e15), "1E+15");
  EXPECT_EQ(number_to_text(999999999999999.0), "999999999999999");
  EXPECT_EQ(number_to_text(1.0 / 7), "0.142857142857143");
  EXPECT_EQ(number_to_text(0.000000001), "0.000000001");
  EXPECT_EQ(number_to_text(1.5e-12), "1.5E-12");
}

TEST(Value, ComparesInExcelsTypeOrder) {
  EXPECT_LT(compare_values(99.0, std::string("a")), 0);
  // Even FALSE, the lowest boolean, ranks above any text.
  EXPECT_LT(compare_values(std::string("zz"), false), 0);
  EXPECT_EQ(compare_values(std::string("ABC"), std::string("abc")), 0);
  EXPECT_EQ(compare_values(std::string("Ä"), std::string("ä")), 0);
  EXPECT_EQ(compare_values(Blank{}, 0.0), 0);
  EXPECT_EQ(compare_values(Blank{}, std::string()), 0);
  EXPECT_LT(compare_values(Blank{}, std::string("a")), 0);
  EXPECT_EQ(compare_values(false, Blank{}), 0);
  EXPECT_EQ(error_from_text("#n/a"), CellError::NA);
  EXPECT_EQ(error_text(CellError::NotImplemented), "#N/IMPL");
  // Text that looks like an error but matches no CellError must give none.
  EXPECT_FALSE(error_from_text("#GETTING_DATA"));
}

}  // namespace
}  // namespace formula
