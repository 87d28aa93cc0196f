#include "formula/evaluator.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "formula/function_code.h"
#include "util/text.h"

namespace formula {

namespace {
// Cells evaluated inside one another on the thread's stack before the work moves to the explicit stack.
constexpr int max_inline_depth = 48;
constexpr int max_name_depth = 32;
constexpr int max_lambda_depth = 32;

// Names compare without regard to case; most are ASCII, which needs no folding.
bool same_name(std::string_view folded, std::string_view name) {
  if (!util::is_ascii(name)) return folded == fold_case(name);
  return folded.size() == name.size() && std::equal(folded.begin(), folded.end(), name.begin(),
                                                    [](char a, char b) { return a == util::ascii_lower(b); });
}
// Areas larger than this are cut to the used part of their sheet when turned into arrays.
constexpr std::int64_t max_array_cells = 4'000'000;
// Charges between two readings of the clock: often enough that a run of costly steps is caught within a
// fraction of a second, rarely enough that reading it costs nothing to speak of.
constexpr std::uint32_t charges_per_clock_reading = 128;
// Text made inside arrays is charged one step for this many bytes, so that arrays of long texts are
// bounded by the memory they take and not only by their element count.
constexpr std::size_t text_bytes_per_step = 16;

// Formulas nest inside one another through cells, names and LAMBDAs, each level a few frames of the
// thread's stack; an evaluation may use at most half the stack its thread has left, and never more than
// this, so that the deepest formula a workbook can hold gives up instead of overflowing the stack.
constexpr std::uintptr_t max_stack_bytes = 4u << 20;
constexpr std::uintptr_t stack_when_unknown = 1u << 20;

std::uintptr_t here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// The stack of the calling thread below its current frame that an evaluation may use.
std::uintptr_t stack_allowance() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return stack_when_unknown;
  void* lowest = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
  pthread_attr_destroy(&attributes);
  const auto bottom = reinterpret_cast<std::uintptr_t>(lowest);
  if (!known || here() <= bottom) return stack_when_unknown;
  return std::min((here() - bottom) / 2, max_stack_bytes);
}

}  // namespace

// Puts back the context of the formula under evaluation when a nested evaluation ends, also by an exception.
struct Evaluator::SavedContext {
  Evaluator& ev;
  CellKey current;
  std::int32_t row_offset, col_offset;
  bool array_mode;
  explicit SavedContext(Evaluator& e)
      : ev(e), current(e.current_), row_offset(e.row_offset_), col_offset(e.col_offset_), array_mode(e.array_mode_) {}
  ~SavedContext() {
    ev.current_ = current;
    ev.row_offset_ = row_offset;
    ev.col_offset_ = col_offset;
    ev.array_mode_ = array_mode;
  }
  SavedContext(const SavedContext&) = delete;
  SavedContext& operator=(const SavedContext&) = delete;
};

// A cell's formula or a defined name does not see the names bound in the formula that reads it.
struct Evaluator::HiddenLocals {
  Evaluator& ev;
  std::vector<LocalName> kept;
  explicit HiddenLocals(Evaluator& e) : ev(e) { kept.swap(e.locals_); }
  ~HiddenLocals() { ev.locals_.swap(kept); }
  HiddenLocals(const HiddenLocals&) = delete;
  HiddenLocals& operator=(const HiddenLocals&) = delete;
};

Evaluator::Evaluator(Workbook& workbook, double now_serial, EvaluationBudget budget)
    : workbook_(workbook),
      now_serial_(now_serial),
      rng_(std::random_device{}()),
      steps_left_(budget.steps),
      clock_(*budget.clock),
      deadline_(clock_.now() + budget.time),
      until_clock_(charges_per_clock_reading),
      stack_top_(here()),
      stack_allowance_(stack_allowance()) {}

void Evaluator::out_of_budget() {
  steps_left_ = 0;
  throw OutOfBudget{};
}

void Evaluator::check_clock() {
  until_clock_ = charges_per_clock_reading;
  if (clock_.now() >= deadline_) out_of_budget();
}

void Evaluator::charge_value(const Value& value) {
  std::uint64_t steps = 1;
  if (const auto* text = std::get_if<std::string>(&value)) steps += text->size() / text_bytes_per_step;
  else if (const auto* array = std::get_if<ArrayPtr>(&value))
    steps += static_cast<std::uint64_t>((*array)->cells.size());
  charge(steps);
}

double Evaluator::random() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

Cell* Evaluator::cell_at(const CellKey& key) {
  if (key.sheet >= workbook_.sheets.size()) return nullptr;
  return workbook_.sheets[key.sheet].find(key.row, key.col);
}

bool Evaluator::evaluate_all() {
  for (auto& sheet : workbook_.sheets)
    for (auto& column : sheet.columns)
      for (auto& cell : column.cells)
        if (cell.formula) cell.state = CellState::Pending;
  try {
    for (std::uint32_t s = 0; s < workbook_.sheets.size(); ++s) {
      auto& sheet = workbook_.sheets[s];
      for (size_t c = 0; c < sheet.columns.size(); ++c) {
        auto& column = sheet.columns[c];
        for (size_t i = 0; i < column.cells.size(); ++i) {
          Cell& cell = column.cells[i];
          if (cell.state == CellState::Pending) run_cell(CellKey{s, column.rows[i], static_cast<std::int32_t>(c + 1)});
        }
      }
    }
    return true;
  } catch (const OutOfBudget&) {
    // What a cell held before is no result of this evaluation: every cell not finished has none.
    chain_.clear();
    pending_.reset();
    for (auto& sheet : workbook_.sheets)
      for (auto& column : sheet.columns)
        for (auto& cell : column.cells)
          if (cell.formula && cell.state != CellState::Done) {
            cell.state = CellState::Idle;
            cell.has_result = false;
          }
    return false;
  }
}

