#!/usr/bin/python3
"""Serves the files of a folder on 127.0.0.1 over http, or https with --tls.

Usage: folder_server.py FOLDER [--tls CERTDIR]
With --tls it writes a fresh CA to CERTDIR/ca.pem (tests/support/test_ca.py)
and serves https. Prints its port on the first line, then serves until it is
terminated. Each request is logged to FOLDER/requests.log as
"METHOD PATH".

A file's answer can be shaped by a sidecar FILE.how (JSON): "status" (200),
"delay_ms" before the head, "stall_ms" after the head before the body,
"headers" (a list of [name, value]).
"""

import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ca import make_certificates  # noqa: E402

FOLDER = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(f"{self.command} {self.path}\n")
        name = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.normpath(os.path.join(FOLDER, name))
        if not path.startswith(FOLDER + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        how = {}
        if os.path.isfile(path + ".how"):
            with open(path + ".how") as f:
                how = json.load(f)
        with open(path, "rb") as f:
            body = f.read()
        time.sleep(how.get("delay_ms", 0) / 1000)
        self.send_response(how.get("status", 200))
        for k, v in how.get("headers", []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        time.sleep(how.get("stall_ms", 0) / 1000)
        try:
            self.wfile.write(body)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)


def main():
    global FOLDER
    FOLDER = os.path.abspath(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(make_certificates(sys.argv[3]))
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
