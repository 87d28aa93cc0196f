/*
 * Evaluates the worksheet functions that return whole arrays: filtering, sorting, removing
 * duplicates, generating and reshaping. A handler typically reads its first argument as a grid,
 * works on whole rows and passes the cells to make_array; many column forms transpose the grid,
 * run the same row code and transpose back. Cells lie row by row in one flat vector, which the
 * helpers rely on. Argument errors return as soon as they are met, so the order of the checks
 * decides which error a cell shows. The function at the end enters the handlers in the table under
 * their worksheet names.
 */
#include "formula/dynamic_array_functions.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// Results larger than this many cells are not built here.
constexpr double max_result_cells = 4'000'000;

// An argument left empty between separators counts as missing, just like one past the end, so both
// take the default.
bool given(Args args, std::size_t index) { return index < args.size() && !is_blank(args[index]); }

// A whole-number argument, truncated, or the given default when left out.
std::variant<std::int64_t, CellError> count_arg(Evaluator& ev, Args args, std::size_t index, std::int64_t fallback) {
  // The fallback is returned as it stands, without the truncation and range check below.
  if (!given(args, index)) return fallback;
  auto n = number_arg(ev, args[index]);
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  // Truncation goes toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
  const double d = std::trunc(std::get<double>(n));
  // The bound keeps the cast below within 64 bits; casting a double too large for the integer type
  // is undefined.
  if (std::fabs(d) > 1e15) return CellError::Value;
  return static_cast<std::int64_t>(d);
}

