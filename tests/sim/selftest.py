#!/usr/bin/python3
"""Self-test of the simulated multiplexer and phone.

The clients here are written from the wire formats with plistlib, struct and
ssl only; they import nothing from the sim, so the sim is checked
independently of both its own code and our C++ device link. Each test class
starts phone.py as a subprocess, exactly as the C++ fixtures do.
"""

import json
import os
import plistlib
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec, padding

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE = os.path.join(HERE, "phone.py")
LOCKDOWN = 62078
IO_TIMEOUT = 5.0


# --- independent clients ------------------------------------------------------

class Sim:
    """phone.py in a subprocess; ready holds its ready line."""

    def __init__(self, config, workdir=None):
        args = [sys.executable, PHONE, "--config-json", json.dumps(config)]
        if workdir:
            args += ["--workdir", workdir]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"sim exited before ready: {self.proc.wait()}")
        self.ready = json.loads(line)
        self.phones = {p["device_id"]: p for p in self.ready["phones"]}

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def wait_record(self, after_seq, timeout=IO_TIMEOUT, **match):
        """The first matching record after seq `after_seq`, polling: events
        the client can notice before the sim logs them (a refused TLS
        handshake) are not ordered before what the client sees."""
        deadline = time.monotonic() + timeout
        while True:
            found = [r for r in self.records(**match) if r["seq"] > after_seq]
            if found or time.monotonic() > deadline:
                return found[0] if found else None
            time.sleep(0.01)

    def last_seq(self):
        recs = self.records()
        return recs[-1]["seq"] if recs else 0

    def records(self, **match):
        with open(self.ready["requests_log"], encoding="utf-8") as f:
            out = [json.loads(line) for line in f if line.strip()]
        return [r for r in out if all(r.get(k) == v for k, v in match.items())]

    def stop(self):
        self.proc.stdin.close()
        if self.proc.poll() is None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"eof after {len(buf)} of {n}")
        buf += chunk
    return buf


def mux_open(sim):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(IO_TIMEOUT)
    s.connect(sim.ready["socket"])
    return s


def mux_send(sock, msg, tag=0, version=1, mtype=8, fmt=plistlib.FMT_XML):
    body = plistlib.dumps(msg, fmt=fmt, sort_keys=False)
    sock.sendall(struct.pack("<IIII", 16 + len(body), version, mtype, tag) + body)


def mux_read(sock):
    size, version, mtype, tag = struct.unpack("<IIII", recv_exact(sock, 16))
    body = recv_exact(sock, size - 16)
    return {"size": size, "version": version, "type": mtype, "tag": tag}, plistlib.loads(body)


def mux_call(sim, msg, tag=0):
    with mux_open(sim) as s:
        mux_send(s, msg, tag)
        return mux_read(s)


def swap16(port):
    return ((port & 0xFF) << 8) | (port >> 8)


def device_connect(sim, device_id, port, tag=None):
    """Returns (Number, socket or None); on 0 the socket is the byte pipe."""
    s = mux_open(sim)
    mux_send(s, {"MessageType": "Connect", "DeviceID": device_id, "PortNumber": swap16(port)},
             tag=device_id if tag is None else tag)
    _, reply = mux_read(s)
    if reply.get("Number") != 0:
        s.close()
        return reply.get("Number"), None
    return 0, s


def send_frame(sock, msg):
    body = plistlib.dumps(msg, fmt=plistlib.FMT_XML, sort_keys=False)
    sock.sendall(struct.pack(">I", len(body)) + body)


def read_frame_raw(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    return n, recv_exact(sock, n)


def read_frame(sock):
    return plistlib.loads(read_frame_raw(sock)[1])


def call(sock, msg):
    send_frame(sock, msg)
    return read_frame(sock)


def load_pem(path):
    with open(path, "rb") as f:
        return f.read()


def host_context(phone, with_cert=True, cert=None, key=None):
    """The host side of device TLS as the product does it: client cert from
    the pairing record, the phone's certificate checked by hand below."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if with_cert:
        ctx.load_cert_chain(cert or phone["host_cert"], key or phone["host_key"])
    return ctx


def phone_cert_acceptable(phone, der):
    """Equal to the record's DeviceCertificate, or signed by its root."""
    record = plistlib.loads(load_pem(phone["pair_record"]))
    device = x509.load_pem_x509_certificate(record["DeviceCertificate"])
    if der == device.public_bytes(encoding=_DER):
        return True
    root = x509.load_pem_x509_certificate(record["RootCertificate"])
    try:
        verify_issued_by(root, x509.load_der_x509_certificate(der))
        return True
    except Exception:
        return False


def verify_issued_by(issuer, cert):
    key = issuer.public_key()
    if isinstance(key, ec.EllipticCurvePublicKey):
        key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    else:
        key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(), cert.signature_hash_algorithm)


