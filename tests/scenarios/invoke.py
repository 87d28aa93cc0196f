"""Runs dalmet-invoke with a scripted list of requests and collects what it writes."""
import json
import os
import subprocess
import tempfile


class Session:
    """A data and cache folder of its own, and a log file, for one or more dalmet-invoke runs."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="dalmet-scenario-")
        self.root = self._tmp.name
        self.data_dir = os.path.join(self.root, "data")
        self.cache_dir = os.path.join(self.root, "cache")
        self.log_file = os.path.join(self.root, "dalmet.log")

    def close(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, content):
        p = self.path(relative)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return p

    def log_lines(self):
        with open(self.log_file) as f:
            return f.read().splitlines()

    def run(self, requests, *options, timeout=60):
        """Sends the requests (dicts; an "id" is added when missing; a string is sent as the line it is) and
        returns (answers by id, other lines)."""
        lines = []
        for n, r in enumerate(requests):
            if isinstance(r, str):
                lines.append(r)
                continue
            r = dict(r)
            r.setdefault("id", n)
            lines.append(json.dumps(r))
        cmd = [os.environ["DALMET_INVOKE"], "--data-dir", self.data_dir, "--cache-dir", self.cache_dir,
               "--log-file", self.log_file, *options]
        done = subprocess.run(cmd, input="\n".join(lines) + "\n", capture_output=True, text=True,
                              timeout=timeout, check=True)
        answers, others = {}, []
        for line in done.stdout.splitlines():
            item = json.loads(line)
            if "id" in item:
                answers[item["id"]] = item
            else:
                others.append(item)
        return answers, others


def fingerprint(data):
    """The edit history's fingerprint of a file's bytes: 64-bit FNV-1a as 16 hexadecimal digits."""
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def read(path):
    with open(path, "rb") as f:
        return f.read()
