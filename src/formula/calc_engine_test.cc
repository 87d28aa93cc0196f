// The engine's public operations: evaluation order, circular references, unknown and unimplemented
// functions, user input, and what a cell reports before and after evaluation.
#include "formula/calc_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <span>
#include <string>

#include "formula/parser.h"
#include "tests/support/moved_clock.h"
#include "tests/support/workbook_bytes.h"

namespace formula {
namespace {

Model empty_model() {
  auto model = Model::new_empty("functions", "en", "UTC", "en");
  EXPECT_TRUE(model);
  return std::move(*model);
}

std::string shown(const Model& m, std::int32_t row, std::int32_t col) {
  return m.formatted_value(0, row, col).value_or("?");
}

CellError error_kind(const Model& m, std::int32_t row, std::int32_t col) {
  auto c = m.cell(0, row, col);
  if (!c || !*c) return CellError::Error;
  const auto* e = std::get_if<ErrorValue>(&(*c)->value);
  return e ? e->kind : CellError::Error;
}

TEST(Engine, RefusesOtherLocalesTimeZonesAndLanguages) {
  EXPECT_FALSE(Model::new_empty("m", "de", "UTC", "en"));
  EXPECT_FALSE(Model::new_empty("m", "en", "Europe/Berlin", "en"));
  EXPECT_FALSE(Model::new_empty("m", "en", "UTC", "fr"));
  EXPECT_EQ(empty_model().sheet_names(), std::vector<std::string>{"Sheet1"});
}

TEST(Engine, CircularReferencesGiveTheCircularErrorAndLeaveOtherCellsAlone) {
  Model m = empty_model();
  ASSERT_TRUE(m.set_user_input(0, 1, 1, "=B1+1"));  // A1 <-> B1
  ASSERT_TRUE(m.set_user_input(0, 1, 2, "=A1+1"));
  ASSERT_TRUE(m.set_user_input(0, 1, 3, "=IFERROR(A1,0)*2"));  // depends on the cycle
  ASSERT_TRUE(m.set_user_input(0, 2, 1, "=A2"));               // itself
  ASSERT_TRUE(m.set_user_input(0, 3, 1, "=SUM(A1:A5)"));       // a range that holds itself
  ASSERT_TRUE(m.set_user_input(0, 4, 1, "=INDIRECT(\"A4\")"));
  ASSERT_TRUE(m.set_user_input(0, 5, 2, "=7*6"));
  ASSERT_TRUE(m.set_user_input(0, 6, 2, "=B5+1"));
  m.evaluate();
  for (auto [row, col] : {std::pair{1, 1}, {1, 2}, {1, 3}, {2, 1}, {3, 1}, {4, 1}})
    EXPECT_EQ(error_kind(m, row, col), CellError::Circular) << row << "," << col;
  EXPECT_EQ(shown(m, 1, 1), "#CIRC!");
  EXPECT_EQ(shown(m, 5, 2), "42");
  EXPECT_EQ(shown(m, 6, 2), "43");
}

TEST(Engine, LongChainsEvaluateInDependencyOrderWithoutExhaustingTheStack) {
  // Each cell depends on the one below it, so the first cell evaluated needs the whole chain.
  Model m = empty_model();
  const std::int32_t n = 100000;
  for (std::int32_t row = 1; row < n; ++row)
    ASSERT_TRUE(m.set_user_input(0, row, 1, "=A" + std::to_string(row + 1) + "+1"));
  ASSERT_TRUE(m.set_user_input(0, n, 1, "1"));
  ASSERT_TRUE(m.set_user_input(0, 1, 2, "=SUM(A1:A100000)"));
  m.evaluate();
  EXPECT_EQ(shown(m, 1, 1), std::to_string(n));
  EXPECT_EQ(shown(m, 1, 2), std::to_string(static_cast<long long>(n) * (n + 1) / 2));
}

TEST(Engine, LongCycleIsCircularNotAStackOverflow) {
  Model m = empty_model();
  const std::int32_t n = 50000;
  for (std::int32_t row = 1; row <= n; ++row)
    ASSERT_TRUE(m.set_user_input(0, row, 1, "=A" + std::to_string(row == n ? 1 : row + 1) + "+1"));
  m.evaluate();
  EXPECT_EQ(error_kind(m, 1, 1), CellError::Circular);
  EXPECT_EQ(error_kind(m, n, 1), CellError::Circular);
}

TEST(Engine, UnknownNamesAreNameErrorsAndKnownUnimplementedOnesAreNotImplemented) {
  Model m = empty_model();
  const std::vector<std::pair<std::string, CellError>> cases = {
      {"=NOSUCHFUNCTION(1)", CellError::Name},
      {"=_xludf.SUM(1)", CellError::Name},
      {"=RTD(\"server.progid\",,\"topic\")", CellError::NotImplemented},
      {"=_xlfn.FORECAST.ETS(1,A1:A3,B1:B3)", CellError::NotImplemented},
      {"=1+WEBSERVICE(\"http://example.com\")", CellError::NotImplemented},
      {"=undefined_name+1", CellError::Name},
      {"=SUM()", CellError::Value},                // known and implemented, only missing its arguments
      {"=[1]Rates!A1*2", CellError::Error},        // another workbook
      {"=SUM(Sheet1:Sheet3!A1)", CellError::Ref},  // a span to a sheet that does not exist
      {"=Gone!A1", CellError::Ref},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(m.set_user_input(0, static_cast<std::int32_t>(i) + 1, 1, cases[i].first));
  m.evaluate();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(error_kind(m, static_cast<std::int32_t>(i) + 1, 1), cases[i].second) << cases[i].first;
  EXPECT_EQ(shown(m, 3, 1), "#N/IMPL");
  // The cell still shows its formula for input.
  EXPECT_EQ(m.input_text(0, 3, 1).value_or("?"), "=RTD(\"server.progid\",,\"topic\")");
  EXPECT_EQ(m.input_text(0, 4, 1).value_or("?"), "=FORECAST.ETS(1,A1:A3,B1:B3)");
}

TEST(Engine, FormulaValuesBeforeAndAfterEvaluation) {
  Model m = empty_model();
  ASSERT_TRUE(m.set_user_input(0, 1, 1, "=1/0"));
  ASSERT_TRUE(m.set_user_input(0, 2, 1, "=\"a\"&\"b\""));
  ASSERT_TRUE(m.set_user_input(0, 3, 1, "=1<2"));
  ASSERT_TRUE(m.set_user_input(0, 4, 1, "=Z99"));  // an empty cell reads as 0
  auto before = m.cell(0, 1, 1);
  ASSERT_TRUE(before && *before);
  EXPECT_TRUE((*before)->is_formula);
  EXPECT_TRUE(std::holds_alternative<NotEvaluated>((*before)->value));
  m.evaluate();
  auto cells = m.formula_cells(0);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 4u);
  EXPECT_EQ((*cells)[0].value, FormulaValue(ErrorValue{CellError::Div0, "Sheet1!A1", "Divide by zero"}));
  EXPECT_EQ((*cells)[1].value, FormulaValue(std::string("ab")));
  EXPECT_EQ((*cells)[2].value, FormulaValue(true));
  EXPECT_EQ((*cells)[3].value, FormulaValue(0.0));
  EXPECT_FALSE(m.cell(0, 9, 9).value());  // no such cell
  EXPECT_FALSE(m.cell(3, 1, 1));          // no such sheet
  EXPECT_FALSE(m.formatted_value(0, 0, 1));
}

TEST(Engine, UserInputIsReadAsAUserTypesIt) {
  Model m = empty_model();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12%", "=A1*100"},          {"1,234.5", "=A2+0"},       {"true", "=NOT(A3)"},  {"'123", "=ISTEXT(A4)"},
      {"#DIV/0!", "=ISERROR(A5)"}, {"2024-02-29", "=DAY(A6)"}, {"hello", "=LEN(A7)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(m.set_user_input(0, static_cast<std::int32_t>(i) + 1, 1, cases[i].first));
    ASSERT_TRUE(m.set_user_input(0, static_cast<std::int32_t>(i) + 1, 2, cases[i].second));
  }
  m.evaluate();
  const std::vector<std::string> expected = {"12", "1234.5", "FALSE", "TRUE", "TRUE", "29", "5"};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(shown(m, static_cast<std::int32_t>(i) + 1, 2), expected[i]) << cases[i].first;
  EXPECT_EQ(m.input_text(0, 4, 1).value_or("?"), "123");
  // A formula that does not parse is refused; clearing a cell leaves it empty.
  EXPECT_FALSE(m.set_user_input(0, 1, 3, "=1+"));
  ASSERT_TRUE(m.set_user_input(0, 7, 1, ""));
  m.evaluate();
  EXPECT_EQ(shown(m, 7, 1), "");
  EXPECT_EQ(shown(m, 7, 2), "0");
}

Model loaded(const std::string& rows) {
  const std::string bytes = test_support::workbook_bytes({{"S", rows}});
  auto book = load_xlsx(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "w", "en", "UTC");
  EXPECT_TRUE(book) << (book ? "" : book.error().sentence);
  return std::move(Model::from_loaded(std::move(*book), "en").value());
}

// Formulas whose work has no practical end stop within the evaluation's budget. The cell that ran out
// and the cells not reached hold no result (not the one the file had cached), a cell finished before
// keeps its new one, and the evaluation says that it stopped.
TEST(EngineBudget, WorkWithoutAPracticalEndStopsWithinTheBudget) {
  const std::vector<std::string> formulas = {
      "LET(f,LAMBDA(g,n,IF(n=0,1,g(g,n-1)+g(g,n-1))),f(f,30))",     // calls itself twice at every level
      "SUM(MAKEARRAY(2000,2000,LAMBDA(r,c,SUM(SEQUENCE(1000)))))",  // millions of arrays of thousands
      "ROWS(REPT(\"a\",32767)&amp;SEQUENCE(2000,2000))",            // four million texts of 32 KB, escaped for XML
      "SUM(SEQUENCE(2000,2000)*SEQUENCE(2000,2000)*SEQUENCE(2000,2000))",
      "REDUCE(0,SEQUENCE(4000000),LAMBDA(a,x,a+REDUCE(0,SEQUENCE(100),LAMBDA(b,y,b+y))))",
      "SUM(MATCH(SEQUENCE(300000),SEQUENCE(300000),0))",  // few steps, each a long scan: the time stops it
  };
  for (const auto& formula : formulas) {
    Model m = loaded(R"(<row r="1"><c r="A1"><f>1+1</f><v>5</v></c><c r="B1"><f>)" + formula +
                     R"(</f><v>7</v></c><c r="C1"><f>B1+1</f><v>8</v></c></row>)");
    EXPECT_FALSE(m.evaluate(EvaluationBudget{2'000'000, std::chrono::milliseconds(500)})) << formula;
    EXPECT_EQ(m.cell(0, 1, 1).value()->value, FormulaValue(2.0)) << formula;
    for (std::int32_t col : {2, 3})
      EXPECT_TRUE(std::holds_alternative<NotEvaluated>(m.cell(0, 1, col).value()->value)) << formula << " " << col;
    EXPECT_EQ(shown(m, 1, 2), "") << formula;
  }
  // The budget belongs to the evaluation it is given to: a short one stops this workbook, and the next
  // evaluation, given none, has the program's own and finishes it.
  Model m = loaded(R"(<row r="1"><c r="A1"><f>SUM(SEQUENCE(100000))</f><v>5</v></c></row>)");
  EXPECT_FALSE(m.evaluate({1'000, std::chrono::milliseconds(500)}));
  EXPECT_TRUE(m.evaluate());
  EXPECT_EQ(shown(m, 1, 1), "5000050000");
}

// The evaluation reads the time from the clock it is handed: NOW and TODAY give that clock's calendar time,
// and the time bound is measured on it, so a clock that moves on a minute at every reading stops work that
// the steps alone would let finish, on however fast a machine.
TEST(EngineBudget, TimeIsReadFromTheClockHandedIn) {
  using namespace std::chrono;
  test_support::MovedClock clock(sys_days(year{2024} / March / 1) + hours(18));
  Model m = loaded(R"(<row r="1"><c r="A1"><f>NOW()</f></c><c r="B1"><f>TODAY()</f></c></row>)");
  EXPECT_TRUE(m.evaluate(EvaluationBudget{.clock = &clock}));
  EXPECT_EQ(shown(m, 1, 1), "45352.75");  // 2024-03-01 18:00
  EXPECT_EQ(shown(m, 1, 2), "45352");

  Model long_sum = loaded(R"(<row r="1"><c r="A1"><f>REDUCE(0,SEQUENCE(10000),LAMBDA(a,x,a+x))</f><v>5</v></c></row>)");
  clock.tick_on_reading(minutes(1));
  EXPECT_FALSE(long_sum.evaluate(EvaluationBudget{.time = milliseconds(5'000), .clock = &clock}));
  EXPECT_EQ(shown(long_sum, 1, 1), "");
  clock.tick_on_reading(nanoseconds(0));
  EXPECT_TRUE(long_sum.evaluate(EvaluationBudget{.time = milliseconds(5'000), .clock = &clock}));
  EXPECT_EQ(shown(long_sum, 1, 1), "50005000");
}

// Cells of one worksheet row by row: ("B5", "1") is a number, ("B6", "'x") a text, ("C1", "=SUM(A1)") a
// formula with a cached 0.
std::string sheet_cells(const std::vector<std::pair<std::string, std::string>>& cells) {
  std::string out;
  for (const auto& [name, input] : cells) {
    const auto c = parse_cell_name(name);
    out += "<row r=\"" + std::to_string(c->row) + "\"><c r=\"" + name + "\"";
    if (input.starts_with('=')) out += "><f>" + input.substr(1) + "</f><v>0</v></c>";
    else if (input.starts_with('\''))
      out += " t=\"inlineStr\"><is><t>" + input.substr(1) + "</t></is></c>";
    else if (input == "TRUE")
      out += " t=\"b\"><v>1</v></c>";
    else
      out += "><v>" + input + "</v></c>";
    out += "</row>";
  }
  return out;
}

Model loaded_sheets(const std::vector<test_support::SheetXml>& sheets) {
  const std::string bytes = test_support::workbook_bytes(sheets);
  auto book = load_xlsx(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "w", "en", "UTC");
  EXPECT_TRUE(book) << (book ? "" : book.error().sentence);
  return std::move(Model::from_loaded(std::move(*book), "en").value());
}

// A summary over monthly sheets: references across sheets (Jan:Mar!B5) span every sheet between the two
// named, in the workbook's order, in the functions that take them; elsewhere they are #VALUE!.
TEST(EngineReferencesAcrossSheets, SpanTheSheetsBetweenInTheFunctionsThatTakeThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=SUM(Jan:Mar!B5)", "7"},
      {"=SUM(Mar:Jan!B5)", "7"},
      {"=SUM(Jan:Mar!$B$5)+SUM(jan:MAR!B5)", "14"},
      {"=SUM('Q Apr:Q May'!B2)", "12"},
      {"=SUM(A:'B sheet'!H1)", "3"},
      {"=SUM(Jan:Mar!B4:B6)", "7"},
      {"=SUM(Jan:Mar!B:B)", "7"},
      {"=SUM(Jan:Mar!5:5)", "7"},
      {"=SUM(Jan:Jan!B5)", "1"},
      {"=COUNT(Jan:Mar!$B$5)", "3"},
      {"=COUNTA(Jan:Mar!B5:B6)", "5"},
      {"=AVERAGE(Jan:Mar!A1)", "20"},
      {"=AVERAGEA(Jan:Mar!B6)", "0.5"},
      {"=MAX(Jan:Mar!B5)", "4"},
      {"=MIN(Jan:Mar!B5)", "1"},
      {"=MAXA(Jan:Mar!B6)", "1"},
      {"=MINA(Jan:Mar!B6)", "0"},
      {"=PRODUCT(Jan:Mar!B5)", "8"},
      {"=STDEV(Jan:Mar!A1)", "10"},
      {"=STDEV.S(Jan:Mar!A1)", "10"},
      {"=VAR(Jan:Mar!A1)", "100"},
      {"=VAR.P(Jan:Mar!A1)*3", "200"},
      {"=STDEVA(Jan:Mar!A1)", "10"},
      {"=VARPA(Jan:Mar!A1)*3", "200"},
      {"=ISREF(Jan:Mar!B5)", "TRUE"},
      {"=SHEETS(Jan:Mar!B5)", "3"},
      {"=SUM(Jan:Mar!B5,10)", "17"},
      {"=IFERROR(SUM(Jan:Mar!B5),0)", "7"},
      // Where a function does not take such a reference, or no function at all.
      {"=Jan:Mar!B5", "#VALUE!"},
      {"=Jan:Mar!B5+1", "#VALUE!"},
      {"=INDEX(Jan:Mar!B5:B6,1)", "#VALUE!"},
      {"=VLOOKUP(1,Jan:Mar!B5:C6,1)", "#VALUE!"},
      {"=SUMIF(Jan:Mar!B5,\">0\")", "#VALUE!"},
      {"=SUM((Jan:Mar!B5,B1))", "#VALUE!"},
      {"=ROWS(Jan:Mar!B5:B6)", "#VALUE!"},
      {"=SUM(Jan:Nowhere!B5)", "#REF!"},
  };
  std::vector<std::pair<std::string, std::string>> summary;
  for (size_t i = 0; i < cases.size(); ++i) summary.emplace_back("A" + std::to_string(i + 1), cases[i].first);
  Model m = loaded_sheets({
      {"Summary", sheet_cells(summary)},
      {"Jan", sheet_cells({{"A1", "10"}, {"B5", "1"}, {"B6", "'x"}})},
      {"Feb", sheet_cells({{"A1", "20"}, {"B5", "=Jan!B5*2"}, {"B6", "TRUE"}})},
      {"Mar", sheet_cells({{"A1", "30"}, {"B5", "4"}})},
      {"Q Apr", sheet_cells({{"B2", "5"}})},
      {"Q May", sheet_cells({{"B2", "7"}})},
      {"A", sheet_cells({{"H1", "1"}})},
      {"B sheet", sheet_cells({{"H1", "2"}})},
  });
  m.evaluate();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(shown(m, static_cast<std::int32_t>(i) + 1, 1), cases[i].second) << cases[i].first;
  EXPECT_EQ(m.input_text(0, 4, 1).value_or("?"), "=SUM('Q Apr:Q May'!B2)");
  EXPECT_EQ(m.input_text(0, 5, 1).value_or("?"), "=SUM('A:B sheet'!H1)");
  EXPECT_EQ(m.input_text(0, 3, 1).value_or("?"), "=SUM(Jan:Mar!$B$5)+SUM(jan:MAR!B5)");

  // A change on any sheet of the span, the middle one included, reaches the summary when it is
  // recalculated; so does one on a sheet that a cell of the span reads.
  ASSERT_TRUE(m.set_user_input(2, 6, 2, "5"));  // Feb!B6
  ASSERT_TRUE(m.set_user_input(1, 5, 2, "3"));  // Jan!B5, read by Feb!B5
  m.evaluate();
  EXPECT_EQ(shown(m, 1, 1), "13");             // 3 + 6 + 4
  EXPECT_EQ(shown(m, 6, 1), "18");             // B4:B6 now holds Feb's 5 as well
  ASSERT_TRUE(m.set_user_input(3, 5, 2, ""));  // Mar!B5 cleared
  m.evaluate();
  EXPECT_EQ(shown(m, 10, 1), "2");  // COUNT
}

// A reference the engine cannot follow (another workbook) leaves the formula not worked out, with no
// result of its own, whatever function takes it; and so is every cell that reads that formula, since any
// value there would be a guess.
TEST(EngineReferencesAcrossSheets, AnotherWorkbooksCellsLeaveTheFormulaNotWorkedOut) {
  const std::vector<std::string> formulas = {
      "COUNT([1]Sheet1!A1)",
      "COUNTA([1]Sheet1!$A$1:$A$5)",
      "ISREF('[1]My Sheet'!A1)",
      "SUM([1]!Rate)",
      "[1]Jan:Mar!B5",
      "IFERROR(A1,0)",
      "COUNT(A1:A2)",
  };
  std::vector<std::pair<std::string, std::string>> cells;
  for (size_t i = 0; i < formulas.size(); ++i) cells.emplace_back("A" + std::to_string(i + 1), "=" + formulas[i]);
  cells.emplace_back("B1", "=SUM(C1:C2)");
  cells.emplace_back("C1", "2");
  Model m = loaded_sheets({{"S", sheet_cells(cells)}});
  m.evaluate();
  for (size_t i = 0; i < formulas.size(); ++i)
    EXPECT_EQ(shown(m, static_cast<std::int32_t>(i) + 1, 1), "#ERROR!") << formulas[i];
  EXPECT_EQ(shown(m, 1, 2), "2");
  EXPECT_EQ(m.input_text(0, 3, 1).value_or("?"), "=ISREF('[1]My Sheet'!A1)");
}

// E1#, stored as _xlfn.ANCHORARRAY(E1), is the range that the array anchored at E1 fills.
TEST(EngineSpillReferences, AreTheRangeTheAnchorsArrayFills) {
  Model m = loaded_sheets({{"S", R"(<row r="1"><c r="A1"><f>SUM(_xlfn.ANCHORARRAY(E1))</f><v>0</v></c>)"
                                 R"(<c r="B1"><f>ROWS(_xlfn.ANCHORARRAY(E1))</f><v>0</v></c>)"
                                 R"(<c r="C1"><f>SUM(_xlfn.ANCHORARRAY(G1))</f><v>0</v></c>)"
                                 R"(<c r="E1"><f t="array" ref="E1:E3">_xlfn.SEQUENCE(3)*50</f><v>50</v></c>)"
                                 R"(<c r="G1"><v>4</v></c></row>)"
                                 R"(<row r="2"><c r="A2"><f>SUM(_xlfn.ANCHORARRAY(E2))</f><v>0</v></c>)"
                                 R"(<c r="E2"><v>100</v></c></row><row r="3"><c r="E3"><v>150</v></c></row>)"}});
  ASSERT_TRUE(m.set_user_input(0, 4, 1, "=SUM(E1#)*2"));
  m.evaluate();
  EXPECT_EQ(shown(m, 1, 1), "300");
  EXPECT_EQ(shown(m, 1, 2), "3");
  EXPECT_EQ(shown(m, 1, 3), "#REF!");  // a constant fills no range
  EXPECT_EQ(shown(m, 2, 1), "#REF!");  // nor does a cell inside the array
  EXPECT_EQ(shown(m, 4, 1), "600");
  EXPECT_EQ(m.input_text(0, 1, 1).value_or("?"), "=SUM(E1#)");
}

// Text made inside arrays costs a step for each element and one more for every 16 bytes of it. A budget
// exactly at what a formula needs finishes it; one step less stops it.
TEST(EngineBudget, TextMadeInArraysIsChargedByItsLength) {
  auto finishes = [](const std::string& formula, std::uint64_t steps) {
    Model m = loaded(R"(<row r="1"><c r="A1"><f>)" + formula + R"(</f></c></row>)");
    return m.evaluate(EvaluationBudget{steps, std::chrono::milliseconds(60'000)});
  };
  auto fewest = [&](const std::string& formula) {
    std::uint64_t stops = 0, finished = 1'000'000;
    if (!finishes(formula, finished)) return finished + 1;
    while (stops + 1 < finished) {
      const std::uint64_t middle = stops + (finished - stops) / 2;
      if (finishes(formula, middle)) finished = middle;
      else
        stops = middle;
    }
    return finished;
  };
  constexpr std::uint64_t elements = 100;
  // Each element is the text of `bytes` letters, made by joining it to an empty text.
  auto texts = [](int bytes) { return "ROWS(REPT(\"a\"," + std::to_string(bytes) + ")&amp;LEFT(SEQUENCE(100),0))"; };
  // An empty text costs what any other value does (an error, here).
  EXPECT_EQ(fewest("ROWS(\"\"&amp;LEFT(SEQUENCE(100),0))"), fewest("ROWS(0+LEFT(SEQUENCE(100),0))"));
  const std::uint64_t short_texts = fewest(texts(0));
  const struct {
    int bytes;
    std::uint64_t more_per_element;
  } cases[] = {{1, 0}, {15, 0}, {16, 1}, {31, 1}, {32, 2}, {160, 10}};
  for (const auto& c : cases) {
    const std::uint64_t needed = short_texts + elements * c.more_per_element;
    EXPECT_TRUE(finishes(texts(c.bytes), needed)) << c.bytes << " bytes, exactly at " << needed << " steps";
    EXPECT_FALSE(finishes(texts(c.bytes), needed - 1)) << c.bytes << " bytes, one step short of " << needed;
  }
}

// Runs `work` on a thread of its own with a stack of `bytes`.
void on_small_stack(std::size_t bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  auto run = [](void* w) -> void* {
    (*static_cast<std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Formulas nest inside one another through the cells they read; the deepest chain goes past what the
// thread's stack holds. It is not worked out, instead of ending the program, and cells that fit are. The stack
// is small for the deepest chain in any build, and large enough for one cell's 95 levels even in a sanitizer
// build, whose frames are several times larger.
TEST(EngineBudget, NestingDeeperThanTheStackHoldsIsNotWorkedOut) {
  Model m = empty_model();
  const std::int32_t cells = 48;
  for (std::int32_t row = 1; row < cells; ++row) {
    std::string nested = "A" + std::to_string(row + 1);
    for (int level = 0; level < 95; ++level) nested = "SUM(" + nested + ")";
    ASSERT_TRUE(m.set_user_input(0, row, 1, "=" + nested));
  }
  ASSERT_TRUE(m.set_user_input(0, cells, 1, "1"));
  bool finished = false;
  on_small_stack(2 * 1024 * 1024, [&] { finished = m.evaluate(); });
  EXPECT_TRUE(finished);
  EXPECT_EQ(error_kind(m, 1, 1), CellError::Error);
  EXPECT_EQ(shown(m, cells - 1, 1), "1");
}

}  // namespace
}  // namespace formula
