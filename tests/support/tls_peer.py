#!/usr/bin/python3
"""A TLS server standing in for a phone service, for the device TLS tests.

    tls_peer.py --cert C --key K [--max-version 1.2|1.3] [--client-ca F]
                [--mode echo|close|plain-close] [--weak]

Listens on 127.0.0.1, prints the port on one line, serves one connection and
exits. echo: TLS handshake, then echoes everything; close: closes at once
without TLS; with --client-ca the client must present a certificate issued
under F.
"""

import argparse
import socket
import ssl
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--max-version", default="1.3")
    ap.add_argument("--client-ca")
    ap.add_argument("--mode", default="echo")
    ap.add_argument("--weak", action="store_true")
    a = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2 if a.max_version == "1.2" else ssl.TLSVersion.TLSv1_3
    if a.weak:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(a.cert, a.key)
    if a.client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(a.client_ca)

    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    if a.mode == "close":
        # Read the ClientHello first, so the close is a clean end of stream
        # rather than a reset for unread data.
        conn.recv(65536)
        conn.close()
        return 0
    tls = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
    try:
        tls.do_handshake()
    except (ssl.SSLError, OSError) as e:
        print("handshake failed:", e, file=sys.stderr)
        # The alert is out; read what the client still sends until it hangs
        # up, so closing does not reset the connection and lose the alert.
        raw = socket.socket(fileno=tls.detach())
        try:
            raw.shutdown(socket.SHUT_WR)
            raw.settimeout(5)
            while raw.recv(65536):
                pass
        except OSError:
            pass
        raw.close()
        return 0
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)
    except (ssl.SSLError, OSError) as e:
        print("session ended:", e, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
