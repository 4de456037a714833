#!/usr/bin/python3
"""Python's plistlib as the independent peer of our property-list codec.

  plist_peer.py make DIR   writes the corpus: for every case NAME,
                           NAME.json      the value, described in typed JSON
                           NAME.py.bin    plistlib's binary form
                           NAME.bin.json  the value plistlib itself reads back
                                          from NAME.py.bin (its writer shares
                                          equal scalars, so -0.0 after 0.0
                                          comes back as 0.0)
                           NAME.py.xml    plistlib's XML form (not for UIDs)
                           NAME.xml.json  the value plistlib itself reads back
                                          from NAME.py.xml (XML drops fractional
                                          seconds and turns CR into LF)
  plist_peer.py check DIR  loads NAME.cpp.bin / NAME.cpp.xml (written by the
                           C++ side from NAME.json) with plistlib and compares
                           them with NAME.json; for XML also compares the bytes
                           with plistlib's own output where the two must agree.
                           Prints every mismatch; exit status 1 if any.

Typed JSON keeps what JSON alone would lose: {"t": "int", "v": "<decimal>"},
{"t": "real", "bits": "<16 hex digits>"}, {"t": "date", "us": <microseconds
since 2001-01-01>}, {"t": "data", "hex": ...}, {"t": "uid", "v": "<decimal>"},
{"t": "dict", "v": [[key, value], ...]} (ordered), and so on.
"""

import datetime
import json
import math
import os
import plistlib
import struct
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def describe(v):
    if isinstance(v, bool):
        return {"t": "bool", "v": v}
    if isinstance(v, int):
        return {"t": "int", "v": str(v)}
    if isinstance(v, float):
        return {"t": "real", "bits": struct.pack(">d", v).hex()}
    if isinstance(v, str):
        return {"t": "str", "v": v}
    if isinstance(v, (bytes, bytearray)):
        return {"t": "data", "hex": bytes(v).hex()}
    if isinstance(v, datetime.datetime):
        delta = v - EPOCH
        us = (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
        return {"t": "date", "us": us}
    if isinstance(v, plistlib.UID):
        return {"t": "uid", "v": str(v.data)}
    if isinstance(v, list):
        return {"t": "array", "v": [describe(e) for e in v]}
    if isinstance(v, dict):
        return {"t": "dict", "v": [[k, describe(e)] for k, e in v.items()]}
    raise TypeError(type(v))


def build(d):
    t = d["t"]
    if t == "bool":
        return d["v"]
    if t == "int":
        return int(d["v"])
    if t == "real":
        return struct.unpack(">d", bytes.fromhex(d["bits"]))[0]
    if t == "str":
        return d["v"]
    if t == "data":
        return bytes.fromhex(d["hex"])
    if t == "date":
        return EPOCH + datetime.timedelta(microseconds=d["us"])
    if t == "uid":
        return plistlib.UID(int(d["v"]))
    if t == "array":
        return [build(e) for e in d["v"]]
    if t == "dict":
        return {k: build(e) for k, e in d["v"]}
    raise ValueError(t)


def same(a, b, path="$"):
    """Strict comparison: kinds must match (True is not 1), floats by bits
    (NaN equals NaN, -0.0 differs from 0.0), dict key order matters."""
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, float):
        if math.isnan(a) and math.isnan(b):
            return None
        if struct.pack(">d", a) != struct.pack(">d", b):
            return f"{path}: {a!r} != {b!r}"
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: length {len(a)} != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            r = same(x, y, f"{path}[{i}]")
            if r:
                return r
        return None
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            return f"{path}: keys differ"
        for k in a:
            r = same(a[k], b[k], f"{path}.{k!r}")
            if r:
                return r
        return None
    if a != b:
        return f"{path}: {a!r} != {b!r}"
    return None


def has(v, pred):
    if pred(v):
        return True
    if isinstance(v, list):
        return any(has(e, pred) for e in v)
    if isinstance(v, dict):
        return any(pred(k) or has(e, pred) for k, e in v.items())
    return False


def xml_capable(v):
    """Values plistlib can write as XML without loss of kind."""
    return not has(v, lambda x: isinstance(x, plistlib.UID))


def deep(levels, leaf):
    v = leaf
    for i in range(levels):
        v = [v] if i % 2 == 0 else {"k": v, "z": i}
    return v


