import base64
import os
import unittest

from invoke import Session


class FileScenarios(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Reports")
        self.s.write("Reports/notes.txt", "hello")
        self.s.write("Reports/Sales.CSV", "a,b\n1,2\n")
        self.s.write("Reports/sub/Q1 budget.xlsx", "x")
        self.s.write("Elsewhere/secret.txt", "secret")
        self.scope = {"scope": "chat"}

    def run_with_folder(self, requests, *options):
        return self.s.run([{"cmd": "cmd_pick_folder", "args": self.scope}] + requests, "--pick", self.folder, *options)

    def test_reading_and_writing_ask_and_answer(self):
        path = self.folder + "/notes.txt"
        answers, others = self.run_with_folder([
            {"cmd": "cmd_read_file", "args": {"scope": "chat", "path": path}},
            {"cmd": "cmd_read_bytes", "args": {"scope": "chat", "path": path}},
            {"cmd": "cmd_write_file", "args": {"scope": "chat", "path": self.folder + "/new/deep/out.txt",
                                               "content": "written"}},
            {"cmd": "cmd_read_file", "args": {"scope": "chat", "path": self.s.path("Elsewhere/secret.txt")}},
            {"cmd": "cmd_write_file", "args": {"scope": "chat", "path": path}},
        ], "--approve", "allow", "--page-ui")
        self.assertEqual(answers[1]["ok"], {"path": path, "content": "hello", "size": 5, "is_binary": False})
        self.assertEqual(base64.b64decode(answers[2]["bytes"]), b"hello")
        self.assertEqual(answers[3], {"id": 3, "ok": None})
        with open(self.folder + "/new/deep/out.txt") as f:
            self.assertEqual(f.read(), "written")
        self.assertTrue(answers[4]["error"].startswith("access denied: "))
        self.assertEqual(answers[5]["error"], "invalid args `content` for command `cmd_write_file`: "
                                              "command cmd_write_file missing required key content")
        asked = [e["payload"]["action"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, ["read", "write"], "one question per action, remembered for the run")
        self.assertIn("wrote file: " + self.folder + "/new/deep/out.txt", self.s.log_lines())

    def test_refused_reads_do_not_touch_the_file(self):
        answers, _ = self.run_with_folder([
            {"cmd": "cmd_read_file", "args": {"scope": "chat", "path": self.folder + "/missing.txt"}},
        ], "--approve", "deny", "--page-ui")
        self.assertTrue(answers[1]["error"].startswith("permission denied"), answers[1])

    def test_a_listing_that_starts_at_a_link_to_a_folder_goes_through_it(self):
        os.symlink("sub", self.s.path("Reports", "shortcut"))
        answers, _ = self.run_with_folder([
            {"cmd": "cmd_list_dir", "args": {"scope": "chat", "path": self.folder + "/shortcut"}},
        ])
        self.assertEqual([(e["path"], e["is_dir"]) for e in answers[1].get("ok", [])],
                         [(self.folder + "/shortcut", False), (self.folder + "/shortcut/Q1 budget.xlsx", False)],
                         answers[1])

    def test_listings_search_and_scan_ask_nobody(self):
        answers, others = self.run_with_folder([
            {"cmd": "cmd_list_dir", "args": {"scope": "chat", "path": self.folder, "recursive": True}},
            {"cmd": "cmd_list_dir_page", "args": {"scope": "chat", "path": self.folder, "limit": 2}},
            {"cmd": "cmd_search_files", "args": {"scope": "chat", "query": "BUDGET"}},
            {"cmd": "cmd_search_files", "args": {"scope": "chat", "query": "BUDGET", "folderId": None}},
            {"cmd": "cmd_scan_data_files", "args": {"scope": "chat"}},
            {"cmd": "cmd_list_dir", "args": {"scope": "chat", "path": self.s.path("Elsewhere")}},
            {"cmd": "cmd_list_dir_page", "args": {"scope": "chat", "path": self.folder + "/notes.txt"}},
        ])
        listed = answers[1]["ok"]
        self.assertEqual(listed[0]["path"], self.folder)
        self.assertEqual(sorted(e["name"] for e in listed[1:]),
                         ["Q1 budget.xlsx", "Sales.CSV", "notes.txt", "sub"])
        self.assertEqual(list(listed[0]), ["name", "path", "is_dir", "size", "modified", "extension"])
        page = answers[2]["ok"]
        self.assertEqual(list(page), ["entries", "remaining", "nextOffset", "unlisted", "complete", "unopened",
                                      "unreadable"])
        self.assertEqual([e["name"] for e in page["entries"]], ["Sales.CSV", "notes.txt"])
        self.assertEqual((page["remaining"], page["nextOffset"], page["complete"]), (1, 2, True))
        self.assertEqual(page["unlisted"], [{"path": self.folder, "entries": 1}])
        found = answers[3]["ok"]
        self.assertEqual([(e["name"], e["modified"]) for e in found], [("Q1 budget.xlsx", None)])
        self.assertEqual(answers[4]["ok"], found)
        self.assertEqual(sorted(answers[5]["ok"], key=lambda f: f["name"]),
                         [{"path": self.folder + "/sub/Q1 budget.xlsx", "name": "Q1 budget.xlsx", "extension": "xlsx",
                           "size": 1},
                          {"path": self.folder + "/Sales.CSV", "name": "Sales.CSV", "extension": "csv", "size": 8}])
        self.assertTrue(answers[6]["error"].startswith("access denied: "))
        self.assertEqual(answers[7]["error"],
                         "could not list %s/notes.txt: Not a directory (os error 20)" % self.folder)
        self.assertFalse([o for o in others if o.get("event") or o.get("dialog")], "nobody was asked")

    def test_opening_files(self):
        self.s.write("Reports/run.sh", "echo hi")
        answers, others = self.run_with_folder([
            {"cmd": "cmd_open_file", "args": {"scope": "chat", "path": self.folder + "/notes.txt", "reveal": False}},
            {"cmd": "cmd_open_file", "args": {"scope": "chat", "path": self.folder + "/run.sh", "reveal": False}},
            {"cmd": "cmd_open_file", "args": {"scope": "chat", "path": self.folder + "/run.sh", "reveal": True}},
            {"cmd": "cmd_open_file", "args": {"scope": "chat", "path": self.folder + "/gone.txt", "reveal": True}},
        ])
        self.assertEqual(answers[1], {"id": 1, "ok": None})
        self.assertEqual(answers[2]["error"],
                         "run.sh is an app or script, so it is not opened from here; use Show in Folder")
        self.assertEqual(answers[3], {"id": 3, "ok": None})
        self.assertEqual(answers[4]["error"], "gone.txt no longer exists")
        opened = [o["open"] for o in others if "open" in o]
        self.assertEqual(opened, [{"path": self.folder + "/notes.txt", "reveal": False},
                                  {"path": self.folder + "/run.sh", "reveal": True}])

    def test_a_folder_swapped_for_a_link_after_attach_reaches_nothing(self):
        answers, _ = self.run_with_folder([])
        os.rename(self.folder, self.folder + ".old")
        os.symlink(self.s.path("Elsewhere"), self.folder)
        scope = self.scope["scope"]
        answers, _ = self.s.run([
            {"cmd": "cmd_read_file", "args": {"scope": scope, "path": self.folder + "/secret.txt"}},
            {"cmd": "cmd_write_file", "args": {"scope": scope, "path": self.folder + "/planted.txt", "content": "x"}},
            {"cmd": "cmd_list_dir", "args": {"scope": scope, "path": self.folder, "recursive": True}},
            {"cmd": "cmd_list_dir_page", "args": {"scope": scope, "path": self.folder}},
            {"cmd": "cmd_search_files", "args": {"scope": scope, "query": "secret"}},
            {"cmd": "cmd_scan_data_files", "args": {"scope": scope}},
        ], "--approve", "allow", "--page-ui")
        replaced = "access denied: the folder '" + self.folder + "' is no longer the folder that was attached"
        for n in range(4):
            self.assertTrue(answers[n]["error"].startswith(replaced), answers[n])
        self.assertEqual(answers[4]["ok"], [])
        self.assertEqual(answers[5]["ok"], [])
        self.assertFalse(os.path.exists(self.s.path("Elsewhere/planted.txt")))

    def test_control_characters_in_paths_are_refused(self):
        answers, _ = self.run_with_folder([
            {"cmd": "cmd_write_file", "args": {"scope": "chat", "path": self.folder + "/a\u0000b", "content": "x"}},
            {"cmd": "cmd_write_file",
             "args": {"scope": "chat", "path": self.folder + "/a\napproval: forged", "content": "x"}},
        ], "--approve", "allow", "--page-ui")
        for n in (1, 2):
            self.assertTrue(answers[n]["error"].startswith("invalid path: it holds a control character"), answers[n])
        self.assertFalse([line for line in self.s.log_lines() if line.startswith("approval: forged")])
        self.assertEqual(sorted(os.listdir(self.folder)), ["Sales.CSV", "notes.txt", "sub"])


if __name__ == "__main__":
    unittest.main()
