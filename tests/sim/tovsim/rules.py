"""Scripted behaviour: rules that replace the normal answer to a request.

A rule table maps a match name to a rule. Match names are tried from the
most specific to "*", e.g. "GetValue:ProductVersion", "GetValue", "*"; the
first rule that still has uses left wins. A rule is a JSON object:

  reply:    any JSON value (see wire.from_json for data/date forms), sent
            instead of the normal answer; may be a non-dictionary
  format:   "xml" (default) or "binary", the encoding of that reply
  fault:    what goes wrong instead of (or before) answering:
            "close"      close the connection without answering
            "vanish"     close it and detach the phone from the multiplexer,
                         closing its other connections too (unplugged mid-way)
            "silent"     never answer; keep the connection open until the
                         client goes away
            "garbage"    answer a well-framed body that is no property list
            "oversized"  announce `length` (default 0xFFFFFFFF) bytes, send
                         nothing more and keep silent
            "truncated"  announce `length` (default 1000) bytes, send a few,
                         then close
            "undersized" multiplexer only: a header whose size field is 15
  length:   the announced length for "oversized" and "truncated"
  header:   multiplexer only: {"version", "type", "tag"} overrides for the
            header of this reply (normal or scripted)
  delay_ms: wait this long before answering (or before the fault)
  times:    apply to the first N matching requests only, then behave normally
  skip:     let the first N matching requests through normally (counted
            before "times"), so a fault can hit, say, the second tunnel only
"""

import threading
import time

from .wire import PeerClosed, from_json

# What run_rule tells the connection loop to do next.
NORMAL = "normal"      # answer normally
DONE = "done"          # the rule answered; read the next request
CLOSE = "close"        # close the connection now
HANG = "hang"          # say nothing more; wait until the client closes

KNOWN_FAULTS = {"close", "vanish", "silent", "garbage", "oversized", "truncated", "undersized"}
KNOWN_KEYS = {"reply", "format", "fault", "length", "header", "delay_ms", "times", "skip"}


class RuleTable:
    def __init__(self, table, where, mux=False):
        self._lock = threading.Lock()
        self._rules = {}
        for name, rule in (table or {}).items():
            if not isinstance(rule, dict):
                raise ValueError(f"{where}: rule {name!r} must be an object")
            unknown = set(rule) - KNOWN_KEYS
            if unknown:
                raise ValueError(f"{where}: rule {name!r} has unknown keys {sorted(unknown)}")
            if "fault" in rule and rule["fault"] not in KNOWN_FAULTS:
                raise ValueError(f"{where}: rule {name!r} has unknown fault {rule['fault']!r}")
            if not mux and (rule.get("fault") == "undersized" or "header" in rule):
                raise ValueError(f"{where}: rule {name!r}: undersized and header are for the multiplexer")
            self._rules[name] = {"rule": rule, "used": 0}

    def match(self, *names):
        """Returns the first rule among names (then "*") with uses left."""
        with self._lock:
            for name in [n for n in names if n] + ["*"]:
                slot = self._rules.get(name)
                if slot is None:
                    continue
                rule = slot["rule"]
                skip = rule.get("skip", 0)
                times = rule.get("times")
                if times is not None and slot["used"] >= skip + times:
                    continue
                slot["used"] += 1
                if slot["used"] <= skip:
                    return None
                return rule
        return None


def wait_for_close(sock):
    """Keeps a connection open, discarding input, until the client closes."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def run_rule(rule, framer, vanish=None):
    """Carries out a rule on a connection; returns NORMAL/DONE/CLOSE/HANG.

    framer: an object with send_value(value, fmt), send_body(body, length)
    and, for the multiplexer, send_undersized().
    """
    if rule is None:
        return NORMAL
    if rule.get("delay_ms"):
        time.sleep(rule["delay_ms"] / 1000.0)
    framer.header_override = rule.get("header")
    fault = rule.get("fault")
    try:
        if fault == "close":
            return CLOSE
        if fault == "vanish":
            if vanish:
                vanish()
            return CLOSE
        if fault == "silent":
            return HANG
        if fault == "garbage":
            framer.send_body(b"\x00\x01 this is not a property list \xff")
            return DONE
        if fault == "oversized":
            framer.send_body(b"", length=rule.get("length", 0xFFFFFFFF))
            return HANG
        if fault == "truncated":
            framer.send_body(b"<?xml", length=rule.get("length", 1000))
            return CLOSE
        if fault == "undersized":
            framer.send_undersized()
            return HANG
        if "reply" in rule:
            framer.send_value(from_json(rule["reply"]), rule.get("format", "xml"))
            return DONE
    except PeerClosed:
        return CLOSE
    return NORMAL
