/*
 * Implements the spreadsheet lookup and reference functions and adds them by name to a function
 * table. The searching functions reduce their first argument to a scalar key and turn the searched
 * argument into a Vector over sheet cells or an array. find_exact, find_sorted or x_position then
 * give a zero-based position, which becomes a one-based number, a value or a slice of the results.
 * Functions such as INDEX and OFFSET compute corners and return an Area, so an enclosing function
 * can still use the result as a range. Failures travel as CellError, inside a variant or as the
 * returned Value.
 */
#include "formula/lookup_functions.h"

#include <algorithm>
#include <cmath>

#include "formula/criteria.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// A row or column to search: part of an area or of an array.
struct Vector {
  bool from_area = false;
  Area area;       // a one-row or one-column area
  ArrayPtr array;  // or an array and which of its rows/columns
  bool vertical = true;
  // Zero-based column (vertical) or row of the array. It stays 0 for an area, whose own corners
  // already fix the line.
  std::int32_t line = 0;
  // For an area this counts only as far as the used part of the sheet, so it can be less than the
  // range written in the formula.
  std::int32_t length = 0;

  // i is zero-based and not checked against length. Callers keep it within an array; for an area a
  // larger i simply reads further along the sheet.
  Value get(Evaluator& ev, std::int32_t i) const {
    if (from_area)
      return vertical ? ev.cell_value(area.sheet, area.top + i, area.left)
                      : ev.cell_value(area.sheet, area.top, area.left + i);
    return vertical ? array->at(i, line) : array->at(line, i);
  }
};

// Column `index` (vertical) or row `index` of a table given as an area or array.
std::variant<Vector, CellError> line_of(Evaluator& ev, const Value& table, bool vertical, std::int32_t index) {
  Vector v;
  v.vertical = vertical;
  if (is_area(table)) {
    Area a = std::get<Area>(table);
    // The index is checked against the table as written, before it is cut to the used part, so a
    // column that belongs to the table but holds nothing is not #REF!.
    if (index < 0 || index >= (vertical ? a.cols() : a.rows())) return CellError::Ref;
    // Searching stops at the used part of the sheet; whole columns cost only what they hold.
    const Area used = ev.used_part(a);
    v.from_area = true;
    // Only the far end is cut back. The near end stays where the table starts, so position 0 is
    // still the table's first row or column.
    if (vertical) v.area = Area{a.sheet, a.top, a.left + index, used.bottom, a.left + index};
    else
      v.area = Area{a.sheet, a.top + index, a.left, a.top + index, used.right};
    v.length = vertical ? v.area.rows() : v.area.cols();
    return v;
  }
  if (is_error(table)) return std::get<CellError>(table);
  // A lone value is wrapped as a 1 by 1 array and searched like a list of one item.
  v.array = is_array(table) ? std::get<ArrayPtr>(table) : make_array(1, 1, {table});
  if (index < 0 || index >= (vertical ? v.array->cols : v.array->rows)) return CellError::Ref;
  v.line = index;
  v.length = vertical ? v.array->rows : v.array->cols;
  return v;
}

// A one-dimensional argument (MATCH, XLOOKUP): its orientation follows its shape.
std::variant<Vector, CellError> vector_of(Evaluator& ev, const Value& arg) {
  std::int32_t rows = 1, cols = 1;
  if (is_area(arg)) rows = std::get<Area>(arg).rows(), cols = std::get<Area>(arg).cols();
  else if (is_array(arg))
    rows = std::get<ArrayPtr>(arg)->rows, cols = std::get<ArrayPtr>(arg)->cols;
  // A block such as 2 by 3 has no single direction to search, so it is refused.
  if (rows > 1 && cols > 1) return CellError::NA;
  // One column, a single cell or a lone value included, is searched downwards; what else gets here
  // is a single row.
  return line_of(ev, arg, cols == 1, 0);
}

// Compares which alternative the two values hold, so the number 1 matches neither the text "1" nor
// TRUE.
bool same_type(const Value& a, const Value& b) { return a.index() == b.index(); }

// The tilde counts too: it is the escape character of such patterns, so a key containing it has to
// go through the pattern matcher.
bool has_wildcards(const Value& key) {
  return is_text(key) && std::get<std::string>(key).find_first_of("*?~") != std::string::npos;
}

