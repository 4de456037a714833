"""Pairing records made per run, the way a phone's pairing makes them.

Pairing creates a root CA; the host's and the phone's certificates are both
issued under it. The computer keeps the record (root key and certificate,
host key and certificate, the phone's certificate, HostID, SystemBUID,
escrow bag, Wi-Fi address); the phone keeps its own key and trusts the root.
Certificates are stored as PEM text inside data values and keys as
"RSA PRIVATE KEY" PEM, unless a test asks for another form.
"""

import base64
import datetime
import os
import plistlib
import ssl
import tempfile
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

_PEM = serialization.Encoding.PEM
_DER = serialization.Encoding.DER
_NOENC = serialization.NoEncryption()


def _rsa_pem(_=None):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(_PEM, serialization.PrivateFormat.PKCS8, _NOENC)


def rsa_key_pool(count):
    """Makes `count` RSA 2048 keys, in parallel: OpenSSL 3.0's key generation
    takes a few hundred milliseconds per key, which would add seconds to the
    start of a sim with several phones. Returns a function that hands them
    out one by one."""
    if count <= 0:
        return lambda: None
    if count == 1:
        pems = [_rsa_pem()]
    else:
        import concurrent.futures
        import multiprocessing
        # Forked before any thread of the sim exists.
        ctx = multiprocessing.get_context("fork")
        workers = max(1, min(count, os.cpu_count() or 1))
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=ctx) as pool:
            pems = list(pool.map(_rsa_pem, range(count)))
    keys = [serialization.load_pem_private_key(p, None) for p in pems]
    return keys.pop


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject_cn, subject_key, issuer_cn, issuer_key, ca, not_before, not_after):
    builder = (
        x509.CertificateBuilder()
        .subject_name(_name(subject_cn))
        .issuer_name(_name(issuer_cn))
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()),
                       critical=False)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                          crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
    return builder.sign(issuer_key, hashes.SHA256())


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _valid_span(expired):
    now = _now()
    if expired:
        # Over and done with: a pairing record keeps working after its
        # certificates expire, so clients must not check the period.
        return now - datetime.timedelta(days=800), now - datetime.timedelta(days=400)
    return now - datetime.timedelta(days=1), now + datetime.timedelta(days=3650)


def _cert_value(cert, form):
    der = cert.public_bytes(_DER)
    if form == "pem":
        return cert.public_bytes(_PEM)
    if form == "der":
        return der
    if form == "base64":
        # Bare base64 broken into 76-character lines with CR LF, no armour.
        text = base64.b64encode(der).decode("ascii")
        return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)).encode("ascii")
    raise ValueError(f"unknown certificate form {form!r}")


def _key_value(key, form, cert=None):
    if form == "pkcs1":
        return key.private_bytes(_PEM, serialization.PrivateFormat.TraditionalOpenSSL, _NOENC)
    if form == "pkcs8":
        return key.private_bytes(_PEM, serialization.PrivateFormat.PKCS8, _NOENC)
    if form == "cert_then_pkcs1":
        # A certificate section before the key; readers must skip it.
        return cert.public_bytes(_PEM) + key.private_bytes(
            _PEM, serialization.PrivateFormat.TraditionalOpenSSL, _NOENC)
    if form == "sec1":
        return key.private_bytes(_PEM, serialization.PrivateFormat.TraditionalOpenSSL, _NOENC)
    if form == "none":
        return cert.public_bytes(_PEM)
    raise ValueError(f"unknown key form {form!r}")


def rsa_keys_needed(opts, key_type):
    """How many RSA keys a pairing with these options will take from the pool."""
    if opts.get("key_type", key_type) == "ec":
        return 0
    n = 2 + (opts.get("host_key", "rsa") == "rsa")
    return n + (opts.get("presented_cert") == "foreign")


