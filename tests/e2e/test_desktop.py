"""Starts the real desktop program (its end-to-end test flavour) under Xvfb against the stand-in app and
checks what its pages are answered, what it logs, where it sends links and what its window looks like."""
import ctypes
import json
import os
import re
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from stand_in import StandIn

PROGRAM = os.environ["DALMET_DESKTOP_E2E"]


def window_tree():
    """xwininfo's tree of every window; it fails when a window goes away while it walks, so ask again."""
    for _ in range(20):
        walked = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True)
        if walked.returncode == 0:
            return walked.stdout
        time.sleep(0.05)
    raise AssertionError("xwininfo could not walk the window tree: " + walked.stderr)


def window_titles():
    """Each title with the largest window that bears it: GTK names the windows it keeps hidden (the client
    leader, the menus' pop-ups) after the application, as the main window is named."""
    largest = {}
    for m in re.finditer(r'^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)[+-]', window_tree(), re.M):
        area = int(m.group(3)) * int(m.group(4))
        if area <= 10 * 10:  # the leader, there before any window of the program's
            continue
        if m.group(2) not in largest or area > largest[m.group(2)][0]:
            largest[m.group(2)] = (area, int(m.group(1), 16))
    return {title: window for title, (_, window) in largest.items()}


def main_window():
    """The main window once it exists: a window named Dalmet of at least the main window's smallest size."""
    def find():
        for m in re.finditer(r'^\s*(0x[0-9a-f]+) "Dalmet": \(.*\)\s+(\d+)x(\d+)[+-]', window_tree(), re.M):
            if int(m.group(2)) >= 1024 and int(m.group(3)) >= 640:
                return int(m.group(1), 16)
        return None
    return wait_until(find, what="the main window")


def viewable(window):
    info = subprocess.run(["xwininfo", "-id", hex(window)], capture_output=True, text=True).stdout
    return "IsViewable" in info


X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)


class XDisplay:
    """A connection to the X server through Xlib, for what the command-line tools cannot do."""

    def __enter__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        # Xlib's own handler ends the process on any protocol error, such as a window that went away.
        self.x11.XSetErrorHandler(X_ERROR_HANDLER)
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (self.x11.XSetInputFocus, self.x11.XGetInputFocus, self.x11.XKeysymToKeycode, self.x11.XFlush,
                  self.x11.XCloseDisplay):
            f.argtypes = None
        self.display = ctypes.c_void_p(self.x11.XOpenDisplay(None))
        return self

    def __exit__(self, *exc):
        self.x11.XCloseDisplay(self.display)

    def set_focus(self, window):
        self.x11.XSetInputFocus(self.display, ctypes.c_ulong(window), 1, ctypes.c_ulong(0))
        self.x11.XFlush(self.display)

    def focus(self):
        window, revert = ctypes.c_ulong(), ctypes.c_int()
        self.x11.XGetInputFocus(self.display, ctypes.byref(window), ctypes.byref(revert))
        return window.value


POINTER_ROOT = 1  # X's focus that follows the pointer: no window of the program's


def press_key(window, *keys):
    """Real key presses through the X test extension, as a person at the keyboard would make them: the keys
    go down in order and come up in reverse, so press_key(w, "Control_L", "r") is Ctrl+R."""
    wait_until(lambda: viewable(window), what="the window to be shown")
    xtst = ctypes.CDLL("libXtst.so.6")
    xtst.XTestFakeKeyEvent.argtypes = None
    with XDisplay() as x:
        x.set_focus(window)
        time.sleep(0.3)
        codes = [x.x11.XKeysymToKeycode(x.display, ctypes.c_ulong(x.x11.XStringToKeysym(key.encode())))
                 for key in keys]
        for code in codes:
            xtst.XTestFakeKeyEvent(x.display, ctypes.c_uint(code), 1, ctypes.c_ulong(0))
        for code in reversed(codes):
            xtst.XTestFakeKeyEvent(x.display, ctypes.c_uint(code), 0, ctypes.c_ulong(0))
        x.x11.XFlush(x.display)


