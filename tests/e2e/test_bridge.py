"""The page bridge of the real program, called by a page served by the reference back end."""

import json
import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SELFTEST_PAGE = """<!doctype html><meta charset="utf-8"><title>selftest</title>
<script>
const P = %(params)s;
(async () => {
  const k = window.kestrune;
  const out = {defined_before_page_script: typeof k === 'object'};
  async function call(label, name, ...args) {
    try { out[label] = {ok: await k[name](...args)}; }
    catch (e) { out[label] = {error: (e && e.message) || String(e)}; }
  }
  await call('get_version', 'get_version');
  await call('get_version_extra', 'get_version', 1);
  await call('get_watch_status', 'get_watch_status');
  await call('toggle_file_watch', 'toggle_file_watch', false);
  await call('get_tasks', 'get_tasks');
  await call('list_files', 'list_files', {path: P.ws});
  await call('add_workspace', 'add_workspace', P.ws);
  await call('get_workspaces', 'get_workspaces');
  await call('get_file_tree', 'get_file_tree', {path: P.ws, max_depth: 1});
  await call('watch_folder', 'watch_folder', {path: P.ws});
  await call('unwatch_folder', 'unwatch_folder', P.ws);
  await call('remove_workspace', 'remove_workspace', {path: P.ws});
  await call('upload_local_file', 'upload_local_file', {path: P.file});
  await call('import_folder_via_upload', 'import_folder_via_upload', {folder_path: P.ws});
  await call('check_backend_health', 'check_backend_health');
  await call('set_download_dir', 'set_download_dir', {path: P.downloads});
  await call('get_download_dir', 'get_download_dir');
  await call('save_download_file', 'save_download_file', {url: '/files/sample.txt', filename: 'sample.txt'});
  await call('reset_download_dir', 'reset_download_dir');
  await call('open_in_explorer', 'open_in_explorer', {path: P.file});
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({stage: 'main', results: out})});
  // Dialog operations last: the test cancels the dialogs.
  const dialogs = {};
  for (const [label, name, arg] of [['open_folder', 'open_folder', undefined],
                                     ['add_workspace_dialog', 'add_workspace', {}]]) {
    try { dialogs[label] = {ok: await (arg === undefined ? k[name]() : k[name](arg))}; }
    catch (e) { dialogs[label] = {error: e.message}; }
  }
  out.dialogs = dialogs;
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({stage: 'done', results: out})});
})();
</script>"""

# Only a load with the bridge keeps its mark: the Chromium engine may show the page once before
# the bridge is in place and then load it again, and that first load must not count.
STORAGE_PAGE = """<!doctype html><meta charset="utf-8"><title>storage</title>
<script>
(async () => {
  const seen = localStorage.getItem('tallowin-e2e');
  const bridge = typeof window.kestrune === 'object';
  if (bridge) localStorage.setItem('tallowin-e2e', 'kept');
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({seen: seen, bridge: bridge})});
})();
</script>"""


def wait_report(port, predicate, timeout):
    deadline = time.monotonic() + timeout
    report = {}
    while time.monotonic() < deadline:
        try:
            report = harness.http_json("http://127.0.0.1:%d/api/selftest-report" % port)
        except OSError:
            report = {}
        if report and predicate(report):
            return report
        time.sleep(0.3)
    raise AssertionError("no report in time; last: %r" % (report,))


