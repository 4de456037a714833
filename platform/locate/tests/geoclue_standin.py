#!/usr/bin/python3
"""A stand-in for GeoClue 2 on a private D-Bus bus, for tests.

    geoclue_standin.py --address ADDR --script JSON

Owns org.freedesktop.GeoClue2 with the manager, client and location objects
and interfaces that GeoClue 2 serves, then prints "ready" and serves until
killed. The script says how it behaves:
  {"fix": {"latitude": .., "longitude": .., "accuracy": ..},  # reported after Start
   "delay_ms": 0,                  # before LocationUpdated
   "silent": false,                # never report a location
   "get_client_error": {"name": "...", "message": "..."},
   "start_error": {"name": "...", "message": "..."},
   "start_delay_ms": 0,            # Start answers late (as while the agent asks the user)
   "record": "/path"}              # one JSON line per call received
SIGUSR1 makes every client started so far report a location at once (the
script's fix, or 0, 0): a test lets go of a request that overran its bound
with it, instead of waiting as long as a wrong time-out would.
Built on python3-dbus and GLib's main loop (python3-gi); shares no code with
the C++ side.
"""
import argparse
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.GeoClue2"
MANAGER_IFACE = "org.freedesktop.GeoClue2.Manager"
CLIENT_IFACE = "org.freedesktop.GeoClue2.Client"
LOCATION_IFACE = "org.freedesktop.GeoClue2.Location"
PROPS = "org.freedesktop.DBus.Properties"


class ScriptedError(dbus.DBusException):
    def __init__(self, fault):
        super().__init__(fault.get("message", ""))
        self._dbus_error_name = fault["name"]


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, **event):
        if self.path:
            with open(self.path, "a") as f:
                f.write(json.dumps(event) + "\n")


class Location(dbus.service.Object):
    def __init__(self, bus, path, fix):
        super().__init__(bus, path)
        self.fix = fix

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "Latitude": dbus.Double(self.fix["latitude"]),
            "Longitude": dbus.Double(self.fix["longitude"]),
            "Accuracy": dbus.Double(self.fix.get("accuracy", 0.0)),
            "Altitude": dbus.Double(0.0),
            "Speed": dbus.Double(-1.0),
            "Heading": dbus.Double(-1.0),
            "Description": dbus.String(""),
            "Timestamp": dbus.Struct((dbus.UInt64(0), dbus.UInt64(0)), signature="tt"),
        }


class Client(dbus.service.Object):
    def __init__(self, bus, path, script, record):
        super().__init__(bus, path)
        self.bus = bus
        self.path = path
        self.script = script
        self.record = record
        self.props = {"DesktopId": "", "RequestedAccuracyLevel": dbus.UInt32(0),
                      "Active": False, "Location": dbus.ObjectPath("/")}
        self.reported = 0

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="")
    def Set(self, iface, name, value):
        self.record(call="Set", name=name, value=value)
        self.props[name] = value

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[name]

    @dbus.service.method(CLIENT_IFACE, in_signature="", out_signature="",
                         async_callbacks=("ok", "fail"))
    def Start(self, ok, fail):
        self.record(call="Start", desktop_id=str(self.props["DesktopId"]),
                    accuracy=int(self.props["RequestedAccuracyLevel"]))

        def answer():
            if "start_error" in self.script:
                fail(ScriptedError(self.script["start_error"]))
                return False
            self.props["Active"] = True
            ok()
            if not self.script.get("silent") and "fix" in self.script:
                GLib.timeout_add(self.script.get("delay_ms", 0), self.report)
            return False

        GLib.timeout_add(self.script.get("start_delay_ms", 0), answer)

    @dbus.service.method(CLIENT_IFACE, in_signature="", out_signature="")
    def Stop(self):
        self.record(call="Stop")
        self.props["Active"] = False

    @dbus.service.signal(CLIENT_IFACE, signature="oo")
    def LocationUpdated(self, old, new):
        pass

    def report(self):
        self.reported += 1
        path = "%s/Location/%d" % (self.path, self.reported)
        Location(self.bus, path, self.script.get("fix", {"latitude": 0.0, "longitude": 0.0}))
        old = self.props["Location"]
        self.props["Location"] = dbus.ObjectPath(path)
        self.LocationUpdated(old, dbus.ObjectPath(path))
        return False


class Manager(dbus.service.Object):
    def __init__(self, bus, script, record):
        super().__init__(bus, "/org/freedesktop/GeoClue2/Manager")
        self.bus = bus
        self.script = script
        self.record = record
        self.clients = 0
        self.made = []

    @dbus.service.method(MANAGER_IFACE, in_signature="", out_signature="o")
    def GetClient(self):
        self.record(call="GetClient")
        if "get_client_error" in self.script:
            raise ScriptedError(self.script["get_client_error"])
        self.clients += 1
        path = "/org/freedesktop/GeoClue2/Client/%d" % self.clients
        self.made.append(Client(self.bus, path, self.script, self.record))
        return dbus.ObjectPath(path)

    def release(self):
        for client in self.made:
            if client.props["Active"]:
                client.report()
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--script", default="{}")
    args = ap.parse_args()
    script = json.loads(args.script)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    record = Recorder(script.get("record"))
    name = dbus.service.BusName(BUS_NAME, bus)
    manager = Manager(bus, script, record)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, manager.release)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    sys.exit(main())