def transient_for(window):
    """The window a dialog belongs to, as the window manager is told; None for a dialog of its own."""
    said = subprocess.run(["xprop", "-id", hex(window), "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    found = re.search(r"window id # (0x[0-9a-f]+)", said)
    return int(found.group(1), 16) if found else None


def free_port():
    """A loopback port where nothing listens now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def stop_program(program):
    program.terminate()
    try:
        program.wait(timeout=10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


# A page that talks to the channel itself and claims the program's own origin gets what its real origin gets.
FORGED_CALL = """new Promise((resolve) => {
  window.addEventListener('__dalmet_answer', (e) => { const r = JSON.parse(e.detail); if (r.id === 'forged') resolve(r.error); });
  window.dispatchEvent(new CustomEvent('__dalmet_call', {detail: JSON.stringify(
    {id: 'forged', command: 'cmd_get_app_url', args: {}, origin: 'dalmet://localhost'})}));
})"""


class DesktopProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The web engine's helper processes may still write their shader cache while the folder goes.
        cls.tmp = tempfile.TemporaryDirectory(prefix="dalmet-e2e-", ignore_cleanup_errors=True)
        root = cls.tmp.name
        cls.stand_in = StandIn(int(os.environ["DALMET_E2E_PORT"]), os.environ["DALMET_E2E_CERT"],
                               os.environ["DALMET_E2E_KEY"])
        cls.docs = os.path.join(root, "docs")
        os.makedirs(cls.docs)
        with open(os.path.join(cls.docs, "notes.txt"), "w") as f:
            f.write("hello from the notes")
        data_home = os.path.join(root, "data")
        # The folder is attached beforehand through the test driver, which shares the folder store.
        subprocess.run([os.environ["DALMET_INVOKE"], "--data-dir", os.path.join(data_home, "app.dalmet.desktop"),
                        "--pick", cls.docs, "--log-file", os.devnull],
                       input=json.dumps({"id": 1, "cmd": "cmd_pick_folder", "args": {"scope": "chat-1"}}) + "\n",
                       capture_output=True, text=True, check=True, timeout=30)
        # A stand-in for the system opener records the addresses it is handed.
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        cls.opened = os.path.join(root, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{cls.opened}"\n')
        os.chmod(opener, stat.S_IRWXU)
        cls.stand_in.opened_file = cls.opened
        cls.env = dict(os.environ, HOME=root, XDG_DATA_HOME=data_home, XDG_CACHE_HOME=os.path.join(root, "cache"),
                       XDG_CONFIG_HOME=os.path.join(root, "config"), PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       GSETTINGS_BACKEND="memory", DALMET_DESKTOP_APP_URL=cls.stand_in.local_origin + "/start.html")
        cls.env.pop("DALMET_DESKTOP_BROWSER_SIGN_IN", None)
        # Unit tests run beside this one and log to the program's default file: this run keeps its own.
        cls.log = os.path.join(root, "dalmet-desktop.log")
        cls.env["DALMET_E2E_LOG"] = cls.log

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.close()
        cls.tmp.cleanup()

    def start(self, env=None):
        self.stand_in.forget_reports()
        if os.path.exists(self.log):  # an earlier run's lines must not be read as this run's
            os.remove(self.log)
        if os.path.exists(self.opened):
            os.remove(self.opened)
        program = subprocess.Popen([PROGRAM], env=env or self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, program)
        return program

    @staticmethod
    def stop(program):
        stop_program(program)

    def log_lines(self, bridge=False):
        """The log's lines; the bridge's own lines, written by a task of their own at any moment, only when asked."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:  # the program starts by removing the log, and writes it a moment later
            lines = []
        return lines if bridge else [line for line in lines if not line.startswith("WS bridge")]

    def test_hosted_app_session(self):
        s = self.stand_in
        app_page = s.app_origin + "/app.html"
        notes = os.path.join(self.docs, "notes.txt")
        # The locally served page has an origin without grants, then goes on to the production origin.
        s.plans["/start.html"] = [[
            {"id": "local:list", "invoke": "cmd_list_attached", "args": {"scope": "chat-1"}},
            {"id": "local:go", "go": app_page},
        ]]
        s.plans["/app.html"] = [[
            {"id": "first-line", "report": "window.shellAtFirstLine"},
            {"id": "bridge-first-line", "report": "window.bridgeAtFirstLine"},
            {"id": "list", "invoke": "cmd_list_attached", "args": {"scope": "chat-1"}},
            {"id": "missing-key", "invoke": "cmd_list_attached", "args": {}},
            {"id": "app-url", "invoke": "cmd_get_app_url", "args": {}},
            {"id": "unknown", "invoke": "cmd_no_such_command", "args": {}},
            {"id": "main-world-handler", "report": "typeof (window.webkit && window.webkit.messageHandlers "
                                                   "&& window.webkit.messageHandlers.dalmet)"},
            {"id": "forged-origin", "report": FORGED_CALL},
            {"id": "auto", "invoke": "cmd_set_approval", "args": {"scope": "chat-1", "id": 1, "mode": "auto"}},
            {"id": "bytes", "bytes": "cmd_read_bytes", "args": {"scope": "chat-1", "path": notes}},
        ], []]
        program = self.start()

        self.assertEqual(s.wait_for("local:list")["error"], "Command cmd_list_attached not allowed by ACL")
        self.assertEqual(s.wait_for("first-line")["ok"], "object")
        listed = s.wait_for("list")["ok"]
        self.assertEqual([(f["path"], f["name"]) for f in listed], [(self.docs, "docs")])
        self.assertEqual(s.wait_for("missing-key")["error"],
                         "invalid args `scope` for command `cmd_list_attached`: "
                         "command cmd_list_attached missing required key scope")
        self.assertEqual(s.wait_for("app-url")["error"], "Command cmd_get_app_url not allowed by ACL")
        self.assertEqual(s.wait_for("unknown")["error"], "Command cmd_no_such_command not allowed by ACL")
        self.assertEqual(s.wait_for("main-world-handler")["ok"], "undefined")
        self.assertEqual(s.wait_for("forged-origin")["ok"], "Command cmd_get_app_url not allowed by ACL")
        self.assertEqual(s.wait_for("auto"), {"id": "auto", "ok": None})
        self.assertEqual(s.wait_for("bytes")["ok"], {"isArrayBuffer": True, "text": "hello from the notes"})
        self.assertEqual(s.wait_for("frame")["ok"], {"shell": "undefined", "handler": "undefined", "bridge": "undefined"})
        # The bridge, listening by the time the app's page loads, is announced to it before its first line.
        bridge_port = s.wait_for("bridge-first-line")["ok"]
        self.assertIn(f"WS bridge listening on 127.0.0.1:{bridge_port}", self.log_lines(bridge=True))

        wait_until(lambda: "Dalmet" in window_titles(), what="the window")
        tree = window_tree()
        # The class is what the desktop entry's StartupWMClass names; the instance, its name.
        self.assertRegex(tree, r'"Dalmet": \("app.dalmet.desktop" "Dalmet"\)\s+1440x900\+')
        time.sleep(1)  # let the page paint
        subprocess.run(["import", "-window", "root", os.path.join(os.environ["DALMET_E2E_OUT"], "desktop.png")],
                       check=True, timeout=30)

        lines = self.log_lines()
        self.assertEqual(lines[:6], [
            "=== dalmet-desktop starting ===",
            f"channel: Stable app_url: {s.app_origin}",
            "folder store opened",
            "local dev: skipping sign-in, loading app directly",
            f"initial window URL: {s.local_origin}/start.html",
            f"on_navigation: {s.local_origin}/start.html",
        ])
        loaded = [line for line in lines if line.startswith("page loaded: ")]
        self.assertEqual(loaded[:2], [f"page loaded: {s.local_origin}/start.html", f"page loaded: {app_page}"])
        after_app_page = lines[lines.index(f"page loaded: {app_page}") + 1:]
        self.assertIn("injected __DALMET_BRIDGE__ into page", after_app_page)
        self.assertIsNone(program.poll())

    def test_links_outside_the_app_go_to_the_system_opener(self):
        s = self.stand_in
        # A site that never answers: the window gets nothing from it, and hands it over all the same.
        s.plans["/start.html"] = [[{"id": "go", "go": s.app_origin + "/app.html"}]]
        s.plans["/app.html"] = [[{"id": "away", "click": "outside"}, {"id": "after", "untilOpened": 1}]]
        self.start()
        self.assertEqual(s.wait_for("after")["ok"], {"href": s.app_origin + "/app.html", "sameDocument": True})
        self.assertEqual(s.opened(), [s.unanswered_origin + "/page?secret=1#part"])
        lines = self.log_lines()
        self.assertIn(f"not the app's page, leaving it: {s.unanswered_origin}/page", lines)
        self.assertFalse(any("secret" in line for line in lines), "a log line names the query")

    def test_navigations_the_page_starts_out_of_the_app_go_to_the_system_opener(self):
        s = self.stand_in
        other = s.other_origin
        app_page = s.app_origin + "/app.html"
        redirected = f"{other}/landing?case=redirect"
        cases = [  # name, the step that leaves, the address the opener must be handed
            ("link", {"click": "other-origin"}, f"{other}/landing?case=link&q=[a]|{{b}}"),
            ("link to a new window", {"focus": "new-window"}, f"{other}/landing?case=new-window"),
            ("location", {"go": f"{other}/landing?case=location"}, f"{other}/landing?case=location"),
            ("form post", {"submit": "other-form"}, f"{other}/landing?case=form"),
            ("302 redirect", {"go": f"{s.app_origin}/redirect?to={urllib.parse.quote(redirected)}"}, redirected),
        ]
        steps = []
        for number, (name, leave, _) in enumerate(cases, start=1):
            steps += [{"id": name, **leave}, {"id": name + ":after", "untilOpened": number}]
        steps.append({"id": "download", "go": s.app_origin + "/download?file=export"})
        s.plans["/start.html"] = [[{"id": "go", "go": app_page}]]
        s.plans["/app.html"] = [steps]
        self.start()
        for number, (name, leave, address) in enumerate(cases, start=1):
            if "focus" in leave:
                s.wait_for(name)
                press_key(wait_until(lambda: window_titles().get("Dalmet"), what="the window"), "Return")
            # The window stays on the app's page, the very document that tried to leave.
            self.assertEqual(s.wait_for(name + ":after")["ok"], {"href": app_page, "sameDocument": True}, name)
            self.assertEqual(s.opened()[number - 1], address, name)
        wait_until(lambda: f"download refused: {s.app_origin}/download" in self.log_lines(), what="the download")
        self.assertEqual(s.opened(), [address for _, _, address in cases])
        self.assertEqual(self.log_lines().count(f"not the app's page, leaving it: {other}/landing"), len(cases))
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "Downloads", "export.csv")))
        # The other origin's page was never shown: it reported nothing.
        s.reports.put({"id": "end"})
        s.wait_for("end")
        self.assertNotIn("landing", [item.get("id") for item in list(s.reports.queue)])

    def test_an_app_address_that_redirects_out_is_handed_over_once(self):
        s = self.stand_in
        target = f"{s.other_origin}/landing?case=loop"
        self.start(dict(self.env, DALMET_DESKTOP_APP_URL=f"{s.local_origin}/redirect?to={urllib.parse.quote(target)}"))
        wait_until(lambda: "page loaded: dalmet://localhost/sign-in.html" in self.log_lines(), what="the sign-in page")
        time.sleep(3)  # a window sent back to the redirecting address would hand it over again and again
        self.assertEqual(s.opened(), [target])
        self.assertEqual(self.log_lines().count(f"not the app's page, leaving it: {s.other_origin}/landing"), 1)

    def test_the_folder_picker_says_what_it_is_for(self):
        s = self.stand_in
        s.plans["/start.html"] = [[{"id": "go", "go": s.app_origin + "/app.html"}]]
        s.plans["/app.html"] = [[{"id": "pick", "invoke": "cmd_pick_folder", "args": {"scope": "chat-9"}}]]
        self.start()
        picker = wait_until(lambda: window_titles().get("Choose a folder to attach"), what="the folder picker")
        press_key(picker, "Escape")
        self.assertEqual(s.wait_for("pick"), {"id": "pick", "ok": None})

    def test_an_app_that_cannot_be_reached_is_tried_again(self):
        for how, keys in (("Reload", ("Control_L", "r")), ("Try Again", ("Return",))):
            with self.subTest(how):
                port = free_port()
                program = self.start(dict(self.env, DALMET_DESKTOP_APP_URL=f"http://127.0.0.1:{port}/start.html"))
                try:
                    self.check_unreachable_app_is_tried_again(port, keys, screenshot=how == "Reload")
                finally:
                    self.stop(program)  # the next start must not find this copy running

    def check_unreachable_app_is_tried_again(self, port, keys, screenshot):
        s = self.stand_in
        app = f"http://127.0.0.1:{port}/start.html"
        wait_until(lambda: "page loaded: dalmet://localhost/unreachable.html" in self.log_lines(),
                   what="the page that says the app cannot be reached")
        lines = self.log_lines()
        self.assertTrue([line for line in lines if line.startswith(f"cannot reach {app}: ")], lines)
        # What failed is no page of the app's: it gets no bridge.
        self.assertNotIn(f"page loaded: {app}", lines)
        self.assertNotIn("injected __DALMET_BRIDGE__ into page", lines)
        window = main_window()
        if screenshot:
            time.sleep(1.5)  # let the page paint
            subprocess.run(["import", "-window", "root", os.path.join(os.environ["DALMET_E2E_OUT"], "unreachable.png")],
                           check=True, timeout=30)
        # The app answers now; the window goes back to its address, not to a blank page.
        s.plans["/start.html"] = [[{"id": "back", "report": "location.href"}]]
        server = s.serve_on(port)
        try:
            press_key(window, *keys)
            self.assertEqual(s.wait_for("back")["ok"], app)
        finally:
            server.shutdown()
            server.server_close()

    def test_the_microphone_is_granted_to_the_app_origin_only(self):
        s = self.stand_in
        # The app address is the locally served start page: its origin is the app's, the other is not.
        s.plans["/start.html"] = [[{"id": "start-mic", "microphone": True}, {"id": "go", "go": s.app_origin + "/app.html"}]]
        s.plans["/app.html"] = [[{"id": "other-mic", "microphone": True}]]
        self.start()
        self.assertEqual(s.wait_for("start-mic")["ok"], "granted")
        # A sub-frame of another origin inside the app's page gets nothing, not even there.
        self.assertEqual(s.wait_for("frame-mic")["ok"], "NotAllowedError")
        self.assertEqual(s.wait_for("other-mic")["ok"], "NotAllowedError")
        self.assertEqual(self.log_lines().count("refused microphone outside the app origin"), 1)

    def test_without_a_hosted_app_address_the_sign_in_page_opens(self):
        env = dict(self.env)
        del env["DALMET_DESKTOP_APP_URL"]
        program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, program)
        wait_until(lambda: "page loaded: dalmet://localhost/sign-in.html" in self.log_lines(), what="the sign-in page")
        lines = self.log_lines()
        self.assertEqual(lines[3:5], ["initial window URL: dalmet://localhost/sign-in.html",
                                      "on_navigation: dalmet://localhost/sign-in.html"])
        self.assertNotIn("local dev: skipping sign-in, loading app directly", lines)

    def test_a_second_start_brings_the_running_window_forward(self):
        s = self.stand_in
        s.plans["/start.html"] = [[{"id": "shown", "report": "1"}]]
        self.start()
        s.wait_for("shown")
        window = main_window()
        wait_until(lambda: viewable(window), what="the window to be shown")
        before = self.log_lines(bridge=True)
        with XDisplay() as x:
            x.set_focus(POINTER_ROOT)
            self.assertEqual(x.focus(), POINTER_ROOT)
        second = subprocess.run([PROGRAM], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stderr, "Dalmet is already running; its window was brought forward.\n")
        wait_until(lambda: "started again: bringing the window forward" in self.log_lines(), what="the first copy")
        with XDisplay() as x:
            wait_until(lambda: x.focus() == window, what="the running window to take the focus")
        # One window, and the first copy's log whole: the second start removed and wrote nothing of it.
        self.assertEqual(len(re.findall(r'"Dalmet": \(.*\)\s+1440x900', window_tree())), 1)
        self.assertEqual(self.log_lines(bridge=True)[:len(before)], before)
        self.assertEqual(self.log_lines().count("=== dalmet-desktop starting ==="), 1)

    def test_without_a_display_one_sentence_says_so(self):
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 101)
        self.assertEqual(done.stderr.strip().count("\n"), 0, done.stderr)
        self.assertIn("a graphical display is needed", done.stderr)

    def test_approval_questions_reach_the_page_or_a_native_dialog(self):
        s = self.stand_in
        notes = os.path.join(self.docs, "notes.txt")
        s.plans["/start.html"] = [[{"id": "go", "go": s.app_origin + "/app.html"}]]
        s.plans["/app.html"] = [[
            {"id": "manual", "invoke": "cmd_set_approval", "args": {"scope": "chat-1", "id": 1, "mode": "manual"}},
            # Before the page registers its approval view, the question is a native dialog.
            {"id": "dialog-read", "invoke": "cmd_read_file", "args": {"scope": "chat-1", "path": notes}},
            {"id": "ask", "listen": "dalmet-approval-request", "decision": "allow"},
            {"id": "register", "invoke": "cmd_register_approval_ui", "args": {}},
            {"id": "page-read", "invoke": "cmd_read_file", "args": {"scope": "chat-1", "path": notes}},
        ]]
        self.start()
        title = 'Allow Dalmet to read files in "docs"?'
        dialog = wait_until(lambda: window_titles().get(title), what="the approval dialog")
        # What the dialog's body says is for the eye: kept beside the other screenshots.
        wait_until(lambda: viewable(dialog), what="the approval dialog to be shown")
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", os.path.join(os.environ["DALMET_E2E_OUT"], "approval.png")],
                       check=True, timeout=30)
        press_key(dialog, "Escape")
        self.assertEqual(s.wait_for("dialog-read")["error"], "permission denied by user")
        question = s.wait_for("ask")
        self.assertEqual(question["payload"]["folderName"], "docs")
        self.assertEqual(question["answer"], {"ok": None})
        self.assertIn("hello from the notes", json.dumps(s.wait_for("page-read")["ok"]))

    def test_approval_questions_come_one_at_a_time_over_the_window(self):
        s = self.stand_in
        notes = os.path.join(self.docs, "notes.txt")
        s.plans["/start.html"] = [[{"id": "go", "go": s.app_origin + "/app.html"}]]
        s.plans["/app.html"] = [[
            {"id": "manual", "invoke": "cmd_set_approval", "args": {"scope": "chat-1", "id": 1, "mode": "manual"}},
            {"id": "together", "together": [
                {"id": "read", "invoke": "cmd_read_file", "args": {"scope": "chat-1", "path": notes}},
                {"id": "write", "invoke": "cmd_write_file",
                 "args": {"scope": "chat-1", "path": os.path.join(self.docs, "out.txt"), "content": "x"}},
                {"id": "upload", "invoke": "cmd_upload_file",
                 "args": {"scope": "chat-1", "path": notes, "url": s.app_origin + "/upload", "mime": "text/plain"}},
            ]},
        ]]
        self.start()
        main = main_window()
        questions = {f'Allow Dalmet to {verb} "docs"?' for verb in ("read files in", "change files in", "upload files from")}
        asked = []
        for turn in range(3):
            wait_until(lambda: questions & set(window_titles()) - set(asked), what=f"question {turn + 1}")
            time.sleep(1)  # a question shown beside it would be there by now
            shown = questions & set(window_titles())
            self.assertEqual(len(shown), 1, shown)
            title = shown.pop()
            dialog = window_titles()[title]
            wait_until(lambda: viewable(dialog), what="the question to be shown")
            self.assertEqual(transient_for(dialog), main, title)
            if turn == 0:
                subprocess.run(["import", "-window", "root", os.path.join(os.environ["DALMET_E2E_OUT"], "question.png")],
                               check=True, timeout=30)
            press_key(dialog, "Escape")
            asked.append(title)
        self.assertEqual(set(asked), questions)
        for call in ("read", "write", "upload"):
            self.assertEqual(s.wait_for(call)["error"], "permission denied by user", call)
        self.assertFalse(os.path.exists(os.path.join(self.docs, "out.txt")))


if __name__ == "__main__":
    unittest.main()
