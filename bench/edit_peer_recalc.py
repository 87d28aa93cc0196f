#!/usr/bin/python3
"""The edit benchmark's peer: the same change and recalculation done headless by LibreOffice.

Usage: edit_peer_recalc.py PROFILE_DIR WORKBOOK EDITS

Loads the workbook once, then EDITS times: sets C1 of the first sheet, recalculates everything and stores
the workbook as xlsx; prints the average of each step in milliseconds. Exits with 3 when LibreOffice or its
Python bridge is not available.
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


def main():
    if len(sys.argv) != 4:
        sys.exit(2)
    profile, workbook, edits = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
    pipe = "dalmet_edit_peer_%d" % os.getpid()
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
        url = uno.systemPathToFileUrl(workbook)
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
