"""A stand-in for the maker's web service on 127.0.0.1, with scripted replies.

    service_stand_in.py          prints the port it listens on, then serves

Every request except the control paths is recorded and answered with the
next scripted reply, or with 200 {"stored":true} when none is left:

    POST /__script    a JSON list of replies to append, each
                      {"status": 429, "body": "...", "headers": {"Retry-After": "120"},
                       "delay_ms": 0}
    GET  /__requests  the recorded requests, oldest first:
                      [{"method", "path", "headers": {name: value}, "body"}]
    POST /__reset     forgets the script and the requests

Runs on Debian's /usr/bin/python3 with the standard library only.
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script = []
requests = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", headers=None, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, body):
        global script, requests
        if self.path == "/__script":
            with lock:
                script.extend(json.loads(body))
            self._send(204)
            return True
        if self.path == "/__reset":
            with lock:
                script = []
                requests = []
            self._send(204)
            return True
        return False

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                text = json.dumps(requests).encode()
            self._send(200, text)
            return
        self._answer(b"")

    def do_POST(self):
        body = self._body()
        if self._control(body):
            return
        self._answer(body)

    def _answer(self, body):
        with lock:
            requests.append({"method": self.command, "path": self.path,
                             "headers": {k: v for k, v in self.headers.items()},
                             "body": body.decode("utf-8", "replace")})
            reply = script.pop(0) if script else {"status": 200, "body": "{\"stored\":true}"}
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        try:
            self._send(reply.get("status", 200), reply.get("body", "").encode(), reply.get("headers"))
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
