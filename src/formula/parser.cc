/*
 * Reads formula text into a tree of nodes and writes such trees back as text. Reading is recursive
 * descent: one method per level of precedence calls the next tighter one, all of them moving a
 * shared cursor, and the first error stored ends the loops and becomes the result. Writing walks
 * the tree once for two purposes: formula text moved by an offset, or a key in which relative
 * references are distances from the formula's cell. A separate scan makes a similar key straight
 * from the text and gives up where the text alone cannot settle it.
 */
#include "formula/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "formula/function_code.h"
#include "formula/function_table.h"

namespace formula {

// Columns count from 1 here and from 0 in column_name, so 1 gives "A"; zero or less gives an empty
// text.
std::string column_letters(std::int32_t col) {
  return col > 0 ? spreadsheet::column_name(static_cast<std::uint32_t>(col - 1)) : std::string();
}

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up are accepted so that names in UTF-8 stay whole. "$" is left out, and callers
// that want it test for it themselves.
bool is_name_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || c == '?' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The length never changes, so a prefix found in the upper-case copy can be cut from the original
// at the same place.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Bounds the parser's recursion, and with it the use of the call stack. A nested function call
// costs two levels, one in call() and one in expression() for its argument.
constexpr int max_nesting = 200;

// Holds a view of the text and a reference to the context, so both must outlive it. One object
// reads one formula, as nothing resets the cursor or the error. From loosest to tightest the
// levels are comparison, "&", sums, products, "^", "%", signs, intersection, and ":".
class Parser {
 public:
  Parser(std::string_view text, const ParseContext& context) : s_(text), context_(context) {}

  // The leading "=" is optional: "=1+2" and "1+2" give the same tree.
  util::Expected<Node> parse() {
    skip_ws();
    if (peek() == '=') {
      ++pos_;
      skip_ws();
    }
    if (at_end()) return fail("the formula is empty");
    Node root = expression();
    skip_ws();
    // Tested before the leftover text, because a failed parse stops mid-text and would otherwise
    // be reported as unexpected text.
    if (error_) return std::unexpected(*error_);
    if (!at_end()) return fail("unexpected text at position " + std::to_string(pos_ + 1));
    return root;
  }

