"""The real program with the DevTools-protocol web view (Chromium) instead of WebKitGTK."""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from test_bridge import (STORAGE_PAGE, check_dialogs_cancelled, check_every_operation,  # noqa: E402
                         start_selftest, wait_report)

TITLE = "Tallowin | Kestrune 研发费用合规助手"

OPERATIONS = [
    "get_watch_status", "toggle_file_watch", "get_tasks", "get_version", "open_folder",
    "list_files", "get_workspaces", "add_workspace", "remove_workspace", "get_file_tree",
    "open_in_explorer", "watch_folder", "unwatch_folder", "upload_local_file",
    "import_folder_via_upload", "check_backend_health", "save_download_file",
    "get_download_dir", "set_download_dir", "reset_download_dir",
]

# Calls every operation from a child frame of its own origin and, when asked to ("?all"), from
# the top frame too (only where every call is refused: no dialog may open), and reports what
# each got.
REFUSED_PAGE = """<!doctype html><meta charset="utf-8"><title>refused</title>
<script>
const NAMES = %(names)s;
async function tryAll(k) {
  const out = {};
  for (const name of NAMES) {
    try { out[name] = {ok: await k[name]({path: '/'})}; }
    catch (e) { out[name] = {error: e.message}; }
  }
  return out;
}
(async () => {
  if (window !== window.top) return;  // this same page as the child frame
  let top;
  if (location.search === '?all') top = await tryAll(window.kestrune);
  else try { top = {get_version: {ok: await window.kestrune.get_version()}}; }
       catch (e) { top = {get_version: {error: e.message}}; }
  const frame = document.createElement('iframe');
  frame.src = '/chat';
  await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
  const child = await tryAll(frame.contentWindow.kestrune);
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({top: top, child: child})});
})();
</script><body></body>"""

# The service's page sends the window to another origin.
LEAVING_PAGE = """<!doctype html><meta charset="utf-8"><title>leaving</title>
<script>location.href = %(target)s;</script>"""

