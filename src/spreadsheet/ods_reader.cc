/*
 * Reads an OpenDocument spreadsheet by streaming the XML parts of its package through one event
 * handler. load() makes the first pass, over styles.xml and content.xml, to collect sheet names,
 * defined names and number formats; reading a sheet then parses content.xml again with a
 * SheetBuilder that receives that sheet's cells. The two passes share the CellStyles object, whose
 * index has to be built by number_formats() before cells are read. Free functions translate ODF
 * references, formulas and dates into A1 text and 1900-system serials.
 */
#include "spreadsheet/ods_reader.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "spreadsheet/biff_formula.h"
#include "spreadsheet/number_format_class.h"
#include "spreadsheet/package_parts.h"

namespace spreadsheet {

using package::attribute;
using package::has_attribute;

namespace {

// Gives days since 1970-01-01 in the Gregorian calendar: 1899-12-30 is -25569 and 2021-01-01 is
// 18628. Years are counted from March, which puts the leap day at the end, and grouped in eras of
// 400 years, which have 146097 days each.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and February to 11; (153 * 1 + 2) / 5 = 31 is the days before April. The -3
  // wraps in unsigned arithmetic and the sum wraps back.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Succeeds when all `len` characters form the number, so "2-" is refused where two digits are due.
template <typename T>
bool number_at(std::string_view s, std::size_t at, std::size_t len, T& out) {
  if (at + len > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
  return ec == std::errc() && p == s.data() + at + len;
}

// A reference inside brackets: ".A1", "$Sheet2.A1:.B2", "'My Sheet'.A1".
std::string bracket_reference(std::string_view inside) {
  // Splits at colons, then separates sheet and cell at the dot. "$Sheet2.A1:.B2" becomes the sheet
  // prefix and then A1:B2; the $ before the sheet goes, while those in the cell part stay.
  std::string out;
  std::string last_sheet;
  std::size_t start = 0;
  bool first = true;
  while (start <= inside.size()) {
    std::size_t colon = start;
    bool quoted = false;
    for (; colon < inside.size(); ++colon) {
      if (inside[colon] == '\'') quoted = !quoted;
      if (inside[colon] == ':' && !quoted) break;
    }
    std::string_view part = inside.substr(start, colon - start);
    std::size_t dot = std::string_view::npos;
    quoted = false;
    // A dot or colon inside a quoted sheet name is part of the name. The doubled quote of an
    // escaped apostrophe flips `quoted` twice and so leaves it as it was.
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '\'') quoted = !quoted;
      if (part[i] == '.' && !quoted) dot = i;
    }
    std::string sheet;
    std::string_view cell = part;
    if (dot != std::string_view::npos) {
      std::string_view name = part.substr(0, dot);
      if (name.starts_with('$')) name.remove_prefix(1);
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
        std::string unquoted;
        // Undoubles apostrophes: 'It''s' gives It's. The i + 2 bound keeps the closing quote out
        // of the pair.
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
          unquoted += name[i];
          if (name[i] == '\'' && i + 2 < name.size() && name[i + 1] == '\'') ++i;
        }
        sheet = unquoted;
      } else {
        sheet = name;
      }
      cell = part.substr(dot + 1);
    }
    if (!first) out += ':';
    // An end on the same sheet drops its prefix, so Data.A1:Data.B2 has one prefix, at the front.
    if (!sheet.empty() && (first || sheet != last_sheet)) out += quoted_sheet_name(sheet) + "!";
    if (!sheet.empty()) last_sheet = sheet;
    out.append(cell);
    first = false;
    if (colon >= inside.size()) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

// Turns "of:=SUM([.A1:.B2];1)" into SUM(A1:B2,1). The text up to the first = is a namespace
// prefix, unless a quote, bracket or parenthesis comes before it, in which case the = is an
// operator within the expression and stays.
std::string ods_formula_text(std::string_view formula) {
  if (const auto eq = formula.find('=');
      eq != std::string_view::npos && formula.substr(0, eq).find_first_of("\"[(") == std::string_view::npos)
    formula.remove_prefix(eq + 1);
  std::string out;
  int array_depth = 0;
  for (std::size_t i = 0; i < formula.size();) {
    const char c = formula[i];
    if (c == '"') {
      std::size_t j = i + 1;
      // A doubled quote is an escaped one and is stepped over as a pair, so separators inside a
      // string literal are copied unchanged.
      while (j < formula.size() && !(formula[j] == '"' && (j + 1 >= formula.size() || formula[j + 1] != '"')))
        j += formula[j] == '"' ? 2 : 1;
      const std::size_t end = std::min(j + 1, formula.size());
      out.append(formula.substr(i, end - i));
      i = end;
    } else if (c == '[') {
      const auto close = formula.find(']', i);
      const std::size_t end = close == std::string_view::npos ? formula.size() : close;
      out += bracket_reference(formula.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '$' && i + 1 < formula.size() && formula[i + 1] == '$') {
      i += 2;  // "$$Name" marks a defined name
    } else {
      // Inside an inline array ";" separates columns and "|" rows; elsewhere ";" separates arguments.
      // "!" intersects two ranges, as a space does in A1 text.
      if (c == '{') ++array_depth;
      if (c == '}' && array_depth > 0) --array_depth;
      // {1;2|3;4} becomes {1,2;3,4}. Outside braces a | is copied as it is.
      out += c == ';' ? ',' : c == '|' && array_depth > 0 ? ';' : c == '!' ? ' ' : c;
      ++i;
    }
  }
  return out;
}

std::string ods_range_address(std::string_view address) {
  // A list of ranges is separated by spaces; the first one stands for the name. A space inside a quoted
  // sheet name separates nothing.
  bool quoted = false;
  std::size_t end = 0;
  for (; end < address.size(); ++end) {
    if (address[end] == '\'') quoted = !quoted;
    if (address[end] == ' ' && !quoted) break;
  }
  return bracket_reference(address.substr(0, end));
}

// "2021-01-01T12:00:00" gives 44197.5. Nothing is returned for malformed text or for days before
// 1899-12-31.
std::optional<double> iso_date_serial(std::string_view text) {
  int year = 0;
  unsigned month = 0, day = 0;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !number_at(text, 0, 4, year) ||
      !number_at(text, 5, 2, month) || !number_at(text, 8, 2, day) || month < 1 || month > 12 || day < 1 || day > 31)
    return std::nullopt;
  double seconds = 0;
  if (text.size() > 10) {
    unsigned hour = 0, minute = 0;
    double second = 0;
    if (text[10] != 'T' || text.size() < 19 || !number_at(text, 11, 2, hour) || !number_at(text, 14, 2, minute))
      return std::nullopt;
    // from_chars reads the seconds as a double, so a fraction such as 10.5 is kept; the trailing Z
    // is dropped without a shift of the time.
    std::string_view rest = text.substr(17);
    while (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) rest.remove_suffix(1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), second);
    if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
    seconds = hour * 3600.0 + minute * 60.0 + second;
  }
  double serial = static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1899, 12, 30));
  if (serial < 1) return std::nullopt;
  // Counted from 1899-12-30, 1900-02-28 is 60 and becomes 59, while 1900-03-01 is 61 and stays, so
  // no date yields serial 60.
  if (serial < 61) serial -= 1;  // the 1900 date system's phantom 29 February
  return serial + seconds / 86400.0;
}