// Exact match, first or last; text compares without regard to case, wildcards where allowed.
std::optional<std::int32_t> find_exact(Evaluator& ev, const Vector& vec, const Value& key, bool wildcards,
                                       bool from_end = false) {
  if (is_blank(key)) return std::nullopt;  // an empty lookup value matches nothing, empty cells included
  const bool pattern = wildcards && has_wildcards(key);
  const std::string folded = is_text(key) ? fold_case(std::get<std::string>(key)) : std::string();
  // A pattern is tried on text values only. Otherwise the types must agree first, which is what
  // allows the text to be taken out of v on the next step. The key was folded once beforehand
  // because this runs for each value looked at.
  auto accept = [&](const Value& v) {
    if (pattern) return is_text(v) && wildcard_match(folded, fold_case(std::get<std::string>(v)));
    if (!same_type(v, key)) return false;
    if (is_text(v)) return fold_case(std::get<std::string>(v)) == folded;
    return compare_values(v, key) == 0;
  };
  // Long columns or rows are indexed once; short ones are cheaper to scan.
  constexpr std::int32_t index_from_length = 32;
  // An array, a search from the end or a wildcard pattern rules the index out. For the rest, an
  // area of 31 cells is scanned and one of 32 goes to the index.
  if (vec.from_area && !from_end && !pattern && vec.length >= index_from_length)
    return ev.indexed_position(vec.area, key);
  if (vec.from_area && !from_end) {
    // The hit is a sheet row and column, so the area's corner is subtracted to get a position: row
    // 7 in an area starting at row 5 is position 2.
    auto hit = ev.find_cell(vec.area, accept);
    if (!hit) return std::nullopt;
    return vec.vertical ? hit->first - vec.area.top : hit->second - vec.area.left;
  }
  // Arrays, and areas searched from the end, are walked here. With from_end and length 5 the first
  // item looked at is 4, so the first hit is the last match.
  for (std::int32_t k = 0; k < vec.length; ++k) {
    const std::int32_t i = from_end ? vec.length - 1 - k : k;
    const Value v = vec.get(ev, i);
    if (!is_blank(v) && accept(v)) return i;
  }
  return std::nullopt;
}

// Binary search in a sorted vector: the last position whose value is <= key (ascending) or >= key
// (descending), among values of the key's type. Values of other types, errors and empty cells are
// passed over as if absent, which is what makes LOOKUP(2,1/(condition),results) find the last match.
std::optional<std::int32_t> find_sorted(Evaluator& ev, const Vector& vec, const Value& key, bool descending) {
  if (is_blank(key)) return std::nullopt;
  std::int32_t lo = 0, hi = vec.length - 1;
  std::optional<std::int32_t> found;
  // What remains to be searched lies in lo..hi, and found holds the best position so far. For 10,
  // 20, 30, 40 and key 25: mid 1 holds 20, so found is 1 and lo 2; mid 2 holds 30, so hi becomes 1
  // and the loop ends with position 1.
  while (lo <= hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    // at slides right from mid to the first value of the key's type, but not past hi. If none
    // turns up, mid..hi holds nothing comparable and only the part left of mid remains.
    std::int32_t at = mid;
    Value v = vec.get(ev, at);
    while (!same_type(v, key) && at < hi) v = vec.get(ev, ++at);
    if (!same_type(v, key)) {
      hi = mid - 1;
      continue;
    }
    int c = compare_values(v, key);
    // Flipping the sign lets descending data share the steps below.
    if (descending) c = -c;
    if (c <= 0) {
      found = at;
      // Equal values move lo to the right as well, so the last of a run is found: in 1, 2, 2, 3
      // the key 2 gives position 2.
      lo = at + 1;
    } else {
      // hi drops below mid, not just below at, because the values from mid up to at are already
      // known to be of another type.
      hi = mid - 1;
    }
  }
  return found;
}

// The result may itself be an error, which the callers return before they search.
Value lookup_key(Evaluator& ev, const Value& arg) { return ev.scalar(arg); }

