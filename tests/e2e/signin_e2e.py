"""Signing in through the browser, end to end: the real desktop program (its end-to-end flavour) under Xvfb
against a stand-in hosted app and its sign-in provider on loopback, with a stand-in browser in place of
xdg-open that posts the hand-off form to the program's listener. Checks where the window ends, which cookies
the app's server then sees, what the program logs, and what the sign-in page shows in each of its states.

Runs apart from the other end-to-end tests: its own log file, no fixed port of theirs."""
import ctypes
import http.server
import json
import re
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from test_desktop import X_ERROR_HANDLER, stop_program, wait_until

PROGRAM = os.environ["DALMET_DESKTOP_E2E"]
INVOKE = os.environ["DALMET_INVOKE"]
OUT = os.environ["DALMET_E2E_OUT"]
SECRET = "s3cr3t-value-7f1c"
DEV_SECRET = "dev'tok\\en"  # a quote and a backslash: still one cookie value, never script
ACCENT = "#6d28d9"  # the sign-in page's buttons, in the light palette

# The stand-in browser: reads what to do from a file, posts to the listener named in the hand-off address
# and writes the status of every answer it got.
BROWSER = r'''#!/usr/bin/env python3
import json, sys, urllib.parse, urllib.request, urllib.error
address = sys.argv[1]
with open(BROWSER_DIR + "/opened", "a") as f:
    f.write(address + "\n")
query = urllib.parse.parse_qs(urllib.parse.urlsplit(address).query)
port, nonce = query["port"][0], query["nonce"][0]
with open(BROWSER_DIR + "/mode") as f:
    mode = f.read().strip()
cookies = json.dumps([{"name": "session", "value": SECRET}, ["theme", "dark"]])
def form(nonce, domain="127.0.0.1"):
    return urllib.parse.urlencode({"nonce": nonce, "domain": domain, "cookies": cookies, "sameSite": "lax"}).encode()
posts = {"valid": [form(nonce)], "wrong-then-valid": [form("x" * 32), form(nonce)], "replay": [form(nonce), form(nonce)],
         "foreign": [form(nonce, "evil.example.org")], "nothing": []}[mode]
class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None
opener = urllib.request.build_opener(NoRedirect)
for body in posts:
    try:
        status = str(opener.open(urllib.request.Request(f"http://127.0.0.1:{port}/handoff", data=body), timeout=10).status)
    except urllib.error.HTTPError as error:
        status = str(error.code)
    except OSError as error:
        status = "refused"
    with open(BROWSER_DIR + "/statuses", "a") as f:
        f.write(status + "\n")
'''


