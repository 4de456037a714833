#!/usr/bin/python3
"""Failure signatures computed independently with Python's own hash.

With PYTHONHASHSEED=0, CPython 3.11+ hashes bytes with SipHash-1-3 under a
key of sixteen zero bytes. Reads JSON {"parts": [[text, ...], ...], "bytes":
[hex, ...]} on stdin and prints {"parts": [u64, ...], "bytes": [u64, ...]}:
the signature of each part list (each part cut to 200 characters, ASCII
digits made '#', UTF-8, then a 0xFF byte) and the hash of each byte string.
"""

import json
import os
import sys

if os.environ.get("PYTHONHASHSEED") != "0":
    sys.exit("run with PYTHONHASHSEED=0")
if sys.hash_info.algorithm != "siphash13":
    sys.exit("this Python does not hash with siphash13: " + sys.hash_info.algorithm)

request = json.load(sys.stdin)
mask = (1 << 64) - 1


def stream(parts):
    out = bytearray()
    for part in parts:
        out += "".join("#" if c in "0123456789" else c for c in part[:200]).encode("utf-8")
        out.append(0xFF)
    return bytes(out)


json.dump({"parts": [hash(stream(p)) & mask for p in request["parts"]],
           "bytes": [hash(bytes.fromhex(h)) & mask for h in request["bytes"]]}, sys.stdout)
