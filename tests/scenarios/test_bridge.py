import asyncio
import json
import os
import socket
import subprocess
import unittest

import websockets

from invoke import Session


class Bridge:
    """A dalmet-invoke run whose WebSocket bridge stays up until close()."""

    def __init__(self, session, *options):
        cmd = [os.environ["DALMET_INVOKE"], "--data-dir", session.data_dir, "--cache-dir", session.cache_dir,
               "--log-file", session.log_file, "--bridge-info", *options]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())["bridge"]
        self.port, self.token = info["port"], info["token"]
        self.url = "ws://127.0.0.1:%d/any/path" % self.port

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


async def call(ws, id, method, params=None):
    message = {"id": id, "method": method}
    if params is not None:
        message["params"] = params
    await ws.send(json.dumps(message))
    return json.loads(await ws.recv())


class BridgeScenarios(unittest.TestCase):
    def setUp(self):
        self.s = Session()
        self.addCleanup(self.s.close)
        self.s.write("Reports/a.txt", "hello")
        self.folder = self.s.path("Reports")
        self.bridge = Bridge(self.s, "--pick", self.folder, "--approve", "allow", "--page-ui")
        self.addCleanup(self.bridge.close)

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 60))

    def connect(self):
        return websockets.connect(self.bridge.url, max_size=None)

    def test_authentication_and_protocol(self):
        async def scenario():
            async with self.connect() as ws:
                await ws.send("not json")
                parsed = json.loads(await ws.recv())
                self.assertEqual(parsed["id"], "unknown")
                self.assertEqual(parsed["error"]["code"], -32700)
                self.assertTrue(parsed["error"]["message"].startswith("parse error: "))
                self.assertNotIn("result", parsed)
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()  # a stranger's garbage ends the connection

            async with self.connect() as ws:
                await ws.send(b"binary first is ignored")
                await ws.ping(b"before")  # resolves only on a pong with the same payload
                self.assertEqual(await call(ws, "a", "auth", {"token": self.bridge.token}),
                                 {"id": "a", "result": {"authenticated": True}})
                self.assertEqual(await call(ws, "", "ping"), {"id": "", "result": {"pong": True}})
                self.assertEqual(await call(ws, "b", "auth", {"token": self.bridge.token}),
                                 {"id": "b", "error": {"code": -32601, "message": "unknown method: auth"}})
                await asyncio.wait_for(await ws.ping(b"after"), 10)

                async with self.connect() as other:
                    self.assertEqual(await call(other, "c", "ping"),
                                     {"id": "c", "error": {"code": -32600, "message": "first message must be auth"}})
                    with self.assertRaises(websockets.ConnectionClosed):
                        await other.recv()

            for token in [42, None, self.bridge.token[:-1]]:
                async with self.connect() as ws:
                    params = None if token is None else {"token": token}
                    self.assertEqual(await call(ws, "t", "auth", params),
                                     {"id": "t", "error": {"code": -32600, "message": "invalid token"}})
                    with self.assertRaises(websockets.ConnectionClosed):
                        await ws.recv()

        self.run_async(scenario())
        log = "\n".join(self.s.log_lines())
        self.assertNotIn(self.bridge.token[:8], log)
        self.assertIn("WS bridge listening on 127.0.0.1:%d" % self.bridge.port, log)
        self.assertIn("WS bridge started on port %d" % self.bridge.port, log)
        self.assertIn("WS bridge: connection from 127.0.0.1:", log)
        self.assertIn("WS bridge: connection closed from 127.0.0.1:", log)

    def test_a_failed_handshake_is_logged_and_the_bridge_carries_on(self):
        with socket.create_connection(("127.0.0.1", self.bridge.port), timeout=10) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(plain.recv(1024).startswith(b"HTTP/1.1 "))

        async def scenario():
            async with self.connect() as ws:
                self.assertEqual((await call(ws, "a", "auth", {"token": self.bridge.token}))["result"],
                                 {"authenticated": True})

        self.run_async(scenario())
        self.assertTrue(any(line.startswith("WS bridge: connection error: WS handshake failed: ")
                            for line in self.s.log_lines()), self.s.log_lines())

    def test_a_message_over_64_megabytes_ends_the_connection(self):
        async def scenario():
            async with self.connect() as ws:
                await call(ws, "a", "auth", {"token": self.bridge.token})
                try:
                    await ws.send("x" * (64 * 1024 * 1024 + 1))
                    await ws.recv()
                    self.fail("the connection stayed open")
                except websockets.ConnectionClosed:
                    pass

        self.run_async(scenario())
        self.assertTrue(any(line.startswith("WS bridge: read error from 127.0.0.1:") for line in self.s.log_lines()))

    def test_folder_and_file_methods(self):
        async def scenario():
            async with self.connect() as ws:
                await call(ws, "a", "auth", {"token": self.bridge.token})
                picked = await call(ws, "1", "pick_folder", {"scope": "chat"})
                folder = picked["result"]
                self.assertEqual((folder["path"], folder["name"]), (self.folder, "Reports"))
                self.assertEqual((await call(ws, "2", "list_attached", {"scope": "chat"}))["result"], [folder])
                read = await call(ws, "3", "read_file", {"scope": "chat", "path": self.folder + "/a.txt"})
                self.assertEqual(read["result"], {"path": self.folder + "/a.txt", "content": "hello", "size": 5,
                                                  "is_binary": False})
                self.assertEqual(await call(ws, "4", "write_file",
                                            {"scope": "chat", "path": self.folder + "/b.txt", "content": "new"}),
                                 {"id": "4", "result": {"ok": True}})
                listed = await call(ws, "5", "list_dir", {"scope": "chat", "path": self.folder})
                self.assertEqual(sorted(e["name"] for e in listed["result"]), ["Reports", "a.txt", "b.txt"])
                cancelled = await call(ws, "6", "pick_folder", {"scope": "chat"})
                self.assertEqual(cancelled, {"id": "6", "result": None})
                outside = await call(ws, "7", "read_file", {"scope": "chat", "path": "/etc/passwd"})
                self.assertEqual(outside["error"]["code"], -1)
                self.assertTrue(outside["error"]["message"].startswith("access denied: "))
                self.assertEqual(await call(ws, "8", "detach_folder", {"scope": "chat", "id": folder["id"]}),
                                 {"id": "8", "result": {"ok": True}})

        self.run_async(scenario())
        with open(self.folder + "/b.txt") as f:
            self.assertEqual(f.read(), "new")
        log = self.s.log_lines()
        for line in ["WS bridge: pick_folder called", "WS bridge: picked folder: " + self.folder,
                     "WS bridge: attached folder: " + self.folder, "WS bridge: pick_folder: user cancelled"]:
            self.assertIn(line, log)


if __name__ == "__main__":
    unittest.main()
