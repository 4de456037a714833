"""The CoreDevice proxy ("com.apple.internal.devicecompute.CoreDeviceProxy"),
kind "coredevice_proxy".

The client opens with one CDTunnel frame: the ASCII magic "CDTunnel", a
big-endian 16-bit body length and a JSON body ({"mtu": 16000, "type":
"clientHandshakeRequest"}). The phone answers with one frame of the same
layout naming the tunnel's addresses; from then on the connection carries
raw IP packets back to back, no framing. Here those packets are bridged to a
TUN device inside a network namespace that the test made, so the phone's
services inside the tunnel are ordinary kernel sockets in that namespace.

Service config keys beside "kind" and "ssl" (all optional):

  netns            the namespace holding the TUN device (made by the test,
                   with the server address on it); without one the packets
                   are only counted
  tun              the TUN device's name (default "tovtun0"); the test makes
                   it persistent beforehand (ip tuntap add), we attach to it
  client_address   default "fd00:7465:7374::2"
  server_address   default "fd00:7465:7374::1"
  netmask          default "ffff:ffff:ffff:ffff::"
  mtu              default 16000
  rsd_port         default 58783 ("serverRSDPort")
  reply            a JSON value sent as the answer body instead (any value,
                   for malformed answers); "reply_text" sends raw text
  magic            the answer's magic (default "CDTunnel")

Logged events (channel "service"): "request" with the parsed request body
("body") and its raw text ("text"); "bad_input" for a wrong magic or a body
that is not JSON; "tunnel" once bridging starts ("netns", "ok", "error");
"raw_eof" at the end with "received" (bytes after the handshake) and
"packets" (IP packets passed to the TUN device).
"""

import ctypes
import fcntl
import json
import os
import selectors
import ssl
import struct
import threading

from .services import service
from .wire import BadInput, PeerClosed, recv_exact, send_all

MAGIC = b"CDTunnel"
CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
# Packets from the TUN device wait here while the client is slow to read; past
# this the device is not read (the kernel then drops, and TCP resends).
MAX_PENDING = 1 << 20


def open_tun(netns, name):
    """Attaches to TUN device `name` inside namespace `netns`. A device
    belongs to the namespace of the thread that opens /dev/net/tun, so a
    short-lived thread enters the namespace, opens it and ends."""
    result = {}

    def attach():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            nsfd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
            try:
                if libc.setns(nsfd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            finally:
                os.close(nsfd)
            fd = os.open("/dev/net/tun", os.O_RDWR)
            try:
                fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
            except OSError:
                os.close(fd)
                raise
            result["fd"] = fd
        except OSError as e:
            result["error"] = str(e)

    t = threading.Thread(target=attach)
    t.start()
    t.join()
    if "error" in result:
        raise OSError(result["error"])
    return result["fd"]


def packet_length(buf):
    """The length of the IP packet at the start of buf; None when more bytes
    are needed; 0 when the bytes are no IP packet."""
    if len(buf) < 6:
        return None
    version = buf[0] >> 4
    if version == 6:
        return 40 + struct.unpack(">H", buf[4:6])[0]
    if version == 4:
        total = struct.unpack(">H", buf[2:4])[0]
        return total if total >= 20 else 0
    return 0


def answer_body(svc):
    if "reply_text" in svc:
        return svc["reply_text"].encode()
    if "reply" in svc:
        return json.dumps(svc["reply"]).encode()
    return json.dumps({
        "clientParameters": {
            "address": svc.get("client_address", "fd00:7465:7374::2"),
            "netmask": svc.get("netmask", "ffff:ffff:ffff:ffff::"),
            "mtu": svc.get("mtu", 16000),
        },
        "serverAddress": svc.get("server_address", "fd00:7465:7374::1"),
        "type": "serverHandshakeResponse",
        "serverRSDPort": svc.get("rsd_port", 58783),
    }).encode()


def bridge(sock, tun_fd):
    """Moves packets between the client connection and the TUN device until
    the client closes. One thread: an SSL socket must not be read and written
    from two threads at once. Returns (bytes received, packets passed)."""
    sock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    if tun_fd is not None:
        os.set_blocking(tun_fd, False)
        sel.register(tun_fd, selectors.EVENT_READ)
    inbound = bytearray()
    outbound = bytearray()
    chunk = b""  # a TLS write must be retried with the same bytes
    received = 0
    packets = 0
    while True:
        sel.select(timeout=0.05)
        # From the client: everything it sent (TLS may hold decrypted bytes
        # that select cannot see, so read until it would block).
        while True:
            try:
                data = sock.recv(262144)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except (ConnectionError, OSError):
                data = b""
            if not data:
                return received, packets
            received += len(data)
            inbound += data
        while True:
            n = packet_length(inbound)
            if n is None or n > len(inbound):
                break
            if n == 0:
                raise BadInput("tunnel stream is not a packet stream")
            if tun_fd is not None:
                try:
                    os.write(tun_fd, bytes(inbound[:n]))
                except OSError:
                    pass  # a packet the kernel refuses is lost, as on a link
            packets += 1
            del inbound[:n]
        # From the TUN device: whole packets, queued for the client.
        if tun_fd is not None:
            while len(outbound) < MAX_PENDING:
                try:
                    outbound += os.read(tun_fd, 65536)
                except (BlockingIOError, OSError):
                    break
        # To the client.
        while chunk or outbound:
            if not chunk:
                chunk = bytes(outbound[:16384])
                del outbound[:len(chunk)]
            try:
                sent = sock.send(chunk)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except (ConnectionError, OSError):
                return received, packets
            chunk = chunk[sent:]
        sel.modify(sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if chunk or outbound else 0))


@service("coredevice_proxy")
def _coredevice_proxy(conn, name, svc):
    def record(**fields):
        conn.record(channel="service", service=name, **fields)

    magic = recv_exact(conn.sock, len(MAGIC))
    length = struct.unpack(">H", recv_exact(conn.sock, 2))[0]
    body = recv_exact(conn.sock, length)
    if magic != MAGIC:
        record(event="bad_input", error=f"magic {magic!r}")
        return
    try:
        request = json.loads(body)
    except ValueError as e:
        record(event="bad_input", error=f"body is not JSON: {e}")
        return
    record(event="request", request=request.get("type") if isinstance(request, dict) else None,
           body=request, text=body.decode("utf-8", "replace"))
    answer = answer_body(svc)
    send_all(conn.sock, svc.get("magic", "CDTunnel").encode() + struct.pack(">H", len(answer)) + answer)

    tun_fd = None
    netns = svc.get("netns")
    if netns:
        try:
            tun_fd = open_tun(netns, svc.get("tun", "tovtun0"))
            record(event="tunnel", netns=netns, ok=True)
        except OSError as e:
            record(event="tunnel", netns=netns, ok=False, error=str(e))
            return
    try:
        received, packets = bridge(conn.sock, tun_fd)
    except PeerClosed:
        received, packets = 0, 0
    finally:
        if tun_fd is not None:
            os.close(tun_fd)
    record(event="raw_eof", received=received, packets=packets)
