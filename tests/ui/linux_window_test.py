#!/usr/bin/python3
"""The real window on a Linux desktop, under Xvfb through WebKitWebDriver.

    linux_window_test.py <tovrelanda binary>

  - The window carries the program's icon although nothing is installed:
    its _NET_WM_ICON holds the SVG mark drawn at 256, 128, 64, 48, 32 and
    16 px (read with Xlib through ctypes, from outside the program).
  - "Choose a folder…" imports a developer disk image. The desktop's folder
    chooser cannot be driven from WebDriver, so the program is started with
    MORVANE_AUTOMATION_CHOOSER, which it reads only under --automation: the
    chooser then answers that folder at once.
      * a folder without an image: the onboarding's disk-image step and the
        Device page of settings show the refusal in the backend's own words
        (its message, naming the missing build manifest, its hint and kind)
        and the step stays;
      * a folder made by make_ddi.py: the step moves on, "ddi_path" names the
        cache folder, whose files are the chosen folder's bytes, and the
        Device page shows that folder and the imported build after its own
        import.
"""

import ctypes
import filecmp
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, SUPPORT)
from webview_driver import Desktop, call, wait_for  # noqa: E402

CHOOSE = "//button[normalize-space()='Choose a folder…']"
# Nothing leaves the machine: no remote tile service, no approximate location.
QUIET = {"MORVANE_TILE_ENDPOINT": " ", "MORVANE_NEAR_URL": " "}




def open_page(driver, query=""):
    """Loads the page (with query flags) and waits until the launch screen has
    gone. A slow start may show the time-out notice meanwhile; the screen
    must still leave."""
    driver.get(f"tovrelanda://localhost/{query}")
    wait_for(driver, "return document.readyState === 'complete' && !!document.querySelector('[data-surface]')",
             "the page")
    surface = wait_for(
        driver,
        "const a = document.querySelector('[data-testid=launch] [role=alert]');"
        "if (a && !a.innerText.includes('startup_timeout')) return 'fault: ' + a.innerText;"
        "const r = document.querySelector('[data-surface]');"
        "return !document.querySelector('[data-testid=launch]') && r.dataset.surface;",
        "the launch screen to leave", timeout=120)
    assert not surface.startswith("fault: "), surface
    return surface


def onboarding_step(driver):
    record = driver.execute_script("return localStorage.getItem('tovrelanda.onboarding');")
    return json.loads(record)["step"] if record else None


def click_choose(driver):
    driver.find_element("xpath", CHOOSE).click()


def refusal_text(driver):
    return wait_for(driver, "const r = document.querySelector('[data-testid=ddi-refusal]'); return r && r.innerText;",
                    "the refusal")


def open_device_page(driver):
    """Settings, then its Device page. On a starved machine a click can land
    while the page is still settling (the dialog opening, the tour arriving)
    and do nothing, so each step is clicked again until its result shows."""
    shown = f"return !!document.evaluate(\"{CHOOSE}\", document, null, 9, null).singleNodeValue;"
    dialog = "return !!document.querySelector('[role=dialog][aria-label=Settings]');"
    def settles(script, what):
        try:
            wait_for(driver, script, what, timeout=15)
        except AssertionError:
            pass  # clicked again below

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if driver.execute_script(shown):
            return
        if not driver.execute_script(dialog):
            driver.find_element("xpath", "//button[@aria-label='Settings']").click()
            settles(dialog, "the Settings dialog")
            continue
        tabs = driver.find_elements("xpath", "//*[@role='dialog'][@aria-label='Settings']//button[normalize-space()='Device']")
        if tabs:
            tabs[0].click()
            settles(shown, "the Device page")
        else:
            time.sleep(0.5)
    raise AssertionError("timed out waiting for the Device page")


# --- the icon, read as a window manager would ---------------------------------

