#!/usr/bin/python3
"""The real window under Xvfb: the launch screen leaves for the app surface,
also after a start slow enough to show its time-out notice.

    window_test.py <tovrelanda binary>

Has WebKitWebDriver start the program with --automation (through the tests'
window driver) and waits until the page's launch screen has gone and the
root shows the "app" surface. The backend is then asked which surface the
page reported through "diagnostics_surface": a note counted now lands in the
counts ledger under that surface. Also checks that the page ran under the
window's content security policy without a single violation and that the
backend answers "linux" as the host platform. The screenshot is written to a
temporary folder (kept and printed when KEEP_SHOTS is set).
"""

import glob
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from webview_driver import Desktop, call  # noqa: E402

PROBE = "window_test_probe"


def wait_for_app(driver):
    """(surface, fault, slow): waits until the launch screen has left. A start
    slower than the screen's 10 s shows the time-out notice meanwhile; the
    screen must still leave once the program is ready (slow is then true).
    Any other fault stops the wait at once."""
    deadline = time.monotonic() + 180
    surface = None
    slow = False
    while time.monotonic() < deadline:
        surface = driver.execute_script(
            "const r = document.querySelector('[data-surface]');"
            "return r && !document.querySelector('[data-testid=launch]') ? r.dataset.surface : null;")
        if surface == "app":
            return surface, None, slow
        fault = driver.execute_script("const a = document.querySelector('[role=alert]'); return a && a.innerText;")
        if fault and "startup_timeout" in fault:
            slow = True
        elif fault:
            return surface, fault, slow
        time.sleep(0.25)
    return surface, None, slow


def counted_under(home, code):
    """The surfaces under which the counts ledger on disk holds `code`."""
    surfaces = set()
    for path in glob.glob(os.path.join(home, "data", "**", "diagnostics", "counts.json"), recursive=True):
        try:
            with open(path, encoding="utf-8") as f:
                days = json.load(f)["days"]
        except (OSError, ValueError, KeyError, TypeError):  # not written yet, or being replaced
            continue
        for day in days.values():
            for surface, codes in day.get("errors", {}).items():
                if code in codes:
                    surfaces.add(surface)
    return sorted(surfaces)


def reported_surface(driver, home):
    """The surface the backend holds, as the page reported it: a note is
    counted under it, and the report sender writes the ledger on its next
    pass, which switching reports on (they are on already) starts at once."""
    assert call(driver, "diagnostics_note", {"kind": PROBE}) == ["ok", None]
    enabled = call(driver, "diagnostics_set_enabled", {"enabled": True})
    assert enabled[0] == "ok" and enabled[1]["enabled"] is True, f"diagnostics_set_enabled answered {enabled!r}"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        surfaces = counted_under(home, PROBE)
        if surfaces:
            return surfaces
        time.sleep(0.1)
    raise AssertionError("the counts ledger never held the note")


def main():
    binary = os.path.abspath(sys.argv[1])
    with Desktop(1600, 1000) as desk:
        # Nothing leaves the machine: no remote tile service and no
        # approximate location, whose host lookups would otherwise hold the
        # map source past the launch screen's limit here.
        with desk.session(binary, MORVANE_TILE_ENDPOINT=" ", MORVANE_NEAR_URL=" ") as driver:
            # With software GL on a machine busy with other work the first map
            # frame can take longer than the launch screen's 10 s: its notice
            # shows, and the screen still leaves once the map is ready.
            surface, fault, slow = wait_for_app(driver)
            if slow:
                print("window test: the start outlasted the launch screen's limit and still reached the app")
            if fault:
                raise AssertionError(f"the launch screen shows a fault: {fault}")
            shot = os.path.join(desk.home, "window.png")
            driver.save_screenshot(shot)
            if os.environ.get("KEEP_SHOTS"):
                kept = tempfile.mkdtemp(prefix="tov-window-shot-")
                shutil.copy(shot, kept)
                print(f"window test: screenshot {os.path.join(kept, 'window.png')}")
            assert surface == "app", f"the page never reached the app surface (last: {surface})"

            reported = reported_surface(driver, desk.home)
            assert reported == ["app"], f"the backend holds the surface {reported!r}"

            violations = driver.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__ || null;")
            assert violations == [], f"policy violations: {violations}"
            platform = call(driver, "host_platform")
            assert platform == ["ok", "linux"], f"host_platform answered {platform!r}"
    print("window test: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
