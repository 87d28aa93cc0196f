"""The large libraries (DuckDB, text recognition, PDF text, libcurl) are loaded when a command first needs
them, and the program's own ones only from the program's folder."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from invoke import Session

HEAVY = ("libduckdb.so", "dalmet-ocr.so", "libtesseract", "liblept", "libgomp", "dalmet-pdf.so", "libpoppler",
         "libcurl")


def mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return f.read()


class LoadedOnFirstUse(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Data")
        self.s.write("Data/sales.csv", "region,amount\nnorth,1\nsouth,2\n")
        self.s.write("Data/report.pdf", "%PDF-1.4 not much of a document")
        self.s.write("Data/scan.png", "not a picture at all")

    def start(self, program, cwd=None, env=None):
        process = subprocess.Popen(
            [program, "--data-dir", self.s.data_dir, "--cache-dir", self.s.cache_dir, "--log-file", self.s.log_file,
             "--pick", self.folder, "--approve", "allow", "--page-ui"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd, env=env)
        self.addCleanup(lambda: (process.kill(), process.wait(), process.stdin.close(), process.stdout.close(),
                                 process.stderr.close()))
        return process

    def ask(self, process, n, cmd, **args):
        process.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": dict(scope="chat", **args)}) + "\n")
        process.stdin.flush()
        for line in process.stdout:
            item = json.loads(line)
            if item.get("id") == n:
                return item
        self.fail(f"no answer to {cmd}: {process.stderr.read()}")

    def test_the_first_commands_leave_them_unloaded_and_each_comes_with_the_command_that_needs_it(self):
        p = self.start(os.environ["DALMET_INVOKE"])
        self.assertIn("ok", self.ask(p, 1, "cmd_pick_folder"))
        self.assertIn("ok", self.ask(p, 2, "cmd_list_attached"))
        self.assertIn("ok", self.ask(p, 3, "cmd_list_dir", path=self.folder))
        maps = mapped(p.pid)
        self.assertEqual([name for name in HEAVY if name in maps], [])

        tables = self.ask(p, 4, "cmd_local_tables")
        self.assertEqual([t["name"] for t in tables["ok"]["tables"]], ["sales"], tables)
        maps = mapped(p.pid)
        self.assertEqual([name for name in HEAVY if name in maps], ["libduckdb.so"])

        self.assertIn("error", self.ask(p, 5, "cmd_recognize_text", path=os.path.join(self.folder, "scan.png")))
        self.assertIn("error", self.ask(p, 6, "cmd_read_file", path=os.path.join(self.folder, "report.pdf")))
        maps = mapped(p.pid)
        self.assertEqual([name for name in HEAVY if name not in maps and name != "libcurl"], [])

    def test_a_library_missing_beside_the_program_is_named_and_never_taken_from_elsewhere(self):
        # The program alone in a folder; the libraries it lacks wait where a search path or the working
        # folder would find them.
        here = os.path.dirname(os.environ["DALMET_INVOKE"])
        alone = tempfile.mkdtemp(prefix="dalmet-alone-")
        elsewhere = tempfile.mkdtemp(prefix="dalmet-elsewhere-")
        self.addCleanup(shutil.rmtree, alone)
        self.addCleanup(shutil.rmtree, elsewhere)
        program = shutil.copy(os.environ["DALMET_INVOKE"], alone)
        for name in ("libduckdb.so", "dalmet-ocr.so", "dalmet-pdf.so"):
            os.symlink(os.path.realpath(os.path.join(here, name)), os.path.join(elsewhere, name))
        env = dict(os.environ, LD_LIBRARY_PATH=elsewhere)
        p = self.start(program, cwd=elsewhere, env=env)
        self.assertIn("ok", self.ask(p, 1, "cmd_pick_folder"))
        self.assertIn("ok", self.ask(p, 2, "cmd_list_dir", path=self.folder))
        answers = [self.ask(p, 3, "cmd_local_tables"),
                   self.ask(p, 4, "cmd_recognize_text", path=os.path.join(self.folder, "scan.png")),
                   self.ask(p, 5, "cmd_read_file", path=os.path.join(self.folder, "report.pdf"))]
        for answer, name in zip(answers, ("libduckdb.so", "dalmet-ocr.so", "dalmet-pdf.so")):
            self.assertIn(f"{name} is missing from the program's folder ({alone}); install Dalmet again",
                          answer.get("error", ""), answer)
        self.assertEqual([name for name in HEAVY if name in mapped(p.pid)], [])


if __name__ == "__main__":
    unittest.main()
