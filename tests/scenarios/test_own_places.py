"""The program's own folders (data, cache, log) inside a folder the user attached: no command reaches them,
and undo acts only on records the program wrote itself."""
import ctypes
import json
import os
import subprocess
import threading
import uuid
import unittest

from invoke import Session, fingerprint, read

OWN = "is inside Dalmet's own files"
UNSEALED = "its record does not carry Dalmet's seal"


class OwnPlacesInAnAttachedFolder(unittest.TestCase):
    """The user attached the folder that holds the program's data and cache folders and its log (their home
    folder, say)."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        os.makedirs(self.s.data_dir)
        self.doc = self.s.write("Notes/plan.txt", "the plan\n")
        # What a walk would find in the program's own folders, were it to look there.
        self.s.write("data/secret-words.txt", "zebracorn\n")
        self.s.write("cache/cached.csv", "a,b\n1,2\n")

    def run_home(self, requests, *options):
        return self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}] + requests,
                          "--pick", self.s.root, *options)

    def test_no_command_reaches_them_whatever_name_leads_there(self):
        os.symlink(self.s.data_dir, self.s.path("Notes", "shortcut"))
        record = os.path.join(self.s.data_dir, "edit-history", str(uuid.uuid4()), "record.json")
        write = lambda path: {"cmd": "cmd_write_file", "args": {"scope": "chat", "path": path, "content": "x"}}
        read_ = lambda path: {"cmd": "cmd_read_file", "args": {"scope": "chat", "path": path}}
        requests = [
            write(record),
            write(os.path.join(self.s.data_dir, "history.key")),
            write(self.s.path("Notes", "shortcut", "settings.json")),
            write(self.s.path("Notes", "..", "data", "planted.txt")),
            read_(os.path.join(self.s.data_dir, "folders.db")),
            read_(self.s.path("data", "secret-words.txt")),
            read_(self.s.path("Notes", "shortcut", "secret-words.txt")),
            read_(self.s.log_file),
            read_(self.s.path("cache", "cached.csv")),
            {"cmd": "cmd_list_dir", "args": {"scope": "chat", "path": self.s.data_dir}},
            {"cmd": "cmd_list_dir_page", "args": {"scope": "chat", "path": self.s.path("cache")}},
            {"cmd": "cmd_read_bytes", "args": {"scope": "chat", "path": self.s.path("data", "secret-words.txt")}},
        ]
        answers, _ = self.run_home(requests, "--approve", "allow")
        for n in range(1, len(requests) + 1):
            with self.subTest(request=requests[n - 1]):
                self.assertIn("error", answers[n], answers[n])
                self.assertIn(OWN, answers[n]["error"])
        self.assertFalse(os.path.exists(record))
        self.assertFalse(os.path.exists(os.path.join(self.s.data_dir, "planted.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.s.data_dir, "settings.json")))

    def test_walks_searches_and_the_catalog_pass_them_by(self):
        answers, _ = self.run_home([
            {"cmd": "cmd_list_dir", "args": {"scope": "chat", "path": self.s.root, "recursive": True}},
            {"cmd": "cmd_list_dir_page", "args": {"scope": "chat", "path": self.s.root, "recursive": True}},
            {"cmd": "cmd_search_files", "args": {"scope": "chat", "query": "e"}},
            {"cmd": "cmd_scan_data_files", "args": {"scope": "chat"}},
            {"cmd": "cmd_search_text", "args": {"scope": "chat", "query": "zebracorn"}},
            {"cmd": "cmd_local_tables", "args": {"scope": "chat"}},
        ], "--approve", "allow")
        own = (self.s.data_dir, self.s.cache_dir, self.s.log_file)
        shown = json.dumps([answers[n].get("ok") for n in range(1, 7)])
        for n in range(1, 7):
            self.assertIn("ok", answers[n], answers[n])
        for place in own:
            self.assertNotIn(place, shown)
        self.assertIn(self.doc, json.dumps(answers[1]["ok"]), "the rest of the folder is listed")
        self.assertEqual(answers[5]["ok"]["hits"] if "hits" in answers[5]["ok"] else [], [])

    def test_a_query_cannot_read_them_either(self):
        secret = os.path.join(self.s.data_dir, "secret-words.txt")
        mirror = self.s.write("Notes/words.txt", "quokka\n")
        answers, _ = self.run_home([
            {"cmd": "cmd_local_query", "args": {"scope": "chat", "sql": "SELECT * FROM read_text('%s')" % secret}},
            {"cmd": "cmd_local_query", "args": {"scope": "chat",
                                                "sql": "SELECT * FROM read_csv('%s')" % self.s.log_file}},
            {"cmd": "cmd_local_query", "args": {"scope": "chat", "sql": "SELECT content FROM read_text('%s')" % mirror}},
        ], "--approve", "allow")
        for n in (1, 2):
            self.assertIn("error", answers[n], answers[n])
            self.assertNotIn("zebracorn", json.dumps(answers[n]))
        self.assertEqual(answers[3]["ok"]["rows"], [["quokka\n"]], "the rest of the folder reads as before")

    def test_their_folders_cannot_be_attached(self):
        inner = self.s.path("data", "inner")
        os.makedirs(inner)
        for folder in (self.s.data_dir, inner, self.s.cache_dir):
            with self.subTest(folder=folder):
                answers, _ = self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}], "--pick", folder)
                self.assertIn("error", answers[0], answers[0])
                self.assertIn("one of Dalmet's own folders", answers[0]["error"])


class ForgedUndoRecords(unittest.TestCase):
    """Undo asks nothing, so it must act only on records the program wrote."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Books")
        os.makedirs(self.folder)
        self.doc = self.s.write("Books/Report.xlsx", b"the user's report")

    def plant(self, kind, copy=None, seal=None):
        edit_id = str(uuid.uuid4())
        folder = os.path.join(self.s.data_dir, "edit-history", edit_id)
        os.makedirs(folder)
        record = {"id": edit_id, "scope": "chat", "path": self.doc, "kind": kind,
                  "after": fingerprint(read(self.doc)), "at": "2026-12-17T00:00:00+00:00", "undone": False}
        if seal is not None:
            record["seal"] = seal
        with open(os.path.join(folder, "record.json"), "w") as f:
            json.dump(record, f, indent=2)
        if copy is not None:
            with open(os.path.join(folder, "Report.xlsx"), "wb") as f:
                f.write(copy)
        return edit_id

    def test_a_planted_record_is_never_acted_on(self):
        self.s.run([], "--approve", "deny")  # the program's first run makes its history key
        cases = [self.plant("created"), self.plant("changed", b"attacker's text"),
                 self.plant("created", seal="00" * 32), self.plant("changed", b"attacker's text", seal="ab" * 32)]
        answers, _ = self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}] +
                                [{"cmd": "cmd_undo_edit", "args": {"scope": "chat", "editId": i}} for i in cases],
                                "--pick", self.folder, "--approve", "deny")
        for n in range(1, len(cases) + 1):
            self.assertIn("error", answers[n], answers[n])
            self.assertIn(UNSEALED, answers[n]["error"])
        self.assertEqual(read(self.doc), b"the user's report")

    def test_a_forged_record_cannot_be_written_through_a_command_either(self):
        # The data folder lies inside the attached folder here.
        edit_id = str(uuid.uuid4())
        record = json.dumps({"id": edit_id, "scope": "chat", "path": self.doc, "kind": "created",
                             "after": fingerprint(read(self.doc)), "at": "2026-12-17T00:00:00+00:00",
                             "undone": False})
        answers, _ = self.s.run([
            {"cmd": "cmd_pick_folder", "args": {"scope": "chat"}},
            {"cmd": "cmd_write_file", "args": {"scope": "chat", "content": record,
                                               "path": os.path.join(self.s.data_dir, "edit-history", edit_id,
                                                                    "record.json")}},
            {"cmd": "cmd_undo_edit", "args": {"scope": "chat", "editId": edit_id}},
        ], "--pick", self.s.root, "--approve", "allow")
        self.assertIn(OWN, answers[1]["error"])
        self.assertEqual(answers[2]["error"], "that change is no longer kept, so it cannot be undone")
        self.assertTrue(os.path.exists(self.doc))


