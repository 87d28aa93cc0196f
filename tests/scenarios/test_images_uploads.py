import http.server
import json
import os
import subprocess
import threading
import unittest

from invoke import Session


class Recorder(http.server.BaseHTTPRequestHandler):
    """Takes every POST, keeps what came, and answers 201."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        self.server.seen.append({"path": self.path, "headers": dict(self.headers), "body": body})
        self.send_response(201)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class ImageAndUploadScenarios(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.folder = self.s.path("Reports")
        os.makedirs(self.folder)

    def run_with_folder(self, requests, *options):
        pick = {"cmd": "cmd_pick_folder", "args": {"scope": "chat"}}
        return self.s.run([pick] + requests, "--pick", self.folder, "--approve", "allow", "--page-ui", *options)

    def test_text_is_read_from_an_image_line_by_line(self):
        scan = os.path.join(self.folder, "scan.png")
        subprocess.run([os.environ["DALMET_MAKE_DATA"], "text-png", scan, "Meeting notes for Tuesday",
                        "Budget approved by the board"], check=True)
        self.s.write("Reports/notes.png", "not a picture at all")
        answers, others = self.run_with_folder([
            {"cmd": "cmd_recognize_text", "args": {"scope": "chat", "path": scan}},
            {"cmd": "cmd_recognize_text", "args": {"scope": "chat", "path": os.path.join(self.folder, "notes.png")}},
            {"cmd": "cmd_recognize_text", "args": {"scope": "chat"}},
        ])
        lines = answers[1]["ok"]
        self.assertEqual([line["text"] for line in lines], ["Meeting notes for Tuesday", "Budget approved by the board"])
        self.assertEqual(list(lines[0]), ["text", "x", "y", "width", "height"])
        self.assertLess(lines[0]["y"], lines[1]["y"])
        self.assertTrue(all(0 <= line[k] <= 1 for line in lines for k in ("x", "y", "width", "height")))
        self.assertTrue(answers[2]["error"].startswith("the image could not be read: "), answers[2])
        self.assertEqual(answers[3]["error"], "invalid args `path` for command `cmd_recognize_text`: "
                                              "command cmd_recognize_text missing required key path")
        asked = [e["payload"]["action"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, ["read"])

    def test_a_file_goes_to_a_data_source_under_its_place_in_the_folder(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        server.seen = []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        base = "http://127.0.0.1:%d" % server.server_address[1]
        path = self.s.write("Reports/sub/my file.csv", "abc")
        answers, others = self.run_with_folder([
            {"cmd": "cmd_upload_to_source", "args": {"scope": "chat", "path": path, "sourceUrl": base + "/upload/",
                                                     "token": "secret-token", "mime": "text/csv"}},
            {"cmd": "cmd_upload_file", "args": {"scope": "chat", "path": path, "url": base + "/plain",
                                                "mime": "text/plain"}},
            {"cmd": "cmd_upload_file", "args": {"scope": "chat", "path": path, "url": "ftp://127.0.0.1/x",
                                                "mime": "text/plain"}},
        ])
        self.assertEqual(json.dumps(answers[1]["ok"]), json.dumps(
            {"path": path, "bytes_sent": 3, "status": 201, "stored_as": "sub/my file.csv"}))
        self.assertEqual(answers[2]["ok"], {"path": path, "bytes_sent": 3, "status": 201})
        self.assertEqual(answers[3]["error"], "upload url must be http or https")
        first, second = server.seen
        self.assertEqual(first["path"], "/upload/sub/my%20file.csv?declared_size=3&declared_crc32c=Nks%2Ftw%3D%3D")
        self.assertEqual(first["headers"]["Authorization"], "Bearer secret-token")
        self.assertEqual(first["headers"]["Content-Type"], "text/csv")
        self.assertEqual(first["body"], b"abc")
        self.assertEqual(second["path"], "/plain")
        self.assertNotIn("Authorization", second["headers"])
        asked = [e["payload"]["action"] for e in others if e.get("event") == "dalmet-approval-request"]
        self.assertEqual(asked, ["upload"])
        log = self.s.log_lines()
        self.assertIn("upload: my file.csv (3 bytes) -> 127.0.0.1", log)
        self.assertIn("upload: my file.csv accepted with 201", log)
        self.assertFalse(any("secret-token" in line or "/upload/" in line for line in log))


if __name__ == "__main__":
    unittest.main()