from cryptography.hazmat.primitives.serialization import Encoding  # noqa: E402

_DER = Encoding.DER


def tls_upgrade(sock, phone, **kw):
    tls = host_context(phone, **kw).wrap_socket(sock, server_hostname="Device")
    tls.settimeout(IO_TIMEOUT)
    return tls


def lockdown_session(sim, device_id):
    """Connects to lockdown, starts a session with the pairing record and
    upgrades to TLS; returns the TLS socket."""
    phone = sim.phones[device_id]
    record = plistlib.loads(load_pem(phone["pair_record"]))
    n, s = device_connect(sim, device_id, LOCKDOWN)
    assert n == 0, n
    reply = call(s, {"Label": "selftest", "Request": "StartSession", "HostID": record["HostID"],
                     "SystemBUID": record["SystemBUID"]})
    assert reply.get("EnableSessionSSL") is True, reply
    return tls_upgrade(s, phone)


def is_silent(sock, seconds=0.3):
    readable, _, _ = select.select([sock], [], [], seconds)
    return not readable


def closed_by_peer(sock):
    try:
        return sock.recv(1) == b""
    except (ConnectionError, ssl.SSLError):
        return True


# --- tests ------------------------------------------------------------------------

USB, NET4, NET6, UNLISTED, BADNET = 1, 2, 3, 4, 5
UNPAIRED, PENDING, DENIED, LOCKED, SILENT, FAULTY, VANISH, PLAIN = 6, 7, 8, 9, 10, 11, 12, 13
FOREIGN, SAME_ROOT, EXPIRED, TLS12 = 14, 15, 16, 17

# RSA (as phones make them) where a test looks at the key forms; EC elsewhere,
# which keeps the sim's start fast.
CONFIG = {
    "tcp": True,
    "key_type": "ec",
    "phones": [
        {"device_id": USB, "udid": "00008110-000A11112222333E", "pairing": {"key_type": "rsa"},
         "identity": {"DeviceName": "Ada's phone", "ProductVersion": "17.4.1", "UniqueChipID": 12345},
         "domains": {"com.apple.mobile.battery": {"BatteryCurrentCapacity": 80}},
         "services": {"com.tovsim.echo": {"kind": "echo", "ssl": False},
                      "com.tovsim.echo.tls": {"kind": "echo", "ssl": True},
                      "com.tovsim.nossl": {"kind": "echo", "ssl": None},
                      "com.tovsim.scripted": {"kind": "echo", "on": {"Ping": {"reply": {"Pong": 1}, "times": 1}}}},
         "ports": {"1234": {"kind": "raw_echo", "name": "raw"}}},
        {"device_id": NET4, "udid": "00008110-000A11112222333E", "connection": "Network",
         "network_address": "192.168.1.5"},
        {"device_id": NET6, "connection": "Network", "network_address": "fe80::1:2"},
        {"device_id": UNLISTED, "listed": False},
        {"device_id": BADNET, "connection": "Network", "network_address_hex": "101e0000c0a80105"},
        {"device_id": UNPAIRED, "pair_record": False},
        {"device_id": PENDING, "trust": "pending"},
        {"device_id": DENIED, "trust": "denied"},
        {"device_id": LOCKED, "locked": True},
        {"device_id": SILENT, "lockdown": {"on": {"*": {"fault": "silent"}}}},
        {"device_id": FAULTY, "identity": {"ProductVersion": None},
         "lockdown": {"on": {
             "GetValue:Garbage": {"fault": "garbage"},
             "GetValue:Huge": {"fault": "oversized"},
             "GetValue:Cut": {"fault": "truncated", "length": 100},
             "GetValue:Close": {"fault": "close"},
             "GetValue:Once": {"fault": "garbage", "times": 1},
             "GetValue:Binary": {"reply": {"Value": {"$data": "AAEC"}}, "format": "binary"},
             "GetValue:Array": {"reply": [1, 2]},
             "StartService": {"reply": {"Port": "62078"}},
             "StartSession": {"reply": {"Request": "StartSession", "Error": 7, "ErrorString": "Nope"}}}},
         "mux": {"on": {"Connect:7": {"reply": {"MessageType": "Result", "Number": 5}},
                        "ReadPairRecord": {"fault": "undersized"}}}},
        {"device_id": VANISH, "lockdown": {"on": {"GetValue:ProductType": {"fault": "vanish"}}}},
        {"device_id": PLAIN, "session_ssl": False, "pairing": {"key_type": "rsa", "host_key_form": "pkcs8",
                                                              "cert_form": "der",
                                                              "record_format": "binary", "escrow_bag": False,
                                                              "omit": ["UDID"]}},
        {"device_id": FOREIGN, "pairing": {"key_type": "rsa", "presented_cert": "foreign"}},
        {"device_id": SAME_ROOT, "pairing": {"presented_cert": "same_root"},
         "lockdown": {"on": {"StartSession": {"reply": {"Request": "StartSession", "EnableSessionSSL": True}}}}},
        {"device_id": EXPIRED, "pairing": {"key_type": "rsa", "device_cert_expired": True, "host_key": "ec"}},
        {"device_id": TLS12, "tls_version": "1.2", "pairing": {"key_type": "rsa",
                                                               "host_key_form": "cert_then_pkcs1"}},
    ],
}