def cases():
    d = datetime.datetime
    ints = [0, 1, 14, 15, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
            -1, -255, -256, -(2**31), -(2**63)]
    reals = [0.0, -0.0, 1.0, 1.5, -2.25, 0.1, 1e16, 1e-5, 123456789.125, 5e-324, 2.2250738585072014e-308,
             2.225073858507201e-308, 1.7976931348623157e308, 1e300, -1e-300, math.inf, -math.inf, math.nan]
    strings = ["", "hello", "a&b<c>d\"e'f]]>", "tab\tnew\nline", "caf\u00e9", "\u65e5\u672c\u8a9e",
               "smile \U0001F600 clef \U0001D11E", "\U0010FFFF", "x" * 1000, "carriage\rreturn",
               "\u00ff" * 20, "mixed ascii and \u00fc", "  padded  ", "\u2028\ufeff"]
    out = {
        "bool_true": True,
        "bool_false": False,
        "ints": ints,
        "int_min": -(2**63),
        "int_max": 2**63 - 1,
        "uint_max": 2**64 - 1,
        "reals": reals,
        "real_nan": math.nan,
        "strings": strings,
        "astral_key": {"\U0001F511 key": "v", "plain": "\U0001F600"},
        "data_empty": b"",
        "data_bytes": bytes(range(256)),
        "data_long": bytes((i * 7 + 3) % 256 for i in range(1000)),
        "data_deep": deep(9, bytes(range(200))),
        "dates": [d(2001, 1, 1), d(1970, 1, 1), d(2024, 2, 29, 12, 34, 56), d(1, 1, 1),
                  d(9999, 12, 31, 23, 59, 59), d(1900, 3, 1, 0, 0, 1)],
        "date_fraction": d(2020, 5, 17, 1, 2, 3, 250000),
        "uids": [plistlib.UID(0), plistlib.UID(255), plistlib.UID(256), plistlib.UID(2**32),
                 plistlib.UID(2**64 - 1)],
        "archive": {"$archiver": "NSKeyedArchiver", "$version": 100000,
                    "$top": {"root": plistlib.UID(1)}, "$objects": ["$null", "hi"]},
        "empty_dict": {},
        "empty_array": [],
        "key_order": {"zeta": 1, "alpha": 2, "Mid": 3, "": 4, "beta": [True, False]},
        "count_15": list(range(15)),
        "count_300": {f"key{i:03}": i for i in range(300)},
        "many_objects": list(range(70000)),
        "nested_100": deep(100, "leaf"),
        "nested_empty": [[], {}, [[]], {"a": {}}],
        "mixed": {"Request": "StartService", "Port": 62078, "EnableSSL": True,
                  "Escrow": b"\x00\x01secret", "When": d(2023, 6, 1, 8, 0, 0), "Ratio": 0.5,
                  "List": [1, "two", 3.0, [b"4"], {"five": 5}]},
    }
    return out


def make(root):
    os.makedirs(root, exist_ok=True)
    for name, value in cases().items():
        with open(os.path.join(root, name + ".json"), "w") as f:
            json.dump(describe(value), f)
        binary = plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)
        with open(os.path.join(root, name + ".py.bin"), "wb") as f:
            f.write(binary)
        with open(os.path.join(root, name + ".bin.json"), "w") as f:
            json.dump(describe(plistlib.loads(binary)), f)
        if xml_capable(value):
            xml = plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False)
            with open(os.path.join(root, name + ".py.xml"), "wb") as f:
                f.write(xml)
            with open(os.path.join(root, name + ".xml.json"), "w") as f:
                json.dump(describe(plistlib.loads(xml)), f)
    return 0


def check(root):
    failures = []
    checked = 0
    for entry in sorted(os.listdir(root)):
        if not entry.endswith(".json") or entry.endswith(".xml.json") or entry.endswith(".bin.json"):
            continue
        name = entry[:-5]
        with open(os.path.join(root, entry)) as f:
            expected = build(json.load(f))
        for kind in ("bin", "xml"):
            path = os.path.join(root, f"{name}.cpp.{kind}")
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                raw = f.read()
            try:
                got = plistlib.loads(raw, fmt=plistlib.FMT_BINARY if kind == "bin" else plistlib.FMT_XML)
            except Exception as e:  # noqa: BLE001 - any failure is a finding
                failures.append(f"{name}.{kind}: plistlib refused it: {e!r}")
                continue
            # XML dates carry whole seconds only.
            want = _floor_dates(expected) if kind == "xml" else expected
            diff = same(want, got)
            if diff:
                failures.append(f"{name}.{kind}: {diff}")
            checked += 1
            # Byte-for-byte layout against plistlib, where plistlib's output
            # is lossless (it rewrites CR as LF; we write a reference).
            if kind == "xml" and not has(expected, lambda x: isinstance(x, str) and "\r" in x):
                ref = plistlib.dumps(expected, fmt=plistlib.FMT_XML, sort_keys=False)
                if ref != raw:
                    failures.append(f"{name}.xml: bytes differ from plistlib's at {_first_diff(ref, raw)}")
    for f in failures:
        print(f)
    print(f"checked {checked} files, {len(failures)} failures")
    return 1 if failures or checked == 0 else 0


def _floor_dates(v):
    if isinstance(v, datetime.datetime):
        return v.replace(microsecond=0)
    if isinstance(v, list):
        return [_floor_dates(e) for e in v]
    if isinstance(v, dict):
        return {k: _floor_dates(e) for k, e in v.items()}
    return v


def _first_diff(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"byte {i}"
    return f"length {len(a)} vs {len(b)}"


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "check"):
        print(__doc__)
        sys.exit(2)
    sys.exit(make(sys.argv[2]) if sys.argv[1] == "make" else check(sys.argv[2]))
