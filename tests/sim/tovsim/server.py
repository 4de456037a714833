"""The sim as a whole: phones, the multiplexer listeners, the request log
and the control channel (one JSON command per stdin line, one JSON answer
per stdout line)."""

import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import uuid

from . import mux
from .device import PHONE_KEYS, Phone
from .pairing import Pairing, rsa_key_pool, rsa_keys_needed
from .recorder import Recorder
from .rules import RuleTable

TOP_KEYS = {"phones", "mux", "tcp", "reply_format", "socket_name", "key_type"}
# sun_path holds 108 bytes including the terminating NUL.
MAX_UNIX_PATH = 107


def default_udid(index):
    return f"00008110-{0x001A2B3C4D5E0000 + index + 1:016X}"


class Sim:
    def __init__(self, config, workdir=None, remove_workdir=False):
        unknown = set(config) - TOP_KEYS
        if unknown:
            raise ValueError(f"unknown top-level config keys {sorted(unknown)}")
        self.owns_workdir = workdir is None or remove_workdir
        self.workdir = workdir or tempfile.mkdtemp(prefix="tovsim-")
        os.makedirs(self.workdir, exist_ok=True)
        self._sockets = []
        try:
            self._build(config)
        except BaseException:
            for s in self._sockets:
                s.close()
            if self.owns_workdir:
                shutil.rmtree(self.workdir, ignore_errors=True)
            raise

    def _build(self, config):
        self.system_buid = str(uuid.uuid4()).upper()
        self.reply_format = config.get("reply_format", "xml")
        mux_cfg = config.get("mux", {})
        self.mux_rules = RuleTable(mux_cfg.get("on"), "mux", mux=True)
        self.recorder = Recorder(os.path.join(self.workdir, "requests.jsonl"))
        self._listeners_lock = threading.Lock()
        self._listeners = []
        # Named signals a test raises through the control channel; services
        # that wait for one compare counts, so a signal ends only what was
        # running when it came.
        self._signals_lock = threading.Lock()
        self._signals = {}

        self.phones = []
        pairings = {}
        used_ids = set()
        key_type = config.get("key_type", "rsa")
        phone_cfgs = []
        first_of_udid = {}
        for i, pcfg in enumerate(config.get("phones", [])):
            pcfg = dict(pcfg)
            unknown = set(pcfg) - PHONE_KEYS
            if unknown:
                raise ValueError(f"phone {i}: unknown keys {sorted(unknown)}")
            pcfg.setdefault("udid", default_udid(i))
            phone_cfgs.append(pcfg)
            first_of_udid.setdefault(pcfg["udid"], pcfg)
        rsa_key = rsa_key_pool(sum(rsa_keys_needed(c.get("pairing", {}), key_type)
                                   for c in first_of_udid.values()))
        for i, pcfg in enumerate(phone_cfgs):
            device_id = pcfg.get("device_id", i + 1)
            if device_id in used_ids:
                raise ValueError(f"device_id {device_id} used twice")
            used_ids.add(device_id)
            udid = pcfg["udid"]
            if udid not in pairings:
                pairings[udid] = Pairing(udid, pcfg.get("pairing", {}), self.system_buid, rsa_key, key_type)
            self.phones.append(Phone(self, pcfg, device_id, pairings[udid]))
        self.files = {udid: p.write_files(self.workdir) for udid, p in pairings.items()}

        self.socket_path = os.path.join(self.workdir, config.get("socket_name", "usbmuxd.sock"))
        if len(self.socket_path.encode()) > MAX_UNIX_PATH:
            raise ValueError(f"socket path too long for a Unix socket: {self.socket_path}")
        if ":" in self.socket_path:
            # A colon would make the client read the address as host:port.
            raise ValueError(f"socket path must not contain ':': {self.socket_path}")
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix.bind(self.socket_path)
        unix.listen(64)
        self._sockets.append(unix)
        self.tcp_address = None
        if config.get("tcp", False):
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind(("127.0.0.1", 0))
            tcp.listen(64)
            self._sockets.append(tcp)
            self.tcp_address = f"127.0.0.1:{tcp.getsockname()[1]}"

    def start(self):
        for s in self._sockets:
            threading.Thread(target=mux.serve_listener, args=(self, s), daemon=True).start()

    def ready_info(self):
        phones = []
        for p in self.phones:
            entry = {"udid": p.udid, "device_id": p.device_id, "connection": p.connection,
                     "host_id": p.pairing.host_id, "system_buid": self.system_buid,
                     "wifi_mac": p.pairing.wifi_mac}
            entry.update(self.files[p.udid])
            phones.append(entry)
        return {"ready": True, "pid": os.getpid(), "socket": self.socket_path, "tcp": self.tcp_address,
                "workdir": self.workdir, "requests_log": self.recorder.path,
                "system_buid": self.system_buid, "phones": phones}

    # --- phones -------------------------------------------------------------

    def phone_by_id(self, device_id):
        for p in self.phones:
            if p.device_id == device_id:
                return p
        return None

    def phone_by_udid(self, udid):
        for p in self.phones:
            if p.udid == udid:
                return p
        return None

    def _select(self, cmd):
        if "device_id" in cmd:
            found = [p for p in self.phones if p.device_id == cmd["device_id"]]
        elif "udid" in cmd:
            found = [p for p in self.phones if p.udid == cmd["udid"]]
        else:
            raise ValueError("name the phone by device_id or udid")
        if not found:
            raise ValueError("no such phone")
        return found

    def detach(self, phone):
        """Unplugs a phone: it leaves the list and its connections drop."""
        if phone is None:
            return
        was = phone.attached
        phone.attached = False
        if was:
            self.recorder.record(channel="control", event="detached", phone=phone.udid,
                                 device_id=phone.device_id)
            self._notify({"MessageType": "Detached", "DeviceID": phone.device_id})
        phone.drop_connections()

    def attach(self, phone):
        if phone.attached:
            return
        phone.attached = True
        self.recorder.record(channel="control", event="attached", phone=phone.udid, device_id=phone.device_id)
        self._notify(phone.list_entry())

    def add_listener(self, q):
        with self._listeners_lock:
            self._listeners.append(q)

    def remove_listener(self, q):
        with self._listeners_lock:
            if q in self._listeners:
                self._listeners.remove(q)

    def _notify(self, event):
        with self._listeners_lock:
            for q in self._listeners:
                q.put(event)

    def signal_count(self, name):
        with self._signals_lock:
            return self._signals.get(name, 0)

    def raise_signal(self, name):
        with self._signals_lock:
            self._signals[name] = self._signals.get(name, 0) + 1
        self.recorder.record(channel="control", event="signal", name=name)

    # --- control channel ------------------------------------------------------

    def command(self, cmd):
        name = cmd.get("cmd")
        if name == "ping":
            return {"ok": True}
        if name == "requests":
            return {"ok": True, "requests": self.recorder.records(cmd.get("since", 0))}
        if name == "detach":
            for p in self._select(cmd):
                self.detach(p)
            return {"ok": True}
        if name == "attach":
            for p in self._select(cmd):
                self.attach(p)
            return {"ok": True}
        if name == "signal":
            signal_name = cmd.get("name")
            if not isinstance(signal_name, str) or not signal_name:
                raise ValueError("signal needs a name")
            self.raise_signal(signal_name)
            return {"ok": True}
        if name == "update":
            # Shallow-merges keys into the phone's config; rule counters restart.
            changes = cmd.get("set", {})
            if "udid" in changes or "device_id" in changes or "pairing" in changes:
                raise ValueError("udid, device_id and pairing cannot change")
            unknown = set(changes) - PHONE_KEYS
            if unknown:
                raise ValueError(f"unknown keys {sorted(unknown)}")
            for p in self._select(cmd):
                old = p.cfg
                cfg = dict(old)
                cfg.update(changes)
                try:
                    p.configure(cfg)
                except Exception:
                    p.configure(old)
                    raise
            return {"ok": True}
        raise ValueError(f"unknown command {name!r}")

    def control_loop(self, stream_in, stream_out):
        for line in stream_in:
            line = line.strip()
            if not line:
                continue
            try:
                answer = self.command(json.loads(line))
            except Exception as e:  # report, keep serving
                answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            stream_out.write(json.dumps(answer) + "\n")
            stream_out.flush()

    def close(self):
        with self._listeners_lock:
            for q in self._listeners:
                q.put(None)
        for s in self._sockets:
            try:
                s.close()
            except OSError:
                pass
        for p in self.phones:
            p.drop_connections()
        try:
            os.unlink(self.socket_path)
        except OSError:
            pass
        self.recorder.close()
        if self.owns_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)


def main(argv=None):
    import signal

    from .cli import build_from_config, parse_args

    args = parse_args("Simulated multiplexer and phones for the device tests.", argv)
    sim = build_from_config(args, Sim, "tovsim")
    if sim is None:
        return 2

    done = threading.Event()

    def stop(signum, frame):
        done.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sim.start()
    sys.stdout.write(json.dumps(sim.ready_info()) + "\n")
    sys.stdout.flush()

    if not args.no_stdin:
        def control():
            sim.control_loop(sys.stdin, sys.stdout)
            done.set()
        threading.Thread(target=control, daemon=True).start()
    # The main thread waits here so signal handlers run promptly.
    while not done.wait(0.2):
        pass
    sim.close()
    sys.stdout.flush()
    # Daemon threads may sit in blocking calls; leave without joining them.
    os._exit(0)
