/*
 * Computes the date and time worksheet functions: each one converts its arguments, returns the
 * first error it meets and otherwise answers a number. Dates travel as serials, which
 * date_from_serial splits into a calendar date and serial_from_parts builds again, and both must
 * be given the same date1904 setting. The working-day functions first read a weekend mask and then
 * a set of holidays; their plain and INTL forms share one body and differ in the argument index
 * they pass. add_date_functions ties each function to its formula name.
 */
#include "formula/date_functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <variant>

#include "formula/date_serial.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// A date argument: its calendar date, or the error for a serial out of range.
#define DATE_OR_RETURN(var, ev, arg)                         \
  [[maybe_unused]] CivilDate var;                            \
  [[maybe_unused]] double var##_serial;                      \
  {                                                          \
    NUMBER_OR_RETURN(var##_n, ev, arg);                      \
    auto var##_d = date_from_serial(var##_n, ev.date1904()); \
    if (!var##_d) return CellError::Num;                     \
    var = *var##_d;                                          \
    var##_serial = std::floor(var##_n);                      \
  }

Value serial_or_num(std::optional<double> serial) {
  if (!serial) return CellError::Num;
  return *serial;
}

// The parts go on as they are, since serial_from_parts truncates them and carries a month or day
// out of range: DATE(2024,14,1) is 1 February 2025.
Value fn_date(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(y, ev, args[0]);
  NUMBER_OR_RETURN(m, ev, args[1]);
  NUMBER_OR_RETURN(d, ev, args[2]);
  return serial_or_num(serial_from_parts(y, m, d, ev.date1904()));
}

// Just the total has to be non-negative, so a negative part may borrow from a larger one:
// TIME(1,-30,0) is 1800 seconds, or 0:30.
Value fn_time(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(h, ev, args[0]);
  NUMBER_OR_RETURN(m, ev, args[1]);
  NUMBER_OR_RETURN(s, ev, args[2]);
  const double total = std::trunc(h) * 3600 + std::trunc(m) * 60 + std::trunc(s);
  if (total < 0 || h > 32767 || m > 32767 || s > 32767) return CellError::Num;
  // Whole days are dropped: TIME(25,0,0) is 90000 seconds, which leaves 3600 and gives 1:00.
  return std::fmod(total, 86400.0) / 86400.0;
}

// The floor of the same clock that NOW reads, so the two agree on the day.
Value fn_today(Evaluator& ev, Args) { return std::floor(ev.now_serial()); }
Value fn_now(Evaluator& ev, Args) { return ev.now_serial(); }

template <int Part>  // 0 year, 1 month, 2 day
Value date_part(Evaluator& ev, Args args) {
  // Serial 0 in the 1900 system comes back as day 0 of January 1900, so DAY(0) is 0 there.
  DATE_OR_RETURN(d, ev, args[0]);
  return static_cast<double>(Part == 0 ? d.year : (Part == 1 ? d.month : d.day));
}

template <int Part>  // 0 hour, 1 minute, 2 second
Value time_part(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(v, ev, args[0]);
  if (v < 0) return CellError::Num;
  // Rounding to the nearest second hides the binary error of a day fraction, which could otherwise
  // turn 13:45:00 into 13:44:59.
  const double seconds = std::round((v - std::floor(v)) * 86400.0);
  // A time within half a second of midnight rounds up to 86400; the remainder makes it 0:00:00
  // instead of hour 24.
  const long long s = static_cast<long long>(seconds) % 86400;
  return static_cast<double>(Part == 0 ? s / 3600 : (Part == 1 ? s / 60 % 60 : s % 60));
}

Value fn_weekday(Evaluator& ev, Args args) {
  DATE_OR_RETURN(d, ev, args[0]);
  double type = 1;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(t, ev, args[1]);
    type = std::trunc(t);
  }
  // Uses the floored serial and not the calendar date, so the phantom 29 February 1900 has a
  // weekday of its own.
  const int w = weekday_of_serial(d_serial, ev.date1904());  // 0 = Sunday
  const int t = static_cast<int>(type);
  if (t == 1) return static_cast<double>(w + 1);
  // Shifting by 6 moves Sunday from the front of the week to its end: Monday (w = 1) gives 1 and
  // Sunday (w = 0) gives 7. Type 3 is the same count from 0.
  if (t == 2) return static_cast<double>((w + 6) % 7 + 1);
  if (t == 3) return static_cast<double>((w + 6) % 7);
  if (t >= 11 && t <= 17) {
    // 11: week starts Monday ... 17: starts Sunday.
    const int start = (t - 10) % 7;
    // Adding 7 keeps the remainder from going negative: for type 16 the start is 6, so Sunday
    // gives (0 - 6 + 7) % 7 + 1 = 2.
    return static_cast<double>((w - start + 7) % 7 + 1);
  }
  return CellError::Num;
}

// An ISO week belongs to the year that holds its Thursday, so the week is numbered by that
// Thursday's place in its own year. For Sunday 3 January 2021 the Thursday is 31 December 2020,
// 365 days after 1 January 2020, and 365 / 7 + 1 = 53.
Value fn_isoweeknum(Evaluator& ev, Args args) {
  DATE_OR_RETURN(d, ev, args[0]);
  // Serial 0 has day 0, which is counted here as 1 January 1900.
  const long long days = days_from_civil(d.year, d.month, std::max(d.day, 1));
  // Day 0 of this count, 1 January 1970, was a Thursday, hence the 3. The added 7 keeps days
  // before 1970 from giving a negative weekday.
  const int wd = static_cast<int>(((days % 7) + 7 + 3) % 7);  // 0 = Monday
  const long long thursday = days - wd + 3;
  const CivilDate th = civil_from_days(thursday);
  const long long jan1 = days_from_civil(th.year, 1, 1);
  return static_cast<double>((thursday - jan1) / 7 + 1);
}

Value months_later(Evaluator& ev, Args args, bool end_of_month) {
  DATE_OR_RETURN(d, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  // Months are counted from year 0 so that the shift carries across years. 31 January 2024 plus
  // one month is 24289, which splits into year 2024 and month 2.
  const long long total = static_cast<long long>(d.year) * 12 + (d.month - 1) + static_cast<long long>(std::trunc(n));
  const int y = static_cast<int>(total / 12), m = static_cast<int>(total % 12) + 1;
  // Must come before days_in_month: a large negative shift makes the total negative and the month
  // less than 1, which would index outside that function's table.
  if (y < 1900 || y > 9999) return CellError::Num;
  const int last = days_in_month(y, m, ev.date1904());
  // EDATE keeps the day but cuts it to the length of the new month, so 31 January 2024 plus one
  // month is 29 February. A day of 0, from serial 0, is raised to 1.
  const int day = end_of_month ? last : std::min(std::max(d.day, 1), last);
  return serial_or_num(serial_from_parts(y, m, day, ev.date1904()));
}
Value fn_edate(Evaluator& ev, Args args) { return months_later(ev, args, false); }
Value fn_eomonth(Evaluator& ev, Args args) { return months_later(ev, args, true); }

// Times of day are dropped from each side before subtracting. The result is negative when the end
// comes first, and no calendar range is checked.
Value fn_days(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(end, ev, args[0]);
  NUMBER_OR_RETURN(start, ev, args[1]);
  return std::floor(end) - std::floor(start);
}

Value fn_datedif(Evaluator& ev, Args args) {
  DATE_OR_RETURN(a, ev, args[0]);
  DATE_OR_RETURN(b, ev, args[1]);
  auto unit_text = text_arg(ev, args[2]);
  if (auto* e = std::get_if<CellError>(&unit_text)) return *e;
  const std::string unit = fold_case(std::get<std::string>(unit_text));
  // With the dates in order, the month count below cannot go negative.
  if (a_serial > b_serial) return CellError::Num;
  int months = (b.year - a.year) * 12 + (b.month - a.month);
  // A month counts once its day is reached. From 15 January 2020 to 10 March 2024 is 50 calendar
  // months, less one because 10 < 15, so 49: "y" gives 4 and "ym" gives 1.
  if (b.day < a.day) --months;
  if (unit == "d") return b_serial - a_serial;
  if (unit == "m") return static_cast<double>(months);
  if (unit == "y") return static_cast<double>(months / 12);
  if (unit == "ym") return static_cast<double>(months % 12);
  if (unit == "md") {
    if (b.day >= a.day) return static_cast<double>(b.day - a.day);
    const int pm = b.month == 1 ? 12 : b.month - 1, py = b.month == 1 ? b.year - 1 : b.year;
    // Counts from the start day in the month before the end: 15 January 2020 to 10 March 2024
    // gives 29 - 15 + 10 = 24, February 2024 having 29 days.
    return static_cast<double>(days_in_month(py, pm, ev.date1904()) - a.day + b.day);
  }
  if (unit == "yd") {
    // Days between the dates as if in the same year (the end's year, or the year after the start).
    int y = b.year;
    auto same_year_start = serial_from_parts(y, a.month, a.day, ev.date1904());
    // If the start's day has not yet come in the end's year, the count runs from the year before.
    // A start on 29 February becomes 1 March in a common year, because serial_from_parts carries
    // the extra day.
    if (!same_year_start || *same_year_start > b_serial)
      same_year_start = serial_from_parts(y - 1, a.month, a.day, ev.date1904());
    if (!same_year_start) return CellError::Num;
    return b_serial - *same_year_start;
  }
  return CellError::Num;
}

// A missing or blank argument means no holidays. Serials are floored and kept in a set, so a
// holiday listed twice or with a time of day counts once, and the sorted order lets callers walk a
// date range with lower_bound.
std::variant<std::set<double>, CellError> holiday_set(Evaluator& ev, Args args, size_t index) {
  std::set<double> out;
  if (args.size() <= index || is_blank(args[index])) return out;
  std::vector<double> nums;
  if (auto e = collect_numbers(ev, args.subspan(index, 1), nums)) return *e;
  for (double d : nums) out.insert(std::floor(d));
  return out;
}

// Which weekdays (0 = Sunday) are weekend days: a code 1..7 (two days), 11..17 (one day) or seven
// digits for Monday to Sunday, "1" for a weekend day.
using WeekendMask = std::array<bool, 7>;

std::variant<WeekendMask, CellError> weekend_arg(Evaluator& ev, Args args, size_t index) {
  // The default of Saturday and Sunday, used when the argument is missing or blank.
  WeekendMask mask{true, false, false, false, false, false, true};
  if (args.size() <= index || is_blank(args[index])) return mask;
  const Value v = ev.scalar(args[index]);
  if (is_error(v)) return std::get<CellError>(v);
  if (is_text(v)) {
    const auto& t = std::get<std::string>(v);
    if (t.size() != 7) return CellError::Value;
    for (size_t i = 0; i < 7; ++i) {
      if (t[i] != '0' && t[i] != '1') return CellError::Value;
      // The text starts on Monday but the mask on Sunday, hence the shift by one: "0000110" sets
      // indexes 5 and 6, Friday and Saturday.
      mask[(i + 1) % 7] = t[i] == '1';
    }
    // A week without a working day is refused because workday divides by the number of working
    // days in a week.
    if (t == "1111111") return CellError::Value;
    return mask;
  }
  auto n = to_number(v, ev.date1904());
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  const int code = static_cast<int>(std::get<double>(n));
  // A code with a fraction, such as 1.5, is an error and is not truncated.
  if (static_cast<double>(code) != std::get<double>(n)) return CellError::Num;
  mask.fill(false);
  if (code >= 1 && code <= 7) {
    // 1: Saturday and Sunday, 2: Sunday and Monday ... 7: Friday and Saturday.
    mask[(code + 5) % 7] = true;
    mask[(code + 6) % 7] = true;
  } else if (code >= 11 && code <= 17) {
    mask[static_cast<size_t>(code - 11)] = true;  // 11: Sunday ... 17: Saturday
  } else {
    return CellError::Num;
  }
  return mask;
}

// The holiday lookup is an exact match, so the serial has to be whole, as the entries of
// holiday_set are.
bool is_workday(double serial, bool date1904, const WeekendMask& weekend, const std::set<double>& holidays) {
  return !weekend[static_cast<size_t>(weekday_of_serial(serial, date1904))] && !holidays.count(serial);
}

// Working days from first to last, both included (first <= last), in whole weeks plus the rest.
double workdays_between(double first, double last, bool date1904, const WeekendMask& weekend,
                        const std::set<double>& holidays) {
  // Seven days in a row hold each weekday once, so full weeks need no walk. January 2024 has 31
  // days: 4 weeks give 20, and Monday the 29th to Wednesday the 31st add 3, making 23.
  const int per_week = static_cast<int>(std::count(weekend.begin(), weekend.end(), false));
  const double weeks = std::floor((last - first + 1) / 7);
  double count = weeks * per_week;
  for (double d = first + weeks * 7; d <= last; ++d)
    count += !weekend[static_cast<size_t>(weekday_of_serial(d, date1904))];
  // A holiday that falls on a weekend day was not counted above, so it takes nothing off.
  for (auto it = holidays.lower_bound(first); it != holidays.end() && *it <= last; ++it)
    count -= !weekend[static_cast<size_t>(weekday_of_serial(*it, date1904))];
  return count;
}

// The plain forms have no weekend argument: their holidays come third.
constexpr size_t no_weekend_argument = 99;
// The marker value also lies past the end of the plain forms' arguments, so weekend_arg finds none
// and returns its default weekend.
size_t holidays_index(size_t weekend_index) { return weekend_index == no_weekend_argument ? 2 : weekend_index + 1; }

Value networkdays(Evaluator& ev, Args args, size_t weekend_index) {
  NUMBER_OR_RETURN(s0, ev, args[0]);
  NUMBER_OR_RETURN(e0, ev, args[1]);
  auto weekend = weekend_arg(ev, args, weekend_index);
  if (auto* e = std::get_if<CellError>(&weekend)) return *e;
  auto holidays = holiday_set(ev, args, holidays_index(weekend_index));
  if (auto* e = std::get_if<CellError>(&holidays)) return *e;
  double start = std::floor(s0), end = std::floor(e0);
  if (start < 0 || end < 0 || start > max_serial_1900 || end > max_serial_1900) return CellError::Num;
  // Dates in reverse order give the same count with a minus sign: 31 January to 1 January 2024 is
  // -23. The swap is needed because workdays_between expects first <= last.
  const double sign = start > end ? -1 : 1;
  if (start > end) std::swap(start, end);
  return sign * workdays_between(start, end, ev.date1904(), std::get<WeekendMask>(weekend),
                                 std::get<std::set<double>>(holidays));
}

// Moves a signed number of working days from the start, which is not counted itself. With 0 days
// the start comes back unchanged, even if it is a weekend day.
Value workday(Evaluator& ev, Args args, size_t weekend_index) {
  NUMBER_OR_RETURN(s0, ev, args[0]);
  NUMBER_OR_RETURN(n0, ev, args[1]);
  auto weekend_r = weekend_arg(ev, args, weekend_index);
  if (auto* e = std::get_if<CellError>(&weekend_r)) return *e;
  auto holidays_r = holiday_set(ev, args, holidays_index(weekend_index));
  if (auto* e = std::get_if<CellError>(&holidays_r)) return *e;
  const auto& weekend = std::get<WeekendMask>(weekend_r);
  const auto& holidays = std::get<std::set<double>>(holidays_r);
  double day = std::floor(s0);
  double remaining = std::trunc(n0);
  // Bounding the count here makes a huge one such as 1E+9 fail at once.
  if (day < 0 || std::fabs(remaining) > max_serial_1900) return CellError::Num;
  const double step = remaining < 0 ? -1 : 1;
  const int per_week = static_cast<int>(std::count(weekend.begin(), weekend.end(), false));
  // Whole weeks first, giving back the holidays they passed over; then day by day.
  while (std::fabs(remaining) > per_week + 7) {
    // The -1 leaves at least one day for the loop below, which alone makes sure that the result is
    // a working day. For 100 days and a five-day week this is 19 weeks: 133 calendar days pass and
    // 5 working days remain.
    const double weeks = std::floor((std::fabs(remaining) - 1) / per_week);
    const double next = day + step * weeks * 7;
    if (next < 0 || next > max_serial_1900) return CellError::Num;
    // The range leaves out the day the jump starts from and includes the one it lands on, in both
    // directions, so no holiday is counted twice by successive jumps.
    const double lo = std::min(day, next) + (step > 0 ? 1 : 0), hi = std::max(day, next) - (step > 0 ? 0 : 1);
    double passed_holidays = 0;
    for (auto it = holidays.lower_bound(lo); it != holidays.end() && *it <= hi; ++it)
      passed_holidays += !weekend[static_cast<size_t>(weekday_of_serial(*it, ev.date1904()))];
    // Each holiday passed on a working day is owed again, so two of them in those 19 weeks leave 7
    // days to go instead of 5. The day still moves on by at least a week per round, so the range
    // check ends the loop even if holidays fill the jump.
    remaining -= step * (weeks * per_week - passed_holidays);
    day = next;
  }
  while (remaining != 0) {
    day += step;
    // Stops the walk at the ends of the serial range when holidays or the count leave no working
    // day to land on.
    if (day < 0 || day > max_serial_1900) return CellError::Num;
    if (is_workday(day, ev.date1904(), weekend, holidays)) remaining -= step;
  }
  return day;
}

Value fn_networkdays(Evaluator& ev, Args args) { return networkdays(ev, args, no_weekend_argument); }
Value fn_networkdays_intl(Evaluator& ev, Args args) { return networkdays(ev, args, 2); }
Value fn_workday(Evaluator& ev, Args args) { return workday(ev, args, no_weekend_argument); }
Value fn_workday_intl(Evaluator& ev, Args args) { return workday(ev, args, 2); }

int weekday_type(double type) {
  // The first day of the week for WEEKNUM's types: 0 Sunday ... 6 Saturday; -1 for an unknown type.
  const int t = static_cast<int>(type);
  // A type with a fraction is unknown here, whereas fn_weekday truncates its type.
  if (static_cast<double>(t) != type) return -1;
  if (t == 1 || t == 17) return 0;
  if (t == 2 || t == 11) return 1;
  if (t >= 12 && t <= 16) return t - 10;
  return -1;
}

Value fn_weeknum(Evaluator& ev, Args args) {
  DATE_OR_RETURN(d, ev, args[0]);
  double type = 1;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(t, ev, args[1]);
    type = t;
  }
  // Type 21 is the ISO week; only the date is handed on, as that function takes no type.
  if (type == 21) return fn_isoweeknum(ev, args.subspan(0, 1));
  const int start = weekday_type(type);
  if (start < 0) return CellError::Num;
  // Week 1 is the week that holds 1 January.
  const auto jan1 = serial_from_parts(d.year, 1, 1, ev.date1904());
  if (!jan1) return CellError::Num;
  // The days of week 1 that lie before 1 January. In 2024 that day is a Monday, so the offset is 1
  // for weeks from Sunday and 7 January falls in week (6 + 1) / 7 + 1 = 2; for weeks from Monday
  // the offset is 0 and it stays in week 1.
  const int offset = (weekday_of_serial(*jan1, ev.date1904()) - start + 7) % 7;
  return std::floor((d_serial - *jan1 + offset) / 7) + 1;
}

Value fn_days360(Evaluator& ev, Args args) {
  DATE_OR_RETURN(a, ev, args[0]);
  DATE_OR_RETURN(b, ev, args[1]);
  bool european = false;
  if (args.size() > 2 && !is_blank(args[2])) {
    auto m = bool_arg(ev, args[2]);
    if (auto* e = std::get_if<CellError>(&m)) return *e;
    european = std::get<bool>(m);
  }
  // Excel's American rule moves the last day of February only as a start date.
  if (!european && last_of_february(a, ev.date1904())) a.day = 30;
  return days_360(a, b, european, false, ev.date1904());
}

Value fn_yearfrac(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(start, ev, args[0]);
  NUMBER_OR_RETURN(end, ev, args[1]);
  double basis = 0;
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(b, ev, args[2]);
    basis = std::trunc(b);
  }
  // Checked before the cast to int. The order of the two dates does not matter, because
  // year_fraction swaps them.
  if (basis < 0 || basis > 4) return CellError::Num;
  const auto fraction = year_fraction(start, end, static_cast<int>(basis), ev.date1904());
  if (!fraction) return CellError::Num;
  return *fraction;
}

