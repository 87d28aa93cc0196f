import io
import json
import os
import stat
import subprocess
import time
import unittest
import zipfile

from invoke import Session

NO_FOLDERS = "No folders are attached to this chat. Ask the user to attach one."
NOT_SPREADSHEET = "not a spreadsheet (xlsx, xlsm, xlsb, xls or ods)"


def make_data(*args):
    subprocess.run([os.environ["DALMET_MAKE_DATA"], *args], check=True)


def ods_with_times():
    """An OpenDocument spreadsheet whose second column holds time values, as a spreadsheet application stores them."""
    cells = "".join(
        '<table:table-row><table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
        '<table:table-cell office:value-type="time" office:time-value="%s"><text:p>%s</text:p></table:table-cell>'
        '</table:table-row>' % (task, value, value) for task, value in (("a", "PT10H10M10S"), ("b", "PT36H00M00S")))
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
               'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>'
               '<table:table table:name="Log"><table:table-row><table:table-cell office:value-type="string">'
               '<text:p>Task</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Took'
               '</text:p></table:table-cell></table:table-row>%s</table:table></office:spreadsheet></office:body>'
               '</office:document-content>' % cells)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content)
    return out.getvalue()


class CatalogScenarios(unittest.TestCase):
    """A chat with one folder holding CSV, Parquet, JSON and a workbook."""

    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Data")
        self.s.write("Data/Sales.csv", "region,amount\n" + "".join("r%d,%d\n" % (i % 7, i) for i in range(1000)))
        self.s.write("Data/events.jsonl", '{"kind": "open", "n": 1}\n{"kind": "close", "n": 2}\n')
        self.s.write("Data/st*r.csv", "a\n1\n")
        self.s.write("Data/stAr.csv", "a\n1\n2\n3\n")
        make_data("parquet", self.s.path("Data/prices.parquet"), "SELECT range AS id, range * 1.5 AS price FROM range(5)")
        self.book = self.s.path("Data/Budget.xlsx")
        make_data("xlsx", self.book,
                  "Plan", json.dumps([["Budget 2024"], [], ["Item", "Cost"], ["Rent", 1200], ["Food", 300.5]]),
                  "Notes", json.dumps([["just a note"]]))

    def run_chat(self, requests, *options, scope="chat-1"):
        for r in requests:
            r.setdefault("args", {}).setdefault("scope", scope)
        return self.s.run([{"cmd": "cmd_pick_folder", "args": {"scope": scope}}] + requests,
                          "--pick", self.folder, "--approve", "allow", *options)

    def test_lists_describes_and_queries_every_kind_of_file(self):
        answers, others = self.run_chat([
            {"cmd": "cmd_local_tables"},
            {"cmd": "cmd_local_describe", "args": {"table": "sales"}},
            {"cmd": "cmd_local_describe", "args": {"table": "Sales"}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT * FROM sales"}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT * FROM sales", "limit": 0}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT * FROM sales", "limit": 100000}},
            {"cmd": "cmd_local_query", "args": {"sql": "  SELECT sum(price) AS total FROM prices ;; "}},
            {"cmd": "cmd_local_query", "args": {"sql": " ; ; "}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT 1", "limit": -1}},
        ])
        tables = {t["name"]: t for t in answers[1]["ok"]["tables"]}
        self.assertEqual(sorted(tables), ["budget", "events", "prices", "sales", "st_r", "star"])
        self.assertEqual([(t["format"], t["source"], t["rowCount"]) for t in
                          (tables["sales"], tables["events"], tables["prices"], tables["budget"])],
                         [("csv", "file", 1000), ("json", "file", 2), ("parquet", "file", 5), ("xlsx", "detected", 2)])
        self.assertEqual((tables["budget"]["sheet"], tables["budget"]["range"], tables["budget"]["headerRow"]),
                         ("Plan", "A3:B5", 3))
        self.assertEqual(tables["st_r"]["rowCount"], 1, "a file named with * reads only itself")
        self.assertEqual(answers[1]["ok"]["skipped"],
                         [{"path": self.book + " [Notes]", "reason": "no table found"}])

        detail = answers[2]["ok"]
        self.assertEqual(list(detail), ["table", "profile", "sample"])
        self.assertEqual(detail["table"], tables["sales"])
        self.assertEqual(len(detail["profile"]["rows"]), 2)
        self.assertEqual(len(detail["sample"]["rows"]), 10)
        self.assertEqual(answers[3]["error"], "no table named Sales; list the tables to see their names")
        self.assertEqual(answers[3]["kind"], "not found")

        for n, rows in ((4, 50), (5, 1), (6, 500)):
            self.assertEqual((len(answers[n]["ok"]["rows"]), answers[n]["ok"]["totalRows"], answers[n]["ok"]["truncated"]),
                             (rows, 1000, True))
        self.assertEqual(answers[7]["ok"], {"columns": [{"name": "total", "type": "DECIMAL(38,1)"}],
                                            "rows": [[15.0]], "totalRows": 1, "truncated": False})
        self.assertEqual(answers[8]["error"], "the query is empty")
        self.assertIn("invalid args `limit` for command `cmd_local_query`", answers[9]["error"])
        dialogs = [o for o in others if "dialog" in o]
        self.assertEqual(len(dialogs), 1, "the folder is asked about once per run")

    def test_sql_cannot_reach_outside_or_write(self):
        self.s.write("secret.csv", "secret\n42\n")
        data, outside = self.folder, self.s.path("secret.csv")
        os.symlink(outside, self.s.path("Data/link.csv"))
        hostile = [
            "SELECT * FROM read_csv('%s')" % outside,
            "SELECT * FROM read_csv('%s/../secret.csv')" % data,
            "SELECT * FROM read_csv('%s/link.csv')" % data,
            "SELECT * FROM read_csv('%s/*.csv')" % self.s.root,
            "SELECT * FROM read_text('/etc/hostname')",
            "SELECT * FROM read_blob('%s')" % outside,
            "COPY sales TO '%s/copy.csv'" % data,
            "EXPORT DATABASE '%s/export'" % data,
            "ATTACH '%s/new.db' AS x" % data,
            "INSTALL httpfs",
            "LOAD httpfs",
            "SET enable_external_access = true",
            "CREATE TABLE t AS SELECT 1",
            "SELECT 1; COPY sales TO '%s/copy.csv'" % data,
        ]
        answers, _ = self.run_chat([{"cmd": "cmd_local_query", "args": {"sql": sql}} for sql in hostile])
        for n, sql in enumerate(hostile, start=1):
            self.assertIn("error", answers[n], sql)
        self.assertEqual(sorted(os.listdir(data)),
                         ["Budget.xlsx", "Sales.csv", "events.jsonl", "link.csv", "prices.parquet", "st*r.csv", "stAr.csv"])

    def test_a_folder_swapped_for_a_link_is_not_queried(self):
        self.run_chat([])
        self.s.write("Elsewhere/secret.csv", "secret\n42\n")
        os.rename(self.folder, self.folder + ".old")
        os.symlink(self.s.path("Elsewhere"), self.folder)
        answers, _ = self.s.run([
            {"cmd": "cmd_local_tables", "args": {"scope": "chat-1"}},
            {"cmd": "cmd_local_query", "args": {"scope": "chat-1",
                                                "sql": "SELECT * FROM read_csv('%s/secret.csv')" % self.folder}},
        ], "--approve", "allow")
        replaced = "access denied: the folder '" + self.folder + "' is no longer the folder that was attached"
        for n in (0, 1):
            self.assertTrue(answers[n]["error"].startswith(replaced), answers[n])

    def test_two_chats_keep_their_own_folders_and_scratch(self):
        other = self.s.path("Other")
        self.s.write("Other/mine.csv", "x\n1\n")
        answers, _ = self.s.run([
            {"cmd": "cmd_pick_folder", "args": {"scope": "a-b"}},
            {"cmd": "cmd_pick_folder", "args": {"scope": "a.b"}},
            {"cmd": "cmd_local_tables", "args": {"scope": "a-b"}},
            {"cmd": "cmd_local_tables", "args": {"scope": "a.b"}},
            {"cmd": "cmd_local_query", "args": {"scope": "a.b", "sql": "SELECT * FROM sales"}},
            {"cmd": "cmd_local_query", "args": {"scope": "a.b", "sql": "SELECT * FROM read_csv('%s/Sales.csv')" % self.folder}},
        ], "--pick", self.folder, "--pick", other, "--approve", "allow")
        self.assertIn("sales", [t["name"] for t in answers[2]["ok"]["tables"]])
        self.assertEqual([t["name"] for t in answers[3]["ok"]["tables"]], ["mine"])
        self.assertIn("error", answers[4])
        self.assertIn("error", answers[5], "the other chat's folder is outside this chat's engine")
        scratch = os.path.join(self.s.cache_dir, "duckdb")
        folders = sorted(os.listdir(scratch))
        self.assertEqual(len(folders), 2, folders)
        for name in folders:
            self.assertTrue(name.startswith("a_b-"), name)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(scratch, name)).st_mode), 0o700)

    def test_query_past_the_time_limit_is_stopped_and_the_chat_goes_on(self):
        started = time.monotonic()
        answers, _ = self.run_chat([
            {"cmd": "cmd_local_tables"},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT max(md5(range::VARCHAR)) FROM range(1000000000)"}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT count(*) AS n FROM sales"}},
        ], "--query-timeout-ms", "1000")
        self.assertEqual(answers[2]["error"], "the query took longer than 1 seconds and was stopped; narrow it "
                                              "(filter, aggregate, or LIMIT) and try again")
        self.assertEqual(answers[2]["kind"], "cancelled")
        self.assertEqual(answers[3]["ok"]["rows"], [[1000]])
        self.assertLess(time.monotonic() - started, 30)

    def test_workbook_definitions_and_cell_reads(self):
        book = self.book
        answers, _ = self.run_chat([
            {"cmd": "cmd_local_define_table",
             "args": {"path": book, "sheet": "Plan", "range": "a3:b5", "headerRows": 0, "name": "  Costs  "}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT Item, Cost FROM costs ORDER BY Cost"}},
            # Redefining the same place so that it yields nothing keeps the definition it replaced.
            {"cmd": "cmd_local_define_table",
             "args": {"path": book, "sheet": "Plan", "range": "A3:B5", "headerRows": 25}},
            {"cmd": "cmd_local_define_table", "args": {"path": book, "sheet": "Plan", "range": "B3:"}},
            {"cmd": "cmd_local_define_table", "args": {"path": book, "sheet": "Plan", "range": "D10:E12"}},
            {"cmd": "cmd_local_forget_tables", "args": {"path": book, "sheet": "Nowhere"}},
            {"cmd": "cmd_local_forget_tables", "args": {"path": book}},
            {"cmd": "cmd_local_read_range", "args": {"path": book, "range": "A3:B4"}},
            {"cmd": "cmd_local_read_range", "args": {"path": self.s.path("Data/Sales.csv")}},
            {"cmd": "cmd_local_define_table", "args": {"path": self.s.path("elsewhere.xlsx"), "sheet": "S", "range": "A1"}},
        ])
        defined = answers[1]["ok"]
        self.assertEqual(list(defined), ["path", "tables", "skipped", "definitions"])
        self.assertEqual(defined["definitions"], [{"sheet": "Plan", "range": "A3:B5", "headerRows": 1, "name": "Costs"}])
        self.assertEqual([(t["name"], t["source"]) for t in defined["tables"]], [("costs", "defined")])
        self.assertEqual(answers[2]["ok"]["rows"], [["Food", 300.5], ["Rent", 1200.0]])
        self.assertEqual(answers[3]["error"],
                         'A3:B5 on sheet "Plan": defined table: the range has no data rows under its header; nothing was saved')
        self.assertEqual(answers[4]["error"], "B3: is not a cell range like B3:G20")
        self.assertEqual(answers[4]["kind"], "invalid argument")
        self.assertEqual(answers[5]["error"], 'D10:E12 on sheet "Plan": defined table: the range holds no cells; nothing was saved')
        self.assertEqual(answers[6]["ok"]["definitions"],
                         [{"sheet": "Plan", "range": "A3:B5", "headerRows": 1, "name": "Costs"}],
                         "the failed redefinitions left the first definition in place")
        self.assertEqual(answers[7]["ok"]["definitions"], [])
        self.assertEqual([t["source"] for t in answers[7]["ok"]["tables"]], ["detected"])
        cells = answers[8]["ok"]
        self.assertEqual((cells["sheet"], cells["sheets"], cells["range"], cells["rows"]),
                         ("Plan", ["Plan", "Notes"], "A3:B4", [["Item", "Cost"], ["Rent", 1200]]))
        self.assertEqual(answers[9]["error"], NOT_SPREADSHEET)
        self.assertTrue(answers[10]["error"].startswith("access denied"), answers[10])

    def test_an_opendocument_time_reads_as_its_iso_duration(self):
        times = self.s.write("Data/Times.ods", ods_with_times())
        answers, _ = self.run_chat([
            {"cmd": "cmd_local_read_range", "args": {"path": times, "range": "A1:B3"}},
            {"cmd": "cmd_local_query", "args": {"sql": "SELECT * FROM times"}},
        ])
        self.assertEqual(answers[1]["ok"]["rows"], [["Task", "Took"], ["a", "PT10H10M10S"], ["b", "PT36H00M00S"]])
        self.assertEqual(answers[2]["ok"]["rows"], [["a", "PT10H10M10S"], ["b", "PT36H00M00S"]])

    def test_refused_redefinition_keeps_the_definitions_in_their_order(self):
        book = self.book
        answers, _ = self.run_chat([
            {"cmd": "cmd_local_define_table", "args": {"path": book, "sheet": "Plan", "range": "A3:B5"}},
            {"cmd": "cmd_local_define_table", "args": {"path": book, "sheet": "Plan", "range": "A3:A5"}},
            {"cmd": "cmd_local_define_table", "args": {"path": book, "sheet": "Plan", "range": "A3:B5", "headerRows": 25}},
            {"cmd": "cmd_local_forget_tables", "args": {"path": book, "sheet": "Nowhere"}},
        ])
        self.assertTrue(answers[3]["error"].endswith("nothing was saved"), answers[3])
        after = answers[4]["ok"]
        self.assertEqual([d["range"] for d in after["definitions"]], ["A3:B5", "A3:A5"])
        self.assertEqual([(t["name"], t["range"]) for t in after["tables"]],
                         [("budget__plan_1", "A3:B5"), ("budget__plan_2", "A3:A5")],
                         "the numbers of the sheet's tables stay with their definitions")

    def test_chat_without_folders_or_approval(self):
        answers, _ = self.s.run([
            {"cmd": "cmd_local_tables", "args": {"scope": "empty"}},
            {"cmd": "cmd_local_describe", "args": {"scope": "empty", "table": "x"}},
            {"cmd": "cmd_local_query", "args": {"scope": "empty", "sql": "SELECT 1"}},
            {"cmd": "cmd_local_tables", "args": {"scope": ""}},
        ])
        self.assertEqual([answers[n]["error"] for n in range(3)], [NO_FOLDERS] * 3)
        self.assertEqual(answers[3]["error"], "no scope: folders are attached per chat thread")

        answers, _ = self.s.run([
            {"cmd": "cmd_pick_folder", "args": {"scope": "denied"}},
            {"cmd": "cmd_local_tables", "args": {"scope": "denied"}},
        ], "--pick", self.folder, "--approve", "deny")
        self.assertTrue(answers[1]["error"].startswith("permission denied"), answers[1])


if __name__ == "__main__":
    unittest.main()
