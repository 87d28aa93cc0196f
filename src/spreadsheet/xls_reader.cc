#include "spreadsheet/xls_reader.h"

#include <cstring>
#include <map>

#include "spreadsheet/biff_formula.h"
#include "spreadsheet/binary_values.h"
#include "spreadsheet/compound_file.h"
#include "spreadsheet/number_format_class.h"

namespace spreadsheet {

namespace {

// A file that does not hold together as an xls workbook is the file's fault, not a failure of reading it.
std::unexpected<util::Error> unreadable(std::string sentence) {
  return util::fail(util::ErrorKind::invalid_argument, std::move(sentence));
}

namespace rec {
constexpr std::uint16_t kFormula = 0x0006, kEof = 0x000A, kExternSheet = 0x0017, kName = 0x0018, kDateMode = 0x0022,
                        kFilePass = 0x002F, kContinue = 0x003C, kBoundSheet = 0x0085, kMulRk = 0x00BD,
                        kRString = 0x00D6, kXf = 0x00E0, kMergeCells = 0x00E5, kSst = 0x00FC, kLabelSst = 0x00FD,
                        kSupBook = 0x01AE, kNumber = 0x0203, kLabel = 0x0204, kBoolErr = 0x0205, kString = 0x0207,
                        kArray = 0x0221, kRk = 0x027E, kFormat = 0x041E, kShrFmla = 0x04BC, kBof = 0x0809,
                        kMulBlank = 0x00BE, kBlank = 0x0201, kRow = 0x0208;
}  // namespace rec

constexpr std::size_t kFormulaBudget = 64u << 20;

// One record with the data of the CONTINUE records that follow it.
struct Record {
  std::uint16_t type = 0;
  std::vector<std::string_view> pieces;
  std::string_view data() const { return pieces.empty() ? std::string_view() : pieces.front(); }
};

class RecordStream {
 public:
  RecordStream(std::string_view stream, std::size_t at) : stream_(stream), pos_(at) {}

  bool next(Record& record) {
    std::string_view data;
    if (!read_one(record.type, data)) return false;
    record.pieces.assign(1, data);
    for (;;) {
      const std::size_t saved = pos_;
      std::uint16_t type = 0;
      if (!read_one(type, data) || type != rec::kContinue) {
        pos_ = saved;
        return true;
      }
      record.pieces.push_back(data);
    }
  }

 private:
  bool read_one(std::uint16_t& type, std::string_view& data) {
    if (pos_ + 4 > stream_.size()) return false;
    std::uint16_t size = 0;
    std::memcpy(&type, stream_.data() + pos_, 2);
    std::memcpy(&size, stream_.data() + pos_ + 2, 2);
    if (pos_ + 4 + size > stream_.size()) return false;  // a cut-off record ends the stream
    data = stream_.substr(pos_ + 4, size);
    pos_ += 4 + size;
    return true;
  }

  std::string_view stream_;
  std::size_t pos_;
};

// Reads across a record's CONTINUE pieces; strings restart their flags byte in each new piece.
class PieceReader {
 public:
  explicit PieceReader(const std::vector<std::string_view>& pieces) : pieces_(pieces) {}

