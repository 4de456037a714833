#!/usr/bin/python3
"""A simulated remote service-discovery peer: HTTP/2 (frames parsed and built
with hyperframe) carrying remote XPC messages, over TCP on 127.0.0.1.

Written from the wire formats alone; it shares no code with the C++ client.

    /usr/bin/python3 tests/sim/rsd_peer.py --script '<json>' --record <file>

Prints one ready line {"port": N}, serves one connection, then exits. Every
frame it receives is recorded as one JSON line {"event": "frame", "type",
"flags", "stream", "length", "raw"} (raw: the whole frame in hex), the
preface as {"event": "preface", "raw"}, and every remote XPC message decoded
from a stream's DATA as {"event": "message", "stream", "flags", "id",
"body_length", "body", "root_length_field", "root_count"}.

Once the client's handshake message (MessageType "Handshake") is whole, the
peer answers on stream 1. Script (every key optional):
  settings      {"initial_window_size": n, "max_concurrent_streams": n}: send
                SETTINGS first (the client must acknowledge it)
  before        list of "no_body" | "empty_dict": messages sent ahead of the
                answer, in the same DATA frame as its first piece
  split         number of DATA frames the answer is cut into (default 1)
  services      the answer's "Services" value (JSON; see `typed`)
  omit          top-level answer keys to leave out
  extra         top-level keys to add or replace
  fail          "goaway" | "rst_stream": answer with that frame instead
Values: JSON ints become UInt64 (Int64 when negative), strings String,
{"$int64": n} Int64, {"$uuid": "hex"} Uuid, {"$data": "hex"} Data.
"""

import json
import socket
import struct
import sys
import time

from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, RstStreamFrame, SettingsFrame)

from tovsim.cli import peer_listener
from tovsim.wire import PeerClosed, recv_exact

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MSG_MAGIC = 0x29B00B92
BODY_MAGIC = 0x42133742


class Int64:
    def __init__(self, v):
        self.v = v


class Uuid:
    def __init__(self, raw):
        self.raw = raw


def pad(n):
    return b"\0" * ((4 - n % 4) % 4)


def enc(v):
    if v is None:
        return struct.pack("<I", 0x1000)
    if isinstance(v, bool):
        return struct.pack("<I", 0x2000) + bytes([1 if v else 0, 0, 0, 0])
    if isinstance(v, Int64):
        return struct.pack("<Iq", 0x3000, v.v)
    if isinstance(v, int):
        return struct.pack("<Iq", 0x3000, v) if v < 0 else struct.pack("<IQ", 0x4000, v)
    if isinstance(v, float):
        return struct.pack("<Id", 0x5000, v)
    if isinstance(v, str):
        raw = v.encode() + b"\0"
        return struct.pack("<II", 0x9000, len(raw)) + raw + pad(len(raw))
    if isinstance(v, bytes):
        return struct.pack("<II", 0x8000, len(v)) + v + pad(len(v))
    if isinstance(v, Uuid):
        return struct.pack("<I", 0xA000) + v.raw
    if isinstance(v, list):
        inner = struct.pack("<I", len(v)) + b"".join(enc(x) for x in v)
        return struct.pack("<II", 0xE000, len(inner)) + inner
    if isinstance(v, dict):
        inner = struct.pack("<I", len(v))
        for k, x in v.items():
            key = k.encode() + b"\0"
            inner += key + pad(len(key)) + enc(x)
        return struct.pack("<II", 0xF000, len(inner)) + inner
    raise TypeError(type(v))


def message(flags, body=None, ident=1):
    payload = b"" if body is None else struct.pack("<II", BODY_MAGIC, 5) + enc(body)
    return struct.pack("<IIQQ", MSG_MAGIC, flags, len(payload), ident) + payload


def dec(buf, pos):
    (tag,) = struct.unpack_from("<I", buf, pos)
    pos += 4
    if tag == 0x1000:
        return None, pos
    if tag == 0x2000:
        return buf[pos] != 0, pos + 4
    if tag == 0x3000:
        return struct.unpack_from("<q", buf, pos)[0], pos + 8
    if tag in (0x4000, 0x7000):
        return struct.unpack_from("<Q", buf, pos)[0], pos + 8
    if tag == 0x5000:
        return struct.unpack_from("<d", buf, pos)[0], pos + 8
    if tag in (0x9000, 0x8000):
        (n,) = struct.unpack_from("<I", buf, pos)
        raw = buf[pos + 4:pos + 4 + n]
        pos += 4 + n + (4 - n % 4) % 4
        return (raw[:-1].decode() if tag == 0x9000 else raw.hex()), pos
    if tag == 0xA000:
        return {"$uuid": buf[pos:pos + 16].hex()}, pos + 16
    if tag == 0xE000:
        _, count = struct.unpack_from("<II", buf, pos)
        pos += 8
        out = []
        for _ in range(count):
            x, pos = dec(buf, pos)
            out.append(x)
        return out, pos
    if tag == 0xF000:
        _, count = struct.unpack_from("<II", buf, pos)
        pos += 8
        out = {}
        for _ in range(count):
            end = buf.index(b"\0", pos)
            key = buf[pos:end].decode()
            n = end - pos + 1
            pos += n + (4 - n % 4) % 4
            x, pos = dec(buf, pos)
            out[key] = x
        return out, pos
    raise ValueError("tag %x" % tag)


