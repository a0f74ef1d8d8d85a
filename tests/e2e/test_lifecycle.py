"""Start-up, offline page, quit and start-up failure of the real program."""

import fcntl
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

TITLE = "Tallowin | Kestrune 研发费用合规助手"

ARRIVED_PAGE = """<!doctype html><meta charset="utf-8"><title>chat</title>
<script>
(async () => {
  let version = null;
  try { version = await window.kestrune.get_version(); } catch (e) { version = 'error: ' + e.message; }
  await fetch('/api/selftest-report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({arrived: location.href, version: version})});
})();
</script>"""


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.box = harness.Sandbox()

    def tearDown(self):
        self.box.close()

    def close_main_window(self, proc):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            if harness.subprocess.run([os.environ["TALLOWIN_CLOSE_WINDOW"], TITLE]).returncode == 0:
                return
            time.sleep(0.3)
        self.fail("the main window did not appear")

    def test_closing_the_window_quits_in_order(self):
        port = harness.free_port()
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=port)
        proc.out.wait_contains("[Window] 窗口已创建，URL: (offline)", 30)
        proc.out.wait_contains("[App] 启动 WebView...", 10)
        time.sleep(6)  # the page has painted and failed a check or two
        harness.screenshot("app-offline.png")
        self.close_main_window(proc)
        self.assertEqual(harness.wait_exit(proc, 20), 0)
        lines = proc.out.lines
        self.assertEqual(lines[0], "=" * 50)
        self.assertEqual(lines[1], "  Tallowin Desktop v1.0.4 - 研发费用合规助手")
        self.assertEqual(lines[2], "  Mode: [Local]")
        self.assertIn("[Backend] 自动启动已禁用", lines)
        tail = [l for l in lines if l.startswith("[App] 正在退出") or l == "[FileWatcher] 已停止"
                or l == "[SystemTray] 托盘已停止" or l == "[App] 再见！"]
        self.assertEqual(tail[0], "[App] 正在退出...")
        self.assertEqual(tail[1], "[FileWatcher] 已停止")
        self.assertEqual(tail[-1], "[App] 再见！")

    def test_unreadable_files_are_reported_settings_first(self):
        os.makedirs(self.box.settings_dir())
        with open(os.path.join(self.box.settings_dir(), "config.json"), "w") as f:
            f.write("not json")
        with open(os.path.join(self.box.settings_dir(), "workspaces.json"), "w") as f:
            f.write('{"workspaces": [1]}')
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        proc.out.wait_contains("[App] 启动 WebView...", 60)
        lines = proc.out.lines
        self.assertTrue(lines[0].startswith("[Config] 加载配置失败: "), lines[0])
        self.assertTrue(lines[0].endswith(", 使用默认配置"), lines[0])
        self.assertTrue(lines[1].startswith("加载工作区失败: "), lines[1])
        self.assertEqual(lines[2], "=" * 50)
        self.close_main_window(proc)
        self.assertEqual(harness.wait_exit(proc, 20), 0)
        # Both files are left as they were.
        with open(os.path.join(self.box.settings_dir(), "config.json")) as f:
            self.assertEqual(f.read(), "not json")

    def test_start_takes_no_change_lock_and_keeps_its_storage_private(self):
        # Another copy holds both change locks for the whole start, the settings folder and the
        # web view's storage were left open by an earlier run, and a watched folder's name is not
        # UTF-8: the start goes on at once, tightens what is ours, and prints UTF-8 only.
        settings = self.box.settings_dir()
        storage = os.path.join(settings, "webview_data")
        os.makedirs(storage)
        odd = os.path.join(self.box.home, "n").encode() + b"\xff\xfe"
        os.makedirs(odd)
        with open(os.path.join(settings, "config.json"), "w", encoding="utf-8") as f:
            # A byte that is not UTF-8 is kept in the settings file as the escape \udcXX.
            f.write('{"server": {"auto_start": false}, "watch": {"enabled": true, "watch_paths": ["%s\\udcff\\udcfe"]}}'
                    % os.path.join(self.box.home, "n"))
        with open(os.path.join(settings, "workspaces.json"), "w", encoding="utf-8") as f:
            f.write('{"workspaces": [{"name": "w", "root_path": "/w", "created_at": "t", "last_opened": "t"}]}')
        cookies = os.path.join(storage, "cookies.sqlite")
        open(cookies, "w").close()
        for path, mode in ((settings, 0o755), (storage, 0o755), (cookies, 0o644)):
            os.chmod(path, mode)
        locks = [open(os.path.join(settings, name), "w") for name in ("config.json.lock", "workspaces.json.lock")]
        self.addCleanup(lambda: [lock.close() for lock in locks])
        for lock in locks:
            fcntl.flock(lock, fcntl.LOCK_EX)
        old_mask = os.umask(0o022)
        try:
            proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        finally:
            os.umask(old_mask)
        proc.out.wait_contains("[App] 启动 WebView...", 8)  # a lock wait took 10 s
        self.assertNotIn("加载工作区失败", proc.out.text())
        self.assertIn("[FileWatcher] 监控目录: %s\ufffd\ufffd" % os.path.join(self.box.home, "n"),
                      proc.out.lines)
        self.close_main_window(proc)
        self.assertEqual(harness.wait_exit(proc, 20), 0)
        self.assertEqual(proc.out.not_utf8, [])
        for path, mode in ((settings, 0o700), (storage, 0o700), (cookies, 0o600)):
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)

    def test_runs_and_quits_without_standard_streams(self):
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app_without_streams(DEPLOY_MODE="local",
                                                  DESKTOP_PORT=harness.free_port())
        time.sleep(2)
        self.assertIsNone(proc.poll(), "the program ended although nobody closed it")
        self.close_main_window(proc)
        self.assertEqual(harness.wait_exit(proc, 20), 0)
        # It wrote its settings as usual.
        self.assertTrue(os.path.exists(os.path.join(self.box.settings_dir(), "config.json")))

    def test_offline_page_moves_to_the_service_once_it_answers(self):
        if not harness.port_is_free(9002):
            self.skipTest("port 9002 is in use on this machine")
        self.box.write_config({"server": {"auto_start": False}})
        proc = self.box.start_app(DEPLOY_MODE="local", DESKTOP_PORT=harness.free_port())
        proc.out.wait_contains("[Window] 窗口已创建，URL: (offline)", 30)
        page = os.path.join(self.box.root, "arrived.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(ARRIVED_PAGE)
        time.sleep(2)  # let the page fail a check or two first
        self.box.start_backend(9002, "--chat-page", page)
        deadline = time.monotonic() + 20
        report = {}
        while time.monotonic() < deadline:
            report = harness.report(9002)
            if report:
                break
            time.sleep(0.3)
        self.assertEqual(report.get("arrived"), "http://127.0.0.1:9002/chat")
        self.assertEqual(report.get("version"), "1.0.4")
        self.assertIsNone(proc.poll())

    def test_construction_failure_exits_with_1_and_a_report(self):
        # A file where the settings folder would be: the folder cannot be created.
        with open(os.path.join(self.box.app, ".kestrune"), "w") as f:
            f.write("not a folder")
        proc = self.box.start_app(DEPLOY_MODE="local")
        self.assertEqual(harness.wait_exit(proc, 30), 1)
        time.sleep(0.2)
        self.assertNotIn("=" * 50, proc.out.text())
        self.assertIn("construction of the application object", proc.err.text())
        self.assertIn(".kestrune", proc.err.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
