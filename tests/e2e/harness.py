"""Shared pieces of the whole-program tests.

Each test runs the real program from a copy of the installation folder with a temporary HOME,
reads its console lines, and talks to the reference back end over HTTP. Everything started
here is stopped again, and every wait is bounded.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

APP_DIR = os.environ.get("TALLOWIN_APP_DIR", "")
BACKEND = os.environ.get("TALLOWIN_BACKEND", "")
BINARY_DIR = os.environ.get("TALLOWIN_BINARY_DIR", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    # As a server binds it: connections of an earlier test still closing do not count.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def http_json(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return json.loads(r.read().decode("utf-8"))


def report(port):
    """The last report a test page posted to the reference back end, or {}."""
    try:
        return http_json("http://127.0.0.1:%d/api/selftest-report" % port)
    except OSError:
        return {}


class Output:
    """Collects a child's lines on a thread so waits never block on a pipe."""

    def __init__(self, stream):
        self.lines = []
        self.not_utf8 = []  # raw lines that were not UTF-8
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError:
                self.not_utf8.append(raw)
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "timed out waiting for a line; got:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def wait_closed(self, timeout):
        """Waits until every line the child wrote has been read; False if the time ran out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def wait_contains(self, text, timeout):
        return self.wait_for(lambda l: text in l, timeout)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)


class Sandbox:
    """A temporary HOME and a copy of the installation folder. engine: the web engine the
    program is told to use (None: its default)."""

    def __init__(self, engine=None):
        self.engine = engine
        self.root = tempfile.mkdtemp(prefix="tallowin-e2e-")
        self.home = os.path.join(self.root, "home")
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.home)
        shutil.copytree(APP_DIR, self.app, symlinks=True)
        self.procs = []

    def settings_dir(self):
        return os.path.join(self.home, ".kestrune")

    def write_config(self, obj):
        os.makedirs(self.settings_dir(), exist_ok=True)
        with open(os.path.join(self.settings_dir(), "config.json"), "w", encoding="utf-8") as f:
            json.dump(obj, f, ensure_ascii=False)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DEPLOY_MODE", "DESKTOP_PORT", "CLOUD_URL", "LAN_HOST", "LAN_PORT",
                            "DEV_MODE", "APP_PORT", "APP_HOST", "DASHSCOPE_API_KEY",
                            "TALLOWIN_WEB_ENGINE")}
        if self.engine:
            env["TALLOWIN_WEB_ENGINE"] = self.engine
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        env["XDG_DATA_HOME"] = os.path.join(self.home, ".local", "share")
        env["XDG_CACHE_HOME"] = os.path.join(self.home, ".cache")
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def start_backend(self, port, *args):
        data = os.path.join(self.root, "backend-data-%d" % port)
        os.makedirs(data, exist_ok=True)
        proc = subprocess.Popen([BACKEND, "--host", "127.0.0.1", "--port", str(port),
                                 "--data", data, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.procs.append(proc)
        out = Output(proc.stdout)
        out.wait_contains("listening", 15)
        return proc, out

    def start_app(self, **env):
        proc = subprocess.Popen([os.path.join(self.app, "tallowin")], cwd=self.root,
                                env=self.env(**env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.procs.append(proc)
        proc.out = Output(proc.stdout)
        proc.err = Output(proc.stderr)
        return proc

    def start_app_without_streams(self, **env):
        """As a file manager starts it: no standard input, output or error at all."""
        def close_streams():
            for fd in (0, 1, 2):
                os.close(fd)
        proc = subprocess.Popen([os.path.join(self.app, "tallowin")], cwd=self.root,
                                env=self.env(**env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=close_streams, start_new_session=True)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


def descendants(pid):
    """Every process below pid, found through /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_text(pid, name):
    """/proc/<pid>/<name> as text ("" once the process is gone); NULs become blanks."""
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return ""


def wait_exit(proc, timeout):
    deadline = time.monotonic() + timeout
    try:
        code = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not end within %ss" % timeout)
    # Its last lines may still be in the pipe when it has ended; on a busy machine the reading
    # thread gets to them later. A child that keeps the pipe open costs at most the time left.
    for out in (getattr(proc, "out", None), getattr(proc, "err", None)):
        if out is not None:
            out.wait_closed(max(deadline - time.monotonic(), 1.0))
    return code


def xdotool(*args):
    return subprocess.run(["xdotool", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=10).stdout.decode().split()


def http_post_json(url, obj, timeout=5):
    req = urllib.request.Request(url, data=json.dumps(obj).encode("utf-8"),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


def screenshot(name):
    """Saves the whole screen into <build>/screenshots/<name> for a person to look at."""
    folder = os.path.join(BINARY_DIR or tempfile.gettempdir(), "screenshots")
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(folder, name)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
