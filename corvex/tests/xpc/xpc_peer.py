#!/usr/bin/python3
"""Independent peer for the remote XPC and HTTP/2 codec tests.

The HTTP/2 side uses Debian's hyperframe (frame layer) and h2 (connection
state machine). The XPC side is a small encoder/decoder written here from
the wire format alone, sharing nothing with the C++ code.

  frames PATH        parse a client byte stream (preface, then frames) with
                     hyperframe; print a JSON list of frames, DATA payloads
                     decoded as XPC messages
  h2accept PATH      feed the same stream to an h2 server; print its events
  emit NAME          write the bytes of one frame built by hyperframe
  xpc-sample         write an XPC message holding every kind of value
  xpc-decode PATH    decode the XPC message(s) in a file; print JSON
"""
import json
import struct
import sys
import uuid

from hyperframe import frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MSG_MAGIC = 0x29B00B92
BODY_MAGIC = 0x42133742


def pad4(n):
    return (4 - n % 4) % 4


# --- XPC decoding (tagged JSON form) ------------------------------------

def decode_object(buf, pos):
    (tag,) = struct.unpack_from("<I", buf, pos)
    pos += 4
    if tag == 0x1000:
        return ["null"], pos
    if tag == 0x2000:
        return ["bool", buf[pos] != 0], pos + 4
    if tag == 0x3000:
        return ["i64", struct.unpack_from("<q", buf, pos)[0]], pos + 8
    if tag == 0x4000:
        return ["u64", struct.unpack_from("<Q", buf, pos)[0]], pos + 8
    if tag == 0x5000:
        return ["f64", struct.unpack_from("<d", buf, pos)[0]], pos + 8
    if tag == 0x7000:
        return ["date", struct.unpack_from("<Q", buf, pos)[0]], pos + 8
    if tag == 0x8000:
        (n,) = struct.unpack_from("<I", buf, pos)
        pos += 4
        data = bytes(buf[pos:pos + n])
        assert len(data) == n
        return ["data", data.hex()], pos + n + pad4(n)
    if tag == 0x9000:
        (n,) = struct.unpack_from("<I", buf, pos)
        pos += 4
        raw = bytes(buf[pos:pos + n])
        assert len(raw) == n and raw.endswith(b"\0") and b"\0" not in raw[:-1]
        return ["str", raw[:-1].decode("utf-8")], pos + n + pad4(n)
    if tag == 0xA000:
        return ["uuid", str(uuid.UUID(bytes=bytes(buf[pos:pos + 16])))], pos + 16
    if tag == 0xE000:
        length, count = struct.unpack_from("<II", buf, pos)
        start = pos + 4
        pos += 8
        items = []
        for _ in range(count):
            item, pos = decode_object(buf, pos)
            items.append(item)
        assert pos - start == length, "array length field"
        return ["array", items], pos
    if tag == 0xF000:
        length, count = struct.unpack_from("<II", buf, pos)
        start = pos + 4
        pos += 8
        entries = []
        for _ in range(count):
            end = buf.index(b"\0", pos)
            key = bytes(buf[pos:end]).decode("utf-8")
            pos = end + 1 + pad4(end + 1 - pos)
            value, pos = decode_object(buf, pos)
            entries.append([key, value])
        assert pos - start == length, "dictionary length field"
        return ["dict", entries], pos
    if tag == 0x1A000:
        (msg_id,) = struct.unpack_from("<q", buf, pos)
        value, pos = decode_object(buf, pos + 8)
        return ["ft", msg_id, value], pos
    raise ValueError("unknown tag 0x%x" % tag)