def setUpModule():
    global SIM
    SIM = Sim(CONFIG)


def tearDownModule():
    # Any exception inside the sim's connection threads is logged as an
    # "error" record: a bug in the sim, whatever the test saw.
    errors = SIM.records(event="error")
    SIM.stop()
    if errors:
        raise AssertionError("the sim logged errors:\n" + json.dumps(errors, indent=1)[:4000])


class MuxTest(unittest.TestCase):
    def test_list_devices(self):
        header, reply = mux_call(SIM, {"MessageType": "ListDevices", "ClientVersionString": "selftest-1",
                                       "kLibUSBMuxVersion": 3}, tag=77)
        self.assertEqual((header["version"], header["type"], header["tag"]), (1, 8, 77))
        entries = reply["DeviceList"]
        ids = [e["DeviceID"] for e in entries]
        self.assertNotIn(UNLISTED, ids)
        self.assertEqual(ids, sorted(ids), "listed in config order")
        by_id = {e["DeviceID"]: e["Properties"] for e in entries}
        self.assertEqual(by_id[USB]["ConnectionType"], "USB")
        self.assertEqual(by_id[USB]["SerialNumber"], "00008110-000A11112222333E")
        self.assertEqual(by_id[NET4]["SerialNumber"], by_id[USB]["SerialNumber"], "same phone twice")
        self.assertEqual(by_id[NET4]["ConnectionType"], "Network")
        self.assertEqual(by_id[NET4]["NetworkAddress"], bytes([16, 2, 0, 0, 192, 168, 1, 5]) + bytes(8))
        net6 = by_id[NET6]["NetworkAddress"]
        self.assertEqual((len(net6), net6[0], net6[1]), (28, 0x1C, 0x1E))
        self.assertEqual(socket.inet_ntop(socket.AF_INET6, net6[8:24]), "fe80::1:2")
        self.assertEqual(by_id[BADNET]["NetworkAddress"], bytes.fromhex("101e0000c0a80105"))

        rec = SIM.records(channel="mux", request="ListDevices")[-1]
        self.assertEqual(rec["keys"], ["MessageType", "ClientVersionString", "kLibUSBMuxVersion"])
        self.assertEqual(rec["header"], {"size": rec["header"]["size"], "version": 1, "type": 8, "tag": 77})

    def test_binary_request_and_tcp_listener(self):
        host, port = SIM.ready["tcp"].split(":")
        with socket.create_connection((host, int(port)), timeout=IO_TIMEOUT) as s:
            mux_send(s, {"MessageType": "ReadBUID"}, fmt=plistlib.FMT_BINARY)
            _, reply = mux_read(s)
        self.assertEqual(reply, {"BUID": SIM.ready["system_buid"]})
        self.assertEqual(SIM.records(channel="mux", request="ReadBUID")[-1]["format"], "binary")

    def test_read_pair_record(self):
        phone = SIM.phones[USB]
        _, reply = mux_call(SIM, {"MessageType": "ReadPairRecord", "PairRecordID": phone["udid"]})
        data = reply["PairRecordData"]
        self.assertEqual(data, load_pem(phone["pair_record"]), "served bytes are the file's")
        record = plistlib.loads(data)
        for key in ["DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey",
                    "RootCertificate", "EscrowBag"]:
            self.assertIsInstance(record[key], bytes, key)
        self.assertTrue(record["HostCertificate"].startswith(b"-----BEGIN CERTIFICATE-----"))
        self.assertTrue(record["HostPrivateKey"].startswith(b"-----BEGIN RSA PRIVATE KEY-----"))
        self.assertEqual((record["HostID"], record["SystemBUID"], record["UDID"], record["WiFiMACAddress"]),
                         (phone["host_id"], SIM.ready["system_buid"], phone["udid"], phone["wifi_mac"]))
        # Host and device certificates are both issued under the root.
        root = x509.load_pem_x509_certificate(record["RootCertificate"])
        for key in ["HostCertificate", "DeviceCertificate"]:
            verify_issued_by(root, x509.load_pem_x509_certificate(record[key]))

    def test_pair_record_forms(self):
        plain = plistlib.loads(load_pem(SIM.phones[PLAIN]["pair_record"]))
        self.assertTrue(load_pem(SIM.phones[PLAIN]["pair_record"]).startswith(b"bplist00"))
        x509.load_der_x509_certificate(plain["DeviceCertificate"])
        self.assertTrue(plain["HostPrivateKey"].startswith(b"-----BEGIN PRIVATE KEY-----"))
        self.assertNotIn("EscrowBag", plain)
        self.assertNotIn("UDID", plain)
        ec_key = plistlib.loads(load_pem(SIM.phones[EXPIRED]["pair_record"]))["HostPrivateKey"]
        self.assertTrue(ec_key.startswith(b"-----BEGIN EC PRIVATE KEY-----"))
        ec_record = plistlib.loads(load_pem(SIM.phones[NET6]["pair_record"]))
        for key in ["HostPrivateKey", "RootPrivateKey"]:
            self.assertTrue(ec_record[key].startswith(b"-----BEGIN EC PRIVATE KEY-----"), key)
        mixed = plistlib.loads(load_pem(SIM.phones[TLS12]["pair_record"]))["HostPrivateKey"]
        self.assertTrue(mixed.startswith(b"-----BEGIN CERTIFICATE-----"))
        self.assertIn(b"-----BEGIN RSA PRIVATE KEY-----", mixed)

    def test_read_pair_record_refusals(self):
        cases = [
            ("unpaired phone", SIM.phones[UNPAIRED]["udid"], 2),
            ("unknown udid", "nobody", 2),
            ("udid not a string", 5, 1),
        ]
        for name, udid, number in cases:
            with self.subTest(name):
                _, reply = mux_call(SIM, {"MessageType": "ReadPairRecord", "PairRecordID": udid})
                self.assertNotIn("PairRecordData", reply)
                self.assertEqual(reply, {"MessageType": "Result", "Number": number})

    def test_connect_results(self):
        cases = [
            ("lockdown", USB, LOCKDOWN, 0),
            ("network phone", NET4, LOCKDOWN, 0),
            ("closed port", USB, 1, 3),
            ("unknown device", 999, LOCKDOWN, 2),
            ("unlisted device", UNLISTED, LOCKDOWN, 2),
            ("scripted unknown code", FAULTY, 7, 5),
        ]
        for name, device_id, port, number in cases:
            with self.subTest(name):
                n, s = device_connect(SIM, device_id, port)
                self.assertEqual(n, number)
                if s:
                    self.assertEqual(call(s, {"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")
                    s.close()
        rec = [r for r in SIM.records(channel="mux", request="Connect") if r["body"]["DeviceID"] == USB][0]
        self.assertEqual(rec["body"]["PortNumber"], 32498, "62078 travels byte-swapped")
        self.assertEqual(rec["header"]["tag"], USB)

    def test_connect_malformed(self):
        cases = [
            ("no PortNumber", {"MessageType": "Connect", "DeviceID": USB}),
            ("DeviceID a string", {"MessageType": "Connect", "DeviceID": "1", "PortNumber": 32498}),
        ]
        for name, msg in cases:
            with self.subTest(name):
                self.assertEqual(mux_call(SIM, msg)[1], {"MessageType": "Result", "Number": 1})

    def test_bad_packets(self):
        with self.subTest("version 0"), mux_open(SIM) as s:
            mux_send(s, {"MessageType": "ListDevices"}, version=0)
            self.assertEqual(mux_read(s)[1]["Number"], 6)
        with self.subTest("not a plist"), mux_open(SIM) as s:
            s.sendall(struct.pack("<IIII", 16 + 4, 1, 8, 3) + b"junk")
            self.assertEqual(mux_read(s)[1]["Number"], 1)
        with self.subTest("unknown message"), mux_open(SIM) as s:
            mux_send(s, {"MessageType": "Frobnicate"})
            self.assertEqual(mux_read(s)[1]["Number"], 1)
        with self.subTest("size above cap closes"), mux_open(SIM) as s:
            s.sendall(struct.pack("<IIII", 0x7FFFFFFF, 1, 8, 0))
            self.assertTrue(closed_by_peer(s))

    def test_undersized_reply(self):
        with mux_open(SIM) as s:
            mux_send(s, {"MessageType": "ReadPairRecord", "PairRecordID": SIM.phones[FAULTY]["udid"]})
            self.assertEqual(struct.unpack("<I", recv_exact(s, 16)[:4])[0], 15)
            self.assertTrue(is_silent(s))

    def test_several_requests_on_one_connection(self):
        with mux_open(SIM) as s:
            for tag in (1, 2, 3):
                mux_send(s, {"MessageType": "ReadBUID"}, tag=tag)
                header, reply = mux_read(s)
                self.assertEqual(header["tag"], tag)
                self.assertIn("BUID", reply)


class ListenTest(unittest.TestCase):
    def test_attach_detach_events(self):
        sim = Sim({"key_type": "ec", "phones": [{"device_id": 1}, {"device_id": 2}]})
        try:
            with mux_open(sim) as s:
                mux_send(s, {"MessageType": "Listen"}, tag=9)
                self.assertEqual(mux_read(s)[1], {"MessageType": "Result", "Number": 0})
                seen = [mux_read(s)[1] for _ in range(2)]
                self.assertEqual([(m["MessageType"], m["DeviceID"]) for m in seen],
                                 [("Attached", 1), ("Attached", 2)])
                self.assertEqual(sim.command({"cmd": "detach", "device_id": 2}), {"ok": True})
                self.assertEqual(mux_read(s)[1], {"MessageType": "Detached", "DeviceID": 2})
                self.assertEqual(sim.command({"cmd": "attach", "device_id": 2}), {"ok": True})
                msg = mux_read(s)[1]
                self.assertEqual((msg["MessageType"], msg["DeviceID"]), ("Attached", 2))
            self.assertFalse(sim.command({"cmd": "detach", "device_id": 42})["ok"])
        finally:
            sim.stop()


class LockdownTest(unittest.TestCase):
    def test_query_and_values(self):
        n, s = device_connect(SIM, USB, LOCKDOWN)
        with s:
            self.assertEqual(call(s, {"Label": "t", "Request": "QueryType"}),
                             {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"})
            cases = [
                ("DeviceName", None, "Ada's phone"),
                ("ProductVersion", None, "17.4.1"),
                ("ProductType", None, "iPhone15,2"),
                ("UniqueDeviceID", None, "00008110-000A11112222333E"),
                ("UniqueChipID", None, 12345),
                ("BatteryCurrentCapacity", "com.apple.mobile.battery", 80),
            ]
            for key, domain, value in cases:
                with self.subTest(key):
                    msg = {"Label": "t", "Request": "GetValue", "Key": key}
                    if domain:
                        msg["Domain"] = domain
                    self.assertEqual(call(s, msg)["Value"], value)
            everything = call(s, {"Label": "t", "Request": "GetValue"})["Value"]
            self.assertEqual(everything["DeviceName"], "Ada's phone")
            missing = call(s, {"Label": "t", "Request": "GetValue", "Key": "NoSuchKey"})
            self.assertEqual(missing["Error"], "MissingValue")
            self.assertNotIn("Value", missing)
        recs = SIM.records(channel="lockdown", request="GetValue", device_id=USB)
        self.assertEqual(recs[0]["keys"], ["Label", "Request", "Key"])
        self.assertEqual(recs[5]["keys"], ["Label", "Request", "Key", "Domain"])
        self.assertEqual(recs[6]["keys"], ["Label", "Request"])

    def test_session_and_services(self):
        phone = SIM.phones[USB]
        tls = lockdown_session(SIM, USB)
        with tls:
            self.assertTrue(phone_cert_acceptable(phone, tls.getpeercert(binary_form=True)))
            record = plistlib.loads(load_pem(phone["pair_record"]))
            self.assertEqual(tls.getpeercert(binary_form=True),
                             x509.load_pem_x509_certificate(record["DeviceCertificate"]).public_bytes(_DER))
            self.assertEqual(call(tls, {"Label": "t", "Request": "GetValue", "Key": "ProductVersion"})["Value"],
                             "17.4.1")
            ports = {}
            for name, ssl_flag in [("com.tovsim.echo", False), ("com.tovsim.echo.tls", True),
                                   ("com.tovsim.nossl", None)]:
                reply = call(tls, {"Request": "StartService", "Service": name, "EscrowBag": b"bag"})
                self.assertEqual(reply.get("EnableServiceSSL"), ssl_flag, name)
                self.assertIsInstance(reply["Port"], int)
                ports[name] = reply["Port"]
            self.assertEqual(len(set(ports.values())), 3, "each start opens its own port")
            bad = call(tls, {"Request": "StartService", "Service": "com.nowhere"})
            self.assertEqual(bad["Error"], "InvalidService")

        tls_ev = SIM.records(channel="lockdown", event="tls", device_id=USB)[-1]
        self.assertTrue(tls_ev["ok"] and tls_ev["client_cert_is_host"])
        start = SIM.records(channel="lockdown", request="StartSession", device_id=USB)[-1]
        self.assertEqual(start["keys"], ["Label", "Request", "HostID", "SystemBUID"])
        self.assertFalse(start["tls"])
        svc = [r for r in SIM.records(channel="lockdown", request="StartService", device_id=USB)
               if r["body"]["Service"] == "com.tovsim.echo"][-1]
        self.assertEqual(svc["keys"], ["Request", "Service", "EscrowBag"])
        self.assertTrue(svc["tls"])
        self.assertEqual(svc["body"]["EscrowBag"], {"$data": "YmFn"})

        with self.subTest("plain echo"):
            n, s = device_connect(SIM, USB, ports["com.tovsim.echo"])
            with s:
                self.assertEqual(call(s, {"Command": "Hello", "N": 1}), {"Command": "Hello", "N": 1})
        with self.subTest("echo behind service TLS"):
            n, s = device_connect(SIM, USB, ports["com.tovsim.echo.tls"])
            with tls_upgrade(s, phone) as t:
                self.assertEqual(call(t, {"Command": "Hi"}), {"Command": "Hi"})
            ev = SIM.records(channel="service", event="tls", service="com.tovsim.echo.tls")[-1]
            self.assertTrue(ev["ok"])
        with self.subTest("other phone cannot use the port"):
            self.assertEqual(device_connect(SIM, NET6, ports["com.tovsim.echo"])[0], 3)

    def test_scripted_service_and_static_port(self):
        tls = lockdown_session(SIM, USB)
        with tls:
            port = call(tls, {"Request": "StartService", "Service": "com.tovsim.scripted"})["Port"]
        n, s = device_connect(SIM, USB, port)
        with s:
            self.assertEqual(call(s, {"Command": "Ping"}), {"Pong": 1})
            self.assertEqual(call(s, {"Command": "Ping"}), {"Command": "Ping"}, "times: 1 then normal")
        n, s = device_connect(SIM, USB, 1234)
        with s:
            s.sendall(b"\x00\x01raw bytes")
            self.assertEqual(recv_exact(s, 11), b"\x00\x01raw bytes")

    def test_refusals(self):
        cases = [
            ("wrong host", USB, {"HostID": "NOT-THE-HOST"}, "InvalidHostID"),
            ("trust pending", PENDING, {}, "PairingDialogResponsePending"),
            ("trust denied", DENIED, {}, "UserDeniedPairing"),
            ("locked", LOCKED, {}, "PasswordProtected"),
        ]
        for name, device_id, override, error in cases:
            with self.subTest(name):
                phone = SIM.phones[device_id]
                n, s = device_connect(SIM, device_id, LOCKDOWN)
                with s:
                    msg = {"Label": "t", "Request": "StartSession", "HostID": phone["host_id"],
                           "SystemBUID": phone["system_buid"]}
                    msg.update(override)
                    reply = call(s, msg)
                    self.assertEqual(reply.get("Error"), error)
                    self.assertNotIn("EnableSessionSSL", reply)
                    # Still plain, still answering.
                    self.assertEqual(call(s, {"Request": "StartService", "Service": "com.tovsim.echo"})["Error"],
                                     "SessionInactive")

    def test_session_without_ssl(self):
        phone = SIM.phones[PLAIN]
        n, s = device_connect(SIM, PLAIN, LOCKDOWN)
        with s:
            reply = call(s, {"Request": "StartSession", "HostID": phone["host_id"],
                             "SystemBUID": phone["system_buid"]})
            self.assertIs(reply["EnableSessionSSL"], False)
            self.assertIn("Port", call(s, {"Request": "StartService", "Service": "com.tovsim.echo"}))

    def test_update_trust_at_run_time(self):
        sim = Sim({"key_type": "ec", "phones": [{"trust": "pending"}]})
        try:
            phone = sim.phones[1]
            msg = {"Request": "StartSession", "HostID": phone["host_id"], "SystemBUID": phone["system_buid"]}
            n, s = device_connect(sim, 1, LOCKDOWN)
            with s:
                self.assertEqual(call(s, msg)["Error"], "PairingDialogResponsePending")
            self.assertEqual(sim.command({"cmd": "update", "device_id": 1, "set": {"trust": "trusted"}}),
                             {"ok": True})
            lockdown_session(sim, 1).close()
            self.assertFalse(sim.command({"cmd": "update", "device_id": 1, "set": {"trust": "maybe"}})["ok"])
        finally:
            sim.stop()


class TlsTest(unittest.TestCase):
    def _start(self, device_id):
        phone = SIM.phones[device_id]
        n, s = device_connect(SIM, device_id, LOCKDOWN)
        reply = call(s, {"Request": "StartSession", "HostID": phone["host_id"], "SystemBUID": phone["system_buid"]})
        self.assertTrue(reply["EnableSessionSSL"])
        # SAME_ROOT's reply is scripted without a SessionID; TLS follows all the same.
        self.assertEqual("SessionID" in reply, device_id != SAME_ROOT)
        return phone, s

    def _refused(self, sock):
        """A refused client certificate shows in the handshake (TLS 1.2) or
        on the first read (TLS 1.3)."""
        try:
            send_frame(sock, {"Request": "QueryType"})
            read_frame(sock)
        except (ssl.SSLError, ConnectionError, EOFError):
            return True
        return False

    def test_phone_requires_host_certificate(self):
        for name, kw in [("no client certificate", {"with_cert": False}),
                         ("certificate of another pairing", {"cert": SIM.phones[LOCKED]["host_cert"],
                                                              "key": SIM.phones[LOCKED]["host_key"]})]:
            with self.subTest(name):
                phone, s = self._start(USB)
                seq = SIM.last_seq()
                try:
                    t = tls_upgrade(s, phone, **kw)
                except (ssl.SSLError, ConnectionError):
                    s.close()
                else:
                    with t:
                        self.assertTrue(self._refused(t))
                ev = SIM.wait_record(seq, channel="lockdown", event="tls", device_id=USB)
                self.assertIsNotNone(ev)
                self.assertFalse(ev["ok"])

    def test_presented_certificates(self):
        cases = [(FOREIGN, False), (SAME_ROOT, True), (EXPIRED, True), (TLS12, True)]
        for device_id, acceptable in cases:
            with self.subTest(device_id=device_id):
                phone, s = self._start(device_id)
                with tls_upgrade(s, phone) as t:
                    self.assertEqual(phone_cert_acceptable(phone, t.getpeercert(binary_form=True)), acceptable)
                    if device_id == TLS12:
                        self.assertEqual(t.version(), "TLSv1.2")
                    self.assertEqual(call(t, {"Request": "QueryType"})["Type"], "com.apple.mobile.lockdown")


class FaultTest(unittest.TestCase):
    def _lockdown(self, device_id=FAULTY):
        n, s = device_connect(SIM, device_id, LOCKDOWN)
        self.assertEqual(n, 0)
        return s

    def _get(self, s, key):
        send_frame(s, {"Label": "t", "Request": "GetValue", "Key": key})

    def test_frame_faults(self):
        with self.subTest("garbage"), self._lockdown() as s:
            self._get(s, "Garbage")
            n, body = read_frame_raw(s)
            self.assertEqual(n, len(body))
            with self.assertRaises(Exception):
                plistlib.loads(body)
        with self.subTest("oversized length, then silence"), self._lockdown() as s:
            self._get(s, "Huge")
            self.assertEqual(recv_exact(s, 4), b"\xff\xff\xff\xff")
            self.assertTrue(is_silent(s))
        with self.subTest("truncated"), self._lockdown() as s:
            self._get(s, "Cut")
            self.assertEqual(struct.unpack(">I", recv_exact(s, 4))[0], 100)
            with self.assertRaises(EOFError):
                recv_exact(s, 100)
        with self.subTest("closed"), self._lockdown() as s:
            self._get(s, "Close")
            self.assertTrue(closed_by_peer(s))
        with self.subTest("times"), self._lockdown() as s:
            self._get(s, "Once")
            with self.assertRaises(Exception):
                plistlib.loads(read_frame_raw(s)[1])
        with self.subTest("times spent"), self._lockdown() as s:
            self._get(s, "Once")
            self.assertEqual(read_frame(s)["Error"], "MissingValue")

    def test_scripted_replies(self):
        with self._lockdown() as s:
            self._get(s, "Binary")
            n, body = read_frame_raw(s)
            self.assertTrue(body.startswith(b"bplist00"))
            self.assertEqual(plistlib.loads(body), {"Value": b"\x00\x01\x02"})
            self._get(s, "Array")
            self.assertEqual(read_frame(s), [1, 2])
            self._get(s, "ProductVersion")
            self.assertEqual(read_frame(s)["Error"], "MissingValue", "null identity value is absent")
            reply = call(s, {"Request": "StartSession", "HostID": "x", "SystemBUID": "y"})
            self.assertEqual((reply["Error"], reply["ErrorString"]), (7, "Nope"))
            self.assertEqual(call(s, {"Request": "StartService", "Service": "s"}), {"Port": "62078"})

    def test_silent_phone(self):
        with self._lockdown(SILENT) as s:
            send_frame(s, {"Request": "QueryType"})
            self.assertTrue(is_silent(s))

    def test_client_sends_bad_frame(self):
        with self._lockdown(USB) as s:
            s.sendall(struct.pack(">I", 5) + b"hello")
            self.assertTrue(closed_by_peer(s))
        self.assertIn("not a property list", SIM.records(channel="lockdown", event="bad_input")[-1]["error"])

    def test_vanish_mid_exchange(self):
        other = self._lockdown(VANISH)
        with self._lockdown(VANISH) as s:
            self.assertEqual(call(s, {"Request": "GetValue", "Key": "DeviceName"})["Value"], "Tovsim iPhone")
            self._get(s, "ProductType")
            self.assertTrue(closed_by_peer(s))
        self.assertTrue(closed_by_peer(other), "every connection of an unplugged phone drops")
        other.close()
        ids = [e["DeviceID"] for e in mux_call(SIM, {"MessageType": "ListDevices"})[1]["DeviceList"]]
        self.assertNotIn(VANISH, ids)
        self.assertEqual(device_connect(SIM, VANISH, LOCKDOWN)[0], 2)


class ProcessTest(unittest.TestCase):
    def test_stdin_close_ends_and_cleans(self):
        sim = Sim({"key_type": "ec", "phones": [{}]})
        workdir = sim.ready["workdir"]
        self.assertTrue(os.path.exists(sim.ready["socket"]))
        sim.stop()
        self.assertEqual(sim.proc.returncode, 0)
        self.assertFalse(os.path.exists(workdir))

    def test_sigterm_ends_and_cleans_even_with_open_connections(self):
        sim = Sim({"key_type": "ec", "phones": [{"lockdown": {"on": {"*": {"fault": "silent"}}}}]})
        n, s = device_connect(sim, 1, LOCKDOWN)
        send_frame(s, {"Request": "QueryType"})
        sim.proc.send_signal(signal.SIGTERM)
        self.assertEqual(sim.proc.wait(10), 0)
        self.assertTrue(closed_by_peer(s))
        s.close()
        self.assertFalse(os.path.exists(sim.ready["workdir"]))
        sim.stop()

    def test_given_workdir_is_kept(self):
        with tempfile.TemporaryDirectory(prefix="tovsim-test-") as d:
            sim = Sim({"phones": []}, workdir=d)
            self.assertEqual(os.path.dirname(sim.ready["socket"]), d)
            self.assertEqual(mux_call(sim, {"MessageType": "ListDevices"})[1], {"DeviceList": []})
            sim.stop()
            self.assertTrue(os.path.isdir(d))
            self.assertFalse(os.path.exists(sim.ready["socket"]))

    def test_bad_config(self):
        cases = [
            {"phones": [{"trust": "maybe"}]},
            {"phones": [{"colour": "red"}]},
            {"phones": [{"lockdown": {"on": {"GetValue": {"fault": "explode"}}}}]},
            {"phones": [{"device_id": 1}, {"device_id": 1}]},
            {"phones": [{"pairing": {"host_key": "ec", "host_key_form": "pkcs1"}}]},
            {"phones": [{"services": {"x": {"kind": "teleport"}}}]},
            {"phones": [{"tls_version": "1.1"}]},
            [1, 2],
            {"frobs": 1},
        ]
        for cfg in cases:
            with self.subTest(cfg=cfg):
                cfg = dict(cfg, key_type="ec") if isinstance(cfg, dict) and "phones" in cfg else cfg
                r = subprocess.run([sys.executable, PHONE, "--config-json", json.dumps(cfg)],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertIn("bad config", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=1)