// One body for VLOOKUP (Vertical, keys in the first column) and HLOOKUP (keys in the first row).
// It lays two parallel lines over the same table, one of keys and one of results, finds a position
// in the first and reads the second there. Both lines start at the same edge, so positions agree.
template <bool Vertical>
Value table_lookup(Evaluator& ev, Args args) {
  const Value key = lookup_key(ev, args[0]);
  if (is_error(key)) return key;
  NUMBER_OR_RETURN(index0, ev, args[2]);
  const std::int32_t index = static_cast<std::int32_t>(std::trunc(index0));
  // Without a fourth argument the match is approximate: find_sorted gives the last key not above
  // the lookup value and relies on ascending keys.
  bool approximate = true;
  if (args.size() > 3 && !is_blank(args[3])) {
    auto b = bool_arg(ev, args[3]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    approximate = std::get<bool>(b);
  }
  // An index below 1 is #VALUE!, while one beyond the table comes back from line_of as #REF!.
  if (index < 1) return CellError::Value;
  auto keys = line_of(ev, args[1], Vertical, 0);
  if (auto* e = std::get_if<CellError>(&keys)) return *e;
  auto results = line_of(ev, args[1], Vertical, index - 1);
  if (auto* e = std::get_if<CellError>(&results)) return *e;
  const auto pos = approximate ? find_sorted(ev, std::get<Vector>(keys), key, false)
                               : find_exact(ev, std::get<Vector>(keys), key, true);
  if (!pos) return CellError::NA;
  return std::get<Vector>(results).get(ev, *pos);
}

// Beyond zero only the sign of the third argument counts: 0 is an exact match with wildcards, a
// positive number searches ascending data and a negative one descending data. Left out, it is 1.
Value fn_match(Evaluator& ev, Args args) {
  const Value key = lookup_key(ev, args[0]);
  if (is_error(key)) return key;
  double type = 1;
  if (args.size() > 2 && !is_blank(args[2])) {
    // The macro declares t inside this block, so the number has to be copied out to type before
    // the block ends. The other optional arguments are handled the same way.
    NUMBER_OR_RETURN(t, ev, args[2]);
    type = t;
  }
  auto vec = vector_of(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&vec)) return *e;
  std::optional<std::int32_t> pos;
  if (type == 0) pos = find_exact(ev, std::get<Vector>(vec), key, true);
  else
    pos = find_sorted(ev, std::get<Vector>(vec), key, type < 0);
  if (!pos) return CellError::NA;
  return static_cast<double>(*pos + 1);
}

// XMATCH/XLOOKUP positions: exact, exact or next smaller (-1), exact or next larger (1), wildcards (2);
// searching from the first (1) or last (-1) item, or by halves in ascending (2) or descending (-2) data.
struct Position {
  std::optional<std::int32_t> index;  // none: not found
  // Set only for a match or search mode outside the accepted values; index is then empty too, so
  // callers must look at error first.
  std::optional<CellError> error;
};

Position x_position(Evaluator& ev, const Vector& vec, const Value& key, double match_mode, double search_mode) {
  if (match_mode != 0 && match_mode != -1 && match_mode != 1 && match_mode != 2) return {{}, CellError::Value};
  if (search_mode != 1 && search_mode != -1 && search_mode != 2 && search_mode != -2) return {{}, CellError::Value};
  if (is_blank(key)) return {};
  if (search_mode == 2 || search_mode == -2) {
    const bool descending = search_mode == -2;
    auto pos = find_sorted(ev, vec, key, descending);
    // find_sorted may land beside the key, so equality is tested separately: in 10, 20, 30 the key
    // 25 gives position 1, whose 20 is not equal, and the result is not found.
    if (match_mode == 0 || match_mode == 2) {
      if (pos && compare_values(vec.get(ev, *pos), key) == 0) return {pos, {}};
      return {};
    }
    if (pos && compare_values(vec.get(ev, *pos), key) == 0) return {pos, {}};
    // Ascending data: pos is the next smaller; the next larger follows it.
    const bool want_smaller = (match_mode == -1) != descending;
    // On descending data pos is the next larger instead, so the sides swap. In 30, 20, 10 with key
    // 25, pos is 0: mode 1 returns it, and mode -1 goes on to position 1, the 20.
    if (want_smaller) return {pos, {}};
    // Without a pos no value lies on the key's near side, so the neighbour to try is the first
    // item. A neighbour past the end or of another type counts as not found.
    const std::int32_t next = pos ? *pos + 1 : 0;
    if (next < vec.length && same_type(vec.get(ev, next), key)) return {next, {}};
    return {};
  }
  const bool from_end = search_mode == -1;
  if (match_mode == 0 || match_mode == 2) return {find_exact(ev, vec, key, match_mode == 2, from_end), {}};
  // An equal value wins wherever it stands, so it is looked for before any nearest neighbour.
  if (auto exact = find_exact(ev, vec, key, false, from_end)) return {exact, {}};
  // This data need not be sorted, so the whole vector is scanned. With mode -1 and key 25 in 10,
  // 30, 20, the 10 becomes best, 30 lies on the wrong side and 20 then replaces 10.
  std::optional<std::int32_t> best;
  Value best_value;
  for (std::int32_t k = 0; k < vec.length; ++k) {
    const std::int32_t i = from_end ? vec.length - 1 - k : k;
    const Value v = vec.get(ev, i);
    if (!same_type(v, key)) continue;
    const int c = compare_values(v, key);
    if ((match_mode == -1 && c < 0) || (match_mode == 1 && c > 0)) {
      // The comparison is strict, so of several equally near items the first one met stays: the
      // last in the vector when searching from the end.
      if (!best || (match_mode == -1 ? compare_values(v, best_value) > 0 : compare_values(v, best_value) < 0)) {
        best = i;
        best_value = v;
      }
    }
  }
  return {best, {}};
}

