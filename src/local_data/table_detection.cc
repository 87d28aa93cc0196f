/*
 * Splits a sheet into bands of used columns and walks down each band, looking for a header row,
 * further header rows under it and the data rows below. Each scan hands these rows and the column
 * span to build_table, appends the table it gets and returns the row where the next scan starts,
 * or nothing when the band is finished. The bands share one list of tables, so the limit on tables
 * counts for the whole sheet.
 */
#include "local_data/table_detection.h"

#include <algorithm>
#include <set>

namespace local_data::excel {

namespace {

struct Band {
  std::size_t first, last;
};

// Text cells of the reader's text kind; ISO date-time and duration texts do not count.
bool is_text_cell(const Value& value) { return value.is_text(); }

// Keeps references to the sheet's name and cells, so both must outlive it.
class Detector {
 public:
  Detector(const std::string& sheet, const RawSheet& raw) : sheet_(sheet), raw_(raw), rows_(raw.height()) {}

  std::vector<SheetTable> run() {
    std::vector<SheetTable> tables;
    if (rows_ == 0) return tables;
    for (const Band& band : joined_bands()) {
      std::size_t s = 0;
      while (s < rows_) {
        if (tables.size() >= kMaxDetectedTables) return tables;
        auto next = scan(band, s, tables);
        if (!next) break;
        // The returned row lies past the header just found, so s grows with each round and the
        // loop ends.
        s = *next;
      }
    }
    return tables;
  }

 private:
  std::size_t filled_count(std::size_t row, const Band& band) const {
    std::size_t n = 0;
    for (std::size_t c = band.first; c <= band.last; ++c) n += is_filled(raw_.at(row, c)) ? 1 : 0;
    return n;
  }

  std::vector<Band> column_bands() const {
    std::vector<Band> bands;
    const std::size_t width = raw_.width();
    for (std::size_t c = 0; c < width; ++c) {
      bool used = false;
      for (std::size_t r = 0; r < rows_ && !used; ++r) used = is_filled(raw_.at(r, c));
      if (!used) continue;
      if (!bands.empty() && bands.back().last + 1 == c) bands.back().last = c;
      else
        bands.push_back({c, c});
    }
    return bands;
  }

  std::pair<std::size_t, std::size_t> row_span(const Band& band) const {
    std::size_t top = rows_, bottom = 0;
    for (std::size_t r = 0; r < rows_; ++r)
      if (filled_count(r, band) > 0) {
        top = std::min(top, r);
        bottom = std::max(bottom, r);
      }
    return {top, bottom};
  }

  std::vector<Band> joined_bands() const {
    std::vector<Band> joined;
    std::pair<std::size_t, std::size_t> last_span;
    for (const Band& band : column_bands()) {
      const auto span = row_span(band);
      // Neighbours with the same top and bottom row count as one block, and the blank columns
      // between them come along: A:B and D:E, both filled from row 1 to 4, become A:E.
      if (!joined.empty() && span == last_span) {
        joined.back().last = band.last;
      } else {
        joined.push_back(band);
      }
      last_span = span;
    }
    return joined;
  }

  // `find_header_row`: the first row of the window that reads as a header.
  std::optional<std::size_t> find_header_row(const Band& band, std::size_t s) const {
    const std::size_t e = std::min(s + kHeaderWindow, rows_);
    std::size_t widest = 0;
    for (std::size_t r = s; r < e; ++r) widest = std::max(widest, filled_count(r, band));
    if (widest == 0) return std::nullopt;
    // A header needs about half as many distinct values as the widest row has filled cells,
    // rounded down: 7 gives 3. Widths 2 to 5 need 2, and a width of 1 needs 1.
    const std::size_t threshold = widest == 1 ? 1 : widest <= 5 ? 2 : widest / 2;
    for (std::size_t r = s; r < e; ++r) {
      bool followed = false;
      for (std::size_t k = 1; k <= kHeaderLookAhead && r + k < rows_; ++k)
        followed = followed || filled_count(r + k, band) > 0;
      if (!followed) continue;
      std::set<std::string> distinct;
      std::size_t filled = 0, texts = 0;
      for (std::size_t c = band.first; c <= band.last; ++c) {
        const Value& value = raw_.at(r, c);
        if (!is_filled(value)) continue;
        ++filled;
        texts += is_text_cell(value) ? 1 : 0;
        distinct.insert(value.text_form());
      }
      // Repeated values count once, and at least half of the filled cells must be text: one text
      // among four fails (2 < 4), two pass.
      if (distinct.size() >= threshold && 2 * texts >= filled) return r;
    }
    return std::nullopt;
  }