  bool ok() const { return ok_; }
  std::uint8_t u8() {
    char c = 0;
    take(&c, 1);
    return static_cast<std::uint8_t>(c);
  }
  std::uint16_t u16() {
    std::uint16_t v = 0;
    take(&v, 2);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  void skip(std::size_t n) {
    while (n > 0 && settle()) {
      const std::size_t step = std::min(n, pieces_[piece_].size() - pos_);
      pos_ += step;
      n -= step;
    }
    if (n > 0) ok_ = false;
  }

  // `count` characters, 8-bit or UTF-16 as the flags say; the flags byte comes again after each piece end.
  std::string chars(std::size_t count, bool wide, bool biff8) {
    std::string out;
    // UTF-16 is decoded once the text is whole: a character outside the basic plane may be split across
    // two pieces, one half of its surrogate pair in each.
    std::string wide_bytes;
    while (count > 0 && ok_) {
      if (piece_ >= pieces_.size() || pos_ >= pieces_[piece_].size()) {
        // The characters go on in the next CONTINUE piece, which (in BIFF8) restates their width first.
        if (piece_ + 1 >= pieces_.size()) {
          ok_ = false;
          break;
        }
        ++piece_;
        pos_ = 0;
        if (biff8) wide = (u8() & 1) != 0;
        continue;
      }
      const std::string_view piece = pieces_[piece_];
      const std::size_t unit = wide ? 2 : 1;
      const std::size_t fit = std::min(count, (piece.size() - pos_) / unit);
      if (fit == 0) {
        ok_ = false;  // half a character before the piece ends
        break;
      }
      const std::string_view bytes = piece.substr(pos_, fit * unit);
      if (wide) {
        wide_bytes.append(bytes);
      } else {
        out += utf16le_to_utf8(wide_bytes);
        wide_bytes.clear();
        out += cp1252_to_utf8(bytes);
      }
      pos_ += fit * unit;
      count -= fit;
    }
    return out + utf16le_to_utf8(wide_bytes);
  }

  // An XLUnicodeString (BIFF8) or a byte string (BIFF5) whose length field is `length_bytes` wide.
  std::string string(std::size_t length_bytes, bool biff8) {
    const std::size_t count = length_bytes == 1 ? u8() : u16();
    if (!biff8) return chars(count, false, false);
    const std::uint8_t flags = u8();
    std::size_t runs = 0, extended = 0;
    if (flags & 0x08) runs = u16();
    if (flags & 0x04) extended = u32();
    std::string out = chars(count, (flags & 1) != 0, true);
    skip(runs * 4);
    skip(extended);
    return out;
  }

 private:
  bool settle() {
    while (piece_ < pieces_.size() && pos_ >= pieces_[piece_].size()) {
      ++piece_;
      pos_ = 0;
    }
    return piece_ < pieces_.size();
  }
  void take(void* out, std::size_t n) {
    auto* bytes = static_cast<char*>(out);
    while (n > 0) {
      if (!settle()) {
        ok_ = false;
        return;
      }
      const std::size_t step = std::min(n, pieces_[piece_].size() - pos_);
      std::memcpy(bytes, pieces_[piece_].data() + pos_, step);
      bytes += step;
      pos_ += step;
      n -= step;
    }
  }

  const std::vector<std::string_view>& pieces_;
  std::size_t piece_ = 0, pos_ = 0;
  bool ok_ = true;
};

std::uint16_t u16_at(std::string_view s, std::size_t at) {
  std::uint16_t v = 0;
  if (at + 2 <= s.size()) std::memcpy(&v, s.data() + at, 2);
  return v;
}
std::uint32_t u32_at(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
  return v;
}
double f64_at(std::string_view s, std::size_t at) {
  double v = 0;
  if (at + 8 <= s.size()) std::memcpy(&v, s.data() + at, 8);
  return v;
}

constexpr const char* kBuiltinNames[] = {"Consolidate_Area", "Auto_Open",      "Auto_Close",    "Extract",
                                         "Database",         "Criteria",       "Print_Area",    "Print_Titles",
                                         "Recorder",         "Data_Form",      "Auto_Activate", "Auto_Deactivate",
                                         "Sheet_Title",      "_FilterDatabase"};

class XlsWorkbook : public Workbook {
 public:
  XlsWorkbook() : Workbook(Format::Xls) {}

