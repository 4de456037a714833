#!/usr/bin/python3
"""A simulated instruments service hub, speaking DTX over TCP on 127.0.0.1.

Written from the wire format alone (message and payload headers, aux blocks,
keyed archives read and written with plistlib); it shares no code with the
C++ client it tests.

    /usr/bin/python3 tests/sim/instruments_hub.py --script '<json>' --record <file>

Prints one ready line {"port": N} on stdout, then serves connections one
after the other until killed. Every message it receives is written to the
record file as one JSON line (flushed at once), with the location
arguments decoded: {"event": "message", "selector": ..., "latitude": ...}.
A line {"event": "closed"} follows the end of each connection.

Script (every key optional):
  capabilities    true: announce capabilities on channel 0 right after connecting
  fragments       n > 1: send every hub message as n fragments (a header-only
                  first fragment, then n - 1 pieces of the body)
  open_channel    {"code": c, "identifier": "x", "form": "archive" | "string",
                   "then_send": true}: after connecting, ask the client to open
                  channel c (the client files it under -c); with then_send, send
                  one message on it once the client has acknowledged
  channel_reply_payload  true: answer channel requests with a payload
  channel         "silent": never answer channel requests; "close": close the
                  connection when one comes
  on_call         list of actions, one per call on a service channel (the last
                  one repeats); an action is an object:
                    before: list of {"kind": "unsolicited" | "stray_reply", "count": n}
                            messages sent on the call's channel before answering
                    delay_ms: wait this long before answering
                    reply: "ack" (default) | "error" | "error_type_only" | "none"
                           | "garbage" (32 bytes that are no message header)
                           | "oversized" (a header announcing 2 GiB, then silence)
                           | "truncated" (a header announcing 1000 bytes, 5 of
                             them, then the connection closes)
                    error_text: the NSError description of an "error" reply
                    then: "cancel" (cancel the channel instead of answering)
                          | "close" (close the connection instead of answering)
  quiet           true (for benchmarks): record no messages and decode of a
                  call on a service channel nothing it does not need to answer;
                  after each answer, record only {"event": "answered",
                  "busy_us": t}, the hub's own time from the call's first
                  header byte read to its answer sent
"""

import json
import plistlib
import socket
import struct
import sys
import time

from tovsim.cli import peer_listener
from tovsim.wire import PeerClosed, recv_exact

MAGIC = 0x1F3D5B79
AUX_MARKER = 10


# ---- keyed archives ------------------------------------------------------------

class NSError:
    def __init__(self, domain, code, description):
        self.domain = domain
        self.code = code
        self.description = description


def archive(value):
    objects = ["$null"]
    classes = {}

    def class_ref(name):
        if name not in classes:
            objects.append({"$classes": [name, "NSObject"], "$classname": name})
            classes[name] = len(objects) - 1
        return plistlib.UID(classes[name])

    def enc(v):
        if isinstance(v, (str, int, float, bool, bytes)):
            objects.append(v)
            return plistlib.UID(len(objects) - 1)
        if isinstance(v, list):
            uids = [enc(x) for x in v]
            obj = {"$class": class_ref("NSArray"), "NS.objects": uids}
            objects.append(obj)
            return plistlib.UID(len(objects) - 1)
        if isinstance(v, dict):
            keys = []
            vals = []
            for k, x in v.items():
                keys.append(enc(k))
                vals.append(enc(x))
            obj = {"$class": class_ref("NSDictionary"), "NS.keys": keys, "NS.objects": vals}
            objects.append(obj)
            return plistlib.UID(len(objects) - 1)
        if isinstance(v, NSError):
            domain = enc(v.domain)
            info = enc({"NSLocalizedDescription": v.description})
            obj = {"$class": class_ref("NSError"), "NSCode": v.code, "NSDomain": domain, "NSUserInfo": info}
            objects.append(obj)
            return plistlib.UID(len(objects) - 1)
        raise TypeError(type(v))

    root = enc(value)
    doc = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root}, "$objects": objects}
    return plistlib.dumps(doc, fmt=plistlib.FMT_BINARY, sort_keys=False)


def unarchive(data):
    doc = plistlib.loads(data)
    objects = doc["$objects"]

    def dec(uid):
        obj = objects[uid.data if isinstance(uid, plistlib.UID) else uid]
        if isinstance(obj, dict) and "$class" in obj:
            name = objects[obj["$class"].data]["$classname"]
            if "Dictionary" in name:
                return {dec(k): dec(v) for k, v in zip(obj["NS.keys"], obj["NS.objects"])}
            if "Array" in name:
                return [dec(v) for v in obj["NS.objects"]]
            return {"$classname": name}
        if obj == "$null":
            return None
        return obj

    return dec(doc["$top"]["root"])


# ---- aux blocks ----------------------------------------------------------------

