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
                         check_renderer_deaths, start_selftest, wait_report)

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


# Asks for folder dialogs as the page loads (three), then 1,000 more at once with a version
# call among them, and reports when each settled.
DIALOG_FLOOD_PAGE = """<!doctype html><meta charset="utf-8"><title>dialogs</title>
<script>
const k = window.kestrune;
const t0 = performance.now();
const early = [];
const report = (extra) => fetch('/api/selftest-report', {method: 'POST',
  headers: {'Content-Type': 'application/json'}, body: JSON.stringify(Object.assign({early: early}, extra))});
for (let i = 0; i < 3; i++) {
  k.open_folder().then((v) => { early.push(v); report({stage: 'early'}); },
                       (e) => { early.push('error: ' + e.message); report({stage: 'early'}); });
}
(async () => {
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const flood = [];
  for (let i = 0; i < 1000; i++) flood.push(i % 2 ? k.open_folder() : k.set_download_dir());
  const version = await k.get_version();
  const answers = await Promise.allSettled(flood);
  const kinds = {};
  for (const a of answers) {
    const key = JSON.stringify(a.status === 'fulfilled' ? a.value : 'error: ' + a.reason.message);
    kinds[key] = (kinds[key] || 0) + 1;
  }
  report({stage: 'flood', version: version, kinds: kinds, ms: performance.now() - t0});
})();
</script><body>dialogs</body>"""


# Every way a page can make the engine download by itself, each leaving "evil<n>" in the
# address the engine reports. %(other)s is a second origin.
DOWNLOADS_PAGE = """<!doctype html><meta charset="utf-8"><title>downloads</title>
<body><script>
function link(href, name) {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
function frame(src) {
  const f = document.createElement('iframe');
  f.src = src;
  document.body.appendChild(f);
}
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  link('/plain/evil1.sh', 'evil1.sh');
  await pause(300);
  link(URL.createObjectURL(new Blob(['#!/bin/sh'], {type: 'text/plain'})) + '#evil2', 'evil2.sh');
  await pause(300);
  link('data:text/plain,evil3', 'evil3.desktop');
  await pause(300);
  frame('/attach/evil4.sh');
  frame('%(other)s/attach/evil5.sh');
  frame('%(other)s/child.html');
  frame('/odd/evil7.bin');
  frame('%(other)s/odd/evil8.bin');
  await pause(1500);
  location.href = '/attach/evil9.html';
  await pause(3000);
  fetch('/report', {method: 'POST', body: location.href});
})();
</script></body>"""

# The cross-origin child frame: a download link of its own.
DOWNLOADS_CHILD = """<!doctype html><body><script>
const a = document.createElement('a');
a.href = URL.createObjectURL(new Blob(['[Desktop Entry]'], {type: 'text/plain'})) + '#evil6';
a.download = 'evil6.desktop';
document.body.appendChild(a);
a.click();
</script></body>"""


class PageServer:
    """A small HTTP server of the test's own, for answers the reference back end never gives."""

    def __init__(self, pages):
        import http.server
        self.pages = pages
        self.reports = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                for prefix, (ctype, extra, body) in server.pages.items():
                    if self.path.startswith(prefix):
                        data = body.encode("utf-8")
                        self.send_response(200)
                        self.send_header("Content-Type", ctype)
                        for key, value in extra.items():
                            self.send_header(key, value % {"name": self.path.rsplit("/", 1)[1]})
                        self.send_header("Content-Length", str(len(data)))
                        self.end_headers()
                        self.wfile.write(data)
                        return
                self.send_error(404)

            def do_POST(self):
                size = int(self.headers.get("Content-Length", "0"))
                server.reports.append(self.rfile.read(size).decode("utf-8", "replace"))
                self.send_response(204)
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        self.thread = harness.threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def download_pages(page):
    attachment = {"Content-Disposition": "attachment; filename=\"%(name)s\""}
    return {
        "/health": ("application/json", {}, '{"status": "ok"}'),
        "/chat": ("text/html; charset=utf-8", {}, page),
        "/child.html": ("text/html; charset=utf-8", {}, DOWNLOADS_CHILD),
        "/plain/": ("text/plain", {}, "#!/bin/sh\necho plain\n"),
        "/attach/": ("text/plain", attachment, "#!/bin/sh\necho attached\n"),
        "/odd/": ("application/x-kestrune-odd", {}, "odd"),
    }


def visible_windows(title):
    return harness.xdotool("search", "--onlyvisible", "--name", title)


