"""Session tickets and resumption as clients see them: raw hellos offering a ticket,
Python's ssl module and openssl s_client."""

import os
import shutil
import socket
import ssl
import subprocess

import pytest

import tlsraw as t
from conftest import strict_eof
from tls_fixtures import EC_NAME, RSA_NAME, endpoint  # noqa: F401  (fixture)

S = t.SUITES


@pytest.fixture(scope="module")
def tickets(endpoint):
    """One ticket per name from a full TLS 1.2 handshake: name -> (ticket, suite)."""
    out = {}
    for name in (EC_NAME, RSA_NAME):
        ticket, suite, lifetime = t.new_ticket(endpoint.port, name)
        assert lifetime == 0
        out[name] = (ticket, suite)
    return out


def test_tickets_have_the_expected_suites(tickets):
    assert tickets[EC_NAME][1] == S["ECDHE_ECDSA_AES128_GCM"]
    assert tickets[RSA_NAME][1] == S["ECDHE_RSA_AES128_GCM"]


def test_ticket_resumes_without_a_new_ticket(endpoint, tickets):
    ticket, suite = tickets[EC_NAME]
    r = t.resumption_exchange(endpoint.port, EC_NAME, ticket)
    assert r.resumed, f"alert {r.alert_name}, messages {[m for m, _ in r.messages]}"
    assert r.server_hello.suite == suite
    assert [m for m, _ in r.messages] == [t.SERVER_HELLO], "no NewSessionTicket on resumption"
    assert t.EXT_SESSION_TICKET not in r.server_hello.extension_types


def corrupt(ticket):
    return ticket[:-1] + bytes([ticket[-1] ^ 1])


@pytest.mark.parametrize("name,ticket_of,change,expected_suite", [
    # the connection's version differs from the ticket's
    (EC_NAME, EC_NAME, {"version": t.TLS11}, S["ECDHE_ECDSA_AES128_CBC"]),
    # the client no longer offers the ticket's suite
    (EC_NAME, EC_NAME, {"suites": [S["ECDHE_ECDSA_AES256_GCM"]]}, S["ECDHE_ECDSA_AES256_GCM"]),
    # the ticket's suite is offered but not usable now: no ECC
    (RSA_NAME, RSA_NAME, {"extensions": t.default_extensions(RSA_NAME, points=None)}, S["RSA_AES128_GCM"]),
    # an ECDSA session offered to a name with an RSA key
    (RSA_NAME, EC_NAME, {}, S["ECDHE_RSA_AES128_GCM"]),
    # a ticket this process cannot read
    (EC_NAME, "corrupt", {}, S["ECDHE_ECDSA_AES128_GCM"]),
    (EC_NAME, "foreign", {}, S["ECDHE_ECDSA_AES128_GCM"]),
])
def test_unusable_ticket_gives_a_full_handshake_and_a_new_ticket(endpoint, tickets, name, ticket_of, change,
                                                                 expected_suite):
    if ticket_of == "corrupt":
        ticket = corrupt(tickets[EC_NAME][0])
    elif ticket_of == "foreign":
        ticket = os.urandom(len(tickets[EC_NAME][0]))
    else:
        ticket = tickets[ticket_of][0]
    r = t.resumption_exchange(endpoint.port, name, ticket, **change)
    assert r.alert is None, f"alert {r.alert_name}"
    assert not r.resumed and r.done
    assert r.server_hello.suite == expected_suite
    assert r.server_hello.session_id == b""
    assert t.EXT_SESSION_TICKET in r.server_hello.extension_types, "a new ticket is announced"


def test_failing_certificate_callback_fails_resumption_too(endpoint, tickets):
    ticket, _ = tickets[EC_NAME]
    r = t.resumption_exchange(endpoint.port, EC_NAME, ticket, extensions=t.default_extensions(None))
    assert r.alert == (t.FATAL, 80)


# ---------------------------------------------------------------------------------------
# Ordinary clients

