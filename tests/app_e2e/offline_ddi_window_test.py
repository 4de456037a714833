#!/usr/bin/python3
"""Device setup with no way to the maker's host, in the real window.

    offline_ddi_window_test.py <tovrelanda binary>

The program runs in a network namespace with only loopback, with no disk
image anywhere on the computer (no TOVRELANDA_DDI, an empty data folder), so
the connect walk's download of the image fails at once. A simulated phone
(tests/sim behind a multiplexer socket, as in app_e2e_test.py) is connected
through device setup:

  1. the walk stops at the disk-image stage: the reel's cross is on
     "Developer disk image", the title says setup stopped, the download's
     failure is shown, and "Choose a folder…" stands beside "Try again";
  2. "Choose a folder…" (the desktop's chooser answered under --automation
     with a folder made by make_ddi.py) imports the image: the page names
     its build, and a new attempt starts by itself;
  3. that attempt mounts the imported image and the phone reaches Ready,
     which ends device setup.

Needs root for the namespaces (exit 77, skipped, where the machine cannot give
them: offline must mean offline here, never the machine's own network).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "ui"))
sys.path.insert(0, HERE)
from webview_driver import Desktop, call, in_own_network  # noqa: E402
from map_window_test import wait_for_app  # noqa: E402
from phone_rig import MOUNTER, PhoneRig, PhoneSetup, netns_unavailable, wait_until  # noqa: E402
from app_e2e_test import APP_ID, LONG, Shots, click, link_of, surface, text_of  # noqa: E402

NAME = "Offline iPhone"
BUILD = "21E219"  # the build make_ddi.py's standard manifest names


def onboarding_text(driver, selector=""):
    return text_of(driver, f"[data-testid=onboarding] {selector}".strip()) or ""


def run(driver, rig, shots, ddi):
    udid = rig.udid(0)
    click(driver, "Device", "nav[aria-label='Location tools']")
    wait_until("the phone in the device panel", lambda: NAME in (text_of(driver, "[data-testid=device-panel]") or ""),
               LONG)
    click(driver, "Multiple devices", "[data-testid=device-panel]")
    click(driver, "Device setup", "[data-testid=device-panel]")
    wait_until("the onboarding overlay", lambda: surface(driver) == "onboarding", 30)
    click(driver, "Continue", "[data-testid=onboarding]")
    click(driver, "Continue", "[data-testid=onboarding]")
    wait_until("the phone on the waiting step", lambda: NAME in onboarding_text(driver, "h1"), LONG)
    click(driver, "Connect", "[data-testid=onboarding]")

    # 1. The download fails: no route to the maker's host.
    failure = wait_until("the failed download", lambda: text_of(driver, "[data-testid=connect-failure]"), LONG,
                         period=0.25)
    assert "The developer disk image couldn't be downloaded." in failure, failure
    assert text_of(driver, "[data-testid=reel-row]").strip() == "Developer disk image", \
        text_of(driver, "[data-testid=reel-row]")
    assert onboarding_text(driver, "h1") == "Setup stopped.", onboarding_text(driver, "h1")
    offered = driver.execute_script(
        "return [...document.querySelectorAll('[data-testid=connect-failure] button')]"
        "  .filter((b) => b.offsetParent !== null).map((b) => b.innerText.trim()).sort();")
    assert offered == ["Choose a folder…", "Try again"], offered
    status, link = call(driver, "session_snapshot")
    assert status == "ok", link
    reason = next(s for s in link if s["udid"] == udid)["state"]["link"]
    assert reason["link"] in ("blocked", "fault") and reason["reason"]["kind"] == "ddi_download_failed", reason
    shots.take(driver, "1-download-failed")

    # 2. A folder instead: imported, named by its build, and tried again.
    mounted_before = len(mounts(rig))
    click(driver, "Choose a folder…", "[data-testid=connect-failure]")
    words = wait_until("the import's words", lambda: text_of(driver, "[data-testid=ddi-imported]"), LONG)
    assert words == f"Developer disk image imported: build {BUILD}.", words
    shots.take(driver, "2-imported")

    # 3. The new attempt mounts the imported image and the phone is ready.
    def left_or_failed():
        again = text_of(driver, "[data-testid=connect-failure]")
        assert not again, f"the attempt after the import failed: {again}"
        return surface(driver) == "app"
    wait_until("a ready link that ends device setup", left_or_failed, LONG, period=0.25)
    assert link_of(driver, udid) == "ready"
    events = [(r.get("event"), r.get("request")) for r in records(rig) if r.get("service") == MOUNTER]
    assert len(mounts(rig)) > mounted_before, f"the imported image was never mounted: {events}"
    # The simulated mounter took the upload as the chosen folder's image.
    uploads = [r for r in records(rig) if r.get("service") == MOUNTER and r.get("event") == "upload"]
    assert uploads and all(r["ok"] for r in uploads), uploads
    status, found = call(driver, "ddi_path")
    assert status == "ok" and found["path"], found
    for name in ("BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"):
        with open(os.path.join(ddi, "Restore", name), "rb") as a, open(os.path.join(found["path"], "Restore", name),
                                                                        "rb") as b:
            assert a.read() == b.read(), f"the cached {name} differs from the chosen folder's"
    shots.take(driver, "3-ready")
    return found["path"]


def records(rig):
    return [json.loads(line) for line in open(rig.requests_log, encoding="utf-8")]


def mounts(rig):
    return [r for r in records(rig) if r.get("event") == "mounted"]


def main():
    if why := netns_unavailable():
        print(f"offline ddi window: skipped: {why}")
        return 77
    in_own_network("offline ddi window", "no namespace")
    if os.environ.get("TOV_OWN_NETWORK") != "1":
        # Only loopback proves the download has no way out; the machine's
        # own network is never what this test relies on.
        print("offline ddi window: skipped: no network namespace of its own")
        return 77
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tov-offline-ddi-test-")
    shots = Shots(work)
    env_before = os.environ.pop("TOVRELANDA_DDI", None)
    try:
        ddi = os.path.join(work, "iOS_DDI")
        digests = json.loads(subprocess.run(
            ["/usr/bin/python3", os.path.join(SOURCE, "tests", "support", "make_ddi.py"), json.dumps({"dir": ddi})],
            check=True, capture_output=True, text=True).stdout)
        mounter = {"manifest": {"$hex": "5151"}, "image_sha384": digests["Image.dmg"]}
        # The phone lists its instruments hub only once an image is mounted:
        # the first walk's discovery and the second walk's discovery before
        # its mount both come without it.
        with PhoneRig([PhoneSetup(name=NAME, discoveries_without_hub=2, mounter=mounter)]) as rig, \
                Desktop(1440, 900) as desk:
            packs = os.path.join(desk.home, "data", APP_ID, "packs")
            os.makedirs(packs)
            subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "ui", "make_town_pmtiles.py"),
                            os.path.join(packs, "testville.pmtiles")], check=True)
            env = {
                "USBMUXD_SOCKET_ADDRESS": rig.socket,
                "MORVANE_AUTOMATION_CHOOSER": ddi,
                # Nothing else reaches for the network: map tiles, places and
                # reports stay off.
                "MORVANE_TILE_ENDPOINT": " ",
                "MORVANE_NEAR_URL": " ",
                "MORVANE_PACK_CATALOGUE": " ",
                "MORVANE_GEOCODER_URL": "http://127.0.0.1:9/",
                "MORVANE_OVERPASS_URL": "http://127.0.0.1:9/",
                "MORVANE_OVERVIEW_MANIFEST": "http://127.0.0.1:9/overview.json",
                "MORVANE_SERVICE_URL": "http://127.0.0.1:9",
            }
            if os.environ.get("TOV_APP_E2E_LOG"):
                env["MORVANE_LOG"] = os.environ["TOV_APP_E2E_LOG"]
            with desk.session(binary, timeout=LONG, **env) as driver:
                driver.set_window_size(1440, 900)
                wait_for_app(driver)
                click(driver, "Skip tour", timeout=30)
                try:
                    cached = run(driver, rig, shots, ddi)
                except BaseException:
                    shots.take(driver, "failure")
                    print(f"offline ddi window: the window at the failure: {os.path.join(work, 'failure.png')}")
                    raise
                data = os.path.join(desk.home, "data")
                assert os.path.commonpath([cached, data]) == data, f"{cached} is not in the program's data folder"
        print("offline ddi window: a failed download led through Choose a folder… to a ready phone")
        print("offline ddi window: 1 passed, 0 failed")
        return 0
    finally:
        if env_before is not None:
            os.environ["TOVRELANDA_DDI"] = env_before
        if not os.environ.get("KEEP_SHOTS"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"offline ddi window: screenshots in {work}")


if __name__ == "__main__":
    sys.exit(main())