Value fn_xmatch(Evaluator& ev, Args args) {
  const Value key = lookup_key(ev, args[0]);
  if (is_error(key)) return key;
  double match_mode = 0, search_mode = 1;
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(m, ev, args[2]);
    match_mode = m;
  }
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(s, ev, args[3]);
    search_mode = s;
  }
  auto vec = vector_of(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&vec)) return *e;
  const auto pos = x_position(ev, std::get<Vector>(vec), key, match_mode, search_mode);
  // Tested before index, because a bad mode also leaves index empty and would otherwise turn into
  // #N/A.
  if (pos.error) return *pos.error;
  if (!pos.index) return CellError::NA;
  return static_cast<double>(*pos.index + 1);
}

// Item i of a result range or array along the searched direction: a cell, or a whole row/column.
Value pick(Evaluator& ev, const Value& results, bool vertical, std::int32_t i) {
  // An area stays a reference: for results B2:D10, a vertical search and i = 3 this gives B5:D5.
  // The results may be shorter than the searched vector, hence the #REF! checks here and below.
  if (is_area(results)) {
    const Area& a = std::get<Area>(results);
    if (vertical) {
      if (i >= a.rows()) return CellError::Ref;
      return Area{a.sheet, a.top + i, a.left, a.top + i, a.right};
    }
    if (i >= a.cols()) return CellError::Ref;
    return Area{a.sheet, a.top, a.left + i, a.bottom, a.left + i};
  }
  ArrayPtr arr = grid_arg(ev, results);
  std::vector<Value> out;
  if (vertical) {
    if (i >= arr->rows) return CellError::Ref;
    for (std::int32_t c = 0; c < arr->cols; ++c) out.push_back(arr->at(i, c));
    // A line of one item is returned as the plain value, not as a 1 by 1 array.
    return out.size() == 1 ? out.front() : Value(make_array(1, arr->cols, std::move(out)));
  }
  if (i >= arr->cols) return CellError::Ref;
  for (std::int32_t r = 0; r < arr->rows; ++r) out.push_back(arr->at(r, i));
  return out.size() == 1 ? out.front() : Value(make_array(arr->rows, 1, std::move(out)));
}

Value fn_xlookup(Evaluator& ev, Args args) {
  const Value key = lookup_key(ev, args[0]);
  if (is_error(key)) return key;
  double match_mode = 0, search_mode = 1;
  if (args.size() > 4 && !is_blank(args[4])) {
    NUMBER_OR_RETURN(m, ev, args[4]);
    match_mode = m;
  }
  if (args.size() > 5 && !is_blank(args[5])) {
    NUMBER_OR_RETURN(s, ev, args[5]);
    search_mode = s;
  }
  auto vec = vector_of(ev, args[1]);
  // vector_of reports a two-dimensional lookup range as #N/A, which MATCH and XMATCH pass on;
  // XLOOKUP gives #VALUE! for it.
  if (auto* e = std::get_if<CellError>(&vec))
    return std::get<CellError>(vec) == CellError::NA ? Value(CellError::Value) : Value(*e);
  const Vector& v = std::get<Vector>(vec);
  const auto pos = x_position(ev, v, key, match_mode, search_mode);
  if (pos.error) return *pos.error;
  if (!pos.index) {
    // The fallback is handed back as it was passed in, so a range given there stays a range.
    if (args.size() > 3 && !is_blank(args[3])) return args[3];
    return CellError::NA;
  }
  // The direction comes from the lookup vector, not from the shape of the results: a vertical
  // search picks a row of them.
  return pick(ev, args[2], v.vertical, *pos.index);
}

