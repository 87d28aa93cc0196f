#include "spreadsheet/xlsb_reader.h"

#include <cstring>
#include <map>

#include "spreadsheet/biff_formula.h"
#include "spreadsheet/binary_values.h"
#include "spreadsheet/number_format_class.h"
#include "spreadsheet/package_parts.h"

namespace spreadsheet {

namespace {

namespace rec {
constexpr std::uint32_t kRowHeader = 0, kCellBlank = 1, kCellRk = 2, kCellError = 3, kCellBool = 4, kCellReal = 5,
                        kCellSt = 6, kCellIsst = 7, kFmlaString = 8, kFmlaNum = 9, kFmlaBool = 10, kFmlaError = 11,
                        kSstItem = 19, kName = 39, kFmt = 44, kXf = 47, kWbProp = 153, kBundleSheet = 156,
                        kExternSheet = 362, kArrayFormula = 426, kSharedFormula = 427, kBeginCellXfs = 617,
                        kEndCellXfs = 618;
}  // namespace rec

constexpr std::size_t kMaxRecord = 1 << 24;
// The spreadsheet program allows about 64,000 cell styles; files beyond that many are not honest ones.
constexpr std::size_t kMaxStyles = 1 << 20;
constexpr std::size_t kFormulaBudget = 64u << 20;

// Reads the fields of one record; reads past its end give zeros and clear `ok`.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  template <typename T>
  T get() {
    T v{};
    if (pos_ + sizeof(T) > data_.size()) {
      ok_ = false;
      pos_ = data_.size();
      return v;
    }
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string wide_string() {
    const auto count = get<std::uint32_t>();
    if (count == 0xFFFFFFFF) return {};
    if (count > (data_.size() - pos_) / 2) {
      ok_ = false;
      return {};
    }
    std::string out = utf16le_to_utf8(data_.substr(pos_, static_cast<std::size_t>(count) * 2));
    pos_ += static_cast<std::size_t>(count) * 2;
    return out;
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Record headers: a type of one or two 7-bit groups and a size of up to four.
class RecordReader {
 public:
  explicit RecordReader(package::EntryStream& entry) : entry_(entry) {}

  // False at the end of the part.
  util::Expected<bool> next(std::uint32_t& type, std::string_view& data) {
    if (!fill(1)) return ended();
    auto type_field = varint(2);
    if (!type_field) return std::unexpected(type_field.error());
    auto size = varint(4);
    if (!size) return std::unexpected(size.error());
    if (*size > kMaxRecord) return util::fail(util::ErrorKind::too_large, "a record is too large");
    if (!fill(*size)) return std::unexpected(error_ ? *error_ : cut_off());
    type = *type_field;
    data = std::string_view(buffer_).substr(pos_, *size);
    pos_ += *size;
    return true;
  }

 private:
  static util::Error cut_off() { return util::Error(util::ErrorKind::invalid_argument, "a record is cut off"); }

  util::Expected<bool> ended() const {
    if (error_) return std::unexpected(*error_);
    return false;
  }

  // Up to `groups` bytes of 7 bits each, low group first; the high bit says another byte follows.
  util::Expected<std::uint32_t> varint(int groups) {
    std::uint32_t value = 0;
    for (int i = 0; i < groups; ++i) {
      if (!fill(1)) return std::unexpected(error_ ? *error_ : cut_off());
      const auto byte = static_cast<unsigned char>(buffer_[pos_++]);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  bool fill(std::size_t need) {
    if (buffer_.size() - pos_ >= need) return true;
    buffer_.erase(0, pos_);
    pos_ = 0;
    char chunk[1 << 16];
    while (buffer_.size() < need) {
      auto n = entry_.read(chunk, sizeof chunk);
      if (!n) {
        error_ = n.error();
        return false;
      }
      if (*n == 0) return false;
      buffer_.append(chunk, *n);
    }
    return true;
  }

  package::EntryStream& entry_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<util::Error> error_;
};

template <typename Handle>
util::Expected<void> each_record(const package::ZipPackage& archive, const std::string& part, Handle handle) {
  auto entry = open_part(archive, part);
  if (!entry) return std::unexpected(entry.error());
  RecordReader reader(*entry);
  std::uint32_t type = 0;
  std::string_view data;
  for (;;) {
    auto more = reader.next(type, data);
    if (!more) return std::unexpected(more.error().with_lead_in("in " + part + ": "));
    if (!*more) return {};
    if (!handle(type, data)) return {};
  }
}

class XlsbWorkbook : public Workbook {
 public:
  explicit XlsbWorkbook(package::ZipPackage archive) : Workbook(Format::Xlsb), archive_(std::move(archive)) {}

  util::Expected<void> load() {
    const std::string workbook_part = main_part(archive_, "xl/workbook.bin");
    const auto relationships = relationships_of(archive_, workbook_part);

    std::vector<std::string> ids;
    struct RawName {
      std::string name, tokens;
      std::optional<std::size_t> sheet;
    };
    std::vector<RawName> raw_names;
    auto read = each_record(archive_, workbook_part, [&](std::uint32_t type, std::string_view data) {
      Fields f(data);
      if (type == rec::kWbProp) {
        date_1904_ = (f.get<std::uint32_t>() & 1) != 0;
      } else if (type == rec::kBundleSheet) {
        const auto state = f.get<std::uint32_t>();
        f.get<std::uint32_t>();
        std::string id = f.wide_string();
        SheetInfo info;
        info.name = f.wide_string();
        if (!f.ok()) return true;
        info.visibility = state == 1 ? Visibility::Hidden : state == 2 ? Visibility::VeryHidden : Visibility::Visible;
        sheets_.push_back(std::move(info));
        ids.push_back(std::move(id));
      } else if (type == rec::kExternSheet) {
        const auto count = f.get<std::uint32_t>();
        for (std::uint32_t i = 0; i < count && f.ok(); ++i) {
          f.get<std::uint32_t>();
          const auto first = f.get<std::int32_t>();
          f.get<std::int32_t>();
          refs_.external_sheets.push_back(first >= 0 && first <= 0xFFFF ? std::optional<std::uint16_t>(first)
                                                                        : std::nullopt);
        }
      } else if (type == rec::kName) {
        const auto flags = f.get<std::uint32_t>();
        f.get<std::uint8_t>();
        const auto sheet = f.get<std::uint32_t>();  // the sheet a local name belongs to; all ones for a global one
        std::string name = f.wide_string();
        const auto token_bytes = f.get<std::uint32_t>();
        if (!f.ok() || token_bytes > f.rest().size()) return true;
        if (flags & 0x20) name = "_xlnm." + name;
        raw_names.push_back({std::move(name), std::string(f.rest().substr(0, token_bytes)),
                             sheet == 0xFFFFFFFF ? std::nullopt : std::optional<std::size_t>(sheet)});
      }
      return true;
    });
    if (!read) return read;
    refs_.dialect = Dialect::Xlsb;
    for (const auto& sheet : sheets_) refs_.sheets.push_back(sheet.name);
    for (const auto& raw : raw_names) refs_.defined.push_back(raw.name);
    std::size_t budget = kFormulaBudget;
    for (const auto& raw : raw_names) {
      if (raw.sheet && *raw.sheet >= sheets_.size()) continue;  // local to a sheet that is not there
      if (auto text = formula_text(raw.tokens, refs_, {}, budget)) names_.push_back({raw.name, *text, raw.sheet});
    }

    parts_ = sheet_parts(relationships, ids, sheets_);
    for (const auto& relationship : relationships) {
      if (relationship.type == "sharedStrings") {
        auto strings = each_record(archive_, relationship.target, [&](std::uint32_t type, std::string_view data) {
          if (type != rec::kSstItem) return true;
          Fields f(data);
          f.get<std::uint8_t>();
          strings_.push_back(strings_store_->add(f.wide_string()));
          return strings_store_->bytes() <= kMaxSheetTextBytes && strings_.size() <= kMaxSheetCells;
        });
        if (!strings) return strings;
        if (strings_store_->bytes() > kMaxSheetTextBytes || strings_.size() > kMaxSheetCells)
          return util::fail(util::ErrorKind::too_large, "the shared strings are larger than a workbook may hold here");
      } else if (relationship.type == "styles") {
        read_styles(relationship.target);
      }
    }
    return {};
  }

 protected:
  util::Expected<SheetContent> read_sheet_at(std::size_t index) override {
    SheetBuilder builder(budget_, sheet_options_);
    builder.keep_alive(strings_store_);
    std::uint32_t row = 0;
    std::size_t budget = kFormulaBudget;
    struct Shared {
      Region range;
      std::string tokens;
      bool array;
    };
    std::vector<Shared> shared;
    std::vector<Position> pending;  // cells whose formula lives in a shared or array formula record
    auto read = each_record(archive_, parts_[index], [&](std::uint32_t type, std::string_view data) {
      Fields f(data);
      if (type == rec::kRowHeader) {
        row = f.get<std::uint32_t>();
        f.get<std::uint32_t>();  // the row's style
        f.get<std::uint16_t>();  // its height
        f.get<std::uint8_t>();
        if (f.get<std::uint8_t>() & 0x10) builder.add_hidden_row(row);  // a row of no height is hidden
        return true;
      }
      if (type == rec::kSharedFormula || type == rec::kArrayFormula) {
        Region range;
        range.first_row = f.get<std::uint32_t>();
        range.last_row = f.get<std::uint32_t>();
        range.first_col = f.get<std::uint32_t>();
        range.last_col = f.get<std::uint32_t>();
        if (type == rec::kArrayFormula) f.get<std::uint8_t>();
        const auto size = f.get<std::uint32_t>();
        if (f.ok() && size <= f.rest().size() && shared.size() < kMaxSheetCells)
          shared.push_back({range, std::string(f.rest().substr(0, size)), type == rec::kArrayFormula});
        return true;
      }
      if (type < rec::kCellBlank || type > rec::kFmlaError) return true;
      const auto col = f.get<std::uint32_t>();
      const auto style = f.get<std::uint32_t>() & 0xFFFFFF;
      const Position at{row, col};
      if (f.ok()) builder.add_style(at, style);
      Value value;
      switch (type) {
        case rec::kCellRk: value = typed(rk_value(f.get<std::uint32_t>()), style); break;
        case rec::kCellReal:
        case rec::kFmlaNum: value = typed(Value::of_float(f.get<double>()), style); break;
        case rec::kCellError:
        case rec::kFmlaError:
          value = Value::of_error(error_from_code(f.get<std::uint8_t>()).value_or(ErrorCode::Value));
          break;
        case rec::kCellBool:
        case rec::kFmlaBool: value = Value::of_bool(f.get<std::uint8_t>() != 0); break;
        case rec::kCellSt:
        case rec::kFmlaString: value = Value::of_text(builder.store(f.wide_string())); break;
        case rec::kCellIsst: {
          const auto item = f.get<std::uint32_t>();
          if (item < strings_.size()) value = Value::of_text(strings_[item]);
          break;
        }
        default: break;
      }
      if (f.ok()) builder.add(at, value);
      if (type >= rec::kFmlaString) {
        f.get<std::uint16_t>();
        const auto size = f.get<std::uint32_t>();
        if (f.ok() && size <= f.rest().size()) {
          const std::string_view tokens = f.rest().substr(0, size);
          if (tokens.size() == 5 && tokens[0] == 0x01) pending.push_back(at);
          else if (auto text = formula_text(tokens, refs_, at, budget))
            builder.add_formula(at, std::move(*text));
        }
      }
      return !builder.failed();
    });
    if (!read) return std::unexpected(read.error());
    for (const Position& at : pending) {
      for (const Shared& formula : shared) {
        const Region& r = formula.range;
        if (at.row < r.first_row || at.row > r.last_row || at.col < r.first_col || at.col > r.last_col) continue;
        const Position base = formula.array ? Position{r.first_row, r.first_col} : at;
        auto text = formula_text(formula.tokens, refs_, base, budget);
        if (!text) break;
        FormulaCell cell;
        cell.at = at;
        cell.text = std::move(*text);
        if (formula.array) {
          cell.kind = FormulaKind::Array;
          cell.array_area = r;
        }
        builder.add_formula(std::move(cell));
        break;
      }
    }
    return builder.finish();
  }

 private:
  void read_styles(const std::string& part) {
    std::map<std::uint16_t, std::string> custom;
    bool in_cell_xfs = false;
    (void)each_record(archive_, part, [&](std::uint32_t type, std::string_view data) {
      Fields f(data);
      if (type == rec::kFmt) {
        const auto id = f.get<std::uint16_t>();
        custom[id] = f.wide_string();
      } else if (type == rec::kBeginCellXfs) {
        in_cell_xfs = true;
        number_formats_.clear();
      } else if (type == rec::kEndCellXfs) {
        in_cell_xfs = false;
      } else if (type == rec::kXf && in_cell_xfs) {
        f.get<std::uint16_t>();
        const auto format = f.get<std::uint16_t>();
        const auto found = custom.find(format);
        if (found != custom.end()) {
          number_formats_.push_back(found->second);
          styles_.push_back(format_code_class(found->second));
        } else {
          number_formats_.emplace_back(builtin_format_code(format));
          styles_.push_back(builtin_format_class(format));
        }
      }
      return number_formats_.size() < kMaxStyles;
    });
  }

  Value typed(Value number, std::uint32_t style) const {
    if (style >= styles_.size() || styles_[style] == FormatClass::Number) return number;
    const double serial = number.kind == Kind::Int ? static_cast<double>(number.integer) : number.number;
    return Value::of_date_time(serial, date_1904_, styles_[style] == FormatClass::Duration);
  }

  package::ZipPackage archive_;
  std::vector<std::string> parts_;
  std::shared_ptr<TextStore> strings_store_ = std::make_shared<TextStore>();
  std::vector<std::string_view> strings_;
  std::vector<FormatClass> styles_;
  FormulaNames refs_;
};

}  // namespace

util::Expected<std::unique_ptr<Workbook>> open_xlsb(package::ZipPackage archive) {
  auto workbook = std::make_unique<XlsbWorkbook>(std::move(archive));
  if (auto loaded = workbook->load(); !loaded) return std::unexpected(loaded.error());
  return workbook;
}

}  // namespace spreadsheet
