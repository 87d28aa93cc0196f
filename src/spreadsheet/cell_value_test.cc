/*
 * Pins down how cell values become dates and text, how the text store behaves while it grows, and
 * how number format codes are classed. Table-driven cases feed the conversions and print their
 * input on a mismatch, so a failing row can be told from its neighbours. Texts go through a
 * TextStore first, because a text value is built from the view the store returns.
 */
#include "spreadsheet/cell_value.h"

#include <gtest/gtest.h>

#include "spreadsheet/number_format_class.h"

namespace spreadsheet {
namespace {

TEST(DateTime, ConvertsSerialsOfBothDateSystems) {
  struct Case {
    double serial;
    // A set duration flag makes date_time() give nothing, as the 1.5 row expects: a span has no
    // calendar day.
    bool date_1904, duration;
    std::optional<std::string> want;
  };
  // The same day has serials 1462 apart in the two systems: 44197 counted from 1900 and 42735 from
  // 1904 are both 2021-01-01. The fraction is the time of day, so 0.5 is 12:00:00. The last row is
  // one past 9999-12-31, whose serial is 2958465.
  const Case cases[] = {
      {1, false, false, "1900-01-01"},
      {59, false, false, "1900-02-28"},
      {60, false, false, std::nullopt},  // the 29 February 1900 that never was
      {61, false, false, "1900-03-01"},
      {44197, false, false, "2021-01-01"},
      {44197.5, false, false, "2021-01-01 12:00:00"},
      {44197.423726851855, false, false, "2021-01-01 10:10:10"},
      {44197.0000011574, false, false, "2021-01-01 00:00:00.1"},
      {0, true, false, "1904-01-01"},
      {42735, true, false, "2021-01-01"},
      {1.5, false, true, std::nullopt},
      {-1, false, false, std::nullopt},
      {2958466, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto when = Value::of_date_time(c.serial, c.date_1904, c.duration).date_time();
    EXPECT_EQ(when ? std::optional(when->to_text()) : std::nullopt, c.want) << c.serial;
  }
}

TEST(TextForm, WritesEachKindAsItsText) {
  TextStore store;
  EXPECT_EQ(Value::of_float(0.1).text_form(), "0.1");
  EXPECT_EQ(Value::of_float(3.0).text_form(), "3");
  EXPECT_EQ(Value::of_float(1e21).text_form(), "1000000000000000000000");
  EXPECT_EQ(Value::of_float(-2.5e-7).text_form(), "-0.00000025");
  EXPECT_EQ(Value::of_int(-12).text_form(), "-12");
  EXPECT_EQ(Value::of_bool(true).text_form(), "true");
  EXPECT_EQ(Value::of_error(ErrorCode::Div0).text_form(), "#DIV/0!");
  EXPECT_EQ(Value::of_date_time(44197.25, false, false).text_form(), "44197.25");
  EXPECT_EQ(Value::of_text(store.add(" x ")).text_form(), " x ");
  EXPECT_EQ(Value().text_form(), "");
}

TEST(TextStore, KeepsEarlierTextsInPlaceWhileGrowing) {
  TextStore store;
  std::vector<std::string_view> views;
  for (int i = 0; i < 20000; ++i) views.push_back(store.add("text " + std::to_string(i)));
  views.push_back(store.add(std::string(100000, 'b')));
  // The views are compared after the whole growth, so a store that moved its earlier texts would
  // leave them dangling.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(views[i], "text " + std::to_string(i));
  EXPECT_EQ(views.back().size(), 100000u);
}

TEST(NumberFormat, TellsDatesAndDurationsFromNumbers) {
  struct Case {
    const char* code;
    FormatClass want;
  };
  // The m in 0_m is padding and the letters after backslashes are literal, so neither code is a
  // date.
  const Case cases[] = {
      {"General", FormatClass::Number},       {"#,##0.00", FormatClass::Number},
      {"0.00\" days\"", FormatClass::Number}, {"[Red]#,##0;[Blue]-#,##0", FormatClass::Number},
      {"yyyy-mm-dd", FormatClass::DateTime},  {"[$-409]d-mmm-yy;@", FormatClass::DateTime},
      {"h:mm AM/PM", FormatClass::DateTime},  {"[h]:mm:ss", FormatClass::Duration},
      {"[mm]:ss", FormatClass::Duration},     {"\\d\\a\\y 0", FormatClass::Number},
      {"0_m", FormatClass::Number},
  };
  for (const auto& c : cases) EXPECT_EQ(format_code_class(c.code), c.want) << c.code;
  EXPECT_EQ(builtin_format_class(14), FormatClass::DateTime);
  EXPECT_EQ(builtin_format_class(46), FormatClass::Duration);
  EXPECT_EQ(builtin_format_class(2), FormatClass::Number);
}

}  // namespace
}  // namespace spreadsheet
