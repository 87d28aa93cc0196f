/*
 * Classes number formats as number, date-time or duration, and gives the built-in ids their format
 * codes. A built-in id can be classed directly from its range, and a declared format is classed by
 * scanning its code. The ranges and the code table describe the same ids separately, so a change
 * to one has to be matched in the other: id 46 is a duration in the first and [h]:mm:ss in the
 * second. No function keeps state between calls.
 */
#include "spreadsheet/number_format_class.h"

namespace spreadsheet {

FormatClass builtin_format_class(std::uint32_t id) {
  // Has to precede the range test, since 45 to 47 would otherwise claim 46 as a date-time.
  if (id == 46) return FormatClass::Duration;
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
    return FormatClass::DateTime;
  return FormatClass::Number;
}

std::string_view builtin_format_code(std::uint32_t id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "$#,##0_);($#,##0)";
    case 6: return "$#,##0_);[Red]($#,##0)";
    case 7: return "$#,##0.00_);($#,##0.00)";
    case 8: return "$#,##0.00_);[Red]($#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return "m/d/yyyy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yyyy h:mm";
    // 27-36 and 50-58 are the East Asian locales' era and calendar dates and times; other locales show
    // them as their nearest plain date or time.
    case 32: return "h:mm";
    case 33: return "h:mm:ss";
    case 34:
    case 52:
    case 55: return "mmm-yy";
    case 35:
    case 53:
    case 56: return "d-mmm";
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 36:
    case 50:
    case 51:
    case 54:
    case 57:
    case 58: return "m/d/yyyy";
    case 37: return "#,##0_);(#,##0)";
    case 38: return "#,##0_);[Red](#,##0)";
    case 39: return "#,##0.00_);(#,##0.00)";
    case 40: return "#,##0.00_);[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    // Reached by id 0, by 23 to 26 and by ids above 58.
    default: return "General";
  }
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
        // Stops on the closing quote and the loop's increment steps past it; an unclosed quote
        // ends the scan. So in 0.00" days" the d, y and s are not seen.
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
        const auto inside =
            code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
        // Empty brackets do not count as elapsed time, nor does a colour such as [Red], which has
        // letters outside h, m and s.
        bool all_time_letters = !inside.empty();
        for (char t : inside)
          if (t != 'h' && t != 'H' && t != 'm' && t != 'M' && t != 's' && t != 'S') all_time_letters = false;
        if (all_time_letters) elapsed = true;
        i = close == std::string_view::npos ? code.size() : close;
        break;
      }
      case 'd':
      case 'D':
      case 'm':
      case 'M':
      case 'y':
      case 'Y':
      case 'h':
      case 'H':
      case 's':
      case 'S': date_part = true; break;
      default: break;
    }
  }
  // Elapsed wins over date_part, which the mm and ss in [h]:mm:ss also set.
  if (elapsed) return FormatClass::Duration;
  return date_part ? FormatClass::DateTime : FormatClass::Number;
}

}  // namespace spreadsheet
