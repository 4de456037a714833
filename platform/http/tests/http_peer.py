#!/usr/bin/python3
"""A plain HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests.

Usage: http_peer.py [--tls DIR]
With --tls it makes a CA and a certificate for 127.0.0.1 signed by it
(python3-cryptography), writes the CA to DIR/ca.pem and serves https.
Prints its port on the first line, then serves until standard input closes.

Paths (GET and POST alike; the query is part of the address):
  /echo               200, a JSON description of the request (method, path,
                      headers in the order received, body in hex text)
  /status/<n>         status n with the body "body of <n>"
  /big/<n>            200 with n bytes announced by Content-Length
  /stream/<n>         200 with n bytes and no length (the connection closes)
  /silent             reads the request and never answers
  /stall/<n>          200 announcing 2n bytes, sends n, then nothing
  /trickle/<n>/<ms>   200 with n bytes, one every ms milliseconds
  /redirect?code=&to= a redirect with that status to that Location
  /etag               200 with ETag "v1"; 304 when If-None-Match is "v1"
  /retry?after=       503 with that Retry-After
  absolute-form       (as a proxy sees it) 200 "proxied <target>"
"""

import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from test_ca import make_certificates  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.serve(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.serve(self.rfile.read(length))

    def serve(self, body):
        if self.path.startswith("http://"):
            return self.answer(200, b"proxied " + self.path.encode())
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = dict(urllib.parse.parse_qsl(url.query))
        if path == "/echo":
            out = json.dumps({"method": self.command, "path": self.path,
                              "headers": [[k, v] for k, v in self.headers.items()],
                              "body_hex": body.hex()}).encode()
            self.answer(200, out, [("Content-Type", "application/json")])
        elif path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            self.answer(code, f"body of {code}".encode())
        elif path.startswith("/big/"):
            n = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                self.wfile.write(b"x" * n)
            except OSError:
                pass
        elif path.startswith("/stream/"):
            n = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for _ in range(0, n, 4096):
                    self.wfile.write(b"y" * 4096)
            except OSError:
                pass
        elif path == "/silent":
            time.sleep(30)
            self.close_connection = True
        elif path.startswith("/stall/"):
            n = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(b"s" * n)
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif path.startswith("/trickle/"):
            _, _, n, ms = path.split("/")
            self.send_response(200)
            self.send_header("Content-Length", n)
            self.end_headers()
            try:
                for _ in range(int(n)):
                    self.wfile.write(b"t")
                    self.wfile.flush()
                    time.sleep(int(ms) / 1000)
            except OSError:
                pass
        elif path == "/redirect":
            self.answer(int(query["code"]), b"moved", [("Location", query["to"])])
        elif path == "/etag":
            if self.headers.get("If-None-Match") == '"v1"':
                self.send_response(304)
                self.send_header("ETag", '"v1"')
                self.end_headers()
            else:
                self.answer(200, b"tagged", [("ETag", '"v1"'), ("Content-Type", "text/plain")])
        elif path == "/retry":
            self.answer(503, b"later", [("Retry-After", query["after"])])
        else:
            self.send_error(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (the time-out and size tests) reset their connections.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(make_certificates(sys.argv[2]))
        # The handshake runs in the handler's thread, so a client that never
        # completes one holds up nobody else.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