Value fn_datevalue(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  const auto moment = parse_date_time_text(text, ev.date1904());
  // A text with just a time has no date to give and is #VALUE!; a time next to a date is dropped
  // by the floor.
  if (!moment || !moment->has_date) return CellError::Value;
  return std::floor(moment->serial);
}

Value fn_timevalue(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  const auto moment = parse_date_time_text(text, ev.date1904());
  // The mirror of DATEVALUE: a text with just a date is #VALUE!.
  if (!moment || !moment->has_time) return CellError::Value;
  return moment->time - std::floor(moment->time);  // "25:00" is 1:00
}

}  // namespace

// The template functions are entered once per part, so YEAR, MONTH and DAY share one body, as do
// HOUR, MINUTE and SECOND.
void add_date_functions(std::vector<FunctionCode>& t) {
  t.push_back({"DATE", fn_date});
  t.push_back({"TIME", fn_time});
  t.push_back({"TODAY", fn_today});
  t.push_back({"NOW", fn_now});
  t.push_back({"YEAR", date_part<0>});
  t.push_back({"MONTH", date_part<1>});
  t.push_back({"DAY", date_part<2>});
  t.push_back({"HOUR", time_part<0>});
  t.push_back({"MINUTE", time_part<1>});
  t.push_back({"SECOND", time_part<2>});
  t.push_back({"WEEKDAY", fn_weekday});
  t.push_back({"ISOWEEKNUM", fn_isoweeknum});
  t.push_back({"EDATE", fn_edate});
  t.push_back({"EOMONTH", fn_eomonth});
  t.push_back({"DAYS", fn_days});
  t.push_back({"DATEDIF", fn_datedif});
  t.push_back({"NETWORKDAYS", fn_networkdays});
  t.push_back({"WORKDAY", fn_workday});
  t.push_back({"NETWORKDAYS.INTL", fn_networkdays_intl});
  t.push_back({"WORKDAY.INTL", fn_workday_intl});
  t.push_back({"WEEKNUM", fn_weeknum});
  t.push_back({"DAYS360", fn_days360});
  t.push_back({"YEARFRAC", fn_yearfrac});
  t.push_back({"DATEVALUE", fn_datevalue});
  t.push_back({"TIMEVALUE", fn_timevalue});
}

}  // namespace formula