void Evaluator::run_cell(CellKey first) {
  std::vector<CellKey> stack{first};
  while (!stack.empty()) {
    const CellKey key = stack.back();
    Cell* cell = cell_at(key);
    if (!cell || cell->state == CellState::Done || !cell->formula) {
      stack.pop_back();
      continue;
    }
    if (cell->state != CellState::Running) {
      cell->state = CellState::Running;
      chain_.push_back(key);
    }
    const size_t mark = chain_.size();
    depth_ = 0;
    pending_.reset();
    try {
      Value result = evaluate_formula(*cell, key);
      if (pending_) {
        // A dependency lies deeper than the thread's stack may go: evaluate it first, then retry.
        stack.push_back(*pending_);
        pending_.reset();
        continue;
      }
      chain_.pop_back();
      store_result(*cell, key, std::move(result));
      stack.pop_back();
    } catch (const Circular&) {
      // Every cell on the chain waits, directly or not, on the cycle: none of them has a value.
      for (const auto& k : chain_)
        if (Cell* c = cell_at(k)) store_result(*c, k, CellError::Circular);
      chain_.clear();
    } catch (const CannotFollow&) {
      // Every cell on the chain waits, directly or not, on what cannot be known here.
      for (const auto& k : chain_)
        if (Cell* c = cell_at(k)) store_result(*c, k, CellError::Error);
      chain_.clear();
    } catch (const std::exception&) {
      give_up(*cell, key, mark, stack);
    } catch (const TooDeep&) {
      // Cells inside this one start from a shallow stack when their own turn comes.
      give_up(*cell, key, mark, stack);
    }
  }
}

void Evaluator::give_up(Cell& cell, CellKey key, size_t mark, std::vector<CellKey>& stack) {
  for (size_t i = mark; i < chain_.size(); ++i)
    if (Cell* c = cell_at(chain_[i])) c->state = CellState::Pending;
  chain_.resize(mark);
  chain_.pop_back();
  store_result(cell, key, CellError::Error);
  stack.pop_back();
}

Value Evaluator::evaluate_formula(Cell& cell, CellKey key) {
  const SavedContext saved(*this);
  const HiddenLocals hidden(*this);
  const Formula& f = *cell.formula;
  if (f.parse_failed) return CellError::Error;
  current_ = key;
  row_offset_ = cell.row_offset;
  col_offset_ = cell.col_offset;
  array_mode_ = f.is_array;
  Value v = eval(f.root);
  if (f.is_array) {
    if (is_area_list(v)) return scalar(v);
    if (is_area(v)) return area_values(std::get<Area>(v));
    return v;
  }
  return scalar(v);
}

void Evaluator::store_result(Cell& cell, CellKey key, Value result) {
  cell.state = CellState::Done;
  cell.has_result = true;
  if (is_number(result) && !std::isfinite(std::get<double>(result))) result = CellError::Num;
  // A formula that points at an empty cell shows 0.
  if (is_blank(result)) result = 0.0;
  if (!cell.formula || !cell.formula->is_array) {
    cell.value =
        is_area(result) || is_array(result) || is_area_list(result) ? Value(CellError::Value) : std::move(result);
    return;
  }
  // An array formula fills its whole area; a smaller result repeats along a dimension of 1 and leaves #N/A.
  const Area& area = cell.formula->array_area;
  ArrayPtr grid = is_array(result) ? std::get<ArrayPtr>(result) : make_array(1, 1, {result});
  if (cell.formula->spills && (grid->rows != area.rows() || grid->cols != area.cols()))
    grid = make_array(1, 1, {CellError::NotImplemented});
  Sheet& sheet = workbook_.sheets[key.sheet];
  for (std::int32_t r = area.top; r <= area.bottom; ++r) {
    for (std::int32_t c = area.left; c <= area.right; ++c) {
      Cell* target = sheet.find(r, c);
      if (!target) continue;
      const std::int32_t gr = grid->rows == 1 ? 0 : r - area.top;
      const std::int32_t gc = grid->cols == 1 ? 0 : c - area.left;
      Value v = (gr < grid->rows && gc < grid->cols) ? grid->at(gr, gc) : Value(CellError::NA);
      if (is_number(v) && !std::isfinite(std::get<double>(v))) v = CellError::Num;
      if (is_blank(v)) v = 0.0;
      target->value = std::move(v);
    }
  }
}

