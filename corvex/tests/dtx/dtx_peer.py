#!/usr/bin/python3
"""Independent peer for the DTX codec tests: messages built and parsed with
struct and plistlib from the wire format alone.

  build NAME   write the bytes of a scenario (one or more messages)
  parse PATH   parse the messages in a file; print them as JSON, payloads
               unarchived by a small NSKeyedArchiver reader written here
"""
import json
import plistlib
import struct
import sys

UID = plistlib.UID
MAGIC = 0x1F3D5B79


# --- keyed archives -----------------------------------------------------------------

def archive(value):
    objects = ["$null"]
    classes = {}

    def cls(name):
        if name not in classes:
            objects.append({"$classes": [name], "$classname": name})
            classes[name] = len(objects) - 1
        return classes[name]

    def enc(v):
        if isinstance(v, list):
            uids = [UID(enc(x)) for x in v]
            c = cls("NSArray")
            objects.append({"$class": UID(c), "NS.objects": uids})
        elif isinstance(v, dict):
            keys = []
            vals = []
            for k, x in v.items():
                keys.append(UID(enc(k)))
                vals.append(UID(enc(x)))
            c = cls("NSDictionary")
            objects.append({"$class": UID(c), "NS.keys": keys, "NS.objects": vals})
        else:
            objects.append(v)
        return len(objects) - 1

    root = enc(value)
    return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID(root)},
                           "$objects": objects}, fmt=plistlib.FMT_BINARY, sort_keys=False)


def unarchive(data):
    top = plistlib.loads(data)
    objects = top["$objects"]

    def obj(i):
        o = objects[i]
        if isinstance(o, dict):
            name = objects[o["$class"].data]["$classname"]
            if name == "NSArray":
                return [obj(u.data) for u in o["NS.objects"]]
            if name == "NSDictionary":
                return [[obj(k.data), obj(v.data)] for k, v in zip(o["NS.keys"], o["NS.objects"])]
            raise ValueError(name)
        return o

    return obj(top["$top"]["root"].data)


# --- aux blocks -------------------------------------------------------------------------

def prim(kind, value=None):
    if kind == "null":
        return struct.pack("<I", 10)
    if kind == "str":
        raw = value.encode("utf-8")
        return struct.pack("<II", 1, len(raw)) + raw
    if kind == "bytes":
        return struct.pack("<II", 2, len(value)) + value
    if kind == "u32":
        return struct.pack("<II", 3, value)
    if kind == "i64":
        return struct.pack("<Iq", 6, value)
    if kind == "f64":
        return struct.pack("<Id", 9, value)
    raise ValueError(kind)


def aux_block(entries):
    body = b"".join(struct.pack("<I", 10) + prim(*e) for e in entries)
    return struct.pack("<IIII", 0x1F0, 0, len(body), 0) + body


def parse_prim(buf, pos):
    (t,) = struct.unpack_from("<I", buf, pos)
    pos += 4
    if t in (1, 2):
        (n,) = struct.unpack_from("<I", buf, pos)
        raw = bytes(buf[pos + 4:pos + 4 + n])
        assert len(raw) == n
        return (["str", raw.decode("utf-8")] if t == 1 else ["bytes", raw.hex()]), pos + 4 + n
    if t == 3:
        return ["u32", struct.unpack_from("<I", buf, pos)[0]], pos + 4
    if t == 6:
        return ["i64", struct.unpack_from("<q", buf, pos)[0]], pos + 8
    if t == 9:
        return ["f64", struct.unpack_from("<d", buf, pos)[0]], pos + 8
    if t == 0xF0:
        zero, n = struct.unpack_from("<IQ", buf, pos)
        assert zero == 0
        return ["dict", n], pos + 12 + n
    raise ValueError("type %d" % t)


def parse_aux(block):
    header = list(struct.unpack_from("<IIII", block, 0))
    assert header[2] == len(block) - 16, "aux_size"
    pos = 16
    entries = []
    while pos < len(block):
        (marker,) = struct.unpack_from("<I", block, pos)
        assert marker == 10, "marker"
        pos += 4
        if struct.unpack_from("<I", block, pos)[0] == 10:
            # A null: its type word, no content.
            entries.append(["null"])
            pos += 4
            continue
        value, pos = parse_prim(block, pos)
        if value[0] == "bytes":
            try:
                value.append(unarchive(bytes.fromhex(value[1])))
            except Exception:
                pass
        entries.append(value)
    return {"header": header, "entries": entries}


# --- messages -----------------------------------------------------------------------------

def header(length, ident, conv, channel, expects_reply=0, frag_id=0, frag_count=1):
    return struct.pack("<IIHHIIIiI", MAGIC, 32, frag_id, frag_count, length, ident, conv, channel, expects_reply)


def body(msg_type, aux=b"", payload=b""):
    return struct.pack("<BBBBIII", msg_type, 0, 0, 0, len(aux), len(aux) + len(payload), 0) + aux + payload


