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


if __name__ == "__main__":
    unittest.main()
