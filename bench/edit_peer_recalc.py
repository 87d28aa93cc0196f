#!/usr/bin/python3
"""The edit benchmark's peer: the same change and recalculation done headless by LibreOffice.

Usage: edit_peer_recalc.py PROFILE_DIR WORKBOOK EDITS

Loads the workbook once, then EDITS times: sets C1 of the first sheet, recalculates everything and stores
the workbook as xlsx; prints the average of each step in milliseconds. Exits with 3 when LibreOffice or its
Python bridge is not available.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import libreoffice_session  # noqa: E402  (exits with 3 when LibreOffice is missing)
from libreoffice_session import prop  # noqa: E402


def main():
    if len(sys.argv) != 4:
        sys.exit(2)
    profile, workbook, edits = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
    with libreoffice_session.desktop(profile, "dalmet_edit_peer") as desktop:
        url = libreoffice_session.file_url(workbook)
        start = time.monotonic()
        doc = desktop.loadComponentFromURL(url, "_blank", 0, (prop("Hidden", True),))
        load_ms = (time.monotonic() - start) * 1000
        change = calc = store = 0.0
        for i in range(edits):
            t0 = time.monotonic()
            doc.Sheets.getByIndex(0).getCellByPosition(2, 0).setValue(i + 2)
            t1 = time.monotonic()
            doc.calculateAll()
            t2 = time.monotonic()
            doc.storeToURL(url, (prop("FilterName", "Calc MS Excel 2007 XML"),))
            t3 = time.monotonic()
            change, calc, store = change + t1 - t0, calc + t2 - t1, store + t3 - t2
        doc.close(True)
        print("%-52s %10.1f ms  (once)" % ("LibreOffice headless: load the workbook", load_ms))
        print("%-52s %10.1f ms" % ("LibreOffice: change, recalculate all, save as xlsx",
                                   (change + calc + store) * 1000 / edits))
        print("%-52s %10.1f ms" % ("  recalculate all", calc * 1000 / edits))
        print("%-52s %10.1f ms" % ("  save as xlsx", store * 1000 / edits))


if __name__ == "__main__":
    main()
