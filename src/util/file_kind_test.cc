/*
 * Checks the extension table and the path cutting beneath it, each with a list of cases run
 * through one loop. The first test compares the complete set of kinds and the format for each
 * path, so a kind wrongly granted fails just as one wrongly missing does. The second looks at
 * final_name and extension directly, mostly at paths with trailing separators, dots or no name.
 */
#include "util/file_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using util::file_kind::Format;
using util::file_kind::Kind;
namespace fk = util::file_kind;

// Every question asked of a name, for names whose answers differ between questions: the data-file scan
// lists fewer names than the catalog reads, search reads only some flat files, only .xlsx is written new.
TEST(FileKind, EachQuestionHasItsOwnAnswerForTheSameName) {
  // The loop below asks only for the bits listed here, so a kind added to the enum must be added
  // here too, or it goes untested.
  constexpr std::uint16_t kAll = fk::workbook | fk::changed_in_place | fk::written_new | fk::flat_data |
                                 fk::scanned_data | fk::document | fk::searched_text | fk::runs_when_opened;
  struct Case {
    const char* path;
    // The whole set of kinds expected: a bit left out means that is() must answer false for it,
    // and 0 means false for them all.
    std::uint16_t kinds;
    Format format;
  } cases[] = {
      {"/a/REPORT.XLSX", fk::workbook | fk::changed_in_place | fk::written_new | fk::scanned_data, Format::xlsx},
      {"Book.XlSm", fk::workbook | fk::changed_in_place, Format::xlsm},
      {"b.xlsb", fk::workbook, Format::xlsb},
      {"b.XLS", fk::workbook | fk::scanned_data, Format::xls},
      {"b.ods", fk::workbook, Format::ods},
      {"a.CSV", fk::flat_data | fk::scanned_data | fk::searched_text, Format::csv},
      {"a.tab", fk::flat_data, Format::tsv},
      {"a.jsonl", fk::flat_data | fk::scanned_data | fk::searched_text, Format::json},
      {"a.ndjson", fk::flat_data, Format::json},
      {"a.Parquet", fk::flat_data | fk::scanned_data, Format::parquet},
      {"notes.DOCX", fk::document | fk::searched_text, Format::docx},
      {"x.Rtf", fk::document | fk::searched_text, Format::rtf},
      {"README.Markdown", fk::searched_text, Format::none},
      {"run.SH", fk::runs_when_opened, Format::none},
      {"setup.AppImage", fk::runs_when_opened, Format::none},
      // No extension, or one that is listed nowhere.
      {"/a/.xlsx", 0, Format::none},
      {"xlsx", 0, Format::none},
      {"/a.xlsx/b", 0, Format::none},
      {"a.xlsx.bak", 0, Format::none},
      {"a.cs\xff", 0, Format::none},
      {"a.", 0, Format::none},
      {"a.xlsx/..", 0, Format::none},
      // A trailing separator or "." names the folder before it.
      {"/a/b.xlsx/", fk::workbook | fk::changed_in_place | fk::written_new | fk::scanned_data, Format::xlsx},
      {"/a/b.pdf/.", fk::document | fk::searched_text, Format::pdf},
  };
  for (const auto& c : cases) {
    // Stops at the first bit outside kAll, which works because the kinds fill the low bits without
    // a gap: after 1 << 7, the bit 1 << 8 ends the loop.
    for (std::uint16_t bit = 1; bit & kAll; bit <<= 1) {
      EXPECT_EQ(fk::is(c.path, static_cast<Kind>(bit)), (c.kinds & bit) != 0) << c.path << " kind bit " << bit;
    }
    EXPECT_EQ(fk::format(c.path), c.format) << c.path;
  }
}

TEST(FileKind, FinalNameAndExtension) {
  struct Case {
    const char* path;
    // nullopt is a path without a final name, which differs from a name without an extension:
    // ".hidden" has the first but not the second.
    std::optional<std::string> name;
    std::string extension;
  } cases[] = {
      {"/a/ÉTÉ.ÉPUB", "ÉTÉ.ÉPUB", "épub"},  // lower-cased by the Unicode rules
      {"/a/b.tar.gz", "b.tar.gz", "gz"},
      {"a/b.c//", "b.c", "c"},
      {"a/b.c/./.", "b.c", "c"},
      {"a.b/c", "c", ""},
      {".hidden", ".hidden", ""},
      {"/", std::nullopt, ""},
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"/.", std::nullopt, ""},
      {"a.b/..", std::nullopt, ""},
      {"../", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto name = fk::final_name(c.path);
    // The view is copied into a string so that both sides have the same type, and a missing name
    // compares equal only to nullopt.
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
    EXPECT_EQ(fk::extension(c.path), c.extension) << c.path;
  }
}

}  // namespace
