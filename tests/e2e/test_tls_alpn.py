"""tls-alpn-01 validations on the listeners, as the authority's validation client sees them.

The validation certificate stands in the cache directory, under the entry name tolvex
uses for it, as another tolvex process sharing the directory would have written it; the
ordinary certificate of the name stands there too. No certificate authority is asked.
"""

import datetime
import hashlib
import os
import socket
import ssl
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

from conftest import (LOOPBACK, TestCA, cert_pem, key_pem, make_cache_entry, new_key, read_until_close,
                      tls_connect, wait_until)

NAME = "alpn.test"
OTHER = "plain.test"
ACME_TLS = "acme-tls/1"
ACME_IDENTIFIER = x509.ObjectIdentifier("1.3.6.1.5.5.7.1.31")


def alpn_entry_name(name):
    return name + "+acme-tls-1"


def write_validation_entry(cache_dir, name, key_authorization=b"token.thumbprint"):
    """The validation certificate of name as RFC 8737 shapes it (self-signed, the name as
    its only subjectAltName, the critical acmeIdentifier extension holding the SHA-256
    digest of the key authorization), written to its cache entry. Returns the certificate."""
    key = new_key("ec")
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    digest = hashlib.sha256(key_authorization).digest()
    cert = (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .add_extension(x509.UnrecognizedExtension(ACME_IDENTIFIER, b"\x04\x20" + digest), critical=True)
            .sign(key, hashes.SHA256()))
    path = os.path.join(str(cache_dir), alpn_entry_name(name))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key_pem(key) + cert_pem(cert))
    return cert


def alpn_context(protocols):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if protocols:
        ctx.set_alpn_protocols(protocols)
    return ctx


def peer_der(tls):
    return tls.getpeercert(binary_form=True)


@pytest.fixture
def stack(served, upstream, tmp_path):
    """tolvex serving NAME and OTHER from seeded entries, routed to one echoing upstream."""
    cache = tmp_path / "cache"
    ca = TestCA()
    entries = {n: make_cache_entry(cache, n, ca=ca) for n in (NAME, OTHER)}
    up = upstream()
    proc, port = served(f"{NAME}={up.address}", f"{OTHER}={up.address}", cache_dir=cache)

    class Stack:
        pass

    s = Stack()
    s.cache, s.ca, s.entries, s.upstream, s.proc, s.port = cache, ca, entries, up, proc, port
    return s


def validation_handshake(port, name):
    """A validation client's handshake: acme-tls/1 only; then it reads to the end."""
    tls = tls_connect(port, name, context=alpn_context([ACME_TLS]))
    try:
        return tls.selected_alpn_protocol(), peer_der(tls), read_until_close(tls)[1]
    finally:
        tls.close()


def test_validation_gets_its_certificate_and_protocol_then_a_close_without_routing(stack):
    validation = write_validation_entry(stack.cache, NAME)
    for _ in range(3):
        selected, der, end = validation_handshake(stack.port, NAME)
        assert selected == ACME_TLS
        assert der == validation.public_bytes(serialization.Encoding.DER)
        assert end == "close_notify"
    ext = x509.load_der_x509_certificate(der).extensions.get_extension_for_oid(ACME_IDENTIFIER)
    assert ext.critical
    assert stack.upstream.connections == [], "a validation connection is never routed"
    # One line for the validation, none for its connections.
    stack.proc.wait_for_line("validation")
    assert stack.proc.messages[1:] == [f"tls-alpn-01 validation for {NAME} answered"]


@pytest.mark.parametrize("protocols", [None, ["h2", "http/1.1"], ["h2", ACME_TLS], [ACME_TLS + "x"]])
def test_other_hellos_for_the_name_are_served_and_routed_as_before(stack, protocols):
    write_validation_entry(stack.cache, NAME)
    tls = tls_connect(stack.port, NAME, context=alpn_context(protocols))
    try:
        assert tls.selected_alpn_protocol() is None, "no protocol is ever selected for them"
        assert peer_der(tls) == stack.entries[NAME].leaf.public_bytes(serialization.Encoding.DER)
        tls.sendall(b"ping")
        assert stack.upstream.wait_for_connection().wait_for_bytes(4) == b"ping"
        assert tls.recv(4) == b"ping"
    finally:
        tls.close()


@pytest.mark.parametrize("name", [OTHER, "unknown.test"])
def test_no_validation_in_progress_gets_no_application_protocol(stack, name):
    write_validation_entry(stack.cache, NAME)  # another name's validation does not count
    with pytest.raises(ssl.SSLError, match="no application protocol"):
        tls_connect(stack.port, name, context=alpn_context([ACME_TLS]))
    assert stack.upstream.connections == []


def test_validation_entry_is_followed_as_another_process_writes_and_removes_it(stack):
    with pytest.raises(ssl.SSLError, match="no application protocol"):
        tls_connect(stack.port, NAME, context=alpn_context([ACME_TLS]))
    first = write_validation_entry(stack.cache, NAME)
    assert validation_handshake(stack.port, NAME)[1] == first.public_bytes(serialization.Encoding.DER)
    second = write_validation_entry(stack.cache, NAME, b"other.token")
    assert validation_handshake(stack.port, NAME)[1] == second.public_bytes(serialization.Encoding.DER)
    os.remove(os.path.join(str(stack.cache), alpn_entry_name(NAME)))
    with pytest.raises(ssl.SSLError, match="no application protocol"):
        tls_connect(stack.port, NAME, context=alpn_context([ACME_TLS]))


def test_entry_name_asked_for_as_a_server_name_presents_nothing(stack):
    write_validation_entry(stack.cache, NAME)
    with pytest.raises(ssl.SSLError):
        tls_connect(stack.port, alpn_entry_name(NAME), context=alpn_context(None))


def test_openssl_s_client_validation(stack):
    validation = write_validation_entry(stack.cache, NAME)
    proc = subprocess.run(
        ["openssl", "s_client", "-connect", f"{LOOPBACK}:{stack.port}", "-servername", NAME,
         "-alpn", ACME_TLS, "-tls1_2"],
        input=b"", capture_output=True, timeout=10)
    out = proc.stdout.decode("utf-8", "replace")
    assert f"ALPN protocol: {ACME_TLS}" in out, out
    assert f"CN = {NAME}" in out
    assert cert_pem(validation).decode().strip().splitlines()[1] in out