// "PT10H10M10S" is 36610 seconds, about 0.4237 days. The letter M means minutes after the T and
// months before it, so `in_time` decides whether a unit is accepted.
std::optional<double> iso_duration_days(std::string_view text) {
  if (!text.starts_with('P')) return std::nullopt;
  double seconds = 0;
  bool in_time = false;
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == 'T') {
      in_time = true;
      ++i;
      continue;
    }
    double number = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), number);
    // A number at the very end has no unit, and reading *p there would pass the end of the text.
    if (ec != std::errc() || p == text.data() + text.size()) return std::nullopt;
    const char unit = *p;
    if (!in_time && unit == 'D') seconds += number * 86400;
    else if (!in_time && unit == 'W')
      seconds += number * 7 * 86400;
    else if (in_time && unit == 'H')
      seconds += number * 3600;
    else if (in_time && unit == 'M')
      seconds += number * 60;
    else if (in_time && unit == 'S')
      seconds += number;
    else
      return std::nullopt;  // years and months have no fixed length
    i = static_cast<std::size_t>(p - text.data()) + 1;
  }
  return seconds / 86400.0;
}

namespace {

// The number formats of the cell styles, as format codes: ODF describes a format element by element
// (a year, a text, a number with two decimals), which comes back here as the code those elements spell.
struct CellStyles {
  std::map<std::string, std::string, std::less<>> data_styles;      // data style name -> format code
  std::map<std::string, std::string, std::less<>> cell_data_style;  // cell style name -> data style name
  std::map<std::string, std::uint32_t, std::less<>> index;  // cell style name -> index into the workbook's formats

