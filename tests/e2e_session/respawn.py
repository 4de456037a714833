#!/usr/bin/python3
"""A listener that gives every incoming connection a fresh peer of its own.

    respawn.py --host ADDR [--first N] -- /usr/bin/python3 peer.py ARGS... [--then CMD...]

Some simulated peers (tests/sim/rsd_peer.py) serve one connection and exit,
while a session opens a new tunnel, and with it a new service-discovery
connection, on every connect walk. This listens on ADDR (inside the test's
network namespace, on the phone's address in the tunnel), prints one ready
line {"port": N}, and for each connection starts the peer command, reads the
peer's own ready line {"port": P}, and pipes the connection to 127.0.0.1:P
until either side ends. With --first N and a second command after --then,
the first N connections get the first command and later ones the second
(a phone that changes between connect walks, e.g. once an image is
mounted). It serves until its standard input closes, and its
peers go with it (also when it is killed: they get SIGTERM when it dies).
"""

import argparse
import ctypes
import json
import signal
import socket
import subprocess
import sys
import threading


PR_SET_PDEATHSIG = 1
peers = set()
peers_lock = threading.Lock()


def die_with_parent():
    # Runs in the child between fork and exec.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(conn, command):
    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    with peers_lock:
        peers.add(peer)
    try:
        ready = json.loads(peer.stdout.readline())
        upstream = socket.create_connection(("127.0.0.1", ready["port"]))
    except (OSError, ValueError, KeyError):
        conn.close()
        end(peer)
        return
    back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
    back.start()
    pipe(conn, upstream)
    back.join()
    conn.close()
    upstream.close()
    end(peer)


def end(peer):
    with peers_lock:
        peers.discard(peer)
    peer.kill()
    peer.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    later = command
    if "--then" in command:
        cut = command.index("--then")
        command, later = command[:cut], command[cut + 1:]
    served = [0]
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(16)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            served[0] += 1
            chosen = command if served[0] <= args.first else later
            threading.Thread(target=serve, args=(conn, chosen), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sys.stdin.read()
    with peers_lock:
        left = list(peers)
    for peer in left:
        peer.kill()
        peer.wait()


if __name__ == "__main__":
    main()