ARRIVED_PAGE = """<!doctype html><meta charset="utf-8"><title>chat</title>
<script>
(async () => {
  let version = null;
  try { version = await window.kestrune.get_version(); } catch (e) { version = 'error: ' + e.message; }
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({arrived: location.href, version: version})});
})();
</script>"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class ChromiumEngine(unittest.TestCase):
    def setUp(self):
        self.box = harness.Sandbox(engine="chromium")

    def tearDown(self):
        self.box.close()

    def page(self, name, text):
        path = os.path.join(self.box.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def close_window(self, proc, title):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if harness.subprocess.run([os.environ["TALLOWIN_CLOSE_WINDOW"], title]).returncode == 0:
                return
            time.sleep(0.3)
        self.fail("no window titled %r appeared" % title)

    def test_every_operation_from_the_service_page(self):
        port, ws, params = start_selftest(self)
        main = wait_report(port, lambda r: r.get("stage") in ("main", "done"), 60)["results"]
        check_every_operation(self, main, ws, params)

        check_dialogs_cancelled(
            self, port,
            lambda: harness.subprocess.run([os.environ["TALLOWIN_CLOSE_WINDOW"], "选择文件夹"],
                                           stderr=harness.subprocess.DEVNULL), 0.3)

    def test_another_origin_and_child_frames_get_not_allowed_from_every_operation(self):
        port = harness.free_port()
        other = harness.free_port()
        refused = self.page("refused.html", REFUSED_PAGE % {"names": json.dumps(OPERATIONS)})
        leaving = self.page("leaving.html", LEAVING_PAGE % {
            "target": json.dumps("http://127.0.0.1:%d/chat?all" % other)})
        self.box.start_backend(other, "--chat-page", refused)
        # The own origin's child frames are refused too.
        self.box.start_backend(port, "--chat-page", refused)
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
        own = wait_report(port, lambda r: "child" in r, 60)
        self.assertEqual(own["top"]["get_version"], {"ok": "1.0.4"})
        for name in OPERATIONS:
            self.assertEqual(own["child"][name], {"error": "not allowed"}, name)

        # Now the service's page moves the window to another origin.
        self.box.procs[1].kill()
        self.box.procs[1].wait(10)
        self.box.start_backend(port, "--chat-page", leaving)
        proc.kill()
        proc.wait(10)
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
        foreign = wait_report(other, lambda r: "child" in r, 60)
        for name in OPERATIONS:
            self.assertEqual(foreign["top"][name], {"error": "not allowed"}, name)
            self.assertEqual(foreign["child"][name], {"error": "not allowed"}, name)

    def test_closing_the_window_quits_in_order(self):
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        proc.out.wait_contains("[Window] 窗口已创建，URL: (offline)", 30)
        proc.out.wait_contains("[App] 启动 WebView...", 10)
        time.sleep(3)  # the offline page has painted
        harness.screenshot("app-offline-chromium.png")
        self.close_window(proc, TITLE)
        self.assertEqual(harness.wait_exit(proc, 20), 0)
        tail = [l for l in proc.out.lines if l in ("[App] 正在退出...", "[FileWatcher] 已停止",
                                                   "[SystemTray] 托盘已停止", "[App] 再见！")]
        self.assertEqual(tail[0], "[App] 正在退出...")
        self.assertEqual(tail[1], "[FileWatcher] 已停止")
        self.assertEqual(tail[-1], "[App] 再见！")

    def test_killing_the_program_leaves_no_browser_behind(self):
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        proc.out.wait_contains("[App] 启动 WebView...", 30)
        deadline = time.monotonic() + 30
        browsers = []
        while time.monotonic() < deadline and len(browsers) < 2:
            browsers = harness.descendants(proc.pid)
            time.sleep(0.3)
        self.assertGreaterEqual(len(browsers), 2, "the browser did not start")
        time.sleep(1)
        browsers = harness.descendants(proc.pid)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and any(alive(p) for p in browsers):
            time.sleep(0.2)
        self.assertEqual([p for p in browsers if alive(p)], [])

    def test_a_missing_browser_ends_the_start_with_a_report(self):
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port(),
                                  TALLOWIN_CHROMIUM=os.path.join(self.box.root, "no-browser"))
        self.assertEqual(harness.wait_exit(proc, 30), 1)
        time.sleep(0.2)
        self.assertIn("[App] 启动 WebView...", proc.out.text())
        self.assertIn("no-browser", proc.err.text())

    def test_offline_page_moves_to_the_service_once_it_answers(self):
        if not harness.port_is_free(9002):
            self.skipTest("port 9002 is in use on this machine")
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        proc.out.wait_contains("[Window] 窗口已创建，URL: (offline)", 30)
        page = self.page("arrived.html", ARRIVED_PAGE)
        time.sleep(2)  # let the page fail a check or two first
        self.box.start_backend(9002, "--chat-page", page)
        deadline = time.monotonic() + 30
        report = {}
        while time.monotonic() < deadline and not report:
            report = harness.report(9002)
            time.sleep(0.3)
        self.assertEqual(report.get("arrived"), "http://127.0.0.1:9002/chat")
        self.assertEqual(report.get("version"), "1.0.4")
        self.assertIsNone(proc.poll())

    def test_site_storage_survives_a_restart(self):
        port = harness.free_port()
        self.box.start_backend(port, "--chat-page", self.page("storage.html", STORAGE_PAGE))
        for expected in (None, "kept"):
            harness.http_post_json("http://127.0.0.1:%d/api/selftest-report" % port, {})
            proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
            self.assertEqual(wait_report(port, lambda r: "seen" in r, 60)["seen"], expected)
            time.sleep(2)  # let the browser write it out
            self.close_window(proc, "storage")
            self.assertEqual(harness.wait_exit(proc, 20), 0)
        self.assertTrue(os.path.isdir(os.path.join(self.box.settings_dir(), "webview_data")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