  // Gives cell styles that spell the same format one shared index, with 0 kept for General. Has to
  // run after both parts are parsed, because a cell style in one may name a data style from the
  // other.
  void number_formats(std::vector<std::string>& formats) {
    formats.assign(1, "General");
    std::map<std::string, std::uint32_t> by_code{{"General", 0}};
    for (const auto& [style, data_style] : cell_data_style) {
      const auto code = data_styles.find(data_style);
      // A style whose data style is unknown gets no index, and of() then answers 0, General.
      if (code == data_styles.end()) continue;
      auto [at, added] = by_code.emplace(code->second, static_cast<std::uint32_t>(formats.size()));
      if (added) formats.push_back(code->second);
      index[style] = at->second;
    }
  }
  std::uint32_t of(std::string_view cell_style) const {
    const auto found = index.find(cell_style);
    return found == index.end() ? 0 : found->second;
  }
};

// Builds a format code from the elements of one data style.
class DataStyle {
 public:
  // Elements arrive in display order and append their piece, so a long year, the text "-" and a
  // long month give yyyy"-"mm.
  void start(std::string_view element, std::string_view family, const char** attributes) {
    const bool long_form = attribute(attributes, "style") == "long";
    if (element == "number" || element == "scientific-number") {
      const std::string_view places = attribute(attributes, "decimal-places");
      if (element == "number" && places.empty() && attribute(attributes, "grouping") != "true") {
        code_ += "General";  // no fixed decimals: as many as the number needs
        return;
      }
      std::size_t decimals = 0;
      // An absent decimal-places leaves `decimals` at 0, so grouping alone gives #,##0; with two
      // places it is #,##0.00.
      std::from_chars(places.data(), places.data() + places.size(), decimals);
      code_ += attribute(attributes, "grouping") == "true" ? "#,##0" : "0";
      if (decimals > 0) code_ += "." + std::string(std::min<std::size_t>(decimals, 30), '0');
      if (element == "scientific-number") code_ += "E+00";
    } else if (element == "fraction") {
      code_ += "# ?/?";
    } else if (element == "year") {
      code_ += long_form ? "yyyy" : "yy";
    } else if (element == "month") {
      code_ += attribute(attributes, "textual") == "true" ? (long_form ? "mmmm" : "mmm") : (long_form ? "mm" : "m");
    } else if (element == "day") {
      code_ += long_form ? "dd" : "d";
    } else if (element == "day-of-week") {
      code_ += long_form ? "dddd" : "ddd";
    } else if (element == "hours") {
      // Brackets mark hours that run past 24, which the duration family stands for.
      code_ += family == "duration" ? (long_form ? "[hh]" : "[h]") : (long_form ? "hh" : "h");
    } else if (element == "minutes") {
      code_ += long_form ? "mm" : "m";
    } else if (element == "seconds") {
      code_ += long_form ? "ss" : "s";
    } else if (element == "am-pm") {
      code_ += "AM/PM";
    } else if (element == "text" || element == "currency-symbol") {
      in_text_ = true;
      text_.clear();
    }
  }
  void end(std::string_view element, std::string_view family) {
    // Literal text is gathered until its element closes, as the parser may deliver it in pieces,
    // and goes in quotes so that its letters are not read as date parts. A lone % in a percentage
    // style stays bare, since there it is the percent sign of the format.
    if ((element != "text" && element != "currency-symbol") || !in_text_) return;
    in_text_ = false;
    if (text_ == "%" && family == "percentage") {
      code_ += '%';
    } else if (!text_.empty()) {
      code_ += '"';
      for (char c : text_) code_ += c == '"' ? std::string("\"\"") : std::string(1, c);
      code_ += '"';
    }
  }
  void text(std::string_view t) {
    if (in_text_ && text_.size() + t.size() <= 256) text_.append(t);
  }
  std::string take() { return std::exchange(code_, {}); }

