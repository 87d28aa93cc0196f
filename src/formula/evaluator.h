// Evaluates the formulas of a workbook in dependency order. Cells are evaluated on demand, depth first;
// past a fixed nesting depth the dependency is put on an explicit work stack instead and the dependent
// cell is tried again after it, so long chains of formulas never exhaust the thread's stack. A reference back to a cell
// that is still being evaluated is a circular reference: every cell on the current chain gets the circular error.
//
// An evaluation spends within its budget (formula/budget.h): work is charged as it is done, and when the
// budget runs out the evaluation stops where it is; every formula cell not finished by then is left
// without a result. Nesting is bounded by the thread's stack: a formula that would go deeper than its
// share is not worked out (#ERROR!).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "formula/budget.h"
#include "formula/calc_value.h"
#include "formula/calc_workbook.h"
#include "formula/parser.h"

namespace formula {

struct Lambda;

// An overflowing or undefined result is #NUM!, in the operators and the functions alike.
inline Value finite_or_num(double v) {
  if (v != v || v - v != 0) return CellError::Num;
  return v;
}

// A name bound inside a formula: by LET, or as the parameter of a LAMBDA being applied.
struct LocalName {
  std::string name;  // folded
  Value value;
  std::shared_ptr<const Lambda> lambda;  // set when the name stands for a function
  bool omitted = false;                  // a parameter that the call left out
};

// A LAMBDA: where it is written (its parameter names, then its body) and the names it sees there.
struct Lambda {
  const Node* definition = nullptr;
  std::vector<LocalName> scope;
  bool from_defined_name = false;  // its references are its own, not moved with the calling formula
  size_t parameters() const { return definition->children.size() - 1; }
};

struct CellKey {
  std::uint32_t sheet;
  std::int32_t row, col;
};

class Evaluator {
 public:
  // now_serial: the current date and time as a serial, for NOW and TODAY.
  Evaluator(Workbook& workbook, double now_serial, EvaluationBudget budget = {});

  // Evaluates every formula cell of the workbook. False when the budget ran out first: the formula cells
  // not finished then hold no result.
  bool evaluate_all();

  // Counts work against the budget and stops the evaluation once it is spent. Everything that evaluates
  // charges for itself; a function charges for loops whose work a call of its own does not show.
  void charge(std::uint64_t steps) {
    if (steps >= steps_left_) out_of_budget();
    steps_left_ -= steps;
    if (--until_clock_ == 0) check_clock();
  }

  // ---- for the function library ----
  Value eval(const Node& node);         // may give an area or an array
  Value eval_scalar(const Node& node);  // one value, by implicit intersection where needed
  Value eval_array(const Node& node);   // as in an array formula, so that (A1:A5>2) is an array
  Value scalar(const Value& value);     // the same for a value already evaluated
  Value cell_value(std::uint32_t sheet, std::int32_t row, std::int32_t col);
  // Visits the non-blank cells of an area (column by column), formula cells evaluated first.
  void for_each_cell(const Area& area,
                     const std::function<void(std::int32_t row, std::int32_t col, const Value&)>& visit);
  // The first non-blank cell of an area (column by column) that the predicate accepts.
  std::optional<std::pair<std::int32_t, std::int32_t>> find_cell(const Area& area,
                                                                 const std::function<bool(const Value&)>& accept);
  // The first position in a one-row or one-column area whose value equals the key exactly (text without
  // regard to case), through an index built once per area and evaluation: repeated exact lookups into
  // one table cost a hash probe each instead of a scan.
  std::optional<std::int32_t> indexed_position(const Area& line, const Value& key);
  // True while the evaluation under way is being abandoned for a deeper dependency.
  bool abandoned() const { return pending_.has_value(); }
  // The area cut down to the part of its sheet that holds cells (whole columns stop at the last used row).
  Area used_part(const Area& area) const;
  ArrayPtr area_values(const Area& area);

  bool array_mode() const { return array_mode_; }
  bool date1904() const { return workbook_.date1904; }
  double now_serial() const { return now_serial_; }
  double random();
  CellKey current() const { return current_; }
  const Workbook& workbook() const { return workbook_; }
  // Resolves a reference node to an area for the current cell, or an error.
  std::variant<Area, CellError> resolve(const Reference& ref) const;
  // The area of text like "Sheet2!B3:C4" for INDIRECT.
  std::variant<Area, CellError> area_from_text(std::string_view text, bool a1_style);

