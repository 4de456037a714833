"""The application's real window under Xvfb, driven through WebKitWebDriver:
size limits, the page's origin and policy, commands, the navigation lock and
the permission table.

    window_test.py <path to tovrelanda> [screenshot.png]
"""

import os
import sys
import time
import unittest

from webview_driver import Desktop, WindowTest, call

APP = sys.argv.pop(1) if len(sys.argv) > 1 else None
SHOT = sys.argv.pop(1) if len(sys.argv) > 1 else None
ORIGIN = "tovrelanda://localhost/"


class AppWindow(WindowTest):
    binary = APP

    def test_a_opens_at_its_size_and_keeps_its_minimum(self):
        d = self.driver
        if SHOT:
            # The page has drawn its first frame once the launch screen left.
            time.sleep(8)
            self.desk.screenshot(SHOT)
        self.assertEqual(d.get_window_size(), {"width": 1440, "height": 900})
        d.set_window_size(800, 500)
        time.sleep(0.5)
        size = d.get_window_size()
        self.assertGreaterEqual(size["width"], 1024)
        self.assertGreaterEqual(size["height"], 680)
        inner = d.execute_script("return [window.innerWidth, window.innerHeight];")
        self.assertGreaterEqual(inner[0], 1024)
        self.assertGreaterEqual(inner[1], 680)
        d.set_window_size(1440, 900)

    def test_page_from_the_app_origin_without_policy_violations(self):
        d = self.driver
        self.assertEqual(d.current_url, ORIGIN)
        self.assertEqual(d.execute_script("return location.origin + '/';"), ORIGIN)
        self.assertEqual(d.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__;"), [])
        # The policy is in force (and the probe sees it): inline script is
        # refused, and reported once.
        d.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
            "document.head.appendChild(s);")
        time.sleep(0.3)
        self.assertIsNone(d.execute_script("return window.inlineRan;"))
        violations = d.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__;")
        self.assertEqual(len(violations), 1, violations)
        d.execute_script("window.__TOVRELANDA_CSP_VIOLATIONS__.length = 0;")

    def test_commands_and_the_shell_texts(self):
        d = self.driver
        cases = [
            ("app_version", ["ok", "0.3.5"]),
            ("host_platform", ["ok", "linux"]),
            ("no_such_command", ["rejected", "Command no_such_command not found"]),
            ("App_Version", ["rejected", "Command App_Version not found"]),
            ("app_version ", ["rejected", "Command app_version  not found"]),
            ("plugin:dialog|save", ["rejected", "Command plugin:dialog|save not allowed by ACL"]),
            ("plugin:dialog|message", ["rejected", "Command plugin:dialog|message not allowed by ACL"]),
            ("plugin:clipboard-manager|write_text", ["rejected",
                                                     "Command plugin:clipboard-manager|write_text not allowed by ACL"]),
            ("plugin:clipboard-manager|read_text", ["rejected",
                                                    "Command plugin:clipboard-manager|read_text not allowed by ACL"]),
            ("plugin:window|set_title", ["rejected", "Command plugin:window|set_title not allowed by ACL"]),
            ("plugin:window|start_dragging", ["ok", None]),
            ("plugin:app|version", ["ok", "0.3.5"]),
        ]
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(call(d, command), expected)
        kind, notice = call(d, "licenses_text")
        self.assertEqual(kind, "ok")
        self.assertTrue(notice.startswith("# Open source licenses\n"), notice[:80])
        kind, text = call(d, "packs_dir")
        self.assertEqual(kind, "ok")
        self.assertTrue(text.endswith("/data/app.tovrelanda.Tovrelanda/packs"), text)
        self.assertTrue(os.path.isdir(text), "the setup hook creates the packs directory")

    def test_the_page_never_leaves_its_origin(self):
        d = self.driver
        d.execute_script("window.marker = 42;")
        handles = d.window_handles
        for script in ("location.href = 'https://example.com/';",
                       "location.href = 'file:///etc/hostname';",
                       "window.open('https://example.com/', '_blank');",
                       "document.body.insertAdjacentHTML('beforeend', '<a id=out href=\"https://example.com/\" "
                       "target=_blank>x</a>'); document.getElementById('out').click();"):
            with self.subTest(script=script):
                d.execute_script(script)
                time.sleep(0.5)
                self.assertEqual(d.current_url, ORIGIN)
                self.assertEqual(d.execute_script("return window.marker;"), 42)
                self.assertEqual(d.window_handles, handles)


if __name__ == "__main__":
    unittest.main(verbosity=2)