class Pairing:
    """One phone's pairing: both sides' keys and certificates.

    Options (all optional, from the phone's "pairing" config object):
      key_type: "rsa" | "ec"             RSA 2048 (as phones make them; the
                                         default) or P-256 for all keys, which
                                         starts much faster
      host_key: "rsa" | "ec"             key type of the host key alone
      host_key_form: "pkcs1" | "pkcs8" | "cert_then_pkcs1" | "sec1" | "none"
      cert_form: "pem" | "der" | "base64" how certificates are stored
      device_cert_expired: bool          the phone's certificate is out of date
      presented_cert: "record" | "same_root" | "foreign"
          what the phone presents in TLS: the record's DeviceCertificate, another
          certificate issued under the same root, or one under an unrelated root
      escrow_bag: bool (default true), udid_in_record: bool (default true)
      record_format: "xml" | "binary"
      omit: [keys]                       keys left out of the stored record
      extra: {key: value}                extra keys stored in the record
    """

    def __init__(self, udid, opts, system_buid, rsa_key, key_type="rsa"):
        self.udid = udid
        self.opts = dict(opts)
        self.host_id = str(uuid.uuid4()).upper()
        self.system_buid = system_buid
        self.wifi_mac = "02:" + ":".join(f"{b:02x}" for b in os.urandom(5))
        self.escrow_bag = os.urandom(32)

        key_type = self.opts.get("key_type", key_type)
        if key_type not in ("rsa", "ec"):
            raise ValueError(f"unknown key_type {key_type!r}")

        def new_key(kind):
            return ec.generate_private_key(ec.SECP256R1()) if kind == "ec" else rsa_key()

        host_key_type = "ec" if key_type == "ec" else self.opts.get("host_key", "rsa")
        form = self.opts.get("host_key_form", "sec1" if host_key_type == "ec" else "pkcs1")
        if form == "sec1" and host_key_type != "ec":
            raise ValueError("host_key_form sec1 needs an EC host key")
        if form == "pkcs1" and host_key_type == "ec":
            raise ValueError("host_key_form pkcs1 needs an RSA host key")
        self.root_key = new_key(key_type)
        self.host_key = new_key(host_key_type)
        self.device_key = new_key(key_type)

        nb, na = _valid_span(False)
        self.root_cert = _cert("Tovsim Root", self.root_key, "Tovsim Root", self.root_key, True, nb, na)
        self.host_cert = _cert("Tovsim Host", self.host_key, "Tovsim Root", self.root_key, False, nb, na)
        dnb, dna = _valid_span(bool(self.opts.get("device_cert_expired", False)))
        self.device_cert = _cert("Tovsim Device", self.device_key, "Tovsim Root", self.root_key, False,
                                 dnb, dna)

        presented = self.opts.get("presented_cert", "record")
        if presented == "record":
            self.presented_cert, self.presented_key = self.device_cert, self.device_key
        elif presented == "same_root":
            self.presented_key = self.device_key
            self.presented_cert = _cert("Some Other Name", self.device_key, "Tovsim Root",
                                        self.root_key, False, nb, na)
        elif presented == "foreign":
            other_root = new_key(key_type)
            self.presented_key = self.device_key
            self.presented_cert = _cert("Tovsim Device", self.device_key, "Foreign Root", other_root,
                                        False, nb, na)
        else:
            raise ValueError(f"unknown presented_cert {presented!r}")

        self.host_key_form = form
        self.host_cert_der = self.host_cert.public_bytes(_DER)
        self.record_bytes = self._record_bytes()

    def _record_bytes(self):
        root_form = "sec1" if isinstance(self.root_key, ec.EllipticCurvePrivateKey) else "pkcs1"
        cert_form = self.opts.get("cert_form", "pem")
        record = {
            "DeviceCertificate": _cert_value(self.device_cert, cert_form),
            "EscrowBag": self.escrow_bag,
            "HostCertificate": _cert_value(self.host_cert, cert_form),
            "HostID": self.host_id,
            "HostPrivateKey": _key_value(self.host_key, self.host_key_form, self.host_cert),
            "RootCertificate": _cert_value(self.root_cert, cert_form),
            "RootPrivateKey": _key_value(self.root_key, root_form),
            "SystemBUID": self.system_buid,
            "UDID": self.udid,
            "WiFiMACAddress": self.wifi_mac,
        }
        if not self.opts.get("escrow_bag", True):
            del record["EscrowBag"]
        if not self.opts.get("udid_in_record", True):
            del record["UDID"]
        for key in self.opts.get("omit", []):
            record.pop(key, None)
        from .wire import from_json
        for key, value in self.opts.get("extra", {}).items():
            record[key] = from_json(value)
        fmt = plistlib.FMT_BINARY if self.opts.get("record_format", "xml") == "binary" else plistlib.FMT_XML
        return plistlib.dumps(record, fmt=fmt, sort_keys=False)

    def write_files(self, directory):
        """Writes the host-side files; returns their paths by name."""
        stem = os.path.join(directory, self.udid)
        files = {
            "pair_record": stem + ".plist",
            "root_cert": stem + ".root.pem",
            "host_cert": stem + ".host.pem",
            "host_key": stem + ".host-key.pem",
            "device_cert": stem + ".device.pem",
        }
        contents = {
            "pair_record": self.record_bytes,
            "root_cert": self.root_cert.public_bytes(_PEM),
            "host_cert": self.host_cert.public_bytes(_PEM),
            "host_key": self.host_key.private_bytes(_PEM, serialization.PrivateFormat.PKCS8, _NOENC),
            "device_cert": self.device_cert.public_bytes(_PEM),
        }
        for name, path in files.items():
            with open(path, "wb") as f:
                f.write(contents[name])
        return files

    def server_context(self, tls_version=None):
        """The phone's side of device TLS: presents its certificate and
        insists on a client certificate issued under the pairing root."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if tls_version == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        elif tls_version == "1.3":
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cadata=self.root_cert.public_bytes(_PEM).decode("ascii"))
        # ssl wants files for the key pair.
        with tempfile.TemporaryDirectory(prefix="tovsim-tls-") as d:
            cert_path, key_path = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
            with open(cert_path, "wb") as f:
                f.write(self.presented_cert.public_bytes(_PEM))
            with open(key_path, "wb") as f:
                f.write(self.presented_key.private_bytes(_PEM, serialization.PrivateFormat.PKCS8, _NOENC))
            ctx.load_cert_chain(cert_path, key_path)
        return ctx
