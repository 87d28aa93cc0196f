"""A stand-in for the hosted app: an https server on the production address of the test flavour and a
plain-http server on loopback, both serving pages that call commands through window.__DALMET_SHELL__ and
report every answer back to the test."""
import http.server
import json
import queue
import ssl
import threading

# Runs the steps that the test hands out for this page load and reports each answer.
RUNNER = r"""
<script>
const report = (item) => fetch('/report', {method: 'POST', body: JSON.stringify(item)});
const settle = (promise) => promise.then((ok) => ({ok}), (error) => ({error: String(error)}));
const shell = window.__DALMET_SHELL__;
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
    } else if (step.report) {
      await report({id: step.id, ok: await eval(step.report)});
    } else if (step.go) {
      location.href = step.go;
    } else if (step.click) {
      document.getElementById(step.click).click();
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
<p><a id="outside" href="http://outside.example/page?secret=1#part">a link outside the app</a></p>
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


class StandIn:
    def __init__(self, https_port, cert, key):
        self.reports = queue.Queue()
        self.plans = {}          # page path -> list of step lists, one per load
        self.loads = []          # page paths in the order they were asked for
        self.https_port = https_port
        self.https = self._serve(("127.0.0.1", https_port), cert, key)
        self.http = self._serve(("127.0.0.1", 0), None, None)
        self.http_port = self.http.server_address[1]

    @property
    def app_origin(self):
        return f"https://127.0.0.1:{self.https_port}"

    @property
    def local_origin(self):
        return f"http://127.0.0.1:{self.http_port}"

    def close(self):
        for server in (self.https, self.http):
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
                    return self._send(200, APP_PAGE.replace("FRAME_ADDRESS", frame))
                self._send(404, "not here")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                stand_in.reports.put(json.loads(self.rfile.read(length)))
                self._send(200, "{}", "application/json")

        server = http.server.ThreadingHTTPServer(address, Handler)
        server.handle_error = lambda request, client: None  # the web view drops connections as it likes
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server
