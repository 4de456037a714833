#!/usr/bin/python3
"""The whole program in its real window against simulated phones.

    app_e2e_test.py <tovrelanda binary>

Starts simulated phones (tests/sim behind a multiplexer socket, each phone's
services in a network namespace of its own), a map archive and a generated
road pack in the packs folder, a disk-image folder, stand-ins for the maker's
service and the geocoder on 127.0.0.1, and the program under Xvfb pointed at
them through its environment; then drives the window through WebKitWebDriver
as a person would:

  1. device setup walks from "Plug in" to a ready link (Developer Mode
     checked, the disk image mounted from the local folder, tunnel,
     location service);
  2. a right-click on the map and "Activate" put that point on the phone;
  3. three waypoints make a route along the pack's roads, "Start route"
     plays it at the mode's pace, "Deactivate" releases the phone;
  7. (after 3) the phone unplugged while the route plays leaves a notice
     that stays: its name, that it was disconnected, how far the route got
     and that it keeps the last position; the unplug sends no failure
     report; plugged back, the notice's Connect opens a session again;
  4. a second phone plugged in appears in the device panel within the watch
     period and takes locations with the first; unplugged, its session ends
     and the first keeps its own;
  5. a phone with Developer Mode off stops at the Developer Mode step with
     its words; a phone that stops answering loses its Ready (its session
     counts the failure as Retrying 1 of 3, which its failure report to the
     maker's service names, and walks again) and is ready again once it
     answers;
  6. closing the window with "clear on quit" releases the phone, and the
     program exits with status 0 leaving no process or connection behind.

Each step saves a screenshot in the test's own temporary folder (copied to
TOV_SCREENSHOT_DIR when that is set) and checks what the page shows. The
whole run happens in a network namespace with only loopback when the machine
allows one, so nothing can leave the machine.
"""

import json
import math
from decimal import ROUND_HALF_UP, Decimal
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "ui"))
sys.path.insert(0, HERE)
from webview_driver import Desktop, call, in_own_network  # noqa: E402
from map_window_test import Geocoder, pixels, start_server, wait_for_app  # noqa: E402
from phone_rig import SET, STOP, PhoneRig, PhoneSetup, netns_unavailable, wait_until  # noqa: E402

APP_ID = "app.tovrelanda.Tovrelanda"
TOWN = (50.0, 10.0)  # latitude, longitude of the map archive and the road pack
NAMES = ["Ada's iPhone", "Second iPhone", "Locked-down iPhone"]
M_PER_DEG = 111_195.08
WIDTH, HEIGHT = 1440, 900
# Generous: a loaded machine renders the map in software and runs the
# program under AddressSanitizer.
LONG = 120
# How long a failure of a phone's link waits for a device listing before it
# is reported anyway (the program's default), and a margin for the sender.
UNPLUG_WAIT = 10




def metres(a, b):
    """Equirectangular distance between (lat, lon) pairs; plenty at town scale."""
    x = math.radians(b[1] - a[1]) * math.cos(math.radians((a[0] + b[0]) / 2))
    y = math.radians(b[0] - a[0])
    return math.hypot(x, y) * 6_371_008.8


class Shots:
    """Screenshots of the page, one per step."""

    def __init__(self, folder):
        self.folder = folder
        self.copy_to = os.environ.get("TOV_SCREENSHOT_DIR")
        if self.copy_to:
            os.makedirs(self.copy_to, exist_ok=True)

    def take(self, driver, name):
        # After the page's transitions (a step fading in): a loaded machine
        # may still be running them when the step's words are already there.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and driver.execute_script(
                "return document.getAnimations().some((a) => a.playState === 'running'"
                "  && a.effect && a.effect.getTiming().iterations !== Infinity);"):
            time.sleep(0.05)
        path = os.path.join(self.folder, f"{name}.png")
        driver.save_screenshot(path)
        if self.copy_to:
            shutil.copy(path, os.path.join(self.copy_to, f"{name}.png"))
        return path


# ---- the page ----------------------------------------------------------------------------

RECORDER = """
const done = arguments[0];
window.__E2E__ = {states: []};
window.__TOVRELANDA__.listen('session://state', (r) => window.__E2E__.states.push(r.payload))
  .then(() => done(true), (e) => done(String(e)));
"""


