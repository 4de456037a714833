#!/usr/bin/python3
"""Writes damaged road packs, one per fault the reader must name, plus packs
with several faults at once, and a manifest.json saying what each reader must
answer:

    [{"file": "...", "full": "<message or ok>", "header": "<message or ok>"}]

"full" is what decoding the whole pack yields, "header" what reading only the
header and strings yields. Expected texts come from this file's own reading of
the format (`header_verdict`), so the order of the checks is tested against a
second implementation.

usage: make_cases.py OUT_DIR
"""

import itertools
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from roadpack import Pack, svarint, uvarint, zigzag  # noqa: E402

OK = "ok"


def corrupt(detail):
    return "pack is corrupt: " + detail


def base_pack():
    p = Pack(scale=10_000_000, classes=["residential", "footway", "motorway"], name="cases")
    p.add_edge([(16.37, 48.20), (16.371, 48.20), (16.372, 48.2005)], "residential", 0)
    p.add_edge([(16.372, 48.2005), (16.372, 48.201)], "footway", 1)
    p.add_edge([(16.372, 48.201), (16.37, 48.20)], "motorway", 2)
    return p


def header_verdict(f, strings):
    """The header checks in their fixed order; the first that fails decides."""
    if f["magic"] != b"MRVNGRPH":
        return "not a road graph pack"
    if f["version"] != 1:
        return "pack format version %d is newer than this app understands" % f["version"]
    if f["compression"] != 0:
        return "pack body uses compression %d, which this app cannot read" % f["compression"]
    if not f["flags"] & 1:
        return corrupt("pack is not in morton order")
    if not 1 <= f["class_count"] <= 64:
        return corrupt("class count is out of range")
    if not 10_000 <= f["scale"] <= 10_000_000:
        return corrupt("coordinate scale is out of range")
    if f["header_len"] != 100 + f["name_len"] + f["source_len"] + f["attribution_len"] + f["class_table_len"]:
        return corrupt("header length disagrees with its strings")
    if f["min_lon"] > f["max_lon"] or f["min_lat"] > f["max_lat"]:
        return corrupt("bounds are inside out")
    if f["edge_count"] == 0:
        return corrupt("pack holds no edges")
    if f["point_count"] < 2 * f["edge_count"]:
        return corrupt("fewer points than the edges need")
    if f["node_count"] == 0 or f["node_count"] > f["point_count"]:
        return corrupt("node count is impossible")
    total = f["meta_len"] + f["geometry_len"]
    if total >= 1 << 64 or total != f["body_len"] or f["body_len"] > 0x2000_0000:
        return corrupt("body length is impossible")
    if f["meta_len"] < 2 * f["edge_count"] or f["geometry_len"] < 2 * f["point_count"]:
        return corrupt("counts exceed the body")
    for s in strings:
        try:
            s.decode("utf-8", errors="strict")
        except UnicodeDecodeError:
            return corrupt("header strings are not utf-8")
    scale = float(f["scale"])
    for lon, lat in ((f["min_lon"], f["min_lat"]), (f["max_lon"], f["max_lat"])):
        if abs(lon / scale) > 180 or abs(lat / scale) > 90:
            return corrupt("bounds are not a place on earth")
    return OK


# Header faults, each one override of the fixed header, in check order.
HEADER_CASES = [
    ("magic", {"magic": b"MRVNGRPX"}),
    ("version2", {"version": 2}),
    ("version255", {"version": 255}),
    ("compression1", {"compression": 1}),
    ("flags0", {"flags": 0}),
    ("flags_other_bits", {"flags": 0xFE}),
    ("class_count0", {"class_count": 0}),
    ("class_count65", {"class_count": 65}),
    ("scale_low", {"scale": 9_999}),
    ("scale_high", {"scale": 10_000_001}),
    ("header_len", {"header_len_delta": 1}),
    ("lon_inside_out", {"min_lon": 170_000_000, "max_lon": 160_000_000}),
    ("lat_inside_out", {"min_lat": 490_000_000}),
    ("no_edges", {"edge_count": 0}),
    ("few_points", {"point_count": 5}),
    ("nodes0", {"node_count": 0}),
    ("nodes_over_points", {"node_count": 8}),
    ("body_sum_overflow", {"meta_len": (1 << 64) - 1, "geometry_len": 2, "body_len": 1}),
    ("body_mismatch", {"body_len_delta": 1}),
    ("body_too_big", {"meta_len": 0x2000_0000 - 10, "geometry_len": 11, "body_len": 0x2000_0001}),
    ("meta_too_small", {"meta_len": 5, "geometry_len_from_meta": True}),
    ("geometry_too_small", {"geometry_len": 13, "meta_len_from_geometry": True}),
    ("lon_off_earth", {"min_lon": -1_810_000_000}),
    ("lat_off_earth", {"max_lat": 910_000_000}),
]


