#!/usr/bin/python3
"""The whole program's two waits a person notices, from the end-to-end
test's own rig (a simulated phone in a network namespace, the town archive
in the packs folder, the program under Xvfb through WebKitWebDriver):

  - start to a usable map: from the program's process start to the page's
    "map-rendered" mark (the map's first idle frame after its first load:
    every tile of the start view drawn), against the bare WebKitGTK window
    showing the same page with the same archive, to the same mark
    (bench_bare_webkit_window). The program's side includes the driver's
    session start (its page loads only once the session has taken the
    window, about half a second); bench_shell_cold_start compares the two
    without a driver;
  - "Activate" to the hub's record: from the click on the pin's Activate to
    the simulated hub writing the location call down, against the session's
    own push (one SetLocation through the session handle to the same kind of
    simulated hub, bench_session_set_location).

    app_timing.py <tovrelanda> <bench_bare_webkit_window> <page folder>
                  <bench_session_set_location> [runs]

Build folder targets name these (build/<preset>/bench/bench_app_timing runs
it with them). Needs root for the namespace. Medians of `runs` (default 5)
starts and of 15 activations are printed with the ratios; on a busy machine
the wall times are mostly waiting for a core.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "ui"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "app_e2e"))
from webview_driver import Desktop, call  # noqa: E402
from phone_rig import SET, PhoneRig, PhoneSetup, netns_unavailable, wait_until  # noqa: E402
from app_e2e_test import APP_ID, click, right_click  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime in /proc/stat")


def process_start(pid):
    """The wall-clock second a process started (10 ms resolution)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / CLOCK_TICKS


class RecordWatch(threading.Thread):
    """Notes the wall-clock millisecond at which the hub's record file, past
    its first `size` bytes, is seen holding a location call (`at`), and the
    file's modification time then (`stamped`). The two bound the write: the
    watch sees it a little late (its own wake-up on a busy machine), and the
    kernel may stamp the file from its coarse clock, up to a tick early."""

    def __init__(self, path, size):
        super().__init__(daemon=True)
        self.path, self.size, self.at, self.stamped, self.done = path, size, None, None, False

    def run(self):
        with open(self.path, "rb") as f:
            while not self.done:
                st = os.stat(self.path)
                if st.st_size > self.size:
                    at = time.time_ns() / 1e6
                    f.seek(self.size)
                    grown = f.read()
                    if SET.encode() in grown:
                        self.at = at
                        self.stamped = st.st_mtime_ns / 1e6
                        return
                    self.size += len(grown)
                time.sleep(0.0002)


MARK = "map-rendered"


def bare_start(desk, bare, page, archive):
    """Milliseconds from the bare window's start to the page's map-rendered
    mark, by the page's own clock."""
    env = desk.env()
    started = time.time()
    proc = subprocess.Popen([bare, page, archive], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, start_new_session=True)
    try:
        for line in proc.stdout:
            found = re.search(r"page mark " + MARK + r" at_unix_ms=([0-9]+)", line)
            if found:
                return int(found.group(1)) - started * 1000
        raise RuntimeError("the bare window never rendered its map")
    finally:
        proc.kill()
        proc.wait()


# The wall-clock millisecond of the page's map-rendered mark, or 0 before it.
MARK_AT = f"""
const found = performance.getEntriesByName('{MARK}', 'mark')[0];
return found ? performance.timeOrigin + found.startTime : 0;
"""


def app_start(desk, wrapper, pid_file, env):
    """Milliseconds from the program's start to the page's map-rendered
    mark; the driver session stays open for the caller (a generator: yields
    (ms, driver))."""
    if os.path.exists(pid_file):
        os.remove(pid_file)
    with desk.session(wrapper, timeout=180, **env) as driver:
        pid = int(open(pid_file).read())
        started = process_start(pid)
        at = wait_until("the map's first rendered frame", lambda: driver.execute_script(MARK_AT), 180)
        yield at - started * 1000, driver


def session_push(binary):
    """The session's own SetLocation round trip in milliseconds, from its benchmark."""
    done = subprocess.run([binary, "--benchmark_min_time=2"], capture_output=True, text=True, timeout=600)
    # One summary line per benchmark round; the last is the longest run.
    found = re.findall(r"set location ([0-9.]+) us", done.stderr)
    if not found:
        raise RuntimeError(f"bench_session_set_location printed no figure: {done.stderr[-500:]}")
    return float(found[-1]) / 1000


