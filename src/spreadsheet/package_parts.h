// The parts of the ZIP packages that hold xlsx, xlsm, xlsb and ods workbooks, and the relationship files
// of xlsx and xlsb packages: which part a sheet, the shared strings or a table object lives in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/xml_events.h"
#include "package/zip_package.h"
#include "spreadsheet/workbook_reader.h"

namespace spreadsheet {

// Part names are matched exactly, then without regard to case (writers differ in case).
bool has_part(const package::ZipPackage& zip, std::string_view name);
// The part streamed. It inflates at most `cap` bytes: a small part of mostly white space, which makes no
// cells and so meets no cell budget, would otherwise keep a reader (and whatever lock its caller holds)
// busy for as long as gigabytes take to parse.
util::Expected<package::EntryStream> open_part(const package::ZipPackage& zip, std::string_view name,
                                               std::uint64_t cap = package::kMaxPartBytes);
// Parses the named part; failures name the part.
util::Expected<void> parse_part(const package::ZipPackage& zip, std::string_view part, package::XmlEvents& handler);
util::Expected<void> parse_part(const package::ZipPackage& zip, std::string_view part,
                                package::XmlEventHandler& handler);

struct Relationship {
  std::string id;
  std::string type;    // the last segment of the type URI, such as "worksheet" or "sharedStrings"
  std::string target;  // the part's path inside the package, resolved
};

// The relationships of `part` (from "<dir>/_rels/<name>.rels"); none when that file is missing or broken.
std::vector<Relationship> relationships_of(const package::ZipPackage& zip, std::string_view part);
// `target` as seen from `part`, made a package path: "worksheets/sheet1.xml" from "xl/workbook.xml" gives
// "xl/worksheets/sheet1.xml"; "/xl/x.xml" is absolute; ".." steps up.
std::string resolve_part(std::string_view part, std::string_view target);
// The part of each sheet, found by the sheet's relationship id; sheets whose part is missing or is not a
// worksheet are marked so.
std::vector<std::string> sheet_parts(const std::vector<Relationship>& relationships,
                                     const std::vector<std::string>& ids, std::vector<SheetInfo>& sheets);
// The workbook part named by the package's root relationships, or `fallback`.
std::string main_part(const package::ZipPackage& zip, std::string_view fallback);

}  // namespace spreadsheet