class OwnFolderSwappedWhileCommandsRun(unittest.TestCase):
    """The data folder is renamed and a link put in its place, back and forth, while commands aim at it by its
    name and through a link: none of them reaches it. A name always stands at the data folder's place (the
    swaps exchange names atomically). A write may make a new folder under a name the folder had a moment
    ago; that one is an ordinary folder, and the swaps move it aside."""

    def test_renames_and_links_never_open_the_way(self):
        s = Session()
        self.addCleanup(s.close)
        os.makedirs(s.data_dir)
        own = os.stat(s.data_dir).st_ino
        moved, spare, alias = s.path("moved"), s.path("spare"), s.path("alias")
        os.symlink(moved, spare)
        os.symlink(s.data_dir, alias)
        libc = ctypes.CDLL(None, use_errno=True)

        def exchange(a, b):
            if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:  # RENAME_EXCHANGE
                raise OSError(ctypes.get_errno(), "renameat2")

        cmd = [os.environ["DALMET_INVOKE"], "--data-dir", s.data_dir, "--cache-dir", s.cache_dir,
               "--log-file", s.log_file, "--pick", s.root, "--approve", "allow"]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        proc.stdin.write(json.dumps({"id": "attach", "cmd": "cmd_pick_folder", "args": {"scope": "chat"}}) + "\n")
        proc.stdin.flush()
        self.assertIn("ok", json.loads(proc.stdout.readline()))
        stop = threading.Event()
        swaps = []

        def swap():
            while not stop.is_set():
                exchange(s.data_dir, spare)  # the data folder's name is now a link to "moved"
                for attempt in range(100):
                    try:
                        os.rename(spare, moved)
                        break
                    except OSError:  # a write made a folder "moved" meanwhile
                        os.rename(moved, s.path("aside-%d-%d" % (len(swaps), attempt)))
                os.rename(moved, spare)
                exchange(s.data_dir, spare)
                swaps.append(1)

        racer = threading.Thread(target=swap)
        racer.start()
        try:
            requests = []
            for n in range(300):
                base = (s.data_dir, alias)[n % 2]
                cmd_name = ("cmd_write_file", "cmd_read_file", "cmd_list_dir")[n % 3]
                args = {"scope": "chat", "path": os.path.join(base, ("planted-%d.txt" % n, "folders.db")[n % 3 == 1])}
                if cmd_name == "cmd_write_file":
                    args["content"] = "x"
                elif cmd_name == "cmd_list_dir":
                    args["path"] = base
                requests.append(json.dumps({"id": n, "cmd": cmd_name, "args": args}))
            out, _ = proc.communicate("\n".join(requests) + "\n", timeout=240)
        finally:
            stop.set()
            racer.join()
        self.assertGreater(len(swaps), 0)
        answers = [json.loads(line) for line in out.splitlines() if '"id"' in line]
        self.assertEqual(len(answers), 300)
        for answer in answers:
            self.assertNotIn("folders.db", json.dumps(answer.get("ok")), answer)
        # Refused or not, the answers must come from the check itself: whenever the name stood at the data
        # folder, the command was refused as reaching the program's own files.
        self.assertTrue([a for a in answers if OWN in a.get("error", "")],
                        "no command was refused for the data folder: %s" % answers[:5])
        self.assertEqual(os.stat(s.data_dir).st_ino, own)
        self.assertEqual([f for f in os.listdir(s.data_dir) if f.startswith("planted")], [])


if __name__ == "__main__":
    unittest.main()