void Evaluator::ensure(Cell& cell, CellKey key) {
  if (pending_) return;  // the evaluation under way is abandoned; nothing more needs computing
  if (cell.array_row != 0) {
    const CellKey anchor{key.sheet, cell.array_row, cell.array_col};
    if (Cell* master = cell_at(anchor); master && master != &cell) ensure(*master, anchor);
    return;
  }
  if (!cell.formula) return;
  if (cell.state == CellState::Done || cell.state == CellState::Idle) return;
  if (cell.state == CellState::Running) throw Circular{};
  if (depth_ >= max_inline_depth) {
    pending_ = key;
    return;
  }
  cell.state = CellState::Running;
  chain_.push_back(key);
  ++depth_;
  Value result = evaluate_formula(cell, key);
  --depth_;
  chain_.pop_back();
  if (pending_) {
    cell.state = CellState::Pending;
    return;
  }
  store_result(cell, key, std::move(result));
}

void Evaluator::fail_if_not_worked_out(const Value& v) const {
  if (pending_ || !is_error(v)) return;
  // A cell that reads a circular result is itself part of the circle's reach, whatever it does with
  // the value: catching the error (IFERROR, ISERROR, COUNT) must not turn it into a number. So is one
  // that reads a result the engine could not work out (#ERROR!): any value it gave would be a guess.
  if (std::get<CellError>(v) == CellError::Circular) throw Circular{};
  if (std::get<CellError>(v) == CellError::Error) throw CannotFollow{};
}

Value Evaluator::cell_value(std::uint32_t sheet, std::int32_t row, std::int32_t col) {
  const CellKey key{sheet, row, col};
  Cell* cell = cell_at(key);
  if (!cell) return Blank{};
  ensure(*cell, key);
  if (pending_) return Blank{};
  fail_if_not_worked_out(cell->value);
  return cell->value;
}

Area Evaluator::used_part(const Area& area) const {
  Area used = area;
  if (area.sheet >= workbook_.sheets.size()) return used;
  const Sheet& sheet = workbook_.sheets[area.sheet];
  used.bottom = std::min(used.bottom, std::max(sheet.max_row, used.top));
  used.right = std::min(used.right, std::max(sheet.max_col, used.left));
  return used;
}

std::optional<std::pair<std::int32_t, std::int32_t>> Evaluator::walk(
    const Area& area, const std::function<bool(std::int32_t, std::int32_t, const Value&)>& stop_at) {
  if (area.sheet >= workbook_.sheets.size()) return std::nullopt;
  Sheet& sheet = workbook_.sheets[area.sheet];
  const std::int32_t last_col = std::min<std::int32_t>(area.right, static_cast<std::int32_t>(sheet.columns.size()));
  for (std::int32_t col = area.left; col <= last_col; ++col) {
    Column& column = sheet.columns[static_cast<size_t>(col - 1)];
    auto it = std::lower_bound(column.rows.begin(), column.rows.end(), area.top);
    for (size_t i = static_cast<size_t>(it - column.rows.begin()); i < column.rows.size(); ++i) {
      const std::int32_t row = column.rows[i];
      if (row > area.bottom) break;
      charge(1);
      Cell& cell = column.cells[i];
      ensure(cell, CellKey{area.sheet, row, col});
      if (pending_) return std::nullopt;
      fail_if_not_worked_out(cell.value);
      if (!is_blank(cell.value) && stop_at(row, col, cell.value)) return std::make_pair(row, col);
    }
  }
  return std::nullopt;
}

void Evaluator::for_each_cell(const Area& area,
                              const std::function<void(std::int32_t, std::int32_t, const Value&)>& visit) {
  walk(area, [&](std::int32_t row, std::int32_t col, const Value& v) {
    visit(row, col, v);
    return false;
  });
}

std::optional<std::pair<std::int32_t, std::int32_t>> Evaluator::find_cell(
    const Area& area, const std::function<bool(const Value&)>& accept) {
  return walk(area, [&](std::int32_t, std::int32_t, const Value& v) { return accept(v); });
}

std::optional<std::int32_t> Evaluator::indexed_position(const Area& line, const Value& key) {
  const auto id = std::make_tuple(line.sheet, line.top, line.left, line.bottom, line.right);
  auto it = lookup_indexes_.find(id);
  if (it == lookup_indexes_.end()) {
    LookupIndex index;
    const bool vertical = line.left == line.right;
    for_each_cell(line, [&](std::int32_t row, std::int32_t col, const Value& v) {
      const std::int32_t pos = vertical ? row - line.top : col - line.left;
      if (is_number(v)) index.numbers.emplace(std::get<double>(v), pos);
      else if (is_text(v))
        index.texts.emplace(fold_case(std::get<std::string>(v)), pos);
      else if (is_bool(v))
        index.booleans.emplace(std::get<bool>(v), pos);
    });
    if (pending_) return std::nullopt;
    it = lookup_indexes_.emplace(id, std::move(index)).first;
  }
  const LookupIndex& index = it->second;
  if (is_number(key)) {
    const auto found = index.numbers.find(std::get<double>(key));
    if (found != index.numbers.end()) return found->second;
  } else if (is_text(key)) {
    const auto found = index.texts.find(fold_case(std::get<std::string>(key)));
    if (found != index.texts.end()) return found->second;
  } else if (is_bool(key)) {
    const auto found = index.booleans.find(std::get<bool>(key));
    if (found != index.booleans.end()) return found->second;
  }
  return std::nullopt;
}

