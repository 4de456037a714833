#!/usr/bin/python3
"""Damaged packs and a missing map server, as the real window shows them.

    damaged_files_window_test.py <tovrelanda binary>

Under Xvfb, through WebKitWebDriver, with stand-ins on 127.0.0.1 for every
outside address (and, where the machine allows, in a network namespace of
its own with only loopback):

  1. a packs folder with the town's map archive, the same archive cut to half
     its length, a file of random bytes named like an archive, and the town's
     road pack cut short: the map draws the town; the two damaged archives
     are left out of the map source and named, with their reasons, in a
     notice, and nothing covers the middle of the map; a route over the town
     says the road pack file is damaged and why, not that no pack covers the
     area;
  2. the window reopened with a saved view over another continent comes back
     over the town's archive, not over a place without data;
  3. with no archive and a map server that does not answer: the middle of
     the map tells where packs go (the folder's real path) and its button
     opens that folder with the desktop's handler for folders (a stand-in
     that records what it was given); the unreachable server is a notice
     that says so.

Screenshots stay in the test's temporary folder (copied to TOV_SCREENSHOT_DIR
when that is set).
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "ui"))
sys.path.insert(0, HERE)
from webview_driver import Desktop, call, in_own_network, wait_for  # noqa: E402
from map_window_test import Geocoder, start_server, wait_for_app  # noqa: E402
from app_e2e_test import Shots, right_click  # noqa: E402
import make_town_pmtiles as town  # noqa: E402

APP_ID = "app.tovrelanda.Tovrelanda"
LAT, LON = town.TOWN[1], town.TOWN[0]
WIDTH, HEIGHT = 1440, 900
LONG = 120




class RecordingGeocoder(Geocoder):
    """The geocoder stand-in, keeping the points of reverse lookups."""

    reversed_at = []

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path.endswith("/reverse"):
            q = urllib.parse.parse_qs(url.query)
            RecordingGeocoder.reversed_at.append((float(q["lat"][0]), float(q["lon"][0])))
        super().do_GET()




NOTICES = "return [...document.querySelectorAll('[data-testid=notice]')].map((n) => n.innerText).join('\\n---\\n');"
CENTRE = "const c = document.querySelector('[data-testid=map-notice]'); return c ? c.innerText : '';"


def skip_tour(driver):
    driver.execute_script("[...document.querySelectorAll('[data-testid=tour] button')]"
                          ".find((b) => b.innerText.trim() === 'Skip tour')?.click();")


def write_packs(packs, work):
    """The good archive, the damaged ones and the cut road pack."""
    good = os.path.join(work, "testville.pmtiles")
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "ui", "make_town_pmtiles.py"), good], check=True)
    shutil.copy(good, os.path.join(packs, "testville.pmtiles"))
    data = open(good, "rb").read()
    with open(os.path.join(packs, "half.pmtiles"), "wb") as f:
        f.write(data[:len(data) // 2])
    with open(os.path.join(packs, "noise.pmtiles"), "wb") as f:
        f.write(random.Random(7).randbytes(64 * 1024))
    road = os.path.join(work, "testville.mgraph")
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "roadpack", "gen_network.py"), "--edges", "2000",
                    "--seed", "3", "--lat", str(LAT), "--lon", str(LON), road], check=True, stdout=subprocess.DEVNULL)
    road_bytes = open(road, "rb").read()
    # Cut inside the body: the header still reads, the pack does not load.
    with open(os.path.join(packs, "testville.mgraph"), "wb") as f:
        f.write(road_bytes[:len(road_bytes) - 4096])


def folder_handler(desk):
    """The desktop's default handler for folders: a stand-in that writes the
    address it was started with to a file. Returns that file's path."""
    record = os.path.join(desk.home, "opened-folder.txt")
    script = os.path.join(desk.home, "files-stand-in.py")
    with open(script, "w") as f:
        f.write(f"import sys\nopen({record!r}, 'a').write(' '.join(sys.argv[1:]) + '\\n')\n")
    apps = os.path.join(desk.home, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "tov-files-stand-in.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Files stand-in\n"
                f"Exec=/usr/bin/python3 {script} %u\nMimeType=inode/directory;\nNoDisplay=true\n")
    config = os.path.join(desk.home, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ninode/directory=tov-files-stand-in.desktop\n")
    return record


def step_damaged(driver, packs, shots):
    status, source = call(driver, "map_source")
    assert status == "ok", source
    assert [p["name"] for p in source["packs"]] == ["testville"], f"damaged archives were listed: {source['packs']}"
    degraded = source["degraded"] or {}
    assert degraded.get("kind") == "map_pack_unreadable", degraded
    for words in ("half.pmtiles (the archive's header is damaged", "noise.pmtiles (not a pmtiles archive)"):
        assert words in degraded["message"], degraded["message"]
    shown = wait_for(driver, f"const t = (() => {{ {NOTICES} }})(); return t.includes('half.pmtiles') ? t : null;",
                     "no notice names the damaged archives")
    assert "noise.pmtiles" in shown, shown
    assert driver.execute_script(CENTRE) == "", f"something covers the map: {driver.execute_script(CENTRE)}"
    shots.take(driver, "1-damaged-archives")

    # A route over the town: the road pack is named with its own error.
    status, plan = call(driver, "plan_route", {"waypoints": [{"latitude": LAT, "longitude": LON},
                                                             {"latitude": LAT + 0.004, "longitude": LON + 0.004}],
                                               "mode": "walking"})
    assert status == "ok", plan
    assert [d["file"] for d in plan["damaged_packs"]] == ["testville.mgraph"], plan["damaged_packs"]
    assert plan["damaged_packs"][0]["reason"]["kind"] == "pack_truncated", plan["damaged_packs"]
    driver.find_element("css selector", "button[data-tour=routes]").click()
    right_click(driver, -60, -40)
    time.sleep(0.3)
    right_click(driver, 80, 50)
    note = wait_for(driver, "const n = document.querySelector('[data-testid=route-note]')?.innerText ?? '';"
                            "return n.includes('mgraph') ? n : null;", "the routes panel never named the road pack")
    assert note == "Road pack testville.mgraph (pack is truncated) is damaged, so the route plays as straight lines.", note
    shots.take(driver, "1-damaged-road-pack")
    driver.find_element("css selector", "button[data-tour=quick]").click()


def step_reopened_elsewhere(driver, shots):
    """A saved view over Tokyo and a pack over the town: the window comes
    back over the town."""
    driver.execute_script("localStorage.setItem('tovrelanda.camera', JSON.stringify({center: [139.7, 35.68], zoom: 12}));")
    driver.refresh()
    wait_for_app(driver)
    skip_tour(driver)
    RecordingGeocoder.reversed_at.clear()
    right_click(driver, 0, 0)
    wait_for(driver, "return !!document.querySelector('[role=dialog]');", "no callout at the middle of the map")
    deadline = time.monotonic() + 30
    while not RecordingGeocoder.reversed_at and time.monotonic() < deadline:
        time.sleep(0.1)
    assert RecordingGeocoder.reversed_at, "the callout asked for no place name"
    lat, lon = RecordingGeocoder.reversed_at[-1]
    shots.take(driver, "2-reopened")
    assert abs(lat - LAT) < town.SPAN and abs(lon - LON) < town.SPAN, \
        f"the reopened window shows {lat:.3f}, {lon:.3f}, not the town at {LAT}, {LON}"


def step_empty(desk, binary, env, packs, record, shots):
    with desk.session(binary, timeout=LONG, **env) as driver:
        driver.set_window_size(WIDTH, HEIGHT)
        wait_for_app(driver)
        skip_tour(driver)
        centre = wait_for(driver, f"const t = (() => {{ {CENTRE} }})(); return t.includes('No map data') ? t : null;",
                          "the middle of an empty map has no guidance")
        assert packs in centre, f"the packs folder's path is not shown: {centre}"
        notices = wait_for(driver, f"const t = (() => {{ {NOTICES} }})(); return t.includes('reached') ? t : null;",
                           "no notice says the map server was not reached")
        assert "The online map at 127.0.0.1:1 couldn't be reached." in notices, notices
        shots.take(driver, "3-empty")
        driver.execute_script("[...document.querySelectorAll('[data-testid=map-notice] button')]"
                              ".find((b) => b.innerText.trim() === 'Open packs folder').click();")
        deadline = time.monotonic() + 30
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert os.path.exists(record), "the desktop's folder handler was never started"
        # The desktop hands a handler of local folders the path or the
        # address (its choice for "%u"); either must be the packs folder.
        opened = [urllib.parse.unquote(a.removeprefix("file://")) for a in open(record).read().split()]
        assert opened == [os.path.realpath(packs)], f"the handler got {opened}, not {packs}"
        assert driver.execute_script(f"return (() => {{ {NOTICES} }})().includes(\"couldn't be opened\")") is False, \
            "opening the folder reported a failure"


def main():
    in_own_network("damaged files window test", "every address points at 127.0.0.1")
    binary = os.path.abspath(sys.argv[1])
    geocoder = start_server(RecordingGeocoder)
    stand_in = f"http://127.0.0.1:{geocoder.server_address[1]}"
    work = tempfile.mkdtemp(prefix="tov-damaged-window-")
    shots = Shots(work)
    try:
        with Desktop(WIDTH, HEIGHT) as desk:
            packs = os.path.join(desk.home, "data", APP_ID, "packs")
            os.makedirs(packs)
            write_packs(packs, work)
            record = folder_handler(desk)
            env = {
                "MORVANE_TILE_ENDPOINT": " ",
                "MORVANE_NEAR_URL": " ",
                "MORVANE_PACK_CATALOGUE": " ",
                "MORVANE_GEOCODER_URL": stand_in,
                "MORVANE_OVERPASS_URL": stand_in,
                "MORVANE_OVERVIEW_MANIFEST": f"{stand_in}/overview.json",
                "MORVANE_SERVICE_URL": stand_in,
            }
            with desk.session(binary, timeout=LONG, **env) as driver:
                driver.set_window_size(WIDTH, HEIGHT)
                wait_for_app(driver)
                skip_tour(driver)
                step_damaged(driver, packs, shots)
                step_reopened_elsewhere(driver, shots)
            for name in os.listdir(packs):
                os.remove(os.path.join(packs, name))
            env["MORVANE_TILE_ENDPOINT"] = "http://127.0.0.1:1/{z}/{x}/{y}.mvt"
            step_empty(desk, binary, env, packs, record, shots)
    finally:
        geocoder.shutdown()
        if os.environ.get("KEEP_SHOTS"):
            print(f"damaged files window test: screenshots in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("damaged files window test: 3 steps passed")


if __name__ == "__main__":
    main()
