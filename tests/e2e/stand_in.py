"""A stand-in for the hosted app: an https server on the production address of the test flavour and a
plain-http server on loopback, both serving pages that call commands through window.__DALMET_SHELL__ and
report every answer back to the test; and a second plain-http origin on loopback that is not the app's,
whose landing page reports what it finds if it is ever shown."""
import http.server
import json
import os
import queue
import socket
import ssl
import threading
import urllib.parse

# Runs the steps that the test hands out for this page load and reports each answer.
RUNNER = r"""
<script>
const report = (item) => fetch('/report', {method: 'POST', body: JSON.stringify(item)});
const settle = (promise) => promise.then((ok) => ({ok}), (error) => ({error: String(error)}));
const shell = window.__DALMET_SHELL__;
const documentMark = Math.random();
window.documentMark = documentMark;
(async () => {
  const steps = await (await fetch('/plan?page=' + encodeURIComponent(location.pathname))).json();
  for (const step of steps) {
    if (step.invoke) {
      await report({id: step.id, ...(await settle(shell.invoke(step.invoke, step.args)))});
    } else if (step.bytes) {
      const outcome = await settle(shell.invoke(step.bytes, step.args));
      if ('ok' in outcome) outcome.ok = {isArrayBuffer: outcome.ok instanceof ArrayBuffer, text: new TextDecoder().decode(outcome.ok)};
      await report({id: step.id, ...outcome});
    } else if (step.listen) {
      // Answers every question that reaches the page with the step's decision.
      await shell.listen(step.listen, async (event) => {
        const answer = await settle(shell.invoke('cmd_resolve_approval', {id: event.payload.id, decision: step.decision}));
        await report({id: step.id, payload: event.payload, answer});
      });
      await report({id: step.id + ':listening'});
    } else if (step.microphone) {
      const asked = navigator.mediaDevices.getUserMedia({audio: true});
      const outcome = await asked.then((stream) => { stream.getTracks().forEach((t) => t.stop()); return 'granted'; },
                                       (error) => error.name);
      await report({id: step.id, ok: outcome});
    } else if (step.together) {
      // Calls made at once, each reported when it settles.
      await Promise.all(step.together.map(async (call) =>
        report({id: call.id, ...(await settle(shell.invoke(call.invoke, call.args)))})));
    } else if (step.report) {
      await report({id: step.id, ok: await eval(step.report)});
    } else if (step.go) {
      location.href = step.go;
    } else if (step.click) {
      document.getElementById(step.click).click();
    } else if (step.focus) {
      // The test presses a key on it: only a person's action may ask for a new window.
      document.getElementById(step.focus).focus();
      await report({id: step.id});
    } else if (step.submit) {
      document.getElementById(step.submit).submit();
    } else if (step.untilOpened) {
      // Once the system opener holds this many addresses, says whether this document is still the one shown.
      // A fetch under way when a navigation of the page is refused is stopped with it, so a failed one asks again.
      const opened = () => fetch('/opened').then((answer) => answer.json(), () => -1);
      while ((await opened()) < step.untilOpened) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await report({id: step.id, ok: {href: location.href, sameDocument: window.documentMark === documentMark}});
    }
  }
})();
</script>
"""

APP_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Stand-in app</title>
<script>
window.shellAtFirstLine = typeof window.__DALMET_SHELL__;
window.bridgeAtFirstLine = window.__DALMET_BRIDGE__ ? window.__DALMET_BRIDGE__.port : null;
</script></head>
<body style="font-family: sans-serif; background: #e8f0ff"><h1>Stand-in hosted app</h1>
<p><a id="outside" href="UNANSWERED_ORIGIN/page?secret=1#part">a link outside the app</a></p>
<p><a id="other-origin" href="OTHER_ORIGIN/landing?case=link&amp;q=[a]|{b}">a link to another origin</a>
<a id="new-window" href="OTHER_ORIGIN/landing?case=new-window" target="_blank">and one for a new window</a></p>
<form id="other-form" method="post" action="OTHER_ORIGIN/landing?case=form"><input name="secret" value="1"></form>
<iframe src="FRAME_ADDRESS" style="width: 40em; height: 6em"></iframe>
""" + RUNNER + "</body></html>"

# A sub-frame of another origin: it must find neither the shell API nor the message handler.
FRAME_PAGE = """<!doctype html><html><body>sub-frame<script>
const report = (item) => fetch('/report', {method: 'POST', body: JSON.stringify(item)});
report({id: 'frame', ok: {
  shell: typeof window.__DALMET_SHELL__,
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dalmet),
  bridge: typeof window.__DALMET_BRIDGE__,
}});
navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted', (error) => error.name)
  .then((outcome) => report({id: 'frame-mic', ok: outcome}));
