"""The heartbeat service ("com.apple.mobile.heartbeat"), kind "heartbeat".

The phone speaks first: it sends a keep-alive, a framed dictionary
{"Command": "Marco", "Interval": n} saying that its next one follows in n
seconds, and expects the answer {"Command": "Polo"} (exactly that) before
it goes on. Service config keys beside "kind" and "ssl" (all optional):

  interval           the "Interval" of each regular keep-alive (default 10;
                     any JSON value, null leaves the key out)
  command            its "Command" (default "Marco"; null leaves it out)
  period_ms          real pause before each regular keep-alive, counted from
                     the previous answer (default: interval seconds when that
                     is a non-negative integer, else 1000); tests shrink it
  count              regular keep-alives to send, then `then` (default: no end)
  until              a signal name: the regular keep-alives go on until the
                     control command {"cmd": "signal", "name": ...} comes
                     (one raised before this connection began does not
                     count), then `then`; lets a test stop the heartbeat at
                     the moment it chooses
  then               after the last: "silent" (send nothing more, keep the
                     connection open) or "close" (default "silent")
  script             messages sent before the regular ones, in order: a list
                     of {"message": {...}, "delay_ms": n}; each is answered
                     and checked like a keep-alive
  answer_timeout_ms  how long the phone waits for each answer (default
                     10000); no answer in time, or a wrong one, and the phone
                     drops the connection

Log events (channel "service"): "keepalive" (the message sent), "answer"
(the body received and "ok": whether it is exactly {"Command": "Polo"}),
"no_answer" (the answer did not come in time), and "fault" when the phone
stops on purpose ("then").
"""

import time

from .rules import wait_for_close
from .services import service
from .wire import BadInput, FrameFramer, PeerClosed, from_json, loads_dict, read_frame, to_json

POLO = {"Command": "Polo"}
THEN = {"silent", "close"}


def _regular(svc):
    message = {}
    command = svc.get("command", "Marco")
    if command is not None:
        message["Command"] = command
    interval = svc.get("interval", 10)
    if interval is not None:
        message["Interval"] = from_json(interval)
    return message


def _default_period_ms(svc):
    interval = svc.get("interval", 10)
    if isinstance(interval, int) and not isinstance(interval, bool) and interval >= 0:
        return interval * 1000
    return 1000


def _exchange(conn, name, framer, message, answer_timeout):
    """Sends one keep-alive and checks its answer; False when the phone
    should stop (no answer in time, a wrong answer, or a closed stream)."""
    conn.record(channel="service", service=name, event="keepalive", body=to_json(message))
    framer.send_value(message)
    conn.sock.settimeout(answer_timeout)
    try:
        body = read_frame(conn.sock)
    except PeerClosed as e:
        if isinstance(e.__cause__, TimeoutError):
            conn.record(channel="service", service=name, event="no_answer")
            return False
        raise
    finally:
        conn.sock.settimeout(None)
    try:
        answer = loads_dict(body)
    except BadInput as e:
        conn.record(channel="service", service=name, event="bad_input", error=str(e))
        return False
    ok = answer == POLO
    conn.record(channel="service", service=name, event="answer", ok=ok, body=to_json(answer))
    return ok


@service("heartbeat")
def _heartbeat(conn, name, svc):
    then = svc.get("then", "silent")
    if then not in THEN:
        conn.record(channel="service", service=name, event="error", error=f"unknown then {then!r}")
        return
    answer_timeout = svc.get("answer_timeout_ms", 10000) / 1000.0
    framer = FrameFramer(conn.sock)
    for step in svc.get("script", []):
        time.sleep(step.get("delay_ms", 0) / 1000.0)
        if not _exchange(conn, name, framer, from_json(step["message"]), answer_timeout):
            return
    period = svc.get("period_ms", _default_period_ms(svc)) / 1000.0
    count = svc.get("count")
    until = svc.get("until")
    raised_before = conn.sim.signal_count(until) if until else 0
    sent = 0
    while count is None or sent < count:
        time.sleep(period)
        if until and conn.sim.signal_count(until) > raised_before:
            break
        if not _exchange(conn, name, framer, _regular(svc), answer_timeout):
            return
        sent += 1
    conn.record(channel="service", service=name, event="fault", rule={"then": then})
    if then == "silent":
        wait_for_close(conn.sock)
