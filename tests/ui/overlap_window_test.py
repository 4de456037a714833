#!/usr/bin/python3
"""Nothing covers anything, in the real window under Xvfb.

    overlap_window_test.py <tovrelanda binary>

At the window's default size (1440 x 900) and at its minimum (1024 x 680),
with a fresh home each (so the one-time notice about error reports shows),
drives the page through WebKitWebDriver as a person would and checks, from
the boxes of the elements on screen, that no notice, tour card or dock lies
over another:

  1. the tour's card "Start the route" beside the route's first waypoint,
     put where that card stands unless it moves;
  2. the tour's last card ("7 of 7", "Done") beside the error-reports
     notice, with the Routes panel open and a marked pin's callout;
  3. the Routes panel with that notice and the red notice about two map
     packs that couldn't be read, once the tour is done: a lower tier gives
     way to a higher one, never the reverse;
  4. the setup screens over that notice: it stays under them;
  5. the tour card of its first step, pointing at the Device button, beside
     the map's central notice.

The buttons of each card and notice must also be the element a click at
their middle reaches. The multiplexer is the project's simulated one with no
phone, so that the Device panel offers "Device setup". Each scene is saved as a screenshot in the test's own
temporary folder (kept and printed when KEEP_SHOTS is set). Runs in a
network namespace with only loopback when the machine allows one.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from webview_driver import Desktop, in_own_network, wait_for  # noqa: E402
from map_window_test import APP_ID, Geocoder, start_server, wait_for_app  # noqa: E402

SIM = os.path.join(HERE, "..", "sim", "phone.py")

SIZES = [(1440, 900), (1024, 680)]

# The boxes on screen of the layers that float over the map, by name:
# "tour", "notice0"... (shown notices only), "dock", "central", "callout".
FLOATING = """
const out = {};
const add = (name, node) => {
  if (!node || getComputedStyle(node).visibility === 'hidden') return;
  const r = node.getBoundingClientRect();
  if (r.width > 0 && r.height > 0) out[name] = [r.left, r.top, r.right, r.bottom];
};
add('tour', document.querySelector('[data-testid=tour]'));
document.querySelectorAll('[data-testid=notice]').forEach((n, i) => n.getAttribute('aria-hidden') !== 'true' && add('notice' + i, n));
add('dock', document.querySelector('aside.dock'));
add('central', document.querySelector('[data-testid=map-notice]'));
add('callout', document.querySelector('[role=dialog][aria-label=Location]'));
return out;
"""

# Whether a click at the middle of the element reaches it.
REACHABLE = """
const node = document.querySelector(arguments[0]);
if (!node) return false;
const r = node.getBoundingClientRect();
return node.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
"""

# Every notice on show with its tier, and whether its dismiss button is the
# element a click at its middle reaches.
NOTICE_TIERS = """
return [...document.querySelectorAll('[data-testid=notice]')].map((n) => {
  const b = n.querySelector('button[aria-label="Dismiss notification"]').getBoundingClientRect();
  return {
    text: n.querySelector('.message').textContent,
    tier: ['fault', 'warn', 'plain'].find((t) => n.classList.contains(t)),
    shown: n.getAttribute('aria-hidden') !== 'true',
    reachable: n.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)),
  };
});
"""

# Whether, at the middle of the first element of `selector` and 4 px inside
# each of its corners, the element on top belongs to the setup screens.
UNDER_SETUP = """
const node = document.querySelector(arguments[0]);
const r = node.getBoundingClientRect();
const overlay = document.querySelector('[data-testid=onboarding]');
return [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 4, r.top + 4], [r.right - 4, r.top + 4],
        [r.left + 4, r.bottom - 4], [r.right - 4, r.bottom - 4]]
  .map(([x, y]) => overlay.contains(document.elementFromPoint(x, y)));