Value fn_lookup(Evaluator& ev, Args args) {
  const Value key = lookup_key(ev, args[0]);
  if (is_error(key)) return key;
  std::int32_t rows = 1, cols = 1;
  if (is_area(args[1])) rows = std::get<Area>(args[1]).rows(), cols = std::get<Area>(args[1]).cols();
  else if (is_array(args[1]))
    rows = std::get<ArrayPtr>(args[1])->rows, cols = std::get<ArrayPtr>(args[1])->cols;
  // The search runs along the longer side: 5 rows by 3 columns uses the first column, 3 by 5 the
  // first row. A square is searched down its first column.
  const bool vertical = rows >= cols;
  auto keys = line_of(ev, args[1], vertical, 0);
  if (auto* e = std::get_if<CellError>(&keys)) return *e;
  const auto pos = find_sorted(ev, std::get<Vector>(keys), key, false);
  if (!pos) return CellError::NA;
  if (args.size() > 2) {
    auto results = vector_of(ev, args[2]);
    if (auto* e = std::get_if<CellError>(&results)) return *e;
    // An array has nothing beyond its end, so a position there is #N/A. An area may be shorter
    // than the keys or cut to the used part, and is read on from its corner instead.
    if (*pos >= std::get<Vector>(results).length && !std::get<Vector>(results).from_area) return CellError::NA;
    const Vector& r = std::get<Vector>(results);
    if (r.from_area) {
      return r.vertical ? ev.cell_value(r.area.sheet, r.area.top + *pos, r.area.left)
                        : ev.cell_value(r.area.sheet, r.area.top, r.area.left + *pos);
    }
    return r.get(ev, *pos);
  }
  // Without a result vector the answer comes from the last column or row of the searched range; a
  // single column serves as keys and results at once.
  auto results = line_of(ev, args[1], vertical, (vertical ? cols : rows) - 1);
  if (auto* e = std::get_if<CellError>(&results)) return *e;
  return std::get<Vector>(results).get(ev, *pos);
}

Value fn_areas(Evaluator&, Args args) {
  if (is_error(args[0])) return args[0];
  if (is_area(args[0])) return 1.0;
  if (is_area_list(args[0])) return static_cast<double>(std::get<AreaListPtr>(args[0])->areas.size());
  return CellError::Value;
}

// E1#: the range that the array formula anchored at E1 fills. A formula elsewhere fills no range (#REF!);
// one whose array the engine does not place, or whose array no longer has the size the file gave it, is
// not worked out.
Value fn_anchorarray(Evaluator& ev, Args args) {
  if (is_error(args[0])) return args[0];
  if (!is_area(args[0]) || !std::get<Area>(args[0]).single_cell()) return CellError::Value;
  const Area& at = std::get<Area>(args[0]);
  const Cell* cell = ev.workbook().sheets[at.sheet].find(at.top, at.left);
  if (!cell || !cell->formula) return CellError::Ref;
  if (!cell->formula->is_array) return CellError::NotImplemented;
  // The anchor is evaluated only to learn whether its array could be worked out; what is returned
  // is the area, not this value.
  const Value anchor = ev.cell_value(at.sheet, at.top, at.left);
  if (ev.abandoned()) return CellError::Error;
  // Any other error in the first element, #DIV/0! for instance, does not prevent the range from
  // being returned.
  if (is_error(anchor) && std::get<CellError>(anchor) == CellError::NotImplemented) return anchor;
  return cell->formula->array_area;
}

