#include "formula/file_prefixes.h"

#include <vector>

#include "formula/function_table.h"

namespace formula {

namespace {

bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '\\' || u >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

constexpr std::string_view kBoundPrefix = "_xlpm.";

// One pass over the formula. Calls and array constants open frames; a frame of LET or LAMBDA holds the
// names it binds, which are written with "_xlpm." wherever they stand inside it.
class PrefixWriter {
 public:
  explicit PrefixWriter(std::string_view formula) : s_(formula) { out_.reserve(formula.size() + 16); }

  std::string run() {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '"' || c == '\'') copy_quoted();
      else if (c == '[')
        copy_bracketed();
      else if (c == '#')
        copy_error_or_spill();
      else if (is_digit(c))
        copy_number();
      else if (is_name_start(c))
        name();
      else
        punctuation(c);
    }
    return std::move(out_);
  }

 private:
  enum class Kind { Other, Let, Lambda };
  struct Frame {
    Kind kind = Kind::Other;
    int argument = 0;
    std::vector<std::string> bound;  // upper case
  };

  // A text ("a""b") or a quoted sheet name ('O''Brien'), doubled quotes included.
  void copy_quoted() {
    const char quote = s_[at_];
    size_t end = at_ + 1;
    while (end < s_.size()) {
      if (s_[end] == quote) {
        if (end + 1 < s_.size() && s_[end + 1] == quote) {
          end += 2;
          continue;
        }
        ++end;
        break;
      }
      ++end;
    }
    copy_to(end);
  }

  // A structured or external reference; brackets nest ("[[#This Row],[Sales]]"), "'" escapes one.
  void copy_bracketed() {
    size_t end = at_;
    int depth = 0;
    while (end < s_.size()) {
      const char c = s_[end++];
      if (c == '\'' && end < s_.size()) {
        ++end;
        continue;
      }
      if (c == '[') ++depth;
      else if (c == ']' && --depth == 0)
        break;
    }
    copy_to(end);
  }

  // "#N/A", "#DIV/0!", "#NAME?" ...; right after a cell a "#" makes it a spill reference, which files
  // store as ANCHORARRAY of the cell.
  void copy_error_or_spill() {
    const char before = at_ > 0 ? s_[at_ - 1] : '\0';
    if (is_digit(before)) {
      const size_t cell = reference_start();
      const std::string reference = out_.substr(cell);
      out_.resize(cell);
      out_ += "_xlfn.ANCHORARRAY(";
      out_ += reference;
      out_ += ')';
      ++at_;
      argument_start_ = false;
      pending_ = Kind::Other;
      return;
    }
    size_t end = at_ + 1;
    while (end < s_.size() && (is_name_char(s_[end]) || s_[end] == '/')) ++end;
    if (end < s_.size() && (s_[end] == '!' || s_[end] == '?')) ++end;
    copy_to(end);
  }

  // Where in what is written so far the cell reference that ends it begins, its sheet included
  // ("$E$1", "Sheet1!E1", "'My data'!E1").
  size_t reference_start() const {
    size_t at = out_.size();
    while (at > 0 && (is_name_char(out_[at - 1]) || out_[at - 1] == '$')) --at;
    if (at == 0 || out_[at - 1] != '!') return at;
    --at;
    if (at > 0 && out_[at - 1] == '\'') {
      // A quoted sheet name: back to the quote that opens it, a doubled quote being part of the name.
      --at;
      while (at > 0) {
        --at;
        if (out_[at] != '\'') continue;
        if (at > 0 && out_[at - 1] == '\'') {
          --at;
          continue;
        }
        break;
      }
      return at;
    }
    while (at > 0 && is_name_char(out_[at - 1])) --at;
    return at;
  }

  // Digits of a number or a row ("1.5E+3", the "1" of "1:1"), never a name.
  void copy_number() {
    size_t end = at_;
    while (end < s_.size() && (is_digit(s_[end]) || s_[end] == '.')) ++end;
    if (end < s_.size() && (s_[end] == 'E' || s_[end] == 'e')) {
      size_t exponent = end + 1;
      if (exponent < s_.size() && (s_[exponent] == '+' || s_[exponent] == '-')) ++exponent;
      if (exponent < s_.size() && is_digit(s_[exponent])) {
        end = exponent;
        while (end < s_.size() && is_digit(s_[end])) ++end;
      }
    }
    copy_to(end);
  }