// Declares the variable in the caller's scope and returns from the calling function on an error,
// so that function's return type must accept a CellError. The inner braces keep the temporary out
// of that scope.
#define COUNT_OR_RETURN(var, expr)                             \
  std::int64_t var;                                            \
  {                                                            \
    auto var##_c = (expr);                                     \
    if (auto* e = std::get_if<CellError>(&var##_c)) return *e; \
    var = std::get<std::int64_t>(var##_c);                     \
  }

// The argument as a grid of values; an error given in place of an array is the result.
#define GRID_OR_RETURN(var, ev, arg)                  \
  if (is_error(arg)) return std::get<CellError>(arg); \
  const ArrayPtr var = grid_arg(ev, arg);

// Copies one row out of the flat cell vector; r must lie in 0 to rows - 1. The offset is widened
// before the multiplication, so a large grid does not overflow 32 bits.
std::vector<Value> row_of(const Array& a, std::int32_t r) {
  return {a.cells.begin() + static_cast<std::ptrdiff_t>(r) * a.cols,
          a.cells.begin() + static_cast<std::ptrdiff_t>(r + 1) * a.cols};
}

// Walking the source column by column yields the cells in the row order of the result:
// {1,2,3;4,5,6} is pushed as 1,4,2,5,3,6 and becomes three rows of two.
Array transposed(const Array& a) {
  Array t{a.cols, a.rows, {}};
  t.cells.reserve(a.cells.size());
  for (std::int32_t c = 0; c < a.cols; ++c)
    for (std::int32_t r = 0; r < a.rows; ++r) t.cells.push_back(a.at(r, c));
  return t;
}

// Turns an array without cells into #CALC!, so handlers may build an empty result and leave that
// case to this function.
Value result_of(Array a) {
  if (a.cells.empty()) return CellError::Calc;
  return make_array(a.rows, a.cols, std::move(a.cells));
}

// Whether a value counts as true where a function keeps or drops by it; text is #VALUE!.
std::variant<bool, CellError> keeps(const Value& v) {
  if (is_error(v)) return std::get<CellError>(v);
  if (is_text(v)) return CellError::Value;
  if (is_number(v)) return std::get<double>(v) != 0;
  if (is_bool(v)) return std::get<bool>(v);
  // What remains is an empty cell, which counts as false and so drops its row.
  return false;
}

// FILTER: the rows (or columns) of the array where the include row (or column) is true.
Value fn_filter(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  GRID_OR_RETURN(include, ev, args[1]);
  bool by_rows;
  // The row test comes first, so a single include cell beside a one-row array keeps or drops the
  // whole row instead of being refused for not matching the columns.
  if (include->cols == 1 && include->rows == data->rows) by_rows = true;
  else if (include->rows == 1 && include->cols == data->cols)
    by_rows = false;
  else
    return CellError::Value;
  const Array source = by_rows ? *data : transposed(*data);
  Array kept{0, source.cols, {}};
  for (std::int32_t r = 0; r < source.rows; ++r) {
    // The include grid is a single line, so its flat index is the row number of source in either
    // orientation. An error or text here ends the whole call, even if other rows would be kept.
    auto keep = keeps(include->cells[static_cast<std::size_t>(r)]);
    if (auto* e = std::get_if<CellError>(&keep)) return *e;
    if (!std::get<bool>(keep)) continue;
    auto row = row_of(source, r);
    kept.cells.insert(kept.cells.end(), row.begin(), row.end());
    ++kept.rows;
  }
  if (kept.rows == 0) {
    // The fallback may be a range, which is then returned as a grid. The test is on the argument
    // count and not on given(), so an empty third argument is still returned in place of #CALC!.
    if (args.size() > 2) return is_area(args[2]) ? Value(grid_arg(ev, args[2])) : args[2];
    return CellError::Calc;
  }
  return result_of(by_rows ? std::move(kept) : transposed(kept));
}

// The order of a sort: numbers, then text, then FALSE and TRUE, then errors; empty cells last whichever
// the direction.
int sort_rank(const Value& v) {
  if (is_number(v)) return 0;
  if (is_text(v)) return 1;
  if (is_bool(v)) return 2;
  if (is_error(v)) return 3;
  return 4;
}

// Values of different kinds are ordered by rank alone. Two errors, or two empty cells, compare as
// equal, so the next key or the original order settles them.
int compare_for_sort(const Value& a, const Value& b) {
  const int ra = sort_rank(a), rb = sort_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 3 || ra == 4) return 0;
  return compare_values(a, b);
}

// One sort level. Its values are indexed by row number of the array being sorted, so there must be
// as many of them as rows.
struct SortKey {
  std::vector<Value> values;  // one per row being sorted
  bool descending = false;
};

// Sorts the rows of `a` by the keys, stably: equal rows keep their order.
Array sorted_rows(const Array& a, const std::vector<SortKey>& keys) {
  // Row numbers are sorted instead of rows, so the keys stay untouched and can be looked up by
  // original position; cells are copied once, at the end.
  std::vector<std::int32_t> order(static_cast<std::size_t>(a.rows));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
    for (const auto& key : keys) {
      const Value& vx = key.values[static_cast<std::size_t>(x)];
      const Value& vy = key.values[static_cast<std::size_t>(y)];
      const bool blank_x = is_blank(vx), blank_y = is_blank(vy);
      // Decided before the direction is applied, otherwise a descending sort would bring the empty
      // cells to the top.
      if (blank_x != blank_y) return blank_y;
      const int c = compare_for_sort(vx, vy);
      // Descending reverses the order of kinds too: errors first, then TRUE and FALSE, text, and
      // numbers last. The first key that differs decides.
      if (c != 0) return key.descending ? c > 0 : c < 0;
    }
    // Rows equal in every key must answer false both ways; the sort needs a strict order, and its
    // stability then keeps them in place.
    return false;
  });
  Array out{a.rows, a.cols, {}};
  out.cells.reserve(a.cells.size());
  for (std::int32_t r : order) {
    auto row = row_of(a, r);
    out.cells.insert(out.cells.end(), row.begin(), row.end());
  }
  return out;
}

