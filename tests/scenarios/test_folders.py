import unittest

from invoke import Session


class FolderScenarios(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Reports")
        self.s.write("Reports/a.txt", "hello")

    def test_pick_list_rebind_detach(self):
        answers, others = self.s.run([
            {"cmd": "cmd_pick_folder", "args": {"scope": "chat-1"}},
            {"cmd": "cmd_list_attached", "args": {"scope": "chat-1"}},
            {"cmd": "cmd_rebind_scope", "args": {"from": "chat-1", "to": "chat-2"}},
            {"cmd": "cmd_list_attached", "args": {"scope": "chat-1"}},
            {"cmd": "cmd_list_attached", "args": {"scope": "chat-2"}},
            {"cmd": "cmd_pick_folder", "args": {"scope": "chat-2"}},
        ], "--pick", self.folder)
        picked = answers[0]["ok"]
        self.assertEqual(list(picked), ["id", "path", "name", "approval_mode", "attached_at"])
        self.assertEqual((picked["path"], picked["name"], picked["approval_mode"]),
                         (self.folder, "Reports", "manual"))
        self.assertEqual(answers[1]["ok"], [picked])
        self.assertEqual(answers[2]["ok"], 1)
        self.assertEqual(answers[3]["ok"], [])
        self.assertEqual(answers[4]["ok"], [picked])
        self.assertEqual(answers[5], {"id": 5, "ok": None}, "no more picks: the user cancelled")

        answers, _ = self.s.run([
            {"cmd": "cmd_detach_folder", "args": {"scope": "chat-2", "id": picked["id"]}},
            {"cmd": "cmd_list_attached", "args": {"scope": "chat-2"}},
        ])
        self.assertEqual(answers[0]["ok"], None)
        self.assertEqual(answers[1]["ok"], [])
        log = self.s.log_lines()
        for line in ["folder store opened",
                     "cmd_pick_folder: opening dialog",
                     "cmd_pick_folder: picked " + self.folder,
                     "attached folder: " + self.folder,
                     "rebound 1 folder(s) between scopes",
                     "cmd_pick_folder: user cancelled",
                     "detached folder id=%d" % picked["id"]]:
            self.assertIn(line, log)

    def test_blank_scope_and_argument_errors(self):
        answers, _ = self.s.run([
            {"cmd": "cmd_list_attached", "args": {"scope": ""}},
            {"cmd": "cmd_pick_folder", "args": {"scope": " "}},
            {"cmd": "cmd_set_approval", "args": {"scope": "c", "id": 1}},
            {"cmd": "cmd_list_dir_nope", "args": {}},
        ], "--pick", self.folder)
        self.assertEqual(answers[0]["error"], "no scope: folders are attached per chat thread")
        self.assertEqual(answers[1]["error"], "no scope: folders are attached per chat thread")
        self.assertEqual(answers[2]["error"],
                         "invalid args `mode` for command `cmd_set_approval`: "
                         "command cmd_set_approval missing required key mode")
        self.assertIn("error", answers[3])

    def test_open_folder_and_approval_mode(self):
        answers, others = self.s.run([
            {"cmd": "cmd_pick_folder", "args": {"scope": "c"}},
            {"cmd": "cmd_set_approval", "args": {"scope": "c", "id": 1, "mode": "auto"}},
            {"cmd": "cmd_list_attached", "args": {"scope": "c"}},
            {"cmd": "cmd_open_folder", "args": {"scope": "c", "id": 1}},
            {"cmd": "cmd_open_folder", "args": {"scope": "other", "id": 1}},
        ], "--pick", self.folder)
        self.assertEqual(answers[2]["ok"][0]["approval_mode"], "auto")
        self.assertEqual(answers[3]["ok"], None)
        self.assertIn({"open": {"path": self.folder, "reveal": False}}, others)
        self.assertEqual(answers[4]["error"], "that folder is not attached to this chat")
        self.assertIn("set folder id=1 approval=Auto", self.s.log_lines())

    def test_resolving_a_question_that_is_not_open(self):
        answers, _ = self.s.run([
            {"cmd": "cmd_register_approval_ui", "args": {}},
            {"cmd": "cmd_resolve_approval", "args": {"id": "nope", "decision": "allow"}},
            {"cmd": "cmd_resolve_approval", "args": {"id": "nope", "decision": "later"}},
        ])
        self.assertEqual(answers[0]["ok"], None)
        self.assertEqual(answers[1]["error"], "that question is no longer open")
        self.assertTrue(answers[2]["error"].startswith("invalid args `decision` for command `cmd_resolve_approval`"))


if __name__ == "__main__":
    unittest.main()