def aux_block(values):
    """values: list of (kind, value) with kind in string, array, u32, i64, double."""
    body = b""
    for kind, v in values:
        body += struct.pack("<I", AUX_MARKER)
        if kind == "string":
            raw = v.encode()
            body += struct.pack("<II", 1, len(raw)) + raw
        elif kind == "array":
            body += struct.pack("<II", 2, len(v)) + v
        elif kind == "u32":
            body += struct.pack("<II", 3, v)
        elif kind == "i64":
            body += struct.pack("<Iq", 6, v)
        elif kind == "double":
            body += struct.pack("<Id", 9, v)
        else:
            raise ValueError(kind)
    return struct.pack("<IIII", 0x1F0, 0, len(body), 0) + body


def parse_aux(block):
    if not block:
        return []
    values = []
    pos = 16
    while pos + 4 <= len(block):
        (word,) = struct.unpack_from("<I", block, pos)
        pos += 4
        if word == AUX_MARKER:
            continue
        t = word & 0xFF
        if t == 1 or t == 2:
            (n,) = struct.unpack_from("<I", block, pos)
            raw = block[pos + 4:pos + 4 + n]
            pos += 4 + n
            values.append({"type": "string", "value": raw.decode()} if t == 1 else {"type": "array", "bytes": raw})
        elif t == 3:
            (v,) = struct.unpack_from("<I", block, pos)
            pos += 4
            values.append({"type": "u32", "value": v})
        elif t == 6:
            (v,) = struct.unpack_from("<q", block, pos)
            pos += 8
            values.append({"type": "i64", "value": v})
        elif t == 9:
            (v,) = struct.unpack_from("<d", block, pos)
            pos += 8
            values.append({"type": "double", "value": v})
        else:
            raise ValueError("aux type %d" % word)
    return values


# ---- messages ------------------------------------------------------------------

def read_message(sock, decode_aux=True):
    body = b""
    fragments = 0
    arrived = None
    while True:
        head = recv_exact(sock, 32)
        if arrived is None:
            arrived = time.perf_counter()
        magic, hlen, frag_id, frag_count, length, ident, conv, channel, expects = struct.unpack("<IIHHIIIiI", head)
        if magic != MAGIC:
            raise ValueError("bad magic %x" % magic)
        fragments += 1
        if frag_count > 1 and frag_id == 0:
            continue
        body += recv_exact(sock, length)
        if frag_id + 1 == frag_count:
            break
    msg_type, _, _, _, aux_len, total_len, _flags = struct.unpack_from("<BBBBIII", body, 0)
    aux = body[16:16 + aux_len]
    payload = body[16 + aux_len:16 + total_len]
    return {
        "identifier": ident, "conversation_index": conv, "channel": channel, "expects_reply": expects,
        "msg_type": msg_type, "aux_length": aux_len, "total_length": total_len, "length": length,
        "fragments": fragments, "aux": parse_aux(aux) if decode_aux else [], "payload": payload,
        "arrived": arrived,
    }


