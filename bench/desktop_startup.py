#!/usr/bin/env python3
"""Start-up figures of the desktop program: the time from process start to the first answer in the hosted
app's page, beside a bare WebKitGTK window (build/bench/bare_webkit_window) opening the same page, whose first
answer is the page's own report; then the time to the first command run for the granted origin, and the
resident memory of the main process (and of its web processes) when idle.

Uses the end-to-end test flavour (build/tests/e2e/dalmet-desktop-e2e) and its stand-in app, under Xvfb.
The two programs take turns, run after run, so that both see the same load; min and median of each, and the
ratio of the medians (ours / bare window); then the same for the processor time the program and its web
processes used by then, which a loaded machine does not inflate.
Run it from the repository root after scripts/build:  bench/desktop_startup.py [runs]
It re-runs itself under xvfb-run when there is no display. Not run by CI."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(c) for c in f.read().split()]
    return found


def cpu_seconds(pid):
    """User and system time of the process and all its descendants (web and network processes) so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return own + sum(cpu_seconds(c) for c in children(pid))
    except (FileNotFoundError, ProcessLookupError):
        return 0.0


def one_run(stand_in, env):
    # The first page is the locally served app address (its calls are refused: no grant, but a full round trip
    # through the page API); the second the production origin, whose call runs the command.
    stand_in.plans["/start.html"] = [[{"id": "first-local", "invoke": "cmd_list_attached", "args": {"scope": "bench"}},
                                      {"id": "go", "go": stand_in.app_origin + "/app.html"}]]
    stand_in.plans["/app.html"] = [[{"id": "first", "invoke": "cmd_list_attached", "args": {"scope": "bench"}}]]
    started = time.monotonic()
    program = subprocess.Popen([os.path.join(BUILD, "tests/e2e/dalmet-desktop-e2e")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        stand_in.wait_for("first-local", timeout=60)
        first_page = time.monotonic() - started
        first_page_cpu = cpu_seconds(program.pid)
        report = stand_in.wait_for("first", timeout=60)
        answered = time.monotonic() - started
        assert "ok" in report, report
        time.sleep(3)  # idle
        main = resident_kib(program.pid)
        helpers = sum(resident_kib(c) for c in children(program.pid))
        return answered, main, helpers, first_page, first_page_cpu
    finally:
        program.terminate()
        program.wait(timeout=10)


def bare_run(stand_in, env):
    """The bare window's process start to its page's first report."""
    stand_in.plans["/start.html"] = [[{"id": "bare", "report": "typeof window.__DALMET_SHELL__"}]]
    started = time.monotonic()
    program = subprocess.Popen([os.path.join(BUILD, "bench/bare_webkit_window"), stand_in.local_origin + "/start.html"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        report = stand_in.wait_for("bare", timeout=60)
        took = time.monotonic() - started
        assert report.get("ok") == "undefined", report
        return took, cpu_seconds(program.pid)
    finally:
        program.terminate()
        program.wait(timeout=10)


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable] + sys.argv)
    from stand_in import StandIn
    cert_dir = os.path.join(BUILD, "tests", "e2e")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    stand_in = StandIn(int(os.environ.get("DALMET_E2E_PORT", "48443")), os.path.join(cert_dir, "stand-in-cert.pem"),
                       os.path.join(cert_dir, "stand-in-key.pem"))
    home = tempfile.mkdtemp(prefix="dalmet-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), GSETTINGS_BACKEND="memory",
               DALMET_DESKTOP_APP_URL=stand_in.local_origin + "/start.html")
    results, bare = [], []
    try:
        # One of each first, not counted: the file system cache then holds both programs' libraries.
        one_run(stand_in, env)
        bare_run(stand_in, env)
        for _ in range(runs):
            results.append(one_run(stand_in, env))
            bare.append(bare_run(stand_in, env))
    finally:
        stand_in.close()
        shutil.rmtree(home, ignore_errors=True)
    times = [r[0] for r in results]
    first = [r[3] for r in results]
    first_cpu = [r[4] for r in results]
    bare_cpu = [b[1] for b in bare]
    bare = [b[0] for b in bare]
    print(f"runs: {runs} of each, taking turns; load average after: {os.getloadavg()[0]:.2f}")
    print(f"process start to the first answer in the first page: ours {ms(min(first))} min {ms(statistics.median(first))} "
          f"median | bare WebKitGTK window {ms(min(bare))} min {ms(statistics.median(bare))} median | "
          f"ratio {statistics.median(first) / statistics.median(bare):.2f}x median, {min(first) / min(bare):.2f}x min")
    print(f"  processor time of the process and its children by then: ours {ms(min(first_cpu))} min "
          f"{ms(statistics.median(first_cpu))} median | bare WebKitGTK window {ms(min(bare_cpu))} min "
          f"{ms(statistics.median(bare_cpu))} median | ratio {statistics.median(first_cpu) / statistics.median(bare_cpu):.2f}x "
          f"median, {min(first_cpu) / min(bare_cpu):.2f}x min")
    print(f"process start to first command run and answered (second page, granted origin): median {statistics.median(times) * 1000:.0f} ms, "
          f"min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms")
    print(f"resident memory when idle, main process: median {statistics.median(r[1] for r in results) / 1024:.1f} MiB")
    print(f"resident memory when idle, its child processes (web, network): "
          f"median {statistics.median(r[2] for r in results) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
