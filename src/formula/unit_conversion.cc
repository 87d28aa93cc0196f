/*
 * Converts a number from one named unit to another for the spreadsheet function CONVERT. Each name
 * is looked up in a constant table, first as it stands and then as a prefix followed by a unit,
 * which yields a table entry and a scale. Both entries must measure the same quantity; the number
 * then goes through that quantity's base unit by multiplying and dividing by sizes. Temperatures
 * pass through kelvin instead, because their scales also differ in zero point. Unknown names and
 * mixed quantities give #N/A, while an uncertain prefix rule or size gives the not-implemented
 * error.
 */
#include "formula/unit_conversion.h"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// A conversion is allowed only within one quantity. The base unit of each is named in the table's
// section comments; mass uses the gram, so "kg" is reached through the prefix "k".
enum class Quantity {
  Mass,
  Length,
  Time,
  Pressure,
  Force,
  Energy,
  Power,
  Magnetism,
  Temperature,
  Volume,
  Area,
  Information,
  Speed
};

// How a unit takes a prefix: decimal prefixes ("k", "m" ...), also binary ones ("ki", "Mi" ...) for
// information, or none. `Unknown` marks units for which the imitated program's rule is not known here:
// a prefixed form of them is not worked out rather than guessed.
enum class Prefixes { None, Decimal, DecimalAndBinary, Unknown };

// The name is matched exactly, case included. Sizes matter only as ratios, so entries of one
// quantity must share the same base unit.
struct Unit {
  std::string_view name;
  Quantity quantity;
  double size;  // in the quantity's base unit; for temperatures the scale of a degree in kelvin
  Prefixes prefixes;
  // For "km3" the factor 1e3 applies three times, giving 1e9 cubic metres. Entries such as "ft3"
  // can leave this at 1 because they take no prefix.
  int power = 1;  // 2 for areas, 3 for volumes: a prefix applies that many times
};

// The table builds its areas and volumes from these lengths, so a change here carries through to
// them.
constexpr double inch = 0.0254, foot = 0.3048, yard = 0.9144, mile = 1609.344, nautical_mile = 1852;
// A pica_point is a seventy-second of an inch. "Pica" and "Picapt" both use it, while lower-case
// "pica" is inch / 6, twelve times as long.
constexpr double light_year = 9460730472580800.0, pica_point = inch / 72;
// horsepower is in watts; times 3600 seconds it gives the joules of "HPh".
constexpr double pound_force = 4.4482216152605, horsepower = 745.69987158227022;
constexpr double us_gallon = 3.785411784e-3;
// Units whose size in the imitated program is not known here for certain (published tables disagree):
// conversions with them are not worked out.
constexpr double not_known = 0;

// Short names that keep the rows of the table below readable.
constexpr auto D = Prefixes::Decimal;
constexpr auto N = Prefixes::None;
constexpr auto U = Prefixes::Unknown;

