#!/usr/bin/python3
"""A geocoder and points-of-interest interpreter stand-in on 127.0.0.1.

Usage: stand_in.py STATE_DIR
Prints its port on the first line, then serves plain HTTP/1.1 (one thread
per connection) until it is killed.

Answers come from STATE_DIR/routes.json, re-read for every request:
  {"<path>": [rule, ...], ...}
where <path> is the request path without its query ("/api", "/reverse",
"/interpreter"). The first rule whose "match" (query or form pairs that must
all be present with these values) fits the request answers with:
  "status"    the status code (200 by default)
  "body"      the body text (an empty feature collection by default)
  "delay_ms"  a pause before the answer, to stand in for a slow service
A request no rule fits gets 200 with an empty feature collection.

Every request is appended to STATE_DIR/requests.jsonl once answered, as
{"method", "target" (the raw request target, query included), "query" (the
raw query string), "headers" ([name, value] in order), "body" (the raw body
text), "start", "end" (monotonic seconds around the answer)}.
"""

import http.server
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse

STATE = sys.argv[1]
LOCK = threading.Lock()
EMPTY = '{"type":"FeatureCollection","features":[]}'


def pairs(text):
    return dict(urllib.parse.parse_qsl(text, keep_blank_values=True))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.serve(self.rfile.read(length))

    def serve(self, body):
        start = time.monotonic()
        url = urllib.parse.urlsplit(self.path)
        with open(os.path.join(STATE, "routes.json")) as f:
            routes = json.load(f)
        given = pairs(url.query)
        if body:
            given.update(pairs(body.decode("utf-8", "replace")))
        rule = {}
        for candidate in routes.get(url.path, []):
            want = candidate.get("match", {})
            if all(given.get(k) == v for k, v in want.items()):
                rule = candidate
                break
        time.sleep(rule.get("delay_ms", 0) / 1000.0)
        payload = rule.get("body", EMPTY).encode()
        try:
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
        except OSError:
            pass  # the client gave up first
        record = {
            "method": self.command,
            "target": self.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "start": start,
            "end": time.monotonic(),
        }
        with LOCK, open(os.path.join(STATE, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
