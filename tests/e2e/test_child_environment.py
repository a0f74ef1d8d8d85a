"""The model service's key given in the program's environment: the programs it starts (the web
engine's processes, the browser) never see it, and the hosted back end gets it all the same."""

import json
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SECRET = "sk-e2e-0123456789abcdef"

# Stands in for the browser: writes the environment it was started with, then becomes the
# real browser with the same arguments and descriptors.
RECORDING_BROWSER = """#!%(python)s
import json, os, sys
with open(%(record)r, "w") as f:
    json.dump(dict(os.environ), f)
os.execv(%(browser)r, [%(browser)r] + sys.argv[1:])
"""


def environment_of(pid):
    """pid's environment as it was started, or None when it has gone."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return None
    return dict(e.decode("utf-8", "replace").split("=", 1) for e in entries if b"=" in e)


def command_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def start_with_key(box):
    """Starts the program in local mode hosting the reference back end, with the key set."""
    port = harness.free_port()
    proc = box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port, DASHSCOPE_API_KEY=SECRET)
    proc.out.wait_contains("[Backend] 进程内后端启动成功 (port %d" % port, 60)
    return proc, port


class ChildEnvironment(unittest.TestCase):
    def tearDown(self):
        self.box.close()

    def check_hosted_back_end_got_the_key(self, port):
        handed = harness.http_json("http://127.0.0.1:%d/api/component-settings" % port)
        self.assertEqual(handed, {"DASHSCOPE_API_KEY": len(SECRET)})

    def test_web_engine_processes_do_not_inherit_the_key(self):
        self.box = harness.Sandbox()
        proc, port = start_with_key(self.box)
        # The program's own environment as started holds the key: the check below is real.
        self.assertEqual(environment_of(proc.pid).get("DASHSCOPE_API_KEY"), SECRET)
        engine = {"WebKitWebProces", "WebKitNetworkPr"}  # as /proc cuts the names
        deadline = time.monotonic() + 60
        names = set()
        while time.monotonic() < deadline and not engine <= names:
            names = {command_of(p) for p in harness.descendants(proc.pid)}
            time.sleep(0.3)
        self.assertLessEqual(engine, names)
        checked = []
        for pid in harness.descendants(proc.pid):
            env = environment_of(pid)
            if env is None:
                continue
            checked.append(command_of(pid))
            self.assertFalse("DASHSCOPE_API_KEY" in env, command_of(pid))
            self.assertFalse(SECRET in json.dumps(env), command_of(pid))
        self.assertTrue(checked)
        self.check_hosted_back_end_got_the_key(port)

    def test_the_browser_does_not_inherit_the_key(self):
        browser = harness.shutil.which("chromium")
        if browser is None:
            self.skipTest("no chromium on this machine")
        self.box = harness.Sandbox(engine="chromium")
        record = os.path.join(self.box.root, "browser-environment.json")
        wrapper = os.path.join(self.box.root, "recording-browser")
        with open(wrapper, "w") as f:
            f.write(RECORDING_BROWSER % {"python": sys.executable, "record": record,
                                         "browser": browser})
        os.chmod(wrapper, stat.S_IRWXU)
        port = harness.free_port()
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port,
                                  DASHSCOPE_API_KEY=SECRET, TALLOWIN_CHROMIUM=wrapper)
        proc.out.wait_contains("[Backend] 进程内后端启动成功 (port %d" % port, 60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not os.path.exists(record):
            time.sleep(0.2)
        time.sleep(0.5)  # written in one go right after the start
        with open(record) as f:
            seen = json.load(f)
        self.assertIn("HOME", seen)
        self.assertFalse("DASHSCOPE_API_KEY" in seen)
        self.assertFalse(SECRET in json.dumps(seen))
        self.check_hosted_back_end_got_the_key(port)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