ArrayPtr Evaluator::area_values(const Area& area) {
  Area a = area;
  const bool whole = a.bottom == max_rows || a.right == max_cols;
  if (whole || static_cast<std::int64_t>(a.rows()) * a.cols() > max_array_cells) a = used_part(a);
  if (static_cast<std::int64_t>(a.rows()) * a.cols() > max_array_cells)
    a.bottom = a.top + static_cast<std::int32_t>(max_array_cells / a.cols()) - 1;
  charge(static_cast<std::uint64_t>(a.rows()) * static_cast<std::uint64_t>(a.cols()));
  std::vector<Value> cells(static_cast<size_t>(a.rows()) * static_cast<size_t>(a.cols()));
  const auto cols = a.cols();
  for_each_cell(a, [&](std::int32_t row, std::int32_t col, const Value& v) {
    cells[static_cast<size_t>(row - a.top) * static_cast<size_t>(cols) + static_cast<size_t>(col - a.left)] = v;
  });
  return make_array(a.rows(), a.cols(), std::move(cells));
}

std::variant<Area, CellError> Evaluator::resolve(const Reference& ref) const {
  // Other workbooks and 3-D references have values the engine cannot know: not worked out, never #REF!.
  if (ref.beyond_engine) return CellError::Error;
  if (ref.bad_sheet) return CellError::Ref;
  Area a;
  a.sheet = ref.sheet.value_or(current_.sheet);
  auto row = [&](const CellCoord& c) { return c.row_abs ? c.row : c.row + row_offset_; };
  auto col = [&](const CellCoord& c) { return c.col_abs ? c.col : c.col + col_offset_; };
  const std::int32_t r1 = row(ref.first), r2 = row(ref.last), c1 = col(ref.first), c2 = col(ref.last);
  if (r1 < 1 || r2 < 1 || c1 < 1 || c2 < 1 || r1 > max_rows || r2 > max_rows || c1 > max_cols || c2 > max_cols)
    return CellError::Ref;
  a.top = std::min(r1, r2);
  a.bottom = std::max(r1, r2);
  a.left = std::min(c1, c2);
  a.right = std::max(c1, c2);
  return a;
}

Value Evaluator::across_sheets(const Area& area, std::uint32_t last_sheet) {
  auto list = std::make_shared<AreaList>();
  list->across_sheets = true;
  const std::uint32_t from = std::min(area.sheet, last_sheet), to = std::max(area.sheet, last_sheet);
  charge(to - from + 1);
  for (std::uint32_t sheet = from; sheet <= to; ++sheet) {
    list->areas.push_back(area);
    list->areas.back().sheet = sheet;
  }
  return AreaListPtr(std::move(list));
}

std::variant<Area, CellError> Evaluator::area_from_text(std::string_view text, bool a1_style) {
  if (!a1_style) return CellError::NotImplemented;
  auto parsed = parse_formula(text, workbook_.parse_context());
  if (!parsed) return CellError::Ref;
  const bool plain = parsed->kind == NodeKind::Ref || parsed->kind == NodeKind::Name ||
                     (parsed->kind == NodeKind::Binary && parsed->op == ":");
  if (!plain) return CellError::Ref;
  // The text names cells as they stand, whatever the offset of the formula that holds INDIRECT.
  const SavedContext saved(*this);
  row_offset_ = col_offset_ = 0;
  const Value v = eval(*parsed);
  if (is_area(v)) return std::get<Area>(v);
  return CellError::Ref;
}

Value Evaluator::scalar(const Value& v) {
  if (is_area(v)) {
    const Area& a = std::get<Area>(v);
    if (a.single_cell()) return cell_value(a.sheet, a.top, a.left);
    if (a.left == a.right && current_.row >= a.top && current_.row <= a.bottom)
      return cell_value(a.sheet, current_.row, a.left);
    if (a.top == a.bottom && current_.col >= a.left && current_.col <= a.right)
      return cell_value(a.sheet, a.top, current_.col);
    return CellError::Value;
  }
  if (is_array(v)) {
    const auto& arr = *std::get<ArrayPtr>(v);
    if (arr.cells.empty()) return CellError::Calc;
    return arr.cells.front();
  }
  if (is_area_list(v)) {
    const auto& areas = std::get<AreaListPtr>(v)->areas;
    return areas.size() == 1 ? scalar(areas.front()) : Value(CellError::Value);
  }
  return v;
}

Value Evaluator::eval_scalar(const Node& node) { return scalar(eval(node)); }

Value Evaluator::eval_array(const Node& node) {
  const SavedContext saved(*this);
  array_mode_ = true;
  return eval(node);
}

