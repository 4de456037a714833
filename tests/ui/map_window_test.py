#!/usr/bin/python3
"""The map in the real window under Xvfb, from a local archive.

    map_window_test.py <tovrelanda binary>

Writes a small vector-tile archive of a made-up town into the packs folder
(make_town_pmtiles.py), turns the remote tile service off and points the
geocoder at a stand-in on 127.0.0.1, starts the program through
WebKitWebDriver, and checks, through start, map load, a search and a tool
change:

  - the map draws the town: the map area of a screenshot holds road, water
    and label pixels, not only the ground colour;
  - a label in Cyrillic (no glyphs of that script are embedded) draws
    without a map failure notice;
  - the page may reach only the program's own origin, the shell and the
    "pack" scheme (its policy names no remote host, as the map source
    names none), so no request leaves the machine;
  - the page saw no content security policy violation.

Runs in a network namespace of its own with only the loopback device when
the machine allows one, so that nothing can leave the machine whatever the
program tries. The screenshot is kept and printed when KEEP_SHOTS is set.
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from webview_driver import Desktop, call, in_own_network  # noqa: E402
import make_town_pmtiles as town  # noqa: E402

APP_ID = "app.tovrelanda.Tovrelanda"
GROUND = (0x0A, 0x0A, 0x0A)




class Geocoder(http.server.BaseHTTPRequestHandler):
    """A Photon stand-in: every search names the town, every reverse lookup
    the street at the centre."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        feature = {
            "type": "Feature",
            "geometry": {"type": "Point", "coordinates": [10.0, 50.0]},
            "properties": {"name": "Testville", "type": "city", "osm_key": "place", "osm_value": "town",
                           "state": "Test State", "country": "Testland"},
        }
        body = json.dumps({"type": "FeatureCollection", "features": [feature]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class TileService(http.server.BaseHTTPRequestHandler):
    """A remote tile service on 127.0.0.1 serving the same town, with the
    permissive cross-origin header a tile service sends."""

    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        TileService.seen.append(self.path)
        if self.path == "/tiles.json":
            body, kind = json.dumps({"tilejson": "3.0.0", "minzoom": 0, "maxzoom": town.MAX_ZOOM}).encode(), "application/json"
        else:
            try:
                z, x, y = (int(p) for p in self.path.strip("/").removesuffix(".mvt").split("/"))
            except ValueError:
                self.send_error(404)
                return
            body, kind = town.encode_tile(z, x, y, town.town_layers()), "application/vnd.mapbox-vector-tile"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)


def start_server(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def wait_for_app(driver):
    """The launch screen gives up waiting after 10 s, and on a starved machine
    the first software-rendered frame can take longer; the screen then shows
    its time-out notice and must still leave once the map is ready. Any other
    fault fails at once."""
    fault = None
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        surface = driver.execute_script(
            "const r = document.querySelector('[data-surface]');"
            "return r && !document.querySelector('[data-testid=launch]') ? r.dataset.surface : null;")
        if surface == "app":
            return
        fault = driver.execute_script("const a = document.querySelector('[role=alert]'); return a && a.innerText;")
        if fault and "startup_timeout" not in fault:
            raise AssertionError(f"the launch screen shows a fault: {fault}")
        time.sleep(0.25)
    raise AssertionError(f"the page never reached the app surface ({fault})")


def pixels(path):
    """(width, height, rows of (r, g, b)) of a PNG, through GdkPixbuf."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    w, h, stride, n = pb.get_width(), pb.get_height(), pb.get_rowstride(), pb.get_n_channels()
    data = pb.get_pixels()
    return w, h, lambda x, y: tuple(data[y * stride + x * n:y * stride + x * n + 3])


def map_area_summary(path, box):
    """Counts, inside box (left, top, right, bottom), the pixels that differ
    from the ground colour and the bright ones (label text)."""
    _, _, at = pixels(path)
    drawn = bright = total = 0
    left, top, right, bottom = box
    for y in range(top, bottom, 2):
        for x in range(left, right, 2):
            r, g, b = at(x, y)
            total += 1
            if max(abs(r - GROUND[0]), abs(g - GROUND[1]), abs(b - GROUND[2])) > 6:
                drawn += 1
            if min(r, g, b) > 140:
                bright += 1
    return drawn, bright, total


def connect_sources(driver):
    """connect-src of the policy the page is served with."""
    policy = driver.execute_async_script(
        "const done = arguments[0];"
        "fetch('/').then((r) => done(r.headers.get('Content-Security-Policy')), (e) => done(String(e)));")
    return next((d.split()[1:] for d in (policy or "").split(";") if d.split()[:1] == ["connect-src"]), None)


OWN_SOURCES = ["'self'", "ipc:", "http://ipc.localhost", "pack:", "http://pack.localhost"]


def notices(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('[data-testid=notice]')].map((n) => n.innerText);")


def main():
    in_own_network("map window test", "relying on the page's own request list")
    binary = os.path.abspath(sys.argv[1])
    geocoder = start_server(Geocoder)
    geocoder_url = f"http://127.0.0.1:{geocoder.server_address[1]}"
    with Desktop(1440, 900) as desk:
        packs = os.path.join(desk.home, "data", APP_ID, "packs")
        os.makedirs(packs)
        subprocess.run([sys.executable, os.path.join(HERE, "make_town_pmtiles.py"), os.path.join(packs, "testville.pmtiles")],
                       check=True)
        env = {
            # No remote tiles, no approximate location: the map is the archive.
            "MORVANE_TILE_ENDPOINT": " ",
            "MORVANE_NEAR_URL": " ",
            "MORVANE_GEOCODER_URL": geocoder_url,
            "MORVANE_OVERPASS_URL": geocoder_url,
            "MORVANE_PACK_CATALOGUE": f"{geocoder_url}/catalogue.json",
            "MORVANE_OVERVIEW_MANIFEST": f"{geocoder_url}/overview.json",
        }
        with desk.session(binary, **env) as driver:
            driver.set_window_size(1440, 900)
            wait_for_app(driver)

            status, source = call(driver, "map_source")
            assert status == "ok", f"map_source: {source}"
            assert [p["name"] for p in source["packs"]] == ["testville"], source
            assert source["tiles"] == [], f"the remote service is on: {source['tiles']}"

            # The map fits the town and draws its tiles; give the software
            # renderer a moment after the first frame.
            driver.execute_script("document.querySelector('[aria-label=Tour] button')?.click();")
            time.sleep(3)
            shots = tempfile.mkdtemp(prefix="tov-map-window-")
            shot = os.path.join(shots, "map.png")
            driver.save_screenshot(shot)
            width, height, _ = pixels(shot)
            # The middle of the map, clear of the tool buttons, search box and docks.
            drawn, bright, total = map_area_summary(shot, (width // 4, height // 6, width * 3 // 5, height * 5 // 6))
            print(f"map window test: {drawn} of {total} sampled pixels drawn, {bright} bright")
            assert drawn > total // 100, f"the map area is blank ({drawn} of {total} pixels drawn)"
            assert bright > 20, f"no labels drawn ({bright} bright pixels)"

            # A search and a tool change: the camera flies, the docks change.
            field = driver.find_element("css selector", "input[role=combobox]")
            field.click()
            field.send_keys("Testville")
            time.sleep(1.5)
            field.send_keys("\n")
            time.sleep(2)
            driver.find_element("css selector", "button[data-tour=routes]").click()
            time.sleep(1)
            driver.find_element("css selector", "button[data-tour=quick]").click()
            time.sleep(1)
            driver.save_screenshot(os.path.join(shots, "after.png"))

            shown = notices(driver)
            assert not any("map style" in n or "map pack" in n for n in shown), f"map failure notices: {shown}"
            # Nothing leaves the machine: the page may reach only what its
            # policy's connect-src names (any other request is refused and
            # counted as a violation below), and with the remote service off
            # that is the program's own origin, the shell and the archives.
            assert connect_sources(driver) == OWN_SOURCES, f"the page may reach more: {connect_sources(driver)}"
            violations = driver.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__ || null;")
            assert violations == [], f"policy violations: {violations}"

        # A remote tile service the settings name (here on 127.0.0.1): the
        # policy lets the page reach exactly its host, and its tiles arrive.
        service = start_server(TileService)
        template = f"http://127.0.0.1:{service.server_address[1]}/{{z}}/{{x}}/{{y}}.mvt"
        env.update(MORVANE_TILE_ENDPOINT=template, MORVANE_TILE_SCHEMA="openmaptiles")
        with desk.session(binary, **env) as driver:
            driver.set_window_size(1440, 900)
            wait_for_app(driver)
            status, source = call(driver, "map_source")
            assert status == "ok" and source["tiles"] == [template], f"map_source: {source}"
            assert connect_sources(driver) == OWN_SOURCES + [f"http://127.0.0.1:{service.server_address[1]}"], \
                f"the remote host is not reachable: {connect_sources(driver)}"
            time.sleep(3)
            tiles = [p for p in TileService.seen if p.endswith(".mvt")]
            assert tiles, f"no remote tile was asked for: {TileService.seen}"
            driver.save_screenshot(os.path.join(shots, "remote.png"))
            shown = notices(driver)
            assert not any("Online map tiles" in n or "map style" in n for n in shown), f"map failure notices: {shown}"
            violations = driver.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__ || null;")
            assert violations == [], f"policy violations: {violations}"
            print(f"map window test: {len(tiles)} remote tiles fetched")
        service.shutdown()
        if os.environ.get("KEEP_SHOTS"):
            print(f"map window test: screenshots in {shots}")
        else:
            shutil.rmtree(shots, ignore_errors=True)
    geocoder.shutdown()
    print("map window test: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
