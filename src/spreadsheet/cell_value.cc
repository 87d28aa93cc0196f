/*
 * Builds cell values, stores their texts and renders them as plain text or calendar dates. A value
 * is a tagged union: each factory writes one member and sets the kind that tells readers which
 * member to use. Text is first added to a store, whose returned view is then wrapped in a value.
 * Date-times keep their raw serial number and are converted to a calendar date only on request.
 */
#include "spreadsheet/cell_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace spreadsheet {

namespace {

// Indexed by the numeric value of ErrorCode, so the order must match the enum; entry 6 is the
// fallback for unknown codes.
constexpr std::array<std::string_view, 8> kErrorTexts = {"#DIV/0!", "#N/A",  "#NAME?",  "#NULL!",
                                                         "#NUM!",   "#REF!", "#VALUE!", "#DATA!"};
constexpr std::size_t kChunkSize = 64 * 1024;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, which puts the leap day at the end of each counted year.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative input makes the division
  // round down instead of toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so January and February are 10 and 11 and belong to the next
  // calendar year. Day 0 (1970-01-01) gives era 4, year 1969, day of year 306 and month 10, which
  // ends as January 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(year + (m <= 2 ? 1 : 0));
}

// 1899-12-30, 1899-12-31 and 1904-01-01 as days since 1970-01-01.
constexpr std::int64_t kDays18991230 = -25569;
constexpr std::int64_t kDays18991231 = -25568;
constexpr std::int64_t kDays19040101 = -24107;
// 9999-12-31 in the 1900 date system: nothing beyond it is a calendar date.
constexpr double kLastSerial1900 = 2958466.0;

}  // namespace

std::string_view error_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kErrorTexts.size() ? kErrorTexts[index] : kErrorTexts[6];
}

std::optional<ErrorCode> error_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kErrorTexts.size(); ++i)
    if (kErrorTexts[i] == text) return static_cast<ErrorCode>(i);
  // An alias that is read but not written: the code comes back out as "#DATA!".
  if (text == "#GETTING_DATA") return ErrorCode::Data;
  return std::nullopt;
}

std::string_view TextStore::add(std::string_view text) {
  // Counts text bytes, not the capacity reserved for chunks.
  bytes_ += text.size();
  if (text.size() > kChunkSize / 4) {
    chunks_.emplace_front(text);  // big texts get a chunk of their own, kept out of the fill chunk's way
    return chunks_.front();
  }
  // Small texts fill the last chunk. A new one is started before the capacity runs out, because a
  // reallocation would move texts already handed out. Adding to either end of a deque leaves its
  // existing strings in place.
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < text.size()) {
    chunks_.emplace_back();
    chunks_.back().reserve(kChunkSize);
  }
  std::string& chunk = chunks_.back();
  const std::size_t at = chunk.size();
  chunk.append(text);  // within the reserved capacity, so earlier views stay valid
  return std::string_view(chunk).substr(at, text.size());
}

std::string CalendarDateTime::to_text() const {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  std::string out(buf, static_cast<std::size_t>(n));
  if (at_midnight()) return out;
  n = std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", hour, minute, second);
  out.append(buf, static_cast<std::size_t>(n));
  // The nonzero test guarantees that stripping zeros stops at a digit: 500000000 becomes ".5".
  if (nanosecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09u", nanosecond);
    std::string fraction(buf, static_cast<std::size_t>(n));
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out;
}

Value Value::of_int(std::int64_t v) {
  Value out;
  out.integer = v;
  out.kind = Kind::Int;
  return out;
}

Value Value::of_float(double v) {
  Value out;
  out.number = v;
  out.kind = Kind::Float;
  return out;
}

Value Value::of_bool(bool v) {
  Value out;
  out.integer = v ? 1 : 0;
  out.kind = Kind::Bool;
  return out;
}

Value Value::of_error(ErrorCode code) {
  Value out;
  out.integer = static_cast<std::int64_t>(code);
  out.kind = Kind::Error;
  return out;
}

Value Value::of_text(std::string_view stored, Kind kind) {
  Value out;
  out.text_data = stored.data();
  out.text_size = static_cast<std::uint32_t>(stored.size());
  out.kind = kind;
  return out;
}

Value Value::of_date_time(double serial, bool date_1904, bool duration) {
  Value out;
  out.number = serial;
  out.kind = Kind::DateTime;
  out.flags = static_cast<std::uint8_t>((duration ? kDuration : 0) | (date_1904 ? kDate1904 : 0));
  return out;
}

std::optional<CalendarDateTime> Value::date_time() const {
  if (kind != Kind::DateTime || is_duration() || !std::isfinite(number) || number < 0) return std::nullopt;
  double serial = number;
  std::int64_t epoch = kDays19040101;
  if (!is_date_1904()) {
    // The 1900 system counts a 29 February 1900 that never was: serials before it are one day later.
    if (serial >= 60 && serial < 61) return std::nullopt;
    // The two epochs close the gap: serial 59 is 1900-02-28 and serial 61 is 1900-03-01, the very
    // next day.
    epoch = serial < 60 ? kDays18991231 : kDays18991230;
  }
  // The 1904 epoch lies 1462 days after the 1900 one, so adding that lets both systems share one
  // limit. The limit is exclusive: 2958465 is 9999-12-31.
  if ((is_date_1904() ? serial + 1462 : serial) >= kLastSerial1900) return std::nullopt;
  auto days = static_cast<std::int64_t>(std::floor(serial));
  auto millis = std::llround((serial - static_cast<double>(days)) * 86'400'000.0);
  // Rounding can reach a full day: a fraction of 0.999999999 gives 86,400,000 ms, which would
  // otherwise show as hour 24.
  if (millis >= 86'400'000) {
    ++days;
    millis -= 86'400'000;
  }
  CalendarDateTime out;
  civil_from_days(epoch + days, out.year, out.month, out.day);
  out.hour = static_cast<unsigned>(millis / 3'600'000);
  out.minute = static_cast<unsigned>(millis / 60'000 % 60);
  out.second = static_cast<unsigned>(millis / 1000 % 60);
  out.nanosecond = static_cast<std::uint32_t>(millis % 1000) * 1'000'000u;
  return out;
}

std::string float_text(double v) {
  // Fixed notation can be long: 1e-300 alone takes 302 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string Value::text_form() const {
  switch (kind) {
    case Kind::Empty: return {};
    case Kind::Int: return std::to_string(integer);
    case Kind::Float:
    case Kind::DateTime: return float_text(number);
    case Kind::Bool: return integer ? "true" : "false";
    case Kind::Error: return std::string(error_text(error()));
    case Kind::Text:
    case Kind::IsoDateTime:
    case Kind::IsoDuration: return std::string(text());
  }
  return {};
}

}  // namespace spreadsheet
