#!/usr/bin/python3
"""Recalculates workbooks in LibreOffice headless and prints every formula cell's result.

Usage: reference_recalc.py PROFILE_DIR WORKBOOK...

For each workbook, one line per formula cell of its first sheet:
    path<TAB>cell<TAB>kind<TAB>value
where kind is "n" (number, written with 17 significant digits), "s" (text), "e" (an error, as shown).
Exits with 3 when LibreOffice or its Python bridge is not available.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import libreoffice_session  # noqa: E402  (exits with 3 when LibreOffice is missing)
from libreoffice_session import prop  # noqa: E402


def column_name(index):
    name = ""
    index += 1
    while index:
        index, rem = divmod(index - 1, 26)
        name = chr(65 + rem) + name
    return name


def main():
    if len(sys.argv) < 3:
        sys.exit(2)
    with libreoffice_session.desktop(sys.argv[1], "dalmet_reference") as desktop:
        out = sys.stdout
        for path in sys.argv[2:]:
            url = libreoffice_session.file_url(path)
            doc = desktop.loadComponentFromURL(url, "_blank", 0, (prop("Hidden", True),))
            doc.calculateAll()
            sheet = doc.Sheets.getByIndex(0)
            cursor = sheet.createCursor()
            cursor.gotoEndOfUsedArea(False)
            last_row = cursor.RangeAddress.EndRow
            last_col = cursor.RangeAddress.EndColumn
            for row in range(last_row + 1):
                for col in range(last_col + 1):
                    cell = sheet.getCellByPosition(col, row)
                    if not cell.getFormula().startswith("="):
                        continue
                    name = column_name(col) + str(row + 1)
                    result = cell.FormulaResultType2
                    if cell.getError() != 0:
                        kind, value = "e", cell.getString()
                    elif result == 1:
                        kind, value = "n", repr(cell.getValue())
                    else:
                        kind, value = "s", cell.getString().replace("\t", " ").replace("\n", " ")
                    out.write("%s\t%s\t%s\t%s\n" % (path, name, kind, value))
            doc.close(True)


if __name__ == "__main__":
    main()
