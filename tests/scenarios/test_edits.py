import json
import os
import random
import subprocess
import time
import unittest

from invoke import Session, fingerprint, read


class EditScenarios(unittest.TestCase):
    """A chat with one folder holding a small budget workbook with a total."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Books")
        os.makedirs(self.folder)
        self.book = os.path.join(self.folder, "Budget.xlsx")
        rows = [["Item", "Cost"], ["Rent", 1000], ["Food", 300], ["Total", "=SUM(B2:B3)"]]
        subprocess.run([os.environ["DALMET_MAKE_DATA"], "xlsx", self.book, "Budget", json.dumps(rows)], check=True)
        self.original = read(self.book)

    def run_with_folder(self, requests, *options, **kw):
        return self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}] + requests,
                          "--pick", self.folder, *options, **kw)

    def edit(self, cmd, edits, path=None):
        return {"cmd": cmd, "args": {"scope": "chat", "path": path or self.book, "edits": edits}}

    def test_the_assistants_edit_asks_once_and_writes_the_users_asks_nothing(self):
        answers, others = self.run_with_folder([
            self.edit("cmd_edit_cells", [{"cell": "B2", "value": 1200}]),
            self.edit("cmd_user_edit_cells", [{"cell": "B3", "value": 250}, {"cell": "C1", "formula": "B4*2"}]),
        ], "--approve", "allow", "--page-ui")
        first = answers[1]["ok"]
        self.assertEqual(list(first), ["editId", "path", "sheet", "changes", "shown", "uncalculated", "note"])
        self.assertEqual(first["path"], self.book)
        self.assertEqual(first["sheet"], "Budget")
        self.assertEqual(first["changes"], [{"cell": "B2", "before": 1000, "after": 1200.0}])
        self.assertEqual(first["shown"], [
            {"sheet": "Budget", "cell": "B2", "text": "1200", "calculated": True},
            {"sheet": "Budget", "cell": "B4", "text": "1500", "calculated": True}])
        self.assertEqual(first["uncalculated"], [])
        self.assertEqual(first["note"], "Saved to the file on the user's computer. The user can undo it from the chat. "
                                        "Formula results were worked out and saved with it, so reading the file "
                                        "back now shows them.")
        asked = [e["payload"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(len(asked), 1, "only the assistant's edit asks")
        self.assertEqual(asked[0]["fileName"], "Budget.xlsx")
        self.assertEqual(asked[0]["changes"], ["B2: 1000 \u2192 1200.0"])

        second = answers[2]["ok"]
        self.assertEqual([c["cell"] for c in second["shown"]], ["B3", "B4", "C1"])
        self.assertEqual(second["shown"][2]["text"], "2900")
        self.assertIn("the agent changed 1 cells in " + self.book, self.s.log_lines())
        self.assertIn("the user changed 2 cells in " + self.book, self.s.log_lines())

        # Reading the workbook back shows the stored results.
        answers, _ = self.run_with_folder([{"cmd": "cmd_local_read_range", "args": {
            "scope": "chat", "path": self.book, "sheet": "Budget", "range": "A1:C4"}}], "--approve", "allow")
        self.assertEqual(answers[1]["ok"]["rows"][3][:2], ["Total", 1450])

    def test_a_field_given_twice_in_an_edit_is_refused_before_anything_is_read(self):
        line = ('{"id": "twice", "cmd": "cmd_user_edit_cells", "args": {"scope": "chat", "path": %s, '
                '"edits": [{"cell": "B2", "value": 1, "value": 2}]}}' % json.dumps(self.book))
        answers, _ = self.run_with_folder([line])
        self.assertEqual(answers["twice"]["error"],
                         "invalid args `edits` for command `cmd_user_edit_cells`: duplicate field `value`")
        self.assertEqual(read(self.book), self.original)

    def test_workbooks_open_in_excel_or_libreoffice_are_refused(self):
        for lock, app in [("~$Budget.xlsx", "Excel"), ("~$dget.xlsx", "Excel"), (".~lock.Budget.xlsx#", "LibreOffice")]:
            with self.subTest(lock=lock):
                path = self.s.write("Books/" + lock, "")
                answers, others = self.run_with_folder([self.edit("cmd_edit_cells", [{"cell": "A1", "value": 1}])],
                                                       "--approve", "allow", "--page-ui")
                os.remove(path)
                self.assertEqual(answers[1]["error"],
                                 "\u201cBudget.xlsx\u201d is open in %s. Ask the user to save and close it there, then "
                                 "try again; writing it now would collide with %s's next save." % (app, app))
                self.assertFalse([e for e in others if e.get("event") == "dalmet-approval-request"])
                self.assertEqual(read(self.book), self.original)

    def test_undo_restores_the_bytes_and_only_once_in_the_same_chat(self):
        answers, _ = self.run_with_folder([self.edit("cmd_user_edit_cells", [{"cell": "A2", "value": "Lease"}])])
        edit_id = answers[1]["ok"]["editId"]
        self.assertNotEqual(read(self.book), self.original)
        answers, _ = self.run_with_folder([
            {"cmd": "cmd_undo_edit", "args": {"scope": "other", "editId": edit_id}},
            {"cmd": "cmd_undo_edit", "args": {"scope": "chat", "editId": edit_id}},
            {"cmd": "cmd_undo_edit", "args": {"scope": "chat", "editId": edit_id}},
            {"cmd": "cmd_undo_edit", "args": {"scope": "chat", "editId": "../x"}},
        ])
        self.assertEqual(answers[1]["error"], "that change was made in another chat")
        self.assertEqual(answers[2]["ok"], {"editId": edit_id, "path": self.book})
        self.assertEqual(answers[3]["error"], "that change was already undone")
        self.assertEqual(answers[4]["error"], "no such edit")
        self.assertEqual(read(self.book), self.original)
        self.assertIn("undid change %s to %s" % (edit_id, self.book), self.s.log_lines())

    def test_a_refused_edit_changes_nothing_and_keeps_no_record(self):
        answers, _ = self.run_with_folder([self.edit("cmd_edit_cells", [{"cell": "A1", "value": 1}])],
                                          "--approve", "deny", "--page-ui")
        self.assertEqual(answers[1]["error"], "permission denied by user")
        self.assertEqual(read(self.book), self.original)
        self.assertFalse(os.path.exists(os.path.join(self.s.data_dir, "edit-history")))

    def test_killed_in_the_middle_of_edits_the_workbook_is_old_or_new_and_every_record_has_its_copy(self):
        history = os.path.join(self.s.data_dir, "edit-history")
        rng = random.Random(17)
        deadline = time.monotonic() + 20
        kills = 0
        while kills < 12 and time.monotonic() < deadline:
            requests = [{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}]
            requests += [self.edit("cmd_user_edit_cells", [{"cell": "B2", "value": kills * 1000 + n},
                                                           {"cell": "D%d" % (n % 50 + 1), "formula": "B2*%d" % n}])
                         for n in range(400)]
            child = subprocess.Popen([os.environ["DALMET_INVOKE"], "--data-dir", self.s.data_dir, "--cache-dir",
                                      self.s.cache_dir, "--log-file", self.s.log_file, "--pick", self.folder],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                child.stdin.write(("\n".join(json.dumps(dict(r, id=i)) for i, r in enumerate(requests)) + "\n").encode())
                child.stdin.flush()
            except BrokenPipeError:
                pass
            time.sleep(rng.uniform(0.05, 0.6))
            child.kill()
            child.wait()
            child.stdin.close()
            kills += 1

            records = {}
            for name in os.listdir(history) if os.path.isdir(history) else []:
                folder = os.path.join(history, name)
                try:
                    with open(os.path.join(folder, "record.json")) as f:
                        records[name] = json.load(f)
                except (OSError, ValueError):
                    continue  # killed while the record was written: it names nothing yet
                self.assertTrue(os.path.exists(os.path.join(folder, "Budget.xlsx")), "a record without its copy")
            known = {fingerprint(self.original)} | {r["after"] for r in records.values()}
            for name in records:
                self.assertIn(fingerprint(read(os.path.join(history, name, "Budget.xlsx"))), known,
                              "a copy that is no version the workbook had")
            self.assertIn(fingerprint(read(self.book)), known, "the workbook is neither the old nor a new one")
            leftovers = [n for n in os.listdir(self.folder) if n.startswith(".Budget.xlsx.dalmet-")]
            for name in leftovers:
                os.remove(os.path.join(self.folder, name))  # a hidden temporary file may stay; the workbook is whole
        answers, _ = self.run_with_folder([{"cmd": "cmd_local_read_range", "args": {
            "scope": "chat", "path": self.book, "sheet": "Budget", "range": "A1:B4"}}], "--approve", "allow")
        self.assertIn("ok", answers[1], answers[1])
        self.assertGreaterEqual(kills, 5)
        self.assertGreater(len(records), 10, "the children were killed before they edited anything")


if __name__ == "__main__":
    unittest.main()