  // Only the workbook stream is kept; the rest of the file is not needed once it is read.
  util::Expected<void> load(std::string_view bytes) {
    auto container = CompoundFile::open(bytes);
    if (!container) return std::unexpected(container.error());
    auto stream = container->read_stream("Workbook");
    if (!stream) stream = container->read_stream("Book");
    if (!stream) return unreadable("the file holds no workbook stream");
    stream_ = std::move(*stream);

    RecordStream records(stream_, 0);
    Record record;
    if (!records.next(record) || record.type != rec::kBof) {
      return unreadable("the workbook stream is not in a format this reader knows (BIFF5 or BIFF8)");
    }
    const std::uint16_t version = u16_at(record.data(), 0);
    if (version != 0x0600 && version != 0x0500) return unreadable("xls files older than Excel 5 are not supported");
    refs_.dialect = version == 0x0600 ? Dialect::Biff8 : Dialect::Biff5;

    std::vector<Record> name_records;
    std::vector<bool> internal_books;
    while (records.next(record) && record.type != rec::kEof) {
      const std::string_view data = record.data();
      PieceReader reader(record.pieces);
      switch (record.type) {
        case rec::kFilePass: return unreadable("the workbook is protected with a password");
        case rec::kDateMode: date_1904_ = u16_at(data, 0) == 1; break;
        case rec::kFormat: {
          const std::uint16_t id = reader.u16();
          const std::string code = reader.string(biff8() ? 2 : 1, biff8());
          if (reader.ok()) formats_[id] = code;
          break;
        }
        case rec::kXf: xf_formats_.push_back(u16_at(data, 2)); break;
        case rec::kBoundSheet: {
          const std::uint32_t offset = reader.u32();
          const std::uint8_t state = reader.u8();
          const std::uint8_t type = reader.u8();
          SheetInfo info;
          info.name = reader.string(1, biff8());
          if (!reader.ok()) break;
          info.visibility = (state & 3) == 1   ? Visibility::Hidden
                            : (state & 3) == 2 ? Visibility::VeryHidden
                                               : Visibility::Visible;
          if (type == 2) info.not_worksheet = "the sheet is a chart sheet";
          else if (type != 0)
            info.not_worksheet = "the sheet is a macro or module sheet, not a worksheet";
          sheets_.push_back(std::move(info));
          offsets_.push_back(offset);
          refs_.sheets.push_back(sheets_.back().name);
          break;
        }
        case rec::kSst: read_shared_strings(record); break;
        case rec::kSupBook: internal_books.push_back(data.size() >= 4 && u16_at(data, 2) == 0x0401); break;
        case rec::kExternSheet:
          if (biff8()) {
            const std::uint16_t count = reader.u16();
            for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
              const std::uint16_t book = reader.u16();
              const auto first = static_cast<std::int16_t>(reader.u16());
              reader.u16();
              const bool internal = book < internal_books.size() && internal_books[book] && first >= 0;
              refs_.external_sheets.push_back(internal ? std::optional<std::uint16_t>(first) : std::nullopt);
            }
          }
          break;
        case rec::kName: name_records.push_back(record); break;
        default: break;
      }
    }
    read_defined_names(name_records);
    number_formats_.clear();
    for (const std::uint16_t format : xf_formats_) {
      const auto custom = formats_.find(format);
      number_formats_.emplace_back(custom != formats_.end() ? std::string_view(custom->second)
                                                            : builtin_format_code(format));
    }
    return {};
  }