 private:
  std::string code_, text_;
  bool in_text_ = false;
};

// Collects sheet names, visibility, named ranges and cell styles; when `wanted` is set, also that sheet's
// cells.
class ContentReader : public package::XmlEvents {
 public:
  // A null builder selects the collecting pass; with a builder, styles are looked up but not
  // changed.
  ContentReader(std::vector<SheetInfo>& sheets, std::vector<DefinedName>& names, CellStyles& styles,
                SheetBuilder* builder, std::size_t wanted)
      : sheets_(sheets), names_(names), styles_(styles), builder_(builder), wanted_(wanted) {}

  void start(std::string_view name, const char** attributes) override {
    if (annotation_ > 0 || name == "annotation") {
      // Counts the depth inside an annotation, so that its paragraphs do not join the cell's text;
      // end() counts back down to 0.
      ++annotation_;
      return;
    }
    if (builder_ == nullptr && is_data_style(name)) {
      data_style_name_ = attribute(attributes, "name");
      // Cuts the six characters of "-style": "date-style" leaves "date".
      data_style_family_ = name.substr(0, name.size() - 6);
      // A time style that does not wrap at 24 hours counts elapsed time: a duration's hours.
      if (data_style_family_ == "time" && attribute(attributes, "truncate-on-overflow") == "false")
        data_style_family_ = "duration";
      return;
    }
    if (!data_style_name_.empty()) return data_style_.start(name, data_style_family_, attributes);
    if (name == "style") {
      // Remembers a table style until its table-properties child arrives; other families clear the
      // name, so their properties hide nothing.
      style_ = attribute(attributes, "family") == "table" ? std::string(attribute(attributes, "name")) : std::string();
      if (builder_ == nullptr && attribute(attributes, "family") == "table-cell" &&
          has_attribute(attributes, "data-style-name"))
        styles_.cell_data_style[std::string(attribute(attributes, "name"))] = attribute(attributes, "data-style-name");
    } else if (name == "table-properties") {
      if (!style_.empty() && attribute(attributes, "display") == "false") hidden_styles_.insert(style_);
    } else if (name == "table") {
      SheetInfo info;
      info.name = attribute(attributes, "name");
      // The table's style has to have been read by now, which holds because styles come before the
      // tables in the part.
      if (hidden_styles_.contains(std::string(attribute(attributes, "style-name"))))
        info.visibility = Visibility::Hidden;
      // Tables are listed in both passes, as reading() tells the wanted sheet by the length of
      // this list.
      sheets_.push_back(std::move(info));
      in_table_ = true;
      row_ = 0;
      column_styles_.clear();
    } else if (name == "named-range") {
      names_.push_back(
          {std::string(attribute(attributes, "name")), ods_range_address(attribute(attributes, "cell-range-address"))});
    } else if (name == "named-expression") {
      names_.push_back(
          {std::string(attribute(attributes, "name")), ods_formula_text(attribute(attributes, "expression"))});
    } else if (!reading()) {
      // The branches below handle cells and need a builder, so they are reached for the wanted
      // sheet alone.
      return;
    } else if (name == "table-column") {
      // A column's default style serves its cells that name none.
      const std::uint64_t count = repeat(attribute(attributes, "number-columns-repeated"));
      const std::uint32_t style = styles_.of(attribute(attributes, "default-cell-style-name"));
      // The list is capped at the sheet's width, since a repeat count comes from the file and may
      // be huge.
      if (style != 0 && column_styles_.size() <= kMaxCol)
        column_styles_.resize(std::min<std::uint64_t>(column_styles_.size() + count, kMaxCol + 1u), style);
      else
        column_styles_.resize(std::min<std::uint64_t>(column_styles_.size() + count, kMaxCol + 1u), 0);
    } else if (name == "table-row") {
      row_repeat_ = repeat(attribute(attributes, "number-rows-repeated"));
      const std::string_view visibility = attribute(attributes, "visibility");
      row_hidden_ = visibility == "collapse" || visibility == "filter";
      col_ = 0;
      row_cells_.clear();
    } else if (name == "table-cell" || name == "covered-table-cell") {
      start_cell(attributes);
    } else if (in_cell_ && name == "p") {
      if (paragraphs_++ > 0) text_ += '\n';
      in_text_ = true;
    } else if (in_text_ && name == "s") {
      // ODF writes runs of spaces as an element with a count; the cap keeps a huge count from
      // filling memory.
      text_.append(std::min<std::size_t>(repeat(attribute(attributes, "c")), 1024), ' ');
    } else if (in_text_ && name == "tab") {
      text_ += '\t';
    } else if (in_text_ && name == "line-break") {
      text_ += '\n';
    }
  }

