"""The shell in a real window under Xvfb, driven through WebKitWebDriver:
events, arguments, custom schemes, restart and exit hooks, on the shell's
fixture program.

    window_test.py <path to shell_fixture_app>
"""

import os
import sys
import time
import unittest

from webview_driver import Desktop, WindowTest, call

APP = sys.argv.pop(1) if len(sys.argv) > 1 else None


class FixtureWindow(WindowTest):
    binary = APP

    def test_events_from_worker_threads_arrive_in_order_per_emitter(self):
        d = self.driver
        d.execute_script(
            "window.burst = []; window.__TOVRELANDA__.listen('fixture://burst', (e) => window.burst.push(e.payload))"
            ".then((un) => { window.unburst = un; });")
        for emitters, count in ((1, 1000), (4, 250)):
            with self.subTest(emitters=emitters):
                d.execute_script("window.burst.length = 0;")
                self.assertEqual(call(d, "emit_burst", {"emitters": emitters, "count": count}), ["ok", None])
                deadline = time.monotonic() + 30
                while d.execute_script("return window.burst.length;") < emitters * count:
                    self.assertLess(time.monotonic(), deadline, "events missing")
                    time.sleep(0.05)
                got = d.execute_script("return window.burst;")
                self.assertEqual(len(got), emitters * count)
                for e in range(emitters):
                    self.assertEqual([p["seq"] for p in got if p["emitter"] == e], list(range(count)))

    def test_unlisten_stops_delivery(self):
        d = self.driver
        d.execute_script(
            "window.late = 0; window.__TOVRELANDA__.listen('fixture://burst', () => window.late++)"
            ".then((un) => un());")
        self.assertEqual(call(d, "emit_burst", {"emitters": 1, "count": 10}), ["ok", None])
        self.assertEqual(call(d, "echo", {"value": 1}), ["ok", 1])  # after the events, in order
        self.assertEqual(d.execute_script("return window.late;"), 0)

    def test_answers_and_shell_texts(self):
        d = self.driver
        cases = [
            ("echo", {"value": {"b": [1, 2], "a": "é"}}, ["ok", {"b": [1, 2], "a": "é"}]),
            ("needs_args", {"text": "x", "count": 2}, ["ok", {"text": "x", "count": 2}]),
            ("needs_args", {}, ["rejected",
                                "invalid args `text` for command `needs_args`: command needs_args missing required key text"]),
            ("needs_args", {"text": 5}, ["rejected",
                                         "invalid args `text` for command `needs_args`: invalid type at text, expected a string"]),
            ("needs_args", {"text": "x", "count": "2"}, ["rejected",
                                                         "invalid args `count` for command `needs_args`: invalid type at count, expected u32"]),
            ("fail", None, ["rejected", {"kind": "fixture_failed", "message": "It failed.", "hint": "Try again.",
                                         "transient": False}]),
            ("drop", None, ["rejected", "command `drop` ended without an answer"]),
            ("nothing_here", None, ["rejected", "Command nothing_here not found"]),
            ("plugin:dialog|open", None, ["rejected", "Command plugin:dialog|open not allowed by ACL"]),
            ("plugin:window|start_dragging", None, ["ok", None]),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(call(d, command, args), expected)

    def test_repeated_keys_are_refused(self):
        got = self.driver.execute_async_script(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tovrelanda.postMessage('{\"cmd\":\"echo\",\"cmd\":\"drop\"}')"
            ".then((r) => done(JSON.parse(r)));")
        self.assertEqual(got, {"text": "invalid invoke message"})

    def test_custom_scheme_answers_from_the_runtime(self):
        got = self.driver.execute_async_script(
            "const done = arguments[0];"
            "Promise.all(['/a%20b.bin', '/missing'].map((p) => fetch('fixture://localhost' + p,"
            " {headers: {Range: 'bytes=0-9'}}).then(async (r) => [r.status, await r.text()])))"
            ".then(done, (e) => done(String(e)));")
        self.assertEqual(got, [[200, "path=/a%20b.bin method=GET range=bytes=0-9"], [404, ""]])


    def test_clipboard_text_from_a_command(self):
        import subprocess
        self.assertEqual(call(self.driver, "copy", {"text": "support details ✓"}), ["ok", None])
        time.sleep(0.3)
        got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.desk.env(),
                             capture_output=True, timeout=10)
        self.assertEqual(got.stdout.decode(), "support details ✓")