Value Evaluator::eval(const Node& node) {
  charge(1);
  if (stack_top_ - here() > stack_allowance_) throw TooDeep{};
  switch (node.kind) {
    case NodeKind::Number: return node.number;
    case NodeKind::Text: return node.text;
    case NodeKind::Boolean: return node.boolean;
    case NodeKind::Error: return node.error;
    case NodeKind::Missing: return Blank{};
    case NodeKind::Ref: {
      // Another workbook's cells are unknown here: the formula is not worked out, whatever the function
      // that takes the reference would make of it (COUNT would count nothing, ISREF say FALSE).
      if (node.ref.beyond_engine) throw CannotFollow{};
      auto r = resolve(node.ref);
      if (auto* e = std::get_if<CellError>(&r)) return *e;
      const Area& area = std::get<Area>(r);
      if (node.ref.last_sheet && *node.ref.last_sheet != area.sheet) return across_sheets(area, *node.ref.last_sheet);
      return area;
    }
    case NodeKind::Name: return eval_name(node);
    case NodeKind::TableRef: return eval_table_ref(node);
    case NodeKind::Call: return eval_call(node);
    case NodeKind::Unary: return eval_unary(node);
    case NodeKind::Percent: {
      Value operand = eval(node.children[0]);
      return apply_elementwise(operand, Value(100.0), [this](const Value& a, const Value&) -> Value {
        auto n = to_number(a, date1904());
        if (auto* e = std::get_if<CellError>(&n)) return *e;
        return std::get<double>(n) / 100.0;
      });
    }
    case NodeKind::Binary: return eval_binary(node);
    case NodeKind::ArrayConst: {
      std::vector<Value> cells;
      cells.reserve(node.children.size());
      for (const auto& child : node.children) cells.push_back(eval(child));
      return make_array(node.rows, node.cols, std::move(cells));
    }
  }
  return CellError::Error;
}

Value Evaluator::eval_unary(const Node& node) {
  if (node.op == "(" || node.op == "+") return eval(node.children[0]);
  if (node.op == "@") return scalar(eval(node.children[0]));
  Value operand = eval(node.children[0]);
  return apply_elementwise(operand, Value(0.0), [this](const Value& a, const Value&) -> Value {
    auto n = to_number(a, date1904());
    if (auto* e = std::get_if<CellError>(&n)) return *e;
    return -std::get<double>(n);
  });
}

Value Evaluator::apply_elementwise(const Value& a_in, const Value& b_in,
                                   const std::function<Value(const Value&, const Value&)>& op) {
  auto prepare = [this](const Value& v) -> Value {
    if (!is_area(v)) return v;
    const Area& a = std::get<Area>(v);
    if (a.single_cell()) return cell_value(a.sheet, a.top, a.left);
    if (array_mode_) return area_values(a);
    return scalar(v);
  };
  const Value a = prepare(a_in), b = prepare(b_in);
  if (!is_array(a) && !is_array(b)) return op(a, b);
  const Array* aa = is_array(a) ? std::get<ArrayPtr>(a).get() : nullptr;
  const Array* bb = is_array(b) ? std::get<ArrayPtr>(b).get() : nullptr;
  const std::int32_t rows = std::max(aa ? aa->rows : 1, bb ? bb->rows : 1);
  const std::int32_t cols = std::max(aa ? aa->cols : 1, bb ? bb->cols : 1);
  auto element = [](const Value& whole, const Array* arr, std::int32_t r, std::int32_t c) -> Value {
    if (!arr) return whole;
    const std::int32_t rr = arr->rows == 1 ? 0 : r, cc = arr->cols == 1 ? 0 : c;
    if (rr >= arr->rows || cc >= arr->cols) return CellError::NA;
    return arr->at(rr, cc);
  };
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < cols; ++c) {
      const Value x = element(a, aa, r, c), y = element(b, bb, r, c);
      out.push_back(op(x, y));
      charge_value(out.back());
    }
  return make_array(rows, cols, std::move(out));
}

namespace {

Value arithmetic(char op, const Value& a, const Value& b, bool date1904) {
  const auto x = to_number(a, date1904);
  if (auto* e = std::get_if<CellError>(&x)) return *e;
  const auto y = to_number(b, date1904);
  if (auto* e = std::get_if<CellError>(&y)) return *e;
  const double l = std::get<double>(x), r = std::get<double>(y);
  // A sum of nearly opposite numbers is the noise of their binary forms: 0.1+0.2-0.3 is 0.
  auto nearly_opposite = [](double x, double y) { return x != 0 && std::fabs(x + y) < std::fabs(x) * 0x1p-48; };
  switch (op) {
    case '+': return nearly_opposite(l, r) ? 0.0 : finite_or_num(l + r);
    case '-': return nearly_opposite(l, -r) ? 0.0 : finite_or_num(l - r);
    case '*': return finite_or_num(l * r);
    case '/':
      if (r == 0) return CellError::Div0;
      return finite_or_num(l / r);
    case '^':
      if (l == 0 && r == 0) return CellError::Num;
      if (l == 0 && r < 0) return CellError::Div0;
      return finite_or_num(std::pow(l, r));
  }
  return CellError::Error;
}

Value comparison(std::string_view op, const Value& a, const Value& b) {
  if (is_error(a)) return a;
  if (is_error(b)) return b;
  // Numbers that differ only in the noise of their binary forms are equal: 0.1+0.2=0.3 holds.
  const bool near = is_number(a) && is_number(b) && std::get<double>(a) != std::get<double>(b) &&
                    std::fabs(std::get<double>(a) - std::get<double>(b)) <
                        std::max(std::fabs(std::get<double>(a)), std::fabs(std::get<double>(b))) * 0x1p-48;
  const int c = near ? 0 : compare_values(a, b);
  if (op == "=") return c == 0;
  if (op == "<>") return c != 0;
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  return c >= 0;
}

}  // namespace