  // ---- names bound inside the formula under evaluation (LET, LAMBDA) ----
  // The innermost binding of the name, or null.
  const LocalName* local(std::string_view name) const;
  // Bindings made after `locals_mark()` are dropped by `unbind_to` with that mark.
  size_t locals_mark() const { return locals_.size(); }
  void bind(LocalName binding) { locals_.push_back(std::move(binding)); }
  void unbind_to(size_t mark) { locals_.resize(mark); }
  // The function a node stands for: a LAMBDA written there, a name bound to one, or a defined name
  // whose formula is one; null for anything else.
  std::shared_ptr<const Lambda> lambda_of(const Node& node);
  // The lambda's body with its parameters bound to `arguments` in order (their names are set here);
  // parameters beyond the arguments are left out. More arguments than parameters is #VALUE!.
  Value apply(const Lambda& fn, std::vector<LocalName> arguments);

 private:
  struct Circular {};
  struct OutOfBudget {};
  struct TooDeep {};
  // A reference the engine cannot follow (another workbook), or a cell read that was not worked out.
  struct CannotFollow {};
  struct SavedContext;
  struct HiddenLocals;

  Value eval_binary(const Node& node);
  Value eval_unary(const Node& node);
  Value eval_call(const Node& node);
  Value eval_name(const Node& node);
  Value eval_table_ref(const Node& node);
  Value apply_elementwise(const Value& a, const Value& b, const std::function<Value(const Value&, const Value&)>& op);
  Value evaluate_formula(Cell& cell, CellKey key);
  void ensure(Cell& cell, CellKey key);
  // Visits the non-blank cells of an area column by column, formula cells evaluated first, until
  // stop_at says so; gives where it stopped.
  std::optional<std::pair<std::int32_t, std::int32_t>> walk(
      const Area& area, const std::function<bool(std::int32_t, std::int32_t, const Value&)>& stop_at);
  // A cell that reads a circular result, or one not worked out, shares its fate.
  void fail_if_not_worked_out(const Value& v) const;
  // The areas of a reference across sheets: `area` repeated on every sheet up to `last_sheet`.
  Value across_sheets(const Area& area, std::uint32_t last_sheet);
  void run_cell(CellKey first);
  // The cell evaluated by run_cell ends without a result that can be worked out.
  void give_up(Cell& cell, CellKey key, size_t mark, std::vector<CellKey>& stack);
  void store_result(Cell& cell, CellKey key, Value result);
  Cell* cell_at(const CellKey& key);
  [[noreturn]] void out_of_budget();
  void check_clock();
  // What making the value cost beyond its step: its text, and the elements of an array.
  void charge_value(const Value& value);

  Workbook& workbook_;
  double now_serial_;
  std::mt19937_64 rng_;
  CellKey current_{0, 1, 1};
  std::int32_t row_offset_ = 0, col_offset_ = 0;
  bool array_mode_ = false;
  int depth_ = 0;         // nested cell evaluations on the thread's stack
  int name_depth_ = 0;    // nested defined names, to stop names that refer to themselves
  int lambda_depth_ = 0;  // nested LAMBDA applications, to bound recursion through named functions
  std::uint64_t steps_left_;
  const util::Clock& clock_;
  util::Clock::Instant deadline_;
  std::uint32_t until_clock_;       // charges until the clock is read again
  std::uintptr_t stack_top_;        // the thread's stack where the evaluator was made
  std::uintptr_t stack_allowance_;  // how far below that an evaluation may go
  std::vector<LocalName> locals_;   // innermost last
  std::vector<CellKey> chain_;      // cells being evaluated, outermost first
  // Set when a dependency must be evaluated from the work stack first; the evaluation under way then
  // runs out quickly and its result is dropped.
  std::optional<CellKey> pending_;
  struct LookupIndex {
    std::unordered_map<double, std::int32_t> numbers;
    std::unordered_map<std::string, std::int32_t> texts;  // folded
    std::unordered_map<bool, std::int32_t> booleans;
  };
  std::map<std::tuple<std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>, LookupIndex>
      lookup_indexes_;
};

}  // namespace formula
