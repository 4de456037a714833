#!/usr/bin/python3
"""The window's own frame on a Linux desktop, under Xvfb.

    window_frame_test.py <tovrelanda binary>

  - From its first frame the window paints the launch screen's dark ground:
    the screen behind it is white, and a point inside the window is sampled
    from the program's start until the page is up; every sample is the bare
    screen or dark, never the theme's light grey or a white view.
  - The window buttons go where the desktop's `gtk-decoration-layout` puts
    them (set in the test's own GTK settings), and the page's controls in
    that corner make room: the page learns the buttons' width as
    `--window-buttons-left` / `--window-buttons-right`, and the Settings
    button (and the link chip, when a phone shows it) keep clear of them.
"""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from webview_driver import Desktop, wait_for  # noqa: E402

APP = sys.argv.pop(1) if len(sys.argv) > 1 else None
# Nothing leaves the machine: no remote tile service, no approximate location.
QUIET = {"MORVANE_TILE_ENDPOINT": " ", "MORVANE_NEAR_URL": " "}

# Samples one screen point every 50 ms until stdin closes: "seconds r g b".
SAMPLER = r"""
import sys, time, select
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
x, y = int(sys.argv[1]), int(sys.argv[2])
root = Gdk.get_default_root_window()
t0 = time.monotonic()
while not select.select([sys.stdin], [], [], 0.05)[0]:
    pb = Gdk.pixbuf_get_from_window(root, x, y, 1, 1)
    if pb is not None:
        r, g, b = pb.get_pixels()[:3]
        print(f"{time.monotonic() - t0:.2f} {r} {g} {b}", flush=True)
"""


def write_gtk_settings(desk, layout):
    folder = os.path.join(desk.home, "config", "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-decoration-layout={layout}\n")


class LaunchGround(unittest.TestCase):
    def test_the_first_frames_are_the_launch_screens_ground(self):
        with Desktop(white_root=True) as desk:
            # The window opens at 1440x900 in the middle of the 1920x1080
            # screen; this point is inside it, away from the launch mark.
            sampler = subprocess.Popen(["/usr/bin/python3", "-c", SAMPLER, "400", "300"], env=desk.env(),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            app = subprocess.Popen([APP], env=desk.env(**QUIET), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
            samples = []
            try:
                deadline = time.monotonic() + 60
                dark_for = 0
                # Until the window has been dark for a good while: the page
                # is up by then, or the ground stayed right all along.
                while time.monotonic() < deadline and dark_for < 60:
                    line = sampler.stdout.readline()
                    if not line:
                        break
                    t, r, g, b = line.split()
                    samples.append((float(t), int(r), int(g), int(b)))
                    dark_for = dark_for + 1 if max(samples[-1][1:]) < 60 else 0
            finally:
                sampler.stdin.close()
                sampler.wait(timeout=30)
                app.kill()
                app.wait()
        self.assertTrue(samples, "nothing sampled")
        shown = [s for s in samples if s[1:] != (255, 255, 255)]
        self.assertTrue(shown, "the window never showed")
        light = [s for s in shown if max(s[1:]) >= 60]
        self.assertEqual(light, [], f"the window showed a light ground first (seconds r g b): {light[:5]}")


class WindowButtons(unittest.TestCase):
    def test_buttons_follow_the_desktop_layout_and_the_page_makes_room(self):
        cases = [
            # layout, buttons on the left, buttons on the right
            (":minimize,maximize,close", False, True),
            ("close,minimize,maximize:", True, False),
            ("menu:close", False, True),  # GTK's own default
        ]
        for layout, on_left, on_right in cases:
            with self.subTest(layout=layout), Desktop() as desk:
                write_gtk_settings(desk, layout)
                with desk.session(APP, timeout=120, **QUIET) as driver:
                    driver.set_window_size(1024, 680)
                    got = wait_for(
                        driver,
                        "const s = getComputedStyle(document.documentElement);"
                        "const px = (n) => parseFloat(s.getPropertyValue(n));"
                        "const l = px('--window-buttons-left'), r = px('--window-buttons-right');"
                        "const settings = document.querySelector('button[aria-label=Settings]');"
                        "const chip = document.querySelector('[data-testid=link-chip]');"
                        "if (!settings || !(l > 0 || r > 0)) return null;"
                        "return {left: l, right: r, width: innerWidth,"
                        " settings: settings.getBoundingClientRect().toJSON(),"
                        " chip: chip ? chip.getBoundingClientRect().toJSON() : null};",
                        "the map's corner controls and the buttons' widths")
                self.assertEqual(got["left"] > 0, on_left, got)
                self.assertEqual(got["right"] > 0, on_right, got)
                if on_right:
                    # A close button alone is still more than 20 px wide.
                    self.assertGreater(got["right"], 20, got)
                free_from = got["width"] - got["right"]
                for name in ("settings", "chip"):
                    if got[name] is None:  # the link chip shows only with a phone
                        continue
                    self.assertLessEqual(got[name]["right"], free_from, (name, got))
                    self.assertGreater(got[name]["left"], got["left"], (name, got))


if __name__ == "__main__":
    unittest.main(verbosity=2)