Value Evaluator::eval_binary(const Node& node) {
  const std::string& op = node.op;
  if (op == ":") {
    const Value a = eval(node.children[0]);
    const Value b = eval(node.children[1]);
    if (is_error(a)) return a;
    if (is_error(b)) return b;
    if (!is_area(a) || !is_area(b)) return CellError::Value;
    const Area& x = std::get<Area>(a);
    const Area& y = std::get<Area>(b);
    if (x.sheet != y.sheet) return CellError::Value;
    return Area{x.sheet, std::min(x.top, y.top), std::min(x.left, y.left), std::max(x.bottom, y.bottom),
                std::max(x.right, y.right)};
  }
  if (op == ",") {
    // Union: the areas of both sides, in order.
    const Value a = eval(node.children[0]);
    const Value b = eval(node.children[1]);
    auto list = std::make_shared<AreaList>();
    for (const Value* side : {&a, &b}) {
      if (is_error(*side)) return *side;
      if (is_area_list(*side) && std::get<AreaListPtr>(*side)->across_sheets) return CellError::Value;
      if (is_area(*side)) list->areas.push_back(std::get<Area>(*side));
      else if (is_area_list(*side)) {
        const auto& more = std::get<AreaListPtr>(*side)->areas;
        list->areas.insert(list->areas.end(), more.begin(), more.end());
      } else {
        return CellError::Value;
      }
    }
    return AreaListPtr(std::move(list));
  }
  if (op == " ") {
    // Intersection: the cells that both areas hold, or #NULL! when they share none.
    const Value a = eval(node.children[0]);
    const Value b = eval(node.children[1]);
    if (is_error(a)) return a;
    if (is_error(b)) return b;
    for (const Value* side : {&a, &b})
      if (is_area_list(*side) && std::get<AreaListPtr>(*side)->across_sheets) return CellError::Value;
    if (is_area_list(a) || is_area_list(b)) return CellError::NotImplemented;
    if (!is_area(a) || !is_area(b)) return CellError::Value;
    const Area& x = std::get<Area>(a);
    const Area& y = std::get<Area>(b);
    const Area both{x.sheet, std::max(x.top, y.top), std::max(x.left, y.left), std::min(x.bottom, y.bottom),
                    std::min(x.right, y.right)};
    if (x.sheet != y.sheet || both.top > both.bottom || both.left > both.right) return CellError::Null;
    return both;
  }
  const Value a = eval(node.children[0]);
  const Value b = eval(node.children[1]);
  const bool d1904 = date1904();
  if (op == "&") {
    return apply_elementwise(a, b, [](const Value& x, const Value& y) -> Value {
      auto l = to_text(x);
      if (auto* e = std::get_if<CellError>(&l)) return *e;
      auto r = to_text(y);
      if (auto* e = std::get_if<CellError>(&r)) return *e;
      std::string joined = std::get<std::string>(l) + std::get<std::string>(r);
      if (text_too_long(joined)) return CellError::Value;
      return joined;
    });
  }
  if (op.size() == 1 && std::string_view("+-*/^").find(op[0]) != std::string_view::npos) {
    const char c = op[0];
    return apply_elementwise(a, b, [c, d1904](const Value& x, const Value& y) { return arithmetic(c, x, y, d1904); });
  }
  return apply_elementwise(a, b, [&op](const Value& x, const Value& y) { return comparison(op, x, y); });
}

const LocalName* Evaluator::local(std::string_view name) const {
  for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
    if (same_name(it->name, name)) return &*it;
  return nullptr;
}

std::shared_ptr<const Lambda> Evaluator::lambda_of(const Node& node) {
  if (node.kind == NodeKind::Call && node.function && node.function->name == "LAMBDA")
    return std::make_shared<const Lambda>(Lambda{&node, locals_, false});
  if (node.kind != NodeKind::Name) return nullptr;
  if (const LocalName* bound = local(node.text)) return bound->lambda;
  const DefinedName* name = workbook_.find_name(node.text, current_.sheet);
  if (!name || !name->formula || name->formula->parse_failed) return nullptr;
  const Node& root = name->formula->root;
  if (root.kind == NodeKind::Call && root.function && root.function->name == "LAMBDA")
    return std::make_shared<const Lambda>(Lambda{&root, {}, true});
  return nullptr;
}

Value Evaluator::apply(const Lambda& fn, std::vector<LocalName> arguments) {
  const auto& parts = fn.definition->children;
  if (parts.empty()) return CellError::Value;
  if (arguments.size() > fn.parameters()) return CellError::Value;
  if (lambda_depth_ >= max_lambda_depth) return CellError::NotImplemented;
  std::vector<LocalName> inner = fn.scope;
  arguments.resize(fn.parameters(), LocalName{{}, Blank{}, nullptr, true});
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (parts[i].kind != NodeKind::Name) return CellError::Value;
    arguments[i].name = fold_case(parts[i].text);
    inner.push_back(std::move(arguments[i]));
  }
  const SavedContext saved(*this);
  if (fn.from_defined_name) row_offset_ = col_offset_ = 0;
  struct Enter {
    Evaluator& ev;
    std::vector<LocalName> outer;
    Enter(Evaluator& e, std::vector<LocalName>& bound) : ev(e) {
      outer.swap(e.locals_);
      e.locals_.swap(bound);
      ++e.lambda_depth_;
    }
    ~Enter() {
      ev.locals_.swap(outer);
      --ev.lambda_depth_;
    }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
  } enter(*this, inner);
  return eval(parts.back());
}

