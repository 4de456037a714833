"""The developer-mode service ("com.apple.amfi.lockdown"), kind "amfi".

Requests are framed dictionaries {"action": <integer>}: 3 asks whether
Developer Mode is on, 0 asks the phone to reveal the Developer Mode row in
Settings. Service config keys beside "kind" and "ssl":

  developer_mode  "on" (default), "off" or "pending": a phone whose mode was
                  switched on and now waits for its restart answers the
                  status request with the "Error" a pending dialog gives
  on              rules (see rules.py) by request name: "status", "reveal",
                  or "action:<value>" for other actions

Each request is logged (event "request", with "action" as received and the
request name); an "action" that is not an integer, or an action this service
does not know, is answered with "Error" "MalformedCommand". A reveal request
is also logged as event "revealed" when answered normally.
"""

from .services import framed_requests, service
from .wire import to_json

ACTION_REVEAL = 0
ACTION_STATUS = 3
MODES = {"on", "off", "pending"}


def _request_name(action):
    # bool is an int in Python; the phone does not take one for an action.
    if not isinstance(action, int) or isinstance(action, bool):
        return None
    if action == ACTION_STATUS:
        return "status"
    if action == ACTION_REVEAL:
        return "reveal"
    return f"action:{action}"


def _describe_action(msg):
    action = msg.get("action")
    request = _request_name(action)
    return request, {"request": request, "action": to_json(action), "action_type": type(action).__name__}


def _answer(mode, name):
    if name == "status":
        if mode == "pending":
            return {"Error": "PairingDialogResponsePending"}
        return {"success": True, "status": mode == "on"}
    if name == "reveal":
        return {"success": True}
    return {"Error": "MalformedCommand"}


@service("amfi")
def _amfi(conn, name, svc):
    mode = svc.get("developer_mode", "on")
    if mode not in MODES:
        conn.record(channel="service", service=name, event="error", error=f"unknown developer_mode {mode!r}")
        return
    for framer, _, request in framed_requests(conn, name, svc, describe=_describe_action):
        framer.send_value(_answer(mode, request))
        if request == "reveal":
            conn.record(channel="service", service=name, event="revealed")