// Aliases are entries of their own with equal sizes, such as "l", "L" and "lt". Case tells units
// apart: "C" is a temperature, "c" an energy. A unit of size not_known is still listed, so that
// its name is recognised and leads to the not-implemented error rather than #N/A.
constexpr std::array units = std::to_array<Unit>({
    // mass, in grams
    {"g", Quantity::Mass, 1, D},
    {"sg", Quantity::Mass, 14593.902937206364, N},
    {"lbm", Quantity::Mass, 453.59237, N},
    {"u", Quantity::Mass, 1.66053886e-24, U},
    {"ozm", Quantity::Mass, 28.349523125, N},
    {"grain", Quantity::Mass, 0.06479891, N},
    {"cwt", Quantity::Mass, 45359.237, N},
    {"shweight", Quantity::Mass, 45359.237, N},
    {"uk_cwt", Quantity::Mass, 50802.34544, N},
    {"lcwt", Quantity::Mass, 50802.34544, N},
    {"hweight", Quantity::Mass, 50802.34544, N},
    {"stone", Quantity::Mass, 6350.29318, N},
    {"ton", Quantity::Mass, 907184.74, N},
    {"uk_ton", Quantity::Mass, 1016046.9088, N},
    {"LTON", Quantity::Mass, 1016046.9088, N},
    {"brton", Quantity::Mass, 1016046.9088, N},
    // length, in metres
    {"m", Quantity::Length, 1, D},
    {"mi", Quantity::Length, mile, N},
    {"Nmi", Quantity::Length, nautical_mile, N},
    {"in", Quantity::Length, inch, N},
    {"ft", Quantity::Length, foot, N},
    {"yd", Quantity::Length, yard, N},
    {"ang", Quantity::Length, 1e-10, U},
    {"ell", Quantity::Length, 1.143, N},
    {"ly", Quantity::Length, light_year, U},
    {"Pica", Quantity::Length, pica_point, N},
    {"Picapt", Quantity::Length, pica_point, N},
    {"pica", Quantity::Length, inch / 6, N},
    {"survey_mi", Quantity::Length, 6336000.0 / 3937.0, N},
    // time, in seconds
    {"yr", Quantity::Time, 31557600, U},
    {"day", Quantity::Time, 86400, U},
    {"d", Quantity::Time, 86400, U},
    {"hr", Quantity::Time, 3600, U},
    {"mn", Quantity::Time, 60, U},
    {"min", Quantity::Time, 60, U},
    {"sec", Quantity::Time, 1, D},
    {"s", Quantity::Time, 1, D},
    // pressure, in pascals
    {"Pa", Quantity::Pressure, 1, D},
    {"p", Quantity::Pressure, 1, D},
    {"atm", Quantity::Pressure, 101325, U},
    {"at", Quantity::Pressure, 101325, U},
    {"mmHg", Quantity::Pressure, not_known, U},
    {"psi", Quantity::Pressure, 6894.757293168361, N},
    {"Torr", Quantity::Pressure, 101325.0 / 760.0, N},
    // force, in newtons
    {"N", Quantity::Force, 1, D},
    {"dyn", Quantity::Force, 1e-5, U},
    {"dy", Quantity::Force, 1e-5, U},
    {"lbf", Quantity::Force, pound_force, N},
    {"pond", Quantity::Force, 9.80665e-3, U},
    // energy, in joules
    {"J", Quantity::Energy, 1, D},
    {"e", Quantity::Energy, 1e-7, U},
    {"c", Quantity::Energy, 4.184, U},
    {"cal", Quantity::Energy, 4.1868, U},
    {"eV", Quantity::Energy, 1.602176487e-19, U},
    {"ev", Quantity::Energy, 1.602176487e-19, U},
    {"HPh", Quantity::Energy, horsepower * 3600, N},
    {"hh", Quantity::Energy, horsepower * 3600, N},
    {"Wh", Quantity::Energy, 3600, U},
    {"wh", Quantity::Energy, 3600, U},
    {"flb", Quantity::Energy, not_known, N},
    {"BTU", Quantity::Energy, 1055.05585262, N},
    {"btu", Quantity::Energy, 1055.05585262, N},
    // power, in watts
    {"HP", Quantity::Power, horsepower, N},
    {"h", Quantity::Power, horsepower, N},
    {"PS", Quantity::Power, 735.49875, N},
    {"W", Quantity::Power, 1, D},
    {"w", Quantity::Power, 1, D},
    // magnetism, in teslas
    {"T", Quantity::Magnetism, 1, D},
    {"ga", Quantity::Magnetism, 1e-4, U},
    // temperature: the size of a degree in kelvin; the offsets are in to_kelvin
    {"C", Quantity::Temperature, 1, U},
    {"cel", Quantity::Temperature, 1, U},
    {"F", Quantity::Temperature, 5.0 / 9.0, U},
    {"fah", Quantity::Temperature, 5.0 / 9.0, U},
    {"K", Quantity::Temperature, 1, D},
    {"kel", Quantity::Temperature, 1, D},
    {"Rank", Quantity::Temperature, 5.0 / 9.0, U},
    {"Reau", Quantity::Temperature, 1.25, U},
    // volume, in cubic metres
    {"tsp", Quantity::Volume, us_gallon / 768, N},
    {"tspm", Quantity::Volume, 5e-6, N},
    {"tbs", Quantity::Volume, us_gallon / 256, N},
    {"oz", Quantity::Volume, us_gallon / 128, N},
    {"cup", Quantity::Volume, us_gallon / 16, N},
    {"pt", Quantity::Volume, us_gallon / 8, N},
    {"us_pt", Quantity::Volume, us_gallon / 8, N},
    {"uk_pt", Quantity::Volume, 4.54609e-3 / 8, N},
    {"qt", Quantity::Volume, us_gallon / 4, N},
    {"uk_qt", Quantity::Volume, 4.54609e-3 / 4, N},
    {"gal", Quantity::Volume, us_gallon, N},
    {"uk_gal", Quantity::Volume, 4.54609e-3, N},
    {"l", Quantity::Volume, 1e-3, D},
    {"L", Quantity::Volume, 1e-3, D},
    {"lt", Quantity::Volume, 1e-3, D},
    {"ang3", Quantity::Volume, 1e-30, U, 3},
    {"ang^3", Quantity::Volume, 1e-30, U, 3},
    {"barrel", Quantity::Volume, us_gallon * 42, N},
    {"bushel", Quantity::Volume, 0.03523907016688, N},
    {"ft3", Quantity::Volume, foot* foot* foot, N},
    {"ft^3", Quantity::Volume, foot* foot* foot, N},
    {"in3", Quantity::Volume, inch* inch* inch, N},
    {"in^3", Quantity::Volume, inch* inch* inch, N},
    {"ly3", Quantity::Volume, light_year* light_year* light_year, U, 3},
    {"ly^3", Quantity::Volume, light_year* light_year* light_year, U, 3},
    {"m3", Quantity::Volume, 1, D, 3},
    {"m^3", Quantity::Volume, 1, D, 3},
    {"mi3", Quantity::Volume, mile* mile* mile, N},
    {"mi^3", Quantity::Volume, mile* mile* mile, N},
    {"yd3", Quantity::Volume, yard* yard* yard, N},
    {"yd^3", Quantity::Volume, yard* yard* yard, N},
    {"Nmi3", Quantity::Volume, nautical_mile* nautical_mile* nautical_mile, N},
    {"Nmi^3", Quantity::Volume, nautical_mile* nautical_mile* nautical_mile, N},
    {"Pica3", Quantity::Volume, pica_point* pica_point* pica_point, N},
    {"Pica^3", Quantity::Volume, pica_point* pica_point* pica_point, N},
    {"Picapt3", Quantity::Volume, pica_point* pica_point* pica_point, N},
    {"Picapt^3", Quantity::Volume, pica_point* pica_point* pica_point, N},
    {"GRT", Quantity::Volume, 2.8316846592, N},
    {"regton", Quantity::Volume, 2.8316846592, N},
    {"MTON", Quantity::Volume, 1.13267386368, N},
    // area, in square metres
    {"uk_acre", Quantity::Area, 4046.8564224, N},
    {"us_acre", Quantity::Area, 4046.8726098742513, N},
    {"ang2", Quantity::Area, 1e-20, U, 2},
    {"ang^2", Quantity::Area, 1e-20, U, 2},
    {"ar", Quantity::Area, 100, U},
    {"ft2", Quantity::Area, foot* foot, N},
    {"ft^2", Quantity::Area, foot* foot, N},
    {"ha", Quantity::Area, 10000, N},
    {"in2", Quantity::Area, inch* inch, N},
    {"in^2", Quantity::Area, inch* inch, N},
    {"ly2", Quantity::Area, light_year* light_year, U, 2},
    {"ly^2", Quantity::Area, light_year* light_year, U, 2},
    {"m2", Quantity::Area, 1, D, 2},
    {"m^2", Quantity::Area, 1, D, 2},
    {"Morgen", Quantity::Area, 2500, N},
    {"mi2", Quantity::Area, mile* mile, N},
    {"mi^2", Quantity::Area, mile* mile, N},
    {"Nmi2", Quantity::Area, nautical_mile* nautical_mile, N},
    {"Nmi^2", Quantity::Area, nautical_mile* nautical_mile, N},
    {"Pica2", Quantity::Area, pica_point* pica_point, N},
    {"Pica^2", Quantity::Area, pica_point* pica_point, N},
    {"Picapt2", Quantity::Area, pica_point* pica_point, N},
    {"Picapt^2", Quantity::Area, pica_point* pica_point, N},
    {"yd2", Quantity::Area, yard* yard, N},
    {"yd^2", Quantity::Area, yard* yard, N},
    // information, in bits
    {"bit", Quantity::Information, 1, Prefixes::DecimalAndBinary},
    {"byte", Quantity::Information, 8, Prefixes::DecimalAndBinary},
    // speed, in metres per second
    {"admkn", Quantity::Speed, not_known, N},
    {"kn", Quantity::Speed, nautical_mile / 3600, N},
    {"m/h", Quantity::Speed, 1.0 / 3600, D},
    {"m/hr", Quantity::Speed, 1.0 / 3600, D},
    {"m/s", Quantity::Speed, 1, D},
    {"m/sec", Quantity::Speed, 1, D},
    {"mph", Quantity::Speed, mile / 3600, N},
});