def click_at(x, y):
    """A real click of the first mouse button through the X test extension."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XSetErrorHandler(X_ERROR_HANDLER)
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = ctypes.c_void_p(x11.XOpenDisplay(None))
    xtst.XTestFakeMotionEvent(display, -1, x, y, ctypes.c_ulong(0))
    xtst.XTestFakeButtonEvent(display, 1, 1, ctypes.c_ulong(0))
    xtst.XTestFakeButtonEvent(display, 1, 0, ctypes.c_ulong(0))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class Server:
    """A plain-http origin on loopback that answers every GET with what `page` gives for it."""

    def __init__(self, page):
        outer = self
        self.requests = []  # (path, Cookie header)

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                cookie = self.headers.get("Cookie", "")
                outer.requests.append((self.path, cookie))
                answer = page(self.path, cookie)
                body, headers = (answer, []) if isinstance(answer, str) else answer
                body = body.encode()
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.handle_error = lambda request, client: None
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class BrowserSignIn(unittest.TestCase):
    via_provider = True
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="dalmet-signin-", ignore_cleanup_errors=True)
        root = cls.tmp.name
        cls.log = os.path.join(root, "dalmet.log")
        cls.provider = Server(lambda path, cookie: "<!doctype html><title>Provider</title><h1>Provider</h1>")
        cls.app = Server(cls.app_page)
        cls.browser_dir = os.path.join(root, "browser")
        bin_dir = os.path.join(root, "bin")
        os.makedirs(cls.browser_dir)
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(BROWSER.replace("#!/usr/bin/env python3", "#!" + sys.executable, 1)
                    .replace("BROWSER_DIR", repr(cls.browser_dir)).replace("SECRET", repr(SECRET)))
        os.chmod(opener, stat.S_IRWXU)
        cls.env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"),
                       XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                       PATH=bin_dir + os.pathsep + os.environ["PATH"], GSETTINGS_BACKEND="memory",
                       DALMET_DESKTOP_APP_URL=cls.app.origin + "/", DALMET_DESKTOP_AUTH_ORIGINS=cls.provider.origin,
                       DALMET_DESKTOP_BROWSER_SIGN_IN="1", DALMET_E2E_LOG=cls.log, DALMET_E2E_SIGN_IN_WAIT_MS="3000")
        # Screenshots are read back by text recognition, through the test driver.
        cls.shots = os.path.join(root, "shots")
        os.makedirs(cls.shots)
        cls.invoke_data = os.path.join(root, "invoke")
        cls.invoke([{"id": "attach", "cmd": "cmd_pick_folder", "args": {"scope": "shots"}}], pick=cls.shots)

    @classmethod
    def app_page(cls, path, cookie):
        signed_in = "<!doctype html><title>App</title><h1>Signed in</h1>"
        if path.startswith("/callback/simple-auth"):
            return "<!doctype html><p>callback</p>", [("Set-Cookie", f"dev_session={DEV_SECRET}; Path=/; HttpOnly")]
        if f"session={SECRET}" in cookie or f"dev_session={DEV_SECRET}" in cookie:
            return signed_in
        # Without its session the app sends the visitor on to sign in: to the provider, as a hosted app does,
        # or, served locally, to its own sign-in callback.
        target = cls.provider.origin + "/authorize?client=1" if cls.via_provider else "/callback/simple-auth?code=once"
        return f"<!doctype html><title>App</title><script>location.href = '{target}';</script>"

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.provider.close()
        cls.tmp.cleanup()

    @classmethod
    def invoke(cls, requests, pick=None):
        args = [INVOKE, "--data-dir", cls.invoke_data, "--approve", "allow", "--log-file", os.devnull]
        if pick:
            args += ["--pick", pick]
        done = subprocess.run(args, input="".join(json.dumps(r) + "\n" for r in requests), capture_output=True,
                              text=True, check=True, timeout=120)
        return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]

    def start(self, mode, env=None, page="dalmet://localhost/sign-in.html", via_provider=True):
        type(self).via_provider = via_provider
        for name in ("opened", "statuses"):
            path = os.path.join(self.browser_dir, name)
            if os.path.exists(path):
                os.remove(path)
        with open(os.path.join(self.browser_dir, "mode"), "w") as f:
            f.write(mode)
        self.app.requests.clear()
        self.provider.requests.clear()
        program = subprocess.Popen([PROGRAM], env=env or self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_program, program)
        if page:
            wait_until(lambda: f"page loaded: {page}" in self.log_lines(), timeout=30, what=f"the page {page}")
        return program

    def log_lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line for line in f.read().splitlines() if not line.startswith("WS bridge")]

    def browser_file(self, name):
        path = os.path.join(self.browser_dir, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def page_text(self, name, *expected):
        """What the window shows, as text recognition reads a screenshot of it, once it holds every expected
        text or after a few tries; the last image is kept for the eye."""
        shot = os.path.join(self.shots, name)
        for _ in range(6):
            time.sleep(0.7)  # let the page paint
            subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
            answer = self.invoke([{"id": "read", "cmd": "cmd_recognize_text", "args": {"scope": "shots", "path": shot}}])
            text = " ".join(line["text"] for line in answer[-1].get("ok") or []).replace("\u2019", "'")
            if all(e in text for e in expected):
                break
        subprocess.run(["cp", shot, os.path.join(OUT, name)], check=True)
        return text

    def click(self, label, name):
        """Clicks the middle of the page's button, found by its accent colour, once its label reads `label`."""
        shot = os.path.join(self.shots, name)
        for _ in range(6):
            time.sleep(0.7)  # let the page paint
            subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
            box = subprocess.run(["convert", shot, "-fuzz", "8%", "-fill", "red", "-opaque", ACCENT, "-fill", "white",
                                  "+opaque", "red", "-format", "%@", "info:"], capture_output=True, text=True).stdout
            found = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box.strip())
            if not found:
                continue
            w, h, x, y = (int(v) for v in found.groups())
            # The label is light on the accent: read it from the button alone, its colours turned around.
            button = os.path.join(self.shots, "button-" + name)
            subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "-negate", "-resize", "300%", button], check=True)
            answer = self.invoke([{"id": "read", "cmd": "cmd_recognize_text", "args": {"scope": "shots", "path": button}}])
            if label in " ".join(line["text"] for line in answer[-1].get("ok") or []):
                click_at(x + w // 2, y + h // 2)
                return
        self.fail(f"no button {label!r} on the screen")

    def assert_signed_in(self):
        wait_until(lambda: any(f"session={SECRET}" in cookie for _, cookie in self.app.requests), timeout=20,
                   what="the app's server to see the session")
        cookie = next(cookie for _, cookie in self.app.requests if f"session={SECRET}" in cookie)
        self.assertIn("theme=dark", cookie)
        wait_until(lambda: "navigating to app with cookies" in self.log_lines(), what="the hand-over")
        lines = self.log_lines()
        app = self.app.origin + "/"
        expected = ["cmd_sign_in invoked", "handoff succeeded: 2 cookies for domain 127.0.0.1", f"navigating to {app}",
                    "setting 2 cookies via native API", "native cookie set succeeded", "navigating to app with cookies"]
        self.assertEqual([line for line in lines if line in expected], expected)
        self.assertFalse([line for line in lines if SECRET in line or "nonce" in line], "a secret reached the log")
        # The provider was never shown in the window, only asked for by the app's pages.
        self.assertFalse([line for line in lines if line.startswith(f"page loaded: {self.provider.origin}")])

    def test_sign_in_through_the_browser_after_a_wrong_nonce(self):
        self.start("wrong-then-valid")
        ready = self.page_text("sign-in-ready.png", "Sign in to Dalmet")
        self.assertIn("Sign in to Dalmet", ready)
        self.assertIn("Signing in happens in your browser", ready)
        self.click("Sign In", "sign-in-ready.png")
        self.assert_signed_in()
        self.assertEqual(self.browser_file("statuses"), ["400", "303"])
        opened = self.browser_file("opened")
        self.assertEqual(len(opened), 1)
        self.assertRegex(opened[0], r"^" + self.app.origin + r"/desktop/handoff\?port=(897[6-9]|8980)&nonce=[A-Za-z0-9_-]{32}$")

    def test_a_replayed_nonce_hands_nothing_more_over(self):
        self.start("replay")
        self.click("Sign In", "replay.png")
        self.assert_signed_in()
        statuses = self.browser_file("statuses")
        self.assertEqual(statuses[0], "303")
        self.assertIn(statuses[1], ("400", "refused"))  # refused by the handler, or the listener has gone
        self.assertEqual(sum(line.startswith("handoff succeeded") for line in self.log_lines()), 1)

    def test_without_a_session_in_time_the_page_says_so_and_can_try_again(self):
        self.start("foreign")  # a session for another site counts as none
        self.click("Sign In", "foreign.png")
        waiting = self.page_text("sign-in-waiting.png", "Finish signing in in your browser")
        self.assertIn("Finish signing in in your browser", waiting)
        self.assertNotIn("Sign In", waiting)
        wait_until(lambda: "handoff returned no payload" in self.log_lines(), what="the time-out")
        self.assertEqual(self.browser_file("statuses"), ["400"])
        failed = self.page_text("sign-in-failed.png", "Sign-in didn't finish")
        self.assertIn("Sign-in didn't finish", failed)
        # The reason wraps in the narrow column; recognition may miss its short last line.
        self.assertIn("Dalmet did not receive a session from the", failed)
        self.assertNotIn("Finish signing in", failed)
        self.assertFalse([cookie for _, cookie in self.app.requests if "session=" in cookie])

        with open(os.path.join(self.browser_dir, "mode"), "w") as f:
            f.write("nothing")
        self.click("Try Again", "sign-in-failed.png")
        wait_until(lambda: self.log_lines().count("handoff returned no payload") == 2, what="the second time-out")
        self.assertEqual(self.log_lines().count("cmd_sign_in invoked"), 2)
        self.assertEqual(len(self.browser_file("opened")), 2)

    def test_a_locally_served_apps_callback_is_completed_by_the_program(self):
        env = dict(self.env)
        del env["DALMET_DESKTOP_BROWSER_SIGN_IN"]
        self.start("nothing", env, page=None, via_provider=False)
        wait_until(lambda: any(f"dev_session={DEV_SECRET}" in cookie for _, cookie in self.app.requests), timeout=30,
                   what="the app's server to see the cookie set in the page")
        # The callback was fetched once, by the program: the window never loaded it.
        self.assertEqual([path for path, _ in self.app.requests if "callback" in path], ["/callback/simple-auth?code=once"])
        wait_until(lambda: "navigated to app after auth bootstrap" in self.log_lines(), what="the bootstrap's end")
        lines = self.log_lines()
        expected = [f"auth bootstrap: fetching {self.app.origin}/callback/simple-auth", "auth bootstrap: got 1 cookies",
                    "  cookie: dev_session", "set cookie via JS: dev_session", "navigated to app after auth bootstrap"]
        self.assertEqual([line for line in lines if line in expected], expected)
        self.assertFalse([line for line in lines if "once" in line or "tok" in line], "the query or a value reached the log")
        self.assertEqual(self.browser_file("opened"), [])


if __name__ == "__main__":
    unittest.main()