def python_context(version):
    ctx = strict_eof(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_ciphers("ALL:@SECLEVEL=0")
    ctx.minimum_version = version
    ctx.maximum_version = version
    return ctx


def python_handshake(port, name, ctx, session=None):
    raw = socket.create_connection((t.LOOPBACK, port), timeout=t.TIMEOUT)
    tls = ctx.wrap_socket(raw, server_hostname=name, session=session)
    tls.sendall(b"x")
    assert tls.recv(1) == b"x"          # the upstream echoes; session data has arrived
    return tls


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # Python frowns on TLS 1.0 and 1.1
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_2])
@pytest.mark.parametrize("name", [EC_NAME, RSA_NAME])
def test_python_client_resumes_with_its_ticket(endpoint, version, name):
    ctx = python_context(version)
    with python_handshake(endpoint.port, name, ctx) as first:
        session, negotiated = first.session, (first.version(), first.cipher()[0])
        assert not first.session_reused
        assert session.has_ticket and session.ticket_lifetime_hint == 0
    with python_handshake(endpoint.port, name, ctx, session) as second:
        assert second.session_reused
        assert (second.version(), second.cipher()[0]) == negotiated


def test_ticket_from_before_a_restart_gives_a_full_handshake(endpoint):
    ctx = python_context(ssl.TLSVersion.TLSv1_2)
    with python_handshake(endpoint.port, EC_NAME, ctx) as first:
        session = first.session
    endpoint.restart()
    with python_handshake(endpoint.port, EC_NAME, ctx, session) as second:
        assert not second.session_reused
        assert second.session.has_ticket


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl command")
def test_openssl_s_client_resumes_with_sess_out_and_sess_in(endpoint, tmp_path):
    sess = str(tmp_path / "session.pem")
    base = ["openssl", "s_client", "-connect", f"{t.LOOPBACK}:{endpoint.port}", "-servername", EC_NAME,
            "-tls1_2", "-msg"]

    def run(extra):
        return subprocess.run(base + extra, input=b"", capture_output=True, timeout=t.TIMEOUT).stdout.decode()

    first = run(["-sess_out", sess])
    assert "New, TLSv1.2" in first and "NewSessionTicket" in first
    second = run(["-sess_in", sess])
    assert "Reused, TLSv1.2" in second
    assert "NewSessionTicket" not in second


def s_client_ticket(port, name, version_flag, directory):
    """A ticket that openssl s_client got at the given version (-tls1_1 ...)."""
    sess = os.path.join(str(directory), "s.pem")
    subprocess.run(["openssl", "s_client", "-connect", f"{t.LOOPBACK}:{port}", "-servername", name,
                    version_flag, "-cipher", "ALL:@SECLEVEL=0", "-sess_out", sess],
                   input=b"", capture_output=True, timeout=t.TIMEOUT, check=True)
    text = subprocess.run(["openssl", "sess_id", "-in", sess, "-noout", "-text"], capture_output=True,
                          timeout=t.TIMEOUT, check=True).stdout.decode()
    dump = text.split("TLS session ticket:")[1].split("\n\n")[0]
    hexes = []
    for line in dump.strip().splitlines():
        hexes += line.split(" - ", 1)[1][:48].replace("-", " ").split()
    return bytes(int(h, 16) for h in hexes)


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl command")
def test_resumption_skips_the_downgrade_check(endpoint, tmp_path):
    ticket = s_client_ticket(endpoint.port, EC_NAME, "-tls1_1", tmp_path)
    suites = t.SERVER_ORDER + [t.FALLBACK_SCSV]
    resumed = t.resumption_exchange(endpoint.port, EC_NAME, ticket, version=t.TLS11, suites=suites)
    assert resumed.resumed, f"alert {resumed.alert_name}"
    assert resumed.server_hello.version == t.TLS11
    full = t.resumption_exchange(endpoint.port, EC_NAME, corrupt(ticket), version=t.TLS11, suites=suites)
    assert full.alert == (t.FATAL, 86), "a full handshake meets the downgrade check"