def window_icons(display):
    """{title: [(size, pixels as ARGB ints), ...]} of the top-level windows."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                       ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    assert dpy, f"cannot open {display}"
    try:
        def prop(window, name, item):
            atom = x11.XInternAtom(dpy, name.encode(), 1)
            if not atom:
                return None
            kind, fmt, count, after, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                             ctypes.c_void_p())
            if x11.XGetWindowProperty(dpy, window, atom, 0, 1 << 24, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                      ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0:
                return None
            if not data.value:
                return None
            try:
                return ctypes.cast(data, ctypes.POINTER(item))[:count.value]
            finally:
                x11.XFree(data)

        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x11.XQueryTree(dpy, x11.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                       ctypes.byref(children), ctypes.byref(count))
        windows = children[:count.value]
        x11.XFree(children)
        out = {}
        for window in windows:
            name = prop(window, "_NET_WM_NAME", ctypes.c_ubyte)
            data = prop(window, "_NET_WM_ICON", ctypes.c_ulong)  # format 32 arrives as C longs
            if not name or not data:
                continue
            icons, i = [], 0
            while i + 2 <= len(data):
                w, h = data[i], data[i + 1]
                icons.append(((w, h), [v & 0xFFFFFFFF for v in data[i + 2:i + 2 + w * h]]))
                i += 2 + w * h
            out[bytes(name).decode()] = icons
        return out
    finally:
        x11.XCloseDisplay(dpy)


def check_icon(display):
    icons = wait_for_icons(display)
    assert "Tovrelanda" in icons, f"no window titled Tovrelanda carries an icon: {sorted(icons)}"
    sizes = [size for size, _ in icons["Tovrelanda"]]
    assert sizes == [(s, s) for s in (256, 128, 64, 48, 32, 16)], f"icon sizes {sizes}"
    (_, pixels) = icons["Tovrelanda"][0]

    def at(x, y):  # the mark's own 1254-unit grid, drawn at 256 px
        return pixels[int(y * 256 / 1254) * 256 + int(x * 256 / 1254)]

    alpha = lambda argb: argb >> 24  # noqa: E731
    rgb = lambda argb: argb & 0xFFFFFF  # noqa: E731
    # Outside the ring: transparent; the pin's body: opaque #111111; the
    # pin's eye: white.
    assert alpha(at(30, 30)) == 0, hex(at(30, 30))
    assert alpha(at(900, 500)) == 255 and rgb(at(900, 500)) == 0x111111, hex(at(900, 500))
    assert alpha(at(900, 364)) == 255 and rgb(at(900, 364)) == 0xFFFFFF, hex(at(900, 364))


def wait_for_icons(display):
    deadline = time.monotonic() + 30
    icons = {}
    while time.monotonic() < deadline:
        icons = window_icons(display)
        if "Tovrelanda" in icons:
            break
        time.sleep(0.2)
    return icons


# --- disk-image folders -------------------------------------------------------

def make_folders(base):
    good = os.path.join(base, "iOS_DDI")
    subprocess.run(["/usr/bin/python3", os.path.join(SUPPORT, "make_ddi.py"), json.dumps({"dir": good})],
                   check=True, capture_output=True)
    # A folder a person might pick by mistake: a Restore folder, no manifest.
    empty = os.path.join(base, "Downloads")
    os.makedirs(os.path.join(empty, "Restore"))
    with open(os.path.join(empty, "Restore", "notes.txt"), "w", encoding="utf-8") as f:
        f.write("not a disk image\n")
    return good, empty


def refused_folder(desk, binary, empty):
    with desk.session(binary, MORVANE_AUTOMATION_CHOOSER=empty, **QUIET) as driver:
        check_icon(desk.display)
        # The backend's own words for this folder, as the page must show them.
        answer = call(driver, "ddi_import", {"path": empty})
        assert answer[0] == "rejected" and answer[1]["kind"] == "ddi_unreadable", answer
        report = answer[1]
        # Words that name what the folder lacks, and a hint that says what a
        # folder must hold rather than where to choose one (the page it is
        # shown on is that place).
        assert report["message"] == f"The folder {empty} holds no Restore/BuildManifest.plist.", report
        assert "Choose a folder…" not in report["hint"] and "Restore/BuildManifest.plist" in report["hint"], report

        assert open_page(driver, "?onboarding=ddi_missing") == "onboarding"
        wait_for(driver, "return document.body.innerText.includes('One component is missing.');", "the step")
        click_choose(driver)
        shown = refusal_text(driver)
        for part in (report["message"], report["hint"], report["kind"]):
            assert part in shown, f"{part!r} not in the refusal {shown!r}"
        time.sleep(0.5)
        assert onboarding_step(driver) == "ddi_missing", onboarding_step(driver)
        assert driver.execute_script("return document.body.innerText.includes('One component is missing.');")

        assert open_page(driver) == "app"
        open_device_page(driver)
        click_choose(driver)
        shown = refusal_text(driver)
        assert report["message"] in shown and report["kind"] in shown, shown
        if "TOVRELANDA_DDI" not in os.environ:
            path = call(driver, "ddi_path")
            assert path[0] == "ok" and path[1]["path"] is None, f"a refused import changed ddi_path: {path}"


def imported_folder(desk, binary, good):
    with desk.session(binary, MORVANE_AUTOMATION_CHOOSER=good, **QUIET) as driver:
        assert open_page(driver, "?onboarding=ddi_missing") == "onboarding"
        wait_for(driver, "return document.body.innerText.includes('One component is missing.');", "the step")
        click_choose(driver)
        # On to a new attempt; with no phone listed that goes on to waiting.
        step = wait_for(driver, "const r = JSON.parse(localStorage.getItem('tovrelanda.onboarding') || 'null');"
                                "return r && r.step !== 'ddi_missing' && r.step;", "the step to move on")
        assert step in ("connecting", "waiting"), step
        assert not driver.execute_script("return !!document.querySelector('[data-testid=ddi-refusal]');")

        answer = call(driver, "ddi_path")
        assert answer[0] == "ok" and answer[1]["path"], answer
        cache = answer[1]["path"]
        data = os.path.join(desk.home, "data")
        assert os.path.commonpath([cache, data]) == data, f"{cache} is not in the program's data folder"
        for name in ("BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"):
            assert filecmp.cmp(os.path.join(good, "Restore", name), os.path.join(cache, "Restore", name),
                               shallow=False), name

        assert open_page(driver) == "app"
        open_device_page(driver)
        shown = wait_for(driver, "const p = document.querySelector('[data-testid=ddi-path]'); return p && p.innerText;",
                         "the disk-image folder")
        assert shown == cache, (shown, cache)
        click_choose(driver)
        # The import says so in words, with the build it holds.
        words = wait_for(driver, "const p = document.querySelector('[data-testid=ddi-imported]'); return p && p.innerText;",
                         "the import's words")
        assert words == "Developer disk image imported: build 21E219.", words
        # The same folder again: the same cache folder, and no refusal.
        wait_for(driver, f"return !!document.evaluate(\"{CHOOSE}\", document, null, 9, null).singleNodeValue"
                         " && !document.querySelector('[role=progressbar]');", "the import to end")
        time.sleep(0.5)
        assert not driver.execute_script("return !!document.querySelector('[data-testid=ddi-refusal]');")
        assert driver.execute_script("return document.querySelector('[data-testid=ddi-path]').innerText;") == cache


def main():
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="tov-ddi-folders-") as base:
        good, empty = make_folders(base)
        with Desktop(1600, 1000) as desk:
            refused_folder(desk, binary, empty)
        with Desktop(1600, 1000) as desk:
            imported_folder(desk, binary, good)
    print("linux window test: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
