// What a file is taken for, judged by the extension of its name alone, in one table: which names are
// workbooks, which of those can be changed in place, which are flat data files the catalog reads, which
// a scan for data files lists, which are documents whose text is extracted, which search reads, and which
// would run when opened. Every caller asks here, so a name is never a workbook to one part and not to
// another; what a file really holds is still checked by whoever reads it.
//
//   if (util::file_kind::is(path, util::file_kind::changed_in_place)) ...
//   switch (util::file_kind::format(path)) { case util::file_kind::Format::pdf: ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util::file_kind {

// The path's final name, a trailing "/" or "/." ignored; none for the root, an empty path or one ending in
// "..". The bytes as they are.
std::optional<std::string_view> final_name(std::string_view path);

// The text after the final name's last "." (none for a name whose only "." leads), decoded as UTF-8 with
// invalid bytes replaced by U+FFFD and lower-cased by the Unicode rules; empty when there is none.
std::string extension(std::string_view path);

// The questions asked of a name; a name may answer yes to several.
enum Kind : std::uint16_t {
  workbook = 1 << 0,          // a spreadsheet the catalog reads
  changed_in_place = 1 << 1,  // a workbook whose cells and sheets are changed where it lies
  written_new = 1 << 2,       // the one format a new workbook is written in
  flat_data = 1 << 3,         // a flat data file the catalog reads as one table
  scanned_data = 1 << 4,      // what the scan for data files lists (fewer than the catalog reads)
  document = 1 << 5,          // a document whose text is extracted rather than read as it is
  searched_text = 1 << 6,     // a file whose text the document search reads (the documents among them)
  runs_when_opened = 1 << 7,  // an app, script, installer or launcher, never opened from here
};

// The format a reader takes a name for; `none` where no reader is chosen by the name.
enum class Format : std::uint8_t {
  none,
  xlsx,
  xlsm,
  xlsb,
  xls,
  ods,
  csv,
  tsv,
  parquet,
  json,
  pdf,
  doc,
  rtf,
  odt,
  docx,
  pptx,
};

// Whether the path's extension is of `kind`.
bool is(std::string_view path, Kind kind);

// The format the path's extension names.
Format format(std::string_view path);

}  // namespace util::file_kind