  void end(std::string_view name) override {
    if (annotation_ > 0) {
      --annotation_;
      return;
    }
    if (!data_style_name_.empty()) {
      if (is_data_style(name)) {
        // A style of no elements this reader spells (a boolean or text style) leaves the cells General.
        if (auto code = data_style_.take(); !code.empty() && styles_.data_styles.size() < kMaxStyles)
          styles_.data_styles[data_style_name_] = std::move(code);
        data_style_name_.clear();
      } else {
        data_style_.end(name, data_style_family_);
      }
      return;
    }
    if (name == "table") {
      in_table_ = false;
    } else if (!reading()) {
      return;
    } else if (name == "p") {
      in_text_ = false;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      finish_cell();
    } else if (name == "table-row") {
      finish_row();
    }
  }

  void text(std::string_view t) override {
    if (!data_style_name_.empty()) return data_style_.text(t);
    if (in_text_ && annotation_ == 0 && text_.size() + t.size() <= kMaxTextBytes) text_.append(t);
  }

 private:
  struct RowCell {
    std::uint32_t col;
    Value value;
    std::string formula;
    std::uint32_t style = 0;
    std::uint32_t array_rows = 0, array_cols = 0;  // an array formula's area, from this cell
  };

  // The sheet started last has index size - 1, so size == wanted_ + 1 means that the open table is
  // the wanted one.
  bool reading() const { return in_table_ && builder_ != nullptr && sheets_.size() == wanted_ + 1; }

  static bool is_data_style(std::string_view name) {
    return name == "number-style" || name == "currency-style" || name == "percentage-style" || name == "date-style" ||
           name == "time-style" || name == "boolean-style" || name == "text-style";
  }

  static std::uint64_t repeat(std::string_view text) {
    // from_chars leaves n alone when it fails, so a missing, unreadable or zero count means 1.
    std::uint64_t n = 1;
    if (!text.empty()) std::from_chars(text.data(), text.data() + text.size(), n);
    return n == 0 ? 1 : n;
  }