</script></body></html>"""


# The page of the other origin: were it ever shown in the window, it reports what it could reach.
LANDING_PAGE = """<!doctype html><html><body>another site<script>
fetch('/report', {method: 'POST', body: JSON.stringify({id: 'landing', ok: {
  href: location.href, shell: typeof window.__DALMET_SHELL__, bridge: typeof window.__DALMET_BRIDGE__,
}})});
</script></body></html>"""


class StandIn:
    def __init__(self, https_port, cert, key):
        self.reports = queue.Queue()
        self.plans = {}          # page path -> list of step lists, one per load
        self.loads = []          # page paths in the order they were asked for
        self.https_port = https_port
        self.https = self._serve(("127.0.0.1", https_port), cert, key)
        self.http = self._serve(("127.0.0.1", 0), None, None)
        self.http_port = self.http.server_address[1]
        self.other = self._serve(("127.0.0.1", 0), None, None)
        self.other_port = self.other.server_address[1]
        self.opened_file = None  # where the stand-in system opener writes the addresses it is handed
        with socket.socket() as probe:  # a loopback port where nothing listens: a site that never answers
            probe.bind(("127.0.0.1", 0))
            self.unanswered_origin = f"http://127.0.0.1:{probe.getsockname()[1]}"

    @property
    def app_origin(self):
        return f"https://127.0.0.1:{self.https_port}"

    @property
    def local_origin(self):
        return f"http://127.0.0.1:{self.http_port}"

    @property
    def other_origin(self):
        """Another port is another origin: not the app's, though it is served right here."""
        return f"http://127.0.0.1:{self.other_port}"

    def serve_on(self, port):
        """The stand-in's pages on plain http at a loopback port of the test's choosing, such as the address
        of an app that was not there when the program started. The caller shuts the server down."""
        return self._serve(("127.0.0.1", port), None, None)

    def opened(self):
        """The addresses handed to the system opener so far."""
        if not self.opened_file or not os.path.exists(self.opened_file):
            return []
        with open(self.opened_file) as f:
            return f.read().splitlines()

    def close(self):
        for server in (self.https, self.http, self.other):
            server.shutdown()
            server.server_close()

    def forget_reports(self):
        while not self.reports.empty():
            self.reports.get_nowait()

    def wait_for(self, report_id, timeout=20):
        """The next report with this id; other reports are kept for later."""
        kept = []
        try:
            while True:
                item = self.reports.get(timeout=timeout)
                if item.get("id") == report_id:
                    return item
                kept.append(item)
        except queue.Empty:
            raise AssertionError(f"no report {report_id!r} within {timeout} s; got {kept}") from None
        finally:
            for item in kept:
                self.reports.put(item)

    def _serve(self, address, cert, key):
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body, kind="text/html"):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = self.path.split("?")[0]
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                if path == "/landing":
                    return self._send(200, LANDING_PAGE)
                if path == "/opened":
                    return self._send(200, json.dumps(len(stand_in.opened())), "application/json")
                if path == "/download":
                    data = b"a,b\n1,2\n"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/csv")
                    self.send_header("Content-Disposition", 'attachment; filename="export.csv"')
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return None
                if path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", query["to"][0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                if path == "/plan":
                    page = self.path.split("page=", 1)[1] if "page=" in self.path else ""
                    page = page.replace("%2F", "/")
                    runs = stand_in.plans.get(page, [])
                    return self._send(200, json.dumps(runs.pop(0) if runs else []), "application/json")
                if path == "/frame.html":
                    return self._send(200, FRAME_PAGE)
                if path.endswith(".html"):
                    stand_in.loads.append(path)
                    frame = f"https://localhost:{stand_in.https_port}/frame.html"
                    page = (APP_PAGE.replace("FRAME_ADDRESS", frame).replace("OTHER_ORIGIN", stand_in.other_origin)
                            .replace("UNANSWERED_ORIGIN", stand_in.unanswered_origin))
                    return self._send(200, page)
                self._send(404, "not here")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path.split("?")[0] == "/landing":
                    return self._send(200, LANDING_PAGE)
                stand_in.reports.put(json.loads(body))
                self._send(200, "{}", "application/json")

        server = http.server.ThreadingHTTPServer(address, Handler)
        server.handle_error = lambda request, client: None  # the web view drops connections as it likes
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server
