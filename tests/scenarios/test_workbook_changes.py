import json
import os
import re
import subprocess
import unittest
import zipfile

from invoke import Session


class FormulaFunctionScenarios(unittest.TestCase):
    """The page asks which function names the calculation engine works out."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)

    def test_answers_the_supported_names_and_refuses_a_missing_list(self):
        answers, _ = self.s.run([
            {"cmd": "cmd_formula_functions", "args": {"names": ["SUM", "sum", "NOSUCH", "VLOOKUP", "A-B", "SUM"]}},
            {"cmd": "cmd_formula_functions", "args": {"names": []}},
            {"cmd": "cmd_formula_functions", "args": {}},
            {"cmd": "cmd_formula_functions", "args": {"names": ["SUM", 3]}},
        ])
        self.assertEqual(answers[0], {"id": 0, "ok": ["SUM", "sum", "VLOOKUP", "SUM"]})
        self.assertEqual(answers[1], {"id": 1, "ok": []})
        self.assertEqual(answers[2]["error"], "invalid args `names` for command `cmd_formula_functions`: "
                                              "command cmd_formula_functions missing required key names")
        self.assertTrue(answers[3]["error"].startswith("invalid args `names` for command `cmd_formula_functions`: "),
                        answers[3])


def make_data(*args):
    subprocess.run([os.environ["DALMET_MAKE_DATA"], *args], check=True)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def sheet_names(path):
    """The sheet names that the workbook part lists, in order."""
    with zipfile.ZipFile(path) as z:
        return re.findall(r'<sheet [^>]*name="([^"]*)"', z.read("xl/workbook.xml").decode())


NOTE = "Saved to the file on the user's computer. The user can undo it from the chat."


class SheetChangeScenarios(unittest.TestCase):
    """A chat with one folder holding the workbook Budget.xlsx (sheets Plan and Notes)."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Data")
        os.makedirs(self.folder)
        self.book = self.s.path("Data/Budget.xlsx")
        make_data("xlsx", self.book, "Plan", json.dumps([["Item", "Cost"], ["Rent", 1200]]),
                  "Notes", json.dumps([["just a note"]]))

    def run_chat(self, requests, *options):
        for r in requests:
            r.setdefault("args", {}).setdefault("scope", "chat")
            r["args"].setdefault("path", self.book)
        return self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}] + requests,
                          "--pick", self.folder, *options)

    def test_the_user_adds_and_renames_without_being_asked_and_undo_puts_the_bytes_back(self):
        original = file_bytes(self.book)
        answers, others = self.run_chat([
            {"cmd": "cmd_user_add_sheet", "args": {"name": "  Q3  "}},
            {"cmd": "cmd_user_rename_sheet", "args": {"sheet": "Notes", "name": "Remarks"}},
            {"cmd": "cmd_user_add_sheet", "args": {"name": None}},
            {"cmd": "cmd_user_add_sheet", "args": {"name": "plan"}},
            {"cmd": "cmd_user_rename_sheet", "args": {"sheet": "notes", "name": "X"}},
        ], "--approve", "none")
        self.assertEqual(list(answers[1]["ok"]), ["editId", "path", "sheet", "sheets", "note"])
        self.assertEqual(answers[1]["ok"]["path"], self.book)
        self.assertEqual((answers[1]["ok"]["sheet"], answers[1]["ok"]["sheets"], answers[1]["ok"]["note"]),
                         ("Q3", ["Plan", "Notes", "Q3"], NOTE))
        self.assertEqual((answers[2]["ok"]["sheet"], answers[2]["ok"]["sheets"]), ("Remarks", ["Plan", "Remarks", "Q3"]))
        self.assertEqual(answers[3]["ok"]["sheet"], "Sheet4")
        self.assertEqual(answers[4], {"id": 4, "error": 'there is already a sheet named "plan"', "kind": "invalid argument"})
        self.assertEqual(answers[5], {"id": 5, "error": 'no sheet named "notes"; the sheets are ["Plan", "Remarks", "Q3", "Sheet4"]',
                                      "kind": "not found"})
        self.assertFalse([e for e in others if e.get("event") == "dalmet-approval-request"])
        self.assertEqual(sheet_names(self.book), ["Plan", "Remarks", "Q3", "Sheet4"])
        self.assertIn("the user added a sheet in " + self.book, self.s.log_lines())
        self.assertIn("the user renamed a sheet in " + self.book, self.s.log_lines())

        undo = [{"cmd": "cmd_undo_edit", "args": {"editId": answers[n]["ok"]["editId"]}} for n in (3, 2, 1)]
        answers, _ = self.run_chat(undo)
        self.assertTrue(all("ok" in a for n, a in answers.items() if n > 0), answers)
        self.assertEqual(file_bytes(self.book), original)

    def test_the_assistant_asks_with_one_line_and_a_refusal_changes_nothing(self):
        original = file_bytes(self.book)
        answers, others = self.run_chat([
            {"cmd": "cmd_add_sheet", "args": {"name": "Q3"}},
            {"cmd": "cmd_rename_sheet", "args": {"sheet": "Notes", "name": "Remarks"}},
        ], "--page-ui", "--approve", "deny")
        asked = [e["payload"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual([(a["fileName"], a["changes"]) for a in asked],
                         [("Budget.xlsx", ["Add a sheet named Q3"]), ("Budget.xlsx", ["Rename sheet Notes to Remarks"])])
        self.assertEqual(answers[1], {"id": 1, "error": "permission denied by user", "kind": "denied"})
        self.assertEqual(answers[2], {"id": 2, "error": "permission denied by user", "kind": "denied"})
        self.assertEqual(file_bytes(self.book), original)

        answers, others = self.run_chat([{"cmd": "cmd_add_sheet", "args": {}}], "--page-ui", "--approve", "allow")
        asked = [e["payload"]["changes"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, [["Add a sheet"]])
        self.assertEqual(answers[1]["ok"]["sheets"], ["Plan", "Notes", "Sheet3"])
        self.assertIn("Add a sheet in " + self.book, self.s.log_lines())

    def test_a_workbook_open_elsewhere_is_refused_before_asking(self):
        self.s.write("Data/~$Budget.xlsx", "lock")
        answers, others = self.run_chat([{"cmd": "cmd_add_sheet", "args": {"name": "Q3"}}], "--page-ui", "--approve", "allow")
        self.assertIn("is open in Excel", answers[1]["error"])
        self.assertFalse([e for e in others if e.get("event") == "dalmet-approval-request"])

    def test_paths_outside_the_folder_or_of_other_kinds_are_refused(self):
        other = self.s.write("Elsewhere/Other.xlsx", file_bytes(self.book))
        csv = self.s.write("Data/list.csv", "a\n1\n")
        answers, _ = self.run_chat([
            {"cmd": "cmd_user_add_sheet", "args": {"path": other}},
            {"cmd": "cmd_user_add_sheet", "args": {"path": csv}},
            {"cmd": "cmd_user_rename_sheet", "args": {"sheet": "Plan"}},
        ])
        self.assertEqual(answers[1]["error"], "access denied: '%s' is not inside a folder attached to this chat" % other)
        self.assertIn("error", answers[2])
        self.assertEqual(answers[3]["error"], "invalid args `name` for command `cmd_user_rename_sheet`: "
                                              "command cmd_user_rename_sheet missing required key name")
        self.assertEqual(sheet_names(other), ["Plan", "Notes"])


class NewWorkbookScenarios(unittest.TestCase):
    """The assistant writes new workbooks into an attached folder."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Data")
        os.makedirs(self.folder)

    def run_chat(self, requests, *options):
        for r in requests:
            r.setdefault("args", {}).setdefault("scope", "chat")
        return self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}] + requests,
                          "--pick", self.folder, *options)

    def test_writes_a_new_workbook_once_and_undo_deletes_it(self):
        path = self.s.path("Data/out/Summary.XLSX")
        sheets = [{"name": "Data", "rows": [["Item", "Cost"], ["Rent", 1200], [None, {"formula": "=SUM(B2:B2)"}]]},
                  ["Empty", []]]
        answers, others = self.run_chat([
            {"cmd": "cmd_write_workbook", "args": {"path": path, "sheets": sheets}},
            {"cmd": "cmd_write_workbook", "args": {"path": path, "sheets": sheets}},
        ], "--page-ui", "--approve", "allow")
        self.assertEqual(list(answers[1]["ok"]), ["editId", "path", "sheets"])
        self.assertEqual(answers[1]["ok"]["sheets"], [{"name": "Data", "rows": 3, "columns": 2},
                                                      {"name": "Empty", "rows": 0, "columns": 0}])
        self.assertEqual(answers[2], {"id": 2, "kind": "invalid argument", "error":
                         "Summary.XLSX already exists. Choose another name, or change its cells with desktop_edit_cells"})
        asked = [(e["payload"]["action"], e["payload"]["fileName"]) for e in others
                 if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, [("write", "Summary.XLSX")], "asked once; the second call was refused before asking")
        self.assertEqual(sheet_names(path), ["Data", "Empty"])
        self.assertIn("wrote workbook " + path, self.s.log_lines())

        answers, _ = self.run_chat([
            {"cmd": "cmd_local_read_range", "args": {"path": path, "sheet": "Data", "range": "A1:B3"}},
            {"cmd": "cmd_undo_edit", "args": {"editId": answers[1]["ok"]["editId"]}},
        ], "--approve", "allow")
        self.assertIn("ok", answers[1], answers[1])
        self.assertIn("ok", answers[2], answers[2])
        self.assertFalse(os.path.exists(path))

    def test_refusals_come_before_or_after_the_question_as_they_must(self):
        answers, others = self.run_chat([
            {"cmd": "cmd_write_workbook", "args": {"path": self.s.path("Data/a.xlsm"), "sheets": []}},
            {"cmd": "cmd_write_workbook", "args": {"path": self.s.path("Elsewhere/a.xlsx"), "sheets": []}},
            {"cmd": "cmd_write_workbook", "args": {"path": self.s.path("Data/a.xlsx"),
                                                   "sheets": [["Data", []], ["DATA", []]]}},
            {"cmd": "cmd_write_workbook", "args": {"path": self.s.path("Data/b.xlsx"), "sheets": [["Data", [[[1]]]]]}},
            {"cmd": "cmd_write_workbook", "args": {"path": self.s.path("Data/c.xlsx"), "sheets": [["Data"]]}},
        ], "--page-ui", "--approve", "allow")
        self.assertEqual(answers[1]["error"], "a new workbook is written as .xlsx; end the path with .xlsx")
        self.assertEqual(answers[2]["error"], "access denied: '%s' is not inside a folder attached to this chat"
                         % self.s.path("Elsewhere/a.xlsx"))
        self.assertEqual(answers[3]["error"], 'two sheets are named "DATA"')
        self.assertEqual(answers[4]["error"], "Data!A1: a cell cannot hold a list")
        self.assertEqual([answers[n]["kind"] for n in (1, 3, 4, 5)], ["invalid argument"] * 4)
        self.assertEqual(answers[5]["error"], "invalid args `sheets` for command `cmd_write_workbook`: "
                                              "invalid length 1, expected struct NewSheet with 3 elements")
        asked = [e["payload"]["fileName"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, ["a.xlsx"], "an allowed write is remembered for the chat and folder")
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_refused_question_writes_nothing(self):
        answers, _ = self.run_chat([{"cmd": "cmd_write_workbook",
                                     "args": {"path": self.s.path("Data/a.xlsx"), "sheets": [["Data", [[1]]]]}}],
                                   "--page-ui", "--approve", "deny")
        self.assertEqual(answers[1]["error"], "permission denied by user")
        self.assertEqual(os.listdir(self.folder), [])


if __name__ == "__main__":
    unittest.main()