  void name() {
    const size_t start = at_;
    size_t end = at_;
    while (end < s_.size() && is_name_char(s_[end])) ++end;
    const std::string_view written = s_.substr(start, end - start);
    const char before = start > 0 ? s_[start - 1] : '\0';
    const char after = end < s_.size() ? s_[end] : '\0';
    at_ = end;
    pending_ = Kind::Other;
    // A sheet's name, a name on a sheet, a column or a part of a cell reference ("$A$1", "A:A", "Sheet1!x",
    // "Table1[...]") is no name a formula binds or calls.
    if (before == '!' || before == '$' || before == ':' || after == '!' || after == '$' || after == ':' ||
        after == '[') {
      out_ += written;
      argument_start_ = false;
      return;
    }
    size_t next = end;
    while (next < s_.size() && is_space(s_[next])) ++next;
    const char following = next < s_.size() ? s_[next] : '\0';

    std::string_view bare = written;
    if (bare.size() > kBoundPrefix.size() && upper_ascii(bare.substr(0, kBoundPrefix.size())) == "_XLPM.")
      bare.remove_prefix(kBoundPrefix.size());
    const std::string upper = upper_ascii(bare);

    if (binds_here(following)) {
      frames_.back().bound.push_back(upper);
      write_bound(bare);
    } else if (is_bound(upper)) {
      write_bound(bare);
    } else if (following == '(') {
      write_call(written);
    } else {
      out_ += written;
    }
    argument_start_ = false;
  }

  // A name standing alone as an argument of LET where LET takes a name (every other argument but the
  // last), or as any argument of LAMBDA but the last.
  bool binds_here(char following) const {
    if (frames_.empty() || !argument_start_ || following != ',') return false;
    const Frame& frame = frames_.back();
    return frame.kind == Kind::Lambda || (frame.kind == Kind::Let && frame.argument % 2 == 0);
  }

  bool is_bound(const std::string& upper) const {
    for (const auto& frame : frames_)
      for (const auto& name : frame.bound)
        if (name == upper) return true;
    return false;
  }

  void write_bound(std::string_view bare) {
    out_ += kBoundPrefix;
    out_ += bare;
  }

  void write_call(std::string_view written) {
    const FunctionName name = read_function_name(written);
    const FunctionRow* row = name.user_defined ? nullptr : function_row(name.upper);
    if (row) {
      out_ += row->file_prefix();
      out_ += name.written;
    } else {
      out_ += written;  // a name this table does not know keeps whatever the user wrote
    }
    pending_ = !row ? Kind::Other : row->name == "LET" ? Kind::Let : row->name == "LAMBDA" ? Kind::Lambda : Kind::Other;
  }

  void punctuation(char c) {
    out_ += c;
    ++at_;
    if (is_space(c)) return;
    argument_start_ = false;
    if (c == '(' || c == '{') {
      frames_.push_back(Frame{c == '(' ? pending_ : Kind::Other, 0, {}});
      argument_start_ = true;
    } else if ((c == ')' || c == '}') && !frames_.empty()) {
      frames_.pop_back();
    } else if (c == ',' && !frames_.empty()) {
      ++frames_.back().argument;
      argument_start_ = true;
    }
    pending_ = Kind::Other;
  }

  void copy_to(size_t end) {
    out_ += s_.substr(at_, end - at_);
    at_ = end;
    argument_start_ = false;
    pending_ = Kind::Other;
  }

  std::string_view s_;
  size_t at_ = 0;
  std::string out_;
  std::vector<Frame> frames_;
  Kind pending_ = Kind::Other;   // the kind of frame the next "(" opens
  bool argument_start_ = false;  // nothing but spaces since the "(" or "," that began an argument
};

}  // namespace

std::string with_file_prefixes(std::string_view formula) { return PrefixWriter(formula).run(); }

}  // namespace formula
