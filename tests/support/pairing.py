#!/usr/bin/python3
"""Makes pairing records and phone credentials for the device-link tests.

    pairing.py <out-dir>

Writes, with fresh keys made by python3-cryptography:
  root.der, host.der, device.der          certificates (DER)
  device_key.pem, device_chain.pem        the phone's TLS key and certificate
  expired_device_key.pem, expired_device.pem   a phone certificate whose
                                          validity ended, issued by the root
  stranger_key.pem, stranger.pem          a phone certificate from another root
  record_<variant>.plist                  pairing records (see VARIANTS)
"""

import datetime
import warnings
import os
import plistlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

warnings.simplefilter("ignore")
NOW = datetime.datetime.now(datetime.timezone.utc)


def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def cert(subject_key, issuer_key, issuer_name, cn, not_before, not_after, ca=False, name=None, digest=None):
    builder = (
        x509.CertificateBuilder()
        .subject_name(name or x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
        .issuer_name(issuer_name)
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    )
    return builder.sign(issuer_key, digest or hashes.SHA256())


def pem_key(key, fmt):
    return key.private_bytes(serialization.Encoding.PEM, fmt, serialization.NoEncryption())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    long_ago = NOW - datetime.timedelta(days=3650)
    far = NOW + datetime.timedelta(days=3650)

    root_key = rsa_key()
    root_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Pairing Root")])
    root = cert(root_key, root_key, root_name, "Pairing Root", long_ago, far, ca=True, name=root_name)
    host_key = rsa_key()
    host = cert(host_key, root_key, root_name, "Host", long_ago, far)
    # The phone's certificate names no host; "Device" is never compared.
    device_key = rsa_key()
    device = cert(device_key, root_key, root_name, "Phone", long_ago, far)
    expired_key = rsa_key()
    expired = cert(expired_key, root_key, root_name, "Old Phone", long_ago, NOW - datetime.timedelta(days=30))
    other_root_key = rsa_key()
    other_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Other Root")])
    stranger_key = rsa_key()
    stranger = cert(stranger_key, other_root_key, other_name, "Phone", long_ago, far)

    def der(c):
        return c.public_bytes(serialization.Encoding.DER)

    def pem(c):
        return c.public_bytes(serialization.Encoding.PEM)

    for name, c in (("root", root), ("host", host), ("device", device)):
        open(os.path.join(out, name + ".der"), "wb").write(der(c))
    open(os.path.join(out, "root.pem"), "wb").write(pem(root))
    open(os.path.join(out, "stranger.der"), "wb").write(der(stranger))
    open(os.path.join(out, "device_key.pem"), "wb").write(pem_key(device_key, serialization.PrivateFormat.PKCS8))
    open(os.path.join(out, "device_chain.pem"), "wb").write(pem(device))
    open(os.path.join(out, "expired_device_key.pem"), "wb").write(
        pem_key(expired_key, serialization.PrivateFormat.PKCS8))
    open(os.path.join(out, "expired_device.pem"), "wb").write(pem(expired))
    open(os.path.join(out, "stranger_key.pem"), "wb").write(pem_key(stranger_key, serialization.PrivateFormat.PKCS8))
    open(os.path.join(out, "stranger.pem"), "wb").write(pem(stranger))

    # Older hosts sign pairing certificates with SHA-1.
    sha1_root = cert(root_key, root_key, root_name, "Pairing Root", long_ago, far, ca=True, name=root_name,
                     digest=hashes.SHA1())
    sha1_host = cert(host_key, root_key, root_name, "Host", long_ago, far, digest=hashes.SHA1())
    sha1_device = cert(device_key, root_key, root_name, "Phone", long_ago, far, digest=hashes.SHA1())
    open(os.path.join(out, "sha1_device.pem"), "wb").write(pem(sha1_device))

    host_pkcs1 = pem_key(host_key, serialization.PrivateFormat.TraditionalOpenSSL)
    host_pkcs8 = pem_key(host_key, serialization.PrivateFormat.PKCS8)
    root_pkcs1 = pem_key(root_key, serialization.PrivateFormat.TraditionalOpenSSL)
    other_ec = pem_key(ec.generate_private_key(ec.SECP256R1()), serialization.PrivateFormat.TraditionalOpenSSL)

    def b64_lines(c, sep):
        import base64
        text = base64.b64encode(der(c)).decode()
        return sep.join(text[i:i + 50] for i in range(0, len(text), 50)).encode()

    def record(**over):
        r = {
            "DeviceCertificate": pem(device),
            "HostPrivateKey": host_pkcs1,
            "HostCertificate": pem(host),
            "RootPrivateKey": root_pkcs1,
            "RootCertificate": pem(root),
            "SystemBUID": "30E4A0B6-1F2C-4C3B-9D7E-SYSTEMBUIDXX",
            "HostID": "5C2A9A2E-HOSTIDVALUE-4F3E-8A1B",
            "EscrowBag": b"escrow-bag-bytes",
            "WiFiMACAddress": "a0:b1:c2:d3:e4:f5",
            "UDID": "00008110-000A1B2C3D4E5F60",
            "TimeStamp": NOW.replace(tzinfo=None),
        }
        for k, v in over.items():
            if v is None:
                r.pop(k, None)
            else:
                r[k] = v
        return r

    variants = {
        "pem": (record(), plistlib.FMT_XML),
        "binary": (record(), plistlib.FMT_BINARY),
        "der": (record(DeviceCertificate=der(device), HostCertificate=der(host), RootCertificate=der(root)),
                plistlib.FMT_XML),
        "base64_lines": (record(DeviceCertificate=b64_lines(device, "\r\n"), HostCertificate=b64_lines(host, "\n"),
                                RootCertificate=b64_lines(root, " ")), plistlib.FMT_XML),
        "sha1": (record(DeviceCertificate=pem(sha1_device), HostCertificate=pem(sha1_host),
                        RootCertificate=pem(sha1_root)), plistlib.FMT_XML),
        "no_wifi": (record(WiFiMACAddress=None), plistlib.FMT_XML),
        "no_optional": (record(EscrowBag=None, UDID=None), plistlib.FMT_XML),
        "host_id_as_data": (record(HostID=b"5C2A9A2E"), plistlib.FMT_XML),
        "begin_without_end": (record(RootCertificate=b"-----BEGIN CERTIFICATE-----\nMIIB\n"), plistlib.FMT_XML),
        "bad_pem_body": (record(HostCertificate=b"-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"),
                         plistlib.FMT_XML),
        "no_cert_section": (record(DeviceCertificate=b"-----BEGIN KEY-----\nQUJD\n-----END KEY-----\n"),
                            plistlib.FMT_XML),
        "key_after_cert": (record(HostPrivateKey=pem(host) + host_pkcs1), plistlib.FMT_XML),
        "pkcs8_then_ec": (record(HostPrivateKey=host_pkcs8 + other_ec), plistlib.FMT_XML),
        "no_key": (record(HostPrivateKey=pem(host)), plistlib.FMT_XML),
        "malformed_key": (record(HostPrivateKey=b"-----BEGIN RSA PRIVATE KEY-----\n@@@@\n-----END RSA PRIVATE KEY-----\n"),
                          plistlib.FMT_XML),
        "wrong_key": (record(HostPrivateKey=other_ec), plistlib.FMT_XML),
    }
    for name, (r, fmt) in variants.items():
        with open(os.path.join(out, "record_%s.plist" % name), "wb") as f:
            plistlib.dump(r, f, fmt=fmt, sort_keys=False)


if __name__ == "__main__":
    main()