def main():
    if why := netns_unavailable():
        print(f"app timing: skipped: {why}")
        return 0
    binary, bare, page, push_bench = (os.path.abspath(a) for a in sys.argv[1:5])
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    work = tempfile.mkdtemp(prefix="tov-app-timing-")
    pid_file = os.path.join(work, "pid")
    wrapper = os.path.join(work, "tovrelanda")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\necho $$ > "{pid_file}"\nexec "{binary}" "$@"\n')
    os.chmod(wrapper, 0o755)
    try:
        return measure(binary, bare, page, push_bench, runs, wrapper, pid_file)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(binary, bare, page, push_bench, runs, wrapper, pid_file):
    with PhoneRig([PhoneSetup(name="Bench iPhone", heartbeat={"interval": 10})]) as rig, Desktop(1440, 900) as desk:
        packs = os.path.join(desk.home, "data", APP_ID, "packs")
        os.makedirs(packs)
        archive = os.path.join(packs, "testville.pmtiles")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "ui", "make_town_pmtiles.py"), archive],
                       check=True)
        env = {"USBMUXD_SOCKET_ADDRESS": rig.socket, "MORVANE_TILE_ENDPOINT": " ", "MORVANE_NEAR_URL": " ",
               "MORVANE_PACK_CATALOGUE": " ", "MORVANE_GEOCODER_URL": "http://127.0.0.1:9",
               "MORVANE_OVERPASS_URL": "http://127.0.0.1:9", "MORVANE_OVERVIEW_MANIFEST": "http://127.0.0.1:9/o.json",
               "MORVANE_SERVICE_URL": "http://127.0.0.1:9"}
        # One start of each, not counted, fills the desktop's caches.
        bare_start(desk, bare, page, archive)
        for _ in app_start(desk, wrapper, pid_file, env):
            pass
        starts, bares = [], []
        for i in range(runs):
            for ms, _ in app_start(desk, wrapper, pid_file, env):
                starts.append(ms)
            bares.append(bare_start(desk, bare, page, archive))
            print(f"run {i + 1}: tovrelanda to a rendered map {starts[-1]:.0f} ms, bare window {bares[-1]:.0f} ms")

        activations, stamped = [], []
        for _, driver in app_start(desk, wrapper, pid_file, env):
            status, opened = call(driver, "session_open", {"udid": rig.udid(0)})
            assert status == "ok", opened
            wait_until("a ready link", lambda: (call(driver, "session_snapshot")[1] or [{}])[0]
                       .get("state", {}).get("link", {}).get("link") == "ready", 120)
            click(driver, "Quick Location", "nav[aria-label='Location tools']")
            for k in range(15):
                before = len(rig.hub_calls(SET))
                right_click(driver, -200 + 25 * k, 40 - 5 * k)
                wait_until("an enabled Activate", lambda: driver.execute_script(
                    "const b = [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Activate');"
                    "return !!b && !b.disabled;"), 30)
                # Watching from before the click: the script's answer can
                # come back after the hub has written its record.
                watch = RecordWatch(rig.far[0].record, os.stat(rig.far[0].record).st_size)
                watch.start()
                try:
                    clicked = driver.execute_script(
                        "const b = [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Activate');"
                        "const at = performance.timeOrigin + performance.now(); b.click(); return at;")
                    # Only the watch runs meanwhile: reading the record here
                    # would hold the interpreter's lock and delay it.
                    watch.join(30)
                    wait_until("the hub's record", lambda: len(rig.hub_calls(SET)) > before, 5)
                finally:
                    watch.done = True
                if watch.at is None:
                    raise RuntimeError("the hub's record was not seen growing")
                activations.append(watch.at - clicked)
                stamped.append(watch.stamped - clicked)
        activate = statistics.median(activations)
        print(f"Activate to the hub's record, seen: {', '.join(f'{a:.1f}' for a in activations)} ms")
        print(f"Activate to the hub's record, by the file's time stamp: {', '.join(f'{a:.1f}' for a in stamped)} ms")
    push = session_push(push_bench)
    bare_ms = statistics.median(bares)
    start = statistics.median(starts)
    print(f"start to a rendered map (median of {runs}): tovrelanda {start:.0f} ms, bare WebKitGTK window "
          f"{bare_ms:.0f} ms, ratio {start / bare_ms:.2f}")
    early = statistics.median(stamped)
    print(f"Activate to the hub's record (median of {len(activations)}): {activate:.1f} ms seen ({early:.1f} ms by the "
          f"file's time stamp), the session's own push {push:.2f} ms, ratio {activate / push:.1f} "
          f"({early / push:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
