/*
 * Turns a formula's postfix token list back into infix text with a stack of strings. Operand
 * tokens push their text, and operators and functions pop their arguments and push the joined
 * result, so a well-formed list ends with exactly one string. Field widths and flag positions
 * follow the dialect, which the byte readers and the reference code consult as they go. A failure
 * in any step ends the decoding with no text, and the caller's budget shrinks with each push, even
 * for text that a later step takes apart or a failure discards.
 */
#include "spreadsheet/biff_formula.h"

#include <cstring>
#include <map>

#include "spreadsheet/binary_values.h"
#include "spreadsheet/cell_value.h"

namespace spreadsheet {

namespace {

struct Function {
  // Points at a string literal, so it needs no owner.
  const char* name;
  int args;  // -1: the token carries its argument count
};

// The built-in function numbers of the format (only those in use since BIFF5 and still in Excel).
const std::map<std::uint16_t, Function>& functions() {
  // Built once, on first use, and then shared by later calls. A number missing here makes the
  // whole formula fail rather than show a guessed name.
  static const std::map<std::uint16_t, Function> table = {
      {0, {"COUNT", -1}},
      {1, {"IF", -1}},
      {2, {"ISNA", 1}},
      {3, {"ISERROR", 1}},
      {4, {"SUM", -1}},
      {5, {"AVERAGE", -1}},
      {6, {"MIN", -1}},
      {7, {"MAX", -1}},
      {8, {"ROW", -1}},
      {9, {"COLUMN", -1}},
      {10, {"NA", 0}},
      {11, {"NPV", -1}},
      {12, {"STDEV", -1}},
      {13, {"DOLLAR", -1}},
      {14, {"FIXED", -1}},
      {15, {"SIN", 1}},
      {16, {"COS", 1}},
      {17, {"TAN", 1}},
      {18, {"ATAN", 1}},
      {19, {"PI", 0}},
      {20, {"SQRT", 1}},
      {21, {"EXP", 1}},
      {22, {"LN", 1}},
      {23, {"LOG10", 1}},
      {24, {"ABS", 1}},
      {25, {"INT", 1}},
      {26, {"SIGN", 1}},
      {27, {"ROUND", 2}},
      {28, {"LOOKUP", -1}},
      {29, {"INDEX", -1}},
      {30, {"REPT", 2}},
      {31, {"MID", 3}},
      {32, {"LEN", 1}},
      {33, {"VALUE", 1}},
      {34, {"TRUE", 0}},
      {35, {"FALSE", 0}},
      {36, {"AND", -1}},
      {37, {"OR", -1}},
      {38, {"NOT", 1}},
      {39, {"MOD", 2}},
      {40, {"DCOUNT", 3}},
      {41, {"DSUM", 3}},
      {42, {"DAVERAGE", 3}},
      {43, {"DMIN", 3}},
      {44, {"DMAX", 3}},
      {45, {"DSTDEV", 3}},
      {46, {"VAR", -1}},
      {47, {"DVAR", 3}},
      {48, {"TEXT", 2}},
      {49, {"LINEST", -1}},
      {50, {"TREND", -1}},
      {51, {"LOGEST", -1}},
      {52, {"GROWTH", -1}},
      {56, {"PV", -1}},
      {57, {"FV", -1}},
      {58, {"NPER", -1}},
      {59, {"PMT", -1}},
      {60, {"RATE", -1}},
      {61, {"MIRR", 3}},
      {62, {"IRR", -1}},
      {63, {"RAND", 0}},
      {64, {"MATCH", -1}},
      {65, {"DATE", 3}},
      {66, {"TIME", 3}},
      {67, {"DAY", 1}},
      {68, {"MONTH", 1}},
      {69, {"YEAR", 1}},
      {70, {"WEEKDAY", -1}},
      {71, {"HOUR", 1}},
      {72, {"MINUTE", 1}},
      {73, {"SECOND", 1}},
      {74, {"NOW", 0}},
      {75, {"AREAS", 1}},
      {76, {"ROWS", 1}},
      {77, {"COLUMNS", 1}},
      {78, {"OFFSET", -1}},
      {82, {"SEARCH", -1}},
      {83, {"TRANSPOSE", 1}},
      {86, {"TYPE", 1}},
      {97, {"ATAN2", 2}},
      {98, {"ASIN", 1}},
      {99, {"ACOS", 1}},
      {100, {"CHOOSE", -1}},
      {101, {"HLOOKUP", -1}},
      {102, {"VLOOKUP", -1}},
      {105, {"ISREF", 1}},
      {109, {"LOG", -1}},
      {111, {"CHAR", 1}},
      {112, {"LOWER", 1}},
      {113, {"UPPER", 1}},
      {114, {"PROPER", 1}},
      {115, {"LEFT", -1}},
      {116, {"RIGHT", -1}},
      {117, {"EXACT", 2}},
      {118, {"TRIM", 1}},
      {119, {"REPLACE", 4}},
      {120, {"SUBSTITUTE", -1}},
      {121, {"CODE", 1}},
      {124, {"FIND", -1}},
      {125, {"CELL", -1}},
      {126, {"ISERR", 1}},
      {127, {"ISTEXT", 1}},
      {128, {"ISNUMBER", 1}},
      {129, {"ISBLANK", 1}},
      {130, {"T", 1}},
      {131, {"N", 1}},
      {140, {"DATEVALUE", 1}},
      {141, {"TIMEVALUE", 1}},
      {142, {"SLN", 3}},
      {143, {"SYD", 4}},
      {144, {"DDB", -1}},
      {148, {"INDIRECT", -1}},
      {162, {"CLEAN", 1}},
      {163, {"MDETERM", 1}},
      {164, {"MINVERSE", 1}},
      {165, {"MMULT", 2}},
      {167, {"IPMT", -1}},
      {168, {"PPMT", -1}},
      {169, {"COUNTA", -1}},
      {183, {"PRODUCT", -1}},
      {184, {"FACT", 1}},
      {189, {"DPRODUCT", 3}},
      {190, {"ISNONTEXT", 1}},
      {193, {"STDEVP", -1}},
      {194, {"VARP", -1}},
      {195, {"DSTDEVP", 3}},
      {196, {"DVARP", 3}},
      {197, {"TRUNC", -1}},
      {198, {"ISLOGICAL", 1}},
      {199, {"DCOUNTA", 3}},
      {204, {"USDOLLAR", -1}},
      {205, {"FINDB", -1}},
      {206, {"SEARCHB", -1}},
      {207, {"REPLACEB", 4}},
      {208, {"LEFTB", -1}},
      {209, {"RIGHTB", -1}},
      {210, {"MIDB", 3}},
      {211, {"LENB", 1}},
      {212, {"ROUNDUP", 2}},
      {213, {"ROUNDDOWN", 2}},
      {214, {"ASC", 1}},
      {215, {"DBCS", 1}},
      {216, {"RANK", -1}},
      {219, {"ADDRESS", -1}},
      {220, {"DAYS360", -1}},
      {221, {"TODAY", 0}},
      {222, {"VDB", -1}},
      {227, {"MEDIAN", -1}},
      {228, {"SUMPRODUCT", -1}},
      {229, {"SINH", 1}},
      {230, {"COSH", 1}},
      {231, {"TANH", 1}},
      {232, {"ASINH", 1}},
      {233, {"ACOSH", 1}},
      {234, {"ATANH", 1}},
      {235, {"DGET", 3}},
      {244, {"INFO", 1}},
      {247, {"DB", -1}},
      {252, {"FREQUENCY", 2}},
      {261, {"ERROR.TYPE", 1}},
      {269, {"AVEDEV", -1}},
      {270, {"BETADIST", -1}},
      {271, {"GAMMALN", 1}},
      {272, {"BETAINV", -1}},
      {273, {"BINOMDIST", 4}},
      {274, {"CHIDIST", 2}},
      {275, {"CHIINV", 2}},
      {276, {"COMBIN", 2}},
      {277, {"CONFIDENCE", 3}},
      {278, {"CRITBINOM", 3}},
      {279, {"EVEN", 1}},
      {280, {"EXPONDIST", 3}},
      {281, {"FDIST", 3}},
      {282, {"FINV", 3}},
      {283, {"FISHER", 1}},
      {284, {"FISHERINV", 1}},
      {285, {"FLOOR", 2}},
      {286, {"GAMMADIST", 4}},
      {287, {"GAMMAINV", 3}},
      {288, {"CEILING", 2}},
      {289, {"HYPGEOMDIST", 4}},
      {290, {"LOGNORMDIST", 3}},
      {291, {"LOGINV", 3}},
      {292, {"NEGBINOMDIST", 3}},
      {293, {"NORMDIST", 4}},
      {294, {"NORMSDIST", 1}},
      {295, {"NORMINV", 3}},
      {296, {"NORMSINV", 1}},
      {297, {"STANDARDIZE", 3}},
      {298, {"ODD", 1}},
      {299, {"PERMUT", 2}},
      {300, {"POISSON", 3}},
      {301, {"TDIST", 3}},
      {302, {"WEIBULL", 4}},
      {303, {"SUMXMY2", 2}},
      {304, {"SUMX2MY2", 2}},
      {305, {"SUMX2PY2", 2}},
      {306, {"CHITEST", 2}},
      {307, {"CORREL", 2}},
      {308, {"COVAR", 2}},
      {309, {"FORECAST", 3}},
      {310, {"FTEST", 2}},
      {311, {"INTERCEPT", 2}},
      {312, {"PEARSON", 2}},
      {313, {"RSQ", 2}},
      {314, {"STEYX", 2}},
      {315, {"SLOPE", 2}},
      {316, {"TTEST", 4}},
      {317, {"PROB", -1}},
      {318, {"DEVSQ", -1}},
      {319, {"GEOMEAN", -1}},
      {320, {"HARMEAN", -1}},
      {321, {"SUMSQ", -1}},
      {322, {"KURT", -1}},
      {323, {"SKEW", -1}},
      {324, {"ZTEST", -1}},
      {325, {"LARGE", 2}},
      {326, {"SMALL", 2}},
      {327, {"QUARTILE", 2}},
      {328, {"PERCENTILE", 2}},
      {329, {"PERCENTRANK", -1}},
      {330, {"MODE", -1}},
      {331, {"TRIMMEAN", 2}},
      {332, {"TINV", 2}},
      {336, {"CONCATENATE", -1}},
      {337, {"POWER", 2}},
      {342, {"RADIANS", 1}},
      {343, {"DEGREES", 1}},
      {344, {"SUBTOTAL", -1}},
      {345, {"SUMIF", -1}},
      {346, {"COUNTIF", 2}},
      {347, {"COUNTBLANK", 1}},
      {350, {"ISPMT", 4}},
      {351, {"DATEDIF", 3}},
      {354, {"ROMAN", -1}},
      {358, {"GETPIVOTDATA", -1}},
      {359, {"HYPERLINK", -1}},
      {360, {"PHONETIC", 1}},
      {361, {"AVERAGEA", -1}},
      {362, {"MAXA", -1}},
      {363, {"MINA", -1}},
      {364, {"STDEVPA", -1}},
      {365, {"VARPA", -1}},
      {366, {"STDEVA", -1}},
      {367, {"VARA", -1}},
      {480, {"IFERROR", 2}},
      {481, {"COUNTIFS", -1}},
      {482, {"SUMIFS", -1}},
      {483, {"AVERAGEIF", -1}},
      {484, {"AVERAGEIFS", -1}},
  };
  return table;
}

// Bounds the number of operands that wait at once, apart from the bound on their text.
constexpr std::size_t kMaxStack = 4096;
// Counted in bytes of UTF-8 and applied to intermediate results as well as to the final text.
constexpr std::size_t kMaxText = 16 * 1024;  // formulas are at most 8,192 characters long

// Good for one formula: the position and the stack are not reset after run(). The names and the
// budget are held by reference and the tokens as a view, so they must outlive the decoder.
class Decoder {
 public:
  Decoder(std::string_view tokens, const FormulaNames& names, Position cell, std::size_t& budget)
      : data_(tokens), names_(names), dialect_(names.dialect), cell_(cell), budget_(budget) {}