Value Evaluator::eval_call(const Node& node) {
  if (!node.function) {
    // A name that stands for a function: a LET name or parameter bound to a LAMBDA, or a defined name.
    Node callee;
    callee.kind = NodeKind::Name;
    callee.text = node.text;
    const auto fn = node.call_error == CellError::Name ? lambda_of(callee) : nullptr;
    if (!fn) return node.call_error;
    std::vector<LocalName> arguments;
    for (const auto& argument : node.children) {
      if (argument.kind == NodeKind::Missing) arguments.push_back(LocalName{{}, Blank{}, nullptr, true});
      else if (auto passed = lambda_of(argument))
        arguments.push_back(LocalName{{}, Blank{}, std::move(passed), false});
      else
        arguments.push_back(LocalName{{}, eval(argument), nullptr, false});
    }
    return apply(*fn, std::move(arguments));
  }
  const FunctionInfo& f = *node.function;
  const int argc = static_cast<int>(node.children.size());
  if (argc < f.min_args || argc > f.max_args) return CellError::Value;
  // An array a function makes is charged by its size once it is made; each function bounds the size of
  // one result by itself.
  auto made = [this](Value result) {
    if (const auto* array = std::get_if<ArrayPtr>(&result)) charge(static_cast<std::uint64_t>((*array)->cells.size()));
    return result;
  };
  if (f.lazy) return made(f.lazy(*this, node.children));
  std::vector<Value> args;
  args.reserve(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    const SavedContext saved(*this);
    if (f.param(i) == 'a') array_mode_ = true;
    args.push_back(eval(node.children[i]));
  }
  const bool any_area_list = std::any_of(args.begin(), args.end(), [](const Value& v) { return is_area_list(v); });
  if (any_area_list && !f.across_sheets && std::any_of(args.begin(), args.end(), [](const Value& v) {
        return is_area_list(v) && std::get<AreaListPtr>(v)->across_sheets;
      }))
    return CellError::Value;
  if (any_area_list && !f.area_lists) {
    // Functions that take any number of ranges alike take the areas as so many arguments; for the
    // others what several areas would mean is not worked out here.
    if (f.params != "v" || f.max_args < 254) return CellError::NotImplemented;
    std::vector<Value> spread;
    for (auto& arg : args) {
      if (!is_area_list(arg)) {
        spread.push_back(std::move(arg));
        continue;
      }
      for (const auto& area : std::get<AreaListPtr>(arg)->areas) spread.push_back(area);
    }
    args = std::move(spread);
  }
  // Single values taken from ranges: element by element in an array formula, the cell in the formula's
  // row or column otherwise. An empty cell given for an optional parameter stays a reference to that
  // cell, so that the function reads it as 0 or "" instead of taking the parameter as left out.
  struct Lifted {
    ArrayPtr values;
    std::optional<Area> source;
  };
  bool any_range = false;
  for (size_t i = 0; i < args.size() && !any_range; ++i)
    any_range = (is_area(args[i]) || is_array(args[i])) && f.param(i) == 's';
  if (!any_range) return made(f.eager(*this, args));  // the common case: single values only
  std::vector<std::optional<Lifted>> lifted(args.size());
  bool lifting = false;
  std::int32_t rows = 1, cols = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (f.param(i) != 's') continue;
    Value& arg = args[i];
    const bool optional = static_cast<int>(i) >= f.min_args;
    if (is_area(arg)) {
      const Area a = std::get<Area>(arg);
      if (!a.single_cell() && array_mode_) {
        lifted[i] = Lifted{area_values(a), a};
      } else {
        const Value v = scalar(arg);
        if (is_blank(v) && optional) continue;  // stays a reference to the empty cell
        arg = v;
      }
    } else if (is_array(arg)) {
      lifted[i] = Lifted{std::get<ArrayPtr>(arg), std::nullopt};
    }
    if (lifted[i]) {
      lifting = true;
      rows = std::max(rows, lifted[i]->values->rows);
      cols = std::max(cols, lifted[i]->values->cols);
    }
  }
  if (!lifting) return made(f.eager(*this, args));
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  std::vector<Value> element(args);
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < cols; ++c) {
      bool missing = false;
      for (size_t i = 0; i < args.size(); ++i) {
        if (!lifted[i]) continue;
        const Array& arr = *lifted[i]->values;
        const std::int32_t rr = arr.rows == 1 ? 0 : r, cc = arr.cols == 1 ? 0 : c;
        if (rr >= arr.rows || cc >= arr.cols) {
          missing = true;
          continue;
        }
        element[i] = arr.at(rr, cc);
        if (is_blank(element[i]) && lifted[i]->source && static_cast<int>(i) >= f.min_args) {
          const Area& from = *lifted[i]->source;
          element[i] = Area{from.sheet, from.top + rr, from.left + cc, from.top + rr, from.left + cc};
        }
      }
      if (missing) {
        out.push_back(CellError::NA);
        continue;
      }
      // An array holds single values: a reference that the function gives back is read.
      const Value result = f.eager(*this, element);
      out.push_back(is_area(result) || is_array(result) ? scalar(result) : result);
      if (pending_) return CellError::Error;
      charge_value(out.back());
    }
  return make_array(rows, cols, std::move(out));
}