def click(driver, label, scope="document", timeout=LONG):
    """Clicks the enabled button whose text is `label` once there is one."""
    def find():
        return driver.execute_script(
            "const [label, scope] = arguments;"
            "const root = scope === 'document' ? document : document.querySelector(scope);"
            "if (!root) return false;"
            "const b = [...root.querySelectorAll('button')].find((b) => b.innerText.trim() === label"
            "  && !b.disabled && b.offsetParent !== null);"
            "if (!b) return false; b.click(); return true;", label, scope)
    wait_until(f"an enabled button {label!r}", find, timeout)


def text_of(driver, selector):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector)


def surface(driver):
    return driver.execute_script(
        "const r = document.querySelector('[data-surface]'); return r ? r.dataset.surface : null;")


def snapshot(driver):
    status, sessions = call(driver, "session_snapshot")
    assert status == "ok", f"session_snapshot: {sessions}"
    return {s["udid"]: s for s in sessions}


def link_of(driver, udid):
    s = snapshot(driver).get(udid)
    return s["state"]["link"]["link"] if s and s.get("state") else None


def seen_links(driver, udid, since=0):
    """The links the page heard for `udid` in session events after `since`."""
    states = driver.execute_script("return window.__E2E__.states.slice(arguments[0]);", since)
    return [s["state"]["link"] for s in states if s.get("udid") == udid and s.get("state")]


def events_seen(driver):
    return driver.execute_script("return window.__E2E__.states.length;")


def service_requests(service_url):
    """What the stand-in for the maker's service has received, oldest first."""
    with urllib.request.urlopen(f"{service_url}/__requests", timeout=10) as r:
        return json.loads(r.read())


def failures_reported(service_url, since=0):
    """The failures of the phone reports the stand-in received after the
    first `since` requests."""
    out = []
    for r in service_requests(service_url)[since:]:
        try:
            body = json.loads(r["body"])
        except ValueError:
            continue
        if isinstance(body, dict) and body.get("source") == "phone" and body.get("failure"):
            out.append(body["failure"])
    return out


def right_click(driver, dx, dy):
    """A right-click on the map, `dx`, `dy` pixels from its middle, as the
    page's own events. WebKitWebDriver's own right-click (W3C actions: a
    context click, or a mouse pointer's button 2 pressed and released) reaches
    the page as pointerdown, mousedown and contextmenu of button 2, but its
    release as a mouseup of button 0 with `buttons` still 2, then a click of
    button 0, and no pointerup: the map opens its menu at that release, and
    the main button's click that follows closes it again; the page also
    still counts the right button held at the next press. Ending the actions
    instead of the release sends no release at all."""
    canvas = driver.find_element("css selector", "[data-testid=map] canvas")
    driver.execute_script(
        "const [c, dx, dy] = arguments; const r = c.getBoundingClientRect();"
        "const at = {clientX: r.left + r.width / 2 + dx, clientY: r.top + r.height / 2 + dy, bubbles: true,"
        "  cancelable: true, button: 2, buttons: 2};"
        "c.dispatchEvent(new PointerEvent('pointerdown', at));"
        "c.dispatchEvent(new MouseEvent('mousedown', at));"
        "c.dispatchEvent(new MouseEvent('contextmenu', at));"
        "c.dispatchEvent(new PointerEvent('pointerup', {...at, buttons: 0}));"
        "c.dispatchEvent(new MouseEvent('mouseup', {...at, buttons: 0}));", canvas, dx, dy)


def map_changed(before, after, box):
    """Pixels inside `box` that differ between two screenshots."""
    _, _, a = pixels(before)
    _, _, b = pixels(after)
    left, top, right, bottom = box
    changed = 0
    for y in range(top, bottom, 2):
        for x in range(left, right, 2):
            pa, pb = a(x, y), b(x, y)
            if max(abs(pa[i] - pb[i]) for i in range(3)) > 40:
                changed += 1
    return changed


# ---- the steps ---------------------------------------------------------------------------