  std::optional<std::string> run() {
    // Each step consumes at least its token byte, so the loop ends.
    while (pos_ < data_.size()) {
      if (!step()) return std::nullopt;
    }
    // No tokens at all leave the stack empty, and operands that no operator joined leave several
    // entries; both count as damaged.
    if (stack_.size() != 1) return std::nullopt;
    return stack_.back();
  }

 private:
  // The readers below do not check the bounds themselves, so a call to this must come first, with
  // the full size of the fields about to be read.
  bool need(std::size_t n) const { return pos_ + n <= data_.size(); }
  // The cast keeps bytes from 0x80 up positive where char is signed: 0xFF gives 255, not -1.
  std::uint8_t u8() { return static_cast<std::uint8_t>(data_[pos_++]); }
  std::uint16_t u16() {
    std::uint16_t v = 0;
    // Copying the bytes allows a field at an odd offset. They are taken in host order, so the
    // little-endian fields of the format need a little-endian host, here and in the two wider
    // readers.
    std::memcpy(&v, data_.data() + pos_, 2);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    std::memcpy(&v, data_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }
  double f64() {
    double v = 0;
    std::memcpy(&v, data_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }

  // The one place where text enters the stack, and so where the limits are enforced. Text that is
  // popped again is not refunded: 1+2 costs 1 for "1", 1 for "2" and 3 for "1+2", 5 in all. This
  // makes long chains, whose text is copied at each operator, pay for the copying.
  bool push(std::string text) {
    if (stack_.size() >= kMaxStack || text.size() > kMaxText || text.size() > budget_) return false;
    budget_ -= text.size();
    stack_.push_back(std::move(text));
    return true;
  }
  std::optional<std::string> pop() {
    if (stack_.empty()) return std::nullopt;
    std::string top = std::move(stack_.back());
    stack_.pop_back();
    return top;
  }

  bool binary(std::string_view op) {
    // The right operand was pushed last and so comes off first: with 3 and then 2 on the stack,
    // "-" gives 3-2. No parentheses are added here, because the tokens carry them as a separate
    // token (0x15).
    auto right = pop();
    auto left = pop();
    if (!left || !right) return false;
    return push(*left + std::string(op) + *right);
  }

  // Replaces the top `args` entries with one call. They lie on the stack in the order they are
  // written, so A1 below B2 gives SUM(A1,B2), and zero arguments give a plain PI().
  bool call(std::string name, std::size_t args) {
    // Without this check the subtraction below would wrap around to a huge index.
    if (args > stack_.size()) return false;
    std::string text;
    for (std::size_t i = stack_.size() - args; i < stack_.size(); ++i) text += (text.empty() ? "" : ",") + stack_[i];
    stack_.resize(stack_.size() - args);
    return push(name + "(" + text + ")");
  }

  // A negative `args` means that the token carried no count and the table must supply it.
  bool function(std::uint16_t id, int args) {
    if (id == 255) {  // a user-defined or add-in function: its name is the first argument
      // At least the name must be there. This also turns away the fixed-count token, which passes
      // -1.
      if (args < 1 || static_cast<std::size_t>(args) > stack_.size()) return false;
      // The name lies deepest among the arguments, so with NAME, 1 and 2 on the stack and a count
      // of 3 the result is NAME(1,2). It is copied because the resize below destroys the entry.
      const std::string name = stack_[stack_.size() - static_cast<std::size_t>(args)];
      std::string text;
      for (std::size_t i = stack_.size() - static_cast<std::size_t>(args) + 1; i < stack_.size(); ++i)
        text += (text.empty() ? "" : ",") + stack_[i];
      stack_.resize(stack_.size() - static_cast<std::size_t>(args));
      return push(name + "(" + text + ")");
    }
    const auto found = functions().find(id);
    if (found == functions().end()) return false;
    // A count in the token wins over the one in the table.
    const int count = args >= 0 ? args : found->second.args;
    // Neither side knows the count: a function with a variable number of arguments came in the
    // fixed-count token.
    if (count < 0) return false;
    return call(found->second.name, static_cast<std::size_t>(count));
  }

  // One cell reference: its row, then its column with the relative flags (in the row field in BIFF5).
  std::optional<std::string> reference(bool relative_offsets) {
    std::uint32_t row = 0, col = 0;
    bool row_relative = false, col_relative = false;
    if (dialect_ == Dialect::Biff5) {
      if (!need(3)) return std::nullopt;
      // The flags share the row field, which leaves 14 bits for the row. The bytes 02 80 01 give
      // 0x8002 and column 1: row index 2, relative, and an absolute column, written $B3.
      const std::uint16_t field = u16();
      row_relative = (field & 0x8000) != 0;
      col_relative = (field & 0x4000) != 0;
      row = field & 0x3FFF;
      col = u8();
    } else {
      // The row takes four bytes in xlsb and two in BIFF8; the column field with its flags takes
      // two in both.
      if (!need(dialect_ == Dialect::Xlsb ? 6 : 4)) return std::nullopt;
      row = dialect_ == Dialect::Xlsb ? u32() : u16();
      const std::uint16_t field = u16();
      col_relative = (field & 0x4000) != 0;
      row_relative = (field & 0x8000) != 0;
      col = field & 0x3FFF;
    }
    // Only a part flagged as relative is an offset; an absolute part is already the final index
    // and stays as read.
    if (relative_offsets) {
      // Offsets from the formula's cell wrap around the sheet, as the formats define them.
      if (dialect_ == Dialect::Xlsb) {
        // Unsigned wraparound handles negative offsets. From row 5, the offset 0xFFFFFFFF gives 4,
        // and from column 5, the offset 0x3FFF gives 0x4004, which the mask cuts to 4: the result
        // is E5. The masks match 1,048,576 rows and 16,384 columns.
        if (row_relative) row = (cell_.row + row) & 0xFFFFF;
        if (col_relative) col = (cell_.col + col) & 0x3FFF;
      } else {
        // A BIFF8 row offset is a signed 16-bit number and the column offset a signed 8-bit one.
        // From row 5 and column 5, 0xFFFF and 0xFF both mean -1 and give E5. The masks keep the
        // result within 65,536 rows and 256 columns.
        if (row_relative) row = (cell_.row + static_cast<std::uint32_t>(static_cast<std::int16_t>(row))) & 0xFFFF;
        if (col_relative) col = (cell_.col + static_cast<std::uint32_t>(static_cast<std::int8_t>(col & 0xFF))) & 0xFF;
      }
    }
    // The indexes count from 0 while the written row counts from 1. A "$" marks the part that is
    // not relative.
    return (col_relative ? "" : "$") + column_name(col) + (row_relative ? "" : "$") + std::to_string(row + 1);
  }

  // An area's two rows come before its two columns.
  std::optional<std::string> area(bool relative_offsets) {
    const std::size_t row_bytes = dialect_ == Dialect::Xlsb ? 4 : 2;
    const std::size_t col_bytes = dialect_ == Dialect::Biff5 ? 1 : 2;
    // Checked for the whole area at once, because the slices below rely on it.
    if (!need(2 * row_bytes + 2 * col_bytes)) return std::nullopt;
    // Rebuild the two corners as single references so that the flags are read one way only.
    const std::string_view rows = data_.substr(pos_, 2 * row_bytes);
    const std::string_view cols = data_.substr(pos_ + 2 * row_bytes, 2 * col_bytes);
    // Row, row, column, column becomes row, column, row, column. In BIFF8 the bytes 0 0, 9 0, 0 0,
    // 2 0 turn into 0 0 0 0 and 9 0 2 0, which read as $A$1 and $C$10.
    std::string corners = std::string(rows.substr(0, row_bytes)) + std::string(cols.substr(0, col_bytes)) +
                          std::string(rows.substr(row_bytes)) + std::string(cols.substr(col_bytes));
    pos_ += corners.size();
    // This decoder only views `corners`, which therefore has to stay alive until both references
    // are read. It pushes nothing, so the budget is charged just once, when the finished area is
    // pushed.
    Decoder corner(corners, names_, cell_, budget_);
    auto first = corner.reference(relative_offsets);
    auto second = corner.reference(relative_offsets);
    if (!first || !second) return std::nullopt;
    return *first + ":" + *second;
  }

  // Resolves in two steps: the token's index selects an EXTERNSHEET entry, and that entry selects
  // the sheet name. With the entries {1, none} and the sheets Data and My Sheet, index 0 gives 'My
  // Sheet'! and index 1 gives none, as does an index out of range at either step.
  std::optional<std::string> sheet_prefix(std::uint16_t ixti) const {
    if (ixti >= names_.external_sheets.size() || !names_.external_sheets[ixti]) return std::nullopt;
    const std::uint16_t sheet = *names_.external_sheets[ixti];
    if (sheet >= names_.sheets.size()) return std::nullopt;
    return quoted_sheet_name(names_.sheets[sheet]) + "!";
  }

  bool string_token() {
    std::string text;
    if (dialect_ == Dialect::Xlsb) {
      if (!need(2)) return false;
      // The length counts UTF-16 units, not bytes, so 1 stands for two bytes.
      const std::size_t bytes = static_cast<std::size_t>(u16()) * 2;
      if (!need(bytes)) return false;
      text = utf16le_to_utf8(data_.substr(pos_, bytes));
      pos_ += bytes;
    } else {
      if (!need(1)) return false;
      const std::size_t count = u8();
      bool wide = false;
      // Only BIFF8 has a flag byte after the length; its lowest bit selects two bytes per
      // character, so a length of 3 then covers 6 bytes. BIFF5 text has one byte per character.
      if (dialect_ == Dialect::Biff8) {
        if (!need(1)) return false;
        wide = (u8() & 1) != 0;
      }
      const std::size_t bytes = count * (wide ? 2 : 1);
      if (!need(bytes)) return false;
      text = wide ? utf16le_to_utf8(data_.substr(pos_, bytes)) : cp1252_to_utf8(data_.substr(pos_, bytes));
      pos_ += bytes;
    }
    std::string quoted = "\"";
    // A quote inside the text is doubled, as formulas require: x"y becomes "x""y".
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return push(quoted + "\"");
  }

  bool step() {
    const std::uint8_t ptg = u8();
    // Operand tokens occur in three ranges that differ only in bits 5 and 6. Folding them onto
    // 0x20 to 0x3F lets one case serve all three: 0x24, 0x44 and 0x64 all become 0x24.
    if (ptg >= 0x20 && ptg < 0x80) return operand(static_cast<std::uint8_t>((ptg & 0x1F) | 0x20));
    switch (ptg) {
      case 0x03: return binary("+");
      case 0x04: return binary("-");
      case 0x05: return binary("*");
      case 0x06: return binary("/");
      case 0x07: return binary("^");
      case 0x08: return binary("&");
      case 0x09: return binary("<");
      case 0x0A: return binary("<=");
      case 0x0B: return binary("=");
      case 0x0C: return binary(">=");
      case 0x0D: return binary(">");
      case 0x0E: return binary("<>");
      // Between references a space is the intersection operator, a comma the union and a colon the
      // range, so these three join their operands like the arithmetic ones.
      case 0x0F: return binary(" ");
      case 0x10: return binary(",");
      case 0x11: return binary(":");
      case 0x12:
      case 0x13: {
        auto operand = pop();
        // An empty stack makes this false before the operand is touched.
        return operand && push((ptg == 0x12 ? "+" : "-") + *operand);
      }
      case 0x14: {
        auto operand = pop();
        return operand && push(*operand + "%");
      }
      // Parentheses are a token of their own and change only the text, which is what keeps (1+2)*3
      // distinct from 1+2*3.
      case 0x15: {
        auto operand = pop();
        return operand && push("(" + *operand + ")");
      }
      // An omitted argument still takes a stack entry, so that the argument count of the function
      // around it holds.
      case 0x16: return push("");
      case 0x17: return string_token();
      case 0x19: return attribute();
      case 0x1C: {
        if (!need(1)) return false;
        const auto code = error_from_code(u8());
        // An unknown error code is shown as the Value error instead of failing the whole formula.
        return push(std::string(error_text(code.value_or(ErrorCode::Value))));
      }
      case 0x1D:
        if (!need(1)) return false;
        return push(u8() ? "TRUE" : "FALSE");
      case 0x1E:
        if (!need(2)) return false;
        // Unsigned, from 0 to 65,535; a minus sign comes from its own token, 0x13.
        return push(std::to_string(u16()));
      case 0x1F:
        if (!need(8)) return false;
        return push(float_text(f64()));
      default: return false;  // array constants, data tables and the like are not shown as text
    }
  }

  // Reads a flag byte and a two-byte value. Flags other than the two tested here add no text and
  // leave the stack alone.
  bool attribute() {
    if (!need(3)) return false;
    const std::uint8_t flags = u8();
    const std::uint16_t data = u16();
    if (flags & 0x04) {  // CHOOSE jump table
      // The table has one more two-byte entry than `data` says: a value of 3 skips 8 bytes. Left
      // in place, they would be read as tokens.
      const std::size_t skip = (static_cast<std::size_t>(data) + 1) * 2;
      if (!need(skip)) return false;
      pos_ += skip;
    }
    // A short form of SUM for a single argument, which is already on the stack.
    if (flags & 0x10) return call("SUM", 1);
    return true;
  }

  // Bytes of a field whose width depends on the dialect: BIFF5, BIFF8, xlsb.
  std::size_t width(std::size_t biff5, std::size_t biff8, std::size_t xlsb) const {
    return dialect_ == Dialect::Biff5 ? biff5 : dialect_ == Dialect::Biff8 ? biff8 : xlsb;
  }

  bool skip(std::size_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }

  // Lets the readers that return text or nothing end a step: nothing fails the formula, and text
  // still has to pass the limits in push().
  bool push_result(std::optional<std::string> text) { return text && push(std::move(*text)); }

  bool operand(std::uint8_t id) {
    switch (id) {
      case 0x21: {  // function with a fixed argument count
        if (!need(2)) return false;
        return function(u16(), -1);
      }
      case 0x22: {  // function with its argument count given
        if (!need(3)) return false;
        // Read in its own statement because the count comes before the function number. The bytes
        // 2, 4, 0 mean two arguments for function 4, SUM.
        const int args = u8() & 0x7F;
        return function(u16() & 0x7FFF, args);
      }
      case 0x23: {  // a defined name
        // The index is followed by padding in the older dialects: 2 + 12 bytes in BIFF5, 2 + 2 in
        // BIFF8, and 4 + 0 in xlsb.
        if (!need(width(14, 4, 4))) return false;
        const std::uint32_t index = dialect_ == Dialect::Xlsb ? u32() : u16();
        pos_ += width(12, 2, 0);
        // Positions count from 1, so 0 names nothing. A bad index shows as an error in the text
        // and the rest of the formula survives.
        if (index == 0 || index > names_.defined.size()) return push("#NAME?");
        return push(names_.defined[index - 1]);
      }
      case 0x24:
      // 0x2C, and 0x2D for areas, hold offsets from the formula's own cell; 0x24 and 0x25 hold
      // final positions.
      case 0x2C: return push_result(reference(id == 0x2C));
      case 0x25:
      case 0x2D: return push_result(area(id == 0x2D));
      case 0x26:
      case 0x27:
      // Nothing is pushed, so the tokens that follow supply the text.
      case 0x28: return skip(6);
      case 0x29: return skip(2);
      // A deleted reference keeps its full field width, which must be skipped to stay in step with
      // the next token.
      case 0x2A: return skip(width(3, 4, 6)) && push("#REF!");
      case 0x2B: return skip(width(6, 8, 12)) && push("#REF!");
      case 0x39: return skip(width(24, 6, 6)) && push("#NAME?");
      case 0x3A:
      case 0x3B:
      case 0x3C:
      case 0x3D: {
        // BIFF5 is turned away before any field is read, so such a formula yields no text.
        if (dialect_ == Dialect::Biff5 || !need(2)) return false;
        // "#REF!" already ends in "!", so it can stand in for the sheet prefix: an unresolved
        // sheet gives #REF!$A$1.
        const std::string prefix = sheet_prefix(u16()).value_or("#REF!");
        if (id == 0x3C) return skip(width(0, 4, 6)) && push(prefix + "#REF!");
        if (id == 0x3D) return skip(width(0, 8, 12)) && push(prefix + "#REF!");
        // The position is read as absolute here, without the offsets of shared formulas.
        auto target = id == 0x3A ? reference(false) : area(false);
        return target && push(prefix + *target);
      }
      default: return false;
    }
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  const FormulaNames& names_;
  Dialect dialect_;
  Position cell_;
  // Texts of the finished operands, the oldest at the bottom.
  std::vector<std::string> stack_;
  // The caller's own counter, so that what one formula spends is gone for the next.
  std::size_t& budget_;
};

}  // namespace

std::string quoted_sheet_name(std::string_view name) {
  // A leading digit or an empty name forces quotes: Data stays as it is, while 2024 becomes
  // '2024'.
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          static_cast<unsigned char>(c) >= 0x80))
      plain = false;
  if (plain) return std::string(name);
  std::string out = "'";
  // An apostrophe is doubled inside the quotes, so It's becomes 'It''s'.
  for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> formula_text(std::string_view tokens, const FormulaNames& names, Position cell,
                                        std::size_t& budget) {
  // A fresh decoder starts with an empty stack, while the budget carries over between calls that
  // pass the same counter.
  return Decoder(tokens, names, cell, budget).run();
}

}  // namespace spreadsheet
