#!/usr/bin/python3
"""The "pack" scheme in the real window: under Xvfb, WebKitWebDriver starts
the application, and the page fetches a tile of an archive in the packs
folder (its bytes come back), a byte range of it, and an archive outside
the folder (403).

Usage: window_fetch.py APP_BINARY WRITER_SCRIPT
Exits 0 on success; prints what differed otherwise. Everything it makes
lives in one temporary folder, removed at the end.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from webview_driver import Desktop  # noqa: E402


START = time.time()


def step(what):
    print(f"{time.time() - START:6.2f}s {what}", file=sys.stderr, flush=True)


def main():
    app, writer = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="tov-window-")
    try:
        packs = os.path.join(root, "packs")
        os.makedirs(packs)
        plan = os.path.join(root, "plan.json")
        with open(plan, "w") as f:
            json.dump({"pyramid": 2, "tiles": [[5, 1, 2, "hello tile"]], "tile_compression": "gzip",
                       "leaf_size": 4}, f)
        archive = os.path.join(packs, "region.pmtiles")
        subprocess.run([sys.executable, writer, plan, archive], check=True)
        # Longer than one piece: the scheme streams it from the file.
        big = os.path.join(packs, "big.pmtiles")
        with open(big, "wb") as f:
            f.write(bytes(i % 251 for i in range(3 * 1024 * 1024 + 5)))
        outside = os.path.join(root, "outside.pmtiles")
        shutil.copy(archive, outside)

        env = {"MORVANE_PACKS_DIR": packs, "MORVANE_TILE_ENDPOINT": " ",
               "MORVANE_OVERVIEW_MANIFEST": "", "MORVANE_NEAR_URL": " ", "MORVANE_PACK_CATALOGUE": " ",
               "LIBGL_ALWAYS_SOFTWARE": "1",
               # No accessibility bus and no session bus: nothing to wait for at start.
               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        step("starting the application")
        with Desktop(1280, 800) as desk, desk.session(app, **env) as driver:
            step("session ready")
            return check(driver, archive, outside, big)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def check(driver, archive, outside, big):
    """The page's fetches through the scheme against the files' own bytes."""
    driver.set_script_timeout(int(os.environ.get("TOV_SCRIPT_TIMEOUT", "20")))
    script = """
        const done = arguments[arguments.length - 1];
        const ask = async (path, range) => {
          const r = await fetch('pack://localhost/' + encodeURIComponent(path),
                                range ? {headers: {Range: range}} : {});
          const bytes = new Uint8Array(await r.arrayBuffer());
          let sum = 0;
          for (const b of bytes) sum = (sum + b) % 1000003;
          return {status: r.status, text: bytes.length < 100 ? new TextDecoder().decode(bytes) : '',
                  range: r.headers.get('Content-Range'), length: bytes.length, sum};
        };
        const safe = (p) => p.catch(e => ({status: -1, error: String(e)}));
        Promise.all([
          safe(fetch('pack://localhost/' + encodeURIComponent(arguments[0]) + '/5/1/2.mvt')
            .then(async r => ({status: r.status, text: await r.text(),
                               type: r.headers.get('Content-Type')}))),
          safe(ask(arguments[0], 'bytes=0-6')),
          safe(ask(arguments[1])),
          safe(ask(arguments[0])),
          safe(ask(arguments[2])),
        ]).then(done, e => done({error: String(e)}));
    """
    # The page may still be settling (its own start-up navigation
    # cancels requests in flight): wait for it, and ask again once
    # when a fetch was cut off that way.
    deadline = time.time() + 30
    while time.time() < deadline and driver.execute_script("return document.readyState") != "complete":
        time.sleep(0.1)
    time.sleep(1)
    got = driver.execute_async_script(script, archive, outside, big)
    if any(isinstance(g, dict) and g.get("status") == -1 for g in got):
        step(f"a fetch was cut off, asking again: {got}")
        time.sleep(2)
        got = driver.execute_async_script(script, archive, outside, big)
    step("fetched")
    if isinstance(got, dict) and "error" in got:
        print("the page's fetch failed:", got["error"])
        return 1
    tile, head, refused, whole, streamed = got
    problems = []
    if tile["status"] != 200 or tile["text"] != "hello tile":
        problems.append(f"tile: {tile}")
    if tile.get("type") != "application/vnd.mapbox-vector-tile":
        problems.append(f"tile type: {tile}")
    if head["status"] != 206 or head["text"] != "PMTiles" or not (head["range"] or "").startswith("bytes 0-6/"):
        problems.append(f"range: {head}")
    if refused["status"] != 403:
        problems.append(f"outside: {refused}")
    if whole["status"] != 200 or whole["length"] != os.path.getsize(archive):
        problems.append(f"whole file: {whole}")
    with open(big, "rb") as f:
        data = f.read()
    if streamed["status"] != 200 or streamed["length"] != len(data) or streamed["sum"] != sum(data) % 1000003:
        problems.append(f"streamed file: {streamed}")
    for p in problems:
        print(p)
    if not problems:
        print("pack scheme in the window: tile, range, whole and streamed files and refusal as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