Value fn_index(Evaluator& ev, Args args) {
  Value source = args[0];
  if (is_error(source)) return source;
  // Of several areas, the fourth argument picks one (the first by default).
  double area_number = 1;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(n, ev, args[3]);
    area_number = std::trunc(n);
  }
  const size_t areas = is_area_list(source) ? std::get<AreaListPtr>(source)->areas.size() : 1;
  // The number was truncated above, so 1.9 picks the first area. A source that is not a list
  // counts as one area.
  if (area_number < 1 || area_number > static_cast<double>(areas)) return CellError::Ref;
  if (is_area_list(source)) source = std::get<AreaListPtr>(source)->areas[static_cast<size_t>(area_number) - 1];
  double row = 0, col = 0;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(r, ev, args[1]);
    row = std::trunc(r);
  }
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(c, ev, args[2]);
    col = std::trunc(c);
  }
  if (row < 0 || col < 0) return CellError::Value;
  std::int32_t rows, cols;
  if (is_area(source)) rows = std::get<Area>(source).rows(), cols = std::get<Area>(source).cols();
  else {
    ArrayPtr a = grid_arg(ev, source);
    rows = a->rows, cols = a->cols;
  }
  // A single row or column takes one index along its length.
  if (args.size() == 2 && rows == 1 && cols > 1) std::swap(row, col);
  if (row > rows || col > cols) return CellError::Ref;
  // INDEX(A1:D1,3) reaches this with row 0 and column 3 after the swap, and the row becomes 1. For
  // an array source that yields the element itself rather than a 1 by 1 array. The next line does
  // the same for a single column.
  if (rows == 1 && row == 0 && col > 0) row = 1;
  if (cols == 1 && col == 0 && row > 0) col = 1;
  const auto r = static_cast<std::int32_t>(row), c = static_cast<std::int32_t>(col);
  if (is_area(source)) {
    const Area& a = std::get<Area>(source);
    // A zero row or column stands for the full extent: INDEX(B2:D9,0,2) gives C2:C9.
    const std::int32_t top = r ? a.top + r - 1 : a.top, bottom = r ? a.top + r - 1 : a.bottom;
    const std::int32_t left = c ? a.left + c - 1 : a.left, right = c ? a.left + c - 1 : a.right;
    return Area{a.sheet, top, left, bottom, right};
  }
  ArrayPtr a = grid_arg(ev, source);
  if (r && c) return a->at(r - 1, c - 1);
  std::vector<Value> out;
  if (r) {
    for (std::int32_t k = 0; k < a->cols; ++k) out.push_back(a->at(r - 1, k));
    return make_array(1, a->cols, std::move(out));
  }
  if (c) {
    for (std::int32_t k = 0; k < a->rows; ++k) out.push_back(a->at(k, c - 1));
    return make_array(a->rows, 1, std::move(out));
  }
  return a;
}

Value fn_offset(Evaluator& ev, Args args) {
  if (is_error(args[0])) return args[0];
  if (!is_area(args[0])) return CellError::Value;
  const Area& base = std::get<Area>(args[0]);
  NUMBER_OR_RETURN(dr, ev, args[1]);
  NUMBER_OR_RETURN(dc, ev, args[2]);
  double height = base.rows(), width = base.cols();
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(h, ev, args[3]);
    height = std::trunc(h);
  }
  if (args.size() > 4 && !is_blank(args[4])) {
    NUMBER_OR_RETURN(w, ev, args[4]);
    width = std::trunc(w);
  }
  if (height == 0 || width == 0) return CellError::Ref;
  // The corners stay doubles until the limits have been checked, so a huge offset ends as #REF!
  // instead of overflowing a 32-bit integer. With top 5 and height -3, t is 3 and b is 5.
  const double top = base.top + std::trunc(dr), left = base.left + std::trunc(dc);
  // A negative height or width extends up or left from the moved corner.
  const double t = height < 0 ? top + height + 1 : top, b = height < 0 ? top : top + height - 1;
  const double l = width < 0 ? left + width + 1 : left, r = width < 0 ? left : left + width - 1;
  // Height and width are nonzero whole numbers, so t <= b and l <= r, and testing one end of each
  // pair against each limit is enough.
  if (t < 1 || l < 1 || b > max_rows || r > max_cols) return CellError::Ref;
  return Area{base.sheet, static_cast<std::int32_t>(t), static_cast<std::int32_t>(l), static_cast<std::int32_t>(b),
              static_cast<std::int32_t>(r)};
}

Value fn_indirect(Evaluator& ev, Args args) {
  auto text = text_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&text)) return *e;
  bool a1 = true;
  if (args.size() > 1 && !is_blank(args[1])) {
    auto b = bool_arg(ev, args[1]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    a1 = std::get<bool>(b);
  }
  auto area = ev.area_from_text(std::get<std::string>(text), a1);
  if (auto* e = std::get_if<CellError>(&area)) return *e;
  // The reference itself is returned, not the cells' values, so SUM(INDIRECT(...)) gets a range.
  return std::get<Area>(area);
}