def decode_message(buf):
    magic, flags, body_len, msg_id = struct.unpack_from("<IIQQ", buf, 0)
    assert magic == MSG_MAGIC, "message magic"
    assert len(buf) >= 24 + body_len, "short message"
    body = None
    if body_len:
        bmagic, version = struct.unpack_from("<II", buf, 24)
        assert bmagic == BODY_MAGIC and version == 5, "body magic/version"
        body, end = decode_object(buf, 32)
        assert end == 24 + body_len, "body length %d vs %d" % (end - 24, body_len)
    return {"flags": flags, "id": msg_id, "body": body, "size": 24 + body_len}


# --- XPC encoding ------------------------------------------------------------

def enc(tagged):
    kind = tagged[0]
    if kind == "null":
        return struct.pack("<I", 0x1000)
    if kind == "bool":
        return struct.pack("<IB3x", 0x2000, 1 if tagged[1] else 0)
    if kind == "i64":
        return struct.pack("<Iq", 0x3000, tagged[1])
    if kind == "u64":
        return struct.pack("<IQ", 0x4000, tagged[1])
    if kind == "f64":
        return struct.pack("<Id", 0x5000, tagged[1])
    if kind == "date":
        return struct.pack("<IQ", 0x7000, tagged[1])
    if kind == "data":
        data = bytes.fromhex(tagged[1])
        return struct.pack("<II", 0x8000, len(data)) + data + b"\0" * pad4(len(data))
    if kind == "str":
        raw = tagged[1].encode("utf-8") + b"\0"
        return struct.pack("<II", 0x9000, len(raw)) + raw + b"\0" * pad4(len(raw))
    if kind == "uuid":
        return struct.pack("<I", 0xA000) + uuid.UUID(tagged[1]).bytes
    if kind == "array":
        inner = struct.pack("<I", len(tagged[1])) + b"".join(enc(x) for x in tagged[1])
        return struct.pack("<II", 0xE000, len(inner)) + inner
    if kind == "dict":
        inner = struct.pack("<I", len(tagged[1]))
        for key, value in tagged[1]:
            raw = key.encode("utf-8") + b"\0"
            inner += raw + b"\0" * pad4(len(raw)) + enc(value)
        return struct.pack("<II", 0xF000, len(inner)) + inner
    if kind == "ft":
        return struct.pack("<Iq", 0x1A000, tagged[1]) + enc(tagged[2])
    raise ValueError(kind)


def enc_message(flags, msg_id, body):
    payload = b"" if body is None else struct.pack("<II", BODY_MAGIC, 5) + enc(body)
    return struct.pack("<IIQQ", MSG_MAGIC, flags, len(payload), msg_id) + payload


SAMPLE = ["dict", [
    ["null", ["null"]],
    ["yes", ["bool", True]],
    ["no", ["bool", False]],
    ["neg", ["i64", -5]],
    ["big", ["u64", 2**64 - 1]],
    ["pi", ["f64", 3.25]],
    ["when", ["date", 1700000000123456789]],
    ["bytes", ["data", "0001020304"]],
    ["text", ["str", "h\u00e9llo"]],
    ["id", ["uuid", "12345678-9abc-def0-1234-56789abcdef0"]],
    ["list", ["array", [["str", ""], ["str", "abc"], ["str", "abcd"], ["array", []], ["dict", []]]]],
    ["file", ["ft", 7, ["data", ""]]],
]]


# --- HTTP/2 --------------------------------------------------------------------

def frames(data):
    assert data.startswith(PREFACE), "preface"
    pos = len(PREFACE)
    out = []
    while pos < len(data):
        f, length = hf.Frame.parse_frame_header(memoryview(data[pos:pos + 9]))
        f.parse_body(memoryview(data[pos + 9:pos + 9 + length]))
        pos += 9 + length
        entry = {"type": f.type, "stream": f.stream_id, "flags": sorted(f.flags), "length": length}
        if isinstance(f, hf.SettingsFrame):
            entry["settings"] = [[k, v] for k, v in f.settings.items()]
        elif isinstance(f, hf.WindowUpdateFrame):
            entry["increment"] = f.window_increment
        elif isinstance(f, hf.HeadersFrame):
            entry["block"] = f.data.hex()
        elif isinstance(f, hf.DataFrame):
            entry["xpc"] = decode_message(bytes(f.data))
        out.append(entry)
    return out


