// The words of the program's sentences that name the user's machine, the file manager's action that shows a
// file in its folder, and the programs that work out a workbook's formulas, said as they are true on this
// platform. Every sentence that names one of them takes the word from here, and nowhere else spells it.
#pragma once

#include <string_view>

namespace util::words {

// "Saved to the file on the user's computer.", "this computer has no ...".
inline constexpr std::string_view kComputer = "computer";
// The action that reveals a file in its folder: "use Show in Folder".
inline constexpr std::string_view kShowInFolder = "Show in Folder";
// The programs that show a workbook's formula results once the file is opened in them.
inline constexpr std::string_view kSpreadsheetApps = "Excel or LibreOffice";

}  // namespace util::words
