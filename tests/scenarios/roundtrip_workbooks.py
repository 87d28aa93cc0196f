"""Every workbook our commands write is one they can read and change again, and one other programs open.

Real workbooks saved by other programs (tests/fixtures/spreadsheets), one with a stored picture, and one
our own command wrote, each go through the same road: a cell far from the data, a cell inside it, a new
sheet, a rename back and forth, and an undo. After every step the package is checked: it is a sound ZIP
whose XML parts all parse, every entry the step did not change keeps its local header and data byte for
byte, our reader reads the same values, and LibreOffice (where it is installed) opens it with the same
values and sheets.

Run on its own (it takes a while): python3 -m unittest roundtrip_workbooks
"""
import contextlib
import glob
import io
import json
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile
from xml.etree import ElementTree

from invoke import Session

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "spreadsheets")
sys.path.insert(0, os.path.join(HERE, "..", "support"))

FAR = "A1000000"
FAR_VALUE = 42
# Parts that a step may write anew with the same text (a rename back, a calculation flag already set).
REWRITTEN_AS_IS = {"xl/workbook.xml", "[Content_Types].xml", "xl/_rels/workbook.xml.rels"}
WINDOW = "A1:T40"


def local_records(data):
    """Each entry's local header and data, raw, by name."""
    out = {}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            at = info.header_offset
            name_length, extra_length = struct.unpack("<HH", data[at + 26:at + 30])
            out[info.filename] = data[at:at + 30 + name_length + extra_length + info.compress_size]
    return out