Value Evaluator::eval_name(const Node& node) {
  if (const LocalName* bound = local(node.text)) {
    // A function is a value only where it is called; what else it would be is not worked out here.
    if (bound->lambda) return CellError::NotImplemented;
    if (bound->omitted) return Blank{};
    return bound->value;
  }
  const DefinedName* name = workbook_.find_name(node.text, current_.sheet);
  if (!name || !name->formula) return CellError::Name;
  if (name->formula->parse_failed) return CellError::Error;
  if (name_depth_ >= max_name_depth) return CellError::Circular;
  // A name's references are its own, not moved with the formula that uses it.
  const SavedContext saved(*this);
  const HiddenLocals hidden(*this);
  row_offset_ = col_offset_ = 0;
  ++name_depth_;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{name_depth_};
  return eval(name->formula->root);
}

Value Evaluator::eval_table_ref(const Node& node) {
  // Table[Column], Table[#All], Table[#Data], Table[#Headers], Table[#Totals], Table[@Column],
  // Table[[#This Row],[Column]], Table[[Col1]:[Col2]], and [@Column] inside the table itself.
  const std::string& text = node.text;
  const auto open = text.find('[');
  const std::string table_name = text.substr(0, open);
  const Table* table = nullptr;
  if (table_name.empty()) {
    for (const auto& t : workbook_.tables)
      if (t.sheet == current_.sheet && current_.row >= t.area.top && current_.row <= t.area.bottom &&
          current_.col >= t.area.left && current_.col <= t.area.right)
        table = &t;
  } else {
    table = workbook_.find_table(table_name);
  }
  if (!table) return CellError::Ref;
  std::string inside = text.substr(open + 1, text.size() - open - 2);
  // Items: "[a],[b]" or a single item; a column span "[a]:[b]".
  std::vector<std::string> items;
  std::string col_from, col_to;
  auto unescape = [](std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\'' && i + 1 < s.size()) ++i;
      out += s[i];
    }
    return out;
  };
  // A column name escapes "[", "]", "#" and "'" with a "'" before it: Items[Line '[net']].
  auto find_unescaped = [&inside](char wanted, size_t from) {
    for (size_t i = from; i < inside.size(); ++i) {
      if (inside[i] == '\'') ++i;
      else if (inside[i] == wanted)
        return i;
    }
    return std::string::npos;
  };
  bool this_row = false;
  if (inside.starts_with("@[")) {
    // Items[@[Line '[net']]] is Items[[#This Row],[Line '[net']]] as typed.
    this_row = true;
    inside.erase(0, 1);
  }
  if (find_unescaped('[', 0) == std::string::npos) {
    items.push_back(inside);
  } else {
    size_t i = 0;
    while (i < inside.size()) {
      const auto a = find_unescaped('[', i);
      if (a == std::string::npos) break;
      const auto b = std::min(find_unescaped(']', a + 1), inside.size());
      items.push_back(inside.substr(a + 1, b - a - 1));
      i = b + 1;
      if (i < inside.size() && inside[i] == ':') {
        col_from = items.back();
        items.pop_back();
        const auto c = find_unescaped('[', i);
        if (c == std::string::npos) return CellError::Ref;
        const auto d = std::min(find_unescaped(']', c + 1), inside.size());
        col_to = inside.substr(c + 1, d - c - 1);
        i = d + 1;
      }
    }
  }
  std::int32_t top = table->area.top + table->header_rows, bottom = table->area.bottom - table->totals_rows;
  std::vector<std::string> columns;
  for (auto item : items) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    const auto upper = fold_case(item);
    if (upper == "#all") top = table->area.top, bottom = table->area.bottom;
    else if (upper == "#data")
      continue;
    else if (upper == "#headers")
      top = table->area.top, bottom = table->area.top + table->header_rows - 1;
    else if (upper == "#totals")
      top = table->area.bottom - table->totals_rows + 1, bottom = table->area.bottom;
    else if (upper == "#this row")
      this_row = true;
    else if (!item.empty() && item.front() == '@') {
      this_row = true;
      if (item.size() > 1) columns.push_back(unescape(item.substr(1)));
    } else if (!item.empty())
      columns.push_back(unescape(item));
  }
  if (this_row) {
    if (current_.row < top || current_.row > bottom) return CellError::Value;
    top = bottom = current_.row;
  }
  if (top > bottom) return CellError::Ref;
  auto column_index = [&](const std::string& name) -> std::int32_t {
    const auto folded = fold_case(name);
    for (size_t i = 0; i < table->columns.size(); ++i)
      if (fold_case(table->columns[i]) == folded) return static_cast<std::int32_t>(i);
    return -1;
  };
  std::int32_t left = table->area.left, right = table->area.right;
  if (!col_from.empty()) {
    const auto a = column_index(unescape(col_from)), b = column_index(unescape(col_to));
    if (a < 0 || b < 0) return CellError::Ref;
    left = table->area.left + std::min(a, b);
    right = table->area.left + std::max(a, b);
  } else if (!columns.empty()) {
    const auto a = column_index(columns.front());
    if (a < 0 || columns.size() > 1) return CellError::Ref;
    left = right = table->area.left + a;
  }
  return Area{table->sheet, top, left, bottom, right};
}

}  // namespace formula
