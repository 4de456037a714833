#!/usr/bin/python3
"""A small vector-tile map archive of a made-up town, for the window test.

    make_town_pmtiles.py OUT.pmtiles

Writes a PMTiles v3 archive of Mapbox Vector Tiles in the OpenMapTiles
layout (water, park, landcover, building, transportation with road classes,
transportation_name, water_name and place), zooms 0 to 14, around the point
in TOWN. One place is named in Latin letters and one only in Cyrillic, so
that a label of a script without embedded glyphs is drawn too. The tile
encoding is written here by hand and the archive by the tests' own PMTiles
writer; nothing is shared with the program's reader.
"""

import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import pmtiles_writer  # noqa: E402

EXTENT = 4096
TOWN = (10.0, 50.0)  # longitude, latitude
SPAN = 0.03  # degrees either side of the town's centre that hold features
MAX_ZOOM = 14


# ---- protocol buffers ----------------------------------------------------------------

varint = pmtiles_writer.varint  # the same base-128 varints as the archive's directories


def field(number, wire, payload):
    key = varint((number << 3) | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload  # wire type 2


def zigzag(n):
    return (n << 1) ^ (n >> 31)


def packed(values):
    return b"".join(varint(v) for v in values)


# ---- vector tiles ----------------------------------------------------------------------

def command(cmd, count):
    return (cmd & 0x7) | (count << 3)


def geometry(kind, rings):
    """MoveTo / LineTo / ClosePath commands for point, line or polygon rings
    given in tile coordinates."""
    out = []
    cx = cy = 0
    for ring in rings:
        x, y = ring[0]
        out += [command(1, 1), zigzag(x - cx), zigzag(y - cy)]
        cx, cy = x, y
        rest = ring[1:-1] if kind == 3 else ring[1:]
        if rest:
            out.append(command(2, len(rest)))
            for x, y in rest:
                out += [zigzag(x - cx), zigzag(y - cy)]
                cx, cy = x, y
        if kind == 3:
            out.append(command(7, 1))
    return out


def value(v):
    if isinstance(v, str):
        return field(1, 2, v.encode())
    if isinstance(v, bool):
        return field(7, 0, int(v))
    if isinstance(v, int):
        return field(6, 0, zigzag(v)) if v < 0 else field(5, 0, v)
    return varint((3 << 3) | 1) + struct.pack("<d", float(v))


def layer(name, features):
    keys, values = [], []
    body = bytearray()
    body += field(15, 0, 2)
    body += field(1, 2, name.encode())
    for i, (kind, rings, props) in enumerate(features):
        tags = []
        for k, v in props.items():
            if k not in keys:
                keys.append(k)
            encoded = value(v)
            if encoded not in values:
                values.append(encoded)
            tags += [keys.index(k), values.index(encoded)]
        feature = field(1, 0, i + 1) + field(2, 2, packed(tags)) + field(3, 0, kind) + field(4, 2, packed(geometry(kind, rings)))
        body += field(2, 2, feature)
    for k in keys:
        body += field(3, 2, k.encode())
    for v in values:
        body += field(4, 2, v)
    body += field(5, 0, EXTENT)
    return field(3, 2, bytes(body))


# ---- the town --------------------------------------------------------------------------------

def box(lon, lat, w, h):
    # Clockwise on screen (tile y grows southward): an exterior ring.
    return [(lon - w, lat + h), (lon + w, lat + h), (lon + w, lat - h), (lon - w, lat - h), (lon - w, lat + h)]


def town_layers():
    lon, lat = TOWN
    roads = []
    # A grid of minor streets, two main roads and a motorway past the town.
    for i in range(-4, 5):
        roads.append(("minor", [(lon - 0.02, lat + i * 0.004), (lon + 0.02, lat + i * 0.004)], None))
        roads.append(("minor", [(lon + i * 0.005, lat - 0.016), (lon + i * 0.005, lat + 0.016)], None))
    roads.append(("primary", [(lon - 0.028, lat), (lon + 0.028, lat)], "Main Street"))
    roads.append(("secondary", [(lon, lat - 0.025), (lon, lat + 0.025)], "Улица Мира"))
    roads.append(("motorway", [(lon - 0.03, lat - 0.022), (lon + 0.03, lat - 0.012)], None))
    roads.append(("path", [(lon - 0.012, lat + 0.01), (lon - 0.004, lat + 0.014)], None))
    buildings = [box(lon + dx * 0.0025 + 0.0012, lat + dy * 0.002 + 0.001, 0.0007, 0.0005) for dx in range(-6, 6) for dy in range(-6, 6)
                 if (dx + dy) % 3]
    return {
        "landcover": [(3, [box(lon - 0.02, lat + 0.02, 0.008, 0.005)], {"class": "wood"})],
        "park": [(3, [box(lon + 0.012, lat + 0.008, 0.004, 0.003)], {"class": "park"})],
        "water": [(3, [box(lon - 0.012, lat - 0.008, 0.005, 0.003)], {"class": "lake"})],
        "building": [(3, [b], {}) for b in buildings],
        "transportation": [(2, [line], {"class": cls}) for cls, line, _ in roads],
        "transportation_name": [(2, [line], {"class": cls, "name": name}) for cls, line, name in roads if name],
        "water_name": [(1, [[(lon - 0.012, lat - 0.008)]], {"class": "lake", "name": "Glass Lake"})],
        "place": [
            (1, [[(lon - 0.006, lat + 0.006)]], {"class": "town", "name": "Testville", "name:en": "Testville", "rank": 3}),
            (1, [[(lon + 0.009, lat - 0.005)]], {"class": "village", "name": "Новоград", "rank": 6}),
        ],
    }


def tile_point(z, tx, ty, lon, lat):
    n = 2 ** z
    x = (lon + 180.0) / 360.0 * n
    s = math.sin(math.radians(lat))
    y = (0.5 - math.log((1 + s) / (1 - s)) / (4 * math.pi)) * n
    return round((x - tx) * EXTENT), round((y - ty) * EXTENT)


def tile_range(z):
    lon, lat = TOWN
    n = 2 ** z
    xs = [int((v + 180.0) / 360.0 * n) for v in (lon - SPAN, lon + SPAN)]
    ys = []
    for v in (lat + SPAN, lat - SPAN):
        s = math.sin(math.radians(v))
        ys.append(int((0.5 - math.log((1 + s) / (1 - s)) / (4 * math.pi)) * n))
    return range(xs[0], xs[1] + 1), range(ys[0], ys[1] + 1)


def encode_tile(z, tx, ty, layers):
    out = bytearray()
    for name, features in layers.items():
        placed = []
        for kind, rings, props in features:
            tile_rings = [[tile_point(z, tx, ty, lon, lat) for lon, lat in ring] for ring in rings]
            if kind == 1:
                x, y = tile_rings[0][0]
                # A point belongs to the one tile that holds it.
                if not (0 <= x < EXTENT and 0 <= y < EXTENT):
                    continue
            placed.append((kind, tile_rings, props))
        if placed:
            out += layer(name, placed)
    return bytes(out)


# ---- the archive ---------------------------------------------------------------------------------

def archive():
    layers = town_layers()
    tiles = {}
    for z in range(MAX_ZOOM + 1):
        xs, ys = tile_range(z)
        for x in xs:
            for y in ys:
                tiles[(z, x, y)] = encode_tile(z, x, y, layers)
    lon, lat = TOWN
    e7 = lambda v: round(v * 1e7)
    return pmtiles_writer.archive(
        tiles, tile_compression="gzip", internal="gzip",
        metadata={
            "name": "Testville",
            "attribution": "<a href=\"https://example.invalid\" onclick=\"alert(1)\">Testville map</a> &copy; the town's own surveyors",
            "vector_layers": [{"id": name, "fields": {}} for name in layers],
        },
        header={"min_zoom": 0, "max_zoom": MAX_ZOOM, "min_lon_e7": e7(lon - SPAN), "min_lat_e7": e7(lat - SPAN),
                "max_lon_e7": e7(lon + SPAN), "max_lat_e7": e7(lat + SPAN), "center_zoom": 14,
                "center_lon_e7": e7(lon), "center_lat_e7": e7(lat)})


def main():
    with open(sys.argv[1], "wb") as f:
        f.write(archive())


if __name__ == "__main__":
    main()
