#!/usr/bin/python3
"""Synthetic but realistic road networks, written as road packs.

A city grid of residential streets with tertiary, secondary and primary
arterials every few blocks and a trunk road through the middle; one-way
residential streets in alternating directions (some stored against their
drawing direction as "backward only"); a pedestrian zone in the centre; a
motorway ring of two one-way carriageways with on- and off-ramps; footways and
cycleways across park blocks, steps, service spurs, living streets, tracks,
paths and bridleways at the edge of town, a rare corridor, loops and a class
the reader does not know. Optionally a separate island network (unreachable by
road) a few kilometres away. Same arguments and seed, same bytes.

usage:
  gen_network.py --edges N [--seed S] [--spacing M] [--island]
                 [--lat DEG] [--lon DEG] [--scale UNITS] OUT.mgraph
  gen_network.py --batch COUNT --min-edges A --max-edges B [--seed S] OUT_DIR
"""

import argparse
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from roadpack import CLASS_NAMES, Pack  # noqa: E402

K = 111_195.08023353292  # metres per degree on the system's sphere


class Builder:
    def __init__(self, rnd, lat0, lon0, scale):
        self.rnd = rnd
        self.lat0 = lat0
        self.lon0 = lon0
        self.scale = scale
        self.coslat = math.cos(math.radians(lat0))
        self.edges = []  # (points in units, class name, direction)

    def units(self, x_m, y_m):
        lat = self.lat0 + y_m / K
        lon = self.lon0 + x_m / (K * self.coslat)
        return (int(round(lon * self.scale)), int(round(lat * self.scale)))

    def edge(self, pts_m, cls, direction=0, bend=0.0):
        """An edge through metre positions; `bend` adds a kink of up to that
        many metres in the middle of two-point edges."""
        pts = list(pts_m)
        if bend and len(pts) == 2 and self.rnd.random() < 0.35:
            (x1, y1), (x2, y2) = pts
            dx, dy = x2 - x1, y2 - y1
            length = math.hypot(dx, dy) or 1.0
            off = self.rnd.uniform(-bend, bend)
            mids = []
            for t in ((0.5,) if self.rnd.random() < 0.6 else (0.33, 0.66)):
                mids.append((x1 + dx * t - dy / length * off, y1 + dy * t + dx / length * off))
            pts = [pts[0]] + mids + [pts[1]]
        u = [self.units(x, y) for x, y in pts]
        # A drawn road stored the other way round keeps its meaning when its
        # one-way direction is flipped too.
        if direction and self.rnd.random() < 0.3:
            u.reverse()
            direction = 3 - direction
        self.edges.append((u, cls, direction))


def street_class(i, n):
    if i == n // 2:
        return "trunk"
    if i % 16 == 0:
        return "primary"
    if i % 8 == 0:
        return "secondary"
    if i % 4 == 0:
        return "tertiary"
    return "residential"


def city(b, n, spacing, rnd, x_off=0.0, island=False):
    """An n × n grid of intersections, `spacing` metres apart."""
    jitter = spacing * 0.08
    half = (n - 1) / 2.0
    pos = {}
    for i in range(n):
        for j in range(n):
            pos[i, j] = (x_off + (j - half) * spacing + rnd.uniform(-jitter, jitter),
                         (i - half) * spacing + rnd.uniform(-jitter, jitter))
    centre = range(int(half) - 1, int(half) + 2)

    def cls_of(line, along, other):
        c = street_class(line, n) if not island else "residential"
        if c == "residential":
            if line in centre and along in centre and other in centre:
                return "pedestrian"
            edge_of_town = min(line, n - 1 - line) == 0
            r = rnd.random()
            if edge_of_town and r < 0.3:
                return rnd.choice(["track", "unclassified", "path", "bridleway"])
            if r < 0.06:
                return "living_street"
        return c

    for i in range(n):          # rows run west to east, columns south to north
        for j in range(n - 1):
            for horizontal in (True, False):
                a, bb = ((i, j), (i, j + 1)) if horizontal else ((j, i), (j + 1, i))
                cls = cls_of(i, j, j + 1)
                if cls == "residential" and rnd.random() < 0.03:
                    continue  # a missing block side
                direction = 0
                if cls == "residential" and i % 4 in (1, 3):
                    direction = 1 if i % 4 == 1 else 2
                if cls == "trunk" and rnd.random() < 0.1:
                    cls = "trunk_link"
                b.edge([pos[a], pos[bb]], cls, direction, bend=spacing * 0.06)

    # Inside blocks.
    for i in range(n - 1):
        for j in range(n - 1):
            r = rnd.random()
            c00, c01, c10, c11 = pos[i, j], pos[i, j + 1], pos[i + 1, j], pos[i + 1, j + 1]
            mid = ((c00[0] + c11[0]) / 2, (c00[1] + c11[1]) / 2)
            if r < 0.08:
                b.edge([c00, mid, c11], "footway")
            elif r < 0.13:
                b.edge([c01, c10], "cycleway", bend=spacing * 0.1)
            elif r < 0.15:
                b.edge([c00, mid], "steps")
                b.edge([mid, c11], "footway")
            elif r < 0.20:
                b.edge([c00, (mid[0], c00[1] + spacing * 0.3)], "service")
            elif r < 0.202:
                b.edge([c10, mid, c01], "corridor")
            elif r < 0.207:
                b.edge([c00, mid], "proposed")
            elif r < 0.209:
                # A turning loop: first and last point the same.
                b.edge([c11, (c11[0] + 15, c11[1] + 10), (c11[0] - 5, c11[1] + 20), c11], "service")
    return pos