template <bool Row>
Value fn_row_column(Evaluator& ev, Args args) {
  // Without an argument the position is that of the cell being computed.
  if (args.empty() || is_blank(args[0])) return static_cast<double>(Row ? ev.current().row : ev.current().col);
  if (is_error(args[0])) return args[0];
  if (!is_area(args[0])) return CellError::Value;
  const Area& a = std::get<Area>(args[0]);
  const std::int32_t count = Row ? a.rows() : a.cols();
  // Outside array mode only the first row or column is reported. In array mode ROW(A3:A5) gives 3,
  // 4, 5 as a column, and COLUMN lays its numbers out as a row.
  if (count == 1 || !ev.array_mode()) return static_cast<double>(Row ? a.top : a.left);
  std::vector<Value> out;
  for (std::int32_t i = 0; i < count; ++i) out.push_back(static_cast<double>((Row ? a.top : a.left) + i));
  return make_array(Row ? count : 1, Row ? 1 : count, std::move(out));
}

// Only the shape is read, so no cell of the range is evaluated; a plain value counts as 1 by 1.
template <bool Rows>
Value fn_rows_columns(Evaluator&, Args args) {
  if (is_error(args[0])) return args[0];
  if (is_area(args[0]))
    return static_cast<double>(Rows ? std::get<Area>(args[0]).rows() : std::get<Area>(args[0]).cols());
  if (is_array(args[0]))
    return static_cast<double>(Rows ? std::get<ArrayPtr>(args[0])->rows : std::get<ArrayPtr>(args[0])->cols);
  return 1.0;
}

Value fn_address(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(row, ev, args[0]);
  NUMBER_OR_RETURN(col, ev, args[1]);
  double abs_kind = 1;
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(a, ev, args[2]);
    abs_kind = a;
  }
  bool a1 = true;
  if (args.size() > 3 && !is_blank(args[3])) {
    auto b = bool_arg(ev, args[3]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    a1 = std::get<bool>(b);
  }
  const auto r = static_cast<std::int32_t>(std::trunc(row)), c = static_cast<std::int32_t>(std::trunc(col));
  if (r < 1 || r > max_rows || c < 1 || c > max_cols || abs_kind < 1 || abs_kind > 4) return CellError::Value;
  const int k = static_cast<int>(abs_kind);
  std::string out;
  if (args.size() > 4 && !is_blank(args[4])) {
    auto sheet = text_arg(ev, args[4]);
    if (auto* e = std::get_if<CellError>(&sheet)) return *e;
    const auto& name = std::get<std::string>(sheet);
    // An empty sheet text, an empty cell's among them, names no sheet.
    if (!name.empty()) {
      // A name of letters, digits and underscores that does not start with a digit stays bare, as
      // Sheet1 does; My Sheet gets quotes. The casts are needed because the character tests are
      // undefined for negative char values.
      bool plain = !std::isdigit(static_cast<unsigned char>(name.front()));
      for (char ch : name) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
      if (plain) {
        out += name;
      } else {
        // Inside quotes an apostrophe is written twice.
        out += '\'';
        for (char ch : name) out += ch == '\'' ? std::string("''") : std::string(1, ch);
        out += '\'';
      }
      out += '!';
    }
  }
  // 1 fixes both parts, 2 the row, 3 the column and 4 neither: for row 5 and column 3 they give
  // $C$5, C$5, $C5 and C5.
  const bool row_abs = k == 1 || k == 2, col_abs = k == 1 || k == 3;
  if (a1) {
    out += (col_abs ? "$" : "") + column_letters(c) + (row_abs ? "$" : "") + std::to_string(r);
  } else {
    // Brackets mark a relative part, with the number written as given and not as a distance from
    // the current cell: ADDRESS(5,3,4,FALSE) is R[5]C[3].
    out += "R" + (row_abs ? std::to_string(r) : "[" + std::to_string(r) + "]");
    out += "C" + (col_abs ? std::to_string(c) : "[" + std::to_string(c) + "]");
  }
  return out;
}

Value fn_transpose(Evaluator& ev, Args args) {
  ArrayPtr a = grid_arg(ev, args[0]);
  std::vector<Value> out;
  out.reserve(a->cells.size());
  // Going down each source column in turn yields the result row by row, the order in which the
  // cells are passed to make_array.
  for (std::int32_t c = 0; c < a->cols; ++c)
    for (std::int32_t r = 0; r < a->rows; ++r) out.push_back(a->at(r, c));
  return make_array(a->cols, a->rows, std::move(out));
}

