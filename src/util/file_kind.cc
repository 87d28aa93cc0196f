/*
 * Answers questions about a file from the text of its path alone, without touching the disk. The
 * path is cut to its final name, the name to its lower-cased extension, and the extension is
 * looked up in one constant table; is() then tests the kind bits of the row found and format()
 * reads its format. A path with no extension, or with one that has no row, is no error: is() says
 * false for it and format() says none.
 */
#include "util/file_kind.h"

#include <algorithm>
#include <iterator>

#include "util/text.h"

namespace util::file_kind {
namespace {

// `kinds` is an OR of Kind bits, so one row answers every question about its extension. Extensions
// are listed in lower case and without the dot, because row_of compares them byte for byte with
// what extension() returns.
struct Row {
  std::string_view extension;
  Format format;
  std::uint16_t kinds;
};

// Where two questions list different names, the difference is on purpose: the scan for data files lists
// fewer workbooks and flat files than the catalog reads (no .xlsm, .xlsb, .ods, .tab or .ndjson), search
// reads only some of the flat files as text, and only .xlsx is written new.
constexpr Row kTable[] = {
    {"xlsx", Format::xlsx, workbook | changed_in_place | written_new | scanned_data},
    {"xlsm", Format::xlsm, workbook | changed_in_place},
    {"xlsb", Format::xlsb, workbook},
    {"xls", Format::xls, workbook | scanned_data},
    {"ods", Format::ods, workbook},

    {"csv", Format::csv, flat_data | scanned_data | searched_text},
    {"tsv", Format::tsv, flat_data | scanned_data | searched_text},
    {"tab", Format::tsv, flat_data},
    {"parquet", Format::parquet, flat_data | scanned_data},
    {"json", Format::json, flat_data | scanned_data | searched_text},
    {"jsonl", Format::json, flat_data | scanned_data | searched_text},
    {"ndjson", Format::json, flat_data},

    {"pdf", Format::pdf, document | searched_text},
    {"doc", Format::doc, document | searched_text},
    {"rtf", Format::rtf, document | searched_text},
    {"odt", Format::odt, document | searched_text},
    {"docx", Format::docx, document | searched_text},
    {"pptx", Format::pptx, document | searched_text},

    {"txt", Format::none, searched_text},
    {"md", Format::none, searched_text},
    {"markdown", Format::none, searched_text},
    {"xml", Format::none, searched_text},
    {"html", Format::none, searched_text},
    {"htm", Format::none, searched_text},
    {"log", Format::none, searched_text},

    // The first eight run on other desktops; the rest on this one or under a compatibility layer.
    {"sh", Format::none, runs_when_opened},
    {"py", Format::none, runs_when_opened},
    {"rb", Format::none, runs_when_opened},
    {"pl", Format::none, runs_when_opened},
    {"app", Format::none, runs_when_opened},
    {"zsh", Format::none, runs_when_opened},
    {"pkg", Format::none, runs_when_opened},
    {"jar", Format::none, runs_when_opened},
    {"dmg", Format::none, runs_when_opened},
    {"bash", Format::none, runs_when_opened},
    {"tool", Format::none, runs_when_opened},
    {"mpkg", Format::none, runs_when_opened},
    {"scpt", Format::none, runs_when_opened},
    {"scptd", Format::none, runs_when_opened},
    {"saver", Format::none, runs_when_opened},
    {"action", Format::none, runs_when_opened},
    {"webloc", Format::none, runs_when_opened},
    {"command", Format::none, runs_when_opened},
    {"inetloc", Format::none, runs_when_opened},
    {"terminal", Format::none, runs_when_opened},
    {"workflow", Format::none, runs_when_opened},
    {"prefpane", Format::none, runs_when_opened},
    {"applescript", Format::none, runs_when_opened},
    {"desktop", Format::none, runs_when_opened},
    {"appimage", Format::none, runs_when_opened},
    {"exe", Format::none, runs_when_opened},
    {"msi", Format::none, runs_when_opened},
    {"bat", Format::none, runs_when_opened},
    {"cmd", Format::none, runs_when_opened},
};

const Row* row_of(std::string_view path) {
  const std::string wanted = extension(path);
  if (wanted.empty()) return nullptr;
  // The first match wins, so a second row for the same extension would never be reached: a further
  // kind belongs in the row that is already there.
  auto found =
      std::find_if(std::begin(kTable), std::end(kTable), [&](const Row& row) { return row.extension == wanted; });
  return found == std::end(kTable) ? nullptr : &*found;
}

}  // namespace

// The result is a view into `path` and lives no longer than the caller's text.
std::optional<std::string_view> final_name(std::string_view path) {
  for (;;) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    path = path.substr(0, end + 1);
    if (path == "." || path.ends_with("/.")) {
      // Only the dot goes here; the next pass strips the slashes before it. "a/b.c/./." is cut to
      // "a/b.c/./", then to "a/b.c/", and the third pass leaves "a/b.c". The test asks for "/."
      // rather than a final ".", so a name such as "a." keeps its dot.
      path.remove_suffix(1);
      if (path.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Compared after the trimming, so "a.b/../" is caught as well as "a.b/..".
  if (name == "..") return std::nullopt;
  return name;
}

std::string extension(std::string_view path) {
  auto name = final_name(path);
  if (!name) return {};
  auto dot = name->rfind('.');
  // A dot at 0 only marks a hidden name, so ".xlsx" has no extension. "a." passes this line and
  // yields an empty text, which row_of treats the same way.
  if (dot == std::string_view::npos || dot == 0) return {};
  return to_lower(name->substr(dot + 1));
}

bool is(std::string_view path, Kind kind) {
  const Row* row = row_of(path);
  return row && (row->kinds & kind) != 0;
}

Format format(std::string_view path) {
  const Row* row = row_of(path);
  return row ? row->format : Format::none;
}

}  // namespace util::file_kind
