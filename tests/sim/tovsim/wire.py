"""Byte-level formats shared by the multiplexer and the phone's services.

Multiplexer packet (both directions), little-endian u32 fields:
    size (header included) | version | message type | tag | body
Service frame: big-endian u32 body length (not counting itself) | body.
"""

import base64
import datetime
import plistlib
import socket
import struct

MUX_HEADER = struct.Struct("<IIII")
MUX_VERSION_PLIST = 1
MUX_TYPE_PLIST = 8

# A well-behaved client never sends anything near these; they only stop a
# broken client from making the sim allocate without bound.
MUX_BODY_CAP = 1 << 20
FRAME_BODY_CAP = 16 << 20


class PeerClosed(Exception):
    """The other side closed the stream (possibly mid-message)."""


class BadInput(Exception):
    """The other side sent bytes that do not follow the wire format."""


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        try:
            chunk = sock.recv(n - len(buf))
        except (ConnectionError, OSError) as e:
            raise PeerClosed(str(e)) from e
        if not chunk:
            raise PeerClosed(f"eof after {len(buf)} of {n} bytes")
        buf += chunk
    return bytes(buf)


def send_all(sock, data):
    try:
        sock.sendall(data)
    except (ConnectionError, OSError) as e:
        raise PeerClosed(str(e)) from e


def plist_format(body):
    return "binary" if body.startswith(b"bplist00") else "xml"


def dumps(value, fmt="xml"):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML,
                          sort_keys=False)


def loads_dict(body):
    """Parses a property list that must be a dictionary; BadInput otherwise."""
    try:
        value = plistlib.loads(body)
    except Exception as e:  # plistlib raises several unrelated types
        raise BadInput(f"not a property list: {type(e).__name__}") from e
    if not isinstance(value, dict):
        raise BadInput(f"top level is {type(value).__name__}, not a dictionary")
    return value


def read_mux_packet(sock):
    """Returns (header dict, body bytes)."""
    raw = recv_exact(sock, MUX_HEADER.size)
    size, version, mtype, tag = MUX_HEADER.unpack(raw)
    if size < MUX_HEADER.size or size - MUX_HEADER.size > MUX_BODY_CAP:
        raise BadInput(f"multiplexer packet size {size} out of range")
    body = recv_exact(sock, size - MUX_HEADER.size)
    return {"size": size, "version": version, "type": mtype, "tag": tag}, body


def mux_packet(body, tag, version=MUX_VERSION_PLIST, mtype=MUX_TYPE_PLIST, size=None):
    if size is None:
        size = MUX_HEADER.size + len(body)
    return MUX_HEADER.pack(size & 0xFFFFFFFF, version, mtype, tag) + body


def read_frame(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    if n > FRAME_BODY_CAP:
        raise BadInput(f"frame length {n} above the cap")
    return recv_exact(sock, n)


def frame(body, length=None):
    return struct.pack(">I", (len(body) if length is None else length) & 0xFFFFFFFF) + body


def to_json(value):
    """A JSON-safe copy of a property-list value for the request log.

    Data becomes {"$data": base64} so tests can compare bytes exactly; dates
    become {"$date": iso text}; UIDs {"$uid": n}. Dictionaries keep key order.
    """
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return {"$data": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, datetime.datetime):
        return {"$date": value.isoformat()}
    if isinstance(value, plistlib.UID):
        return {"$uid": value.data}
    return value


def from_json(value):
    """The inverse of to_json, used for replies scripted in the config."""
    if isinstance(value, dict):
        if len(value) == 1:
            (k, v), = value.items()
            if k == "$data":
                return base64.b64decode(v)
            if k == "$hex":
                return bytes.fromhex(v)
            if k == "$date":
                return datetime.datetime.fromisoformat(v)
            if k == "$uid":
                return plistlib.UID(v)
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def shutdown_quietly(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class MuxFramer:
    """Writes multiplexer packets on one connection.

    header_override (set by a rule) changes version/type/tag of the next
    packet only; replies otherwise echo the request's tag.
    """

    def __init__(self, sock, tag=0):
        self.sock = sock
        self.tag = tag
        self.header_override = None

    def _send(self, body, size=None):
        h = self.header_override or {}
        self.header_override = None
        send_all(self.sock, mux_packet(body, h.get("tag", self.tag), h.get("version", MUX_VERSION_PLIST),
                                       h.get("type", MUX_TYPE_PLIST), size))

    def send_value(self, value, fmt="xml"):
        self._send(dumps(value, fmt))

    def send_body(self, body, length=None):
        # For the multiplexer the announced length is the header's size field.
        self._send(body, None if length is None else length)

    def send_undersized(self):
        self._send(b"", MUX_HEADER.size - 1)


class FrameFramer:
    """Writes length-framed property lists (lockdown and plist services)."""

    def __init__(self, sock):
        self.sock = sock
        self.header_override = None

    def send_value(self, value, fmt="xml"):
        send_all(self.sock, frame(dumps(value, fmt)))

    def send_body(self, body, length=None):
        send_all(self.sock, frame(body, length))

    def send_undersized(self):
        raise ValueError("undersized is a multiplexer-only fault")
