#!/usr/bin/python3
"""A stand-in for Apple's personalisation signing server, for the disk-image
tests. Plain HTTP on 127.0.0.1, written from the request's description alone
(plistlib, http.server); it shares no code with the C++ client.

    /usr/bin/python3 tests/sim/signing_server.py --config <file.json> [--workdir <dir>] [--remove-workdir]
    /usr/bin/python3 tests/sim/signing_server.py --config-json '{}'

Like phone.py it prints one JSON ready line ({"ready": true, "url":
"http://127.0.0.1:<port>", "requests_log", "workdir", "pid"}), serves until
its standard input closes and answers control commands on it ("ping",
"requests", "update" with "set"), so tests/sim/sim_process.hpp starts it with
SimOptions::script pointed here.

It answers POST /TSS/controller?action=2. Each request is checked and logged
(channel "tss", event "request") with its headers in the order received, its
keys in order, its body, and "problems": every deviation found. Checked
always: the path and query, the three headers "Cache-Control: no-cache",
"Content-type: text/xml; charset="utf-8"" and "User-Agent: InetURL/1.0" in
that order with that spelling, an XML property-list body holding a
dictionary, the header tags and a fresh upper-case version-4 "@UUID". With
"expect" in the config, the whole request is rebuilt independently from the
build manifest and the phone's values and compared key by key, in order,
with exact value types.

Config (every key optional):
  ticket   data ({"$hex": ..}/{"$data": ..}): the "ApImg4Ticket" answered
  expect   {"board_id", "chip_id", "ecid": integers, "nonce": data,
            "identifiers": the phone's PersonalizationIdentifiers,
            "build_manifest": path of the image's BuildManifest.plist}
  refuse_problems  (default true) answer a refusal when problems were found
  on       {"request": rule}: a rule replaces the normal answer:
             reply: the answer body text; status: HTTP status (default 200);
             fault: "silent" (never answer) or "close" (close, no answer);
             delay_ms; times (first N requests only)
"""

import http.server
import json
import os
import plistlib
import re
import shutil
import signal
import socketserver
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tovsim.cli import build_from_config, parse_args  # noqa: E402
from tovsim.recorder import Recorder  # noqa: E402
from tovsim.rules import wait_for_close  # noqa: E402
from tovsim.wire import from_json, to_json  # noqa: E402

TOP_KEYS = {"ticket", "expect", "refuse_problems", "on"}
RULE_KEYS = {"reply", "status", "fault", "delay_ms", "times"}
HEADERS = [("Cache-Control", "no-cache"), ("Content-type", 'text/xml; charset="utf-8"'),
           ("User-Agent", "InetURL/1.0")]
UUID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
CONDITION_PARAMETER = {
    "ApRawProductionMode": "ApProductionMode",
    "ApCurrentProductionMode": "ApProductionMode",
    "ApRawSecurityMode": "ApSecurityMode",
    "ApRequiresImage4": "ApSupportsImg4",
    "ApDemotionPolicyOverride": "DemotionPolicy",
    "ApInRomDFU": "ApInRomDFU",
}
RULE_PARAMETERS = {"ApProductionMode": True, "ApSecurityMode": True, "ApSupportsImg4": True}
MAX_BODY = 16 << 20


