#include "formula/bond_functions.h"

#include <cmath>
#include <optional>

#include "formula/date_serial.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// A whole-day serial of a date argument.
#define DAY_OR_RETURN(var, ev, arg)     \
  NUMBER_OR_RETURN(var##_raw, ev, arg); \
  const double var = std::floor(var##_raw);

// The day-count basis, 0 unless given; 0..4 or #NUM!.
#define BASIS_OR_RETURN(var, ev, args, index)               \
  int var = 0;                                              \
  if (args.size() > index && !is_blank(args[index])) {      \
    NUMBER_OR_RETURN(var##_n, ev, args[index]);             \
    if (var##_n < 0 || var##_n >= 5) return CellError::Num; \
    var = static_cast<int>(std::trunc(var##_n));            \
  }

bool valid_frequency(double f) { return f == 1 || f == 2 || f == 4; }

// Where the spreadsheet program's day counts are not certain here, the functions answer "not worked
// out": 30/360 counts from or to the last day of February (whether it counts as the 30th differs from
// function to function), and actual/actual year fractions of simple-interest securities across years.
bool uncertain_30_360(double a, double b, int basis, bool date1904) {
  if (basis != 0 && basis != 4) return false;
  const auto x = date_from_serial(a, date1904), y = date_from_serial(b, date1904);
  return !x || !y || last_of_february(*x, date1904) || last_of_february(*y, date1904);
}

bool uncertain_year_fraction(double a, double b, int basis, bool date1904) {
  if (basis != 1) return uncertain_30_360(a, b, basis, date1904);
  const auto x = date_from_serial(a, date1904), y = date_from_serial(b, date1904);
  return !x || !y || x->year != y->year;
}

// Days from a to b as the basis counts them.
double day_count(double a, double b, int basis, bool date1904) {
  if (basis == 0 || basis == 4) {
    const auto x = date_from_serial(a, date1904), y = date_from_serial(b, date1904);
    if (x && y) return days_360(*x, *y, basis == 4, true, date1904);
  }
  return b - a;
}

// A bond's coupon schedule around its settlement: coupons fall every 12/frequency months counted back
// from maturity, on the maturity's day of the month (the last day of each month when maturity is one).
struct CouponPeriod {
  double previous = 0, next = 0;  // the coupon dates on or before and after settlement
  double remaining = 0;           // coupons payable after settlement
};

std::optional<double> coupon_date(const CivilDate& maturity, long long months_back, bool month_ends, bool date1904) {
  const long long months = static_cast<long long>(maturity.year) * 12 + (maturity.month - 1) - months_back;
  const int year = static_cast<int>(months / 12), month = static_cast<int>(months % 12) + 1;
  if (year < 1900) return std::nullopt;
  const int last = days_in_month(year, month, date1904);
  return serial_from_parts(year, month, month_ends ? last : std::min(maturity.day, last), date1904);
}

std::optional<CouponPeriod> coupon_period(double settlement, double maturity, int frequency, bool date1904) {
  const auto m = date_from_serial(maturity, date1904), s = date_from_serial(settlement, date1904);
  if (!m || !s) return std::nullopt;
  const bool month_ends = m->day == days_in_month(m->year, m->month, date1904);
  const int step = 12 / frequency;
  // A first guess from the months between the dates, then a step or two to the coupon on or before settlement.
  long long k = ((static_cast<long long>(m->year) - s->year) * 12 + (m->month - s->month)) / step;
  for (int tries = 0; tries < 8; ++tries) {
    const auto at = coupon_date(*m, k * step, month_ends, date1904);
    const auto after = coupon_date(*m, (k - 1) * step, month_ends, date1904);
    if (!after) return std::nullopt;
    if (at && *at <= settlement && *after > settlement) return CouponPeriod{*at, *after, static_cast<double>(k)};
    if (!at || *at > settlement) ++k;
    else
      --k;
  }
  return std::nullopt;
}

// The arguments every coupon function starts with: settlement, maturity, and where the frequency and
// basis stand.
struct Bond {
  double settlement = 0, maturity = 0;
  int frequency = 1, basis = 0;
  CouponPeriod period;
  double days_in_period = 0;      // E
  double days_from_previous = 0;  // A
  double days_to_next = 0;        // DSC
  bool uncertain = false;         // A and DSC are not certain (see uncertain_30_360)
};

std::variant<Bond, CellError> read_bond(Evaluator& ev, Args args, size_t frequency_at) {
  DAY_OR_RETURN(settlement, ev, args[0]);
  DAY_OR_RETURN(maturity, ev, args[1]);
  NUMBER_OR_RETURN(frequency0, ev, args[frequency_at]);
  BASIS_OR_RETURN(basis, ev, args, frequency_at + 1);
  const double frequency = std::trunc(frequency0);
  if (!valid_frequency(frequency) || settlement >= maturity) return CellError::Num;
  Bond b{settlement, maturity, static_cast<int>(frequency), basis, {}, 0, 0, 0};
  const auto period = coupon_period(settlement, maturity, b.frequency, ev.date1904());
  if (!period) return CellError::Num;
  b.period = *period;
  b.days_in_period = basis == 1 ? period->next - period->previous : (basis == 3 ? 365.0 : 360.0) / b.frequency;
  b.days_from_previous = day_count(period->previous, settlement, basis, ev.date1904());
  // On 30/360 bases the days to the next coupon are what the period leaves after the days before.
  b.days_to_next = basis == 0 || basis == 4 ? b.days_in_period - b.days_from_previous
                                            : day_count(settlement, period->next, basis, ev.date1904());
  b.uncertain = uncertain_30_360(period->previous, settlement, basis, ev.date1904()) ||
                uncertain_30_360(settlement, period->next, basis, ev.date1904());
  return b;
}

#define BOND_OR_RETURN(var, ev, args, frequency_at)            \
  Bond var;                                                    \
  {                                                            \
    auto var##_b = read_bond(ev, args, frequency_at);          \
    if (auto* e = std::get_if<CellError>(&var##_b)) return *e; \
    var = std::get<Bond>(var##_b);                             \
  }

template <int Kind>  // 0 COUPDAYBS, 1 COUPDAYS, 2 COUPDAYSNC, 3 COUPNCD, 4 COUPNUM, 5 COUPPCD
Value coupon_fact(Evaluator& ev, Args args) {
  BOND_OR_RETURN(b, ev, args, 2);
  if ((Kind == 0 || Kind == 2) && b.uncertain) return CellError::NotImplemented;
  switch (Kind) {
    case 0: return b.days_from_previous;
    case 1: return b.days_in_period;
    case 2: return b.days_to_next;
    case 3: return b.period.next;
    case 4: return b.period.remaining;
    default: return b.period.previous;
  }
}

// The price per 100 of face value of a bond at a yield, less the interest accrued since the last coupon.
double bond_price(const Bond& b, double rate, double yld, double redemption) {
  const double coupon = 100 * rate / b.frequency;
  const double accrued = coupon * b.days_from_previous / b.days_in_period;
  const double n = b.period.remaining;
  if (n == 1) {
    const double to_redemption = b.days_to_next;
    return (coupon + redemption) / (1 + yld / b.frequency * to_redemption / b.days_in_period) - accrued;
  }
  const double base = 1 + yld / b.frequency;
  const double offset = b.days_to_next / b.days_in_period;
  double price = redemption / std::pow(base, n - 1 + offset);
  for (double k = 1; k <= n; ++k) price += coupon / std::pow(base, k - 1 + offset);
  return price - accrued;
}

Value fn_price(Evaluator& ev, Args args) {
  BOND_OR_RETURN(b, ev, args, 5);
  if (b.uncertain) return CellError::NotImplemented;
  NUMBER_OR_RETURN(rate, ev, args[2]);
  NUMBER_OR_RETURN(yld, ev, args[3]);
  NUMBER_OR_RETURN(redemption, ev, args[4]);
  if (rate < 0 || yld < 0 || redemption <= 0) return CellError::Num;
  return finite_or_num(bond_price(b, rate, yld, redemption));
}

// YIELD: in closed form for the last coupon period, otherwise the yield whose price is the given one,
// found by bisection (the price falls as the yield rises).
Value fn_yield(Evaluator& ev, Args args) {
  BOND_OR_RETURN(b, ev, args, 5);
  if (b.uncertain) return CellError::NotImplemented;
  NUMBER_OR_RETURN(rate, ev, args[2]);
  NUMBER_OR_RETURN(price, ev, args[3]);
  NUMBER_OR_RETURN(redemption, ev, args[4]);
  if (rate < 0 || price <= 0 || redemption <= 0) return CellError::Num;
  if (b.period.remaining == 1) {
    const double coupon = rate / b.frequency;
    const double paid = price / 100 + b.days_from_previous / b.days_in_period * coupon;
    return finite_or_num((redemption / 100 + coupon - paid) / paid * b.frequency * b.days_in_period / b.days_to_next);
  }
  double low = 0, high = 1;
  while (bond_price(b, rate, high, redemption) > price) {
    high *= 2;
    if (high > 1e6) return CellError::Num;
  }
  if (bond_price(b, rate, low, redemption) < price) {
    // A price above the undiscounted payments: a negative yield, down to -frequency (a zero base).
    low = -b.frequency * (1 - 1e-12);
    high = 0;
    if (bond_price(b, rate, low, redemption) < price) return CellError::Num;
  }
  for (int i = 0; i < 200 && high - low > 1e-15; ++i) {
    const double mid = (low + high) / 2;
    (bond_price(b, rate, mid, redemption) > price ? low : high) = mid;
  }
  return (low + high) / 2;
}

// DURATION (Macaulay) and MDURATION (modified): the payments' times in years weighted by their
// present values.
template <bool Modified>
Value fn_duration(Evaluator& ev, Args args) {
  BOND_OR_RETURN(b, ev, args, 4);
  if (b.uncertain) return CellError::NotImplemented;
  NUMBER_OR_RETURN(coupon_rate, ev, args[2]);
  NUMBER_OR_RETURN(yld, ev, args[3]);
  if (coupon_rate < 0 || yld < 0) return CellError::Num;
  const double coupon = 100 * coupon_rate / b.frequency;
  const double base = 1 + yld / b.frequency;
  const double offset = b.days_to_next / b.days_in_period;
  double weighted = 0, total = 0;
  for (double k = 1; k <= b.period.remaining; ++k) {
    const double t = k - 1 + offset;
    const double payment = coupon + (k == b.period.remaining ? 100 : 0);
    const double present = payment / std::pow(base, t);
    weighted += t * present;
    total += present;
  }
  if (total == 0) return CellError::Num;
  const double years = weighted / total / b.frequency;
  return finite_or_num(Modified ? years / base : years);
}

// ACCRINT: the interest accrued from issue to settlement (or from the first interest date when
// calc_method is FALSE and settlement comes after it), period by period of the coupon schedule that
// the first interest date fixes.
Value fn_accrint(Evaluator& ev, Args args) {
  DAY_OR_RETURN(issue, ev, args[0]);
  DAY_OR_RETURN(first_interest, ev, args[1]);
  DAY_OR_RETURN(settlement, ev, args[2]);
  NUMBER_OR_RETURN(rate, ev, args[3]);
  double par = 1000;
  if (!is_blank(args[4])) {
    NUMBER_OR_RETURN(p, ev, args[4]);
    par = p;
  }
  NUMBER_OR_RETURN(frequency0, ev, args[5]);
  BASIS_OR_RETURN(basis, ev, args, 6);
  bool from_issue = true;
  if (args.size() > 7 && !is_blank(args[7])) {
    auto m = bool_arg(ev, args[7]);
    if (auto* e = std::get_if<CellError>(&m)) return *e;
    from_issue = std::get<bool>(m);
  }
  const double frequency = std::trunc(frequency0);
  if (rate <= 0 || par <= 0 || !valid_frequency(frequency) || issue >= settlement) return CellError::Num;
  const double start = !from_issue && settlement > first_interest ? first_interest : issue;
  const auto anchor = date_from_serial(first_interest, ev.date1904());
  if (!anchor) return CellError::Num;
  const bool month_ends = anchor->day == days_in_month(anchor->year, anchor->month, ev.date1904());
  const long long step = 12 / static_cast<long long>(frequency);
  // Periods are counted back from the first interest date to before the start, then forwards to settlement.
  long long k = 0;
  auto date_at = [&](long long periods) { return coupon_date(*anchor, -periods * step, month_ends, ev.date1904()); };
  while (true) {
    const auto d = date_at(k);
    if (!d) return CellError::Num;
    if (*d <= start) break;
    --k;
  }
  while (true) {
    const auto next = date_at(k + 1);
    if (!next) return CellError::Num;
    if (*next > start) break;
    ++k;
  }
  double periods = 0;
  for (;; ++k) {
    const auto from = date_at(k), to = date_at(k + 1);
    if (!from || !to) return CellError::Num;
    if (*from >= settlement) break;
    const double length = basis == 1 ? *to - *from : (basis == 3 ? 365.0 : 360.0) / frequency;
    const double accrued_from = std::max(*from, start), accrued_to = std::min(*to, settlement);
    if (uncertain_30_360(accrued_from, accrued_to, basis, ev.date1904())) return CellError::NotImplemented;
    // A period that splits the days at a 31st: whether that day counts in the period it ends is not certain.
    auto splits_at_31st = [&](double d) {
      const auto c = date_from_serial(d, ev.date1904());
      return (basis == 0 || basis == 4) && c && c->day == 31;
    };
    if ((*from > start && splits_at_31st(*from)) || (*to < settlement && splits_at_31st(*to)))
      return CellError::NotImplemented;
    const double accrued = day_count(accrued_from, accrued_to, basis, ev.date1904());
    periods += accrued / length;
  }
  return finite_or_num(par * rate / frequency * periods);
}

Value fn_accrintm(Evaluator& ev, Args args) {
  DAY_OR_RETURN(issue, ev, args[0]);
  DAY_OR_RETURN(settlement, ev, args[1]);
  NUMBER_OR_RETURN(rate, ev, args[2]);
  double par = 1000;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(p, ev, args[3]);
    par = p;
  }
  BASIS_OR_RETURN(basis, ev, args, 4);
  if (rate <= 0 || par <= 0 || issue >= settlement) return CellError::Num;
  if (uncertain_year_fraction(issue, settlement, basis, ev.date1904())) return CellError::NotImplemented;
  const auto years = year_fraction(issue, settlement, basis, ev.date1904());
  if (!years) return CellError::Num;
  return finite_or_num(par * rate * *years);
}

// Securities without coupons, priced by simple interest over the part of a year to maturity:
// DISC, INTRATE, RECEIVED, PRICEDISC, YIELDDISC.
template <int Kind>  // 0 DISC, 1 INTRATE, 2 RECEIVED, 3 PRICEDISC, 4 YIELDDISC
Value discounted(Evaluator& ev, Args args) {
  DAY_OR_RETURN(settlement, ev, args[0]);
  DAY_OR_RETURN(maturity, ev, args[1]);
  NUMBER_OR_RETURN(x, ev, args[2]);
  NUMBER_OR_RETURN(y, ev, args[3]);
  BASIS_OR_RETURN(basis, ev, args, 4);
  if (x <= 0 || y <= 0 || settlement >= maturity) return CellError::Num;
  if (uncertain_year_fraction(settlement, maturity, basis, ev.date1904())) return CellError::NotImplemented;
  const auto years = year_fraction(settlement, maturity, basis, ev.date1904());
  if (!years || *years <= 0) return CellError::Num;
  const double t = *years;
  switch (Kind) {
    case 0: return finite_or_num((y - x) / y / t);  // price, redemption
    case 1: return finite_or_num((y - x) / x / t);  // investment, redemption
    case 2: {                                       // investment, discount
      const double left = 1 - y * t;
      if (left == 0) return CellError::Num;
      return finite_or_num(x / left);
    }
    case 3: return finite_or_num(y - x * y * t);     // discount, redemption
    default: return finite_or_num((y - x) / x / t);  // price, redemption
  }
}

// PRICEMAT and YIELDMAT: a security that pays its interest, counted from issue, at maturity.
template <bool Yield>
Value at_maturity(Evaluator& ev, Args args) {
  DAY_OR_RETURN(settlement, ev, args[0]);
  DAY_OR_RETURN(maturity, ev, args[1]);
  DAY_OR_RETURN(issue, ev, args[2]);
  NUMBER_OR_RETURN(rate, ev, args[3]);
  NUMBER_OR_RETURN(x, ev, args[4]);  // the yield, or the price
  BASIS_OR_RETURN(basis, ev, args, 5);
  if (rate < 0 || x < 0 || settlement >= maturity) return CellError::Num;
  if (uncertain_year_fraction(issue, maturity, basis, ev.date1904()) ||
      uncertain_year_fraction(issue, settlement, basis, ev.date1904()) ||
      uncertain_year_fraction(settlement, maturity, basis, ev.date1904()))
    return CellError::NotImplemented;
  const auto whole = year_fraction(issue, maturity, basis, ev.date1904());
  const auto accrued = year_fraction(issue, settlement, basis, ev.date1904());
  const auto remaining = year_fraction(settlement, maturity, basis, ev.date1904());
  if (!whole || !accrued || !remaining || *remaining <= 0) return CellError::Num;
  if (!Yield) return finite_or_num((100 + *whole * rate * 100) / (1 + *remaining * x) - *accrued * rate * 100);
  const double paid = x / 100 + *accrued * rate;
  if (paid == 0) return CellError::Num;
  return finite_or_num((1 + *whole * rate - paid) / paid / *remaining);
}

// Treasury bills: actual days to a maturity at most a year after settlement, on a 360-day year.
template <int Kind>  // 0 TBILLPRICE, 1 TBILLYIELD, 2 TBILLEQ
Value treasury_bill(Evaluator& ev, Args args) {
  DAY_OR_RETURN(settlement, ev, args[0]);
  DAY_OR_RETURN(maturity, ev, args[1]);
  NUMBER_OR_RETURN(x, ev, args[2]);  // the discount, or the price
  if (x <= 0 || settlement >= maturity) return CellError::Num;
  const auto s = date_from_serial(settlement, ev.date1904());
  if (!s) return CellError::Num;
  const auto year_later = serial_from_parts(s->year + 1, s->month, s->day, ev.date1904());
  if (!year_later || maturity > *year_later) return CellError::Num;
  const double days = maturity - settlement;
  switch (Kind) {
    case 0: {
      const double price = 100 * (1 - x * days / 360);
      if (price <= 0) return CellError::Num;
      return price;
    }
    case 1: return finite_or_num((100 - x) / x * 360 / days);
    default: {
      const double price = 100 * (1 - x * days / 360);
      if (price <= 0) return CellError::Num;
      if (days <= 182) return finite_or_num(365 * x / (360 - x * days));
      // Beyond half a year the equivalent yield compounds once, at the half year.
      const double t = days / 365;
      const double root = t * t - 2 * (t - 0.5) * (1 - 100 / price);
      if (root < 0) return CellError::Num;
      return finite_or_num((-t + std::sqrt(root)) / (t - 0.5));
    }
  }
}

// ---- securities with an odd first or last period ----

// A coupon schedule fixed by one of its dates: the coupon k periods after it (before it when negative),
// on its day of the month, or on month ends when it is one.
class Schedule {
 public:
  Schedule(const CivilDate& anchor, int frequency, bool date1904)
      : anchor_(anchor),
        step_(12 / frequency),
        date1904_(date1904),
        month_ends_(anchor.day == days_in_month(anchor.year, anchor.month, date1904)) {}
  std::optional<double> at(long long k) const { return coupon_date(anchor_, -k * step_, month_ends_, date1904_); }
  // How many periods from the anchor to `date`, when `date` is on the schedule.
  std::optional<long long> periods_to(double date) const {
    const auto d = date_from_serial(date, date1904_);
    if (!d) return std::nullopt;
    const long long months = (static_cast<long long>(d->year) - anchor_.year) * 12 + (d->month - anchor_.month);
    if (months % step_ != 0 || at(months / step_) != date) return std::nullopt;
    return months / step_;
  }

 private:
  CivilDate anchor_;
  long long step_;
  bool date1904_, month_ends_;
};

// The length in days of a normal coupon period as the basis counts it.
double normal_length(double from, double to, int basis, int frequency) {
  return basis == 1 ? to - from : (basis == 3 ? 365.0 : 360.0) / frequency;
}

// An odd period measured in normal coupon periods, summed over the quasi-coupon periods it spans: the
// interest it pays (DC/NL), the part accrued before settlement (A/NL) and the part from settlement on
// (DSC/NL).
struct OddPeriod {
  double interest = 0, accrued = 0, after_settlement = 0;
};

// What every odd-period function reads: the dates, the coupon rate, a yield or price, the redemption,
// the frequency and the basis.
struct OddSecurity {
  double settlement = 0, maturity = 0, odd_date = 0, other_date = 0;
  double rate = 0, x = 0, redemption = 0;
  int frequency = 1, basis = 0;
  double coupon() const { return 100 * rate / frequency; }
};

std::variant<OddSecurity, CellError> read_odd_security(Evaluator& ev, Args args, size_t dates) {
  DAY_OR_RETURN(settlement, ev, args[0]);
  DAY_OR_RETURN(maturity, ev, args[1]);
  DAY_OR_RETURN(odd_date, ev, args[2]);
  double other_date = 0;
  if (dates == 4) {
    DAY_OR_RETURN(d, ev, args[3]);
    other_date = d;
  }
  NUMBER_OR_RETURN(rate, ev, args[dates]);
  NUMBER_OR_RETURN(x, ev, args[dates + 1]);
  NUMBER_OR_RETURN(redemption, ev, args[dates + 2]);
  NUMBER_OR_RETURN(frequency, ev, args[dates + 3]);
  BASIS_OR_RETURN(basis, ev, args, dates + 4);
  if (rate < 0 || x < 0 || redemption <= 0 || !valid_frequency(std::trunc(frequency))) return CellError::Num;
  return OddSecurity{
      settlement, maturity, odd_date, other_date, rate, x, redemption, static_cast<int>(std::trunc(frequency)), basis};
}

#define ODD_SECURITY_OR_RETURN(var, ev, args, dates) \
  VARIANT_OR_RETURN(OddSecurity, var, read_odd_security(ev, args, dates))

// A first period from issue to the first coupon that is shorter or longer than the others.
struct OddFirst {
  OddPeriod odd;
  double to_first_coupon = 0;  // Nq + DSC/E: normal periods from settlement to the first coupon
  double later_coupons = 0;    // N: regular coupons after the first, up to maturity
};

// ODDFPRICE and ODDFYIELD: odd_date is the issue, other_date the first coupon.
std::variant<OddFirst, CellError> odd_first(const OddSecurity& b, bool date1904) {
  const double issue = b.odd_date, first = b.other_date;
  if (!(b.maturity > first && first > b.settlement && b.settlement > issue)) return CellError::Num;
  const auto anchor = date_from_serial(first, date1904);
  if (!anchor) return CellError::Num;
  const Schedule schedule(*anchor, b.frequency, date1904);
  const auto later = schedule.periods_to(b.maturity);
  // A maturity off the first coupon's schedule leaves the last period undefined.
  if (!later) return CellError::NotImplemented;
  OddFirst out;
  out.later_coupons = static_cast<double>(*later);
  for (long long j = 1;; ++j) {
    const auto from = schedule.at(-j), to = schedule.at(-j + 1);
    if (!from || !to) return CellError::Num;
    const double length = normal_length(*from, *to, b.basis, b.frequency);
    const double start = std::max(*from, issue);
    if (uncertain_30_360(start, *to, b.basis, date1904)) return CellError::NotImplemented;
    out.odd.interest += day_count(start, *to, b.basis, date1904) / length;
    if (b.settlement > start) {
      const double end = std::min(b.settlement, *to);
      if (uncertain_30_360(start, end, b.basis, date1904)) return CellError::NotImplemented;
      out.odd.accrued += day_count(start, end, b.basis, date1904) / length;
    }
    if (*from <= b.settlement && b.settlement < *to) {
      if (uncertain_30_360(b.settlement, *to, b.basis, date1904)) return CellError::NotImplemented;
      out.to_first_coupon = static_cast<double>(j - 1) + day_count(b.settlement, *to, b.basis, date1904) / length;
    }
    if (*from <= issue) break;
  }
  return out;
}

double odd_first_price(const OddSecurity& b, const OddFirst& f, double yld) {
  const double per_period = yld / b.frequency;
  const double log_base = std::log1p(per_period);
  const double t = f.to_first_coupon, n = f.later_coupons;
  // The regular coupons after the first, discounted to the first coupon: a geometric series.
  const double regular = per_period == 0 ? n : -std::expm1(-n * log_base) / per_period;
  return b.redemption * std::exp(-(t + n) * log_base) +
         b.coupon() * (f.odd.interest + regular) * std::exp(-t * log_base) - b.coupon() * f.odd.accrued;
}

#define ODD_FIRST_OR_RETURN(var, b, ev) VARIANT_OR_RETURN(OddFirst, var, odd_first(b, ev.date1904()))

Value fn_oddfprice(Evaluator& ev, Args args) {
  ODD_SECURITY_OR_RETURN(b, ev, args, 4);
  ODD_FIRST_OR_RETURN(f, b, ev);
  return finite_or_num(odd_first_price(b, f, b.x));
}

// ODDFYIELD: the yield whose price is the given one, by bisection (the price falls as the yield rises).
Value fn_oddfyield(Evaluator& ev, Args args) {
  ODD_SECURITY_OR_RETURN(b, ev, args, 4);
  if (b.x <= 0) return CellError::Num;
  ODD_FIRST_OR_RETURN(f, b, ev);
  const auto price_at = [&](double y) { return odd_first_price(b, f, y); };
  double low = 0, high = 1;
  while (price_at(high) > b.x) {
    high *= 2;
    if (high > 1e6) return CellError::Num;
  }
  if (price_at(low) < b.x) {
    low = -b.frequency * (1 - 1e-12);
    high = 0;
    if (price_at(low) < b.x) return CellError::Num;
  }
  for (int i = 0; i < 200 && high - low > 1e-15; ++i) {
    const double mid = (low + high) / 2;
    (price_at(mid) > b.x ? low : high) = mid;
  }
  return (low + high) / 2;
}

// ODDLPRICE and ODDLYIELD: the last period, from the last interest date (odd_date) to maturity, priced by
// simple interest over the quasi-coupon periods counted on from the last interest date.
std::variant<OddPeriod, CellError> odd_last(const OddSecurity& b, bool date1904) {
  const double last = b.odd_date;
  if (!(b.maturity > b.settlement && b.settlement > last)) return CellError::Num;
  const auto anchor = date_from_serial(last, date1904);
  if (!anchor) return CellError::Num;
  const Schedule schedule(*anchor, b.frequency, date1904);
  OddPeriod out;
  for (long long i = 1;; ++i) {
    const auto from = schedule.at(i - 1), to = schedule.at(i);
    if (!from || !to) return CellError::Num;
    const double length = normal_length(*from, *to, b.basis, b.frequency);
    const double end = std::min(*to, b.maturity);
    const auto counted = [&](double a, double z, double& sum) {
      if (z <= a) return true;
      if (uncertain_30_360(a, z, b.basis, date1904)) return false;
      sum += day_count(a, z, b.basis, date1904) / length;
      return true;
    };
    if (!counted(*from, end, out.interest) || !counted(*from, std::min(end, b.settlement), out.accrued) ||
        !counted(std::max(*from, b.settlement), end, out.after_settlement))
      return CellError::NotImplemented;
    if (*to >= b.maturity) break;
  }
  return out;
}

template <bool Yield>
Value fn_oddl(Evaluator& ev, Args args) {
  ODD_SECURITY_OR_RETURN(b, ev, args, 3);
  auto period = odd_last(b, ev.date1904());
  if (auto* e = std::get_if<CellError>(&period)) return *e;
  const OddPeriod& p = std::get<OddPeriod>(period);
  const double paid = b.redemption + b.coupon() * p.interest;
  if (!Yield) return finite_or_num(paid / (1 + p.after_settlement * b.x / b.frequency) - b.coupon() * p.accrued);
  if (b.x <= 0) return CellError::Num;
  const double cost = b.x + b.coupon() * p.accrued;
  return finite_or_num((paid - cost) / cost * b.frequency / p.after_settlement);
}

}  // namespace

void add_bond_functions(std::vector<FunctionCode>& t) {
  t.push_back({"COUPDAYBS", coupon_fact<0>});
  t.push_back({"COUPDAYS", coupon_fact<1>});
  t.push_back({"COUPDAYSNC", coupon_fact<2>});
  t.push_back({"COUPNCD", coupon_fact<3>});
  t.push_back({"COUPNUM", coupon_fact<4>});
  t.push_back({"COUPPCD", coupon_fact<5>});
  t.push_back({"PRICE", fn_price});
  t.push_back({"YIELD", fn_yield});
  t.push_back({"DURATION", fn_duration<false>});
  t.push_back({"MDURATION", fn_duration<true>});
  t.push_back({"ACCRINT", fn_accrint});
  t.push_back({"ACCRINTM", fn_accrintm});
  t.push_back({"DISC", discounted<0>});
  t.push_back({"INTRATE", discounted<1>});
  t.push_back({"RECEIVED", discounted<2>});
  t.push_back({"PRICEDISC", discounted<3>});
  t.push_back({"YIELDDISC", discounted<4>});
  t.push_back({"PRICEMAT", at_maturity<false>});
  t.push_back({"YIELDMAT", at_maturity<true>});
  t.push_back({"TBILLPRICE", treasury_bill<0>});
  t.push_back({"TBILLYIELD", treasury_bill<1>});
  t.push_back({"TBILLEQ", treasury_bill<2>});
  t.push_back({"ODDFPRICE", fn_oddfprice});
  t.push_back({"ODDFYIELD", fn_oddfyield});
  t.push_back({"ODDLPRICE", fn_oddl<false>});
  t.push_back({"ODDLYIELD", fn_oddl<true>});
}

}  // namespace formula
