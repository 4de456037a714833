"""The phone's image-mounter service, "com.apple.mobile.mobile_image_mounter".

Registered as the service kind "image_mounter". Framed property lists in
both directions, except that the image bytes follow the "ReceiveBytesAck"
reply raw. What the phone holds (a mounted image, the personalisation
manifest it stores) lives per phone and service name, so it outlasts one
connection: an image mounted on one connection is found by the next lookup.

Service options (all optional; data as {"$hex": ..} or {"$data": ..}):
  mounted             a personalised image is mounted from the start
  mounted_signature   its signature (default 48 bytes of 0xAB)
  manifest            the personalisation manifest the phone stores; without
                      one, QueryPersonalizationManifest answers without
                      "ImageSignature"
  image_sha384        hex digest of the one image the phone knows: the stored
                      manifest is given only for it, and an upload with
                      other bytes is refused
  identifiers         the PersonalizationIdentifiers dictionary
  nonce               the PersonalizationNonce (default: 32 fresh random
                      bytes per QueryNonce, logged as a "nonce" record)
  ticket              the signing server's ticket; ReceiveBytes and MountImage
                      accept only "manifest" or "ticket" as ImageSignature
                      when either is configured
  trust_cache         the trust cache MountImage must carry
  on                  rules by Command; "ReceiveBytes:Complete" replaces the
                      answer after the image bytes ("silent" = bytes taken,
                      never confirmed)

Every request is logged as a "request" record with "problems": the
deviations of its keys, key order and value types from what the client must
send (empty when the request is well-formed). Uploads add an "upload" record
(size, sha384, ok), mounts a "mounted" record.
"""

import hashlib
import os
import threading

from .rules import CLOSE, DONE, HANG, NORMAL, run_rule, wait_for_close
from .services import service
from .wire import BadInput, FrameFramer, from_json, loads_dict, plist_format, read_frame, recv_exact, to_json

CHANNEL = "service"
# A developer disk image is tens of MiB; this only stops a broken client.
MAX_IMAGE = 1 << 30

DEFAULT_IDENTIFIERS = {
    "BoardId": 12,
    "ChipID": 0x8110,
    "Ap,ProductType": "iPhone15,2",
    "Ap,Target": "D73AP",
    "Ap,OSLongVersion": "21.5.123",
    "ApSecurityMode": True,
    "SecurityDomain": 1,
}

# Keys (in order) and value types of each well-formed request.
EXPECTED = {
    "LookupImage": [("Command", str), ("ImageType", str)],
    "QueryPersonalizationManifest": [("Command", str), ("PersonalizedImageType", str), ("ImageType", str),
                                     ("ImageSignature", bytes)],
    "QueryPersonalizationIdentifiers": [("Command", str)],
    "QueryNonce": [("Command", str), ("PersonalizedImageType", str)],
    "ReceiveBytes": [("Command", str), ("ImageType", str), ("ImageSize", int), ("ImageSignature", bytes)],
    "MountImage": [("Command", str), ("ImageType", str), ("ImageSignature", bytes), ("ImageTrustCache", bytes)],
}

_states = {}
_states_lock = threading.Lock()


class _State:
    """What one phone's image mounter holds, across its connections."""

    def __init__(self, svc):
        self.svc = svc
        self.lock = threading.Lock()
        self.mounted = None
        if svc.get("mounted", False):
            self.mounted = _data(svc, "mounted_signature") or bytes([0xAB]) * 48


def _data(svc, key):
    value = svc.get(key)
    return None if value is None else from_json(value)


def _state(conn, name, svc):
    key = (conn.phone.udid, name)
    with _states_lock:
        st = _states.get(key)
        # A changed config (the "update" control command) starts afresh.
        if st is None or st.svc is not svc:
            st = _states[key] = _State(svc)
        return st


def _problems(msg, command):
    expected = list(EXPECTED.get(command, []))
    if not expected:
        return [f"unknown command {command!r}"]
    keys = list(msg.keys())
    if command == "MountImage" and keys[len(expected):] == ["ImageInfoPlist"]:
        expected.append(("ImageInfoPlist", object))
    out = []
    if keys != [k for k, _ in expected]:
        out.append(f"keys {keys}, expected {[k for k, _ in expected]}")
    for k, t in expected:
        if k not in msg:
            continue
        wrong = not isinstance(msg[k], t) or (t is int and isinstance(msg[k], bool))
        if wrong:
            out.append(f"{k} is {type(msg[k]).__name__}, expected {t.__name__}")
    return out


def _accepted(svc, signature):
    allowed = [x for x in (_data(svc, "manifest"), _data(svc, "ticket")) if x is not None]
    if not allowed:
        return bool(signature)
    return signature in allowed