def typed(v):
    if isinstance(v, dict):
        if set(v) == {"$int64"}:
            return Int64(v["$int64"])
        if set(v) == {"$uuid"}:
            return Uuid(bytes.fromhex(v["$uuid"]))
        if set(v) == {"$data"}:
            return bytes.fromhex(v["$data"])
        return {k: typed(x) for k, x in v.items()}
    if isinstance(v, list):
        return [typed(x) for x in v]
    return v


class Peer:
    def __init__(self, sock, script, record):
        self.sock = sock
        self.script = script
        self.record = record
        self.buffers = {}
        self.answered = False

    def log(self, entry):
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()

    def answer_value(self):
        value = {
            "MessageType": "Handshake",
            "MessagingProtocolVersion": 7,
            "UUID": "6d3e1c1e-4c8b-4f58-9d0a-3b7a2f1e0c55",
            "Services": {
                "com.apple.instruments.dtservicehub": {
                    "Entitlement": "com.apple.private.dt.instruments.dtservicehub",
                    "Port": "49152",
                    "Properties": {"UsesRemoteXPC": False, "Features": ["a", 5, "b"], "ServiceVersion": 2},
                },
            },
            "Properties": {"ProductType": "iPhone15,2", "OSVersion": "17.4", "UniqueChipID": 1234},
        }
        if "services" in self.script:
            value["Services"] = self.script["services"]
        for k in self.script.get("omit", []):
            value.pop(k, None)
        value.update(self.script.get("extra", {}))
        return typed(value)

    def send_answer(self):
        fail = self.script.get("fail")
        if fail == "goaway":
            self.sock.sendall(GoAwayFrame(0, last_stream_id=1, error_code=0, additional_data=b"going away").serialize())
            return
        if fail == "rst_stream":
            self.sock.sendall(RstStreamFrame(1, error_code=8).serialize())
            return
        lead = b""
        for kind in self.script.get("before", []):
            lead += message(0x1) if kind == "no_body" else message(0x101, {})
        body = message(0x101, self.answer_value())
        n = max(1, int(self.script.get("split", 1)))
        step = -(-len(body) // n)
        pieces = [body[i * step:(i + 1) * step] for i in range(n)]
        pieces[0] = lead + pieces[0]
        for piece in pieces:
            f = DataFrame(1)
            f.data = piece
            self.sock.sendall(f.serialize())
            time.sleep(0.02)

    def on_data(self, stream, data):
        buf = self.buffers.get(stream, b"") + data
        while len(buf) >= 24:
            magic, flags, body_len, ident = struct.unpack_from("<IIQQ", buf, 0)
            if magic != MSG_MAGIC or len(buf) < 24 + body_len:
                break
            body = buf[24:24 + body_len]
            buf = buf[24 + body_len:]
            entry = {"event": "message", "stream": stream, "flags": flags, "id": ident, "body_length": body_len,
                     "raw": (struct.pack("<IIQQ", magic, flags, body_len, ident) + body).hex()}
            if body:
                entry["body_magic"], entry["version"] = struct.unpack_from("<II", body, 0)
                value, _ = dec(body, 8)
                entry["body"] = value
                if struct.unpack_from("<I", body, 8)[0] == 0xF000:
                    entry["root_length_field"], entry["root_count"] = struct.unpack_from("<II", body, 12)
            self.log(entry)
            if isinstance(entry.get("body"), dict) and entry["body"].get("MessageType") == "Handshake":
                if not self.answered:
                    self.answered = True
                    self.send_answer()
        self.buffers[stream] = buf

    def serve(self):
        preface = recv_exact(self.sock, len(PREFACE))
        self.log({"event": "preface", "raw": preface.hex()})
        settings = self.script.get("settings")
        if settings:
            f = SettingsFrame(0)
            if "max_concurrent_streams" in settings:
                f.settings[SettingsFrame.MAX_CONCURRENT_STREAMS] = settings["max_concurrent_streams"]
            if "initial_window_size" in settings:
                f.settings[SettingsFrame.INITIAL_WINDOW_SIZE] = settings["initial_window_size"]
            self.sock.sendall(f.serialize())
        while True:
            header = recv_exact(self.sock, 9)
            frame, length = Frame.parse_frame_header(memoryview(header))
            body = recv_exact(self.sock, length)
            frame.parse_body(memoryview(body))
            self.log({"event": "frame", "type": frame.type, "flags": sorted(frame.flags), "stream": frame.stream_id,
                      "length": length, "raw": (header + body).hex()})
            if isinstance(frame, DataFrame):
                self.on_data(frame.stream_id, frame.data)


def main():
    script, record_path, listener = peer_listener(1)
    sock, _ = listener.accept()
    with open(record_path, "a") as record:
        peer = Peer(sock, script, record)
        try:
            peer.serve()
        except (PeerClosed, ConnectionError):
            pass
        finally:
            sock.close()
            peer.log({"event": "closed"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
