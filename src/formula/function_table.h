// The one table of the worksheet functions the engine knows: each function's name, how the file format
// writes it, how many arguments it takes and how, whether it is recalculated on every change, and whether
// the engine implements it. The parser, the registry of implementations, the writer of formulas into
// files and the list of supported functions all read it; a new function is one row here plus its code in
// its family's file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace formula {

// Marks of a row, or-ed together.
enum FunctionMark : std::uint8_t {
  // Newer than the file format's first version: files write it "_xlfn.NAME", and a program that reads a
  // bare name of it from a file takes it for an unknown name.
  kNewer = 1,
  // Newer, and written "_xlfn._xlws.NAME" as the file format lists it.
  kNewerWorksheet = 2,
  // Its result may change although no cell it refers to changed (RAND, NOW, OFFSET ...).
  kVolatile = 4,
  // Takes several areas as one reference (INDEX((A1:A2,C3:C4),1,1,2)); other functions leave such an
  // argument not worked out.
  kAreaLists = 8,
  // A function of the spreadsheet program that the engine does not work out: a formula calling it is
  // left not worked out, never shown as an unknown name.
  kNotImplemented = 16,
  // Takes a reference across sheets, such as Jan:Mar!B5, as one area on each sheet; for the others such
  // a reference is #VALUE!.
  kAcrossSheets = 32,
};

struct FunctionRow {
  std::string_view name;  // upper case, without any file prefix
  int min_args = 0;
  int max_args = 255;
  // How each argument is taken, one letter per parameter:
  //   'v' as evaluated: a reference stays an area (ranges of SUM, COUNTIF ...);
  //   'a' evaluated as in an array formula, so that (A1:A5>2) is an array (SUMPRODUCT, LARGE's data ...);
  //   's' a single value: an array there, or a range inside an array formula, applies the function
  //       element by element and gives an array of results; a range elsewhere is cut to the formula's
  //       row or column.
  // The last letter repeats for further arguments; after a '*' the letters that follow repeat as a group.
  // Functions that take their arguments unevaluated (IF, LET ...) are "v".
  std::string_view params = "v";
  std::uint8_t marks = 0;

  bool has(FunctionMark mark) const { return (marks & mark) != 0; }
  bool implemented() const { return !has(kNotImplemented); }
  // "", "_xlfn." or "_xlfn._xlws.": what the file format writes before the name.
  std::string_view file_prefix() const;
};

// Every row, sorted by name.
std::span<const FunctionRow> function_rows();

// The row of that name (upper case, without file prefixes), or null for a name no function has.
const FunctionRow* function_row(std::string_view upper_name);

// A function's name as a formula or a file spells it, with the file format's prefixes taken off.
struct FunctionName {
  std::string_view written;   // as written, without prefixes ("xlookup")
  std::string upper;          // the same in upper case, as rows are named ("XLOOKUP")
  bool newer = false;         // it carried "_xlfn." or "_xlws.": the spreadsheet program has such a function
  bool user_defined = false;  // it carried "_xludf.": a function of the workbook's own code
};
FunctionName read_function_name(std::string_view written);

}  // namespace formula