def h2accept(data):
    import h2.config
    import h2.connection
    import h2.events
    cfg = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False,
                                    normalize_inbound_headers=False)
    conn = h2.connection.H2Connection(cfg)
    conn.initiate_connection()
    out = []
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            out.append({"event": "settings",
                        "changed": sorted([int(k), v.new_value] for k, v in ev.changed_settings.items())})
        elif isinstance(ev, h2.events.WindowUpdated):
            out.append({"event": "window", "stream": ev.stream_id, "delta": ev.delta})
        elif isinstance(ev, h2.events.RequestReceived):
            out.append({"event": "headers", "stream": ev.stream_id, "headers": len(ev.headers)})
        elif isinstance(ev, h2.events.DataReceived):
            out.append({"event": "data", "stream": ev.stream_id, "length": len(ev.data)})
        else:
            out.append({"event": type(ev).__name__})
    return {"events": out, "inbound_window": conn.inbound_flow_control_window,
            "remote_initial_window": conn.remote_settings.initial_window_size}


def emit(name):
    if name == "settings":
        f = hf.SettingsFrame(0, settings={4: 65536, 3: 100})
    elif name == "settings-ack":
        f = hf.SettingsFrame(0, flags=["ACK"])
    elif name == "settings-max-frame-size":
        f = hf.SettingsFrame(0, settings={5: 32768})
    elif name == "window-update-0":
        f = hf.WindowUpdateFrame(0, window_increment=983041)
    elif name == "window-update-3":
        f = hf.WindowUpdateFrame(3, window_increment=2**31 - 1)
    elif name == "data-100":
        f = hf.DataFrame(3, data=b"x" * 100)
    elif name == "data-empty":
        f = hf.DataFrame(1, data=b"")
    elif name == "data-max":
        f = hf.DataFrame(1, data=b"y" * 16384)
    elif name == "data-oversized":
        f = hf.DataFrame(1, data=b"z" * 16385)
    elif name == "data-padded":
        f = hf.DataFrame(1, data=b"abc", flags=["PADDED", "END_STREAM"], pad_length=4)
    elif name == "headers":
        f = hf.HeadersFrame(1, data=b"", flags=["END_HEADERS"])
    elif name == "ping":
        f = hf.PingFrame(0, opaque_data=b"12345678")
    elif name == "priority":
        f = hf.PriorityFrame(1, depends_on=0, stream_weight=16)
    elif name == "push-promise":
        f = hf.PushPromiseFrame(1, promised_stream_id=2, data=b"", flags=["END_HEADERS"])
    elif name == "rst-stream":
        f = hf.RstStreamFrame(1, error_code=8)
    elif name == "goaway":
        f = hf.GoAwayFrame(0, last_stream_id=1, error_code=0, additional_data=b"bye")
    elif name == "goaway-bad-utf8":
        f = hf.GoAwayFrame(0, last_stream_id=1, error_code=2, additional_data=b"a\xffb")
    else:
        raise SystemExit("unknown frame " + name)
    return f.serialize()


def main():
    mode = sys.argv[1]
    if mode == "frames":
        print(json.dumps(frames(open(sys.argv[2], "rb").read())))
    elif mode == "h2accept":
        print(json.dumps(h2accept(open(sys.argv[2], "rb").read())))
    elif mode == "emit":
        sys.stdout.buffer.write(emit(sys.argv[2]))
    elif mode == "xpc-sample":
        sys.stdout.buffer.write(enc_message(0x10101, 42, SAMPLE))
    elif mode == "xpc-decode":
        data = open(sys.argv[2], "rb").read()
        msgs = []
        while data:
            m = decode_message(data)
            msgs.append(m)
            data = data[m["size"]:]
        print(json.dumps(msgs))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
