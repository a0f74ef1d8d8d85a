"""A service that accepts connections and never answers, on both web engines: the calls that
wait on it must not keep the page's other calls waiting, and what waits for it is bounded."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from test_bridge import wait_report  # noqa: E402

# Fills the network with calls that never get an answer, then asks what only this machine
# knows, then queues large calls behind the stalled ones, and at last reports how every
# stalled call settled once the service went away.
STALLED_PAGE = """<!doctype html><meta charset="utf-8"><title>stalled</title>
<script>
const P = %(params)s;
const report = (body) => fetch('/api/selftest-report', {method: 'POST',
  headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
const settle = (p) => p.then(v => ({ok: v}), e => ({error: e.message}));
const within = (p, ms) => Promise.race([settle(p),
  new Promise(r => setTimeout(() => r('pending'), ms))]);
(async () => {
  const k = window.kestrune;
  const stalled = [];
  for (let i = 0; i < P.stalled; i++) {
    stalled.push(settle(k.upload_local_file({path: P.file})));
    stalled.push(settle(k.save_download_file({url: P.silent + '/files/x.txt', filename: 'x.txt'})));
  }
  await new Promise(r => setTimeout(r, 1000));
  const local = {};
  const t0 = performance.now();
  local.get_version = await within(k.get_version(), 5000);
  local.list_files = await within(k.list_files({path: P.ws}), 5000);
  local.add_workspace = await within(k.add_workspace(P.ws), 5000);
  local.get_workspaces = await within(k.get_workspaces(), 5000);
  local.remove_workspace = await within(k.remove_workspace(P.ws), 5000);
  local.elapsed_ms = performance.now() - t0;
  await report({stage: 'local', local: local});

  const pad = 'x'.repeat(P.pad_bytes);
  const big = [];
  for (let i = 0; i < P.big; i++) big.push(within(k.upload_local_file({path: P.file, pad: pad}), 10000));
  const outcomes = await Promise.all(big);
  const refused = outcomes.filter(o => o !== 'pending' && o.error).map(o => o.error);
  await report({stage: 'big', local: local, refused: refused,
                pending: outcomes.filter(o => o === 'pending').length,
                answered: outcomes.filter(o => o !== 'pending' && o.ok).length});

  const all = await Promise.all(stalled);
  await report({stage: 'settled', local: local, refused: refused,
                settled: all.map(o => o.ok ? o.ok.success : 'rejected: ' + o.error)});
})();
</script>"""


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def settles_below(pid, kib, timeout):
    """Whether the process's resident memory falls below kib within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if resident_kib(pid) < kib:
            return True
        time.sleep(0.25)
    return False


class StalledServiceChecks:
    """The scenario, run by each engine's test case below."""

    engine = None

    def setUp(self):
        self.box = harness.Sandbox(engine=self.engine)
        self.silent = socket.socket()
        self.silent.bind(("127.0.0.1", 0))
        self.silent.listen(16)  # never accepted, never read

    def tearDown(self):
        self.silent.close()
        self.box.close()

    def test_calls_waiting_on_a_silent_service_hold_up_nothing_else(self):
        ws = os.path.join(self.box.root, "workspace")
        os.makedirs(ws)
        upload = os.path.join(ws, "a.csv")
        with open(upload, "wb") as f:
            f.write(b"x,y\n" * 1000)
        silent_port = self.silent.getsockname()[1]
        params = {"ws": ws, "file": upload, "silent": "http://127.0.0.1:%d" % silent_port,
                  # More than any machine's worker count; calls just under the message bound.
                  "stalled": 40, "big": 120, "pad_bytes": int(3.9 * 1024 * 1024)}
        page = os.path.join(self.box.root, "stalled.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(STALLED_PAGE % {"params": json.dumps(params)})
        port = harness.free_port()
        self.box.start_backend(port, "--chat-page", page)
        # The page comes from the service on the network; the single upload goes to the
        # local service's address, here the silent one.
        proc = self.box.start_app(DEPLOY_MODE="lan", LAN_HOST="127.0.0.1", LAN_PORT=port,
                                  DESKTOP_PORT=silent_port)

        local = wait_report(port, lambda r: r.get("stage") in ("local", "big", "settled"), 90)["local"]
        for name in ("get_version", "list_files", "add_workspace", "get_workspaces", "remove_workspace"):
            self.assertNotEqual(local[name], "pending", name)
            self.assertIn("ok", local[name], name)
        self.assertEqual(local["get_version"], {"ok": "1.0.4"})
        self.assertEqual([i["name"] for i in local["list_files"]["ok"]["items"]], ["a.csv"])
        self.assertLess(local["elapsed_ms"], 3000)

        big = wait_report(port, lambda r: r.get("stage") in ("big", "settled"), 240)
        # Calls beyond the bound are refused at once, naming it; none reached the service.
        self.assertEqual(big.get("answered", 0), 0)
        self.assertGreater(len(big["refused"]), params["big"] // 2)
        for text in big["refused"]:
            self.assertIn("67108864", text)
        # While the service still stalls, our process does not keep those arguments
        # (120 x 3.9 MiB). WebKitGTK's own queue of messages from the page drains within
        # seconds; what waits for a worker stays under the bound.
        self.assertTrue(settles_below(proc.pid, 400 * 1024, 30), resident_kib(proc.pid))

        # The service goes away: every stalled call settles, none is lost.
        self.silent.close()
        settled = wait_report(port, lambda r: r.get("stage") == "settled", 240)["settled"]
        self.assertEqual(len(settled), 2 * params["stalled"])
        self.assertEqual(set(settled), {False})
        self.assertIsNone(proc.poll())


class WebKitEngine(StalledServiceChecks, unittest.TestCase):
    engine = None


class ChromiumEngine(StalledServiceChecks, unittest.TestCase):
    engine = "chromium"


if __name__ == "__main__":
    unittest.main(verbosity=2)
