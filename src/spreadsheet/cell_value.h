// Cell values as the spreadsheet reader hands them out.
//
// A sheet can hold millions of cells, so a value is a small plain record (16 bytes): numbers are stored
// inline and texts point into a `TextStore` that the range holding the value keeps alive. Copying a value
// is cheap; a value must not outlive the range (or store) it came from.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spreadsheet {

enum class Kind : std::uint8_t { Empty, Int, Float, Text, Bool, DateTime, IsoDateTime, IsoDuration, Error };

enum class ErrorCode : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, Data };

// "#DIV/0!", "#N/A", ...; unknown codes read as "#VALUE!" so that nothing unexpected reaches a caller.
std::string_view error_text(ErrorCode code);
std::optional<ErrorCode> error_from_text(std::string_view text);

// Append-only text arena: pointers to stored texts stay valid for the store's lifetime.
class TextStore {
 public:
  std::string_view add(std::string_view text);
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<std::string> chunks_;
  std::size_t bytes_ = 0;
};

struct CalendarDateTime {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;

  bool at_midnight() const { return hour == 0 && minute == 0 && second == 0 && nanosecond == 0; }
  // YYYY-MM-DD, or YYYY-MM-DD HH:MM:SS[.fraction] when the time of day is not midnight.
  std::string to_text() const;
};

struct Value {
  union {
    std::int64_t integer;
    double number;
    const char* text_data;
  };
  std::uint32_t text_size = 0;
  Kind kind = Kind::Empty;
  std::uint8_t flags = 0;

  static constexpr std::uint8_t kDuration = 1;
  static constexpr std::uint8_t kDate1904 = 2;

  Value() : integer(0) {}
  static Value of_int(std::int64_t v);
  static Value of_float(double v);
  static Value of_bool(bool v);
  static Value of_error(ErrorCode code);
  // Texts must live in a store that outlives the value.
  static Value of_text(std::string_view stored, Kind kind = Kind::Text);
  static Value of_date_time(double serial, bool date_1904, bool duration);

  bool empty() const { return kind == Kind::Empty; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_numeric() const { return kind == Kind::Int || kind == Kind::Float; }
  bool is_duration() const { return (flags & kDuration) != 0; }
  bool is_date_1904() const { return (flags & kDate1904) != 0; }
  std::string_view text() const { return {text_data, text_size}; }
  bool as_bool() const { return integer != 0; }
  ErrorCode error() const { return static_cast<ErrorCode>(integer); }

  // The calendar date and time of a date-time value; none for durations, values out of range and every
  // other kind.
  std::optional<CalendarDateTime> date_time() const;
  // Integers in decimal, floats in their shortest exact form without exponent, booleans "true"/"false",
  // date-times their serial number, errors their code, empty values "".
  std::string text_form() const;
};

// Shortest decimal form of a float that reads back to the same number, never with an exponent.
std::string float_text(double v);

}  // namespace spreadsheet