class LateAnswers(WindowTest):
    """Calls answered long after the page went idle: a download, a slow name
    server or a person in the folder chooser. The program stays up and every
    answer arrives, whatever the wait."""

    CHOOSER_DELAY_MS = 15000
    binary = APP
    session_timeout = 120

    @classmethod
    def window_env(cls, desk):
        cls.chosen = os.path.join(desk.home, "chosen folder")
        return {"TOV_FIXTURE_CHOOSER": cls.chosen, "TOV_FIXTURE_CHOOSER_DELAY_MS": str(cls.CHOOSER_DELAY_MS)}

    def test_every_late_answer_arrives(self):
        d = self.driver
        # Five calls answered after 15 s and five after 30 s, and the chooser
        # twice. Each stream makes its next call once the last one was
        # answered, so the page has been idle for longer than ten seconds
        # whenever an answer arrives.
        streams = [("later", 15000, 5), ("later", 30000, 3), ("later", 30000, 2),
                   ("chooser", self.CHOOSER_DELAY_MS, 2)]
        d.execute_script(
            "const [streams] = arguments; window.late = {};"
            "const invoke = window.__TOVRELANDA__.invoke;"
            "streams.forEach(([kind, ms, count], s) => (async () => {"
            "  for (let i = 0; i < count; i++) {"
            "    const key = kind + ' ' + s + '.' + i, t0 = performance.now();"
            "    const answer = kind === 'later' ? invoke('later', {ms, value: {s, i, ms}})"
            "      : invoke('plugin:dialog|open', {options: {directory: true}});"
            "    await answer.then((v) => ['ok', v], (e) => ['rejected', e])"
            "      .then(([outcome, value]) => { window.late[key] = [outcome, value, ms, Math.round(performance.now() - t0)]; });"
            "  }"
            "})());",
            streams)
        expected = {}
        for s, (kind, ms, count) in enumerate(streams):
            for i in range(count):
                expected[f"{kind} {s}.{i}"] = ["ok", {"s": s, "i": i, "ms": ms} if kind == "later" else self.chosen]
        deadline = time.monotonic() + 240
        got = {}
        while len(got) < len(expected):
            self.assertLess(time.monotonic(), deadline, f"answers missing: {sorted(set(expected) - set(got))}")
            time.sleep(1)
            got = d.execute_script("return window.late;")
        for key, (outcome, value, ms, took) in sorted(got.items()):
            with self.subTest(call=key):
                self.assertEqual([outcome, value], expected[key])
                self.assertGreaterEqual(took, ms - 50)
        # Still up, and still answering at once.
        self.assertEqual(call(d, "echo", {"value": "after"}), ["ok", "after"])


class FixtureLifecycle(unittest.TestCase):
    def test_exit_hooks_in_order_on_the_main_thread_then_restart(self):
        with Desktop() as desk:
            status, out, err = desk.run([APP, "--restart-once"], timeout=120)
        self.assertEqual(status, 7, err)
        self.assertEqual(out.splitlines(), [
            "setup generation=0 main=1",
            "exit hook first generation=0 main=1",
            "exit hook second generation=0 main=1",
            "exit hook third generation=0 main=1",
            "cleaned up generation=0",
            # the same program again, in the same process, with what the
            # first run left in its environment
            "setup generation=1 main=1",
            "exit hook first generation=1 main=1",
            "exit hook second generation=1 main=1",
            "exit hook third generation=1 main=1",
            "cleaned up generation=1",
        ])

    def test_a_quit_signal_ends_it_through_its_exit_hooks(self):
        # Ctrl+C, a logout's SIGTERM or a closed terminal quit as closing
        # the window does; a second signal ends a quit that hangs.
        import signal, subprocess
        with Desktop() as desk:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(signal=sig.name):
                    proc = subprocess.Popen([APP], env=desk.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            start_new_session=True)
                    try:
                        self.assertEqual(proc.stdout.readline(), b"setup generation=0 main=1\n")
                        proc.send_signal(sig)
                        out, err = proc.communicate(timeout=60)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertEqual(out.decode().splitlines(), [
                        "exit hook first generation=0 main=1",
                        "exit hook second generation=0 main=1",
                        "exit hook third generation=0 main=1",
                        "cleaned up generation=0",
                    ])

    def test_no_display_says_so_at_once(self):
        import subprocess, os
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        started = time.monotonic()
        proc = subprocess.run([APP], env=env, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"needs a graphical display", proc.stderr)
        self.assertLess(time.monotonic() - started, 30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
