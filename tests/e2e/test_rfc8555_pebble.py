"""tolvex against an authority nobody here wrote: Debian's Pebble, reached directly with
--acme-directory, validating by tls-alpn-01 on tolvex's own listener (Pebble's tlsPort).

Obtain at the first handshake and serve; with nonce rejection on; with authorization reuse
off and on; with external account binding required; with a validation that fails.
"""

import os
import re
import ssl

import pytest
from cryptography import x509

from conftest import free_port, tls_connect

pytest.register_assert_rewrite("devca_fixture", "pebble_fixture", "rfc8555_client")  # before the imports below
from devca_fixture import HANDSHAKE_TIMEOUT  # noqa: E402
from rfc8555_client import b64url  # noqa: E402

pytest_plugins = ["pebble_fixture"]  # the pebble_issuing fixture

UTC = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def events(tolvex, pattern):
    return [m for m in tolvex.messages if re.search(pattern, m)]


def alpn_hello_refused(stack, name):
    """Whether an acme-tls/1-only hello for name (TLS 1.3 offered, as Pebble's) ends with
    the no_application_protocol alert."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    context.set_alpn_protocols(["acme-tls/1"])
    try:
        tls_connect(stack.port, name, context=context).close()
    except ssl.SSLError as failure:
        return "no application protocol" in str(failure)
    return False


def test_obtains_at_the_first_handshake_and_serves_it(pebble_issuing):
    stack = pebble_issuing("a.test", "b.test")
    leaf = stack.roundtrip("a.test")  # verified against Pebble's root, name checked
    sans = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert sans.get_values_for_type(x509.DNSName) == ["a.test"]
    stack.roundtrip("a.test")
    assert events(stack.tolvex, r"^tls-alpn-01 validation for a\.test answered$")
    obtained = events(stack.tolvex, r"^certificate for a\.test obtained from the authority")
    assert len(obtained) == 1 and re.search(r"expires " + UTC + r', issuer "CN=Pebble Intermediate', obtained[0])
    key, chain = stack.cached_chain("a.test")
    assert chain[0].serial_number == leaf.serial_number and len(chain) >= 2
    assert os.stat(stack.entry_path("a.test")).st_mode & 0o777 == 0o600
    # b.test has no validation in progress: an acme-tls/1 hello for it is refused
    assert alpn_hello_refused(stack, "b.test")
    assert alpn_hello_refused(stack, "a.test")  # its validation is over


def test_nonce_rejection_is_survived(pebble_issuing):
    # Pebble rejects this share of good nonces, drawn per request: one issuance makes about
    # ten signed requests, so some are rejected nearly always.
    stack = pebble_issuing("a.test", nonce_reject=30)
    stack.roundtrip("a.test", 3 * HANDSHAKE_TIMEOUT)
    assert len(events(stack.tolvex, r"^certificate for a\.test obtained from the authority")) == 1


@pytest.mark.parametrize("reuse", [0, 100])
def test_authorization_reuse(pebble_issuing, reuse):
    """A restarted process with the same account gets a new certificate, validating anew
    unless the authority reuses the valid authorization. Pebble 2.4 draws its reuse as
    rand.Intn(100) > percent, so at 0 it still reuses one time in a hundred (seen here as
    a run with no validation): with reuse off, two restarts, at least one of which must
    validate (both reused: one run in ten thousand); at 100 it always reuses."""
    stack = pebble_issuing("a.test", authz_reuse=reuse)
    stack.roundtrip("a.test")
    serials = {stack.cached_chain("a.test")[1][0].serial_number}
    answered = 0
    for _ in range(2 if reuse == 0 else 1):
        stack.tolvex.stop()
        os.unlink(stack.entry_path("a.test"))  # the account stays; the certificate is gone
        stack.start_tolvex()
        serial = stack.roundtrip("a.test").serial_number
        assert serial not in serials
        serials.add(serial)
        answered += len(events(stack.tolvex, r"^tls-alpn-01 validation for a\.test answered$"))
    if reuse == 0:
        assert answered >= 1, stack.tolvex.messages
    else:
        assert answered == 0, stack.tolvex.messages


def write_eab(path, key_id, mac_key, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "w") as f:
        f.write(f"{key_id}\n{mac_key}\n")
    return path


def test_external_account_binding_required(pebble_issuing, tmp_path):
    mac_key = b64url(b"an HMAC key of thirty-two bytes!")
    without = pebble_issuing("a.test", eab_keys={"kid-1": mac_key})
    failed, _, _ = without.handshake_fails("a.test")
    assert failed
    line = without.tolvex.wait_for_line(r"^certificate for a\.test not obtained: ")[0]
    assert "externalAccountRequired" in line or "external account" in line.lower(), line

    eab = write_eab(str(tmp_path / "eab"), "kid-1", mac_key)
    stack = pebble_issuing("a.test", eab_keys={"kid-1": mac_key}, args=["--acme-eab", eab])
    stack.roundtrip("a.test")
    assert events(stack.tolvex, r"^certificate for a\.test obtained from the authority")
    assert not [m for m in stack.tolvex.messages if mac_key in m]


def test_failed_validation_is_logged_and_fails_the_handshake(pebble_issuing):
    stack = pebble_issuing("a.test", tls_port=free_port())  # Pebble validates where nothing listens
    failed, elapsed, _ = stack.handshake_fails("a.test")
    assert failed and elapsed < HANDSHAKE_TIMEOUT
    line = stack.tolvex.wait_for_line(r"^certificate for a\.test not obtained: ")[0]
    assert re.search(r"connection|refused|unauthorized", line, re.I), line
    assert re.search(r"next attempt with the first handshake after " + UTC + "$", line), line
    assert "a.test" not in stack.cache_files()