def apply(fields, overrides):
    f = dict(fields)
    for k, v in overrides.items():
        if k == "header_len_delta":
            f["header_len"] += v
        elif k == "body_len_delta":
            f["body_len"] += v
        elif k == "geometry_len_from_meta":
            f["geometry_len"] = f["body_len"] - f["meta_len"]
        elif k == "meta_len_from_geometry":
            f["meta_len"] = f["body_len"] - f["geometry_len"]
        else:
            f[k] = v
    return f


def pack_bytes(f, strings, body):
    from roadpack import HEADER_FIELDS, HEADER_FORMAT
    g = dict(f)
    g["meta_len"] &= (1 << 64) - 1
    return struct.pack(HEADER_FORMAT, *[g[k] for k, _ in HEADER_FIELDS]) + b"".join(strings) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    manifest = []

    def emit(name, data, full, header):
        path = os.path.join(out, name + ".mgraph")
        with open(path, "wb") as fh:
            fh.write(data)
        manifest.append({"file": name + ".mgraph", "full": full, "header": header})

    p = base_pack()
    meta, geometry = p.sections()
    strings = p.strings()
    base = p.fields(meta, geometry)
    body = meta + geometry
    good = p.encode()
    emit("valid", good, OK, OK)
    emit("valid_trailing", good + b"\x00garbage", OK, OK)

    # Too short or not a pack at all.
    emit("empty", b"", "not a road graph pack", "not a road graph pack")
    emit("short99", good[:99], "not a road graph pack", "not a road graph pack")
    emit("magic100", b"XRVNGRPH" + good[8:100], "not a road graph pack", "not a road graph pack")

    # Single header faults, then every compatible pair: the verdict of the
    # pair must be that of the check that comes first.
    cases = []
    for name, ov in HEADER_CASES:
        f = apply(base, ov)
        verdict = header_verdict(f, strings)
        assert verdict != OK, name
        cases.append((name, ov))
        emit("h_" + name, pack_bytes(f, strings, body), verdict, verdict)
    for (n1, o1), (n2, o2) in itertools.combinations(cases, 2):
        def touched(o):
            keys = set(o)
            if "header_len_delta" in keys: keys.add("header_len")
            if "body_len_delta" in keys: keys.add("body_len")
            if "geometry_len_from_meta" in keys: keys |= {"geometry_len", "meta_len"}
            if "meta_len_from_geometry" in keys: keys |= {"geometry_len", "meta_len"}
            if keys & {"meta_len", "geometry_len", "body_len"}: keys |= {"meta_len", "geometry_len", "body_len"}
            if keys & {"min_lon", "max_lon", "min_lat", "max_lat"}: keys |= {"min_lon", "max_lon", "min_lat", "max_lat"}
            return keys
        if touched(o1) & touched(o2):
            continue
        f = apply(apply(base, o1), o2)
        verdict = header_verdict(f, strings)
        emit("hh_%s__%s" % (n1, n2), pack_bytes(f, strings, body), verdict, verdict)

    # Strings: not UTF-8 (a bare continuation byte, an overlong NUL, a
    # surrogate), with every length consistent.
    for tag, bad in (("cont", b"\x80"), ("overlong", b"\xc0\x80"), ("surrogate", b"\xed\xa0\x80")):
        s = [strings[0], bad + strings[1], strings[2], strings[3]]
        f = dict(base, source_len=len(s[1]), header_len=100 + sum(map(len, s)))
        verdict = header_verdict(f, s)
        assert verdict == corrupt("header strings are not utf-8")
        emit("s_utf8_" + tag, pack_bytes(f, s, body), verdict, verdict)
    # Valid multi-byte text passes.
    s = [u"Wien – Landstraße 🚲".encode(), strings[1], strings[2], strings[3]]
    f = dict(base, name_len=len(s[0]), header_len=100 + sum(map(len, s)))
    emit("s_utf8_ok", pack_bytes(f, s, body), OK, OK)
    # Not UTF-8 and off the earth: strings are looked at first.
    s = [b"\xff", strings[1], strings[2], strings[3]]
    f = dict(base, name_len=1, header_len=100 + sum(map(len, s)), min_lon=-1_810_000_000)
    emit("s_utf8_before_bounds", pack_bytes(f, s, body), corrupt("header strings are not utf-8"),
         corrupt("header strings are not utf-8"))

    # Truncation: inside the strings both readers notice, inside the body only
    # the full decoder.
    emit("cut_strings", good[:105], "pack is truncated", "pack is truncated")
    emit("cut_body", good[:len(good) - 1], "pack is truncated", OK)
    # Truncation outranks a bad checksum (the body is never looked at).
    damaged = bytearray(good)
    damaged[-5] ^= 0x40
    emit("cut_and_crc", bytes(damaged[:-1]), "pack is truncated", OK)
    emit("crc", bytes(damaged), "pack body failed its checksum", OK)
    bad_crc = dict(base, crc=base["crc"] ^ 1)
    emit("crc_field", pack_bytes(bad_crc, strings, body), "pack body failed its checksum", OK)
    # The strings and bounds are judged before the body's length, and the
    # checksum before the class table.
    off_earth = dict(base, min_lon=-1_810_000_000)
    emit("bounds_before_cut", pack_bytes(off_earth, strings, body)[:-1], corrupt("bounds are not a place on earth"),
         corrupt("bounds are not a place on earth"))
    crc_and_classes = dict(base, class_count=base["class_count"] + 1, crc=base["crc"] ^ 1)
    emit("crc_before_classes", pack_bytes(crc_and_classes, strings, body), "pack body failed its checksum", OK)

    # Everything below recomputes the CRC, so the later checks are reached.
    def body_case(name, full, meta_b=None, geom_b=None, header=None, pack=None, trailing=b""):
        pk = pack or p
        m0, g0 = pk.sections()
        mb = m0 if meta_b is None else meta_b
        gb = g0 if geom_b is None else geom_b
        f = pk.fields(mb, gb)
        if header:
            f.update(header)
        f["crc"] = zlib.crc32(mb + gb) & 0xFFFFFFFF
        emit(name, pack_bytes(f, pk.strings(), mb + gb) + trailing, full,
             header_verdict(f, pk.strings()))

    # Class table: two names with a count of 3; one repeated name is fine.
    q = base_pack()
    q.classes = ["motorway", "residential"]
    m0, g0 = q.sections()
    body_case("classes_short", corrupt("class table does not hold what it claims"), pack=q,
              header={"class_count": 3})
    q2 = Pack(classes=["residential", "residential"])
    q2.add_edge([(16.37, 48.2), (16.371, 48.2)], 1, 0)
    body_case("classes_repeated", OK, pack=q2)
    # The class table outranks any fault of the edges.
    body_case("classes_before_edges", corrupt("class table does not hold what it claims"), pack=q,
              header={"class_count": 3}, meta_b=bytes([0x02, 0x03]) + m0[2:])

    def meta_of(records):
        return b"".join(records)

    def rec(count_bytes, flag):
        return count_bytes + bytes([flag])

    six = svarint(3)   # zigzag(3) = 6
    four = svarint(2)  # zigzag(2) = 4
    # A non-minimal varint (4 with a redundant continuation byte) pads the meta
    # section so that the body-size check still passes with fewer records.
    four_long = bytes([0x84, 0x80, 0x00])
    flag0 = (0 << 2) | 0
    flag1 = (1 << 2) | 1
    flag2 = (2 << 2) | 2
    normal = [rec(six, flag0), rec(four, flag1), rec(four, flag2)]

    # 6 (a count of 3) as a four-byte varint.
    six_long = bytes([0x86, 0x80, 0x80, 0x00])
    body_case("meta_runs_off_at_edge", corrupt("a varint runs off the end of its section"),
              meta_b=meta_of([rec(six_long, flag0), rec(four, flag1)]))
    body_case("meta_runs_off_inside", corrupt("a varint runs off the end of its section"),
              meta_b=meta_of(normal[:2]) + b"\x84\x80")
    ten_cont = b"\xff" * 9 + b"\x81"
    body_case("meta_too_long", corrupt("a varint is too long to be a number"),
              meta_b=meta_of(normal[:2]) + ten_cont + b"\x00")
    body_case("meta_ten_at_end", corrupt("a varint runs off the end of its section"),
              meta_b=meta_of(normal[:2]) + ten_cont)
    # Ten bytes, the tenth giving bit 63: 2^63 + 1 is a huge negative count.
    body_case("meta_bit63", corrupt("edge has fewer than two points"),
              meta_b=meta_of(normal[:2]) + b"\x81" + b"\x80" * 8 + b"\x01" + bytes([flag2]))
    # Only bit 0 of the tenth byte counts: 0x7e there adds nothing, so the
    # count is 0.
    body_case("meta_tenth_high_bits_ignored", corrupt("edge has fewer than two points"),
              meta_b=meta_of(normal[:2]) + b"\x80" * 9 + b"\x7e" + bytes([flag2]))
    body_case("meta_count_minus2", corrupt("edge has fewer than two points"),
              meta_b=meta_of([rec(uvarint(3), flag0)] + normal[1:]))
    body_case("meta_count_one", corrupt("edge has fewer than two points"),
              meta_b=meta_of([rec(svarint(1), flag0)] + normal[1:]))
    body_case("meta_ends_mid_edge", corrupt("meta section ends mid-edge"),
              meta_b=meta_of([rec(six + b"", flag0)]) + four_long + bytes([flag1]) + four)
    body_case("direction3", corrupt("edge direction is not a direction"),
              meta_b=meta_of([normal[0], rec(four, (1 << 2) | 3), normal[2]]))
    body_case("class_index", corrupt("edge names a class the table does not have"),
              meta_b=meta_of([normal[0], rec(four, (3 << 2) | 1), normal[2]]))
    # Direction is looked at before the class index.
    body_case("direction_before_class", corrupt("edge direction is not a direction"),
              meta_b=meta_of([normal[0], rec(four, (63 << 2) | 3), normal[2]]))

    # Geometry faults. The base geometry starts with absolute coordinates, so
    # it has many more bytes than twice the point count.
    mb, gb = p.sections()
    body_case("geom_runs_off", corrupt("a varint runs off the end of its section"),
              geom_b=gb[:-1])
    body_case("geom_runs_off_lat", corrupt("a varint runs off the end of its section"),
              geom_b=gb[:-1] + b"\x80")
    body_case("geom_too_long", corrupt("a varint is too long to be a number"),
              geom_b=b"\xff" * 9 + b"\x80" + gb[5:])

    def geometry_of(points):
        out = bytearray()
        for dx, dy in points:
            out += svarint(dx) + svarint(dy)
        return bytes(out)

    x0, y0 = p.edges[0][0][0]
    # First point far outside the 32-bit range on the longitude axis.
    deltas = [(x0, y0)] + [(b[0] - a[0], b[1] - a[1]) for a, b in
                           zip([q for e in p.edges for q in e[0]], [q for e in p.edges for q in e[0]][1:])]
    body_case("lon_out_of_range", corrupt("coordinate out of range"),
              geom_b=geometry_of([(1 << 40, y0)] + deltas[1:]))
    body_case("lat_out_of_range", corrupt("coordinate out of range"),
              geom_b=geometry_of([(x0, -(1 << 33))] + deltas[1:]))
    # A delta of the largest 64-bit values: the sum must not overflow first.
    body_case("delta_int64_max", corrupt("coordinate out of range"),
              geom_b=geometry_of([(x0, y0), ((1 << 63) - 1, 0)] + deltas[2:]))
    body_case("delta_int64_min", corrupt("coordinate out of range"),
              geom_b=geometry_of([(x0, y0), (-(1 << 63), 0)] + deltas[2:]))
    # A varint fault of the latitude delta comes before a range fault of the
    # longitude delta of the same point.
    body_case("varint_before_range", corrupt("a varint is too long to be a number"),
              geom_b=svarint(1 << 40) + b"\xff" * 9 + b"\x80" + b"\x00" * 20)
    # Running sums carry across edges: here every edge's first point is coded
    # against (0, 0), which puts edge 1 far outside the bounds.
    reset = bytearray()
    for pts, _, _ in p.edges:
        rx = ry = 0
        for x, y in pts:
            reset += svarint(x - rx) + svarint(y - ry)
            rx, ry = x, y
    body_case("no_reset_between_edges", corrupt("point falls outside the declared bounds"), geom_b=bytes(reset))
    body_case("outside_bounds", corrupt("point falls outside the declared bounds"),
              header={"max_lon": base["max_lon"] - 1})
    body_case("outside_bounds_lat", corrupt("point falls outside the declared bounds"),
              header={"min_lat": base["min_lat"] + 1})
    # Leftovers and count disagreements, each outranking the next.
    body_case("meta_left_over", corrupt("meta section has bytes left over"), meta_b=mb + b"\x00")
    body_case("geometry_left_over", corrupt("geometry section has bytes left over"), geom_b=gb + b"\x00")
    body_case("points_disagree", corrupt("point count disagrees with the header"),
              header={"point_count": base["point_count"] - 1})
    body_case("nodes_disagree", corrupt("node count disagrees with the header"),
              header={"node_count": base["node_count"] - 1})
    body_case("nodes_disagree_more", corrupt("node count disagrees with the header"),
              header={"node_count": base["node_count"] + 1})
    body_case("meta_before_geometry_left_over", corrupt("meta section has bytes left over"),
              meta_b=mb + b"\x00", geom_b=gb + b"\x00", header={"node_count": 1})
    body_case("geometry_before_points", corrupt("geometry section has bytes left over"),
              geom_b=gb + b"\x00", header={"point_count": 6, "node_count": 1})
    body_case("points_before_nodes", corrupt("point count disagrees with the header"),
              header={"point_count": 6, "node_count": 1})
    body_case("body_trailing", OK, trailing=b"\xff" * 7)

    with open(os.path.join(out, "manifest.json"), "w") as fh:
        json.dump(manifest, fh, indent=1)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_cases.py OUT_DIR\n")
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
