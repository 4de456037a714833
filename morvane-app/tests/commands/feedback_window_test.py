"""Feedback in the application's real window under Xvfb: when the maker's
service (a stand-in on 127.0.0.1) fails, "feedback_send" answers "copied" and
the desktop's clipboard holds the feedback body, read back with xclip; the
page also reports its surface.

    feedback_window_test.py <path to tovrelanda> <path to service_stand_in.py>
"""

import json
import subprocess
import sys
import time
import unittest
import urllib.request

from webview_driver import Desktop, call

APP = sys.argv.pop(1) if len(sys.argv) > 1 else None
STAND_IN = sys.argv.pop(1) if len(sys.argv) > 1 else None


class StandIn:
    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", STAND_IN], stdout=subprocess.PIPE,
                                     start_new_session=True)
        self.origin = "http://127.0.0.1:" + self.proc.stdout.readline().decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def post(self, path, body):
        req = urllib.request.Request(self.origin + path, data=body.encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()

    def requests(self):
        with urllib.request.urlopen(self.origin + "/__requests", timeout=10) as r:
            return json.loads(r.read())


class FeedbackWindow(unittest.TestCase):
    def test_undelivered_feedback_is_on_the_clipboard(self):
        with StandIn() as service, Desktop() as desk:
            with desk.session(APP, MORVANE_SERVICE_URL=service.origin) as d:
                self.assertEqual(call(d, "diagnostics_surface", {"surface": "app"}), ["ok", None])
                # Every post from now on fails, so the feedback does too, whatever
                # else the program may have sent meanwhile.
                service.post("/__script", json.dumps([{"status": 500}] * 8))
                got = call(d, "feedback_send", {"message": "Route stops at the bridge ✓", "device": None,
                                                "fault": "tunnel_failed"})
                self.assertEqual(got, ["ok", "copied"])
                feedback = [r for r in service.requests() if r["path"] == "/feedback"]
                self.assertEqual(len(feedback), 1)
                self.assertEqual(json.loads(feedback[0]["body"])["message"], "Route stops at the bridge ✓")
                # The window's main loop hands the text over; give a busy
                # machine time to run it.
                clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desk.env(),
                                      capture_output=True, timeout=30)
                self.assertEqual(clip.stdout.decode(),
                                 "Route stops at the bridge ✓\n\n---\nTovrelanda 0.3.5 (Linux)\n"
                                 "Last error: tunnel_failed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
