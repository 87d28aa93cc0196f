#!/usr/bin/python3
"""Recalculates workbooks in LibreOffice headless and prints every formula cell's result.

Usage: reference_recalc.py PROFILE_DIR WORKBOOK...

For each workbook, one line per formula cell of its first sheet:
    path<TAB>cell<TAB>kind<TAB>value
where kind is "n" (number, written with 17 significant digits), "s" (text), "e" (an error, as shown).
Exits with 3 when LibreOffice or its Python bridge is not available.
"""
import os
import subprocess
import sys
import time

try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except ImportError:
    sys.exit(3)


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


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
    profile = os.path.abspath(sys.argv[1])
    pipe = "dalmet_reference_%d" % os.getpid()
    office = subprocess.Popen(
        ["soffice", "--headless", "--invisible", "--norestore", "--nologo",
         "-env:UserInstallation=file://" + profile,
         "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        context = None
        for _ in range(600):
            try:
                context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except NoConnectException:
                if office.poll() is not None:
                    sys.exit(3)
                time.sleep(0.1)
        if context is None:
            sys.exit(3)
        desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        out = sys.stdout
        for path in sys.argv[2:]:
            url = uno.systemPathToFileUrl(os.path.abspath(path))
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
        try:
            desktop.terminate()
        except Exception:
            pass
    finally:
        try:
            office.wait(timeout=20)
        except subprocess.TimeoutExpired:
            office.kill()
            office.wait()


if __name__ == "__main__":
    main()
