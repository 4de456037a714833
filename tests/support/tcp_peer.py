#!/usr/bin/python3
"""The far side of the TCP stack tests: ordinary kernel sockets, run inside
the test's network namespace (ip netns exec), so the peer of our user-space
stack is the Linux kernel's TCP.

    tcp_peer.py --host fd00::1 [--relay-to PORT]

Prints one JSON line {"port": n} once listening, then serves until its
standard input closes. With --relay-to, every connection is piped as it is
to 127.0.0.1:PORT (a peer that listens on loopback only). Otherwise each
connection starts with one mode line:

    echo             every byte back, until EOF; then close
    source N         N pattern bytes (see pattern()), then close
    sink MS          wait MS milliseconds without reading, then read to EOF
                     and answer "<count> <sha256 hex>\\n"
    reset            close at once with a reset (SO_LINGER 0)
"""

import argparse
import hashlib
import json
import socket
import struct
import sys
import threading
import time


def pattern(n):
    """n bytes of a fixed xorshift sequence; the C++ side makes the same."""
    out = bytearray()
    x = 0x9E3779B97F4A7C15
    mask = (1 << 64) - 1
    while len(out) < n:
        x ^= (x << 13) & mask
        x ^= x >> 7
        x ^= (x << 17) & mask
        out += struct.pack("<Q", x)
    return bytes(out[:n])


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            return None
        line += b
        if len(line) > 100:
            return None
    return line.decode().strip()


def serve(conn):
    try:
        mode = read_line(conn)
        if mode is None:
            return
        words = mode.split()
        if words[0] == "echo":
            while True:
                data = conn.recv(262144)
                if not data:
                    break
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
        elif words[0] == "source":
            conn.sendall(pattern(int(words[1])))
            conn.shutdown(socket.SHUT_WR)
        elif words[0] == "sink":
            time.sleep(int(words[1]) / 1000)
            digest = hashlib.sha256()
            count = 0
            while True:
                data = conn.recv(262144)
                if not data:
                    break
                count += len(data)
                digest.update(data)
            conn.sendall(f"{count} {digest.hexdigest()}\n".encode())
            conn.shutdown(socket.SHUT_WR)
        elif words[0] == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Wait for the client's FIN so our close is no reset for unread bytes.
        if words[0] != "reset":
            conn.settimeout(30)
            while conn.recv(65536):
                pass
    except OSError:
        pass
    finally:
        conn.close()


def relay(conn, port):
    try:
        upstream = socket.create_connection(("127.0.0.1", port))
    except OSError:
        conn.close()
        return

    def pipe(src, dst):
        try:
            while True:
                data = src.recv(262144)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
    back.start()
    pipe(conn, upstream)
    back.join()
    conn.close()
    upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--relay-to", type=int)
    args = parser.parse_args()
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(64)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            if args.relay_to:
                threading.Thread(target=relay, args=(conn, args.relay_to), daemon=True).start()
            else:
                threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