 protected:
  util::Expected<SheetContent> read_sheet_at(std::size_t index) override {
    SheetBuilder builder(budget_, sheet_options_);
    builder.keep_alive(strings_store_);
    if (offsets_[index] >= stream_.size()) return unreadable("the sheet's records are missing");
    RecordStream records(stream_, offsets_[index]);
    Record record;
    if (!records.next(record) || record.type != rec::kBof) return unreadable("the sheet's records are missing");
    if (u16_at(record.data(), 2) != 0x0010) return unreadable("the sheet is not a worksheet");

    struct Pending {
      Position cell, anchor;
    };
    std::vector<Pending> pending;
    struct Shared {
      std::string tokens;
      bool array;
      Region range;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Shared> shared;  // by the anchor cell
    std::optional<Position> string_result;
    std::size_t budget = kFormulaBudget;
    int depth = 0;
    while (records.next(record) && !builder.failed()) {
      if (record.type == rec::kBof) ++depth;
      if (record.type == rec::kEof) {
        if (depth-- == 0) break;
        continue;
      }
      if (depth > 0) continue;  // an embedded chart's records
      const std::string_view data = record.data();
      if (record.type != rec::kString) string_result.reset();
      const Position at{u16_at(data, 0), u16_at(data, 2)};
      if (is_single_cell(record.type) && data.size() >= 6) builder.add_style(at, u16_at(data, 4));
      switch (record.type) {
        case rec::kNumber:
          if (data.size() >= 14) builder.add(at, typed(Value::of_float(f64_at(data, 6)), u16_at(data, 4)));
          break;
        case rec::kRow:
          if (data.size() >= 16 && (u16_at(data, 12) & 0x20) != 0) builder.add_hidden_row(u16_at(data, 0));
          break;
        case rec::kMulBlank:
          // A run of blank cells that carry a style each.
          for (std::size_t o = 4; o + 4 <= data.size(); o += 2)
            builder.add_style({at.row, static_cast<std::uint32_t>(at.col + (o - 4) / 2)}, u16_at(data, o));
          break;
        case rec::kRk:
          if (data.size() >= 10) builder.add(at, typed(rk_value(u32_at(data, 6)), u16_at(data, 4)));
          break;
        case rec::kMulRk: {
          if (data.size() < 6) break;
          const std::size_t count = (data.size() - 6) / 6;
          for (std::size_t i = 0; i < count; ++i) {
            const Position cell{at.row, static_cast<std::uint32_t>(at.col + i)};
            builder.add(cell, typed(rk_value(u32_at(data, 4 + i * 6 + 2)), u16_at(data, 4 + i * 6)));
            builder.add_style(cell, u16_at(data, 4 + i * 6));
          }
          break;
        }
        case rec::kLabelSst: {
          const std::uint32_t index = u32_at(data, 6);
          if (data.size() >= 10 && index < strings_.size()) builder.add(at, Value::of_text(strings_[index]));
          break;
        }
        case rec::kLabel:
        case rec::kRString: {
          PieceReader reader(record.pieces);
          reader.skip(6);
          const std::string text = reader.string(2, biff8());
          if (reader.ok()) builder.add(at, Value::of_text(builder.store(text)));
          break;
        }
        case rec::kBoolErr:
          if (data.size() >= 8) {
            const auto raw = static_cast<std::uint8_t>(data[6]);
            builder.add(at, data[7] ? Value::of_error(error_from_code(raw).value_or(ErrorCode::Value))
                                    : Value::of_bool(raw != 0));
          }
          break;
        case rec::kFormula: {
          if (data.size() < 22) break;
          if (u16_at(data, 12) == 0xFFFF) {
            const auto kind = static_cast<std::uint8_t>(data[6]);
            const auto raw = static_cast<std::uint8_t>(data[8]);
            if (kind == 0) string_result = at;
            else if (kind == 1)
              builder.add(at, Value::of_bool(raw != 0));
            else if (kind == 2)
              builder.add(at, Value::of_error(error_from_code(raw).value_or(ErrorCode::Value)));
            else if (kind == 3)
              builder.add(at, Value::of_text(builder.store("")));
          } else {
            builder.add(at, typed(Value::of_float(f64_at(data, 6)), u16_at(data, 4)));
          }
          const std::string_view tokens = data.substr(22, u16_at(data, 20));
          if (tokens.size() == 5 && tokens[0] == 0x01) {
            pending.push_back({at, {u16_at(tokens, 1), u16_at(tokens, 3)}});
          } else if (auto text = formula_text(tokens, refs_, at, budget)) {
            builder.add_formula(at, std::move(*text));
          }
          break;
        }
        case rec::kString:
          if (string_result) {
            PieceReader reader(record.pieces);
            const std::string text = reader.string(biff8() ? 2 : 1, biff8());
            if (reader.ok()) builder.add(*string_result, Value::of_text(builder.store(text)));
            string_result.reset();
          }
          break;
        case rec::kShrFmla:
        case rec::kArray: {
          const bool array = record.type == rec::kArray;
          const std::size_t header = array ? 14 : 10;
          if (data.size() < header) break;
          const std::uint16_t size = u16_at(data, header - 2);
          const Region range{u16_at(data, 0), static_cast<std::uint8_t>(data[4]), u16_at(data, 2),
                             static_cast<std::uint8_t>(data[5])};
          shared[{range.first_row, range.first_col}] = {std::string(data.substr(header, size)), array, range};
          break;
        }
        case rec::kMergeCells: {
          const std::uint16_t count = u16_at(data, 0);
          for (std::size_t i = 0; i < count && 2 + i * 8 + 8 <= data.size(); ++i) {
            const std::size_t o = 2 + i * 8;
            const Region region{u16_at(data, o), u16_at(data, o + 4), u16_at(data, o + 2), u16_at(data, o + 6)};
            if (region.first_row <= region.last_row && region.first_col <= region.last_col) builder.add_merged(region);
          }
          break;
        }
        default: break;
      }
    }
    for (const Pending& p : pending) {
      const auto found = shared.find({p.anchor.row, p.anchor.col});
      if (found == shared.end()) continue;
      const Shared& formula = found->second;
      auto text = formula_text(formula.tokens, refs_, formula.array ? p.anchor : p.cell, budget);
      if (!text) continue;
      FormulaCell cell;
      cell.at = p.cell;
      cell.text = std::move(*text);
      if (formula.array && formula.range.first_row <= formula.range.last_row &&
          formula.range.first_col <= formula.range.last_col) {
        cell.kind = FormulaKind::Array;
        cell.array_area = formula.range;
      }
      builder.add_formula(std::move(cell));
    }
    return builder.finish();
  }

 private:
  bool biff8() const { return refs_.dialect == Dialect::Biff8; }

  // The records of one cell, which give its row, column and style first.
  static bool is_single_cell(std::uint16_t type) {
    return type == rec::kNumber || type == rec::kRk || type == rec::kLabelSst || type == rec::kLabel ||
           type == rec::kRString || type == rec::kBoolErr || type == rec::kFormula || type == rec::kBlank;
  }

  Value typed(Value number, std::uint16_t xf) const {
    if (xf >= xf_formats_.size()) return number;
    const std::uint16_t format = xf_formats_[xf];
    const auto custom = formats_.find(format);
    const FormatClass kind =
        custom != formats_.end() ? format_code_class(custom->second) : builtin_format_class(format);
    if (kind == FormatClass::Number) return number;
    const double serial = number.kind == Kind::Int ? static_cast<double>(number.integer) : number.number;
    return Value::of_date_time(serial, date_1904_, kind == FormatClass::Duration);
  }

  void read_shared_strings(const Record& record) {
    PieceReader reader(record.pieces);
    reader.u32();
    const std::uint32_t unique = reader.u32();
    for (std::uint32_t i = 0; i < unique && reader.ok(); ++i) {
      std::string text = reader.string(2, true);
      if (!reader.ok()) break;
      strings_.push_back(strings_store_->add(text));
    }
  }

  void read_defined_names(const std::vector<Record>& records) {
    // Tokens may refer to any name, so all names are known before any is decoded.
    struct RawName {
      std::string name, tokens;
      std::optional<std::size_t> sheet;
    };
    std::vector<RawName> raw;
    for (const Record& record : records) {
      PieceReader reader(record.pieces);
      const std::uint16_t flags = reader.u16();
      reader.u8();
      const std::uint8_t length = reader.u8();
      const std::uint16_t token_bytes = reader.u16();
      reader.skip(2);
      const std::uint16_t sheet = reader.u16();  // from 1, the sheet a local name belongs to; 0 for a global one
      reader.skip(4);
      std::string name;
      if (flags & 0x20) {
        const bool wide = biff8() && (reader.u8() & 1) != 0;
        const std::uint16_t code = wide ? reader.u16() : reader.u8();
        name = code < std::size(kBuiltinNames) ? std::string("_xlnm.") + kBuiltinNames[code] : "_xlnm.Unknown";
        if (length > 1) reader.skip(static_cast<std::size_t>(length - 1) * (wide ? 2 : 1));
      } else if (biff8()) {
        const bool wide = (reader.u8() & 1) != 0;
        name = reader.chars(length, wide, true);
      } else {
        name = reader.chars(length, false, false);
      }
      std::string tokens;
      for (std::uint16_t i = 0; i < token_bytes && reader.ok(); ++i) tokens += static_cast<char>(reader.u8());
      raw.push_back(
          {std::move(name), std::move(tokens), sheet == 0 ? std::nullopt : std::optional<std::size_t>(sheet - 1)});
    }
    for (const auto& r : raw) refs_.defined.push_back(r.name);
    std::size_t budget = kFormulaBudget;
    for (const auto& r : raw) {
      if (r.sheet && *r.sheet >= sheets_.size()) continue;  // local to a sheet that is not there
      if (auto text = formula_text(r.tokens, refs_, {}, budget)) names_.push_back({r.name, *text, r.sheet});
    }
  }

  std::string stream_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint16_t> xf_formats_;
  std::map<std::uint16_t, std::string> formats_;
  std::shared_ptr<TextStore> strings_store_ = std::make_shared<TextStore>();
  std::vector<std::string_view> strings_;
  FormulaNames refs_;
};

}  // namespace

util::Expected<std::unique_ptr<Workbook>> open_xls(std::string bytes) {
  auto workbook = std::make_unique<XlsWorkbook>();
  if (auto loaded = workbook->load(bytes); !loaded) return std::unexpected(loaded.error());
  return workbook;
}

}  // namespace spreadsheet
