import os
import unittest
import zipfile

from invoke import Session


class DocumentSearchScenarios(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Reports")
        self.s.write("Reports/notes.txt", "Remember: DON'T\n    Panic.\n")
        docx = self.s.path("Reports", "sub", "memo.docx")
        os.makedirs(os.path.dirname(docx))
        with zipfile.ZipFile(docx, "w") as z:
            z.writestr("word/document.xml",
                       '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
                       "<w:p><w:r><w:t>Don\u2019t panic, don\u2019t panic.</w:t></w:r></w:p></w:body></w:document>")
        self.s.write("Reports/words.md", "panic first, and later: don't")

    def test_phrase_and_all_words_matches_with_counters(self):
        pick = {"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}
        answers, others = self.s.run([
            pick,
            {"cmd": "cmd_search_text", "args": {"scope": "chat", "query": "  Don\u2019t   Panic  "}},
            {"cmd": "cmd_search_text", "args": {"scope": "chat", "query": "x", "limit": -1}},
            {"cmd": "cmd_search_text", "args": {"scope": "chat", "query": "   "}},
        ], "--pick", self.folder, "--approve", "allow", "--page-ui")
        result = answers[1]["ok"]
        self.assertEqual(list(result), ["query", "files", "searched", "unreadable", "moreFiles", "truncated", "millis"])
        self.assertEqual(result["query"], "  Don\u2019t   Panic  ")
        self.assertEqual([(f["name"], f["matched"], f["count"]) for f in result["files"]],
                         [("memo.docx", "phrase", 2), ("notes.txt", "phrase", 1), ("words.md", "all_words", 0)])
        self.assertEqual(result["files"][1], {
            "path": os.path.join(self.folder, "notes.txt"), "name": "notes.txt", "matched": "phrase", "count": 1,
            "hits": [{"where": None, "text": "Remember: DON'T Panic."}]})
        self.assertEqual((result["searched"], result["unreadable"], result["moreFiles"], result["truncated"]),
                         (3, 0, 0, False))
        self.assertTrue(answers[2]["error"].startswith("invalid args `limit` for command `cmd_search_text`: "))
        self.assertEqual(answers[3]["error"], "give some words to search for")
        asked = [(e["payload"]["action"], e["payload"]["fileName"]) for e in others
                 if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, [("read", "the text of its documents, to search them")])


if __name__ == "__main__":
    unittest.main()
