#!/usr/bin/python3
"""Simulated multiplexer and phones for the device tests.

    python3 tests/sim/phone.py --config <file.json> [--workdir <dir>]

Prints one JSON ready line on standard output (socket path, pairing-record
files, request log), then serves until standard input closes or it gets
SIGTERM. See README.md beside this file.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovsim.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
