#!/usr/bin/env python3
"""Makes the test certificates of the helper network tests (run again to renew them).

ca.pem       the test CA the tests trust through SSL_CERT_FILE
leaf.pem     127.0.0.1, ::1 and localhost, by the test CA      (key: leaf.key)

The certificates of the refusal table (expired, not yet valid, another name, self-signed, an
unknown authority) are made by helper_tls_test itself at each run.
"""
import datetime
import ipaddress
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

def ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime(2025, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=36500))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert

def leaf(ca_key, ca_cert, key, names, start, days):
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    return (x509.CertificateBuilder().subject_name(name("tesselgrove test")).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=days))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))

def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)

ca_key, ca_cert = ca("tesselgrove test CA")
key = ec.generate_private_key(ec.SECP256R1())
local = ["127.0.0.1", "::1", "localhost"]
start = datetime.datetime(2025, 1, 1)
open("ca.pem", "wb").write(pem(ca_cert))
open("leaf.key", "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
open("leaf.pem", "wb").write(pem(leaf(ca_key, ca_cert, key, local, start, 36500)))