  // Takes down what the attributes say; string and error values wait for finish_cell(), because
  // their text comes in later events.
  void start_cell(const char** attributes) {
    in_cell_ = true;
    paragraphs_ = 0;
    text_.clear();
    col_repeat_ = repeat(attribute(attributes, "number-columns-repeated"));
    formula_ = attribute(attributes, "formula");
    // The cell's own style wins over its column's default, and 0 is General.
    cell_style_ = has_attribute(attributes, "style-name") ? styles_.of(attribute(attributes, "style-name"))
                  : col_ < column_styles_.size()          ? column_styles_[col_]
                                                          : 0;
    array_rows_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(repeat(attribute(attributes, "number-matrix-rows-spanned")), kMaxRow + 1u));
    array_cols_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(repeat(attribute(attributes, "number-matrix-columns-spanned")), kMaxCol + 1u));
    // repeat() answers 1 for a missing span, so a cell with neither attribute is reset to 0, the
    // mark of no array formula.
    if (!has_attribute(attributes, "number-matrix-rows-spanned") &&
        !has_attribute(attributes, "number-matrix-columns-spanned"))
      array_rows_ = array_cols_ = 0;
    value_ = Value();
    has_string_ = false;
    // An error cell keeps a stand-in value of an ordinary type beside a second value type that says
    // "error"; the error's code is the cell's text.
    is_error_ = false;
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
      const std::string_view name = attributes[i];
      // Without a colon find() gives npos, and npos + 1 is 0, so an unprefixed name is compared
      // whole.
      if (name.substr(name.find(':') + 1) == "value-type" && std::string_view(attributes[i + 1]) == "error")
        is_error_ = true;
    }
    const std::string_view type = attribute(attributes, "value-type");
    if (type == "float" || type == "percentage" || type == "currency") {
      double number = 0;
      const std::string_view raw = attribute(attributes, "value");
      if (std::from_chars(raw.data(), raw.data() + raw.size(), number).ec == std::errc())
        value_ = Value::of_float(number);
    } else if (type == "boolean") {
      value_ = Value::of_bool(attribute(attributes, "boolean-value") == "true");
    } else if (type == "date") {
      const std::string_view raw = attribute(attributes, "date-value");
      // A date that has no serial, such as one before 1899-12-31, is kept as its ISO text.
      if (auto serial = iso_date_serial(raw)) value_ = Value::of_date_time(*serial, false, false);
      else
        value_ = Value::of_text(builder_->store(raw), Kind::IsoDateTime);
    } else if (type == "time") {
      // A time value is an ISO 8601 duration (PT10H10M10S), and it is given as that text: whether it is a
      // time of day or a span is the sheet's formatting, not the value's.
      value_ = Value::of_text(builder_->store(attribute(attributes, "time-value")), Kind::IsoDuration);
    } else if (type == "string") {
      has_string_ = true;
      if (has_attribute(attributes, "string-value")) {
        value_ = Value::of_text(builder_->store(attribute(attributes, "string-value")));
        // The attribute takes precedence, so finish_cell() must not replace it with the
        // paragraphs.
        has_string_ = false;
      }
    }
  }

  void finish_cell() {
    in_cell_ = false;
    in_text_ = false;
    if (is_error_) {
      value_ = Value::of_error(error_from_text(text_).value_or(ErrorCode::Value));
    } else if (has_string_) {
      value_ = Value::of_text(builder_->store(text_));
    }
    // Blank cells are not kept for their style alone: ODF repeats styled blanks over whole rows and columns.
    if (!value_.empty() || !formula_.empty()) {
      const std::string formula = formula_.empty() ? std::string() : ods_formula_text(formula_);
      // Repeats are written out as separate cells, bounded by the sheet's width whatever the count
      // claims.
      for (std::uint64_t i = 0; i < col_repeat_ && col_ + i <= kMaxCol + 1u; ++i) {
        if (row_cells_.size() > kMaxCol + 1u) break;
        const bool array = !formula.empty() && array_rows_ > 0 && array_cols_ > 0;
        row_cells_.push_back({static_cast<std::uint32_t>(col_ + i), value_, formula, cell_style_,
                              array ? array_rows_ : 0, array ? array_cols_ : 0});
      }
    }
    // Dropped blanks still advance the column: a cell, a blank repeated 3 times and another cell
    // land in columns 0 and 4.
    col_ += col_repeat_;
  }

  void finish_row() {
    // Asks for room for the whole repeated row before copying starts. Rows without cells skip
    // this, so a blank row repeated a million times costs one addition.
    if (!row_cells_.empty() && builder_->room_for(row_cells_.size() * row_repeat_)) {
      for (std::uint64_t r = 0; r < row_repeat_ && !builder_->failed(); ++r) {
        if (row_ + r > kMaxRow) {
          builder_->fail(util::Error(util::ErrorKind::invalid_argument,
                                     "a cell lies beyond the last row or column a sheet can have"));
          break;
        }
        if (row_hidden_) builder_->add_hidden_row(static_cast<std::uint32_t>(row_ + r));
        for (const RowCell& cell : row_cells_) {
          const Position at{static_cast<std::uint32_t>(row_ + r), cell.col};
          builder_->add(at, cell.value);
          builder_->add_style(at, cell.style);
          if (cell.formula.empty()) continue;
          FormulaCell formula;
          formula.at = at;
          formula.text = cell.formula;
          if (cell.array_rows > 0) {
            formula.kind = FormulaKind::Array;
            // The area includes its first cell, hence the - 1: three rows from row 2 end at row 4.
            // It is clamped to the sheet's bounds.
            formula.array_area = Region{at.row, at.col, std::min(at.row + cell.array_rows - 1, kMaxRow),
                                        std::min(at.col + cell.array_cols - 1, kMaxCol)};
          }
          builder_->add_formula(std::move(formula));
        }
      }
    }
    // Passes the builder's failure to the member inherited from XmlEvents once the row is done.
    if (builder_->failed()) stop_reason = *builder_->failure();
    row_ += row_repeat_;
  }

  // More data styles than this are not an honest file's.
  static constexpr std::size_t kMaxStyles = 1 << 16;

  std::vector<SheetInfo>& sheets_;
  std::vector<DefinedName>& names_;
  CellStyles& styles_;
  SheetBuilder* builder_;
  std::size_t wanted_;

  // A non-empty name doubles as the sign that a data style is open.
  std::string data_style_name_, data_style_family_;
  DataStyle data_style_;
  std::vector<std::uint32_t> column_styles_;
  std::uint32_t cell_style_ = 0, array_rows_ = 0, array_cols_ = 0;
  bool row_hidden_ = false;

  std::string style_;
  std::set<std::string> hidden_styles_;
  int annotation_ = 0;
  bool in_table_ = false, in_cell_ = false, in_text_ = false, has_string_ = false, is_error_ = false;
  // 64 bits wide, as repeat counts are; rows are compared with kMaxRow before they are narrowed.
  std::uint64_t row_ = 0, col_ = 0, row_repeat_ = 1, col_repeat_ = 1;
  std::size_t paragraphs_ = 0;
  std::string text_, formula_;
  Value value_;
  std::vector<RowCell> row_cells_;
};