def motorway_ring(b, n, spacing, rnd, pos):
    half = (n - 1) / 2.0
    radius = spacing * half * 0.82
    segments = max(8, int(2 * math.pi * radius / 450))
    cw, ccw = [], []
    for k in range(segments):
        a = 2 * math.pi * k / segments
        cw.append((math.cos(a) * radius, math.sin(a) * radius))
        ccw.append((math.cos(a) * (radius + 18), math.sin(a) * (radius + 18)))

    def arc(p, q, r):
        a1 = math.atan2(p[1], p[0])
        a2 = math.atan2(q[1], q[0])
        if a2 < a1:
            a2 += 2 * math.pi
        am = (a1 + a2) / 2
        return [p, (math.cos(am) * r, math.sin(am) * r), q]

    for k in range(segments):
        p, q = cw[k], cw[(k + 1) % segments]
        b.edge(arc(p, q, radius), "motorway", 1)           # anticlockwise carriageway
        p2, q2 = ccw[k], ccw[(k + 1) % segments]
        pts = arc(p2, q2, radius + 18)
        b.edge(list(reversed(pts)), "motorway", 1)          # the other way round
    step = max(1, segments // 8)
    for k in range(0, segments, step):
        x, y = cw[k]
        gi = min(n - 1, max(0, int(round(y / spacing + half))))
        gj = min(n - 1, max(0, int(round(x / spacing + half))))
        junction = pos[gi, gj]
        b.edge([junction, cw[k]], "motorway_link", 1)       # on-ramp
        b.edge([cw[k], junction], "motorway_link", 1)       # off-ramp
        b.edge([junction, ccw[k]], "motorway_link", 1)
        b.edge([ccw[k], junction], "motorway_link", 1)


def network(edges, seed, spacing=120.0, island=False, lat0=48.2082, lon0=16.3738, scale=10_000_000):
    rnd = random.Random(seed)
    b = Builder(rnd, lat0, lon0, scale)
    # About 2.3 edges per intersection once block interiors are counted.
    n = max(2, int(round(math.sqrt(max(edges, 4) / 2.3))))
    pos = city(b, n, spacing, rnd)
    if n >= 5:
        motorway_ring(b, n, spacing, rnd, pos)
    if island:
        city(b, max(2, n // 3), spacing, rnd, x_off=(n + 20) * spacing, island=True)
    return b


def write(b, path, name):
    classes = CLASS_NAMES + ["proposed"]
    b.rnd.shuffle(classes)  # pack order need not follow the class numbers
    pack = Pack(scale=b.scale, classes=classes, name=name, source="synthetic city",
                attribution="generated by tests/roadpack")
    # Morton (Z-order) of the first point, relative to the south-west corner.
    min_x = min(p[0] for e in b.edges for p in e[0])
    min_y = min(p[1] for e in b.edges for p in e[0])

    def spread(v):
        v &= 0xFFFFFFFF
        v = (v | (v << 16)) & 0x0000FFFF0000FFFF
        v = (v | (v << 8)) & 0x00FF00FF00FF00FF
        v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0F
        v = (v | (v << 2)) & 0x3333333333333333
        v = (v | (v << 1)) & 0x5555555555555555
        return v

    order = sorted(b.edges, key=lambda e: spread(e[0][0][0] - min_x) | (spread(e[0][0][1] - min_y) << 1))
    index = {c: i for i, c in enumerate(classes)}
    for pts, cls, direction in order:
        pack.add_edge(pts, index[cls], direction, units=True)
    data = pack.encode()
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return len(pack.edges)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--spacing", type=float, default=120.0)
    ap.add_argument("--island", action="store_true")
    # Where the city lies and how finely its points are stored.
    ap.add_argument("--lat", type=float, default=48.2082)
    ap.add_argument("--lon", type=float, default=16.3738)
    ap.add_argument("--scale", type=int, default=10_000_000)
    ap.add_argument("--batch", type=int, default=0)
    ap.add_argument("--min-edges", type=int, default=20)
    ap.add_argument("--max-edges", type=int, default=400)
    ap.add_argument("out")
    a = ap.parse_args()
    if a.batch:
        os.makedirs(a.out, exist_ok=True)
        rnd = random.Random(a.seed)
        for k in range(a.batch):
            size = rnd.randint(a.min_edges, a.max_edges)
            spacing = rnd.uniform(60, 250)
            island = rnd.random() < 0.3
            b = network(size, a.seed * 1_000_003 + k, spacing, island, lat0=rnd.uniform(-60, 60),
                        lon0=rnd.uniform(-170, 170), scale=rnd.choice([100_000, 1_000_000, 10_000_000]))
            write(b, os.path.join(a.out, "graph_%03d.mgraph" % k), "batch %d" % k)
    else:
        b = network(a.edges, a.seed, a.spacing, a.island, lat0=a.lat, lon0=a.lon, scale=a.scale)
        count = write(b, a.out, "city %d" % a.edges)
        sys.stderr.write("wrote %d edges to %s\n" % (count, a.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