// Yields true for descending. Empty means ascending, and the number is not truncated, so 1.5 or 0
// is #VALUE!.
std::variant<bool, CellError> order_arg(Evaluator& ev, const Value& v) {
  if (is_blank(v)) return false;
  auto n = number_arg(ev, v);
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  const double d = std::get<double>(n);
  if (d == 1) return false;
  if (d == -1) return true;
  return CellError::Value;
}

// SORT: by one or more columns (or rows, by_col TRUE) given by position, each ascending (1) or
// descending (-1).
Value fn_sort(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  bool by_col = false;
  if (given(args, 3)) {
    auto b = bool_arg(ev, args[3]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    by_col = std::get<bool>(b);
  }
  const Array source = by_col ? transposed(*data) : *data;
  // By default the sort uses the first column, with an empty order that order_arg reads as
  // ascending.
  std::vector<Value> indexes{1.0}, orders{Blank{}};
  if (given(args, 1)) indexes = grid_arg(ev, args[1])->cells;
  if (given(args, 2)) orders = grid_arg(ev, args[2])->cells;
  // One order serves all the indexes; otherwise there must be one for each. Indexes {2,1} with
  // orders {-1,1} sort by column 2 descending and break ties by column 1 ascending.
  if (orders.size() != 1 && orders.size() != indexes.size()) return CellError::Value;
  std::vector<SortKey> keys;
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    auto index = to_number(indexes[k], ev.date1904());
    if (auto* e = std::get_if<CellError>(&index)) return *e;
    const double i = std::trunc(std::get<double>(index));
    // Checked while still a double, so the cast to a 32-bit column number below sees only 1 to
    // source.cols.
    if (i < 1 || i > source.cols) return CellError::Value;
    auto descending = order_arg(ev, orders[orders.size() == 1 ? 0 : k]);
    if (auto* e = std::get_if<CellError>(&descending)) return *e;
    SortKey key{{}, std::get<bool>(descending)};
    for (std::int32_t r = 0; r < source.rows; ++r) key.values.push_back(source.at(r, static_cast<std::int32_t>(i) - 1));
    keys.push_back(std::move(key));
  }
  Array out = sorted_rows(source, keys);
  return result_of(by_col ? transposed(out) : std::move(out));
}

// SORTBY: by other rows or columns of the same length, each with its order.
Value fn_sortby(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  std::optional<bool> by_col;
  std::vector<SortKey> keys;
  // Arguments come in pairs of key and order, hence the step of two; the order of the last pair
  // may be left out.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    GRID_OR_RETURN(by, ev, args[i]);
    bool columns;
    if (by->cols == 1 && by->rows == data->rows) columns = false;
    else if (by->rows == 1 && by->cols == data->cols)
      columns = true;
    else
      return CellError::Value;
    // A single cell next to a single row or column could go either way; the first key decides.
    if (data->rows == 1 && data->cols == 1) columns = false;
    // All keys must run the same way, since the data is turned at most once. The first pass has
    // nothing to compare with and sets the direction.
    if (by_col && *by_col != columns) return CellError::Value;
    by_col = columns;
    auto descending = order_arg(ev, i + 1 < args.size() ? args[i + 1] : Value(Blank{}));
    if (auto* e = std::get_if<CellError>(&descending)) return *e;
    // The flat cells serve for a row key and a column key alike, as the shape test has matched
    // their number to the lines being sorted.
    keys.push_back(SortKey{by->cells, std::get<bool>(descending)});
  }
  const Array source = *by_col ? transposed(*data) : *data;
  Array out = sorted_rows(source, keys);
  return result_of(*by_col ? transposed(out) : std::move(out));
}

// Values of different types are never the same, so the number 5 and the text "5" stay distinct, as
// do an empty cell and 0. Text goes through compare_texts rather than a plain comparison.
bool same_value(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  if (is_text(a)) return compare_texts(std::get<std::string>(a), std::get<std::string>(b)) == 0;
  return a == b;
}