 private:
  std::unexpected<util::Error> fail(std::string message) {
    return util::fail(util::ErrorKind::invalid_argument, std::move(message));
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this gives a null character, which matches no operator or digit, so callers can
  // look ahead without checking bounds.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  // The first fault stops the parse; what is wrong is the text, unless it is nested past the budget.
  Node error_node(std::string message, util::ErrorKind kind = util::ErrorKind::invalid_argument) {
    // Outer levels may report a follow-on error while they unwind, such as a missing parenthesis
    // after a broken inner expression; keeping the first one preserves the real cause.
    if (!error_) error_ = util::Error(kind, std::move(message));
    return Node{};
  }
  bool failed() const { return error_.has_value(); }

  // The left operand is child 0 and the right one child 1, the order write_node relies on.
  static Node binary(std::string op, Node left, Node right) {
    Node n;
    n.kind = NodeKind::Binary;
    n.op = std::move(op);
    n.children.push_back(std::move(left));
    n.children.push_back(std::move(right));
    return n;
  }

  Node expression() {
    // The count is not lowered on this way out; the stored error ends the parse, so it no longer
    // matters.
    if (++depth_ > max_nesting) return error_node("the formula is nested too deeply", util::ErrorKind::too_large);
    Node left = concatenation();
    while (!failed()) {
      skip_ws();
      std::string op;
      const char c = peek();
      // The two-character operators are tested before "<" and ">"; otherwise "<=" would be taken
      // as "<" and the "=" left as the start of an operand.
      if (c == '=') op = "=";
      else if (c == '<' && peek(1) == '>')
        op = "<>";
      else if (c == '<' && peek(1) == '=')
        op = "<=";
      else if (c == '>' && peek(1) == '=')
        op = ">=";
      else if (c == '<')
        op = "<";
      else if (c == '>')
        op = ">";
      else
        break;
      pos_ += op.size();
      // What has been read so far becomes the left operand, so equal operators group from the
      // left: 1<2<3 is (1<2)<3. The levels below loop in the same way.
      left = binary(op, std::move(left), concatenation());
    }
    --depth_;
    return left;
  }

  // Looser than "+" and tighter than comparisons: 1+2&3 joins 3 to the sum 1+2.
  Node concatenation() {
    Node left = additive();
    while (!failed()) {
      skip_ws();
      if (peek() != '&') break;
      ++pos_;
      left = binary("&", std::move(left), additive());
    }
    return left;
  }

  Node additive() {
    Node left = multiplicative();
    while (!failed()) {
      skip_ws();
      const char c = peek();
      if (c != '+' && c != '-') break;
      ++pos_;
      left = binary(std::string(1, c), std::move(left), multiplicative());
    }
    return left;
  }

  Node multiplicative() {
    Node left = power();
    while (!failed()) {
      skip_ws();
      const char c = peek();
      if (c != '*' && c != '/') break;
      ++pos_;
      left = binary(std::string(1, c), std::move(left), power());
    }
    return left;
  }

  // Groups from the left as Excel does, so 2^3^2 is (2^3)^2 = 64 and not 512. Operands come
  // through unary(), so -2^2 is (-2)^2 = 4 and 2^-1 needs no parentheses.
  Node power() {
    Node left = percent();
    while (!failed()) {
      skip_ws();
      if (peek() != '^') break;
      ++pos_;
      left = binary("^", std::move(left), percent());
    }
    return left;
  }

  // The sign is read first, so -5% is the percentage of -5. Repeated signs wrap one another: 50%%
  // gives two nested nodes.
  Node percent() {
    Node operand = unary();
    while (!failed()) {
      skip_ws();
      if (peek() != '%') break;
      ++pos_;
      Node n;
      n.kind = NodeKind::Percent;
      n.children.push_back(std::move(operand));
      operand = std::move(n);
    }
    return operand;
  }

  Node unary() {
    skip_ws();
    const char c = peek();
    if (c == '-' || c == '+' || c == '@') {
      // A run of signs such as "----1" recurses here without passing through expression(), so it
      // must count towards the nesting itself.
      if (++depth_ > max_nesting) return error_node("the formula is nested too deeply", util::ErrorKind::too_large);
      ++pos_;
      Node n;
      n.kind = NodeKind::Unary;
      n.op = std::string(1, c);
      n.children.push_back(unary());
      --depth_;
      return n;
    }
    return intersection();
  }

  // Decides whether a space after the operand may be an operator. Calls and names count because
  // they can yield a range; a number or text does not, so "1 2" ends as unexpected text.
  static bool may_be_reference(const Node& n) {
    switch (n.kind) {
      case NodeKind::Ref:
      case NodeKind::Name:
      case NodeKind::TableRef:
      case NodeKind::Call: return true;
      case NodeKind::Unary: return n.op == "(";
      case NodeKind::Binary: return n.op == ":" || n.op == " " || n.op == ",";
      default: return false;
    }
  }

  // The intersection operator is a space between two references: "A1:C3 B2:B9".
  Node intersection() {
    Node left = range();
    while (!failed() && may_be_reference(left)) {
      const size_t before = pos_;
      skip_ws();
      const char c = peek();
      // An intersection needs at least one blank and then the start of a reference. In "A1 +B2"
      // the "+" fails the test, the cursor goes back before the blank, and additive() takes over.
      if (pos_ == before || !(is_letter(c) || c == '$' || c == '\'' || c == '(' || c == '_')) {
        pos_ = before;
        break;
      }
      left = binary(" ", std::move(left), range());
    }
    return left;
  }

  // A plain "A1:B2" has already been taken whole by try_reference(). This loop joins ends that are
  // not both cells, such as A1:INDEX(B:B,3), and allows no blank before the colon.
  Node range() {
    Node left = primary();
    while (!failed()) {
      if (peek() != ':') break;
      ++pos_;
      left = binary(":", std::move(left), primary());
    }
    return left;
  }

  Node primary() {
    skip_ws();
    if (failed()) return Node{};
    if (at_end()) return error_node("the formula ends too early");
    const char c = peek();
    if (c == '(') {
      ++pos_;
      Node inner = expression();
      skip_ws();
      // Inside parentheses a comma is the union operator: (A1:A2,C3) is one reference of two areas.
      while (!failed() && peek() == ',') {
        ++pos_;
        inner = binary(",", std::move(inner), expression());
        skip_ws();
      }
      if (peek() != ')') return error_node("a closing parenthesis is missing");
      ++pos_;
      // Parentheses stay in the tree as a node of their own, so write_node can put them back
      // without working out precedence.
      Node n;
      n.kind = NodeKind::Unary;
      n.op = "(";
      n.children.push_back(std::move(inner));
      return n;
    }
    if (c == '"') return string_literal();
    if (c == '{') return array_constant();
    if (c == '#') return error_literal();
    // References go first because their text also fits the later branches: "2:5" starts like a
    // number and "A1" like a name. When there is none, the cursor is back where it was.
    if (auto ref = try_reference()) return std::move(*ref);
    if (is_digit(c) || c == '.') return number_literal();
    if (is_name_char(c) || c == '\'' || c == '[') return name_or_call();
    return error_node(std::string("unexpected character '") + c + "'");
  }

  // A doubled quote stands for one quote: "a""b" holds a"b.
  Node string_literal() {
    ++pos_;
    std::string text;
    while (true) {
      if (at_end()) return error_node("a text in quotes is not closed");
      if (s_[pos_] == '"') {
        if (peek(1) == '"') {
          text += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      text += s_[pos_++];
    }
    Node n;
    n.kind = NodeKind::Text;
    n.text = std::move(text);
    return n;
  }

  Node number_literal() {
    const size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    if (peek() == '.') {
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    // The exponent is taken only if a digit follows, with or without a sign; otherwise the "E"
    // stays unread.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      // Skips the "E" and the sign or first digit after it; the loop takes the remaining digits.
      pos_ += 2;
      while (is_digit(peek())) ++pos_;
    }
    const std::string text(s_.substr(start, pos_ - start));
    if (text == ".") return error_node("a number is malformed");
    Node n;
    n.kind = NodeKind::Number;
    n.number = std::strtod(text.c_str(), nullptr);
    // 1E999 overflows to infinity, which no cell can hold, so it is refused here.
    if (!std::isfinite(n.number)) return error_node("a number is too large");
    return n;
  }

  // Matches without regard to case. No name in the list begins another, so their order is free,
  // but error_from_text must know each of them, since its result is used unchecked.
  Node error_literal() {
    static constexpr std::string_view names[] = {"#DIV/0!", "#N/A",    "#NAME?", "#NULL!",  "#NUM!",   "#REF!",
                                                 "#VALUE!", "#SPILL!", "#CALC!", "#ERROR!", "#N/IMPL", "#CIRC!"};
    for (auto name : names) {
      if (s_.size() - pos_ >= name.size() && upper_ascii(s_.substr(pos_, name.size())) == name) {
        pos_ += name.size();
        Node n;
        n.kind = NodeKind::Error;
        n.error = *error_from_text(name);
        return n;
      }
    }
    return error_node("an unknown error value");
  }

  // Commas separate columns and semicolons rows. The elements lie row after row in one list:
  // {1,2;3,4} gives 2 rows, 2 columns and children 1, 2, 3, 4, so the element at r, c counted from
  // 0 is child r * cols + c.
  Node array_constant() {
    ++pos_;
    Node n;
    n.kind = NodeKind::ArrayConst;
    std::int32_t cols_in_row = 0;
    while (true) {
      skip_ws();
      Node element;
      const char c = peek();
      if (c == '"') element = string_literal();
      else if (c == '#')
        element = error_literal();
      else if (c == '-' || c == '+' || is_digit(c) || c == '.') {
        // The sign is folded into the number, so the element stays a constant and not an operation
        // on one.
        bool negative = c == '-';
        if (c == '-' || c == '+') ++pos_;
        element = number_literal();
        if (negative) element.number = -element.number;
      } else if (is_letter(c)) {
        const size_t start = pos_;
        while (is_letter(peek())) ++pos_;
        const auto word = upper_ascii(s_.substr(start, pos_ - start));
        if (word != "TRUE" && word != "FALSE") return error_node("an array holds something other than constants");
        element.kind = NodeKind::Boolean;
        element.boolean = word == "TRUE";
      } else {
        return error_node("an array constant is malformed");
      }
      if (failed()) return Node{};
      n.children.push_back(std::move(element));
      ++cols_in_row;
      skip_ws();
      const char sep = peek();
      ++pos_;
      if (sep == ',') continue;
      if (sep == ';' || sep == '}') {
        // The first row sets the width that all later rows must match; without that rule the index
        // r * cols + c would point at the wrong element.
        if (n.rows == 0) n.cols = cols_in_row;
        else if (cols_in_row != n.cols)
          return error_node("the rows of an array constant differ in length");
        ++n.rows;
        cols_in_row = 0;
        if (sep == '}') break;
        continue;
      }
      return error_node("an array constant is malformed");
    }
    return n;
  }

  // One sheet name at the cursor, quoted ('Q Apr', with '' for a quote) or bare (Jan); none when
  // there is none. A bare name stops at ":", which separates the two ends of a reference across sheets.
  std::optional<std::string> sheet_name_part(bool& quoted) {
    std::string name;
    quoted = peek() == '\'';
    if (!quoted) {
      while (is_name_char(peek())) name += s_[pos_++];
      if (name.empty()) return std::nullopt;
      return name;
    }
    ++pos_;
    while (true) {
      // The cursor is left where the search stopped; sheet_prefix() puts it back.
      if (at_end()) return std::nullopt;
      if (s_[pos_] == '\'') {
        if (peek(1) == '\'') {
          name += '\'';
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      name += s_[pos_++];
    }
    if (name.empty()) return std::nullopt;
    return name;
  }

  // Reads "'Name'!", "Name!", a span of sheets "Jan:Mar!", "'Q Apr:Q May'!" or "A:'B sheet'!", or a
  // reference into another workbook ("[1]Name!", "'[1]Name'!", "[1]!") at the cursor; restores the cursor
  // when none is there.
  bool sheet_prefix(Reference& ref) {
    const size_t start = pos_;
    auto none = [&] {
      pos_ = start;
      return false;
    };
    bool external = false;
    if (peek() == '[') {
      const auto close = s_.find(']', pos_);
      if (close == std::string_view::npos) return none();
      external = true;
      pos_ = close + 1;
    }
    bool quoted = false;
    std::string first, last;
    if (auto name = sheet_name_part(quoted)) {
      first = std::move(*name);
      // Sheet names cannot hold "[", "]" or ":": brackets in quotes name another workbook, and a colon
      // separates the two ends of a span.
      external = external || (quoted && first.find('[') != std::string::npos);
      // Inside quotes the span arrives as a single name, so 'Q Apr:Q May' is cut at the colon into
      // "Q Apr" and "Q May". An empty end makes it no prefix at all.
      if (const auto colon = first.find(':'); quoted && !external && colon != std::string::npos) {
        last = first.substr(colon + 1);
        first.resize(colon);
        if (first.empty() || last.empty()) return none();
      } else if (peek() == ':') {
        ++pos_;
        bool last_quoted = false;
        auto name = sheet_name_part(last_quoted);
        if (!name) return none();
        last = std::move(*name);
      }
    } else if (!external) {
      return none();
    }
    // A plain "A1:B2" also gets this far, with "A1" and "B2" taken for the ends of a span. No "!"
    // follows, so the cursor goes back and the cells are read as cells.
    if (peek() != '!') return none();
    ++pos_;
    if (external) {
      // Kept as written with its brackets and quotes but without the "!", because write_node
      // copies it unchanged.
      ref.sheet_name = std::string(s_.substr(start, pos_ - 1 - start));
      ref.bad_sheet = ref.beyond_engine = true;
      return true;
    }
    // Without a lookup in the context no sheet is found, and a reference that names one is marked
    // as having a bad sheet.
    auto index = [&](const std::string& name) {
      return context_.sheet_index ? context_.sheet_index(name) : std::nullopt;
    };
    ref.sheet = index(first);
    ref.sheet_name = std::move(first);
    if (!last.empty()) {
      ref.last_sheet = index(last);
      ref.last_sheet_name = std::move(last);
      if (!ref.last_sheet) ref.bad_sheet = true;
    }
    if (!ref.sheet) ref.bad_sheet = true;
    return true;
  }

  // "$A$1", "A", "$7": a column part and/or a row part with their "$" flags.
  struct Part {
    // Both count from 1, so 0 means that the part was not read.
    std::int32_t col = 0, row = 0;
    bool col_abs = false, row_abs = false;
  };
  // Returns none with the cursor restored when the first wanted part is missing or the row is out
  // of range. When both are wanted and only the column is there, it returns the column with row 0
  // and the cursor after the letters.
  std::optional<Part> coord_part(bool want_col, bool want_row) {
    const size_t start = pos_;
    Part p;
    if (want_col) {
      if (peek() == '$') {
        p.col_abs = true;
        ++pos_;
      }
      const size_t ls = pos_;
      while (is_letter(peek())) ++pos_;
      const auto col = spreadsheet::parse_column(s_.substr(ls, pos_ - ls));
      if (!col) {
        pos_ = start;
        return std::nullopt;
      }
      p.col = static_cast<std::int32_t>(*col) + 1;
    }
    if (want_row) {
      const size_t before_row = pos_;
      if (peek() == '$') {
        p.row_abs = true;
        ++pos_;
      }
      const size_t ds = pos_;
      while (is_digit(peek())) ++pos_;
      // More than seven digits count as no row, which keeps the conversion below well inside an
      // int.
      if (pos_ == ds || pos_ - ds > 7) {
        // Gives back a "$" that had no row behind it, but keeps the column already read.
        pos_ = want_col ? before_row : start;
        if (!want_col) return std::nullopt;
        p.row = 0;
        p.row_abs = false;
        return p;
      }
      p.row = std::atoi(std::string(s_.substr(ds, pos_ - ds)).c_str());
      if (p.row < 1 || p.row > max_rows) {
        pos_ = start;
        return std::nullopt;
      }
    }
    return p;
  }

  // Tries a cell or range, then whole columns, whole rows and a name in another workbook, each
  // time from just after the sheet prefix. On failure the cursor returns to the start, so that
  // primary() can try other readings.
  std::optional<Node> try_reference() {
    const size_t start = pos_;
    Reference ref;
    const bool has_sheet = sheet_prefix(ref);
    if (has_sheet && peek() == '#') {
      // "Sheet1!#REF!" becomes the plain error value; the sheet name is dropped.
      Node err = error_literal();
      return err;
    }
    auto finish = [&](Reference::Shape shape) -> std::optional<Node> {
      // What follows can show that the text was no reference: LOG10(5) begins like column LOG, row
      // 10, but the "(" makes it a function. The reference is moved out below, so a successful
      // finish ends its use.
      if (is_name_char(peek()) || peek() == '(' || peek() == '[') {
        pos_ = start;
        return std::nullopt;
      }
      ref.shape = shape;
      Node n;
      n.kind = NodeKind::Ref;
      n.ref = std::move(ref);
      return n;
    };
    const size_t after_sheet = pos_;
    // A cell, maybe the first corner of a range.
    if (auto a = coord_part(true, true); a && a->row != 0) {
      ref.first = {a->row, a->col, a->row_abs, a->col_abs};
      ref.last = ref.first;
      if (peek() == ':') {
        const size_t colon = pos_;
        ++pos_;
        Reference second;
        const size_t before_second = pos_;
        if (sheet_prefix(second) &&
            (second.sheet != ref.sheet || second.last_sheet != ref.last_sheet || second.bad_sheet)) {
          // The two ends name different sheets, or the second names an unknown one. The reference
          // is still read, so that the formula keeps its shape, but it is marked bad.
          ref.bad_sheet = true;
        } else if (pos_ != before_second && !ref.sheet_name.empty()) {
          // Sheet1!A1:Sheet1!B2 names the same sheet twice.
        } else {
          pos_ = before_second;
        }
        // The second corner must end here too. In A1:LOG10(2) it does not, so the cursor returns
        // to the colon and range() joins the cell to the call.
        if (auto b = coord_part(true, true); b && b->row != 0 && !is_name_char(peek()) && peek() != '(') {
          ref.last = {b->row, b->col, b->row_abs, b->col_abs};
          return finish(Reference::Shape::Range);
        }
        pos_ = colon;
      }
      auto cell = finish(Reference::Shape::Cell);
      if (cell && peek() == '#') {
        // "E1#", the range that the array formula anchored at E1 fills; files write it as a function.
        ++pos_;
        // Turned into a call so that evaluation meets a single form; write_node turns it back into
        // "E1#".
        Node spill = function_call("ANCHORARRAY");
        spill.children.push_back(std::move(*cell));
        return spill;
      }
      return cell;
    }
    pos_ = after_sheet;
    // Whole columns "A:C".
    if (auto a = coord_part(true, false); a && peek() == ':') {
      ++pos_;
      if (auto b = coord_part(true, false); b && !is_digit(peek())) {
        // The rows are marked absolute although none were written. Otherwise moving the formula
        // down one row would push the last row past max_rows, and "A:C" would be written as #REF!.
        ref.first = {1, a->col, true, a->col_abs};
        ref.last = {max_rows, b->col, true, b->col_abs};
        return finish(Reference::Shape::Columns);
      }
    }
    pos_ = after_sheet;
    // Whole rows "2:5".
    if (auto a = coord_part(false, true); a && peek() == ':') {
      ++pos_;
      if (auto b = coord_part(false, true)) {
        ref.first = {a->row, 1, a->row_abs, true};
        // Columns are fixed for the same reason when the formula moves sideways.
        ref.last = {b->row, max_cols, b->row_abs, true};
        return finish(Reference::Shape::Rows);
      }
    }
    if (has_sheet && ref.beyond_engine && is_name_char(peek())) {
      // A name defined in another workbook ("[1]!Rate", "[1]Sheet1!Rate"): as unknowable as its cells.
      while (is_name_char(peek())) ++pos_;
      // The shape is a mere placeholder here. The text set on the node tells write_node to copy it
      // and ignore the coordinates.
      auto name = finish(Reference::Shape::Cell);
      if (name) name->text = std::string(s_.substr(start, pos_ - start));
      return name;
    }
    // "Sheet1!Name" is a sheet-level defined name; rare enough to treat as unreadable.
    pos_ = start;
    return std::nullopt;
  }

  Node name_or_call() {
    const size_t start = pos_;
    // A quote or bracket arrives here only after try_reference() has failed. If a sheet prefix can
    // still be read, what followed it was at fault; a bracket otherwise opens a table reference
    // without a table name, such as [@Col].
    if (peek() == '\'' || peek() == '[') {
      Reference ref;
      if (sheet_prefix(ref)) return error_node("a sheet reference is malformed");
      if (peek() == '[') return table_reference(start);
      return error_node("unexpected character");
    }
    while (is_name_char(peek())) ++pos_;
    std::string name(s_.substr(start, pos_ - start));
    if (peek() == '!') return error_node("a sheet reference is malformed");
    // Files mark the names that LET binds and LAMBDA's parameters; they read as they are typed.
    const bool bound_name = upper_ascii(name).starts_with("_XLPM.");
    // "_xlpm.x" becomes "x". The flag is kept apart, so that a later "(" calls the bound value
    // even if a built-in function has the same name.
    if (bound_name) name.erase(0, 6);
    // A function named where a function is expected (GROUPBY(A:A,B:B,SUM)) is marked in files too.
    if (upper_ascii(name).starts_with("_XLETA.")) name.erase(0, 7);
    skip_ws();
    // Tested before the booleans below, so TRUE() is a call while a bare TRUE is a constant.
    if (peek() == '(') {
      ++pos_;
      return call(std::move(name), bound_name);
    }
    if (peek() == '[') return table_reference(start);
    const auto upper = upper_ascii(name);
    Node n;
    if (upper == "TRUE" || upper == "FALSE") {
      n.kind = NodeKind::Boolean;
      n.boolean = upper == "TRUE";
      return n;
    }
    n.kind = NodeKind::Name;
    n.text = std::move(name);
    return n;
  }

  // Expects the cursor at the first "[", with `start` at the table name if there is one. For
  // Table1[[#This Row],[Col]] the level runs 1, 2, 1, 2, 1, 0 and the text ends at the 0.
  Node table_reference(size_t start) {
    // Table1[Col], Table1[[#This Row],[Col]], Table1[@Col]: the text up to the matching bracket.
    int level = 0;
    while (!at_end()) {
      const char c = s_[pos_++];
      if (c == '\'' && !at_end()) {
        ++pos_;  // an escaped bracket or quote inside a column name
        continue;
      }
      if (c == '[') ++level;
      if (c == ']' && --level == 0) break;
    }
    if (level != 0) return error_node("a table reference is not closed");
    Node n;
    n.kind = NodeKind::TableRef;
    n.text = std::string(s_.substr(start, pos_ - start));
    return n;
  }

  // A call without its arguments of the spreadsheet's function `upper_name`; `newer` when a file marked
  // it as a function newer than its format.
  static Node function_call(std::string upper_name, bool newer = false) {
    Node n;
    n.kind = NodeKind::Call;
    n.function = find_function(upper_name);
    // A function of the spreadsheet program that is not worked out here leaves the cell not worked out;
    // so does one a file marks as newer that the function table does not know yet. Only a name that is
    // no function at all is #NAME?.
    if (!n.function) n.call_error = newer || function_row(upper_name) ? CellError::NotImplemented : CellError::Name;
    n.text = std::move(upper_name);
    return n;
  }
  // The same for a function the workbook or the formula defines.
  static Node user_function_call(std::string name) {
    // Leaves the function unset and makes no lookup, so a user's name is not turned into #NAME?
    // here.
    Node n;
    n.kind = NodeKind::Call;
    n.text = std::move(name);
    return n;
  }

  // A call of the function `written`; a bound name (LET, LAMBDA) calls the function bound to it.
  Node call(std::string written, bool bound_name = false) {
    // The cursor stands just after the "(". Arguments raise the count again through expression().
    if (++depth_ > max_nesting) return error_node("the formula is nested too deeply", util::ErrorKind::too_large);
    const FunctionName name = read_function_name(written);
    Node n = bound_name || name.user_defined ? user_function_call(std::string(name.written))
                                             : function_call(name.upper, name.newer);
    skip_ws();
    // An empty list has to be caught first: F() has no arguments, while F(,) goes through the loop
    // and gets two missing ones.
    if (peek() == ')') {
      ++pos_;
    } else {
      while (!failed()) {
        skip_ws();
        if (peek() == ',' || peek() == ')') {
          n.children.emplace_back();  // a missing argument
        } else {
          // expression() stops at a comma, since the union operator is read only inside
          // parentheses of its own. SUM(A1,B1) has two arguments and SUM((A1,B1)) has one.
          n.children.push_back(expression());
        }
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == ')') {
          ++pos_;
          break;
        }
        return error_node("a closing parenthesis is missing after the arguments of " + n.text);
      }
    }
    --depth_;
    return n;
  }

  std::string_view s_;
  const ParseContext& context_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<util::Error> error_;
};

std::string number_literal_text(double v) {
  // The shortest text that reads back as the same number.
  char buf[40];
  // The end pointer bounds the text, as to_chars writes no terminating null.
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string s(buf, end);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// Quotes are needed wherever the bare name would not read back as a sheet: "Q Apr" has a blank and
// "2024" starts with a digit.
bool sheet_name_needs_quotes(std::string_view name) {
  if (name.empty() || is_digit(name.front())) return true;
  for (char c : name)
    if (!(is_letter(c) || is_digit(c) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80)) return true;
  // A name that reads as a cell reference ("A1", "R1C1") must be quoted.
  size_t i = 0;
  while (i < name.size() && is_letter(name[i])) ++i;
  // One to three letters followed by nothing but digits read as a cell, so "Q1" is quoted and
  // "ABCD1" is not.
  if (i > 0 && i <= 3 && i < name.size()) {
    size_t j = i;
    while (j < name.size() && is_digit(name[j])) ++j;
    if (j == name.size()) return true;
  }
  const auto upper = upper_ascii(name);
  return upper == "TRUE" || upper == "FALSE";
}

// The two distances have two meanings. For a key they are the formula's own row and column and are
// subtracted; for text they are an offset and are added. Absolute parts ignore both. A4 seen from
// B5 gives the key C[-1]R[-1], the same as B5 seen from C6.
void write_coord(std::string& out, const CellCoord& c, bool with_col, bool with_row, std::int32_t dr, std::int32_t dc,
                 bool as_key) {
  if (as_key) {
    // Relative parts as distances from the formula's cell: equal keys mean one formula filled around.
    if (with_col) out += c.col_abs ? "C" + std::to_string(c.col) : "C[" + std::to_string(c.col - dc) + "]";
    if (with_row) out += c.row_abs ? "R" + std::to_string(c.row) : "R[" + std::to_string(c.row - dr) + "]";
    return;
  }
  if (with_col) {
    if (c.col_abs) out += '$';
    out += column_letters(c.col_abs ? c.col : c.col + dc);
  }
  if (with_row) {
    if (c.row_abs) out += '$';
    out += std::to_string(c.row_abs ? c.row : c.row + dr);
  }
}

// Writes children in order with no blanks of its own and adds no parentheses for precedence: those
// come from the "(" nodes the parser kept. A tree built elsewhere needs them too, or its text may
// read back differently.
void write_node(std::string& out, const Node& n, std::int32_t dr, std::int32_t dc, bool as_key) {
  switch (n.kind) {
    case NodeKind::Number: out += number_literal_text(n.number); break;
    case NodeKind::Text:
      out += '"';
      for (char c : n.text) {
        // Doubling the quote is the reverse of string_literal(), so the text reads back the same.
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
      break;
    case NodeKind::Boolean: out += n.boolean ? "TRUE" : "FALSE"; break;
    case NodeKind::Error: out += error_text(n.error); break;
    case NodeKind::Name:
    case NodeKind::TableRef: out += n.text; break;
    case NodeKind::Missing: break;
    case NodeKind::Ref: {
      const auto& r = n.ref;
      if (r.beyond_engine && !n.text.empty()) {
        out += n.text;  // a name in another workbook, as written
        break;
      }
      if (!r.sheet_name.empty()) {
        if (r.beyond_engine) {
          out += r.sheet_name;
        } else {
          // Both ends of a span of sheets share one pair of quotes: 'Q Apr:Q May'!B2.
          std::string names = r.sheet_name;
          if (!r.last_sheet_name.empty()) names += ':' + r.last_sheet_name;
          // One end that needs quotes is enough to quote the pair, as the quotes enclose the whole
          // span.
          if (sheet_name_needs_quotes(r.sheet_name) ||
              (!r.last_sheet_name.empty() && sheet_name_needs_quotes(r.last_sheet_name))) {
            out += '\'';
            for (char c : names) {
              if (c == '\'') out += '\'';
              out += c;
            }
            out += '\'';
          } else {
            out += names;
          }
        }
        out += '!';
      }
      const bool cols = r.shape != Reference::Shape::Rows;
      const bool rows = r.shape != Reference::Shape::Columns;
      if (!as_key) {
        // A reference moved off the sheet shows as #REF! as a whole.
        auto inside = [&](const CellCoord& c) {
          const auto row = c.row_abs ? c.row : c.row + dr, col = c.col_abs ? c.col : c.col + dc;
          return row >= 1 && row <= max_rows && col >= 1 && col <= max_cols;
        };
        // A1 moved up one row would be row 0. Any sheet prefix is already written by now, giving
        // Sheet1!#REF!, which try_reference() reads as an error. Keys skip this test because
        // distances have no edge.
        if (!inside(r.first) || !inside(r.last)) {
          out += "#REF!";
          break;
        }
      }
      write_coord(out, r.first, cols, rows, dr, dc, as_key);
      if (r.shape != Reference::Shape::Cell) {
        out += ':';
        write_coord(out, r.last, cols, rows, dr, dc, as_key);
      }
      break;
    }
    case NodeKind::Call:
      if (n.text == "ANCHORARRAY" && n.children.size() == 1 && n.children[0].kind == NodeKind::Ref) {
        write_node(out, n.children[0], dr, dc, as_key);
        out += '#';
        break;
      }
      out += n.text;
      out += '(';
      for (size_t i = 0; i < n.children.size(); ++i) {
        // The comma is written even beside a missing argument, which itself writes nothing, so
        // F(1,,2) keeps its three places.
        if (i) out += ',';
        write_node(out, n.children[i], dr, dc, as_key);
      }
      out += ')';
      break;
    case NodeKind::Unary:
      if (n.op == "(") {
        out += '(';
        write_node(out, n.children[0], dr, dc, as_key);
        out += ')';
      } else {
        out += n.op;
        write_node(out, n.children[0], dr, dc, as_key);
      }
      break;
    case NodeKind::Percent:
      write_node(out, n.children[0], dr, dc, as_key);
      out += '%';
      break;
    case NodeKind::Binary:
      write_node(out, n.children[0], dr, dc, as_key);
      out += n.op;
      write_node(out, n.children[1], dr, dc, as_key);
      break;
    case NodeKind::ArrayConst:
      out += '{';
      for (std::int32_t r = 0; r < n.rows; ++r) {
        if (r) out += ';';
        for (std::int32_t c = 0; c < n.cols; ++c) {
          if (c) out += ',';
          write_node(out, n.children[static_cast<size_t>(r * n.cols + c)], dr, dc, as_key);
        }
      }
      out += '}';
      break;
  }
}

}  // namespace

util::Expected<Node> parse_formula(std::string_view text, const ParseContext& context) {
  return Parser(text, context).parse();
}

// An offset of 0, 0 gives the formula in place. Blanks between tokens are not in the tree, so "=1
// + 2" comes back as "=1+2".
std::string formula_text(const Node& root, std::int32_t row_offset, std::int32_t col_offset) {
  std::string out = "=";
  write_node(out, root, row_offset, col_offset, false);
  return out;
}

// Row and column are those of the cell that holds the formula, counted from 1. =A1+1 in B1 and
// =A2+1 in B2 both give C[-1]R[0]+1, so equal keys mark one formula filled down.
std::string formula_key(const Node& root, std::int32_t row, std::int32_t col) {
  std::string out;
  write_node(out, root, row, col, true);
  return out;
}

// Works without a tree, so blanks and the case of function names stay in the key: two keys may
// differ for formulas that mean the same. None means that the text alone cannot give a key, and
// the caller needs another way.
std::optional<std::string> relative_text_key(std::string_view text, std::int32_t row, std::int32_t col) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '[') {
      // Texts, quoted sheet names and table references are copied as they stand.
      const char close = c == '[' ? ']' : c;
      // A doubled quote closes one text and opens the next, which copies the same characters.
      size_t j = i + 1;
      int depth = 1;
      while (j < text.size() && depth > 0) {
        if (c == '[' && text[j] == '\'') ++j;  // an escaped bracket in a column name
        else if (c == '[' && text[j] == '[')
          ++depth;
        else if (text[j] == close)
          --depth;
        ++j;
      }
      // An unclosed piece can leave j past the end; substr cuts the length, and the loop then
      // stops.
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (!is_name_char(c) && c != '$') {
      out += c;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && (is_name_char(text[j]) || text[j] == '$')) ++j;
    const std::string_view token = text.substr(i, j - i);
    size_t k = j;
    while (k < text.size() && text[k] == ' ') ++k;
    const char next = k < text.size() ? text[k] : '\0';
    const char before = i > 0 ? text[i - 1] : '\0';
    // Before "(" the token is a function such as LOG10, and before "!" a sheet such as Q1, even
    // though both read as cells.
    const auto cell = next == '(' || next == '!' ? std::nullopt : parse_cell_name(token);
    if (cell && next == ':') {
      // "S1:S3!A1" spans sheets whose names read as cells.
      size_t after = k + 1;
      while (after < text.size() && (is_name_char(text[after]) || text[after] == '$')) ++after;
      if (after < text.size() && (text[after] == '!' || text[after] == '\'')) return std::nullopt;
    }
    if (cell) {
      out += cell->col_abs ? "C" + std::to_string(cell->col) : "C[" + std::to_string(cell->col - col) + "]";
      out += cell->row_abs ? "R" + std::to_string(cell->row) : "R[" + std::to_string(cell->row - row) + "]";
    } else if (next == ':' || before == ':') {
      // Whole rows or columns ("A:C", "2:5") move with the cell in ways the text does not show.
      return std::nullopt;
    } else {
      out.append(token);
    }
    i = j;
  }
  return out;
}

// Stops at the first such reference found; a formula with no references gives false.
bool refers_to_other_workbook(const Node& root) {
  if (root.kind == NodeKind::Ref) return root.ref.beyond_engine;
  return std::any_of(root.children.begin(), root.children.end(), refers_to_other_workbook);
}

std::optional<CellCoord> parse_cell_name(std::string_view text) {
  const auto at = spreadsheet::parse_cell_ref(text);
  if (!at) return std::nullopt;
  CellCoord c;
  // The reader counts from 0 and CellCoord from 1.
  c.row = static_cast<std::int32_t>(at->row) + 1;
  c.col = static_cast<std::int32_t>(at->col) + 1;
  // A name that was read has at most one "$" before its letters and one before its digits.
  c.col_abs = text.starts_with('$');
  // The search starts after a leading "$", so "$A1" fixes the column alone, "A$1" the row alone
  // and "$A$1" both.
  c.row_abs = text.find('$', c.col_abs ? 1 : 0) != std::string_view::npos;
  return c;
}

}  // namespace formula
