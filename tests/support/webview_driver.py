"""Drives a program's real window under Xvfb through WebKitWebDriver.

    with Desktop() as desk:                        # a private Xvfb display
        with desk.session(binary) as driver:       # selenium, started with --automation
            driver.execute_script(...)

Everything started here is killed in `finally`, whatever happens. Runs on
Debian's /usr/bin/python3 with python3-selenium.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import contextmanager

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

# The browser name the program gives WebDriver for its automation session.
BROWSER_NAME = "Tovrelanda"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_port(port, deadline):
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"WebKitWebDriver did not listen on {port}")


def _wait_page(driver, deadline):
    """Waits until the program's page has loaded and its interface is in.

    The session starts on the view's first, empty document and the program
    then navigates to its page: a script run while that navigation replaces
    the document can fail (more so on a busy machine), which only
    means the page is not there yet."""
    last = None
    while time.monotonic() < deadline:
        try:
            if driver.execute_script("return !!window.__TOVRELANDA__ && document.readyState === 'complete';"):
                return
        except WebDriverException as e:
            last = e
        time.sleep(0.05)
    raise RuntimeError(f"the page did not load (last script error: {last})")


def _kill(proc):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


class Desktop:
    """A private Xvfb display with its own temporary home for the program."""

    def __init__(self, width=1920, height=1080, white_root=False):
        self.size = (width, height)
        # A white screen behind the windows, where the test must tell a
        # dark window from the bare screen.
        self.white_root = white_root
        self.xvfb = None
        self.display = None
        self.home = None

    def __enter__(self):
        self.home = tempfile.mkdtemp(prefix="tov-window-")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset", *(["-wr"] if self.white_root else [])],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.__exit__(None, None, None)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.strip().decode()
        return self

    def __exit__(self, *exc):
        _kill(self.xvfb)
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)

    def env(self, **extra):
        """The environment programs on this display run with."""
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "MORVANE_LOG", "MORVANE_PACKS_DIR"):
            env.pop(name, None)
        env.update(DISPLAY=self.display, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), NO_COLOR="1",
                   # The dev build runs under AddressSanitizer; GTK and fontconfig
                   # keep caches until exit, which its leak check would report.
                   ASAN_OPTIONS="detect_leaks=0")
        env.update(extra)
        return env

    @contextmanager
    def session(self, binary, timeout=60, **env):
        """A WebDriver session on `binary`'s own window.

        Starting the program through the driver can stall on a loaded
        machine (session creation never answers); a second try gets a fresh
        driver and program."""
        driver = driver_proc = None
        try:
            for attempt in (1, 2):
                driver_proc = self._start_driver(env)
                try:
                    driver = self._open(binary, driver_proc.port, timeout)
                    break
                except Exception as e:  # noqa: BLE001 - one more try, then the failure is the test's
                    _kill(driver_proc)
                    if attempt == 2:
                        raise RuntimeError(f"the program did not start under the driver: {e!r}") from e
            yield driver
        finally:
            if driver is not None:
                try:
                    driver.quit()
                except Exception:  # the program may already be gone
                    pass
            _kill(driver_proc)

    def _start_driver(self, env):
        port = _free_port()
        # The program's output goes where WebKitWebDriver's goes: to the
        # test's log when TOV_WINDOW_VERBOSE is set.
        quiet = None if os.environ.get("TOV_WINDOW_VERBOSE") else subprocess.DEVNULL
        proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env(**env),
                                stdout=quiet, stderr=quiet, start_new_session=True)
        proc.port = port
        try:
            _wait_port(port, time.monotonic() + 20)
        except BaseException:
            _kill(proc)
            raise
        return proc

    @staticmethod
    def _open(binary, port, timeout):
        options = ArgOptions()
        options.set_capability("browserName", BROWSER_NAME)
        options.set_capability("webkitgtk:browserOptions",
                               {"binary": os.path.abspath(binary), "args": ["--automation"]})
        # Session creation waits forever if the program never allows
        # automation: a client time-out turns that into a failure.
        RemoteConnection.set_timeout(timeout)
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        try:
            driver.set_script_timeout(timeout)
            # The program loads its page once the session has its view.
            _wait_page(driver, time.monotonic() + timeout)
        except BaseException:
            try:
                driver.quit()
            except Exception:  # noqa: BLE001 - the program may be gone
                pass
            raise
        return driver

    def run(self, argv, timeout=60, **env):
        """Runs a program on this display to its end: (status, stdout, stderr)."""
        proc = subprocess.Popen(argv, env=self.env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
            return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")
        finally:
            _kill(proc)

    def screenshot(self, path):
        """The whole screen as a PNG (window frame and buttons included)."""
        subprocess.run(["/usr/bin/python3", "-c",
                        "import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                        "w = Gdk.get_default_root_window(); "
                        "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())"
                        ".savev(sys.argv[1], 'png', [], [])", path],
                       env=self.env(), check=True, timeout=30)


class WindowTest(unittest.TestCase):
    """One program in one window for a whole test class: `binary` names it,
    `window_env` the environment it starts with (besides the desktop's)."""

    binary = None
    session_timeout = 60

    @classmethod
    def window_env(cls, desk):
        return {}

    @classmethod
    def setUpClass(cls):
        cls.desk = Desktop().__enter__()
        try:
            cls.session_cm = cls.desk.session(cls.binary, timeout=cls.session_timeout, **cls.window_env(cls.desk))
            cls.driver = cls.session_cm.__enter__()
        except BaseException:
            cls.desk.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session_cm.__exit__(None, None, None)
        finally:
            cls.desk.__exit__(None, None, None)


def call(driver, command, args=None):
    """invoke(command, args) in the page: ("ok", value) or ("rejected", reason)."""
    return driver.execute_async_script(
        "const [cmd, args, done] = arguments;"
        "window.__TOVRELANDA__.invoke(cmd, args === null ? undefined : args)"
        ".then((v) => done(['ok', v]), (e) => done(['rejected', e]));",
        command, args)


def in_own_network(what, otherwise):
    """Runs the test's own script again in a fresh network namespace whose only
    device is loopback, so nothing it starts can reach past 127.0.0.1. Where no
    namespace can be had it prints `what` and `otherwise` (what the test relies
    on instead) and carries on where it is."""
    if os.environ.get("TOV_OWN_NETWORK") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if shutil.which("unshare") is None or \
            subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        print(f"{what}: no private network namespace here; {otherwise}")
        return
    script = os.path.abspath(sys.argv[0])
    env = dict(os.environ, TOV_OWN_NETWORK="1")
    os.execvpe("unshare", ["unshare", "--net", sys.executable, script, *sys.argv[1:]], env)


def wait_for(driver, script, what, timeout=120, args=()):
    """Runs `script` in the page until it returns something true, and returns
    that; a page being replaced under the driver counts as not there yet."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = driver.execute_script(script, *args)
        except WebDriverException:
            last = None
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
