#!/usr/bin/python3
"""`cmake --install` into a temporary prefix lays out exactly the program,
its licence notice, a link to it on the PATH, its desktop entry and icons;
and the installed program runs from there.

    install_test.py <cmake> <build folder>
"""

import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile

APP_ID = "app.tovrelanda.Tovrelanda"
EXPECTED = {
    "bin/tovrelanda",
    "lib/tovrelanda/tovrelanda",
    "lib/tovrelanda/THIRD-PARTY.md",
    f"share/applications/{APP_ID}.desktop",
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    f"share/icons/hicolor/48x48/apps/{APP_ID}.png",
    f"share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"share/icons/hicolor/256x256/apps/{APP_ID}.png",
}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is no PNG"
    return struct.unpack(">II", head[16:24])


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    prefix = tempfile.mkdtemp(prefix="tov-install-")
    try:
        done = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
        assert done.returncode == 0, f"cmake --install failed: {done.stdout}{done.stderr}"
        found = set()
        for root, dirs, files in os.walk(prefix):
            for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                found.add(os.path.relpath(os.path.join(root, name), prefix))
        assert found == EXPECTED, f"installed {sorted(found - EXPECTED)} more and {sorted(EXPECTED - found)} less"

        program = os.path.join(prefix, "lib/tovrelanda/tovrelanda")
        link = os.path.join(prefix, "bin/tovrelanda")
        assert os.access(program, os.X_OK) and not os.path.islink(program), "the program is not a plain executable"
        # Relative, so the prefix can move; the program a self-update replaces
        # is the file itself, never the link.
        assert os.readlink(link) == "../lib/tovrelanda/tovrelanda", os.readlink(link)
        assert os.path.samefile(link, program)

        entry = configparser.ConfigParser(interpolation=None, strict=True)
        entry.optionxform = str
        entry.read(os.path.join(prefix, f"share/applications/{APP_ID}.desktop"), encoding="utf-8")
        desktop = entry["Desktop Entry"]
        assert desktop["Type"] == "Application" and desktop["Name"] == "Tovrelanda", dict(desktop)
        assert desktop["Exec"].split()[0] == "tovrelanda" and desktop["Icon"] == APP_ID, dict(desktop)
        if shutil.which("desktop-file-validate"):
            check = subprocess.run(["desktop-file-validate", os.path.join(prefix, f"share/applications/{APP_ID}.desktop")],
                                   capture_output=True, text=True)
            assert check.returncode == 0, check.stdout + check.stderr
        for size in (48, 128, 256):
            assert png_size(os.path.join(prefix, f"share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")) == (size, size)
        with open(os.path.join(prefix, f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"), encoding="utf-8") as f:
            assert "<svg" in f.read(200)

        # The installed program starts from the link on the PATH; without a
        # display it says so and exits with status 1 (it opens no window here).
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=prefix, XDG_DATA_HOME=os.path.join(prefix, "data"), ASAN_OPTIONS="detect_leaks=0",
                   PATH=os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", ""))
        run = subprocess.run(["tovrelanda"], env=env, capture_output=True, text=True, timeout=60)
        assert run.returncode == 1 and "display" in (run.stdout + run.stderr).lower(), (run.returncode, run.stderr)
        print("app install: 1 passed, 0 failed")
        return 0
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