def start_selftest(test):
    """Starts the back end with the self-test page over a small workspace, then the program;
    gives the port, the workspace and the page's parameters."""
    ws = os.path.join(test.box.root, "工作区")
    os.makedirs(os.path.join(ws, "sub"))
    os.makedirs(os.path.join(ws, ".git"))
    for rel, data in (("a.csv", b"x,y\n1,2\n"), ("sub/b.XLSX", b"PK" * 100),
                      (".git/c.csv", b"hidden"), ("notes.txt", b"n")):
        with open(os.path.join(ws, rel), "wb") as f:
            f.write(data)
    port = harness.free_port()
    data_dir = os.path.join(test.box.root, "backend-data-%d" % port)
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "sample.txt"), "wb") as f:
        f.write(b"sample body")
    params = {"ws": ws, "file": os.path.join(ws, "a.csv"),
              "downloads": os.path.join(test.box.root, "下载目录")}
    page = test.page("selftest.html", SELFTEST_PAGE % {"params": json.dumps(params)})
    test.box.start_backend(port, "--chat-page", page)
    proc = test.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
    proc.out.wait_contains("[Backend] 后端已在运行 (端口 %d)" % port, 30)
    proc.out.wait_contains("[Window] 窗口已创建，URL: http://127.0.0.1:%d/chat" % port, 30)
    return port, ws, params


def check_every_operation(test, main, ws, params):
    """What the self-test page saw of every operation but the two dialogs, whatever the engine."""
    test.assertTrue(main["defined_before_page_script"])
    test.assertEqual(main["get_version"], {"ok": "1.0.4"})
    test.assertIn("error", main["get_version_extra"])
    test.assertEqual(main["get_watch_status"],
                     {"ok": {"enabled": False, "paths": [], "taskCount": 0}})
    test.assertEqual(main["toggle_file_watch"], {"ok": False})
    test.assertEqual(main["get_tasks"], {"ok": []})
    items = main["list_files"]["ok"]["items"]
    test.assertEqual([i["name"] for i in items], ["sub", "a.csv", "notes.txt"])
    test.assertEqual(main["add_workspace"]["ok"]["workspace"]["name"], "工作区")
    test.assertEqual(main["get_workspaces"]["ok"][0]["root_path"], ws)
    tree = main["get_file_tree"]["ok"]["tree"]
    test.assertEqual(tree[0], {"name": "sub", "path": os.path.join(ws, "sub"),
                               "type": "folder", "children": []})
    test.assertEqual(main["watch_folder"], {"ok": {"success": True}})
    test.assertEqual(main["unwatch_folder"], {"ok": {"success": True}})
    test.assertEqual(main["remove_workspace"], {"ok": {"success": True}})
    test.assertTrue(main["upload_local_file"]["ok"]["success"])
    imported = main["import_folder_via_upload"]["ok"]
    test.assertTrue(imported["success"], imported)
    test.assertEqual(main["check_backend_health"]["ok"].keys(), {"ok", "url"})
    test.assertEqual(main["set_download_dir"]["ok"],
                     {"success": True, "path": params["downloads"]})
    test.assertEqual(main["get_download_dir"]["ok"]["effective_dir"], params["downloads"])
    saved = main["save_download_file"]["ok"]
    test.assertTrue(saved["success"], saved)
    with open(saved["path"], "rb") as f:
        test.assertEqual(f.read(), b"sample body")
    test.assertEqual(main["reset_download_dir"], {"ok": {"success": True}})
    test.assertIn("ok", main["open_in_explorer"])


# Reports each load of the page with a token of its own and what the bridge answered.
LOADS_PAGE = """<!doctype html><meta charset="utf-8"><title>loads</title>
<script>
(async () => {
  let version;
  try { version = await window.kestrune.get_version(); } catch (e) { version = 'error: ' + e.message; }
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({token: String(Math.random()), version: version})});
})();
</script>"""


