"""Services that lockdown can start, by kind.

A phone's "services" config maps a lockdown service name to an object with
"kind" (a key of REGISTRY), "ssl" (whether StartService answers
EnableServiceSSL true, and so the service connection begins with a TLS
handshake; null leaves the key out of the reply) and kind-specific options,
among them "on" (a rule table, see rules.py) for the framed kinds.

New kinds (instruments hub, service discovery, tunnel, image mounter) register
themselves with @service("kind"). A handler gets the Conn (socket already
upgraded when the service wants TLS), the service name and its config; it
returns when the connection is done, and the caller closes it.
"""

import traceback

from .rules import CLOSE, DONE, HANG, NORMAL, run_rule, wait_for_close
from .wire import BadInput, FrameFramer, PeerClosed, loads_dict, plist_format, read_frame, send_all, to_json

REGISTRY = {}


def service(kind):
    def register(fn):
        REGISTRY[kind] = fn
        return fn
    return register


def serve(conn, name, svc):
    channel = "service"
    kind = svc.get("kind", "echo")
    try:
        handler = REGISTRY[kind]
    except KeyError:
        conn.record(channel=channel, service=name, event="error", error=f"unknown service kind {kind!r}")
        conn.close()
        return
    try:
        if svc.get("ssl", False) and not conn.start_tls(conn.phone.server_context(), channel, service=name):
            return
        handler(conn, name, svc)
    except PeerClosed:
        pass
    except Exception:
        traceback.print_exc()
        conn.record(channel=channel, service=name, event="error", error=traceback.format_exc())
    finally:
        conn.record(channel=channel, service=name, event="closed")
        conn.close()


def _describe_command(msg):
    command = msg.get("Request", msg.get("Command"))
    return (command if isinstance(command, str) else None), {"request": to_json(command)}


def framed_requests(conn, name, svc, describe=_describe_command):
    """Reads framed property lists, records each, and lets the service's rules
    act first; yields (framer, msg, request) for every request left to the
    service to answer. describe(msg) gives the request name the rules match
    and the fields recorded with it (among them "request")."""
    rules = conn.phone.service_rules(name, svc)
    framer = FrameFramer(conn.sock)
    while True:
        try:
            body = read_frame(conn.sock)
            msg = loads_dict(body)
        except BadInput as e:
            conn.record(channel="service", service=name, event="bad_input", error=str(e))
            return
        request, fields = describe(msg)
        conn.record(channel="service", service=name, event="request", **fields,
                    format=plist_format(body), keys=list(msg.keys()), body=to_json(msg))
        rule = rules.match(request)
        outcome = run_rule(rule, framer, vanish=lambda: conn.sim.detach(conn.phone))
        if outcome == DONE:
            continue
        if outcome in (CLOSE, HANG):
            conn.record(channel="service", service=name, event="fault", rule=rule)
            if outcome == HANG:
                wait_for_close(conn.sock)
            return
        assert outcome == NORMAL
        yield framer, msg, request


def framed_loop(conn, name, svc, answer):
    """framed_requests, sending answer(msg) (a reply value, or None for none)
    to each request the rules leave alone."""
    for framer, msg, _ in framed_requests(conn, name, svc):
        reply = answer(msg)
        if reply is not None:
            framer.send_value(reply)


@service("echo")
def _echo(conn, name, svc):
    """Answers every framed property list with the same dictionary."""
    framed_loop(conn, name, svc, lambda msg: msg)


@service("silent")
def _silent(conn, name, svc):
    """Accepts the connection and never answers."""
    conn.record(channel="service", service=name, event="fault", rule={"fault": "silent"})
    wait_for_close(conn.sock)


@service("raw_echo")
def _raw_echo(conn, name, svc):
    """Sends back every byte it receives, unframed; records byte counts."""
    total = 0
    while True:
        try:
            chunk = conn.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            conn.record(channel="service", service=name, event="raw_eof", received=total)
            return
        total += len(chunk)
        send_all(conn.sock, chunk)


# Service kinds that live in modules of their own register on import.
from . import image_mounter  # noqa: E402,F401
from . import amfi, heartbeat  # noqa: E402,F401
from . import coredevice_proxy  # noqa: E402,F401
