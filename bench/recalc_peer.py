#!/usr/bin/python3
"""The formula bench's peer: LibreOffice headless, already running, opens a workbook and recalculates it.

Usage: recalc_peer.py PROFILE_DIR

Prints "ready" once LibreOffice answers. Then reads one request per line on standard input, "PATH SHEET
CELL" (CELL as column and row numbers from 0, "3 24999"): loads the workbook hidden, recalculates
everything, reads the cell's text, closes the workbook and prints that text on one line. Exits with 3 when
LibreOffice or its Python bridge is not available.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import libreoffice_session  # noqa: E402  (exits with 3 when LibreOffice is missing)
from libreoffice_session import prop  # noqa: E402


def main():
    if len(sys.argv) != 2:
        sys.exit(2)
    with libreoffice_session.desktop(os.path.abspath(sys.argv[1]), "dalmet_recalc_peer") as desktop:
        print("ready", flush=True)
        for line in sys.stdin:
            path, sheet, column, row = line.split()
            doc = desktop.loadComponentFromURL(libreoffice_session.file_url(path), "_blank", 0,
                                               (prop("Hidden", True),))
            doc.calculateAll()
            text = doc.Sheets.getByIndex(int(sheet)).getCellByPosition(int(column), int(row)).getString()
            doc.close(True)
            print(text, flush=True)


if __name__ == "__main__":
    main()
