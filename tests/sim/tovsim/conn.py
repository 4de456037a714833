"""One client connection to the sim, from multiplexer packets to a device port."""

import hashlib
import itertools
import socket
import ssl

_ids = itertools.count(1)


class Conn:
    def __init__(self, sim, sock):
        self.id = next(_ids)
        self.sim = sim
        self.sock = sock
        self.phone = None
        self.tls = False

    def record(self, **fields):
        base = {"conn": self.id, "tls": self.tls}
        if self.phone is not None:
            base["phone"] = self.phone.udid
            base["device_id"] = self.phone.device_id
        base.update(fields)
        return self.sim.recorder.record(**base)

    def start_tls(self, ctx, channel, **fields):
        """Upgrades this connection in place as the TLS server; records the
        outcome. Returns False (after closing) when the handshake fails."""
        try:
            tls_sock = ctx.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.record(channel=channel, event="tls", ok=False, error=f"{type(e).__name__}: {e}", **fields)
            self.close()
            return False
        self.sock = tls_sock
        self.tls = True
        peer = tls_sock.getpeercert(binary_form=True) or b""
        host_der = self.phone.pairing.host_cert_der if self.phone else b""
        self.record(channel=channel, event="tls", ok=True, version=tls_sock.version(),
                    client_cert_sha256=hashlib.sha256(peer).hexdigest(),
                    client_cert_is_host=(peer == host_der), **fields)
        return True

    def kill(self):
        """Cuts the connection from another thread (the phone was unplugged)."""
        try:
            # The base class's shutdown, so an SSLSocket's state is left alone
            # for the thread still reading it.
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        if self.phone is not None:
            self.phone.untrack(self)
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