def check_renderer_deaths(test, renderers):
    """The page's renderer processes (renderers(program pid) finds them) are killed: the page
    loads again and its bridge answers; killed again at once, the offline page shows instead,
    and moves on to the service, which answers, by itself."""
    # The offline page looks for the service only at its fixed addresses.
    port = next((p for p in (9002, 8088) if harness.port_is_free(p)), None)
    if port is None:
        test.skipTest("ports 9002 and 8088 are in use on this machine")
    test.box.start_backend(port, "--chat-page", test.page("loads.html", LOADS_PAGE))
    proc = test.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
    # The first report that counts is the one of a page with the bridge (see STORAGE_PAGE).
    seen = [wait_report(port, lambda r: r.get("version") == "1.0.4", 60)]
    for line in ("重新加载页面", "页面进程接连退出，显示离线页面"):
        victims = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not victims:
            victims = renderers(proc.pid)
            time.sleep(0.1)
        test.assertTrue(victims, "no renderer process found")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        proc.out.wait_contains(line, 20)
        tokens = [r["token"] for r in seen]
        seen.append(wait_report(port, lambda r: r.get("token") not in tokens, 30))
    test.assertEqual([r["version"] for r in seen], ["1.0.4"] * 3)
    test.assertIsNone(proc.poll())


def check_dialogs_cancelled(test, port, dismiss, every):
    """Both dialog operations wait for the user: dismiss (called every `every` seconds) cancels
    each dialog as it appears; both must answer as cancelled."""
    cancel = threading.Event()

    def keep_dismissing():
        while not cancel.is_set():
            dismiss()
            time.sleep(every)

    t = threading.Thread(target=keep_dismissing, daemon=True)
    t.start()
    try:
        done = wait_report(port, lambda r: r.get("stage") == "done", 60)["results"]["dialogs"]
    finally:
        cancel.set()
        t.join(5)
    test.assertEqual(done["open_folder"], {"ok": {"success": False, "path": None}})
    test.assertEqual(done["add_workspace_dialog"],
                     {"ok": {"success": False, "error": "未选择文件夹"}})


class Bridge(unittest.TestCase):
    def setUp(self):
        self.box = harness.Sandbox()

    def tearDown(self):
        self.box.close()

    def page(self, name, text):
        path = os.path.join(self.box.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_every_operation_from_the_service_page(self):
        port, ws, params = start_selftest(self)
        main = wait_report(port, lambda r: r.get("stage") in ("main", "done"), 60)["results"]
        check_every_operation(self, main, ws, params)

        # The download-folder calls saved the settings.
        with open(os.path.join(self.box.settings_dir(), "config.json"), encoding="utf-8") as f:
            saved_config = json.load(f)
        self.assertEqual(saved_config["download_dir"], "")
        self.assertEqual(saved_config["server"]["port"], port)

        check_dialogs_cancelled(
            self, port,
            lambda: harness.subprocess.run(["xdotool", "key", "Escape"],
                                           stderr=harness.subprocess.DEVNULL), 0.5)

    def test_a_page_whose_renderer_dies_comes_back(self):
        check_renderer_deaths(self, lambda pid: [
            p for p in harness.descendants(pid)
            if "/WebKitWebProcess" in harness.process_text(p, "cmdline")])

    def test_reference_chat_page(self):
        port = harness.free_port()
        self.box.start_backend(port)
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
        deadline = time.monotonic() + 30
        requests = []
        while time.monotonic() < deadline and "GET /chat" not in requests:
            requests = harness.http_json("http://127.0.0.1:%d/api/requests" % port)
            time.sleep(0.3)
        self.assertIn("GET /chat", requests)
        time.sleep(3)  # the page shows what the bridge answered
        harness.screenshot("app-chat.png")
        self.assertIsNone(proc.poll())

    def test_site_storage_survives_a_restart(self):
        port = harness.free_port()
        page = self.page("storage.html", STORAGE_PAGE)
        self.box.start_backend(port, "--chat-page", page)
        for expected in (None, "kept"):
            harness.http_post_json("http://127.0.0.1:%d/api/selftest-report" % port, {})
            proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
            report = wait_report(port, lambda r: "seen" in r, 60)
            self.assertEqual(report["seen"], expected)
            time.sleep(2)  # let the storage process write it out
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline:
                harness.subprocess.run([os.environ["TALLOWIN_CLOSE_WINDOW"],
                                        "Tallowin | Kestrune"])
                time.sleep(0.5)
            self.assertEqual(harness.wait_exit(proc, 20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
