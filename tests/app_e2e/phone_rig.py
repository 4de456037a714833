"""Simulated phones for the whole program: the simulated multiplexer and
lockdown (tests/sim/phone.py) with the Developer Mode, heartbeat, image
mounter and CoreDevice proxy services, and behind each phone's tunnel a
network namespace whose kernel sockets are the phone's service-discovery
peer and instruments hub (the same far side as tests/e2e_session/phone_rig.hpp,
here for Python tests and tools).

    with PhoneRig([PhoneSetup(), PhoneSetup(listed=False)]) as rig:
        env["USBMUXD_SOCKET_ADDRESS"] = rig.socket
        rig.hub_calls(SET, 0)            # what phone 0's hub recorded
        rig.command({"cmd": "attach", "device_id": 2})

Needs root for the namespaces (`netns_unavailable` says when the machine
cannot give them). Everything started here ends in `close`, and every
namespace goes with it.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
PYTHON = "/usr/bin/python3"
SIM = os.path.join(SOURCE, "tests", "sim")
RESPAWN = os.path.join(SOURCE, "tests", "e2e_session", "respawn.py")

PROXY = "com.apple.internal.devicecompute.CoreDeviceProxy"
AMFI = "com.apple.amfi.lockdown"
HEARTBEAT = "com.apple.mobile.heartbeat"
HUB = "com.apple.instruments.dtservicehub"
MOUNTER = "com.apple.mobile.mobile_image_mounter"
SET = "simulateLocationWithLatitude:longitude:"
STOP = "stopLocationSimulation"

PHONE_ADDRESS = "fd00:7465:7374::1"
CLIENT_ADDRESS = "fd00:7465:7374::2"


def netns_unavailable():
    """Why this machine cannot give a namespace holding a TUN device, or None."""
    if os.geteuid() != 0:
        return "needs root to create a network namespace and a TUN device"
    if shutil.which("ip") is None:
        return "no ip command (iproute2)"
    probe = subprocess.run(["unshare", "--net", "sh", "-c", "ip tuntap add dev tovprobe0 mode tun"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"this machine cannot create a TUN device in a network namespace: {probe.stderr.strip()}"
    return None


def _sh(*argv):
    done = subprocess.run(list(argv), capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")


def _die_with_parent():
    # Between fork and exec: the peer gets SIGTERM when the test process dies.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


@dataclass
class PhoneSetup:
    """What one phone offers; every field has a working default."""
    developer_mode: str = "on"
    # Attached from the start, or plugged in later with `attach`.
    listed: bool = True
    # The phone's name as Settings shows it.
    name: str | None = None
    # Connect walks whose discovery does not list the instruments hub yet
    # (before the developer disk image is mounted).
    discoveries_without_hub: int = 0
    # The image mounter's options ({"manifest", "image_sha384"}); none without.
    mounter: dict | None = None
    heartbeat: dict = field(default_factory=lambda: {"interval": 1, "period_ms": 250})
    hub: dict = field(default_factory=dict)


class _Far:
    """One phone's far side: a namespace with its TUN device, the
    discovery peer and the hub, each behind respawn.py."""

    def __init__(self, name, folder, index, setup):
        self.name = name
        self.record = os.path.join(folder, f"hub-{index}.jsonl")
        self.procs = []
        _sh("ip", "netns", "add", name)
        _sh("ip", "-n", name, "tuntap", "add", "dev", "tovtun0", "mode", "tun")
        _sh("ip", "-n", name, "link", "set", "lo", "up")
        _sh("ip", "-n", name, "link", "set", "tovtun0", "mtu", "16000", "up")
        _sh("ip", "-n", name, "addr", "add", f"{PHONE_ADDRESS}/64", "dev", "tovtun0", "nodad")
        self.hub_port = self._start([PYTHON, RESPAWN, "--host", PHONE_ADDRESS, "--", PYTHON,
                                     os.path.join(SIM, "instruments_hub.py"), "--script", json.dumps(setup.hub),
                                     "--record", self.record])
        with_hub = {"services": {HUB: {"Entitlement": "com.apple.private.dt.instruments",
                                       "Port": str(self.hub_port)}}}
        rsd = os.path.join(SIM, "rsd_peer.py")
        self.rsd_port = self._start([PYTHON, RESPAWN, "--host", PHONE_ADDRESS, "--first",
                                     str(setup.discoveries_without_hub), "--",
                                     PYTHON, rsd, "--script", json.dumps({"services": {}}), "--record", os.devnull,
                                     "--then", PYTHON, rsd, "--script", json.dumps(with_hub), "--record", os.devnull])

    def _start(self, argv):
        proc = subprocess.Popen(["ip", "netns", "exec", self.name, *argv], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, preexec_fn=_die_with_parent)
        self.procs.append(proc)
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{os.path.basename(argv[1])} in {self.name} printed no ready line")
        return json.loads(line)["port"]

    def close(self):
        for proc in self.procs:
            try:
                proc.stdin.close()
            except OSError:
                pass
        for proc in self.procs:
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class PhoneRig:
    def __init__(self, setups):
        self.folder = tempfile.mkdtemp(prefix="tov-app-e2e-")
        self.far = []
        self.sim = None
        try:
            self._remove_stale()
            phones = []
            for i, setup in enumerate(setups):
                far = _Far(f"tovapp-{os.getpid()}-{i}", self.folder, i, setup)
                self.far.append(far)
                services = {
                    PROXY: {"kind": "coredevice_proxy", "ssl": True, "netns": far.name,
                            "client_address": CLIENT_ADDRESS, "server_address": PHONE_ADDRESS,
                            "rsd_port": far.rsd_port},
                    AMFI: {"kind": "amfi", "ssl": True, "developer_mode": setup.developer_mode},
                    HEARTBEAT: {"kind": "heartbeat", "ssl": True, **setup.heartbeat},
                }
                if setup.mounter is not None:
                    services[MOUNTER] = {"kind": "image_mounter", "ssl": False, **setup.mounter}
                phone = {"services": services, "listed": setup.listed}
                if setup.name:
                    phone["identity"] = {"DeviceName": setup.name}
                phones.append(phone)
            config = {"key_type": "ec", "phones": phones}
            workdir = os.path.join(self.folder, "sim")
            os.mkdir(workdir)
            self.sim = subprocess.Popen([PYTHON, os.path.join(SIM, "phone.py"), "--config-json", json.dumps(config),
                                         "--workdir", workdir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, preexec_fn=_die_with_parent)
            line = self.sim.stdout.readline()
            if not line:
                raise RuntimeError("the simulated phone printed no ready line")
            self.ready = json.loads(line)
        except BaseException:
            self.close()
            raise
        self.socket = self.ready["socket"]
        self.requests_log = self.ready["requests_log"]

    @staticmethod
    def _remove_stale():
        """Namespaces of a test process that died without cleaning up."""
        for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
            parts = name.split("-")
            if len(parts) == 3 and parts[0] == "tovapp" and parts[1].isdigit():
                try:
                    os.kill(int(parts[1]), 0)
                except ProcessLookupError:
                    subprocess.run(["ip", "netns", "del", name], capture_output=True)
                except PermissionError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.sim is not None and self.sim.poll() is None:
            try:
                os.kill(self.sim.pid, signal.SIGCONT)
                self.sim.stdin.close()
                self.sim.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.sim.kill()
                self.sim.wait()
        for far in self.far:
            far.close()
        self.far = []
        shutil.rmtree(self.folder, ignore_errors=True)

    def udid(self, i):
        return self.ready["phones"][i]["udid"]

    def command(self, cmd):
        """A control command to the simulated multiplexer; its JSON answer."""
        self.sim.stdin.write(json.dumps(cmd) + "\n")
        self.sim.stdin.flush()
        return json.loads(self.sim.stdout.readline())

    def pause(self):
        """The phones stop answering (the multiplexer and every phone freeze)."""
        os.kill(self.sim.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.sim.pid, signal.SIGCONT)

    def hub_messages(self, i=0):
        """The messages phone i's hub received, in order."""
        out = []
        try:
            with open(self.far[i].record, encoding="utf-8") as f:
                for line in f:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue  # a line still being written
                    if record.get("event") == "message":
                        out.append(record)
        except FileNotFoundError:
            pass
        return out

    def hub_calls(self, selector, i=0):
        return [m for m in self.hub_messages(i) if m.get("selector") == selector]

    def namespaces(self):
        return [far.name for far in self.far]


def wait_until(what, check, timeout, period=0.1):
    """Polls `check` until it returns something true; that value, or an
    AssertionError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(period)