// Keeps the package for its lifetime, because content.xml is parsed anew when a sheet is read.
class OdsWorkbook : public Workbook {
 public:
  explicit OdsWorkbook(package::ZipPackage archive) : Workbook(Format::Ods), archive_(std::move(archive)) {}

  util::Expected<void> load() {
    // The data styles that cell styles name may live beside the common styles; without them, numbers
    // show as General.
    if (has_part(archive_, "styles.xml")) {
      // Throwaway lists, so that nothing in the styles part shows up as a sheet or name of the
      // workbook.
      std::vector<SheetInfo> no_sheets;
      std::vector<DefinedName> no_names;
      ContentReader common(no_sheets, no_names, styles_, nullptr, 0);
      (void)parse_part(archive_, "styles.xml", common);
    }
    ContentReader reader(sheets_, names_, styles_, nullptr, 0);
    auto parsed = parse_part(archive_, "content.xml", reader);
    if (!parsed) return std::unexpected(parsed.error());
    styles_.number_formats(number_formats_);
    return {};
  }

 protected:
  util::Expected<SheetContent> read_sheet_at(std::size_t index) override {
    SheetBuilder builder(budget_, sheet_options_);
    // These lists are discarded: the sheet list merely counts tables for reading().
    std::vector<SheetInfo> sheets;
    std::vector<DefinedName> names;
    ContentReader reader(sheets, names, styles_, &builder, index);
    if (auto parsed = parse_part(archive_, "content.xml", reader); !parsed) return std::unexpected(parsed.error());
    return builder.finish();
  }

 private:
  package::ZipPackage archive_;
  CellStyles styles_;
};

}  // namespace

// Hands the workbook out only after load() has succeeded, so its sheet list and format index are
// in place.
util::Expected<std::unique_ptr<Workbook>> open_ods(package::ZipPackage archive) {
  auto workbook = std::make_unique<OdsWorkbook>(std::move(archive));
  if (auto loaded = workbook->load(); !loaded) return std::unexpected(loaded.error());
  return workbook;
}

}  // namespace spreadsheet