"""

RANK = {"fault": 2, "warn": 1, "plain": 0}

# A right-click on the map at a point of the window, as the map hears one.
RIGHT_CLICK = """
const [x, y] = arguments;
const target = document.elementFromPoint(x, y);
const init = { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2, buttons: 2 };
target.dispatchEvent(new MouseEvent('mousedown', init));
target.dispatchEvent(new MouseEvent('mouseup', init));
target.dispatchEvent(new MouseEvent('contextmenu', init));
"""






def go(driver, query):
    """Loads the page again with `query`; the script ends before the load
    begins, so the driver never sees its page go away under it."""
    driver.execute_script("setTimeout(() => location.replace('/' + arguments[0]), 0);", query)
    wait_for(driver, "return location.search === arguments[0] && document.readyState === 'complete';", f"the page at {query}",
         60, (query,))


def click(driver, selector, text=None):
    """Clicks the first element of `selector` (whose text is `text`, when given)."""
    found = driver.execute_script(
        "const [s, t] = arguments;"
        "const node = [...document.querySelectorAll(s)].find((n) => t === null || n.innerText.trim() === t);"
        "if (!node) return false; node.click(); return true;", selector, text)
    assert found, f"nothing to click at {selector} {text or ''}"


def heading(driver, text, timeout=60):
    wait_for(driver, "return [...document.querySelectorAll('[data-testid=tour] h2')].some((h) => h.innerText === arguments[0]);",
         f"the tour card {text!r}", timeout, (text,))


def assert_apart(boxes, names, where):
    present = [n for n in names if n in boxes]
    for i, a in enumerate(present):
        for b in present[i + 1:]:
            p, q = boxes[a], boxes[b]
            apart = p[2] <= q[0] or q[2] <= p[0] or p[3] <= q[1] or q[3] <= p[1]
            assert apart, f"{where}: {a} {p} overlaps {b} {q}"


def notices(boxes):
    return [n for n in boxes if n.startswith("notice")]


def check_notices(driver, where):
    """Every notice on show can be dismissed, and none on show has a lower
    tier than one left out."""
    stack = driver.execute_script(NOTICE_TIERS)
    shown = [n for n in stack if n["shown"]]
    hidden = [n for n in stack if not n["shown"]]
    assert shown, f"{where}: no notice on show: {stack}"
    for n in shown:
        assert n["reachable"], f"{where}: the dismiss of {n['text']!r} is covered"
    if hidden:
        assert max(RANK[n["tier"]] for n in hidden) <= min(RANK[n["tier"]] for n in shown), \
            f"{where}: a lower tier is on show over a higher one: {stack}"
    return stack


def damaged_packs(folder):
    """Two files in the packs folder that no map can be drawn from."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "broken.pmtiles"), "wb") as f:
        f.write(b"not a map pack at all\n")
    with open(os.path.join(folder, "short.pmtiles"), "wb") as f:
        f.write(b"PMTiles\x03" + bytes(40))