@service("image_mounter")
def serve_image_mounter(conn, name, svc):
    state = _state(conn, name, svc)
    rules = conn.phone.service_rules(name, svc)
    framer = FrameFramer(conn.sock)
    uploaded = None  # (signature, sha384 hex) of the image received on this connection
    while True:
        try:
            body = read_frame(conn.sock)
            msg = loads_dict(body)
        except BadInput as e:
            conn.record(channel=CHANNEL, service=name, event="bad_input", error=str(e))
            return
        command = msg.get("Command")
        command = command if isinstance(command, str) else None
        conn.record(channel=CHANNEL, service=name, event="request", request=command, format=plist_format(body),
                    keys=list(msg.keys()), body=to_json(msg), problems=_problems(msg, command))
        rule = rules.match(command)
        outcome = run_rule(rule, framer, vanish=lambda: conn.sim.detach(conn.phone))
        if outcome == DONE:
            conn.record(channel=CHANNEL, service=name, event="scripted", rule=rule)
            continue
        if outcome in (CLOSE, HANG):
            conn.record(channel=CHANNEL, service=name, event="fault", rule=rule)
            if outcome == HANG:
                wait_for_close(conn.sock)
            return
        assert outcome == NORMAL

        if command == "LookupImage":
            with state.lock:
                mounted = state.mounted
            if msg.get("ImageType") == "Personalized" and mounted is not None:
                framer.send_value({"ImageSignature": [mounted], "Status": "Complete"})
            else:
                framer.send_value({"ImageSignature": [], "Status": "Complete"})
        elif command == "QueryPersonalizationManifest":
            manifest = _data(svc, "manifest")
            wanted = svc.get("image_sha384")
            digest = msg.get("ImageSignature")
            known = wanted is None or (isinstance(digest, bytes) and digest.hex() == wanted.lower())
            if manifest is not None and known:
                framer.send_value({"ImageSignature": manifest, "Status": "Complete"})
            else:
                framer.send_value({"Status": "Complete"})
        elif command == "QueryPersonalizationIdentifiers":
            identifiers = from_json(svc.get("identifiers", DEFAULT_IDENTIFIERS))
            framer.send_value({"PersonalizationIdentifiers": identifiers, "Status": "Complete"})
        elif command == "QueryNonce":
            nonce = _data(svc, "nonce")
            if nonce is None:
                nonce = os.urandom(32)
            conn.record(channel=CHANNEL, service=name, event="nonce", nonce=to_json(nonce))
            framer.send_value({"PersonalizationNonce": nonce, "Status": "Complete"})
        elif command == "ReceiveBytes":
            size = msg.get("ImageSize")
            signature = msg.get("ImageSignature")
            if not isinstance(size, int) or isinstance(size, bool) or not 0 <= size <= MAX_IMAGE:
                framer.send_value({"Error": "InvalidImageSize"})
                continue
            if not isinstance(signature, bytes) or not _accepted(svc, signature):
                framer.send_value({"Error": "ImageSignatureNotAccepted"})
                continue
            framer.send_value({"Status": "ReceiveBytesAck"})
            digest = hashlib.sha384()
            left = size
            while left:
                chunk = recv_exact(conn.sock, min(left, 1 << 20))
                digest.update(chunk)
                left -= len(chunk)
            sha = digest.hexdigest()
            wanted = svc.get("image_sha384")
            ok = wanted is None or sha == wanted.lower()
            conn.record(channel=CHANNEL, service=name, event="upload", size=size, sha384=sha, ok=ok)
            rule = rules.match("ReceiveBytes:Complete")
            outcome = run_rule(rule, framer, vanish=lambda: conn.sim.detach(conn.phone))
            if outcome == DONE:
                conn.record(channel=CHANNEL, service=name, event="scripted", rule=rule)
                continue
            if outcome in (CLOSE, HANG):
                conn.record(channel=CHANNEL, service=name, event="fault", rule=rule)
                if outcome == HANG:
                    wait_for_close(conn.sock)
                return
            if not ok:
                framer.send_value({"Error": "ImageDigestMismatch"})
                continue
            uploaded = (signature, sha)
            framer.send_value({"Status": "Complete"})
        elif command == "MountImage":
            signature = msg.get("ImageSignature")
            trust_cache = _data(svc, "trust_cache")
            if uploaded is None or signature != uploaded[0]:
                framer.send_value({"Error": "ImageNotUploaded"})
            elif trust_cache is not None and msg.get("ImageTrustCache") != trust_cache:
                framer.send_value({"Error": "TrustCacheMismatch"})
            else:
                with state.lock:
                    state.mounted = signature
                conn.record(channel=CHANNEL, service=name, event="mounted", sha384=uploaded[1])
                framer.send_value({"Status": "Complete"})
        else:
            framer.send_value({"Error": "UnknownCommand"})
