"""One simulated phone as the multiplexer lists it.

A phone entry is one attachment (a device id with a connection type). The
same udid may be listed twice (USB and network); both entries then share the
udid's pairing, as a real phone has one pairing however it is reached.
"""

import ipaddress
import threading

from .rules import RuleTable
from .services import REGISTRY
from .wire import from_json

LOCKDOWN_PORT = 62078
FIRST_SERVICE_PORT = 49152

DEFAULT_IDENTITY = {
    "DeviceName": "Tovsim iPhone",
    "DeviceClass": "iPhone",
    "ProductName": "iPhone OS",
    "ProductType": "iPhone15,2",
    "ProductVersion": "17.4",
    "BuildVersion": "21E219",
    "HardwareModel": "D73AP",
    "CPUArchitecture": "arm64e",
    "UniqueChipID": 0x1A2B3C4D5E6F7,
    "SerialNumber": "TOVSIM0001",
}

# Started services answered unless a test lists its own.
DEFAULT_SERVICES = {
    "com.tovsim.echo": {"kind": "echo", "ssl": False},
    "com.tovsim.echo.tls": {"kind": "echo", "ssl": True},
}

PHONE_KEYS = {
    "udid", "device_id", "connection", "network_address", "network_address_hex", "listed",
    "pair_record", "trust", "locked", "identity", "domains", "session_ssl", "tls_version",
    "pairing", "services", "ports", "lockdown", "mux", "properties", "entry_extra",
}
TRUST_STATES = {"trusted", "pending", "denied", "unknown_host"}


def network_sockaddr(text):
    """The socket-address structure the multiplexer reports for a network
    phone, in the BSD layout: length byte, family byte, port, address."""
    addr = ipaddress.ip_address(text)
    if addr.version == 4:
        return bytes([16, 2]) + b"\x00\x00" + addr.packed + bytes(8)
    return bytes([28, 30]) + b"\x00\x00" + bytes(4) + addr.packed + bytes(4)