def start_sim():
    """The simulated multiplexer with no phone; it serves until its input
    closes."""
    sim = subprocess.Popen(["/usr/bin/python3", SIM, "--config-json", '{"phones": []}'],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = json.loads(sim.stdout.readline())
    assert ready.get("ready"), ready
    return sim, ready["socket"]


def settle(driver):
    """Past the cards' and docks' entry animations."""
    time.sleep(1.0)


def one_size(binary, env, size, shots):
    width, height = size
    tag = f"{width}x{height}"
    with Desktop(1600, 1000) as desk:
        damaged_packs(os.path.join(desk.home, "data", APP_ID, "packs"))
        with desk.session(binary, **env) as driver:
            driver.set_window_size(width, height)
            # Several devices, so that the Device panel offers "Device setup".
            driver.execute_script("localStorage.setItem('tovrelanda.settings', JSON.stringify({deviceMode: 'multiple'}));")
            # Straight to the tour from its "drop" step (no phone here), before
            # the first load reaches the main screen and shows the one-time
            # notice about error reports: this load shows it.
            go(driver, "?tour=drop")
            wait_for_app(driver)
            view = driver.execute_script("return [innerWidth, innerHeight];")
            assert abs(view[0] - width) <= 2 and abs(view[1] - height) <= 2, f"the page is {view}, not {size}"
            wait_for(driver, "return [...document.querySelectorAll('[data-testid=notice]')]"
                         ".some((n) => n.innerText.includes('anonymous error reports'));", "the reports notice")

            # The tour, as a person walks it: a pin marked, Routes, two
            # waypoints, Next.
            heading(driver, "Drop a location")
            driver.execute_script(RIGHT_CLICK, width // 2 - 100, height // 2 - 40)
            heading(driver, "Send it to your iPhone")
            click(driver, "[role=dialog][aria-label=Location] button", "Mark")
            heading(driver, "Plan a route")
            click(driver, "button[data-tour=routes]")
            heading(driver, "Add waypoints")
            settle(driver)
            # The first waypoint beside the free card at the bottom, where the
            # next card, left of the start block and down to the bottom
            # margin, stands unless it moves.
            free, start = driver.execute_script(
                "return ['[data-testid=tour]', '[data-tour=start]'].map((s) => {"
                "  const r = document.querySelector(s).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });")
            first = (max(free[2] + 12, start[0] - 14 - 252 + 12), free[1] + 20)
            assert first[0] < start[0] - 14 - 12, f"{tag}: no room for the first waypoint: {free} {start}"
            driver.execute_script(RIGHT_CLICK, *first)
            time.sleep(0.3)
            driver.execute_script(RIGHT_CLICK, width // 2 - 150, height // 2)
            heading(driver, "Start the route")
            settle(driver)
            driver.save_screenshot(os.path.join(shots, f"tour-waypoint-{tag}.png"))
            boxes = driver.execute_script(FLOATING)
            # The waypoint's drawn spot: 7 px round its point.
            boxes["waypoint"] = [first[0] - 7, first[1] - 7, first[0] + 7, first[1] + 7]
            assert "tour" in boxes, f"{tag}: {boxes}"
            assert_apart(boxes, ["tour", "waypoint", "dock", "callout"], f"{tag} start card")
            click(driver, "[data-testid=tour] button", "Next")
            heading(driver, "Settings")
            count = driver.execute_script("return document.querySelector('[data-testid=tour] .count').innerText;")
            # The last of its steps ("7 of 7" here, where no phone moved it on).
            assert re.fullmatch(r"(\d+) of \1", count), f"the last card counts {count!r}"
            settle(driver)
            driver.save_screenshot(os.path.join(shots, f"tour-last-{tag}.png"))
            boxes = driver.execute_script(FLOATING)
            assert notices(boxes), f"{tag}: the reports notice is not on show: {boxes}"
            assert_apart(boxes, ["tour", "dock", "callout", *notices(boxes)], f"{tag} last card")
            assert driver.execute_script(REACHABLE, "[data-testid=tour] button[data-kind=primary]"), f"{tag}: Done is covered"
            check_notices(driver, f"{tag} last card")

            click(driver, "[data-testid=tour] button", "Done")
            wait_for(driver, "return !document.querySelector('[data-testid=tour]');", "the tour to leave")
            settle(driver)
            driver.save_screenshot(os.path.join(shots, f"routes-notice-{tag}.png"))
            boxes = driver.execute_script(FLOATING)
            assert_apart(boxes, ["dock", "callout", *notices(boxes)], f"{tag} routes panel")
            assert driver.execute_script(REACHABLE, "aside.dock .panel-heading"), f"{tag}: the Routes heading is covered"
            stack = check_notices(driver, f"{tag} routes panel")
            faults = [n for n in stack if n["tier"] == "fault"]
            assert any(n["shown"] and "2 map packs couldn't be read" in n["text"] for n in faults), \
                f"{tag}: the red notice about the map packs is not on show: {stack}"
            assert any("anonymous error reports" in n["text"] for n in stack), f"{tag}: no reports notice: {stack}"

            # The setup screens over the notices: they stay under them.
            click(driver, "button[data-tour=device]")
            wait_for(driver, "return [...document.querySelectorAll('button')].some((b) => b.innerText.trim() === 'Device setup');",
                     "Device setup", 60)
            click(driver, "button", "Device setup")
            wait_for(driver, "return !!document.querySelector('[data-testid=onboarding]');", "the setup screens")
            settle(driver)
            driver.save_screenshot(os.path.join(shots, f"setup-notice-{tag}.png"))
            covered = driver.execute_script(UNDER_SETUP, "[data-testid=notice]")
            assert covered == [True] * 5, f"{tag}: a notice lies over the setup screens: {covered}"
            for name in ("Continue", "Back to the app"):
                reached = driver.execute_script(
                    "const b = [...document.querySelectorAll('[data-testid=onboarding] button')]"
                    "  .find((n) => n.innerText.trim() === arguments[0]);"
                    "const r = b.getBoundingClientRect();"
                    "return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));", name)
                assert reached, f"{tag}: {name} is covered"
            click(driver, "[data-testid=onboarding] button", "Back to the app")
            wait_for(driver, "return !document.querySelector('[data-testid=onboarding]');", "the setup screens to leave")

            # The first step again: its card points at the Device button, in
            # the middle of the window's height, where the map's notice is.
            go(driver, "?tour=connect")
            wait_for_app(driver)
            heading(driver, "Connect your iPhone")
            wait_for(driver, "return !!document.querySelector('[data-testid=map-notice]');", "the map's central notice")
            settle(driver)
            driver.save_screenshot(os.path.join(shots, f"tour-central-{tag}.png"))
            boxes = driver.execute_script(FLOATING)
            assert "tour" in boxes and "central" in boxes, f"{tag}: {boxes}"
            assert_apart(boxes, ["tour", "central", "dock", *notices(boxes)], f"{tag} first card")
            violations = driver.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__ || null;")
            assert violations == [], f"policy violations: {violations}"
    print(f"overlap window test: {tag} clear")


def main():
    in_own_network("overlap window test", "nothing it starts reaches past 127.0.0.1")
    binary = os.path.abspath(sys.argv[1])
    stand_in = start_server(Geocoder)
    url = f"http://127.0.0.1:{stand_in.server_address[1]}"
    env = {
        # Nothing leaves the machine: no remote tiles, no approximate
        # location, and every service the page may call is the stand-in.
        "MORVANE_TILE_ENDPOINT": " ",
        "MORVANE_NEAR_URL": " ",
        "MORVANE_GEOCODER_URL": url,
        "MORVANE_OVERPASS_URL": url,
        "MORVANE_PACK_CATALOGUE": f"{url}/catalogue.json",
        "MORVANE_OVERVIEW_MANIFEST": f"{url}/overview.json",
    }
    shots = tempfile.mkdtemp(prefix="tov-overlap-window-")
    sim, socket = start_sim()
    env["USBMUXD_SOCKET_ADDRESS"] = socket
    try:
        for size in SIZES:
            one_size(binary, env, size, shots)
    finally:
        sim.stdin.close()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        stand_in.shutdown()
        if os.environ.get("KEEP_SHOTS"):
            print(f"overlap window test: screenshots in {shots}")
        else:
            shutil.rmtree(shots, ignore_errors=True)
    print(f"overlap window test: {len(SIZES)} passed, 0 failed")


if __name__ == "__main__":
    main()