// SINGLE, the implicit intersection written out ("@"): of a range, the cell in the formula's row or
// column, still a reference; of an array, its first element; never element by element.
Value fn_single(Evaluator& ev, Args args) {
  Value v = args[0];
  if (is_area_list(v)) {
    const auto& areas = std::get<AreaListPtr>(v)->areas;
    // A list of several areas offers no single range to intersect.
    if (areas.size() != 1) return CellError::Value;
    v = areas.front();
  }
  if (is_array(v)) return ev.scalar(v);
  // Plain values and errors pass through unchanged.
  if (!is_area(v)) return v;
  const Area& a = std::get<Area>(v);
  if (a.single_cell()) return a;
  const CellKey at = ev.current();
  // A one-column range takes the formula's row: for A1:A10 in row 4 the result is A4. A formula
  // outside the range's span, or a range with several rows and columns, ends in #VALUE!.
  if (a.left == a.right && at.row >= a.top && at.row <= a.bottom) return Area{a.sheet, at.row, a.left, at.row, a.left};
  if (a.top == a.bottom && at.col >= a.left && at.col <= a.right) return Area{a.sheet, a.top, at.col, a.top, at.col};
  return CellError::Value;
}

// TRIMRANGE: the range without its empty outer rows and columns; which ends are trimmed is 0 (none),
// 1 (leading), 2 (trailing) or 3 (both, the default), for rows and for columns.
Value fn_trimrange(Evaluator& ev, Args args) {
  if (is_error(args[0])) return args[0];
  if (!is_area(args[0])) return CellError::Value;
  std::int32_t trims[2] = {3, 3};
  // The second argument sets trims[0] for rows, the third trims[1] for columns; a fraction is
  // dropped, so 3.9 counts as 3.
  for (size_t i = 1; i < args.size() && i < 3; ++i) {
    if (is_blank(args[i])) continue;
    NUMBER_OR_RETURN(how, ev, args[i]);
    if (how < 0 || how >= 4) return CellError::Value;
    trims[i - 1] = static_cast<std::int32_t>(how);
  }
  const Area& a = std::get<Area>(args[0]);
  // Starts inside out, with top and left past the sheet's limits and bottom and right at 0, so the
  // first cell visited sets all four edges. A bottom still at 0 afterwards means no cell was
  // visited.
  Area filled{a.sheet, max_rows + 1, max_cols + 1, 0, 0};
  ev.for_each_cell(a, [&](std::int32_t row, std::int32_t col, const Value&) {
    filled.top = std::min(filled.top, row);
    filled.bottom = std::max(filled.bottom, row);
    filled.left = std::min(filled.left, col);
    filled.right = std::max(filled.right, col);
  });
  // What an entirely empty range trims down to is not published.
  if (filled.bottom == 0) return CellError::NotImplemented;
  const auto leading = [](std::int32_t how) { return how == 1 || how == 3; };
  const auto trailing = [](std::int32_t how) { return how == 2 || how == 3; };
  // An edge that is not trimmed keeps its place. With A1:D10, cells found only in B3:C6, rows set
  // to 1 and columns to 3, the result is B3:C10.
  return Area{a.sheet, leading(trims[0]) ? filled.top : a.top, leading(trims[1]) ? filled.left : a.left,
              trailing(trims[0]) ? filled.bottom : a.bottom, trailing(trims[1]) ? filled.right : a.right};
}

}  // namespace

// Appends to whatever the table already holds. The functions read their required arguments without
// checking the count, so the minimum has to be ensured before they are called; ROW and COLUMN
// alone accept an empty list.
void add_lookup_functions(std::vector<FunctionCode>& t) {
  t.push_back({"VLOOKUP", table_lookup<true>});
  t.push_back({"HLOOKUP", table_lookup<false>});
  t.push_back({"MATCH", fn_match});
  t.push_back({"XMATCH", fn_xmatch});
  t.push_back({"XLOOKUP", fn_xlookup});
  t.push_back({"LOOKUP", fn_lookup});
  t.push_back({"INDEX", fn_index});
  t.push_back({"AREAS", fn_areas});
  t.push_back({"ANCHORARRAY", fn_anchorarray});
  t.push_back({"OFFSET", fn_offset});
  t.push_back({"INDIRECT", fn_indirect});
  t.push_back({"ROW", fn_row_column<true>});
  t.push_back({"COLUMN", fn_row_column<false>});
  t.push_back({"ROWS", fn_rows_columns<true>});
  t.push_back({"COLUMNS", fn_rows_columns<false>});
  t.push_back({"ADDRESS", fn_address});
  t.push_back({"TRANSPOSE", fn_transpose});
  t.push_back({"SINGLE", fn_single});
  t.push_back({"TRIMRANGE", fn_trimrange});
}

}  // namespace formula