// UNIQUE: the distinct rows (or columns) in order of first appearance, or only those that appear once.
Value fn_unique(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  bool by_col = false, exactly_once = false;
  if (given(args, 1)) {
    auto b = bool_arg(ev, args[1]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    by_col = std::get<bool>(b);
  }
  if (given(args, 2)) {
    auto b = bool_arg(ev, args[2]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    exactly_once = std::get<bool>(b);
  }
  const Array source = by_col ? transposed(*data) : *data;
  // Each row may be compared with every distinct row before it, so the work grows with the square
  // of the rows. For one column the bound admits 31,622 rows and refuses 31,623.
  if (static_cast<double>(source.rows) * source.rows * source.cols > 1e9) return CellError::NotImplemented;
  std::vector<std::int32_t> first;  // the first row of each distinct kind
  std::vector<std::int32_t> count;
  for (std::int32_t r = 0; r < source.rows; ++r) {
    bool found = false;
    // Only the first row of each kind is compared, and the count kept at the same position tells
    // later whether the kind occurred once.
    for (std::size_t k = 0; k < first.size() && !found; ++k) {
      bool same = true;
      for (std::int32_t c = 0; c < source.cols && same; ++c) same = same_value(source.at(r, c), source.at(first[k], c));
      if (same) {
        ++count[k];
        found = true;
      }
    }
    if (!found) {
      first.push_back(r);
      count.push_back(1);
    }
  }
  Array out{0, source.cols, {}};
  for (std::size_t k = 0; k < first.size(); ++k) {
    if (exactly_once && count[k] != 1) continue;
    auto row = row_of(source, first[k]);
    out.cells.insert(out.cells.end(), row.begin(), row.end());
    ++out.rows;
  }
  return result_of(by_col ? transposed(out) : std::move(out));
}

// The size of a generated array (SEQUENCE, RANDARRAY): its first two arguments, one row and one column
// unless given.
struct GeneratedSize {
  std::int64_t rows = 1, cols = 1;
  bool negative() const { return rows < 0 || cols < 0; }
  // #CALC! for an array of no cells; not worked out past the bound on a result's size.
  std::optional<CellError> unusable() const {
    // A zero is tested before the size, and the product is taken in doubles because two counts of
    // up to 1e15 would overflow 64-bit integers.
    if (rows == 0 || cols == 0) return CellError::Calc;
    if (static_cast<double>(rows) * static_cast<double>(cols) > max_result_cells) return CellError::NotImplemented;
    return std::nullopt;
  }
};

// Only reads the two counts; callers test negative() and unusable() themselves, after their other
// arguments, so errors in those come first.
std::variant<GeneratedSize, CellError> generated_size(Evaluator& ev, Args args) {
  COUNT_OR_RETURN(rows, count_arg(ev, args, 0, 1));
  COUNT_OR_RETURN(cols, count_arg(ev, args, 1, 1));
  return GeneratedSize{rows, cols};
}

NumberOrError optional_number(Evaluator& ev, Args args, std::size_t index, double fallback) {
  return given(args, index) ? number_arg(ev, args[index]) : NumberOrError(fallback);
}

#define SIZE_OR_RETURN(var, ev, args) VARIANT_OR_RETURN(GeneratedSize, var, generated_size(ev, args))

// SEQUENCE: rows by columns of numbers from start, by step, row by row.
Value fn_sequence(Evaluator& ev, Args args) {
  SIZE_OR_RETURN(size, ev, args);
  const NumberOrError start = optional_number(ev, args, 2, 1), step = optional_number(ev, args, 3, 1);
  // When both are errors, the one in start is returned.
  for (const auto* n : {&start, &step})
    if (const auto* e = std::get_if<CellError>(n)) return *e;
  // Must precede unusable(): -1 rows by 0 columns is #VALUE! and not #CALC!, and two negative
  // counts would pass as a positive product.
  if (size.negative()) return CellError::Value;
  if (const auto e = size.unusable()) return *e;
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(size.rows * size.cols));
  // Each value is worked out from its position rather than by adding the step repeatedly, so
  // rounding errors do not pile up. SEQUENCE(2,3,10,5) gives 10,15,20 and then 25,30,35.
  for (std::int64_t i = 0; i < size.rows * size.cols; ++i)
    out.push_back(std::get<double>(start) + static_cast<double>(i) * std::get<double>(step));
  return make_array(static_cast<std::int32_t>(size.rows), static_cast<std::int32_t>(size.cols), std::move(out));
}

// RANDARRAY: rows by columns of random numbers between min and max, whole numbers when asked.
Value fn_randarray(Evaluator& ev, Args args) {
  SIZE_OR_RETURN(size, ev, args);
  const NumberOrError low_arg = optional_number(ev, args, 2, 0), high_arg = optional_number(ev, args, 3, 1);
  for (const auto* n : {&low_arg, &high_arg})
    if (const auto* e = std::get_if<CellError>(n)) return *e;
  const double low = std::get<double>(low_arg), high = std::get<double>(high_arg);
  bool whole = false;
  if (given(args, 4)) {
    auto b = bool_arg(ev, args[4]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    whole = std::get<bool>(b);
  }
  if (size.negative() || low > high) return CellError::Value;
  // Whole results need whole bounds, so 1.5 to 6 is refused here but accepted for fractional
  // results.
  if (whole && (low != std::trunc(low) || high != std::trunc(high))) return CellError::Value;
  if (const auto e = size.unusable()) return *e;
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(size.rows * size.cols));
  for (std::int64_t i = 0; i < size.rows * size.cols; ++i) {
    const double r = ev.random();
    // Adding 1 to the width gives the upper bound a share as large as the others: from 1 to 6, a
    // draw of 0.5 gives 1 + floor(3) = 4. The minimum keeps rounding with large bounds from going
    // past high.
    out.push_back(whole ? std::min(high, low + std::floor(r * (high - low + 1))) : low + r * (high - low));
  }
  return make_array(static_cast<std::int32_t>(size.rows), static_cast<std::int32_t>(size.cols), std::move(out));
}

// ---- reshaping ----

// Rows (or columns) picked by position; negative positions count from the end.
std::variant<std::vector<std::int32_t>, CellError> positions(Evaluator& ev, Args picks, std::int32_t length) {
  std::vector<std::int32_t> out;
  for (const auto& pick : picks) {
    if (is_error(pick)) return std::get<CellError>(pick);
    const ArrayPtr grid = grid_arg(ev, pick);
    for (const auto& v : grid->cells) {
      auto n = to_number(v, ev.date1904());
      if (auto* e = std::get_if<CellError>(&n)) return *e;
      const double d = std::trunc(std::get<double>(n));
      // Position 0 names no row, and a distance beyond the length in either direction is #VALUE!.
      if (d == 0 || std::fabs(d) > length) return CellError::Value;
      // Converts to a zero-based index: of five rows, 2 becomes 1 and -1 becomes 5 - 1 = 4.
      out.push_back(d > 0 ? static_cast<std::int32_t>(d) - 1 : length + static_cast<std::int32_t>(d));
    }
  }
  return out;
}

// Rows come out in the order picked, and a position given twice gives its row twice. The picks may
// be spread over several arguments or held in arrays.
template <bool Columns>
Value fn_choose_rows(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  const Array source = Columns ? transposed(*data) : *data;
  auto picked = positions(ev, args.subspan(1), source.rows);
  if (auto* e = std::get_if<CellError>(&picked)) return *e;
  Array out{0, source.cols, {}};
  for (std::int32_t r : std::get<std::vector<std::int32_t>>(picked)) {
    auto row = row_of(source, r);
    out.cells.insert(out.cells.end(), row.begin(), row.end());
    ++out.rows;
  }
  return result_of(Columns ? transposed(out) : std::move(out));
}

// TAKE keeps, DROP leaves out, that many rows and columns from the start (positive) or end (negative).
template <bool Drop>
Value fn_take_drop(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  // Returns the half-open range of lines to keep, for rows and columns alike. With five lines,
  // TAKE 2 gives 0 to 2 and TAKE -2 gives 3 to 5; DROP 2 gives 2 to 5 and DROP -2 gives 0 to 3.
  auto span_of = [&](std::size_t index,
                     std::int32_t length) -> std::variant<std::pair<std::int32_t, std::int32_t>, CellError> {
    if (!given(args, index)) return std::make_pair(0, length);
    auto n = count_arg(ev, args, index, 0);
    if (auto* e = std::get_if<CellError>(&n)) return *e;
    const std::int64_t k = std::get<std::int64_t>(n);
    // A count past the length is cut to it, so TAKE 9 of five rows keeps all five, and DROP 9
    // leaves an empty range that result_of turns into #CALC!.
    const std::int64_t m = std::min<std::int64_t>(std::llabs(k), length);
    if (!Drop && k == 0) return CellError::Calc;
    const auto count = static_cast<std::int32_t>(m);
    if (Drop) return k >= 0 ? std::make_pair(count, length) : std::make_pair(0, length - count);
    return k >= 0 ? std::make_pair(0, count) : std::make_pair(length - count, length);
  };
  auto rows = span_of(1, data->rows);
  if (auto* e = std::get_if<CellError>(&rows)) return *e;
  auto cols = span_of(2, data->cols);
  if (auto* e = std::get_if<CellError>(&cols)) return *e;
  const auto [r0, r1] = std::get<0>(rows);
  const auto [c0, c1] = std::get<0>(cols);
  Array out{std::max(0, r1 - r0), std::max(0, c1 - c0), {}};
  for (std::int32_t r = r0; r < r1; ++r)
    for (std::int32_t c = c0; c < c1; ++c) out.cells.push_back(data->at(r, c));
  return result_of(std::move(out));
}

// VSTACK and HSTACK: arrays one below (beside) the other; shorter ones are filled out with #N/A.
template <bool Horizontal>
Value fn_stack(Evaluator& ev, Args args) {
  std::vector<Array> parts;
  std::int32_t width = 0;
  double cells = 0;
  for (const auto& arg : args) {
    if (is_blank(arg)) return CellError::Value;
    GRID_OR_RETURN(grid, ev, arg);
    // For the horizontal form each part is turned, stacked as rows and the whole turned back, so
    // padding at the right here ends up below the shorter arrays.
    parts.push_back(Horizontal ? transposed(*grid) : *grid);
    width = std::max(width, parts.back().cols);
    cells += static_cast<double>(parts.back().rows) * width;
  }
  if (cells > max_result_cells) return CellError::NotImplemented;
  Array out{0, width, {}};
  for (const auto& part : parts)
    for (std::int32_t r = 0; r < part.rows; ++r) {
      // Width is the widest part, known only after the first loop. A row of two stacked with a row
      // of three gets #N/A in its third cell.
      for (std::int32_t c = 0; c < width; ++c)
        out.cells.push_back(c < part.cols ? part.at(r, c) : Value(CellError::NA));
      ++out.rows;
    }
  return result_of(Horizontal ? transposed(out) : std::move(out));
}

// TOCOL and TOROW: every value in one column (row), read row by row or, when asked, column by column;
// blanks and errors can be left out (1 blanks, 2 errors, 3 both).
template <bool Row>
Value fn_to_line(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  COUNT_OR_RETURN(ignore, count_arg(ev, args, 1, 0));
  if (ignore < 0 || ignore > 3) return CellError::Value;
  bool by_column = false;
  if (given(args, 2)) {
    auto b = bool_arg(ev, args[2]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    by_column = std::get<bool>(b);
  }
  const Array source = by_column ? transposed(*data) : *data;
  std::vector<Value> out;
  for (const auto& v : source.cells) {
    // The option is a pair of bits, so 3 leaves out blanks and errors both.
    if ((ignore & 1) && is_blank(v)) continue;
    if ((ignore & 2) && is_error(v)) continue;
    out.push_back(v);
  }
  if (out.empty()) return CellError::Calc;
  const auto n = static_cast<std::int32_t>(out.size());
  return Row ? make_array(1, n, std::move(out)) : make_array(n, 1, std::move(out));
}

// EXPAND: the array grown to rows by columns, new cells holding the pad value (#N/A by default).
Value fn_expand(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  COUNT_OR_RETURN(rows, count_arg(ev, args, 1, data->rows));
  COUNT_OR_RETURN(cols, count_arg(ev, args, 2, data->cols));
  // The array can only grow. A size left out takes the array's own, so one dimension may be
  // expanded alone.
  if (rows < data->rows || cols < data->cols) return CellError::Value;
  if (static_cast<double>(rows) * static_cast<double>(cols) > max_result_cells) return CellError::NotImplemented;
  const Value pad = args.size() > 3 ? ev.scalar(args[3]) : Value(CellError::NA);
  std::vector<Value> out;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      out.push_back(r < data->rows && c < data->cols
                        ? data->at(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c))
                        : pad);
  return make_array(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols), std::move(out));
}