class Phone:
    def __init__(self, sim, cfg, device_id, pairing):
        unknown = set(cfg) - PHONE_KEYS
        if unknown:
            raise ValueError(f"phone {cfg.get('udid')}: unknown keys {sorted(unknown)}")
        self.sim = sim
        self.udid = cfg["udid"]
        self.device_id = device_id
        self.pairing = pairing
        self._lock = threading.Lock()
        self._next_port = FIRST_SERVICE_PORT
        self._open_ports = {}   # port -> (service name, service config)
        self._live = set()      # Conn objects of this phone's open connections
        self._contexts = {}
        self.attached = bool(cfg.get("listed", True))
        self.configure(cfg)

    def configure(self, cfg):
        """(Re)reads the scriptable parts of the config; rule counters restart."""
        self.cfg = cfg
        self.connection = cfg.get("connection", "USB")
        self.has_pair_record = bool(cfg.get("pair_record", True))
        self.trust = cfg.get("trust", "trusted")
        if self.trust not in TRUST_STATES:
            raise ValueError(f"phone {self.udid}: trust must be one of {sorted(TRUST_STATES)}")
        self.locked = bool(cfg.get("locked", False))
        identity = dict(DEFAULT_IDENTITY)
        identity["UniqueDeviceID"] = self.udid
        identity["PasswordProtected"] = self.locked
        identity.update(cfg.get("identity", {}))
        # A null in the config means the phone has no such value.
        self.identity = {k: from_json(v) for k, v in identity.items() if v is not None}
        self.domains = {d: {k: from_json(v) for k, v in vals.items() if v is not None}
                        for d, vals in cfg.get("domains", {}).items()}
        self.session_ssl = cfg.get("session_ssl", True)
        self.tls_version = cfg.get("tls_version")
        if self.tls_version not in (None, "1.2", "1.3"):
            raise ValueError(f"phone {self.udid}: tls_version must be \"1.2\" or \"1.3\"")
        self.services = dict(DEFAULT_SERVICES)
        if "services" in cfg:
            self.services = dict(cfg["services"])
        self.static_ports = {int(p): s for p, s in cfg.get("ports", {}).items()}
        for name, svc in list(self.services.items()) + list(self.static_ports.items()):
            if svc.get("kind", "echo") not in REGISTRY:
                raise ValueError(f"phone {self.udid}: service {name}: unknown kind {svc.get('kind')!r}")
        # Built now so a bad rule fails at start-up, not on first use.
        self._service_rules = {name: RuleTable(svc.get("on"), f"service {name}")
                               for name, svc in self.services.items()}
        for port, svc in self.static_ports.items():
            name = svc.get("name", f"port {port}")
            self._service_rules[name] = RuleTable(svc.get("on"), f"service {name}")
        lockdown = cfg.get("lockdown", {})
        self.lockdown_rules = RuleTable(lockdown.get("on"), f"phone {self.udid} lockdown")
        self.mux_rules = RuleTable(cfg.get("mux", {}).get("on"), f"phone {self.udid} mux", mux=True)
        if self.connection == "Network" and "network_address" not in cfg \
                and "network_address_hex" not in cfg:
            cfg["network_address"] = "192.168.1.5"

    # --- multiplexer view -------------------------------------------------

    def list_entry(self):
        props = {}
        if self.connection == "USB":
            props = {
                "ConnectionSpeed": 480000000,
                "ConnectionType": "USB",
                "DeviceID": self.device_id,
                "LocationID": 0x01100000 + self.device_id,
                "ProductID": 0x12A8,
                "SerialNumber": self.udid,
                "USBSerialNumber": self.udid.replace("-", ""),
            }
        else:
            props = {"ConnectionType": self.connection, "DeviceID": self.device_id}
            if "network_address_hex" in self.cfg:
                props["NetworkAddress"] = bytes.fromhex(self.cfg["network_address_hex"])
            elif "network_address" in self.cfg:
                props["NetworkAddress"] = network_sockaddr(self.cfg["network_address"])
            props["EscapedFullServiceName"] = f"{self.pairing.wifi_mac}@fe80::1._apple-mobdev2._tcp.local."
            props["InterfaceIndex"] = 11
            props["SerialNumber"] = self.udid
        for k, v in self.cfg.get("properties", {}).items():
            if v is None:
                props.pop(k, None)
            else:
                props[k] = from_json(v)
        entry = {"DeviceID": self.device_id, "MessageType": "Attached", "Properties": props}
        for k, v in self.cfg.get("entry_extra", {}).items():
            if v is None:
                entry.pop(k, None)
            else:
                entry[k] = from_json(v)
        return entry

    # --- ports --------------------------------------------------------------

    def open_service(self, name):
        """Opens a port for a started service; returns (port, service config)."""
        svc = self.services[name]
        with self._lock:
            port = self._next_port
            self._next_port += 1
            self._open_ports[port] = (name, svc)
        return port, svc

    def service_rules(self, name, svc):
        """The rule table of one service, kept across its connections so
        "times" counts all of them."""
        with self._lock:
            table = self._service_rules.get(name)
            if table is None:
                table = self._service_rules[name] = RuleTable(svc.get("on"), f"service {name}")
            return table

    def port_target(self, port):
        """What answers on a device port: ("lockdown", None, None),
        ("service", name, config), or None for a closed port."""
        if port == LOCKDOWN_PORT:
            return ("lockdown", None, None)
        with self._lock:
            if port in self._open_ports:
                name, svc = self._open_ports[port]
                return ("service", name, svc)
        if port in self.static_ports:
            svc = self.static_ports[port]
            return ("service", svc.get("name", f"port {port}"), svc)
        return None

    def server_context(self):
        key = self.tls_version
        with self._lock:
            ctx = self._contexts.get(key)
        if ctx is None:
            ctx = self.pairing.server_context(self.tls_version)
            with self._lock:
                self._contexts[key] = ctx
        return ctx

    # --- live connections (closed together when the phone is unplugged) ----

    def track(self, conn):
        with self._lock:
            self._live.add(conn)

    def untrack(self, conn):
        with self._lock:
            self._live.discard(conn)

    def drop_connections(self):
        with self._lock:
            live = list(self._live)
            self._live.clear()
        for conn in live:
            conn.kill()
