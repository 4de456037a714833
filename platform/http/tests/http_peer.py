#!/usr/bin/python3
"""A plain HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests.

Prints its port on the first line, then serves until standard input closes.
Paths:
  /echo         200, a JSON description of the request (method, path,
                headers in the order received, body in hex text)
  /status/<n>   status n with the body "body of <n>"
  /big/<n>      200 with n bytes announced by Content-Length
  /stream/<n>   200 with n bytes and no length (the connection closes)
  /silent       reads the request and never answers
"""

import http.server
import json
import socketserver
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/echo":
            out = json.dumps({"method": self.command, "path": self.path,
                              "headers": [[k, v] for k, v in self.headers.items()],
                              "body_hex": body.hex()}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
        elif self.path.startswith("/status/"):
            code = int(self.path.rsplit("/", 1)[1])
            out = f"body of {code}".encode()
            self.send_response(code)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
        elif self.path.startswith("/big/"):
            n = int(self.path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                self.wfile.write(b"x" * n)
            except OSError:
                pass
        elif self.path.startswith("/stream/"):
            n = int(self.path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for _ in range(0, n, 4096):
                    self.wfile.write(b"y" * 4096)
            except OSError:
                pass
        elif self.path == "/silent":
            time.sleep(30)
            self.close_connection = True
        else:
            self.send_error(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (the time-out and size tests) reset their connections.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
