#!/usr/bin/python3
"""A stand-in for the tiles host: serves a road pack catalogue and packs over
https on 127.0.0.1, answering each path as the test last described it.

Usage: pack_host.py CERT_DIR STATE_DIR
Makes a CA and a certificate for 127.0.0.1 (the HTTP client tests' own
helper), writes the CA to CERT_DIR/ca.pem, prints its port and serves until
killed.

Before every answer it reads STATE_DIR/routes.json, an object from path to
how to answer it:
  "status"   status code (200)
  "body"     text of the body, or "file": a file whose bytes are the body
  "pad_to"   the body padded with spaces to this many bytes
  "zeros"    a body of this many zero bytes (instead of "body"/"file")
  "etag"     sent as ETag; a request whose If-None-Match equals it gets 304
  "length"   "none": no Content-Length, the body ends when the connection
             closes; a number: announced instead of the real length (the
             connection closes after what there is)
  "delay_ms" a pause before the answer
  "location" sent as Location (with a 3xx "status")
Unknown paths get 404. Every request is appended to STATE_DIR/requests.jsonl
as {"path", "if_none_match", "user_agent"}.
"""

import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "platform", "http", "tests"))
from http_peer import make_certificates  # noqa: E402

STATE = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK:
            with open(os.path.join(STATE, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": self.path,
                                    "if_none_match": self.headers.get("If-None-Match"),
                                    "user_agent": self.headers.get("User-Agent")}) + "\n")
        with open(os.path.join(STATE, "routes.json")) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            return self.finish_with(404, b"no such path", [])
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000)
        etag = route.get("etag")
        if etag is not None and self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "zeros" in route:
            body = bytes(route["zeros"])
        elif "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        if "pad_to" in route:
            body = body + b" " * (route["pad_to"] - len(body))
        headers = []
        if etag is not None:
            headers.append(("ETag", etag))
        if "location" in route:
            headers.append(("Location", route["location"]))
        self.finish_with(route.get("status", 200), body, headers, route.get("length"))

    def finish_with(self, status, body, headers, length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        elif length is not None:
            self.send_header("Content-Length", str(length))
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse an answer midway reset their connections.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main():
    global STATE
    cert_dir, STATE = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(make_certificates(cert_dir))
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