// WRAPROWS and WRAPCOLS: a single row or column cut into rows (columns) of the given length.
template <bool Columns>
Value fn_wrap(Evaluator& ev, Args args) {
  GRID_OR_RETURN(data, ev, args[0]);
  if (data->rows != 1 && data->cols != 1) return CellError::Value;
  COUNT_OR_RETURN(length, count_arg(ev, args, 1, 0));
  if (length < 1) return CellError::Num;
  const Value pad = args.size() > 2 ? ev.scalar(args[2]) : Value(CellError::NA);
  const auto n = static_cast<std::int64_t>(data->cells.size());
  // Rounds up: seven values in rows of three need (7 + 2) / 3 = 3 rows, the last holding one value
  // and two pads.
  const std::int64_t lines = (n + length - 1) / length;
  // A length beyond the number of values is cut to it, so three values wrapped at ten give one
  // line of three without padding.
  const std::int64_t width = std::min(length, n);
  Array out{static_cast<std::int32_t>(lines), static_cast<std::int32_t>(width), {}};
  for (std::int64_t i = 0; i < lines * width; ++i)
    out.cells.push_back(i < n ? data->cells[static_cast<std::size_t>(i)] : pad);
  return result_of(Columns ? transposed(out) : std::move(out));
}

}  // namespace

