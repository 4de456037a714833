"""The multiplexer service: lists phones, hands out pairing records and
turns a client connection into a byte pipe to a port of a phone.

Requests and replies are property-list messages (version 1, message type 8)
in the little-endian 16-byte header framing; replies echo the request's tag.
A Result reply is {"MessageType": "Result", "Number": n}.
"""

import queue
import select
import threading
import traceback

from . import lockdown, services
from .conn import Conn
from .rules import CLOSE, DONE, HANG, NORMAL, run_rule, wait_for_close
from .wire import (BadInput, MuxFramer, PeerClosed, loads_dict, plist_format, read_mux_packet, to_json)

RESULT_OK = 0
RESULT_BAD_COMMAND = 1
RESULT_BAD_DEVICE = 2
RESULT_CONNECTION_REFUSED = 3
RESULT_BAD_VERSION = 6


def _is_int(v):
    # plistlib reads <true/> as True, which Python also counts as an int.
    return isinstance(v, int) and not isinstance(v, bool)


def swap16(v):
    return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF)


def result(n):
    return {"MessageType": "Result", "Number": n}


class MuxSession:
    """Serves one client connection of the multiplexer."""

    def __init__(self, sim, sock):
        self.sim = sim
        self.conn = Conn(sim, sock)
        self.framer = MuxFramer(sock)

    def run(self):
        try:
            self._serve()
        except PeerClosed:
            pass
        except Exception:
            traceback.print_exc()
            self.conn.record(channel="mux", event="error", error=traceback.format_exc())
        finally:
            self.conn.close()
            # Also for a client that left before the port's service began (it
            # records its own "closed"), so every "connected" has a close.
            self.conn.record(channel="mux", event="closed")

    def _serve(self):
        while True:
            try:
                header, body = read_mux_packet(self.conn.sock)
            except BadInput as e:
                self.conn.record(channel="mux", event="bad_input", error=str(e))
                return
            self.framer.tag = header["tag"]
            try:
                msg = loads_dict(body)
            except BadInput as e:
                self.conn.record(channel="mux", event="bad_input", header=header, error=str(e))
                self.framer.send_value(result(RESULT_BAD_COMMAND))
                continue
            mtype = msg.get("MessageType")
            if not isinstance(mtype, str):
                mtype = None
            self.conn.record(channel="mux", event="request", request=mtype, header=header,
                             format=plist_format(body), keys=list(msg.keys()), body=to_json(msg))
            if header["version"] != 1 or header["type"] != 8:
                self.framer.send_value(result(RESULT_BAD_VERSION))
                continue
            handler = {
                "ListDevices": self._list_devices,
                "ReadPairRecord": self._read_pair_record,
                "ReadBUID": self._read_buid,
                "Connect": self._connect,
                "Listen": self._listen,
            }.get(mtype)
            if handler is None:
                r = self._apply(self.sim.mux_rules.match(mtype))
                if r == CLOSE:
                    return
                if r == DONE:
                    continue
                self.framer.send_value(result(RESULT_BAD_COMMAND))
                continue
            if handler(msg) is not None:
                return

    def _apply(self, rule, phone=None):
        """Runs a rule: None to answer normally, DONE when the rule answered
        (read the next request), CLOSE to end the connection."""
        outcome = run_rule(rule, self.framer, vanish=(lambda: self.sim.detach(phone)) if phone else None)
        if outcome == NORMAL:
            return None
        if outcome == DONE:
            self.conn.record(channel="mux", event="scripted", rule=rule)
            return DONE
        self.conn.record(channel="mux", event="fault", rule=rule)
        if outcome == HANG:
            wait_for_close(self.conn.sock)
        return CLOSE

    # Handlers return None to read the next request, anything else to close.

    def _list_devices(self, msg):
        r = self._apply(self.sim.mux_rules.match("ListDevices"))
        if r is not None:
            return None if r == DONE else CLOSE
        entries = [p.list_entry() for p in self.sim.phones if p.attached]
        self.framer.send_value({"DeviceList": entries}, self.sim.reply_format)
        return None

    def _read_pair_record(self, msg):
        udid = msg.get("PairRecordID")
        phone = self.sim.phone_by_udid(udid) if isinstance(udid, str) else None
        rule = phone.mux_rules.match("ReadPairRecord") if phone else None
        if rule is None:
            rule = self.sim.mux_rules.match("ReadPairRecord")
        r = self._apply(rule, phone)
        if r is not None:
            return None if r == DONE else CLOSE
        if not isinstance(udid, str):
            self.framer.send_value(result(RESULT_BAD_COMMAND))
        elif phone is None or not phone.has_pair_record:
            # The service keeps no record for that udid.
            self.framer.send_value(result(RESULT_BAD_DEVICE))
        else:
            self.framer.send_value({"PairRecordData": phone.pairing.record_bytes}, self.sim.reply_format)
        return None

    def _read_buid(self, msg):
        r = self._apply(self.sim.mux_rules.match("ReadBUID"))
        if r is not None:
            return None if r == DONE else CLOSE
        self.framer.send_value({"BUID": self.sim.system_buid}, self.sim.reply_format)
        return None

    def _connect(self, msg):
        device_id = msg.get("DeviceID")
        wire_port = msg.get("PortNumber")
        phone = self.sim.phone_by_id(device_id) if _is_int(device_id) else None
        port = swap16(wire_port) if _is_int(wire_port) and 0 <= wire_port <= 0xFFFF else None
        rule = None
        if phone is not None:
            rule = phone.mux_rules.match(f"Connect:{port}" if port is not None else None, "Connect")
        if rule is None:
            rule = self.sim.mux_rules.match("Connect")
        r = self._apply(rule, phone)
        if r is not None:
            return None if r == DONE else CLOSE
        if port is None or not _is_int(device_id):
            self.framer.send_value(result(RESULT_BAD_COMMAND))
            return None
        if phone is None or not phone.attached:
            self.framer.send_value(result(RESULT_BAD_DEVICE))
            return None
        target = phone.port_target(port)
        if target is None:
            self.framer.send_value(result(RESULT_CONNECTION_REFUSED))
            return None
        kind, name, svc = target
        self.conn.phone = phone
        phone.track(self.conn)
        self.conn.record(channel="mux", event="connected", port=port, target=kind, service=name)
        self.framer.send_value(result(RESULT_OK))
        # From here on the socket is the phone's port: no more mux framing.
        if not phone.attached:
            return CLOSE
        if kind == "lockdown":
            lockdown.serve(self.conn)
        else:
            services.serve(self.conn, name, svc)
        return CLOSE

    def _listen(self, msg):
        r = self._apply(self.sim.mux_rules.match("Listen"))
        if r is not None:
            return None if r == DONE else CLOSE
        events = queue.Queue()
        self.sim.add_listener(events)
        try:
            self.framer.send_value(result(RESULT_OK))
            self.framer.tag = 0
            for phone in self.sim.phones:
                if phone.attached:
                    self.framer.send_value(phone.list_entry(), self.sim.reply_format)
            while True:
                try:
                    event = events.get(timeout=0.1)
                except queue.Empty:
                    # A listening client sends nothing more; readable means gone.
                    readable, _, _ = select.select([self.conn.sock], [], [], 0)
                    if readable:
                        try:
                            if not self.conn.sock.recv(1):
                                return CLOSE
                        except OSError:
                            return CLOSE
                    continue
                if event is None:
                    return CLOSE
                self.framer.send_value(event, self.sim.reply_format)
        finally:
            self.sim.remove_listener(events)


def serve_listener(sim, listen_sock):
    """Accepts multiplexer clients until the listening socket is closed."""
    while True:
        try:
            sock, _ = listen_sock.accept()
        except OSError:
            return
        threading.Thread(target=MuxSession(sim, sock).run, daemon=True).start()
