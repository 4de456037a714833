#!/usr/bin/python3
"""An https server on 127.0.0.1 for the download tests (Python's http.server
and ssl; the certificate comes from a CA made per run with
python3-cryptography).

Usage: https_peer.py DIR
DIR/routes.json maps request paths to answers; it is read again on every
request, so a test may change it between fetches. Each route:
  {"file": path of the body, or "text": the body as text,
   "status": 200,
   "length": "exact" (default) | "none" (close-delimited) | a number to announce,
   "extra": bytes appended to the body (text),
   "cut": bytes dropped from the end of the body,
   "stall_after": bytes sent before a pause of "stall_ms" milliseconds,
   "pace_ms": a pause after every "chunk" bytes (default 1 MiB)}
A path without a route answers 404. Writes DIR/ca.pem, prints its port on
the first line, appends every request's path to DIR/requests.log and serves
until it is killed.
"""

import datetime
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

DIR = sys.argv[1]


def make_certs():
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tovrelanda test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(DIR, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(DIR, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(os.path.join(DIR, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        try:
            with open(os.path.join(DIR, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            body = b"no such file"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("text", "").encode()
        body += route.get("extra", "").encode()
        if route.get("cut"):
            body = body[:len(body) - route["cut"]]
        self.send_response(route.get("status", 200))
        length = route.get("length", "exact")
        if length == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif length != "none":
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        stall_after = route.get("stall_after")
        try:
            if stall_after is not None:
                self.wfile.write(body[:stall_after])
                self.wfile.flush()
                time.sleep(route.get("stall_ms", 1000) / 1000.0)
                body = body[stall_after:]
            view = memoryview(body)
            chunk = route.get("chunk", 1 << 20)
            for at in range(0, len(view), chunk):
                self.wfile.write(view[at:at + chunk])
                if route.get("pace_ms"):
                    self.wfile.flush()
                    time.sleep(route["pace_ms"] / 1000.0)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    make_certs()
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "server.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