  // `continues_header`: whether row `c` is one more header row.
  bool continues_header(const Band& band, std::size_t c) const {
    if (c >= rows_ || filled_count(c, band) == 0) return false;
    for (std::size_t col = band.first; col <= band.last; ++col) {
      const Value& value = raw_.at(c, col);
      if (!value.empty() && !is_text_cell(value)) return false;
    }
    // The sample may itself hold further header rows. One column with text in row c and mostly
    // non-text below is enough; exactly half is not: 1 of 2 fails, 2 of 3 passes.
    std::vector<std::size_t> sample;
    for (std::size_t r = c + 1; r < rows_ && sample.size() < kHeaderSample; ++r)
      if (filled_count(r, band) > 0) sample.push_back(r);
    for (std::size_t col = band.first; col <= band.last; ++col) {
      if (!is_text_cell(raw_.at(c, col))) continue;
      std::size_t filled = 0, non_text = 0;
      for (std::size_t r : sample) {
        const Value& value = raw_.at(r, col);
        if (!is_filled(value)) continue;
        ++filled;
        non_text += is_text_cell(value) ? 0 : 1;
      }
      if (filled >= 1 && 2 * non_text > filled) return true;
    }
    return false;
  }

  // `starts_wider_table`: a row of texts reaching outside the span and wider than it.
  bool starts_wider_table(const Band& band, std::size_t row, std::size_t first, std::size_t last) const {
    bool outside = false, all_text = true;
    for (std::size_t c = band.first; c <= band.last; ++c) {
      const Value& value = raw_.at(row, c);
      if (!is_filled(value)) continue;
      if (c < first || c > last) outside = true;
      if (!is_text_cell(value)) all_text = false;
    }
    return outside && all_text && filled_count(row, band) > last - first + 1;
  }

  // One scan position: finds a header and its data rows; returns where the band's scan resumes.
  std::optional<std::size_t> scan(const Band& band, std::size_t s, std::vector<SheetTable>& tables) const {
    const auto header = find_header_row(band, s);
    if (!header) return std::nullopt;
    std::vector<std::size_t> header_rows{*header};
    while (header_rows.size() < kMaxHeaderRows && continues_header(band, header_rows.back() + 1))
      header_rows.push_back(header_rows.back() + 1);

    // The span starts inverted and grows over the filled cells of the header rows; a found header
    // has at least one, so first ends up no greater than last.
    std::size_t first = band.last, last = band.first;
    for (std::size_t r : header_rows)
      for (std::size_t c = band.first; c <= band.last; ++c)
        if (is_filled(raw_.at(r, c))) {
          first = std::min(first, c);
          last = std::max(last, c);
        }

    std::vector<std::size_t> data_rows;
    std::size_t resume = rows_;
    bool previous_blank = false;
    for (std::size_t i = header_rows.back() + 1; i < rows_; ++i) {
      if (starts_wider_table(band, i, first, last)) {
        // The wider row is not consumed, so the next scan can take it as its header.
        resume = i;
        break;
      }
      // Only the header's columns count: a row with nothing but a note beside the table is blank
      // here.
      bool inside = false;
      for (std::size_t c = first; c <= last && !inside; ++c) inside = is_filled(raw_.at(i, c));
      if (inside) {
        data_rows.push_back(i);
        previous_blank = false;
        continue;
      }
      // One blank row is skipped, a second straight after it ends the table. With data at index 3
      // and blanks at 2, 4 and 5, the scan resumes at 6.
      if (previous_blank) {
        resume = i + 1;
        break;
      }
      previous_blank = true;
    }

    auto table = build_table(sheet_, raw_, header_rows, first, last, data_rows, Detected{});
    // Without a table the scan moves just one row past the header, so the rows taken as data can
    // still be tried as headers.
    if (!table) return *header + 1;
    tables.push_back(std::move(*table));
    if (resume >= rows_) return std::nullopt;
    return resume;
  }

  const std::string& sheet_;
  const RawSheet& raw_;
  std::size_t rows_;
};

}  // namespace

std::vector<SheetTable> detect_tables(const std::string& sheet, const RawSheet& raw) {
  return Detector(sheet, raw).run();
}

}  // namespace local_data::excel