def strict_equal(a, b):
    """Equality that tells booleans from integers and keeps dictionary order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(strict_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
    return a == b


def hex_field(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if 0 <= value < 2 ** 64 else None
    if not isinstance(value, str):
        return None
    while value.startswith("0x"):
        value = value[2:]
    if value.startswith("+"):
        value = value[1:]
    if not value or not all(c in "0123456789abcdefABCDEF" for c in value):
        return None
    n = int(value, 16)
    return n if n < 2 ** 64 else None


def swap_remove(pairs, key):
    """Removes key from a list of (key, value): the last pair takes its place."""
    for i, (k, _) in enumerate(pairs):
        if k == key:
            last = pairs.pop()
            if i < len(pairs):
                pairs[i] = last
            return


def apply_rules(pairs, rules):
    for rule in rules:
        if not isinstance(rule, dict) or not isinstance(rule.get("Conditions"), dict):
            continue
        holds = True
        for key, wanted in rule["Conditions"].items():
            parameter = CONDITION_PARAMETER.get(key)
            if parameter is None or parameter not in RULE_PARAMETERS \
                    or not strict_equal(RULE_PARAMETERS[parameter], wanted):
                holds = False
                break
        if not holds or not isinstance(rule.get("Actions"), dict):
            continue
        for key, value in rule["Actions"].items():
            if type(value) is int and value == 255:
                continue
            swap_remove(pairs, key)
            pairs.append((key, value))


def expected_request(expect):
    """The request as the client must build it, except "@UUID" (None here)."""
    with open(expect["build_manifest"], "rb") as f:
        manifest = plistlib.load(f)
    board, chip = expect["board_id"], expect["chip_id"]
    identity = None
    for candidate in manifest.get("BuildIdentities", []):
        if isinstance(candidate, dict) and hex_field(candidate.get("ApBoardID")) == board \
                and hex_field(candidate.get("ApChipID")) == chip:
            identity = candidate
            break
    if identity is None:
        raise ValueError("no build identity for the phone in the build manifest")
    pairs = [("@HostPlatformInfo", "mac"), ("@VersionInfo", "libauthinstall-1033.0.2"), ("@UUID", None)]
    identifiers = from_json(expect.get("identifiers", {}))
    pairs += [(k, v) for k, v in identifiers.items() if k.startswith("Ap,")]
    pairs += [("@ApImg4Ticket", True), ("@BBTicket", True), ("ApBoardID", board), ("ApChipID", chip),
              ("ApECID", expect["ecid"]), ("ApProductionMode", True), ("ApSecurityDomain", 1),
              ("ApSecurityMode", True), ("UID_MODE", False), ("ApNonce", from_json(expect["nonce"])),
              ("SepNonce", bytes(20))]
    entries = identity.get("Manifest", {})
    rules = []
    cache = entries.get("LoadableTrustCache")
    if isinstance(cache, dict) and isinstance(cache.get("Info"), dict) \
            and isinstance(cache["Info"].get("RestoreRequestRules"), list):
        rules = cache["Info"]["RestoreRequestRules"]
    for name, entry in entries.items():
        if not isinstance(entry, dict) or not isinstance(entry.get("Info"), dict) or entry.get("Trusted") is not True:
            continue
        copy = list(entry.items())
        swap_remove(copy, "Info")
        apply_rules(copy, rules)
        if not any(k == "Digest" for k, _ in copy):
            copy.append(("Digest", b""))
        pairs.append((name, dict(copy)))
    return pairs


def describe(value):
    return json.dumps(to_json(value))[:200]


class SigningServer:
    def __init__(self, config, workdir, remove_workdir):
        self.lock = threading.Lock()
        self.workdir = workdir or tempfile.mkdtemp(prefix="tovtss-")
        self.owns_workdir = workdir is None or remove_workdir
        os.makedirs(self.workdir, exist_ok=True)
        self.recorder = Recorder(os.path.join(self.workdir, "requests.jsonl"))
        self.uuids = set()
        self.configure(config)

    def configure(self, config):
        unknown = set(config) - TOP_KEYS
        if unknown:
            raise ValueError(f"unknown config keys {sorted(unknown)}")
        for name, rule in config.get("on", {}).items():
            if not isinstance(rule, dict) or set(rule) - RULE_KEYS:
                raise ValueError(f"rule {name!r} must be an object with keys from {sorted(RULE_KEYS)}")
            if rule.get("fault") not in (None, "silent", "close"):
                raise ValueError(f"rule {name!r}: unknown fault {rule['fault']!r}")
        expected = expected_request(config["expect"]) if "expect" in config else None
        with self.lock:
            self.config = config
            self.expected = expected
            self.used = {}

    def rule(self):
        with self.lock:
            for name in ("request", "*"):
                rule = self.config.get("on", {}).get(name)
                if rule is None:
                    continue
                if rule.get("times") is not None and self.used.get(name, 0) >= rule["times"]:
                    continue
                self.used[name] = self.used.get(name, 0) + 1
                return rule
        return None

    def check(self, path, headers, body):
        problems = []
        if path != "/TSS/controller?action=2":
            problems.append(f"path {path!r}")
        ours = [(k, v) for k, v in headers if k.lower() in ("cache-control", "content-type", "user-agent")]
        if ours != HEADERS:
            problems.append(f"headers {ours}, expected {HEADERS}")
        if not body.startswith(b"<?xml"):
            problems.append("body is not an XML property list")
        try:
            request = plistlib.loads(body, fmt=plistlib.FMT_XML)
        except Exception as e:  # plistlib raises several unrelated types
            return problems + [f"body does not parse: {type(e).__name__}"], None
        if not isinstance(request, dict):
            return problems + ["body is not a dictionary"], None
        uuid = request.get("@UUID")
        if not isinstance(uuid, str) or not UUID_RE.match(uuid):
            problems.append(f"@UUID {uuid!r} is not an upper-case version-4 UUID")
        with self.lock:
            if uuid in self.uuids:
                problems.append("@UUID repeated from an earlier request")
            self.uuids.add(uuid)
            expected = self.expected
        for key, value in (("@HostPlatformInfo", "mac"), ("@VersionInfo", "libauthinstall-1033.0.2"),
                           ("@ApImg4Ticket", True), ("@BBTicket", True)):
            if not strict_equal(request.get(key), value):
                problems.append(f"{key} is {describe(request.get(key))}")
        if expected is not None:
            keys = list(request.keys())
            wanted = [k for k, _ in expected]
            if keys != wanted:
                problems.append(f"keys {keys}, expected {wanted}")
            for key, value in expected:
                if value is not None and key in request and not strict_equal(request[key], value):
                    problems.append(f"{key} is {describe(request[key])}, expected {describe(value)}")
        return problems, request

    def ticket(self):
        ticket = self.config.get("ticket")
        return from_json(ticket) if ticket is not None else b"tovsim-ticket"

    def command(self, cmd):
        name = cmd.get("cmd")
        if name == "ping":
            return {"ok": True}
        if name == "requests":
            return {"ok": True, "requests": self.recorder.records(cmd.get("since", 0))}
        if name == "update":
            config = dict(self.config)
            config.update(cmd.get("set", {}))
            self.configure(config)
            return {"ok": True}
        raise ValueError(f"unknown command {name!r}")


def make_handler(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, text):
            body = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            if not 0 <= length <= MAX_BODY:
                self.close_connection = True
                return
            body = self.rfile.read(length)
            headers = list(self.headers.items())
            problems, request = server.check(self.path, headers, body)
            server.recorder.record(channel="tss", event="request", method="POST", path=self.path,
                                   headers=headers, keys=list(request.keys()) if request else None,
                                   body=to_json(request) if request is not None else None, problems=problems)
            rule = server.rule()
            if rule is not None:
                server.recorder.record(channel="tss", event="scripted", rule=rule)
                if rule.get("delay_ms"):
                    time.sleep(rule["delay_ms"] / 1000.0)
                if rule.get("fault") == "silent":
                    wait_for_close(self.connection)
                    self.close_connection = True
                    return
                if rule.get("fault") == "close":
                    self.close_connection = True
                    return
                if "reply" in rule:
                    self.answer(rule.get("status", 200), rule["reply"])
                    return
            if problems and server.config.get("refuse_problems", True):
                self.answer(200, f"STATUS=100&MESSAGE=request check failed: {problems[0]}")
                return
            answer = plistlib.dumps({"ApImg4Ticket": server.ticket()}, fmt=plistlib.FMT_XML).decode("utf-8")
            self.answer(200, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + answer)

        def do_GET(self):
            server.recorder.record(channel="tss", event="request", method="GET", path=self.path,
                                   problems=["method GET"])
            self.answer(405, "STATUS=94&MESSAGE=POST only")

    return Handler


class HTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that give up (time-out tests) reset their connections.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main(argv=None):
    args = parse_args("Stand-in signing server for the disk-image tests.", argv)
    server = build_from_config(args, SigningServer, "tovtss")
    if server is None:
        return 2

    httpd = HTTPServer(("127.0.0.1", 0), make_handler(server))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    sys.stdout.write(json.dumps({"ready": True, "pid": os.getpid(), "url": f"http://127.0.0.1:{httpd.server_address[1]}",
                                 "requests_log": server.recorder.path, "workdir": server.workdir}) + "\n")
    sys.stdout.flush()

    if not args.no_stdin:
        def control():
            for line in sys.stdin:
                line = line.strip()
                if not line:
                    continue
                try:
                    answer = server.command(json.loads(line))
                except Exception as e:  # report, keep serving
                    answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                sys.stdout.write(json.dumps(answer) + "\n")
                sys.stdout.flush()
            done.set()
        threading.Thread(target=control, daemon=True).start()
    while not done.wait(0.2):
        pass
    server.recorder.close()
    if server.owns_workdir:
        shutil.rmtree(server.workdir, ignore_errors=True)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