def check_one_window_opens(test, proc):
    """The program's window comes on screen (one of them) and the program runs on."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not visible_windows(TITLE) and proc.poll() is None:
        time.sleep(0.3)
    test.assertEqual(len(visible_windows(TITLE)), 1, proc.err.text())
    test.assertIsNone(proc.poll())


descendants = harness.descendants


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
        # The browser shows the page while it starts; one that ran before the bridge was in
        # place is loaded again by the program, and its report is replaced by the new one's.
        main = wait_report(port, lambda r: r.get("stage") in ("main", "done")
                           and r["results"].get("defined_before_page_script"), 60)["results"]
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
        # A first run before the bridge was in place is replaced by the program's new load.
        own = wait_report(port, lambda r: "child" in r and "ok" in r["top"]["get_version"], 60)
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
            browsers = descendants(proc.pid)
            time.sleep(0.3)
        self.assertGreaterEqual(len(browsers), 2, "the browser did not start")
        time.sleep(1)
        browsers = descendants(proc.pid)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and any(alive(p) for p in browsers):
            time.sleep(0.2)
        self.assertEqual([p for p in browsers if alive(p)], [])

    def test_one_folder_dialog_however_many_calls(self):
        port = harness.free_port()
        self.box.start_backend(port, "--chat-page", self.page("dialogs.html", DIALOG_FLOOD_PAGE))
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
        flood = wait_report(port, lambda r: r.get("stage") == "flood", 60)
        cancelled = {"success": False, "path": None}
        # Of the three asks made as the page loaded, one holds the dialog.
        self.assertEqual(flood["early"], [cancelled, cancelled])
        self.assertEqual(flood["version"], "1.0.4")
        self.assertEqual(flood["kinds"], {
            json.dumps(cancelled, separators=(",", ":")): 500,
            json.dumps({"success": False, "error": "未选择文件夹"}, separators=(",", ":"),
                       ensure_ascii=False): 500})
        self.assertEqual(len(visible_windows("选择文件夹")), 1)
        time.sleep(1)
        self.assertEqual(len(visible_windows("选择文件夹")), 1)
        harness.subprocess.run([os.environ["TALLOWIN_CLOSE_WINDOW"], "选择文件夹"])
        done = wait_report(port, lambda r: len(r.get("early", [])) == 3, 20)
        self.assertEqual(done["early"], [cancelled] * 3)
        self.assertIsNone(proc.poll())

    def test_downloads_the_page_starts_are_refused_and_write_nothing(self):
        other = PageServer(download_pages(""))
        self.addCleanup(other.close)
        service = PageServer(download_pages(DOWNLOADS_PAGE % {"other": other.origin}))
        self.addCleanup(service.close)
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=service.port)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not service.reports:
            time.sleep(0.3)
        # The top navigation to an attachment left the page where it was.
        self.assertEqual(service.reports, [service.origin + "/chat"])
        # The child frame of the other origin loads in a process of its own and may ask for
        # its download after the page's report: each refusal line is waited for.
        for n in range(1, 10):
            proc.out.wait_for(lambda l: "已拒绝网页自行下载" in l and "evil%d" % n in l, 20)
        written = []
        for folder, _, files in os.walk(self.box.root):
            written += [os.path.join(folder, f) for f in files if "evil" in f]
        self.assertEqual(written, [])
        self.assertFalse(os.path.exists(os.path.join(self.box.home, "Downloads")))
        self.assertIsNone(proc.poll())

    def test_a_second_copy_on_the_same_settings_is_refused_before_its_browser_starts(self):
        self.box.write_config({"server": {"auto_start": False}})
        first = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        first.out.wait_contains("[App] 启动 WebView...", 30)
        check_one_window_opens(self, first)
        second = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        self.assertEqual(harness.wait_exit(second, 30), 1)
        time.sleep(0.2)
        self.assertIn("another copy of the program is already running", second.err.text())
        # Nothing of it opened: no tray, no window, no browser of its own, and no window handed
        # to the first copy's browser.
        for opened in ("[SystemTray]", "[Window]", "[App] 启动 WebView..."):
            self.assertNotIn(opened, second.out.text())
        self.assertEqual(descendants(second.pid), [])
        time.sleep(2)
        self.assertEqual(len(visible_windows(TITLE)), 1)
        self.assertIsNone(first.poll())

        # A copy that died leaves nothing that blocks the next start.
        os.killpg(first.pid, signal.SIGKILL)
        first.wait(10)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and visible_windows(TITLE):
            time.sleep(0.3)
        check_one_window_opens(
            self, self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port()))

    def test_a_long_temporary_folder_is_kept_from_the_browser(self):
        long_tmp = os.path.join(self.box.root, "t" * 90)
        os.makedirs(long_tmp)
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port(),
                                  TMPDIR=long_tmp)
        proc.out.wait_contains("[App] 启动 WebView...", 30)
        check_one_window_opens(self, proc)

    def test_a_browser_that_ends_at_start_is_reported_with_its_own_words(self):
        fake = os.path.join(self.box.root, "fake-browser")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'early noise' >&2\n"
                    "echo 'FATAL: bind(/tmp/x/SingletonSocket) failed: File name too long' >&2\n"
                    "exit 3\n")
        os.chmod(fake, 0o755)
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port(),
                                  TALLOWIN_CHROMIUM=fake)
        self.assertEqual(harness.wait_exit(proc, 30), 1)
        time.sleep(0.2)
        err = proc.err.text()
        self.assertIn("the browser ended during start-up", err)
        self.assertIn("SingletonSocket) failed: File name too long", err)
        self.assertNotIn("another copy", err)

    def test_a_page_whose_renderer_dies_comes_back(self):
        check_renderer_deaths(self, lambda pid: [
            p for p in descendants(pid) if "--type=renderer" in harness.process_text(p, "cmdline")])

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
            report = wait_report(port, lambda r: "seen" in r and r.get("bridge"), 60)
            self.assertEqual(report["seen"], expected)
            time.sleep(2)  # let the browser write it out
            self.close_window(proc, "storage")
            self.assertEqual(harness.wait_exit(proc, 20), 0)
        self.assertTrue(os.path.isdir(os.path.join(self.box.settings_dir(), "webview_data")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
