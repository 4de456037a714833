#!/usr/bin/python3
"""An independent PMTiles v3 writer for the tests (Debian's python3 with
python3-brotli; nothing shared with the C++ reader).

Usage: pmtiles_writer.py PLAN.json OUT.pmtiles

or, from Python, `archive(tiles, ...)` with tiles given as {(z, x, y): bytes}.

PLAN is a JSON object:
  "tiles":        [[z, x, y, "content"], ...]   content as UTF-8 text, or
  "pyramid":      N   every tile of zooms 0..N, content "z/x/y"
  "tile_compression":  "none" | "gzip" | "brotli" | "zstd"   (default none)
  "internal":     "none" | "gzip" | "brotli"    directory compression (gzip)
  "leaf_size":    entries per leaf directory; 0 (default) puts all in the root
  "metadata":     any JSON value (default {})
  "header":       overrides of header fields: min_zoom, max_zoom, min_lon_e7,
                  min_lat_e7, max_lon_e7, max_lat_e7, center_zoom,
                  center_lon_e7, center_lat_e7
  "zlib_in":      parts ("tiles", "root", "leaves", "metadata") stored as a
                  zlib (RFC 1950) stream where the header says gzip: a
                  damaged archive for the reader to refuse
Tiles with the same content are stored once; consecutive ids with the same
content become one run.
"""

import gzip
import json
import struct
import sys
import zlib

import brotli

COMPRESSION = {"unknown": 0, "none": 1, "gzip": 2, "brotli": 3, "zstd": 4}


def hilbert_index(order_side, x, y):
    """Distance of (x, y) along the Hilbert curve filling a side x side square."""
    d = 0
    s = order_side // 2
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x = s - 1 - x
                y = s - 1 - y
            x, y = y, x
        s //= 2
    return d


def tile_id(z, x, y):
    base = sum(4 ** i for i in range(z))
    return base + hilbert_index(2 ** z, x, y)


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def pack(data, how):
    if how == "none":
        return data
    if how == "gzip":
        return gzip.compress(data, mtime=0)
    if how == "zlib":
        return zlib.compress(data)
    if how == "brotli":
        return brotli.compress(data)
    if how == "zstd":
        return data  # never decoded by the reader under test
    raise ValueError(how)


def directory(entries):
    """entries: list of (tile_id, offset, length, run_length)."""
    out = bytearray(varint(len(entries)))
    last = 0
    for tid, _, _, _ in entries:
        out += varint(tid - last)
        last = tid
    for _, _, _, run in entries:
        out += varint(run)
    for _, _, length, _ in entries:
        out += varint(length)
    prev_end = None
    for tid, offset, length, _ in entries:
        out += varint(0 if prev_end == offset else offset + 1)
        prev_end = offset + length
    return bytes(out)


def build(plan):
    tiles = {}
    top_zoom = plan.get("pyramid", 0)
    if "pyramid" in plan:
        for z in range(plan["pyramid"] + 1):
            for x in range(2 ** z):
                for y in range(2 ** z):
                    tiles[(z, x, y)] = f"{z}/{x}/{y}".encode()
    for z, x, y, content in plan.get("tiles", []):
        tiles[(z, x, y)] = content.encode()
        top_zoom = max(top_zoom, z)
    header = {"max_zoom": top_zoom}
    header.update(plan.get("header", {}))
    return archive(tiles, tile_compression=plan.get("tile_compression", "none"),
                   internal=plan.get("internal", "gzip"), leaf_size=plan.get("leaf_size", 0),
                   metadata=plan.get("metadata", {}), header=header, zlib_in=plan.get("zlib_in", ()))


def archive(tiles, tile_compression="none", internal="gzip", leaf_size=0, metadata=None, header=None,
            zlib_in=()):
    """The archive's bytes. tiles: {(z, x, y): uncompressed content};
    metadata: any JSON value ({} when None); header: overrides of the header
    fields named in the module's doc (the whole world, zooms 0 to 0, by
    default); zlib_in: the parts written as zlib streams under a gzip header.
    Compression is deterministic (no gzip time stamp)."""
    for part in zlib_in:
        if part not in ("tiles", "root", "leaves", "metadata"):
            raise ValueError(part)
        if (tile_compression if part == "tiles" else internal) != "gzip":
            raise ValueError(f"{part}: zlib stands in for gzip only")

    def how(part, named):
        return "zlib" if part in zlib_in else named

    by_id = {tile_id(z, x, y): blob for (z, x, y), blob in tiles.items()}

    data = bytearray()
    stored = {}
    entries = []
    for tid in sorted(by_id):
        blob = by_id[tid]
        if entries and entries[-1][0] + entries[-1][3] == tid and stored.get(blob) == entries[-1][1:3]:
            t, o, l, r = entries[-1]
            entries[-1] = (t, o, l, r + 1)
            continue
        if blob not in stored:
            packed = pack(blob, how("tiles", tile_compression))
            stored[blob] = (len(data), len(packed))
            data += packed
        offset, length = stored[blob]
        entries.append((tid, offset, length, 1))

    leaves = bytearray()
    if leaf_size and len(entries) > leaf_size:
        root_entries = []
        for i in range(0, len(entries), leaf_size):
            chunk = entries[i:i + leaf_size]
            blob = pack(directory(chunk), how("leaves", internal))
            root_entries.append((chunk[0][0], len(leaves), len(blob), 0))
            leaves += blob
        root = pack(directory(root_entries), how("root", internal))
    else:
        root = pack(directory(entries), how("root", internal))

    metadata = pack(json.dumps({} if metadata is None else metadata).encode(), how("metadata", internal))
    root_offset = 127
    metadata_offset = root_offset + len(root)
    leaf_offset = metadata_offset + len(metadata)
    data_offset = leaf_offset + len(leaves)

    h = {"min_zoom": 0, "max_zoom": 0, "min_lon_e7": -1800000000,
         "min_lat_e7": -850000000, "max_lon_e7": 1800000000, "max_lat_e7": 850000000,
         "center_zoom": 0, "center_lon_e7": 0, "center_lat_e7": 0}
    h.update(header or {})
    head = b"PMTiles" + struct.pack(
        "<BQQQQQQQQQQQBBBBBBiiiiBii", 3,
        root_offset, len(root), metadata_offset, len(metadata),
        leaf_offset, len(leaves), data_offset, len(data),
        len(by_id), len(entries), len(set(by_id.values())),
        1, COMPRESSION[internal], COMPRESSION[tile_compression], 1,
        h["min_zoom"], h["max_zoom"], h["min_lon_e7"], h["min_lat_e7"],
        h["max_lon_e7"], h["max_lat_e7"], h["center_zoom"], h["center_lon_e7"], h["center_lat_e7"])
    assert len(head) == 127, len(head)
    return head + root + metadata + bytes(leaves) + bytes(data)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    with open(sys.argv[2], "wb") as f:
        f.write(build(plan))


if __name__ == "__main__":
    main()
