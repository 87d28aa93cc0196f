#include "spreadsheet/ods_reader.h"

#include <charconv>
#include <set>

#include "spreadsheet/biff_formula.h"
#include "spreadsheet/xml_stream.h"
#include "spreadsheet/zip_archive.h"

namespace spreadsheet {

namespace {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

template <typename T>
bool number_at(std::string_view s, std::size_t at, std::size_t len, T& out) {
  if (at + len > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
  return ec == std::errc() && p == s.data() + at + len;
}

// A reference inside brackets: ".A1", "$Sheet2.A1:.B2", "'My Sheet'.A1".
std::string bracket_reference(std::string_view inside) {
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

std::string ods_formula_text(std::string_view formula) {
  if (const auto eq = formula.find('='); eq != std::string_view::npos && formula.substr(0, eq).find_first_of("\"[(") == std::string_view::npos)
    formula.remove_prefix(eq + 1);
  std::string out;
  for (std::size_t i = 0; i < formula.size();) {
    const char c = formula[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < formula.size() && !(formula[j] == '"' && (j + 1 >= formula.size() || formula[j + 1] != '"'))) j += formula[j] == '"' ? 2 : 1;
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
      out += c == ';' ? ',' : c;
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
    std::string_view rest = text.substr(17);
    while (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) rest.remove_suffix(1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), second);
    if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
    seconds = hour * 3600.0 + minute * 60.0 + second;
  }
  double serial = static_cast<double>(days_from_civil(year, month, day) - days_from_civil(1899, 12, 30));
  if (serial < 1) return std::nullopt;
  if (serial < 61) serial -= 1;  // the 1900 date system's phantom 29 February
  return serial + seconds / 86400.0;
}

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
    if (ec != std::errc() || p == text.data() + text.size()) return std::nullopt;
    const char unit = *p;
    if (!in_time && unit == 'D') seconds += number * 86400;
    else if (!in_time && unit == 'W') seconds += number * 7 * 86400;
    else if (in_time && unit == 'H') seconds += number * 3600;
    else if (in_time && unit == 'M') seconds += number * 60;
    else if (in_time && unit == 'S') seconds += number;
    else return std::nullopt;  // years and months have no fixed length
    i = static_cast<std::size_t>(p - text.data()) + 1;
  }
  return seconds / 86400.0;
}

namespace {

// Collects sheet names, visibility and named ranges; when `wanted` is set, also that sheet's cells.
class ContentReader : public XmlHandler {
 public:
  ContentReader(std::vector<SheetInfo>& sheets, std::vector<DefinedName>& names, SheetBuilder* builder,
                std::size_t wanted)
      : sheets_(sheets), names_(names), builder_(builder), wanted_(wanted) {}