def contents(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {name: z.read(name) for name in z.namelist()}


def with_stored_picture(data):
    """The workbook repacked as it was, plus a picture stored uncompressed, as spreadsheet programs store them."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            target.writestr(info, source.read(info.filename), compress_type=info.compress_type)
        target.writestr(zipfile.ZipInfo("xl/media/image1.png", (2020, 5, 17, 10, 30, 0)),
                        b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8, compress_type=zipfile.ZIP_STORED)
    return out.getvalue()


def picked_cell(view):
    """A cell inside the data that holds a plain value our edit can write back as it is."""
    formulas = set(view.get("formulas", {}))
    first = view["range"].split(":")[0]
    row0 = int(re.sub(r"[A-Z]", "", first))
    col0 = column_number(re.sub(r"[0-9]", "", first))
    for r, row in enumerate(view["rows"]):
        for c, value in enumerate(row):
            name = column_name(col0 + c) + str(row0 + r)
            if value is None or name in formulas or isinstance(value, (list, dict)):
                continue
            # Errors, cut texts, dates and durations (read as the text of their serial number) are shown as
            # text, and written back as text they would change.
            if isinstance(value, str) and (value.startswith("#") or value.endswith("\u2026")
                                           or re.match(r"\d{4}-\d\d-\d\d", value)
                                           or re.fullmatch(r"-?\d+(\.\d+)?", value)):
                continue
            return name, value
    return None


def constants(view):
    """The values of the read window, formula cells left out: an edit works formulas out afresh."""
    formulas = set(view.get("formulas", {}))
    first = view["range"].split(":")[0]
    row0 = int(re.sub(r"[A-Z]", "", first))
    col0 = column_number(re.sub(r"[0-9]", "", first))
    return [[None if column_name(col0 + c) + str(row0 + r) in formulas else value for c, value in enumerate(row)]
            for r, row in enumerate(view["rows"])]


def column_number(letters):
    n = 0
    for ch in letters:
        n = n * 26 + ord(ch) - 64
    return n


def column_name(n):
    out = ""
    while n > 0:
        n, rest = divmod(n - 1, 26)
        out = chr(65 + rest) + out
    return out


class LibreOffice:
    """One LibreOffice for the whole run, or none where it (or its Python bridge) is missing."""

    def __init__(self, stack):
        self.desktop = None
        if not shutil.which("soffice"):
            self.missing("soffice")
            return
        try:
            import libreoffice_session
        except SystemExit:
            self.missing("LibreOffice's Python bridge")
            return
        self.session = libreoffice_session
        profile = stack.enter_context(tempfile.TemporaryDirectory(prefix="dalmet-lo-"))
        try:
            self.desktop = stack.enter_context(libreoffice_session.desktop(profile, "dalmet_roundtrip"))
        except SystemExit:
            self.missing("a LibreOffice session")
            self.desktop = None

    @staticmethod
    def missing(what):
        # The test command installs LibreOffice under CI, so there its absence is a set-up fault, not a skip.
        if os.environ.get("CI") == "true":
            raise SystemExit(f"{what} is missing under CI; the test command installs LibreOffice")

    def view(self, path, areas):
        """Sheet names, and per sheet of `areas` (name -> (rows, columns)) its formulas and values there."""
        doc = self.desktop.loadComponentFromURL(self.session.file_url(path), "_blank", 0,
                                                (self.session.prop("Hidden", True),))
        try:
            sheets = doc.Sheets
            names = list(sheets.ElementNames)
            seen = {}
            for name, (rows, cols) in areas.items():
                if name not in names or rows == 0:
                    continue
                area = sheets.getByName(name).getCellRangeByPosition(0, 0, cols - 1, rows - 1)
                formulas = [list(r) for r in area.getFormulaArray()]
                data = [list(r) for r in area.getDataArray()]
                # A formula's value may be worked out afresh on opening; its text must stay.
                seen[name] = [[f if f.startswith("=") else (f, d) for f, d in zip(fr, dr)]
                              for fr, dr in zip(formulas, data)]
            far = None
            first = sheets.getByIndex(0)
            far_cell = first.getCellRangeByName(FAR)
            if far_cell.getFormula():
                far = far_cell.getValue()
            return names, seen, far
        finally:
            doc.close(True)

    def grid(self, path, sheet, area):
        """The values of an area as LibreOffice works them out on opening."""
        doc = self.desktop.loadComponentFromURL(self.session.file_url(path), "_blank", 0,
                                                (self.session.prop("Hidden", True),))
        try:
            return [list(r) for r in doc.Sheets.getByName(sheet).getCellRangeByName(area).getDataArray()]
        finally:
            doc.close(True)

    def sheets_book(self, path):
        """A workbook LibreOffice saves: a 3-D summary over Jan:Mar and over 'Q Apr':'Q May', a pivot table
        over Data, a chart over Figures, and Notes that nothing names."""
        from com.sun.star.awt import Rectangle
        from com.sun.star.sheet.DataPilotFieldOrientation import DATA, ROW
        from com.sun.star.table import CellAddress, CellRangeAddress
        doc = self.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0,
                                                (self.session.prop("Hidden", True),))
        try:
            sheets = doc.Sheets
            names = ["Summary", "Jan", "Feb", "Mar", "Q Apr", "Q May", "Data", "Figures", "Notes"]
            sheets.getByIndex(0).Name = names[0]
            for n, name in enumerate(names[1:], 1):
                sheets.insertNewByName(name, n)
            for n, name in enumerate(names[1:6], 1):
                sheets.getByName(name).getCellRangeByName("B2").Value = n * 10
            for sheet in ("Data", "Figures"):
                for r, (label, qty) in enumerate([("Region", "Qty"), ("North", 3), ("South", 5), ("North", 7)]):
                    cells = sheets.getByName(sheet)
                    cells.getCellByPosition(0, r).String = label
                    if isinstance(qty, str):
                        cells.getCellByPosition(1, r).String = qty
                    else:
                        cells.getCellByPosition(1, r).Value = qty
            summary = sheets.getByName("Summary")
            summary.getCellRangeByName("A1").Formula = "=SUM($Jan.B2:$Mar.B2)"
            summary.getCellRangeByName("A2").Formula = "=SUM($'Q Apr'.B2:$'Q May'.B2)"
            summary.getCellRangeByName("A3").Formula = "=$Notes.A1&\"\""

            def area(sheet):
                a = CellRangeAddress()
                a.Sheet, a.StartColumn, a.StartRow, a.EndColumn, a.EndRow = names.index(sheet), 0, 0, 1, 3
                return a
            pilots = summary.getDataPilotTables()
            descriptor = pilots.createDataPilotDescriptor()
            descriptor.setSourceRange(area("Data"))
            descriptor.getDataPilotFields().getByIndex(0).Orientation = ROW
            descriptor.getDataPilotFields().getByIndex(1).Orientation = DATA
            at = CellAddress()
            at.Sheet, at.Column, at.Row = 0, 3, 0
            pilots.insertNewByName("Pivot", at, descriptor)
            place = Rectangle()
            place.X, place.Y, place.Width, place.Height = 1000, 5000, 8000, 5000
            sheets.getByName("Figures").getCharts().addNewByName("Chart", place, (area("Figures"),), True, True)
            doc.storeToURL(self.session.file_url(path), (self.session.prop("FilterName", "Calc MS Excel 2007 XML"),))
        finally:
            doc.close(True)

    def areas(self, path):
        doc = self.desktop.loadComponentFromURL(self.session.file_url(path), "_blank", 0,
                                                (self.session.prop("Hidden", True),))
        try:
            out = {}
            for name in doc.Sheets.ElementNames:
                cursor = doc.Sheets.getByName(name).createCursor()
                cursor.gotoEndOfUsedArea(False)
                end = cursor.getRangeAddress()
                out[name] = (min(end.EndRow + 1, 60), min(end.EndColumn + 1, 30))
            return out
        finally:
            doc.close(True)


MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
TYPES = "application/vnd.openxmlformats-officedocument.spreadsheetml."
UTF8 = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def handmade(sheets, declaration=UTF8):
    """A workbook written part by part: `sheets` lists (name, cells, tail, tables), cells as (ref, value) where
    a value ("=formula", result) is a formula with its cached result; `tables` lists (part name, XML) of the
    sheet's tables."""
    parts, overrides, workbook_rels, sheet_elements = [], [], [], []
    overrides.append(("/xl/workbook.xml", TYPES + "sheet.main+xml"))
    table_number = 0
    for n, (name, cells, tail, tables) in enumerate(sheets, 1):
        rows = {}
        for ref, value in cells:
            rows.setdefault(int(re.sub(r"[A-Z]", "", ref)), []).append((ref, value))
        data = ""
        for r in sorted(rows):
            data += '<row r="%d">' % r
            for ref, value in rows[r]:
                if isinstance(value, tuple):
                    data += '<c r="%s"><f>%s</f><v>%s</v></c>' % (ref, escape(value[0][1:]), value[1])
                elif isinstance(value, str):
                    data += '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, escape(value))
                else:
                    data += '<c r="%s"><v>%s</v></c>' % (ref, value)
            data += "</row>"
        table_parts = ""
        if tables:
            rels = ""
            for k, (_, xml) in enumerate(tables, 1):
                table_number += 1
                part = "xl/tables/table%d.xml" % table_number
                parts.append((part, UTF8 + xml))
                overrides.append(("/" + part, TYPES + "table+xml"))
                rels += '<Relationship Id="rId%d" Type="%s/table" Target="../tables/table%d.xml"/>' % (
                    k, RELS, table_number)
            parts.append(("xl/worksheets/_rels/sheet%d.xml.rels" % n,
                          UTF8 + '<Relationships xmlns="%s">%s</Relationships>' % (PACKAGE_RELS, rels)))
            table_parts = '<tableParts count="%d">%s</tableParts>' % (
                len(tables), "".join('<tablePart r:id="rId%d"/>' % k for k in range(1, len(tables) + 1)))
        parts.append(("xl/worksheets/sheet%d.xml" % n, declaration + '<worksheet xmlns="%s" xmlns:r="%s"><sheetData>%s'
                      "</sheetData>%s%s</worksheet>" % (MAIN, RELS, data, tail, table_parts)))
        overrides.append(("/xl/worksheets/sheet%d.xml" % n, TYPES + "worksheet+xml"))
        workbook_rels.append('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
                             % (n, RELS, n))
        sheet_elements.append('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (escape(name, {'"': "&quot;"}), n, n))
    types = "".join('<Override PartName="%s" ContentType="%s"/>' % o for o in overrides)
    head = [
        ("[Content_Types].xml", UTF8 + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>%s</Types>' % types),
        ("_rels/.rels", UTF8 + '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
         'Target="xl/workbook.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/'
         '2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>' % (PACKAGE_RELS, RELS)),
        ("docProps/app.xml", UTF8 + '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/'
         'extended-properties"><Application>handmade</Application></Properties>'),
        ("xl/workbook.xml", UTF8 + '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>'
         % (MAIN, RELS, "".join(sheet_elements))),
        ("xl/_rels/workbook.xml.rels", UTF8 + '<Relationships xmlns="%s">%s</Relationships>'
         % (PACKAGE_RELS, "".join(workbook_rels))),
    ]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in head + parts:
            z.writestr(name, text.encode("latin-1" if "ISO-8859-1" in text[:60] else "utf-8"))
    return out.getvalue()


def escape(text, more=None):
    from xml.sax.saxutils import escape as xml_escape
    return xml_escape(text, more or {})


def table_book():
    """A table Sales with a calculated column and a totals row, and a formula on another sheet over it."""
    cells = [("A1", "Region"), ("B1", "Qty"), ("C1", "Price"), ("D1", "Total")]
    for r in (2, 3, 4):
        cells += [("A%d" % r, "r%d" % r), ("B%d" % r, r), ("C%d" % r, 10),
                  ("D%d" % r, ("=Sales[[#This Row],[Qty]]*Sales[[#This Row],[Price]]", r * 10))]
    cells += [("A5", "Total"), ("B5", ("=SUBTOTAL(109,Sales[Qty])", 9))]
    table = ('<table xmlns="%s" id="1" name="Sales" displayName="Sales" ref="A1:D5" totalsRowCount="1">'
             '<autoFilter ref="A1:D4"/><tableColumns count="4"><tableColumn id="1" name="Region" '
             'totalsRowLabel="Total"/><tableColumn id="2" name="Qty" totalsRowFunction="sum"/>'
             '<tableColumn id="3" name="Price"/><tableColumn id="4" name="Total"><calculatedColumnFormula>'
             'Sales[[#This Row],[Qty]]*Sales[[#This Row],[Price]]</calculatedColumnFormula></tableColumn>'
             '</tableColumns><tableStyleInfo name="TableStyleMedium2" showFirstColumn="0" showLastColumn="0" '
             'showRowStripes="1" showColumnStripes="0"/></table>' % MAIN)
    return handmade([("Data", cells, "", [("t", table)]), ("Summary", [("A1", ("=SUM(Sales[Qty])", 9))], "", [])])


def with_swallowing_entry(data, swallower="docProps/app.xml", swallowed="xl/worksheets/sheet1.xml"):
    """The package with `swallower` streamed just before `swallowed`, its directory record claiming sizes
    that take in the whole local record of `swallowed`: a reader of the directory reads the old worksheet
    as part of it, and one walking the local records finds the worksheet on its own."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        infos = z.infolist()
        texts = {i.filename: z.read(i.filename) for i in infos}

    def record(name, body, crc, flags=0, sizes=None):
        encoded = name.encode()
        compressed, size = sizes or (len(body), len(body))
        return struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, 0, 0, 0x21, crc, compressed, size,
                           len(encoded), 0) + encoded + body

    out, directory, count = b"", b"", 0

    def central(name, crc, size, offset, flags=0):
        encoded = name.encode()
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, flags, 0, 0, 0x21, crc, size, size,
                           len(encoded), 0, 0, 0, 0, 0, offset) + encoded

    import zlib
    for info in infos:
        name = info.filename
        if name == swallowed:
            continue
        if name == swallower:
            inner = record(swallowed, texts[swallowed], zlib.crc32(texts[swallowed]))
            body = texts[name] + inner
            crc = zlib.crc32(body)
            at = len(out)
            out += record(name, texts[name], 0, flags=0x08, sizes=(0, 0))
            inner_at = len(out)
            out += inner + struct.pack("<IIII", 0x08074b50, crc, len(body), len(body))
            directory += central(name, crc, len(body), at, flags=0x08)
            directory += central(swallowed, zlib.crc32(texts[swallowed]), len(texts[swallowed]), inner_at)
            count += 2
            continue
        at = len(out)
        out += record(name, texts[name], zlib.crc32(texts[name]))
        directory += central(name, zlib.crc32(texts[name]), len(texts[name]), at)
        count += 1
    return out + directory + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(directory), len(out), 0)


def workbooks():
    """(label, bytes) of every workbook on the road."""
    books = []
    for path in sorted(glob.glob(os.path.join(FIXTURES, "*.xlsx")) + glob.glob(os.path.join(FIXTURES, "*.xlsm"))):
        with open(path, "rb") as f:
            books.append((os.path.basename(path), f.read()))
    first = dict(books)["issues.xlsx"]
    books.append(("issues.xlsx with a stored picture", with_stored_picture(first)))
    return books


class RoundTrip(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.office = LibreOffice(cls.stack)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Books")
        os.makedirs(self.folder)

    def run_steps(self, requests):
        answers, _ = self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}] + requests,
                                "--pick", self.folder, "--approve", "allow", "--page-ui", timeout=120)
        return [answers[n + 1] for n in range(len(requests))]

    def one(self, request):
        return self.run_steps([request])[0]

    def read(self, path):
        return self.one({"cmd": "cmd_local_read_range", "args": {
            "scope": "chat", "path": path, "range": WINDOW}})

    def check_package(self, label, before, after, step, may_rewrite=()):
        where = "%s, %s" % (label, step)
        with zipfile.ZipFile(io.BytesIO(after)) as z:
            self.assertIsNone(z.testzip(), where)
            for name in z.namelist():
                if name.endswith(".xml") or name.endswith(".rels"):
                    try:
                        ElementTree.fromstring(z.read(name))
                    except ElementTree.ParseError as e:
                        self.fail("%s: %s does not parse: %s" % (where, name, e))
        old, new = contents(before), contents(after)
        old_raw, new_raw = local_records(before), local_records(after)
        for name, text in old.items():
            if name in new and new[name] == text and name not in REWRITTEN_AS_IS and not name.startswith(may_rewrite):
                self.assertEqual(new_raw[name], old_raw[name], "%s: %s was not copied as it was" % (where, name))

    def check_readers(self, label, path, step, ours_before, lo_before, sheets):
        where = "%s, %s" % (label, step)
        ours = self.read(path)
        self.assertIn("ok", ours, where)
        self.assertEqual(constants(ours["ok"]), constants(ours_before), where)
        self.assertEqual(ours["ok"]["formulas"], ours_before["formulas"], where)
        if self.office.desktop is None:
            return
        names, seen, far = self.office.view(path, self.areas)
        self.assertEqual(names, sheets, where)
        self.assertEqual(seen, lo_before, where)
        self.assertEqual(far, FAR_VALUE, where)

    def test_every_step_leaves_a_workbook_we_and_others_can_read_and_change(self):
        books = workbooks()
        # A workbook our own command wrote goes the same road.
        written = os.path.join(self.folder, "Written.xlsx")
        made = self.one({"cmd": "cmd_write_workbook", "args": {"scope": "chat", "path": written, "sheets": [
            {"name": "Data", "rows": [["Item", "Cost"], ["Rent", 1200], ["Food", 300],
                                      ["Total", {"formula": "=SUM(B2:B3)"}]]},
            {"name": "Notes", "rows": [["a & b < c"]]}]}})
        self.assertIn("ok", made)
        with open(written, "rb") as f:
            books.append(("a workbook we wrote", f.read()))
        os.remove(written)

        for label, original in books:
            with self.subTest(workbook=label):
                self.road(label, original)

    def test_newer_functions_we_write_carry_the_prefixes_other_programs_read(self):
        # A bare newer name in a file is an unknown name to the programs that read it: the stored text
        # carries the file format's prefixes, and our reader and engine read that text back.
        path = os.path.join(self.folder, "Newer.xlsx")
        cells = {
            "B6": ("=LET(x,SUM(B2:B4),x*2)", "_xlfn.LET(_xlpm.x,SUM(B2:B4),_xlpm.x*2)", "3360"),
            "B7": ("=LET(f,LAMBDA(a,a+1),f(B2))", "_xlfn.LET(_xlpm.f,_xlfn.LAMBDA(_xlpm.a,_xlpm.a+1),_xlpm.f(B2))",
                   "1301"),
            "B8": ('=XLOOKUP("Food",A2:A4,B2:B4)', '_xlfn.XLOOKUP("Food",A2:A4,B2:B4)', "300"),
            "B9": ("=SUM(FILTER(B2:B4,B2:B4>100))", "SUM(_xlfn._xlws.FILTER(B2:B4,B2:B4>100))", "1600"),
        }
        rows = [["Item", "Cost"], ["Rent", 1200], ["Food", 300], ["Fuel", 80], [None, None]]
        rows += [[cell, {"formula": typed}] for cell, (typed, _, _) in cells.items()]
        made = self.one({"cmd": "cmd_write_workbook", "args": {"scope": "chat", "path": path, "sheets": [
            {"name": "Data", "rows": rows}]}})
        self.assertIn("ok", made, made)
        with open(path, "rb") as f:
            with zipfile.ZipFile(io.BytesIO(f.read())) as z:
                sheet = ElementTree.fromstring(z.read("xl/worksheets/sheet1.xml"))
        ns = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
        stored = {c.get("r"): c.find("m:f", ns).text for c in sheet.iterfind(".//m:c", ns) if c.find("m:f", ns) is not None}
        self.assertEqual(stored, {cell: text for cell, (_, text, _) in cells.items()})

        ours = self.read(path)
        self.assertIn("ok", ours, ours)
        self.assertEqual(ours["ok"]["formulas"], {cell: "=" + text for cell, (_, text, _) in cells.items()})
        edited = self.one({"cmd": "cmd_user_edit_cells", "args": {
            "scope": "chat", "path": path, "sheet": "Data", "edits": [{"cell": "B2", "value": 1300}]}})
        self.assertIn("ok", edited, edited)
        shown = {c["cell"]: (c["text"], c["calculated"]) for c in edited["ok"]["shown"]}
        for cell, (_, _, value) in cells.items():
            self.assertEqual(shown.get(cell), (value, True), cell)

        if self.office.desktop is None:
            return
        names, seen, _ = self.office.view(path, {"Data": (9, 2)})
        self.assertEqual(names, ["Data"])
        for cell, (typed, _, _) in cells.items():
            row = int(cell[1:]) - 1
            function = re.match(r"=(?:SUM\()?([A-Z]+)", typed).group(1)
            self.assertIn(function, seen["Data"][row][1].upper(), cell)

    def road(self, label, original):
        path = os.path.join(self.folder, "Book.xlsm" if label.endswith(".xlsm") else "Book.xlsx")
        with open(path, "wb") as f:
            f.write(original)
        with zipfile.ZipFile(io.BytesIO(original)) as z:
            sheets = re.findall(r'<(?:\w+:)?sheet\b[^>]*\bname="([^"]*)"', z.read("xl/workbook.xml").decode())
        sheets = [ElementTree.fromstring('<x a="%s"/>' % n).get("a") for n in sheets]
        first = sheets[0]

        ours_before = self.read(path)
        self.assertIn("ok", ours_before, label)
        ours_before = ours_before["ok"]
        lo_before = None
        if self.office.desktop is not None:
            self.areas = self.office.areas(path)
            _, lo_before, _ = self.office.view(path, self.areas)

        def file_bytes():
            with open(path, "rb") as f:
                return f.read()

        inside = picked_cell(ours_before)
        steps = [
            ("an edit far from the data", {"cmd": "cmd_user_edit_cells", "args": {
                "scope": "chat", "path": path, "sheet": first, "edits": [{"cell": FAR, "value": FAR_VALUE}]}}),
        ]
        if inside:
            steps.append(("an edit inside the data", {"cmd": "cmd_edit_cells", "args": {
                "scope": "chat", "path": path, "sheet": first, "edits": [{"cell": inside[0], "value": inside[1]}]}}))
        steps += [
            ("a new sheet", {"cmd": "cmd_user_add_sheet", "args": {"scope": "chat", "path": path, "name": "Round trip"}}),
            ("a rename", {"cmd": "cmd_rename_sheet", "args": {
                "scope": "chat", "path": path, "sheet": "Round trip", "name": "Trip back"}}),
            ("a rename back", {"cmd": "cmd_user_rename_sheet", "args": {
                "scope": "chat", "path": path, "sheet": "Trip back", "name": "Round trip"}}),
        ]
        expected_sheets = {"a new sheet": sheets + ["Round trip"], "a rename": sheets + ["Trip back"],
                           "a rename back": sheets + ["Round trip"]}
        before = file_bytes()
        history = []
        for step, request in steps:
            answer = self.one(request)
            self.assertIn("ok", answer, "%s, %s: %s" % (label, step, answer))
            if step == "an edit far from the data":
                self.assertIn({"sheet": first, "cell": FAR, "text": str(FAR_VALUE), "calculated": True},
                              answer["ok"]["shown"], "%s: the far edit was worked out" % label)
            if step == "an edit inside the data":
                self.assertEqual(answer["ok"]["changes"][0]["before"], inside[1], label)
            after = file_bytes()
            # An edit of a table's header writes the table's part anew, whether its name changed or not.
            self.check_package(label, before, after, step, ("xl/tables/",) if "edit" in step else ())
            self.check_readers(label, path, step, ours_before, lo_before, expected_sheets.get(step, sheets))
            history.append((answer["ok"]["editId"], before))
            before = after

        # Undo puts back the bytes from before the last change, which are read and changed again as well.
        edit_id, earlier = history[-1]
        undone = self.one({"cmd": "cmd_undo_edit", "args": {"scope": "chat", "editId": edit_id}})
        self.assertIn("ok", undone, "%s: %s" % (label, undone))
        self.assertEqual(file_bytes(), earlier, label)
        again = self.one({"cmd": "cmd_user_edit_cells", "args": {
            "scope": "chat", "path": path, "sheet": "Trip back", "edits": [{"cell": "B2", "value": "after undo"}]}})
        self.assertIn("ok", again, "%s: %s" % (label, again))
        self.check_package(label, earlier, file_bytes(), "an edit after the undo")

    # Changes that would break what refers to them are refused and leave the file as it was; the changes
    # next to them go through, and what they write reads alike in our reader and in LibreOffice.

    def file_bytes(self, path):
        with open(path, "rb") as f:
            return f.read()

    def ours(self, path, sheet, area):
        answer = self.one({"cmd": "cmd_local_read_range", "args": {
            "scope": "chat", "path": path, "sheet": sheet, "range": area}})
        self.assertIn("ok", answer, answer)
        return answer["ok"]["rows"]

    def agree(self, where, path, areas):
        """Our reader gives the values LibreOffice gives, over each (sheet, area)."""
        for sheet, area in areas:
            ours = [[("" if v is None else float(v) if isinstance(v, (int, float)) else v) for v in row]
                    for row in self.ours(path, sheet, area)]
            if self.office.desktop is None:
                continue
            theirs = self.office.grid(path, sheet, area)
            width = max(len(r) for r in theirs)
            ours = [row + [""] * (width - len(row)) for row in ours] + [[""] * width] * (len(theirs) - len(ours))
            self.assertEqual(ours, theirs, "%s: %s!%s" % (where, sheet, area))

    def walk(self, label, path, steps, areas):
        """Runs each (step, request, refusal or None); a refused step changes no byte, a step that goes
        through leaves a sound package whose untouched entries are copied as they were."""
        for step, request, refusal in steps:
            where = "%s, %s" % (label, step)
            before = self.file_bytes(path)
            answer = self.one(request)
            if refusal is not None:
                self.assertEqual(answer.get("error"), refusal, where)
                self.assertEqual(self.file_bytes(path), before, where)
                continue
            self.assertIn("ok", answer, "%s: %s" % (where, answer))
            self.check_package(label, before, self.file_bytes(path), step, ("xl/tables/",))
            self.agree(where, path, areas)

    def place(self, data):
        path = os.path.join(self.folder, "Book.xlsx")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def edit(self, path, sheet, cell, value):
        return {"cmd": "cmd_user_edit_cells", "args": {
            "scope": "chat", "path": path, "sheet": sheet, "edits": [{"cell": cell, "value": value}]}}

    def rename(self, path, sheet, name):
        return {"cmd": "cmd_user_rename_sheet", "args": {"scope": "chat", "path": path, "sheet": sheet, "name": name}}

    def test_a_table_header_that_formulas_name_keeps_its_name(self):
        path = self.place(table_book())
        areas = [("Data", "A1:D5"), ("Summary", "A1:A1")]
        self.agree("the table", path, areas)
        self.walk("the table", path, [
            ("a header that its calculated column, totals row and another sheet name",
             self.edit(path, "Data", "B1", "Quantity"),
             'formulas or names in this workbook refer to the table column "Qty" by name; renaming it here would '
             "break them. Rename it in Excel, which updates them"),
            ("a header nothing names", self.edit(path, "Data", "A1", "Area"), None),
            ("a value in the table", self.edit(path, "Data", "B3", 30), None),
        ], areas)
        with zipfile.ZipFile(io.BytesIO(self.file_bytes(path))) as z:
            self.assertIn('name="Area"', z.read("xl/tables/table1.xml").decode())
        self.assertEqual(self.ours(path, "Summary", "A1:A1"), [[36]])

    def test_a_sheet_that_anything_names_keeps_its_name(self):
        if self.office.desktop is None:
            self.skipTest("LibreOffice saves the workbook of this test")
        path = os.path.join(self.folder, "Book.xlsx")
        self.office.sheets_book(path)
        with zipfile.ZipFile(path) as z:
            self.assertTrue(any(n.startswith("xl/pivotCache/") for n in z.namelist()))
            self.assertTrue(any(n.startswith("xl/charts/") for n in z.namelist()))
        refused = ("formulas or names in this workbook refer to \"%s\" by name; renaming it here would break them. "
                   "Rename it in Excel, which updates them")
        areas = [("Summary", "A1:A3")]
        self.walk("the 3-D summary", path, [
            ("the first sheet of a 3-D range", self.rename(path, "Jan", "January"), refused % "Jan"),
            ("the last sheet of a 3-D range", self.rename(path, "Mar", "March"), refused % "Mar"),
            ("the first end of a quoted 3-D range", self.rename(path, "Q Apr", "April"), refused % "Q Apr"),
            ("the last end of a quoted 3-D range", self.rename(path, "Q May", "May"), refused % "Q May"),
            ("the source of a pivot table", self.rename(path, "Data", "Facts"), refused % "Data"),
            ("the sheet a chart shows", self.rename(path, "Figures", "Numbers"), refused % "Figures"),
            ("a sheet inside a 3-D range", self.rename(path, "Feb", "February"), None),
        ], areas)

    def test_a_package_whose_entries_overlap_is_read_but_not_rewritten(self):
        original = handmade([("Data", [("A1", "SSN 078-05-1120"), ("B1", 5)], "", [])])
        path = self.place(with_swallowing_entry(original))
        self.assertEqual(self.ours(path, "Data", "A1:B1"), [["SSN 078-05-1120", 5]])
        self.walk("overlapping entries", path, [
            ("a redaction", self.edit(path, "Data", "A1", "redacted"),
             "writing the workbook failed: the entries docProps/app.xml and xl/worksheets/sheet1.xml of the "
             "package overlap, so other programs may read what this program does not see there"),
        ], [])

    def test_a_part_declared_in_another_encoding_reads_as_written(self):
        path = self.place(handmade([("Data", [("A1", "old"), ("B1", 2)], "", [])],
                                   declaration='<?xml version="1.0" encoding="ISO-8859-1"?>\n'))
        self.walk("a sheet declared ISO-8859-1", path, [
            ("an ASCII edit", self.edit(path, "Data", "B1", "plain"), None),
            ("an edit beyond ASCII", self.edit(path, "Data", "A1", "caf\u00e9 \u20ac"), None),
        ], [("Data", "A1:B1")])
        self.assertEqual(self.ours(path, "Data", "A1:B1"), [["caf\u00e9 \u20ac", "plain"]])


if __name__ == "__main__":
    unittest.main()
