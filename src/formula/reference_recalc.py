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
from com.sun.star.sheet.CellFlags import FORMULA  # noqa: E402
from com.sun.star.sheet.FormulaResult import ERROR  # noqa: E402


def column_name(index):
    name = ""
    index += 1
    while index:
        index, rem = divmod(index - 1, 26)
        name = chr(65 + rem) + name
    return name


def cells(address):
    for row in range(address.StartRow, address.EndRow + 1):
        for col in range(address.StartColumn, address.EndColumn + 1):
            yield row, col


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
            # Results are read a block of formula cells at a time: with one round trip to LibreOffice per
            # cell, thousands of formulas took minutes. Only errors are read one by one, for the text
            # LibreOffice shows for them.
            errors = set()
            for address in sheet.queryFormulaCells(ERROR).getRangeAddresses():
                errors.update(cells(address))
            for address in sheet.queryContentCells(FORMULA).getRangeAddresses():
                block = sheet.getCellRangeByPosition(address.StartColumn, address.StartRow,
                                                     address.EndColumn, address.EndRow)
                for (row, col), value in zip(cells(address), (v for line in block.getDataArray() for v in line)):
                    if (row, col) in errors:
                        kind, value = "e", sheet.getCellByPosition(col, row).getString()
                    elif isinstance(value, float):
                        kind, value = "n", repr(value)
                    else:
                        kind, value = "s", value.replace("\t", " ").replace("\n", " ")
                    out.write("%s\t%s\t%s\t%s\n" % (path, column_name(col) + str(row + 1), kind, value))
            doc.close(True)


if __name__ == "__main__":
    main()