// The binary flag keeps factors of 1024 away from units that take decimal prefixes only: "kibit"
// is valid, "kim" is not.
struct Prefix {
  std::string_view name;
  double factor;
  bool binary;
};

// resolve_unit tries these from top to bottom and takes the first usable reading. Overlapping
// prefixes are told apart by what is left: in "dam", "da" leaves "m" and gives 10, while "d" would
// leave "am", which is no unit.
constexpr std::array prefixes = std::to_array<Prefix>({
    {"Y", 1e24, false},
    {"Z", 1e21, false},
    {"E", 1e18, false},
    {"P", 1e15, false},
    {"T", 1e12, false},
    {"G", 1e9, false},
    {"M", 1e6, false},
    {"k", 1e3, false},
    {"h", 1e2, false},
    {"da", 1e1, false},
    {"d", 1e-1, false},
    {"c", 1e-2, false},
    {"m", 1e-3, false},
    {"u", 1e-6, false},
    {"n", 1e-9, false},
    {"p", 1e-12, false},
    {"f", 1e-15, false},
    {"a", 1e-18, false},
    {"z", 1e-21, false},
    {"y", 1e-24, false},
    {"ki", 1024.0, true},
    {"Mi", 1048576.0, true},
    {"Gi", 1073741824.0, true},
    {"Ti", 1099511627776.0, true},
    {"Pi", 1125899906842624.0, true},
    {"Ei", 1152921504606846976.0, true},
    {"Zi", 1180591620717411303424.0, true},
    {"Yi", 1208925819614629174706176.0, true},
});