def message(ident, conv, channel, msg_type, aux=b"", payload=b"", expects_reply=0):
    b = body(msg_type, aux, payload)
    return header(len(b), ident, conv, channel, expects_reply) + b


def fragments(ident, conv, channel, whole_body, pieces):
    """A header-only fragment 0, then the body cut into `pieces` parts."""
    count = len(pieces) + 1
    out = [header(0, ident, conv, channel, 0, 0, count)]
    pos = 0
    for i, n in enumerate(pieces, start=1):
        out.append(header(n, ident, conv, channel, 0, i, count) + whole_body[pos:pos + n])
        pos += n
    assert pos == len(whole_body)
    return out


def build(name):
    if name == "reply-with-payload":
        return message(7, 1, 3, 3, payload=archive("ok"))
    if name == "peer-originated":
        aux = aux_block([("u32", 5), ("str", "x"), ("f64", 2.5), ("i64", -1), ("bytes", archive("arg"))])
        return message(2, 0, -3, 2, aux=aux, payload=archive("hello"), expects_reply=1)
    if name == "aux-dictionary-form":
        # The dictionary form: first byte 0xF0, an 8-byte body length at offset
        # 8, then pairs of primitives whose second is kept.
        pairs = struct.pack("<I", 10) + prim("u32", 9) + struct.pack("<I", 10) + prim("str", "y")
        aux = struct.pack("<IIQ", 0x1F0, 0, len(pairs)) + pairs
        return message(4, 1, 1, 3, aux=aux)
    if name == "aux-other-header":
        # A block whose first byte is not 0xF0, holding a dictionary entry
        # (skipped whole) between two values, and a type word with high bits
        # set (0x101: a string).
        d = struct.pack("<I", 10) + prim("str", "key") + prim("u32", 1)
        entries = (struct.pack("<I", 10) + prim("u32", 1) + struct.pack("<I", 10) +
                   struct.pack("<IIQ", 0xF0, 0, len(d)) + d + struct.pack("<I", 10) +
                   struct.pack("<II", 0x101, 2) + b"hi")
        aux = struct.pack("<IIII", 0x200, 0, len(entries), 0) + entries
        return message(5, 1, 1, 3, aux=aux)
    if name == "fragmented":
        b = body(3, payload=archive({"answer": 42, "list": ["a", "b", "c"]}))
        return b"".join(fragments(9, 1, 2, b, [10, len(b) - 10]))
    if name == "interleaved":
        # Two fragmented messages whose fragments alternate on the wire, and an
        # unfragmented one in the middle.
        a = body(3, payload=archive("first message"))
        b = body(3, payload=archive(["second", "message"]))
        fa = fragments(5, 1, 1, a, [7, 20, len(a) - 27])
        fb = fragments(6, 1, 1, b, [30, len(b) - 30])
        single = message(8, 1, 1, 3, payload=archive("single"))
        return fa[0] + fb[0] + fa[1] + fb[1] + single + fa[2] + fb[2] + fa[3]
    if name == "same-id-other-conversation":
        # A peer-originated message and a reply that share identifier 5, their
        # fragments interleaved: still two messages.
        a = body(2, payload=archive("from peer"))
        b = body(3, payload=archive("reply"))
        fa = fragments(5, 0, -1, a, [12, len(a) - 12])
        fb = fragments(5, 1, 1, b, [12, len(b) - 12])
        return fa[0] + fb[0] + fa[1] + fb[1] + fb[2] + fa[2]
    if name == "channel-request":
        aux = aux_block([("u32", 3), ("bytes", archive("x"))])
        return message(11, 0, 0, 2, aux=aux, payload=archive("_requestChannelWithCode:identifier:"),
                       expects_reply=1)
    raise SystemExit("unknown scenario " + name)


def parse(data):
    out = []
    pos = 0
    while pos < len(data):
        magic, hlen, fid, fcount, length, ident, conv, channel, er = struct.unpack_from("<IIHHIIIiI", data, pos)
        assert magic == MAGIC and hlen == 32 and fid == 0 and fcount == 1
        b = data[pos + 32:pos + 32 + length]
        assert len(b) == length
        pos += 32 + length
        mtype, fa, fb, res, aux_len, total, flags = struct.unpack_from("<BBBBIII", b, 0)
        assert length == 16 + total and aux_len <= total
        aux = b[16:16 + aux_len]
        payload = b[16 + aux_len:16 + total]
        out.append({
            "length": length, "identifier": ident, "conversation_index": conv, "channel": channel,
            "expects_reply": er, "msg_type": mtype, "flags": [fa, fb, res, flags],
            "aux_length": aux_len, "total_length": total,
            "aux": parse_aux(aux) if aux_len else None,
            "payload": unarchive(payload) if payload else None,
            "payload_length": len(payload),
        })
    return out


def main():
    if sys.argv[1] == "build":
        sys.stdout.buffer.write(build(sys.argv[2]))
    elif sys.argv[1] == "parse":
        print(json.dumps(parse(open(sys.argv[2], "rb").read())))
    else:
        raise SystemExit("unknown mode")


if __name__ == "__main__":
    main()