def step_onboarding(driver, rig, shots):
    """Device setup from its first screen to a ready link."""
    udid = rig.udid(0)
    click(driver, "Device", "nav[aria-label='Location tools']")
    click(driver, "Multiple devices", "[data-testid=device-panel]")
    wait_until("the phone in the device panel", lambda: NAMES[0] in (text_of(driver, "[data-testid=device-panel]") or ""),
               LONG)
    click(driver, "Device setup", "[data-testid=device-panel]")
    wait_until("the onboarding overlay", lambda: surface(driver) == "onboarding", 30)
    assert "get started" in text_of(driver, "[data-testid=onboarding]")
    click(driver, "Continue", "[data-testid=onboarding]")
    wait_until("the plug step", lambda: "Plug in your iPhone" in text_of(driver, "[data-testid=onboarding]"), 30)
    click(driver, "Continue", "[data-testid=onboarding]")
    wait_until("the phone on the waiting step", lambda: NAMES[0] in text_of(driver, "[data-testid=onboarding] h1"), LONG)
    shots.take(driver, "1-onboarding-phone")
    click(driver, "Connect", "[data-testid=onboarding]")

    def left_or_failed():
        failure = text_of(driver, "[data-testid=connect-failure]")
        assert not failure, f"the connection failed in onboarding: {failure}"
        return surface(driver) == "app"
    wait_until("a ready link that ends the onboarding", left_or_failed, LONG, period=0.25)
    assert link_of(driver, udid) == "ready"
    # The walk went through every stage: Developer Mode asked, the image
    # uploaded and mounted from the local folder, the tunnel and the hub.
    log = [json.loads(line) for line in open(rig.requests_log, encoding="utf-8")]
    services = {r.get("body", {}).get("Service") for r in log if r.get("request") == "StartService"}
    for service in ("com.apple.amfi.lockdown", "com.apple.mobile.mobile_image_mounter",
                    "com.apple.internal.devicecompute.CoreDeviceProxy", "com.apple.mobile.heartbeat"):
        assert service in services, f"{service} was never started: {sorted(s for s in services if s)}"
    mounted = [r for r in log if r.get("event") == "mounted"]
    assert mounted, "the disk image was never mounted"
    shots.take(driver, "1-ready")
    print("app e2e: 1 onboarding reached a ready link")


def step_activate(driver, rig, shots):
    udid = rig.udid(0)
    click(driver, "Quick Location", "nav[aria-label='Location tools']")
    before = len(rig.hub_calls(SET))
    right_click(driver, 60, -40)
    click(driver, "Activate", timeout=30)
    calls = wait_until("the hub's record of the point", lambda: rig.hub_calls(SET)[before:], 30)
    at = (calls[-1]["latitude"], calls[-1]["longitude"])
    live = wait_until("the page's live point",
                      lambda: (snapshot(driver)[udid]["state"]["live"] or {}).get("coordinate"), 30)
    assert abs(live["latitude"] - at[0]) < 1e-9 and abs(live["longitude"] - at[1]) < 1e-9, (live, at)
    assert metres(at, TOWN) < 5000, f"the point {at} is not in the town shown"
    pins = driver.execute_script("return document.querySelectorAll('.maplibregl-marker').length;")
    assert pins >= 1, "no pin on the map"
    chip = wait_until("the Live chip", lambda: text_of(driver, "[data-testid=link-chip]"), 30)
    assert chip == "Live", chip
    shots.take(driver, "2-activated")
    print(f"app e2e: 2 activate put {at[0]:.6f}, {at[1]:.6f} on the phone")


