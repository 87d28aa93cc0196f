/*
 * Decides whether a number format shows a cell as a plain number, a date or time, or an elapsed
 * time. Built-in ids are looked up by range and format codes are scanned once, skipping the parts
 * that are literal text or padding. Both functions keep no state.
 */
#include "spreadsheet/number_format.h"

namespace spreadsheet {

FormatClass builtin_format_class(std::uint32_t id) {
  // Tested first because 46 also lies in the 45 to 47 range below.
  if (id == 46) return FormatClass::Duration;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
    return FormatClass::DateTime;
  return FormatClass::Number;
}

FormatClass format_code_class(std::string_view code) {
  bool date_part = false;
  bool elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    switch (c) {
      case ';':
        i = code.size();  // only the first section decides how positive numbers show
        break;
      case '"': {
        const auto close = code.find('"', i + 1);
        i = close == std::string_view::npos ? code.size() : close;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is shown literally or is padding
        break;
      case '[': {
        const auto close = code.find(']', i + 1);
        const auto inside = code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
        // [h] or [mm] means elapsed time, while [Red] or [$-409] has other characters and is
        // skipped.
        bool all_time_letters = !inside.empty();
        for (char t : inside)
          if (t != 'h' && t != 'H' && t != 'm' && t != 'M' && t != 's' && t != 'S') all_time_letters = false;
        if (all_time_letters) elapsed = true;
        i = close == std::string_view::npos ? code.size() : close;
        break;
      }
      case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y': case 'h': case 'H': case 's': case 'S':
        date_part = true;
        break;
      default:
        break;
    }
  }
  // [h]:mm:ss sets both flags, so the elapsed test has to come first.
  if (elapsed) return FormatClass::Duration;
  return date_part ? FormatClass::DateTime : FormatClass::Number;
}

}  // namespace spreadsheet