  void start(std::string_view name, const char** attributes) override {
    if (annotation_ > 0 || name == "annotation") {
      ++annotation_;
      return;
    }
    if (name == "style") {
      style_ = attribute(attributes, "family") == "table" ? std::string(attribute(attributes, "name")) : std::string();
    } else if (name == "table-properties") {
      if (!style_.empty() && attribute(attributes, "display") == "false") hidden_styles_.insert(style_);
    } else if (name == "table") {
      SheetInfo info;
      info.name = attribute(attributes, "name");
      if (hidden_styles_.contains(std::string(attribute(attributes, "style-name")))) info.visibility = Visibility::Hidden;
      sheets_.push_back(std::move(info));
      in_table_ = true;
      row_ = 0;
    } else if (name == "named-range") {
      names_.push_back({std::string(attribute(attributes, "name")),
                        ods_range_address(attribute(attributes, "cell-range-address"))});
    } else if (name == "named-expression") {
      names_.push_back({std::string(attribute(attributes, "name")), ods_formula_text(attribute(attributes, "expression"))});
    } else if (!reading()) {
      return;
    } else if (name == "table-row") {
      row_repeat_ = repeat(attribute(attributes, "number-rows-repeated"));
      col_ = 0;
      row_cells_.clear();
    } else if (name == "table-cell" || name == "covered-table-cell") {
      start_cell(attributes);
    } else if (in_cell_ && name == "p") {
      if (paragraphs_++ > 0) text_ += '\n';
      in_text_ = true;
    } else if (in_text_ && name == "s") {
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
    if (in_text_ && annotation_ == 0 && text_.size() + t.size() <= kMaxTextBytes) text_.append(t);
  }

 private:
  struct RowCell {
    std::uint32_t col;
    Value value;
    std::string formula;
  };

  bool reading() const { return in_table_ && builder_ != nullptr && sheets_.size() == wanted_ + 1; }

  static std::uint64_t repeat(std::string_view text) {
    std::uint64_t n = 1;
    if (!text.empty()) std::from_chars(text.data(), text.data() + text.size(), n);
    return n == 0 ? 1 : n;
  }

  void start_cell(const char** attributes) {
    in_cell_ = true;
    paragraphs_ = 0;
    text_.clear();
    col_repeat_ = repeat(attribute(attributes, "number-columns-repeated"));
    formula_ = attribute(attributes, "formula");
    value_ = Value();
    has_string_ = false;
    // An error cell keeps a stand-in value of an ordinary type beside a second value type that says
    // "error"; the error's code is the cell's text.
    is_error_ = false;
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
      const std::string_view name = attributes[i];
      if (name.substr(name.find(':') + 1) == "value-type" && std::string_view(attributes[i + 1]) == "error") is_error_ = true;
    }
    const std::string_view type = attribute(attributes, "value-type");
    if (type == "float" || type == "percentage" || type == "currency") {
      double number = 0;
      const std::string_view raw = attribute(attributes, "value");
      if (std::from_chars(raw.data(), raw.data() + raw.size(), number).ec == std::errc()) value_ = Value::of_float(number);
    } else if (type == "boolean") {
      value_ = Value::of_bool(attribute(attributes, "boolean-value") == "true");
    } else if (type == "date") {
      const std::string_view raw = attribute(attributes, "date-value");
      if (auto serial = iso_date_serial(raw))
        value_ = Value::of_date_time(*serial, false, false);
      else
        value_ = Value::of_text(builder_->store(raw), Kind::IsoDateTime);
    } else if (type == "time") {
      const std::string_view raw = attribute(attributes, "time-value");
      // A time within one day is a time of day, as the same cell reads in the other formats (a time of day
      // format); longer or negative spans are durations.
      if (auto days = iso_duration_days(raw))
        value_ = Value::of_date_time(*days, false, !(*days >= 0 && *days < 1));
      else
        value_ = Value::of_text(builder_->store(raw), Kind::IsoDuration);
    } else if (type == "string") {
      has_string_ = true;
      if (has_attribute(attributes, "string-value")) {
        value_ = Value::of_text(builder_->store(attribute(attributes, "string-value")));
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
    if (!value_.empty() || !formula_.empty()) {
      const std::string formula = formula_.empty() ? std::string() : ods_formula_text(formula_);
      for (std::uint64_t i = 0; i < col_repeat_ && col_ + i <= kMaxCol + 1u; ++i) {
        if (row_cells_.size() > kMaxCol + 1u) break;
        row_cells_.push_back({static_cast<std::uint32_t>(col_ + i), value_, formula});
      }
    }
    col_ += col_repeat_;
  }

  void finish_row() {
    if (!row_cells_.empty() && builder_->room_for(row_cells_.size() * row_repeat_)) {
      for (std::uint64_t r = 0; r < row_repeat_ && !builder_->failed(); ++r) {
        if (row_ + r > kMaxRow) {
          builder_->fail("a cell lies beyond the last row or column a sheet can have");
          break;
        }
        for (const RowCell& cell : row_cells_) {
          const Position at{static_cast<std::uint32_t>(row_ + r), cell.col};
          builder_->add(at, cell.value);
          if (!cell.formula.empty()) builder_->add_formula(at, cell.formula);
        }
      }
    }
    if (builder_->failed()) stop_reason = *builder_->failure();
    row_ += row_repeat_;
  }

  std::vector<SheetInfo>& sheets_;
  std::vector<DefinedName>& names_;
  SheetBuilder* builder_;
  std::size_t wanted_;

  std::string style_;
  std::set<std::string> hidden_styles_;
  int annotation_ = 0;
  bool in_table_ = false, in_cell_ = false, in_text_ = false, has_string_ = false, is_error_ = false;
  std::uint64_t row_ = 0, col_ = 0, row_repeat_ = 1, col_repeat_ = 1;
  std::size_t paragraphs_ = 0;
  std::string text_, formula_;
  Value value_;
  std::vector<RowCell> row_cells_;
};

class OdsWorkbook : public Workbook {
 public:
  explicit OdsWorkbook(ZipArchive archive) : Workbook(Format::Ods), archive_(std::move(archive)) {}

  std::expected<void, std::string> load() {
    ContentReader reader(sheets_, names_, nullptr, 0);
    return parse_part(archive_, "content.xml", reader);
  }

 protected:
  util::Expected<SheetContent> read_sheet_at(std::size_t index) override {
    SheetBuilder builder(budget_, sheet_options_);
    std::vector<SheetInfo> sheets;
    std::vector<DefinedName> names;
    ContentReader reader(sheets, names, &builder, index);
    if (auto parsed = parse_part(archive_, "content.xml", reader); !parsed) return std::unexpected(parsed.error());
    return builder.finish();
  }

 private:
  ZipArchive archive_;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_ods(ZipArchive archive) {
  auto workbook = std::make_unique<OdsWorkbook>(std::move(archive));
  if (auto loaded = workbook->load(); !loaded) return std::unexpected(loaded.error());
  return workbook;
}

}  // namespace spreadsheet