def step_route(driver, rig, shots, workdir):
    udid = rig.udid(0)
    click(driver, "Routes", "nav[aria-label='Location tools']")
    click(driver, "Walk")
    time.sleep(0.5)  # the dock's slide, so the first screenshot shows the panel settled
    bare = os.path.join(workdir, "route-bare.png")
    driver.save_screenshot(bare)
    for dx, dy in ((-220, 120), (0, -90), (220, 110)):
        right_click(driver, dx, dy)
        time.sleep(0.3)

    def planned():
        label = driver.execute_script(
            "const b = [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Start route');"
            "return b && !b.disabled;")
        distance = text_of(driver, "[data-testid=route-distance]")
        return label and distance and distance != "Not yet"
    wait_until("a planned route", planned, LONG)
    note = text_of(driver, "[data-testid=route-note]") or ""
    assert "straight" not in note.lower(), f"the route left the roads: {note}"
    waypoints = driver.execute_script(
        "return document.querySelectorAll('[data-testid=waypoints] li, [data-testid=waypoints] > *').length;")
    assert waypoints >= 3, f"{waypoints} waypoints listed"
    time.sleep(1)  # the route line's fade-in
    drawn = shots.take(driver, "3-route")
    changed = map_changed(bare, drawn, (WIDTH // 2 - 260, HEIGHT // 2 - 120, WIDTH // 2 + 260, HEIGHT // 2 + 140))
    assert changed > 150, f"no route line drawn ({changed} pixels changed)"

    before = len(rig.hub_calls(SET))
    click(driver, "Start route")
    pushes = wait_until("eight positions along the route", lambda: len(rig.hub_calls(SET)) - before >= 8 and
                        rig.hub_calls(SET)[before:], LONG, period=0.25)
    live = snapshot(driver)[udid]["state"]["live"]
    assert live["source"] == "route", live
    points = [(p["latitude"], p["longitude"]) for p in pushes]
    # Every position lies on a road of the pack: the program's own snapper
    # finds it within a couple of metres.
    for p in points:
        status, snap = call(driver, "snap_waypoint", {"coordinate": {"latitude": p[0], "longitude": p[1]},
                                                      "mode": live["mode"], "within": 50})
        assert status == "ok" and snap, f"no road near {p}: {snap}"
        q = (snap["coordinate"]["latitude"], snap["coordinate"]["longitude"])
        assert metres(p, q) < 3, f"position {p} is {metres(p, q):.1f} m off the road"
    # The pace of the mode: positions a tick apart, at the plan's speed.
    steps = [metres(a, b) for a, b in zip(points, points[1:])]
    status, config = call(driver, "config_get")
    tick = config["tick_ms"] / 1000
    planned_speed = live["length_m"] / max(live["elapsed_secs"] + live["remaining_secs"], 1e-6)
    # Past the first few steps, where the walk gathers pace.
    pace = sorted(steps[-4:])[2] / tick
    default = {"walking": 1.4, "cycling": 4.7, "driving": 13.4}[live["mode"]]
    print(f"app e2e: route {live['mode']} {live['length_m']:.0f} m, pace {pace:.2f} m/s, "
          f"plan {planned_speed:.2f} m/s, mode default {default}")
    assert 0.5 * planned_speed < pace < 1.6 * planned_speed, (pace, planned_speed, steps)
    assert 0.5 * default < planned_speed < 1.6 * default, (planned_speed, default)
    assert len({(round(a, 7), round(b, 7)) for a, b in points}) >= 4, f"the positions do not move: {points}"
    shots.take(driver, "3-playing")

    click(driver, "Deactivate")
    wait_until("the hub's stop", lambda: rig.hub_messages()[-1]["selector"] == STOP, 30)
    wait_until("the page idle", lambda: snapshot(driver)[udid]["state"]["live"]["source"] == "idle", 30)
    print(f"app e2e: 3 route played {len(points)} positions on roads, then released")


def fixed(value, digits):
    """The page's fixed-point text: the number's shortest decimal, rounded at
    the last shown digit with ties away from zero."""
    return str(Decimal(repr(value)).quantize(Decimal(1).scaleb(-digits), rounding=ROUND_HALF_UP))


def metric_words(m):
    return f"{fixed(m, 0)} m" if m < 1000 else f"{fixed(m / 1000, 2)} km"


def notice_naming(driver, name):
    """The shown notice whose message names `name`: its words and whether
    it offers Connect."""
    return driver.execute_script(
        "const n = [...document.querySelectorAll('[data-testid=notice]')].find((e) =>"
        "  !e.classList.contains('hidden') && (e.querySelector('.message')?.innerText ?? '').includes(arguments[0]));"
        "if (!n) return null;"
        "return {message: n.querySelector('.message').innerText, hint: n.querySelector('.hint')?.innerText ?? '',"
        "  connect: [...n.querySelectorAll('button')].some((b) => b.innerText.trim() === 'Connect' && !b.disabled)};",
        name)


def step_unplugged_route(driver, rig, shots, service_url):
    """The cable pulled while a route plays, then plugged back."""
    udid = rig.udid(0)
    click(driver, "Routes", "nav[aria-label='Location tools']")
    before = len(rig.hub_calls(SET))
    click(driver, "Start route")
    wait_until("six positions along the route", lambda: len(rig.hub_calls(SET)) - before >= 6, LONG, period=0.25)
    reports_before = len(service_requests(service_url))
    since = events_seen(driver)
    epoch = snapshot(driver)[udid]["epoch"]
    assert rig.command({"cmd": "detach", "device_id": 1})["ok"]
    unplugged = time.monotonic()
    messages_at_unplug = len(rig.hub_messages())
    wait_until("the unplugged phone's session to end", lambda: udid not in snapshot(driver), LONG)
    notice = wait_until("the notice of the unplugged phone", lambda: notice_naming(driver, NAMES[0]), 30)
    # How far the route got: the last state the page heard of the session,
    # in the page's own words.
    states = driver.execute_script("return window.__E2E__.states.slice(arguments[0]);", since)
    last = [s["state"] for s in states if s.get("udid") == udid and s.get("state")][-1]
    route = last["live"]
    assert route["source"] == "route", last
    share = fixed(min(1, max(0, route["fix"]["progress"])) * 100, 0)
    got = f"{metric_words(route['fix']['distance_travelled_m'])} of {metric_words(route['length_m'])} ({share}%)"
    assert notice["message"] == f"{NAMES[0]} was disconnected.", notice
    assert notice["hint"] == (f"The route stopped after {got}. The iPhone keeps its last simulated position until "
                              "it is reconnected and reset or deactivated."), notice
    assert not notice["connect"], "Connect offered for a phone that is not listed"
    shots.take(driver, "7-unplugged")

    # No failure report for the unplug: wait out the longest a link failure
    # is held for a listing, and the sender's first pass.
    time.sleep(max(0.0, UNPLUG_WAIT + 3 - (time.monotonic() - unplugged)))
    reported = failures_reported(service_url, reports_before)
    assert reported == [], f"the unplug went out as failure reports: {reported}"
    # The notice stays past the 7 s of a passing one.
    assert notice_naming(driver, NAMES[0]), "the notice went by itself"

    # Plugged back: the list shows the phone and the notice offers Connect,
    # which opens a new session as the panel's Connect does.
    assert rig.command({"cmd": "attach", "device_id": 1})["ok"]
    wait_until("Connect in the notice", lambda: (notice_naming(driver, NAMES[0]) or {}).get("connect"), LONG)
    shots.take(driver, "7-plugged-back")
    assert driver.execute_script(
        "const n = [...document.querySelectorAll('[data-testid=notice]')].find((e) =>"
        "  (e.querySelector('.message')?.innerText ?? '').includes(arguments[0]));"
        "const b = n && [...n.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Connect');"
        "if (!b) return false; b.click(); return true;", NAMES[0])
    wait_until("a new session ready", lambda: (snapshot(driver).get(udid) or {}).get("epoch", 0) > epoch
               and link_of(driver, udid) == "ready", LONG, period=0.25)
    wait_until("the notice to go", lambda: notice_naming(driver, NAMES[0]) is None, 30)
    # Nothing released the phone meanwhile: it kept the route's last position.
    selectors = [m["selector"] for m in rig.hub_messages()[messages_at_unplug:]]
    assert STOP not in selectors, selectors
    print(f"app e2e: 7 unplugged after {got}: a notice, no report; plugged back and connected from the notice")


def step_second_phone(driver, rig, shots):
    a, b = rig.udid(0), rig.udid(1)
    click(driver, "Device", "nav[aria-label='Location tools']")
    plugged = time.monotonic()
    assert rig.command({"cmd": "attach", "device_id": 2})["ok"]
    wait_until("the second phone's row", lambda: NAMES[1] in (text_of(driver, "[data-testid=device-panel]") or ""),
               LONG)
    appeared = time.monotonic() - plugged
    print(f"app e2e: the second phone appeared after {appeared:.1f} s")
    # The watch lists every 2 s; the rest is the page drawing on a machine
    # that may be loaded.
    assert appeared < 20, f"the second phone took {appeared:.1f} s to appear"
    click(driver, "Connect all", "[data-testid=device-panel]")
    wait_until("both phones ready", lambda: link_of(driver, b) == "ready" and link_of(driver, a) == "ready", LONG)
    def rows():
        return driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=device-panel] button.phone')].map((r) => r.innerText);")
    wait_until("two rows, both Ready", lambda: len(rows()) == 2 and all("Ready" in r for r in rows()), 30)
    shots.take(driver, "4-two-phones")

    # Both take the next location.
    counts = (len(rig.hub_calls(SET, 0)), len(rig.hub_calls(SET, 1)))
    status, answer = call(driver, "set_location", {"at": {"latitude": TOWN[0] + 0.001, "longitude": TOWN[1]}})
    assert status == "ok", answer
    wait_until("both hubs' records", lambda: len(rig.hub_calls(SET, 0)) > counts[0] and
               len(rig.hub_calls(SET, 1)) > counts[1], 30)

    # Unplugged: its session ends, the first phone's does not.
    first_epoch = snapshot(driver)[a]["epoch"]
    assert rig.command({"cmd": "detach", "device_id": 2})["ok"]
    wait_until("the second phone's session to end", lambda: b not in snapshot(driver), LONG)
    wait_until("its row to go", lambda: NAMES[1] not in (text_of(driver, "[data-testid=device-panel]") or ""), LONG)
    first = snapshot(driver)[a]
    assert first["epoch"] == first_epoch and first["state"]["link"]["link"] == "ready", first
    assert first["state"]["live"]["source"] == "quick", first
    assert rig.hub_messages(0)[-1]["selector"] == SET, "the first phone was released"
    count = len(rig.hub_calls(SET, 0))
    status, answer = call(driver, "set_location", {"at": {"latitude": TOWN[0] - 0.001, "longitude": TOWN[1]}})
    assert status == "ok", answer
    wait_until("the first phone's next record", lambda: len(rig.hub_calls(SET, 0)) > count, 30)
    shots.take(driver, "4-unplugged")
    print("app e2e: 4 a second phone joined, took locations, and left without disturbing the first")


def step_faults(driver, rig, shots, service_url):
    a, c = rig.udid(0), rig.udid(2)
    assert rig.command({"cmd": "attach", "device_id": 3})["ok"]
    wait_until("the third phone's row", lambda: NAMES[2] in (text_of(driver, "[data-testid=device-panel]") or ""),
               LONG)
    # Device setup for that phone: select its row first.
    driver.execute_script(
        "[...document.querySelectorAll('[data-testid=device-panel] button.phone')]"
        ".find((r) => r.innerText.includes(arguments[0])).click();", NAMES[2])
    click(driver, "Device setup", "[data-testid=device-panel]")
    wait_until("the onboarding overlay", lambda: surface(driver) == "onboarding", 30)
    click(driver, "Continue", "[data-testid=onboarding]")
    click(driver, "Continue", "[data-testid=onboarding]")
    wait_until("the third phone on the waiting step", lambda: NAMES[2] in text_of(driver, "[data-testid=onboarding] h1"),
               LONG)
    click(driver, "Connect", "[data-testid=onboarding]")
    failure = wait_until("the Developer Mode failure", lambda: text_of(driver, "[data-testid=connect-failure]"), LONG)
    assert "Developer Mode" in failure, failure
    click(driver, "Continue", "[data-testid=onboarding]")
    wait_until("the Developer Mode step", lambda: driver.execute_script(
        "return document.querySelector('[data-testid=onboarding]').dataset.step;") == "devmode_walkthrough", 30)
    words = text_of(driver, "[data-testid=onboarding]")
    assert "enable Developer Mode" in words, words
    shots.take(driver, "5-developer-mode")
    click(driver, "Back to the app", "[data-testid=onboarding]")
    wait_until("the app surface", lambda: surface(driver) == "app", 30)
    assert c not in snapshot(driver) or link_of(driver, c) != "ready"
    assert rig.command({"cmd": "detach", "device_id": 3})["ok"]
    wait_until("the third phone's row to go", lambda: NAMES[2] not in (text_of(driver, "[data-testid=device-panel]")
                                                                          or ""), LONG)

    # The first phone stops answering: its keep-alives stop, the session
    # counts the failure (Retrying, attempt 1 of 3) and walks again at once;
    # the phone answers again before that walk gives up, and the same session
    # is ready once more. The new walk's first stage replaces Retrying as soon
    # as it is published, and the page hears only the latest state, so what
    # it shows is the link leaving Ready for Connecting, its checklist on
    # the stage the walk waits at. That the failure was counted as Retrying
    # shows in the session's failure report.
    assert link_of(driver, a) == "ready"
    reports_before = len(service_requests(service_url))
    epoch = snapshot(driver)[a]["epoch"]
    since = events_seen(driver)
    rig.pause()
    try:
        wait_until("the link to leave Ready", lambda: any(l["link"] in ("retrying", "connecting")
                                                          for l in seen_links(driver, a, since)), LONG, period=0.1)
        chip = wait_until("the status chip", lambda: text_of(driver, "[data-testid=link-chip]"), 10)
        assert chip.startswith(("Retrying", "Connecting")), chip
        shots.take(driver, "5-retrying")
    finally:
        rig.resume()
    wait_until("the link ready again", lambda: link_of(driver, a) == "ready", LONG, period=0.25)
    links = seen_links(driver, a, since)
    assert not any(l["link"] == "fault" for l in links), links
    assert snapshot(driver)[a]["epoch"] == epoch, "the session was replaced instead of recovering"
    counted = wait_until("the report of the counted failure", lambda: [
        f for f in failures_reported(service_url, reports_before) if f["phase"] == "drive"], 60, period=0.25)
    assert counted[0]["tier"] == "retrying" and counted[0]["kind"] == "tunnel_failed", counted
    print(f"app e2e: the silent phone's link went {' > '.join(dict.fromkeys(l['link'] for l in links))}")
    shots.take(driver, "5-recovered")
    print("app e2e: 5 Developer Mode off stopped at its step; a silent phone retried and recovered")


def step_quit(driver, rig, shots, status_file):
    a = rig.udid(0)
    status, config = call(driver, "config_get")
    assert status == "ok" and config["clear_on_quit"] is True, config
    click(driver, "Quick Location", "nav[aria-label='Location tools']")
    before = len(rig.hub_calls(SET))
    right_click(driver, -80, 60)
    click(driver, "Activate", timeout=30)
    wait_until("the hub's record", lambda: len(rig.hub_calls(SET)) > before, 30)
    assert link_of(driver, a) == "ready"
    shots.take(driver, "6-before-quit")
    driver.close()
    code = wait_until("the program's exit", lambda: os.path.exists(status_file) and open(status_file).read().strip(),
                      60, period=0.2)
    assert code == "0", f"the program exited with status {code}"
    assert rig.hub_messages()[-1]["selector"] == STOP, "quitting left the phone's location set"
    print("app e2e: 6 quit released the phone and exited with status 0")


def leftovers(rig, program_pids):
    """Processes of the program still running, and multiplexer connections
    it left open."""
    alive = [p for p in program_pids if os.path.exists(f"/proc/{p}")]
    log = [json.loads(line) for line in open(rig.requests_log, encoding="utf-8")]
    opened = {r["conn"] for r in log if r.get("channel") == "mux" and r.get("event") == "request"}
    closed = {r["conn"] for r in log if r.get("channel") == "mux" and r.get("event") == "closed"}
    return alive, sorted(opened - closed)


def main():
    if why := netns_unavailable():
        print(f"app e2e: skipped: {why}")
        return 77
    in_own_network("app e2e", "relying on the page's policy")
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tov-app-e2e-test-")
    shots = Shots(work)
    geocoder = start_server(Geocoder)
    geocoder_url = f"http://127.0.0.1:{geocoder.server_address[1]}"
    service = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests", "support", "service_stand_in.py")],
                               stdout=subprocess.PIPE, text=True)
    try:
        service_url = f"http://127.0.0.1:{service.stdout.readline().strip()}"
        ddi = os.path.join(work, "ddi")
        digests = json.loads(subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "support", "make_ddi.py"),
                                             json.dumps({"dir": ddi})], check=True, capture_output=True,
                                            text=True).stdout)
        mounter = {"manifest": {"$hex": "5151"}, "image_sha384": digests["Image.dmg"]}
        phones = [PhoneSetup(name=NAMES[0], discoveries_without_hub=1, mounter=mounter),
                  PhoneSetup(name=NAMES[1], listed=False),
                  PhoneSetup(name=NAMES[2], listed=False, developer_mode="off")]
        # The program's exit status, through a wrapper WebKitWebDriver starts.
        status_file = os.path.join(work, "status")
        pid_file = os.path.join(work, "pid")
        wrapper = os.path.join(work, "tovrelanda")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{binary}" "$@" &\nchild=$!\necho $child > "{pid_file}"\n'
                    f'wait $child\necho $? > "{status_file}"\n')
        os.chmod(wrapper, 0o755)
        with PhoneRig(phones) as rig, Desktop(WIDTH, HEIGHT) as desk:
            packs = os.path.join(desk.home, "data", APP_ID, "packs")
            os.makedirs(packs)
            subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "ui", "make_town_pmtiles.py"),
                            os.path.join(packs, "testville.pmtiles")], check=True)
            subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "roadpack", "gen_network.py"),
                            "--edges", "3000", "--seed", "3", "--lat", str(TOWN[0]), "--lon", str(TOWN[1]),
                            os.path.join(packs, "testville.mgraph")], check=True, stdout=subprocess.DEVNULL)
            env = {
                "USBMUXD_SOCKET_ADDRESS": rig.socket,
                # The image comes from a folder: the signed index's address
                # and the key it is checked with are fixed in the build, so an
                # index served here could be trusted only by weakening that
                # check. The signed download has its own tests (an https
                # server on 127.0.0.1, an index signed with minisign).
                "TOVRELANDA_DDI": ddi,
                "MORVANE_TILE_ENDPOINT": " ",
                "MORVANE_NEAR_URL": " ",
                "MORVANE_PACK_CATALOGUE": " ",
                "MORVANE_GEOCODER_URL": geocoder_url,
                "MORVANE_OVERPASS_URL": geocoder_url,
                "MORVANE_OVERVIEW_MANIFEST": f"{geocoder_url}/overview.json",
                "MORVANE_SERVICE_URL": service_url,
            }
            if os.environ.get("TOV_APP_E2E_LOG"):  # with TOV_WINDOW_VERBOSE: the program's log filter
                env["MORVANE_LOG"] = os.environ["TOV_APP_E2E_LOG"]
            started = time.monotonic()
            with desk.session(wrapper, timeout=LONG, **env) as driver:
                # A start the driver gave up on and tried again leaves no
                # status that could be taken for this program's.
                if os.path.exists(status_file):
                    os.remove(status_file)
                driver.set_window_size(WIDTH, HEIGHT)
                wait_for_app(driver)
                print(f"app e2e: map usable after {time.monotonic() - started:.1f} s")
                assert driver.execute_async_script(RECORDER) is True
                click(driver, "Skip tour", timeout=30)
                try:
                    # TOV_APP_E2E_STEPS (for instance "15") runs only some
                    # steps while one is being mended; the first always runs.
                    steps = os.environ.get("TOV_APP_E2E_STEPS", "1234567")
                    step_onboarding(driver, rig, shots)
                    if "2" in steps:
                        step_activate(driver, rig, shots)
                    if "3" in steps:
                        step_route(driver, rig, shots, work)
                    if "7" in steps:
                        step_unplugged_route(driver, rig, shots, service_url)
                    if "4" in steps:
                        step_second_phone(driver, rig, shots)
                    if "5" in steps:
                        step_faults(driver, rig, shots, service_url)
                except BaseException:
                    # What the window showed when a step failed.
                    shots.take(driver, "failure")
                    print(f"app e2e: the window at the failure: {os.path.join(work, 'failure.png')}")
                    raise
                step_quit(driver, rig, shots, status_file)
            program = [int(open(pid_file).read())] if os.path.exists(pid_file) else []
            alive, open_conns = leftovers(rig, program)
            assert not alive, f"the program is still running: {alive}"
            # The program is gone, so the kernel has closed its sockets; the
            # simulated multiplexer records each close when its reader sees
            # the end, which a busy machine may delay a little.
            deadline = time.monotonic() + 10
            while open_conns and time.monotonic() < deadline:
                time.sleep(0.1)
                _, open_conns = leftovers(rig, [])
            assert not open_conns, f"multiplexer connections left open: {open_conns}"
            # Nothing reaches the phones' namespaces once the program is gone.
            def sizes():
                return [os.path.getsize(far.record) if os.path.exists(far.record) else 0 for far in rig.far]
            size = sizes()
            time.sleep(1.5)
            assert size == sizes(), "traffic after the program ended"
        print(f"app e2e: screenshots in {work}" if os.environ.get("KEEP_SHOTS") else "app e2e: done")
        print("app e2e: 1 passed, 0 failed")
        return 0
    finally:
        service.kill()
        service.wait()
        geocoder.shutdown()
        if not os.environ.get("KEEP_SHOTS"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