// The returned pointer refers to the constant table, so it stays valid for the whole run. Null
// means that no entry has exactly this name.
const Unit* find_unit(std::string_view name) {
  for (const auto& u : units)
    if (u.name == name) return &u;
  return nullptr;
}

// The unit's size times this scale is the size of the prefixed unit: "km" resolves to the entry
// "m" with scale 1000.
struct Resolved {
  const Unit* unit;
  double scale;  // the prefix's factor, raised to the unit's power
};

// A unit name, possibly with a prefix; an exact name wins over a prefixed reading ("mi" is the mile).
// None for a name that is no unit; the not-implemented error for a prefix whose use is not known here.
std::variant<Resolved, CellError, std::monostate> resolve_unit(std::string_view name) {
  // An exact match needs no scale and ignores the entry's prefix rule, so "cal" works although
  // "kcal" does not.
  if (const Unit* u = find_unit(name)) return Resolved{u, 1};
  bool unknown_rule = false;
  for (const auto& p : prefixes) {
    // A name equal to the prefix alone is passed over, since nothing would be left to look up as a
    // unit.
    if (!name.starts_with(p.name) || name.size() == p.name.size()) continue;
    const Unit* u = find_unit(name.substr(p.name.size()));
    if (!u) continue;
    // The doubt is only noted here, because a later prefix may still give a reading that is
    // allowed. It decides the outcome only if the loop ends without one.
    if (u->prefixes == Prefixes::Unknown) {
      unknown_rule = true;
      continue;
    }
    // "kft" is refused because "ft" takes no prefix, and "kim" because a binary prefix needs
    // DecimalAndBinary.
    if (u->prefixes == Prefixes::None || (p.binary && u->prefixes != Prefixes::DecimalAndBinary)) continue;
    // For "cm2" the prefix "c" is squared: 0.01 to the power 2 gives 1e-4 square metres.
    return Resolved{u, std::pow(p.factor, u->power)};
  }
  // "kcal" ends here: the unit exists but its prefix rule is unknown, which must stay distinct
  // from a name that means nothing.
  if (unknown_rule) return CellError::NotImplemented;
  return std::monostate{};
}

