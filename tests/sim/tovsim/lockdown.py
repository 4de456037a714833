"""The phone's lockdown service on port 62078.

Length-framed property lists in both directions. Requests the sim answers:
QueryType, GetValue, StartSession (then TLS in place, the phone as server
requiring the host's certificate) and StartService. Replies echo "Request";
refusals carry "Error" with the phone's own error names.
"""

import traceback
import uuid

from .rules import CLOSE, DONE, HANG, NORMAL, run_rule, wait_for_close
from .wire import BadInput, FrameFramer, PeerClosed, from_json, loads_dict, plist_format, read_frame, to_json

CHANNEL = "lockdown"

TRUST_ERRORS = {
    "pending": "PairingDialogResponsePending",
    "denied": "UserDeniedPairing",
    "unknown_host": "InvalidHostID",
}


class _Session:
    def __init__(self):
        self.active = False


def serve(conn):
    """Runs lockdown on a connection already piped to port 62078."""
    session = _Session()
    try:
        _serve(conn, session)
    except PeerClosed:
        pass
    except Exception:
        traceback.print_exc()
        conn.record(channel=CHANNEL, event="error", error=traceback.format_exc())
    finally:
        conn.record(channel=CHANNEL, event="closed")
        conn.close()


def _serve(conn, session):
    phone = conn.phone
    framer = FrameFramer(conn.sock)
    while True:
        try:
            body = read_frame(conn.sock)
            msg = loads_dict(body)
        except BadInput as e:
            conn.record(channel=CHANNEL, event="bad_input", error=str(e))
            return
        request = msg.get("Request")
        conn.record(channel=CHANNEL, event="request", request=to_json(request), format=plist_format(body),
                    keys=list(msg.keys()), body=to_json(msg))
        names = []
        if request == "GetValue" and isinstance(msg.get("Key"), str):
            names.append(f"GetValue:{msg['Key']}")
        if request == "StartService" and isinstance(msg.get("Service"), str):
            names.append(f"StartService:{msg['Service']}")
        names.append(request if isinstance(request, str) else None)
        rule = phone.lockdown_rules.match(*names)
        outcome = run_rule(rule, framer, vanish=lambda: conn.sim.detach(phone))
        if outcome == DONE:
            conn.record(channel=CHANNEL, event="scripted", rule=rule)
            # A scripted StartSession that promises TLS is kept to its word,
            # so tests can vary the reply's keys and still get a session.
            reply = from_json(rule.get("reply"))
            if request == "StartSession" and isinstance(reply, dict) and reply.get("EnableSessionSSL") is True:
                session.active = True
                if not conn.start_tls(phone.server_context(), CHANNEL):
                    return
                framer = FrameFramer(conn.sock)
            continue
        if outcome in (CLOSE, HANG):
            conn.record(channel=CHANNEL, event="fault", rule=rule)
            if outcome == HANG:
                wait_for_close(conn.sock)
            return
        assert outcome == NORMAL
        reply, upgrade = _answer(phone, session, msg, request)
        framer.send_value(reply)
        if upgrade:
            if not conn.start_tls(phone.server_context(), CHANNEL):
                return
            framer = FrameFramer(conn.sock)


def _error(request, name, **extra):
    reply = {"Request": request, "Error": name} if request is not None else {"Error": name}
    reply.update(extra)
    return reply


def _answer(phone, session, msg, request):
    """The normal answer to one request; returns (reply, upgrade to TLS?)."""
    if request == "QueryType":
        return {"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}, False

    if request == "GetValue":
        key, domain = msg.get("Key"), msg.get("Domain")
        if domain is not None:
            values = phone.domains.get(domain)
            if values is None:
                return _error(request, "MissingValue", Domain=domain), False
        else:
            values = phone.identity
        reply = {"Request": "GetValue"}
        if domain is not None:
            reply["Domain"] = domain
        if key is None:
            reply["Value"] = dict(values)
            return reply, False
        reply["Key"] = key
        if key not in values:
            reply["Error"] = "MissingValue"
            return reply, False
        reply["Value"] = values[key]
        return reply, False

    if request == "StartSession":
        if session.active:
            return _error(request, "SessionActive"), False
        if phone.locked:
            return _error(request, "PasswordProtected"), False
        if phone.trust in TRUST_ERRORS:
            return _error(request, TRUST_ERRORS[phone.trust]), False
        if msg.get("HostID") != phone.pairing.host_id:
            # The phone does not know this host: it holds no pairing for it.
            return _error(request, "InvalidHostID"), False
        reply = {"Request": "StartSession", "SessionID": str(uuid.uuid4()).upper()}
        if phone.session_ssl is not None:
            reply["EnableSessionSSL"] = phone.session_ssl
        session.active = True
        return reply, phone.session_ssl is True

    if request == "StartService":
        name = msg.get("Service")
        if not session.active:
            return _error(request, "SessionInactive"), False
        if phone.locked:
            return _error(request, "PasswordProtected", Service=name), False
        if not isinstance(name, str) or name not in phone.services:
            return _error(request, "InvalidService", Service=name), False
        port, svc = phone.open_service(name)
        reply = {"Request": "StartService", "Service": name, "Port": port}
        ssl = svc.get("ssl", False)
        if ssl is not None:
            reply["EnableServiceSSL"] = bool(ssl)
        return reply, False

    return _error(request if isinstance(request, str) else None, "InvalidRequest"), False