// Paired functions share one template, and its flag selects the form: true stands for columns in
// CHOOSECOLS and WRAPCOLS, but for the row in TOROW, so the flags cannot be carried over from one
// pair to another.
void add_dynamic_array_functions(std::vector<FunctionCode>& t) {
  t.push_back({"FILTER", fn_filter});
  t.push_back({"SORT", fn_sort});
  t.push_back({"SORTBY", fn_sortby});
  t.push_back({"UNIQUE", fn_unique});
  t.push_back({"SEQUENCE", fn_sequence});
  t.push_back({"RANDARRAY", fn_randarray});
  t.push_back({"CHOOSEROWS", fn_choose_rows<false>});
  t.push_back({"CHOOSECOLS", fn_choose_rows<true>});
  t.push_back({"TAKE", fn_take_drop<false>});
  t.push_back({"DROP", fn_take_drop<true>});
  t.push_back({"VSTACK", fn_stack<false>});
  t.push_back({"HSTACK", fn_stack<true>});
  t.push_back({"TOCOL", fn_to_line<false>});
  t.push_back({"TOROW", fn_to_line<true>});
  t.push_back({"EXPAND", fn_expand});
  t.push_back({"WRAPROWS", fn_wrap<false>});
  t.push_back({"WRAPCOLS", fn_wrap<true>});
}

}  // namespace formula
