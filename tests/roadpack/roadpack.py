#!/usr/bin/python3
"""Road pack writer for tests and benchmarks.

Written from the pack format alone, never from the C++ reader, so that the
reader's tests have an independent second implementation on the other side:
a 100-byte little-endian header, the name, source, attribution and class
table strings, then the body (meta section, geometry section) whose CRC-32 is
zlib's.

Library use:
    pack = Pack(scale=10_000_000, classes=["residential", "footway"])
    pack.add_edge([(lon, lat), ...], cls=0, direction=0)   # degrees
    data = pack.encode()

Command line:
    roadpack.py write PLAN.json OUT.mgraph
The JSON plan is {"scale": int, "classes": [names], "name": str, ...,
"edges": [{"points": [[lon, lat], ...], "class": name, "dir": 0|1|2}],
"units": bool (points already in units), "header": {field overrides}}.
"""

import json
import struct
import sys
import zlib

MAGIC = b"MRVNGRPH"

CLASS_NAMES = [
    "motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link",
    "secondary", "secondary_link", "tertiary", "tertiary_link", "unclassified",
    "residential", "service", "living_street", "pedestrian", "footway", "path",
    "cycleway", "steps", "track", "bridleway", "corridor",
]

# Field order of the fixed header; "<" keeps it little-endian and unpadded.
HEADER_FIELDS = [
    ("magic", "8s"), ("version", "B"), ("compression", "B"), ("class_count", "B"),
    ("flags", "B"), ("header_len", "I"), ("scale", "I"), ("edge_count", "I"),
    ("node_count", "I"), ("point_count", "I"), ("min_lon", "i"), ("min_lat", "i"),
    ("max_lon", "i"), ("max_lat", "i"), ("built_unix", "Q"), ("osm_unix", "Q"),
    ("meta_len", "Q"), ("geometry_len", "Q"), ("body_len", "Q"), ("crc", "I"),
    ("name_len", "H"), ("source_len", "H"), ("attribution_len", "H"),
    ("class_table_len", "H"),
]
HEADER_FORMAT = "<" + "".join(f for _, f in HEADER_FIELDS)
assert struct.calcsize(HEADER_FORMAT) == 100

MASK64 = (1 << 64) - 1


def uvarint(v):
    """Unsigned LEB128 of a value below 2**64."""
    v &= MASK64
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(n):
    """Signed 64-bit to its zigzag code: 0, -1, 1, -2 -> 0, 1, 2, 3."""
    return ((n << 1) ^ (n >> 63)) & MASK64


def svarint(n):
    return uvarint(zigzag(n))


class Pack:
    def __init__(self, scale=10_000_000, classes=None, name="test pack",
                 source="synthetic", attribution="generated for tests",
                 built_unix=1_700_000_000, osm_unix=0):
        self.scale = scale
        self.classes = list(classes if classes is not None else CLASS_NAMES)
        self.name = name
        self.source = source
        self.attribution = attribution
        self.built_unix = built_unix
        self.osm_unix = osm_unix
        # Each edge: (list of (lon_units, lat_units), class index, direction)
        self.edges = []

    def units(self, deg):
        return int(round(deg * self.scale))

    def add_edge(self, points, cls=0, direction=0, units=False):
        if isinstance(cls, str):
            cls = self.classes.index(cls)
        pts = [(int(x), int(y)) if units else (self.units(x), self.units(y)) for x, y in points]
        self.edges.append((pts, cls, direction))
        return len(self.edges) - 1

    def sections(self):
        meta = bytearray()
        geometry = bytearray()
        run_x = run_y = 0
        for pts, cls, direction in self.edges:
            meta += svarint(len(pts))
            meta.append(((cls << 2) | direction) & 0xFF)
            for x, y in pts:
                geometry += svarint(x - run_x)
                geometry += svarint(y - run_y)
                run_x, run_y = x, y
        return bytes(meta), bytes(geometry)

    def fields(self, meta, geometry):
        """The header fields a correct pack has, before any override."""
        pts = [p for e in self.edges for p in e[0]]
        ends = set()
        for e in self.edges:
            ends.add(e[0][0])
            ends.add(e[0][-1])
        strings = self.strings()
        body = meta + geometry
        return {
            "magic": MAGIC, "version": 1, "compression": 0,
            "class_count": len(self.classes), "flags": 1,
            "header_len": 100 + sum(len(s) for s in strings),
            "scale": self.scale, "edge_count": len(self.edges),
            "node_count": len(ends), "point_count": len(pts),
            "min_lon": min((p[0] for p in pts), default=0),
            "min_lat": min((p[1] for p in pts), default=0),
            "max_lon": max((p[0] for p in pts), default=0),
            "max_lat": max((p[1] for p in pts), default=0),
            "built_unix": self.built_unix, "osm_unix": self.osm_unix,
            "meta_len": len(meta), "geometry_len": len(geometry),
            "body_len": len(body), "crc": zlib.crc32(body) & 0xFFFFFFFF,
            "name_len": len(strings[0]), "source_len": len(strings[1]),
            "attribution_len": len(strings[2]), "class_table_len": len(strings[3]),
        }

    def strings(self):
        return [self.name.encode(), self.source.encode(), self.attribution.encode(),
                "\n".join(self.classes).encode()]

    def encode(self, header=None, meta=None, geometry=None, strings=None,
               recompute_crc=True, trailing=b""):
        """The pack's bytes. `header` overrides fixed-header fields; `meta`,
        `geometry` and `strings` replace the encoded sections. With
        `recompute_crc` the CRC is that of the final body unless `header`
        sets it."""
        m, g = self.sections()
        meta = m if meta is None else meta
        geometry = g if geometry is None else geometry
        f = self.fields(meta, geometry)
        s = self.strings() if strings is None else strings
        body = meta + geometry
        if not recompute_crc:
            f["crc"] = zlib.crc32(m + g) & 0xFFFFFFFF
        if header:
            f.update(header)
        head = struct.pack(HEADER_FORMAT, *[f[k] for k, _ in HEADER_FIELDS])
        return head + b"".join(s) + body + trailing


def from_plan(plan):
    pack = Pack(scale=plan.get("scale", 10_000_000),
                classes=plan.get("classes"),
                name=plan.get("name", "test pack"),
                source=plan.get("source", "synthetic"),
                attribution=plan.get("attribution", "generated for tests"))
    for e in plan["edges"]:
        pack.add_edge(e["points"], e.get("class", 0), e.get("dir", 0), units=plan.get("units", False))
    return pack


def main(argv):
    if len(argv) != 4 or argv[1] != "write":
        sys.stderr.write("usage: roadpack.py write PLAN.json OUT.mgraph\n")
        return 2
    with open(argv[2]) as f:
        plan = json.load(f)
    data = from_plan(plan).encode(header=plan.get("header"))
    with open(argv[3], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