// Works by unit name, not by the table's size. A new temperature unit therefore needs a branch
// here and in from_kelvin, or it would be treated as kelvin.
double to_kelvin(std::string_view name, double v) {
  if (name == "C" || name == "cel") return v + 273.15;
  // 212 gives 180 * 5 / 9 + 273.15 = 373.15, the same kelvin value as 100 in "C" or 80 in "Reau".
  if (name == "F" || name == "fah") return (v - 32) * 5.0 / 9.0 + 273.15;
  if (name == "Rank") return v * 5.0 / 9.0;
  if (name == "Reau") return v * 1.25 + 273.15;
  // What remains is "K" and "kel", which are already in kelvin.
  return v;
}

// The inverse of to_kelvin, branch by branch; the two must be changed together or a round trip
// would no longer return the starting value.
double from_kelvin(std::string_view name, double k) {
  if (name == "C" || name == "cel") return k - 273.15;
  if (name == "F" || name == "fah") return (k - 273.15) * 9.0 / 5.0 + 32;
  if (name == "Rank") return k * 9.0 / 5.0;
  if (name == "Reau") return (k - 273.15) / 1.25;
  return k;
}

// Reads args[0] to args[2] without checking the count, so it relies on being called with three
// arguments. Errors in the arguments are returned in their order: number, source unit, target
// unit.
Value fn_convert(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(number, ev, args[0]);
  auto from_name = text_arg(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&from_name)) return *e;
  auto to_name = text_arg(ev, args[2]);
  if (auto* e = std::get_if<CellError>(&to_name)) return *e;
  const auto from_r = resolve_unit(std::get<std::string>(from_name));
  const auto to_r = resolve_unit(std::get<std::string>(to_name));
  // These checks come before the one for unknown names, so an uncertain prefix on either side
  // outranks a meaningless name on the other: "kcal" to "xyz" gives not implemented, not #N/A.
  if (auto* e = std::get_if<CellError>(&from_r)) return *e;
  if (auto* e = std::get_if<CellError>(&to_r)) return *e;
  if (std::holds_alternative<std::monostate>(from_r) || std::holds_alternative<std::monostate>(to_r))
    return CellError::NA;
  const Resolved from = std::get<Resolved>(from_r), to = std::get<Resolved>(to_r);
  // Compared before the sizes, so "mmHg" to "m" is #N/A even though the size of "mmHg" is not
  // known.
  if (from.unit->quantity != to.unit->quantity) return CellError::NA;
  // not_known is zero, so going on would give 0 or divide by zero. This also stops a conversion of
  // such a unit to itself.
  if (from.unit->size == not_known || to.unit->size == not_known) return CellError::NotImplemented;
  if (from.unit->quantity == Quantity::Temperature) {
    // A prefix scales the temperature on its own scale (a millikelvin is a thousandth of a kelvin).
    const double kelvin = to_kelvin(from.unit->name, number * from.scale);
    // The target's prefix is divided out last, after the offset: 1 "K" to "mK" is 1 / 0.001 =
    // 1000.
    return finite_or_num(from_kelvin(to.unit->name, kelvin) / to.scale);
  }
  // 1 "km" to "mi" is 1 * (1 * 1000) / (1609.344 * 1), about 0.6214.
  return finite_or_num(number * (from.unit->size * from.scale) / (to.unit->size * to.scale));
}

}  // namespace

// Appends to the caller's table, leaving the entries already there in place.
void add_unit_conversion_functions(std::vector<FunctionCode>& t) { t.push_back({"CONVERT", fn_convert}); }

}  // namespace formula
