// Adding and renaming worksheets of an xlsx or xlsm workbook held in memory. A change touches only the
// parts it must: adding writes one new worksheet part and inserts one element into the sheet list, the
// workbook's relationships and the content types; renaming changes one attribute of the sheet list.
// Every other entry is copied raw and every untouched event of a rewritten part is written back as read.
//
// A rename never rewrites formulas or defined names, so it is refused while anything in the workbook
// refers to the sheet by name. Nothing here touches the file system; every failure is a sentence for the
// user.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_package.h"
#include "util/error.h"

namespace local_edit::sheets {

// Excel's limit on the length of a sheet name, in code points.
inline constexpr std::size_t kMaxNameLength = 31;

// The name trimmed of white space when it is one a new or renamed sheet may take beside `existing`
// (compared after full lower-casing); otherwise the sentence that says why not.
util::Expected<std::string> check_name(std::string_view name, const std::vector<std::string>& existing);
// "Sheet{n}" for the first n from the sheet count plus one that `check_name` accepts.
std::string default_name(const std::vector<std::string>& existing);

// The sheet names of the workbook in workbook order.
util::Expected<std::vector<std::string>> sheet_names(std::string_view bytes);

struct Changed {
  std::string bytes;                // the whole new package
  std::string sheet;                // the name written: the new sheet's, or the renamed sheet's new one
  std::vector<std::string> sheets;  // the sheet names after the change, in workbook order
};

// The workbook with an empty worksheet added as its last sheet, named `name` (trimmed) or, when that is
// absent or blank, a default name. The change is made to the workbook's package, open, or to its bytes.
util::Expected<Changed> add_sheet(const package::ZipPackage& zip, const std::optional<std::string>& name);
util::Expected<Changed> add_sheet(std::string_view bytes, const std::optional<std::string>& name);
// The workbook with the sheet named exactly `sheet` renamed to `name` (trimmed); refused while formulas,
// defined names or other parts refer to the sheet by its name.
util::Expected<Changed> rename_sheet(const package::ZipPackage& zip, std::string_view sheet, std::string_view name);
util::Expected<Changed> rename_sheet(std::string_view bytes, std::string_view sheet, std::string_view name);

// ---- XML and package helpers the changes are built from ----

// The values of the attribute named exactly `key` over the elements of local name `local`, in document
// order (elements without it are passed over).
util::Expected<std::vector<std::string>> attribute_values(std::string_view xml, std::string_view local,
                                                          std::string_view key);
// The XML with `addition` placed just before the first end tag of local name `local`.
util::Expected<std::string> insert_before_end(std::string_view xml, std::string_view local, std::string_view addition);

struct SheetElementStyle {
  std::string prefix;        // "" for <sheet>, "x:" for <x:sheet>
  std::string id_name;       // the qualified name of the relationship id attribute, "r:id" as a rule
  std::string declarations;  // namespace declarations the new element needs, each with a space before it
  std::string space;         // the namespace of the sheet elements, which a new worksheet part uses too
};
// How a new sheet element is written beside the first one of "xl/workbook.xml": namespaces are resolved,
// not copied as text, so the element and its relationship attribute are bound to the namespaces of the
// first sheet element (the relationships namespace for the attribute) with prefixes in scope at the end of
// the sheet list, or with declarations of their own where none is (as when each sheet element declares
// its own).
util::Expected<SheetElementStyle> sheet_element_style(std::string_view workbook);

// The names of all entries of the package in entry order.
std::vector<std::string> part_names(const package::ZipPackage& package);

}  // namespace local_edit::sheets
