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
// scope. Elements nest no deeper than the readers allow, so what it holds stays small. The reader calls it
// for every element of a sheet, so the common case (no declaration, the root met) is kept inline.
class SheetElements {
 public:
  // An element starts, with its name as written and its attributes (values resolved).
  [[gnu::always_inline]] SheetElement start(std::string_view qualified, std::span<const XmlAttribute> attributes) {
    for (const auto& attribute : attributes)
      if (is_declaration(attribute.name)) return start_declaring(qualified, attributes);
    if (open_.empty()) return start_declaring(qualified, attributes);
    SheetElement element = SheetElement::other;
    if (const SheetElement parent = open_.back(); parent != SheetElement::other) {
      std::size_t colon = 0;
      while (colon < qualified.size() && qualified[colon] != ':') ++colon;
      if (colon == qualified.size() ? default_sheet_ : in_sheet_namespace(qualified.substr(0, colon)))
        element = child_of(parent, colon == qualified.size() ? qualified : qualified.substr(colon + 1));
    }
    open_.push_back(element);
    return element;
  }
  // The innermost open element ends; what it was.
  [[gnu::always_inline]] SheetElement end() {
    if (open_.empty()) return SheetElement::other;
    const SheetElement element = open_.back();
    open_.pop_back();
    if (!bindings_.empty() && bindings_.back().depth == open_.size()) leave_scope();
    return element;
  }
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

  // "xmlns" declares the default namespace, "xmlns:p" the prefix p.
  static bool is_declaration(std::string_view attribute) {
    return attribute.size() >= 5 && attribute[0] == 'x' && attribute.starts_with("xmlns") &&
           (attribute.size() == 5 || attribute[5] == ':');
  }
  [[gnu::always_inline]] static SheetElement child_of(SheetElement parent, std::string_view local) {
    switch (parent) {
      case SheetElement::worksheet:
        if (local == "sheetData") return SheetElement::sheet_data;
        if (local == "dimension") return SheetElement::dimension;
        if (local == "mergeCells") return SheetElement::merge_cells;
        return SheetElement::other;
      case SheetElement::sheet_data: return local == "row" ? SheetElement::row : SheetElement::other;
      case SheetElement::row: return local == "c" ? SheetElement::cell : SheetElement::other;
      case SheetElement::cell:
        if (local == "v") return SheetElement::value;
        if (local == "f") return SheetElement::formula;
        if (local == "is") return SheetElement::inline_string;
        return SheetElement::other;
      case SheetElement::inline_string:
        if (local == "t") return SheetElement::text;
        if (local == "r") return SheetElement::rich_run;
        return SheetElement::other;
      case SheetElement::rich_run: return local == "t" ? SheetElement::text : SheetElement::other;
      case SheetElement::merge_cells: return local == "mergeCell" ? SheetElement::merge_cell : SheetElement::other;
      default: return SheetElement::other;
    }
  }

  // An element that declares namespaces, or the root, which decides the sheet's namespace.
  SheetElement start_declaring(std::string_view qualified, std::span<const XmlAttribute> attributes);
  void leave_scope();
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
