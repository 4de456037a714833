#!/usr/bin/python3
"""The real window under Xvfb: the launch screen leaves for the app surface.

    window_test.py <tovrelanda binary>

Starts Xvfb and WebKitWebDriver, has the driver start the program with
--automation, and waits until the page's launch screen has gone and the root
reports the "app" surface. Also checks that the page ran under the window's
content security policy without a single violation and that the backend
answers "linux" as the host platform. The screenshot is written to a
temporary folder (kept and printed when KEEP_SHOTS is set).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(env):
    read, write = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    if not display:
        xvfb.kill()
        raise SystemExit("window test: Xvfb did not start")
    return xvfb, f":{display}"


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("window test: WebKitWebDriver did not listen")


def wait_for_app(driver):
    deadline = time.monotonic() + 90
    surface = None
    while time.monotonic() < deadline:
        surface = driver.execute_script(
            "const r = document.querySelector('[data-surface]');"
            "return r && !document.querySelector('[data-testid=launch]') ? r.dataset.surface : null;")
        if surface == "app":
            return surface, None
        fault = driver.execute_script("const a = document.querySelector('[role=alert]'); return a && a.innerText;")
        if fault:
            return surface, fault
        time.sleep(0.25)
    return surface, None


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tov-window-")
    env = dict(os.environ)
    env.update({"HOME": work, "XDG_DATA_HOME": os.path.join(work, "data"), "XDG_CONFIG_HOME": os.path.join(work, "config"),
                "XDG_CACHE_HOME": os.path.join(work, "cache"), "XDG_RUNTIME_DIR": work, "NO_COLOR": "1",
                # Nothing leaves the machine: no remote tile service and no
                # approximate location, whose host lookups would otherwise
                # hold the map source past the launch screen's limit here.
                "MORVANE_TILE_ENDPOINT": " ", "MORVANE_NEAR_URL": " "})
    children = []
    driver = None
    try:
        xvfb, display = start_xvfb(env)
        children.append(xvfb)
        env["DISPLAY"] = display
        port = free_port()
        children.append(subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(port, time.monotonic() + 20)

        # Session creation hangs when the program never allows automation.
        RemoteConnection.set_timeout(60)
        options = ArgOptions()
        options.set_capability("browserName", "Tovrelanda")
        options.set_capability("webkitgtk:browserOptions", {"binary": binary, "args": ["--automation"]})
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)

        # The launch screen gives up after 10 s. With software GL on a machine
        # busy with other work the first map frame can take longer; such a
        # give-up is reported and the page loaded again (warm caches), at most
        # three loads in all. Any other fault fails at once.
        surface = None
        for load in range(3):
            if load:
                print(f"window test: load {load} gave up ({fault.splitlines()[-1]}), loading again")
                driver.refresh()
            surface, fault = wait_for_app(driver)
            if surface == "app" or "startup_timeout" not in (fault or ""):
                break
        if fault and surface != "app":
            raise AssertionError(f"the launch screen shows a fault: {fault}")
        shot = os.path.join(work, "window.png")
        driver.save_screenshot(shot)
        assert surface == "app", f"the page never reached the app surface (last: {surface})"

        violations = driver.execute_script("return window.__TOVRELANDA_CSP_VIOLATIONS__ || null;")
        assert violations == [], f"policy violations: {violations}"
        platform = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TOVRELANDA__.invoke('host_platform', {}).then(done, (e) => done({error: e}));")
        assert platform == "linux", f"host_platform answered {platform!r}"
        if os.environ.get("KEEP_SHOTS"):
            kept = tempfile.mkdtemp(prefix="tov-window-shot-")
            shutil.copy(shot, kept)
            print(f"window test: screenshot {os.path.join(kept, 'window.png')}")
        print("window test: 1 passed, 0 failed")
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # the program may already be gone
                pass
        for child in reversed(children):
            child.kill()
            child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