class Connection:
    def __init__(self, sock, script, record):
        self.sock = sock
        self.script = script
        self.record = record
        self.next_id = 1000
        self.calls = 0

    def hub_id(self):
        self.next_id += 1
        return self.next_id

    def send(self, identifier, conv, channel, expects_reply, msg_type, aux=b"", payload=b""):
        body = struct.pack("<BBBBIII", msg_type, 0, 0, 0, len(aux), len(aux) + len(payload), 0) + aux + payload
        n = int(self.script.get("fragments", 1))
        if n <= 1:
            head = struct.pack("<IIHHIIIiI", MAGIC, 32, 0, 1, len(body), identifier, conv, channel,
                               1 if expects_reply else 0)
            self.sock.sendall(head + body)
            return
        pieces = []
        step = max(1, -(-len(body) // (n - 1)))
        for i in range(n - 1):
            pieces.append(body[i * step:(i + 1) * step])
        out = struct.pack("<IIHHIIIiI", MAGIC, 32, 0, n, len(body), identifier, conv, channel,
                          1 if expects_reply else 0)
        for i, piece in enumerate(pieces, start=1):
            out += struct.pack("<IIHHIIIiI", MAGIC, 32, i, n, len(piece), identifier, conv, channel,
                               1 if expects_reply else 0) + piece
        # Several writes, so the client sees the fragments arrive apart.
        for k in range(0, len(out), 40):
            self.sock.sendall(out[k:k + 40])

    def log(self, entry):
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()

    def start(self):
        if self.script.get("capabilities"):
            caps = {"com.apple.instruments.server.services.LocationSimulation": 1,
                    "com.apple.private.DTXConnection": 1}
            self.send(self.hub_id(), 0, 0, False, 2, aux_block([("array", archive(caps))]),
                      archive("_notifyOfPublishedCapabilities:"))
        opening = self.script.get("open_channel")
        if opening:
            ident = opening.get("identifier", "com.example.hub")
            arg = ("string", ident) if opening.get("form") == "string" else ("array", archive(ident))
            self.opened = opening
            self.send(self.hub_id(), 0, 0, True, 2, aux_block([("u32", opening["code"]), arg]),
                      archive("_requestChannelWithCode:identifier:"))

    def record_message(self, m):
        entry = self.describe(m)
        if not self.script.get("quiet"):
            self.log(entry)
        return entry

    def describe(self, m):
        entry = {k: v for k, v in m.items() if k not in ("aux", "payload", "arrived")}
        entry["event"] = "message"
        entry["payload_length"] = len(m["payload"])
        entry["selector"] = None
        if m["payload"]:
            try:
                entry["selector"] = unarchive(m["payload"])
            except Exception as e:  # noqa: BLE001 - recorded for the test to see
                entry["payload_error"] = str(e)
        aux = []
        for v in m["aux"]:
            if v["type"] == "array":
                item = {"type": "array", "length": len(v["bytes"])}
                try:
                    item["value"] = unarchive(v["bytes"])
                except Exception as e:  # noqa: BLE001
                    item["error"] = str(e)
                aux.append(item)
            else:
                aux.append(v)
        entry["aux"] = aux
        if entry["selector"] == "simulateLocationWithLatitude:longitude:" and len(aux) == 2:
            entry["latitude"] = aux[0].get("value")
            entry["longitude"] = aux[1].get("value")
        return entry

    def answer(self, m, action, entry):
        channel = m["channel"]
        for item in action.get("before", []):
            for _ in range(int(item.get("count", 1))):
                if item["kind"] == "unsolicited":
                    # A message the hub originates on our channel c travels on -c.
                    self.send(self.hub_id(), 0, -channel, False, 2, b"", archive("notice:"))
                elif item["kind"] == "stray_reply":
                    # Looks like an answer, but to no call of ours.
                    self.send(m["identifier"] + 500, 1, channel, False, 0)
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        then = action.get("then")
        if then == "cancel":
            self.send(self.hub_id(), 0, 0, False, 2, aux_block([("u32", channel)]), archive("_channelCanceled:"))
            return True
        if then == "close":
            return False
        reply = action.get("reply", "ack")
        if reply == "none":
            return True
        if reply == "garbage":
            self.sock.sendall(b"\xde\xad\xbe\xef" * 8)
            return True
        if reply == "oversized":
            self.sock.sendall(struct.pack("<IIHHIIIiI", MAGIC, 32, 0, 1, 0x7FFFFFFF, m["identifier"],
                                          m["conversation_index"] + 1, channel, 0))
            return True
        if reply == "truncated":
            self.sock.sendall(struct.pack("<IIHHIIIiI", MAGIC, 32, 0, 1, 1000, m["identifier"],
                                          m["conversation_index"] + 1, channel, 0) + b"\0" * 5)
            return False
        if reply == "error":
            err = NSError("DTXMessage", 1, action.get("error_text", "simulated failure"))
            self.send(m["identifier"], m["conversation_index"] + 1, channel, False, 4, b"", archive(err))
        elif reply == "error_type_only":
            self.send(m["identifier"], m["conversation_index"] + 1, channel, False, 4)
        else:
            self.send(m["identifier"], m["conversation_index"] + 1, channel, False, 0)
        return True

    def serve(self):
        self.start()
        quiet = bool(self.script.get("quiet"))
        while True:
            # Quiet, a call on a service channel is answered from its header.
            m = read_message(self.sock, decode_aux=not quiet)
            if quiet and m["channel"] != 0:
                entry = {"selector": None}
            else:
                entry = self.record_message(m)
            sel = entry["selector"]
            if m["channel"] == 0 and sel == "_requestChannelWithCode:identifier:":
                if self.script.get("channel") == "silent":
                    continue
                if self.script.get("channel") == "close":
                    return
                payload = archive("unexpected") if self.script.get("channel_reply_payload") else b""
                self.send(m["identifier"], m["conversation_index"] + 1, 0, False, 3 if payload else 0, b"", payload)
                continue
            if m["channel"] == 0 and m["conversation_index"] == 1 and getattr(self, "opened", None):
                # The client's acknowledgement of the channel we opened.
                if self.opened.get("then_send"):
                    self.send(self.hub_id(), 0, self.opened["code"], False, 2, b"", archive("hello:"))
                continue
            if m["channel"] != 0 and m["expects_reply"]:
                actions = self.script.get("on_call") or [{}]
                action = actions[min(self.calls, len(actions) - 1)]
                self.calls += 1
                if not self.answer(m, action, entry):
                    return
                if quiet:
                    self.log({"event": "answered", "busy_us": (time.perf_counter() - m["arrived"]) * 1e6})
                continue
            if m["expects_reply"] and m["channel"] == 0:
                self.send(m["identifier"], m["conversation_index"] + 1, 0, False, 0)


def main():
    script, record_path, listener = peer_listener(4)
    with open(record_path, "a") as record:
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(sock, script, record)
            try:
                conn.serve()
            except (PeerClosed, ConnectionError):
                pass
            finally:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
                conn.log({"event": "closed"})


if __name__ == "__main__":
    sys.exit(main())
