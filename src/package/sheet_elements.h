// The elements of a worksheet part that hold its cells, recognised the one way that everything reading or
// rewriting cells shares: by the namespace a name is in and by the element it stands in, never by the text
// of a prefix. A `c` of another namespace, or one standing outside a row, is no cell, wherever it stands.
//
// The worksheet's namespace is that of its root element: the spreadsheet namespace of the transitional or
// of the strict form of the format, or none at all (a sheet written without any namespace is read as one
// whose elements are all the sheet's). A part whose root is in any other namespace holds no cells.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/xml_scanner.h"
#include "package/xml_tokens.h"

namespace package {

inline constexpr std::string_view kSpreadsheetNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kStrictSpreadsheetNamespace = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// What an element is to a worksheet's cells; each in the sheet's namespace and in the element named after
// it in the comment (the root for the first ones).
enum class SheetElement : std::uint8_t {
  other,
  worksheet,      // the root
  sheet_data,     // `sheetData`, in the root
  dimension,      // `dimension`, in the root
  merge_cells,    // `mergeCells`, in the root
  merge_cell,     // `mergeCell`, in merge_cells
  row,            // `row`, in sheet_data
  cell,           // `c`, in a row
  value,          // `v`, in a cell
  formula,        // `f`, in a cell
  inline_string,  // `is`, in a cell
  rich_run,       // `r`, in an inline string
  text,           // `t`, in an inline string or in one of its runs (not in its phonetic runs)
};

// The prefix of a qualified name with its colon ("x:" for "x:row"), or empty.
std::string_view prefix_of(std::string_view qualified);

// Follows a worksheet part element by element, in document order, keeping the namespace declarations in
// scope. Elements nest no deeper than the readers allow, so what it holds stays small.
class SheetElements {
 public:
  // An element starts, with its name as written and its attributes (values resolved).
  SheetElement start(std::string_view qualified, std::span<const XmlAttribute> attributes);
  // The innermost open element ends; what it was.
  SheetElement end();
  // An event of the byte-preserving tokenizer: a start tag opens an element, an empty-element tag opens
  // and closes one, an end tag closes one; what the element is. Other events are `other` and change nothing.
  SheetElement take(const Token& token);
  // How many elements are open.
  std::size_t depth() const { return open_.size(); }

 private:
  struct Binding {
    std::string prefix;  // empty for the default namespace
    std::string name;    // the namespace; empty undeclares it
    std::size_t depth;   // of the element that declared it
    bool sheet = false;  // the worksheet's namespace
  };
  void declare(std::string_view attribute, std::string_view value);
  bool in_sheet_namespace(std::string_view prefix) const;
  void refresh_default();

  std::vector<Binding> bindings_;
  std::vector<SheetElement> open_;
  std::string sheet_namespace_;
  bool has_cells_ = false;                  // the root is in a namespace whose elements can be the sheet's
  bool default_sheet_ = false;              // unprefixed names are in the worksheet's namespace
  std::vector<XmlAttribute> declarations_;  // of the tag at hand, read from the tokenizer's bytes
  std::vector<std::string> declared_values_;
};

}  // namespace package
