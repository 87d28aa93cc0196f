// Number formats as Excel shows values under them.
#include "formula/number_format_display.h"

#include <gtest/gtest.h>

#include "spreadsheet/number_format_class.h"

namespace formula {
namespace {

// The code is a borrowed pointer, so a case built from a temporary string stays valid only until
// the end of the statement that makes it.
struct Case {
  Value value;
  const char* code;
  const char* shown;
};

// Numbers and texts are named in the failure message; booleans, errors and blanks show there as
// "?", so the format code has to tell such cases apart.
void expect_all(const std::vector<Case>& cases, bool date1904 = false) {
  for (const auto& c : cases) {
    const std::string input = is_number(c.value) ? number_to_text(std::get<double>(c.value))
                                                 : (is_text(c.value) ? std::get<std::string>(c.value) : "?");
    EXPECT_EQ(format_value(c.value, c.code, date1904), c.shown) << input << " under " << c.code;
  }
}

// Sixteen digits no longer fit, so 1234567890123456 turns to an exponent with its last digit
// rounded away, and 0.1 + 0.2 loses its binary tail. An error shows its own name and a blank shows
// nothing, whatever the code.
TEST(NumberFormat, GeneralShowsUpToFifteenSignificantDigits) {
  expect_all({
      {0.0, "General", "0"},
      {-1.5, "General", "-1.5"},
      {1.0 / 3, "General", "0.333333333333333"},
      {0.1 + 0.2, "General", "0.3"},
      {123456789012345.0, "General", "123456789012345"},
      {1234567890123456.0, "General", "1.23456789012346E+15"},
      {1e-10, "General", "1E-10"},
      {0.000123, "General", "0.000123"},
      {1e20, "General", "1E+20"},
      {std::string("text"), "General", "text"},
      {true, "General", "TRUE"},
      {CellError::Div0, "0.00", "#DIV/0!"},
      {Blank{}, "0.00", ""},
  });
}

// The double nearest 2.675 lies slightly below it, so rounding the binary value would give 2.67;
// the expected 2.68 needs rounding on the decimal digits.
TEST(NumberFormat, HalvesRoundAwayFromZeroAndTheTextFormatShowsNumbers) {
  expect_all({
      {2.5, "0", "3"},
      {-2.5, "0", "-3"},
      {0.125, "0.00", "0.13"},
      {2.675, "0.00", "2.68"},
      {9.995, "0.00", "10.00"},
      {1234.5, "#,##0", "1,235"},
      {0.005, "0%", "1%"},
      {125000.0, "0.0E+00", "1.3E+05"},
      {2.5, "@", "2.5"},
      {std::string("x"), "@", "x"},
      {-7.0, "\"n\"@", "-7"},
  });
}

// A comma after the last digit place divides by a thousand: 1234567 under "#,##0," is 1,235, and
// two commas give 1.2 millions. Three places before the point in "##0.0E+0" keep the exponent a
// multiple of three, and 9.99 rounds up to 10.0, which must carry into the exponent as 1.0E+01.
TEST(NumberFormat, NumbersDecimalsThousandsPercentScientific) {
  expect_all({
      {1234.567, "0", "1235"},
      {1234.567, "0.00", "1234.57"},
      {1234.567, "#,##0", "1,235"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {0.5, "#,##0.00", "0.50"},
      {0.5, "#.##", ".5"},
      {5.0, "000", "005"},
      {1.5, "0.0#", "1.5"},
      {1.25, "0.0#", "1.25"},
      {1.5, "?.??", "1.5 "},
      {-1234.5, "#,##0.00", "-1,234.50"},
      {-0.4, "0", "-0"},
      {1234567.0, "#,##0,", "1,235"},
      {1234567.0, "0.0,,", "1.2"},
      {0.256, "0%", "26%"},
      {0.256, "0.0%", "25.6%"},
      {1234567.0, "0.00E+00", "1.23E+06"},
      {0.000123, "0.00E+00", "1.23E-04"},
      {12345.0, "##0.0E+0", "12.3E+3"},
      {9.99, "0.0E+00", "1.0E+01"},
      {1234.5, "\"$\"#,##0.00", "$1,234.50"},
      {1234.5, "[$€-407] #,##0.00", "€ 1,234.50"},
      {42.0, "0 \"units\"", "42 units"},
      {42.0, "\\#0", "#42"},
      {5.0, "0_);(0)", "5 "},
      {3.0, "[Red]0.0", "3.0"},
  });
}

// A section of its own for negatives replaces the automatic minus, so -5 shows as "(5.00)". An
// empty section shows nothing, while a text without a text section shows unchanged.
TEST(NumberFormat, SectionsForNegativeZeroAndText) {
  expect_all({
      {-5.0, "0.00;(0.00)", "(5.00)"},
      {0.0, "0;-0;\"zero\"", "zero"},
      {-3.0, "0;-0;\"zero\"", "-3"},
      {5.0, "0;;", "5"},
      {-5.0, "0;;", ""},
      {std::string("abc"), "0;0;0;\"[\"@\"]\"", "[abc]"},
      {std::string("abc"), "@\" kg\"", "abc kg"},
      {std::string("abc"), "0.00", "abc"},
      {150.0, "[>100]\"big\";[<=100]\"small\"", "big"},
      {50.0, "[>100]\"big\";[<=100]\"small\"", "small"},
      {-1234.0, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", " (1,234)"},
      {0.0, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", " - "},
  });
}

TEST(NumberFormat, Fractions) {
  expect_all({
      {1.25, "# ?/?", "1 1/4"},
      {0.75, "# ?/?", " 3/4"},
      {3.0, "# ?/?", "3    "},
      {0.333, "?/?", "1/3"},
      {3.14159, "# ?\?/?\?", "3 14/99"},
      {0.5, "# ?/8", " 4/8"},
      {2.5, "?/?", "5/2"},
  });
}

// The whole part of a serial counts days and the fraction is the time of day. Serial 60 is Excel's
// 29 February 1900, a day that never existed; "mm" beside seconds means minutes; 0.99999999 rounds
// to midnight and wraps to 0:00:00.
TEST(NumberFormat, DatesAndTimes) {
  const double stamp = 45322.5 + 1.0 / 86400 * 5;  // 2024-01-31 12:00:05, a Wednesday
  expect_all({
      {stamp, "yyyy-mm-dd", "2024-01-31"},
      {stamp, "m/d/yyyy", "1/31/2024"},
      {stamp, "d-mmm-yy", "31-Jan-24"},
      {stamp, "dddd, mmmm d", "Wednesday, January 31"},
      {stamp, "ddd mmmmm", "Wed J"},
      {stamp, "h:mm:ss", "12:00:05"},
      {stamp, "hh:mm AM/PM", "12:00 PM"},
      {stamp, "h AM/PM", "12 PM"},
      {45322.25, "h:mm a/p", "6:00 a"},
      {stamp, "mm:ss", "00:05"},
      {stamp, "yyyy-mm-dd hh:mm", "2024-01-31 12:00"},
      {0.75, "h:mm:ss.00", "18:00:00.00"},
      {0.5 + 0.123 / 86400, "ss.000", "00.123"},
      {1.5, "[h]:mm", "36:00"},
      {1.5, "[mm]:ss", "2160:00"},
      {0.0416666, "[h]:mm:ss", "1:00:00"},  // 3599.99 seconds round to the hour
      {0.0416, "[h]:mm:ss", "0:59:54"},
      {60.0, "yyyy-mm-dd", "1900-02-29"},
      {61.0, "yyyy-mm-dd", "1900-03-01"},
      {0.0, "yyyy-mm-dd", "1900-01-00"},
      {0.99999999, "h:mm:ss", "0:00:00"},
      {-1.0, "yyyy-mm-dd", "###########"},
  });
  // In the 1904 system day 0 is 1 January 1904; 1461 days cover the four years to 1908, so 1462 is
  // 2 January.
  expect_all({{0.0, "yyyy-mm-dd", "1904-01-01"}, {1462.0, "d-mmm-yyyy", "2-Jan-1908"}}, true);
}

// The reader decides from a cell's format id whether it holds a date; the engine shows it by the id's code.
// Both must agree for every built-in id, the East Asian date ids 27-36 and 50-58 among them.
TEST(NumberFormat, BuiltInIdsShowAsDatesExactlyWhenTheReaderReadsDates) {
  for (std::uint32_t id = 0; id < 164; ++id) {
    const bool date = spreadsheet::builtin_format_class(id) != spreadsheet::FormatClass::Number;
    EXPECT_EQ(is_date_format(spreadsheet::builtin_format_code(id)), date) << "format id " << id;
  }
  // The temporary strings behind these pointers live until the whole call has ended.
  expect_all({{45322.25, std::string(spreadsheet::builtin_format_code(30)).c_str(), "1/31/2024"},
              {0.25, std::string(spreadsheet::builtin_format_code(32)).c_str(), "6:00"}});
}

TEST(NumberFormat, BuiltInFormatIds) {
  EXPECT_EQ(spreadsheet::builtin_format_code(0), "General");
  EXPECT_EQ(spreadsheet::builtin_format_code(14), "m/d/yyyy");
  EXPECT_EQ(spreadsheet::builtin_format_code(49), "@");
  EXPECT_EQ(spreadsheet::builtin_format_code(163), "General");
  expect_all({
      {45322.0, "m/d/yyyy", "1/31/2024"},
      {1234.5, std::string(spreadsheet::builtin_format_code(4)).c_str(), "1,234.50"},
      {-1234.5, std::string(spreadsheet::builtin_format_code(8)).c_str(), "($1,234.50)"},
      {0.5, std::string(spreadsheet::builtin_format_code(10)).c_str(), "50.00%"},
      {1.75, std::string(spreadsheet::builtin_format_code(46)).c_str(), "42:00:00"},
  });
  // A "d" counts neither inside a colour such as [Red] nor inside quotes.
  EXPECT_TRUE(is_date_format("d-mmm-yy"));
  EXPECT_TRUE(is_date_format("[h]:mm"));
  EXPECT_FALSE(is_date_format("0.00;[Red]-0.00"));
  EXPECT_FALSE(is_date_format("\"d\"0"));
}

}  // namespace
}  // namespace formula
