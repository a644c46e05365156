"""TLS 1.3 (--tls-min 1.2 --tls-max 1.3) as clients of OpenSSL see it: Python's ssl module,
openssl s_client (key shares and HelloRetryRequest, suites, signature schemes, tickets,
early data, KeyUpdate) and raw hellos; the relay's half-close; the counters."""

import os
import re
import socket
import ssl
import subprocess

import pytest
from cryptography.hazmat.primitives.serialization import Encoding

import tlsraw as t
from conftest import LOOPBACK, TestCA, Tolvex, Upstream, cert_pem, free_port, make_cache_entry, strict_eof, wait_until
from test_metrics import get, parse_metrics
from tls13_fixtures import (AES128_GCM, EXT_EARLY_DATA, EXT_PRE_SHARED_KEY, FFDHE2048, MemoryTlsClient, SClient,
                            Tls13Answer, ext_key_share, ext_psk_modes, s_client_handshake, tls13_extensions, tls13_hello,
                            x25519_share)

EC_NAME, RSA_NAME = "ec.tls13.test", "rsa.tls13.test"
UNROUTED = "unrouted.tls13.test"   # a cached certificate, no upstream: "no hostname match"
TLS13_OPTIONS = ("--tls-min", "1.2", "--tls-max", "1.3")


class Endpoint13:
    """tolvex with TLS 1.2 and 1.3, an EC and an RSA name routed to one echo upstream."""

    def __init__(self, binary, directory):
        self.ca = TestCA()
        cache = directory / "cache"
        self.ec_entry = make_cache_entry(cache, EC_NAME, "ec", ca=self.ca)
        self.rsa_entry = make_cache_entry(cache, RSA_NAME, "rsa", ca=self.ca)
        make_cache_entry(cache, UNROUTED, "ec", ca=self.ca)
        self.ca_file = directory / "ca.pem"
        self.ca_file.write_bytes(self.ca.root_pem)
        self.upstream = Upstream(echo=True)
        self.port = free_port()
        self.process = Tolvex(binary, ["--bind", f"{LOOPBACK}:{self.port}", "--cache-dir", cache, *TLS13_OPTIONS,
                                       f"{EC_NAME}={self.upstream.address}", f"{RSA_NAME}={self.upstream.address}"],
                              cwd=str(directory))
        self.process.wait_listening(self.port)

    def context(self, minimum=ssl.TLSVersion.TLSv1_3, maximum=ssl.TLSVersion.TLSv1_3):
        ctx = strict_eof(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
        ctx.minimum_version, ctx.maximum_version = minimum, maximum
        ctx.load_verify_locations(cadata=self.ca.root_pem.decode())
        return ctx

    def connect(self, name, context=None):
        raw = socket.create_connection((LOOPBACK, self.port), timeout=10)
        try:
            return (context or self.context()).wrap_socket(raw, server_hostname=name, suppress_ragged_eofs=False)
        except BaseException:
            raw.close()
            raise

    def s_client(self, name, *args):
        return s_client_handshake(self.port, "-servername", name, "-CAfile", str(self.ca_file), *args)

    def stop(self):
        self.process.stop()
        self.upstream.close()


@pytest.fixture(scope="module")
def ep(tolvex_binary, tmp_path_factory):
    endpoint = Endpoint13(tolvex_binary, tmp_path_factory.mktemp("tls13"))
    yield endpoint
    try:
        assert endpoint.process.running(), "tolvex ended:\n" + "".join(endpoint.process.lines)
    finally:
        endpoint.stop()


def field(out, pattern):
    m = re.search(pattern, out, re.M)
    return m.group(1) if m else None


def echo(tls, data):
    tls.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = tls.recv(65536)
        assert chunk, "stream ended"
        got += chunk
    return got


# ---------------------------------------------------------------------------------------
# Handshakes and the relay through Python's ssl

@pytest.mark.parametrize("name,entry", [(EC_NAME, "ec_entry"), (RSA_NAME, "rsa_entry")])
def test_python_client_gets_tls13_the_name_chain_and_the_relay(ep, name, entry):
    with ep.connect(name) as tls:
        assert tls.version() == "TLSv1.3"
        assert tls.cipher()[0] == "TLS_AES_128_GCM_SHA256"
        leaf = tls.getpeercert(binary_form=True)
        assert leaf == getattr(ep, entry).leaf.public_bytes(Encoding.DER)
        assert echo(tls, b"over tls 1.3 " * 1000) == b"over tls 1.3 " * 1000


@pytest.mark.parametrize("name,outcome", [
    (EC_NAME.upper(), "served"),              # one letter-case rule for the lookup and the route
    ("other.tls13.test", "internal error"),   # not a served name: the host policy refuses it
    (None, "internal error"),                 # no server name at all
    (UNROUTED, "no hostname match"),          # a cached certificate, but no route
])
def test_certificate_choice_under_tls13(ep, name, outcome):
    args = ["-servername", name] if name else ["-noservername"]
    out = s_client_handshake(ep.port, *args, "-tls1_3", "-CAfile", str(ep.ca_file))
    if outcome == "internal error":
        assert "alert internal error" in out and "Cipher is (NONE)" in out, out
        return
    assert "New, TLSv1.3" in out, out
    if outcome == "served":
        assert f"subject=CN = {EC_NAME}" in out and "Verify return code: 0 (ok)" in out
    else:
        ep.process.wait_for_line("no hostname match")


def test_tls12_clients_keep_the_tls12_groups_and_signatures_and_aead_suites(ep):
    with ep.connect(EC_NAME, ep.context(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)) as tls:
        assert (tls.version(), tls.cipher()[0]) == ("TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256")
        assert echo(tls, b"twelve") == b"twelve"
    # Only ECDHE with AES-GCM: CBC and RSA key exchange get no handshake.
    for name, suites, chosen in ((EC_NAME, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384",
                                  "ECDHE-ECDSA-AES256-GCM-SHA384"),
                                 (EC_NAME, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", None),
                                 (RSA_NAME, "AES128-GCM-SHA256:AES128-SHA:ECDHE-RSA-AES128-SHA", None)):
        out = ep.s_client(name, "-tls1_2", "-cipher", suites)
        assert (f"Cipher is {chosen}" in out) if chosen else ("alert handshake failure" in out), out
    out = ep.s_client(RSA_NAME, "-tls1_2", "-groups", "X25519:P-521")
    # X25519 stays out of TLS 1.2 connections; P-521 stays in.
    assert field(out, r"Server Temp Key: (.*)") == "ECDH, secp521r1, 521 bits"
    assert "Cipher is ECDHE-RSA-AES128-GCM-SHA256" in out
    # The server random carries RFC 8446's downgrade signal for TLS 1.2.
    hello = t.hello_exchange(ep.port, t.client_hello(EC_NAME)).server_hello
    assert hello.version == t.TLS12 and hello.random[-8:] == b"DOWNGRD\x01"


def test_versions_below_the_floor_get_protocol_version(ep):
    out = ep.s_client(EC_NAME, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
    assert "alert protocol version" in out
    r = t.hello_exchange(ep.port, t.client_hello(EC_NAME, version=t.TLS11))
    assert r.alert == (t.FATAL, 70) and r.eof


# ---------------------------------------------------------------------------------------
# Key shares, HelloRetryRequest, suites, signature schemes (openssl s_client)

@pytest.mark.parametrize("groups,retry,temp_key", [
    ("X25519:P-256", False, "X25519, 253 bits"),
    ("P-256:X25519", False, "ECDH, prime256v1, 256 bits"),     # the client's first share is taken
    ("P-384", False, "ECDH, secp384r1, 384 bits"),
    ("ffdhe2048:X25519", True, "X25519, 253 bits"),
    ("P-521:X25519", True, "X25519, 253 bits"),
    ("P-521:P-384:P-256", True, "ECDH, prime256v1, 256 bits"),  # our order among the client's
])
def test_key_share_and_hello_retry(ep, groups, retry, temp_key):
    out = ep.s_client(EC_NAME, "-tls1_3", "-groups", groups, "-msg")
    assert "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256" in out, out
    assert field(out, r"Server Temp Key: (.*)") == temp_key
    assert len(re.findall(r">>> .*ClientHello", out)) == (2 if retry else 1)
    assert "Verify return code: 0 (ok)" in out


def test_no_common_group_is_a_handshake_failure(ep):
    out = ep.s_client(EC_NAME, "-tls1_3", "-groups", "P-521:ffdhe2048")
    assert "alert handshake failure" in out and "Cipher is (NONE)" in out


@pytest.mark.parametrize("offered,chosen", [
    ("TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"),
    ("TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"),    # server order
    ("TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"),  # ChaCha first wins
    ("TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"),
])
def test_suite_order(ep, offered, chosen):
    out = ep.s_client(EC_NAME, "-tls1_3", "-ciphersuites", offered)
    assert f"New, TLSv1.3, Cipher is {chosen}" in out


@pytest.mark.parametrize("name,sigalgs,signature", [
    (EC_NAME, None, "ECDSA"),
    (RSA_NAME, None, "RSA-PSS"),
    (RSA_NAME, "rsa_pss_rsae_sha384:rsa_pkcs1_sha256", "RSA-PSS"),
    (EC_NAME, "ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256", None),   # nothing a P-256 key can make
    (RSA_NAME, "rsa_pkcs1_sha256:ecdsa_secp256r1_sha256", None),     # PKCS#1 is not for TLS 1.3
])
def test_signature_scheme(ep, name, sigalgs, signature):
    out = ep.s_client(name, "-tls1_3", *(["-sigalgs", sigalgs] if sigalgs else []))
    if signature is None:
        assert "alert handshake failure" in out and "Cipher is (NONE)" in out
        return
    assert field(out, r"Peer signature type: (.*)") == signature
    assert field(out, r"Peer signing digest: (.*)") == ("SHA384" if sigalgs and "sha384" in sigalgs else "SHA256")
    # The whole chain as stored: leaf then the test root's issuing certificate, if any.
    assert f"subject=CN = {name}" in out


def test_validation_over_tls13_gets_its_certificate_and_no_ticket(served, tmp_path, upstream):
    from test_tls_alpn import ACME_TLS, write_validation_entry
    cache = tmp_path / "cache"
    make_cache_entry(cache, EC_NAME, ca=TestCA())
    validation = write_validation_entry(cache, EC_NAME)
    up = upstream()
    _, port = served(*TLS13_OPTIONS, f"{EC_NAME}={up.address}", cache_dir=cache)
    c = SClient(port, "-servername", EC_NAME, "-alpn", ACME_TLS, "-tls1_3", "-msg")
    try:
        c.wait_for("Verify return code")
        c.wait_for("close_notify")   # the server ends a validation after its handshake
    finally:
        out = c.finish()
    assert "New, TLSv1.3" in out and f"ALPN protocol: {ACME_TLS}" in out, out
    assert cert_pem(validation).decode().strip().splitlines()[1] in out
    assert "NewSessionTicket" not in out
    assert up.connections == []


# ---------------------------------------------------------------------------------------
# Tickets, resumption and early data

@pytest.fixture(scope="module")
def session_file(ep, tmp_path_factory):
    path = tmp_path_factory.mktemp("sessions") / "ec.pem"
    out = ep.s_client(EC_NAME, "-tls1_3", "-sess_out", str(path))
    assert out.count("Post-Handshake New Session Ticket arrived") == 1, "one ticket per full handshake"
    assert field(out, r"TLS session ticket lifetime hint: (\d+)") == "604800"
    assert field(out, r"Max Early Data: (\d+)") == "0"
    return path


@pytest.mark.parametrize("name,resumed", [(EC_NAME, True), (EC_NAME.upper(), True), (RSA_NAME, False)])
def test_ticket_resumes_only_for_its_name(ep, session_file, name, resumed):
    out = ep.s_client(name, "-tls1_3", "-sess_in", str(session_file))
    assert ("Reused, TLSv1.3" in out) == resumed, out
    if not resumed:
        # A full handshake with the certificate of the name asked for.
        assert "New, TLSv1.3" in out and field(out, r"Peer signature type: (.*)") == "RSA-PSS"
        assert f"subject=CN = {RSA_NAME}" in out


def test_early_data_is_not_offered_and_not_sent(ep, session_file, tmp_path):
    early = tmp_path / "early.txt"
    early.write_bytes(b"GET / HTTP/1.0\r\n\r\n")
    out = ep.s_client(EC_NAME, "-tls1_3", "-sess_in", str(session_file), "-early_data", str(early))
    assert "Reused, TLSv1.3" in out
    assert "Early data was not sent" in out


def ticket_of(session_file):
    """The ticket bytes of an s_client session file."""
    text = subprocess.run(["openssl", "sess_id", "-in", str(session_file), "-noout", "-text"], capture_output=True,
                          text=True, timeout=10, check=True).stdout
    dump = text[text.index("TLS session ticket:"):]
    return bytes.fromhex("".join("".join(re.findall(r"[0-9a-f]{2}", m.group(1)))
                                 for m in re.finditer(r"^\s*[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){1,16})", dump, re.M)))


def test_a_binder_that_does_not_verify_ends_the_handshake(ep, session_file):
    ticket = ticket_of(session_file)
    assert len(ticket) > 32
    psk = t.extension(EXT_PRE_SHARED_KEY, t.vec16(t.vec16(ticket) + b"\x00\x00\x00\x00")
                      + t.vec16(t.vec8(b"\x00" * 32)))
    with t.Connection(ep.port) as conn:
        conn.send(tls13_hello(EC_NAME, extensions=tls13_extensions(EC_NAME) + [psk]))
        answer = Tls13Answer(conn)
        # RFC 8446 names decrypt_error; OpenSSL 3.0 sends illegal_parameter for it.
        assert answer.alert in ((t.FATAL, 51), (t.FATAL, 47)), answer.alert_name
        assert conn.read_to_end()
    with ep.connect(EC_NAME) as tls:
        assert echo(tls, b"still here") == b"still here"


def test_python_client_resumes_with_its_ticket(ep):
    ctx = ep.context()
    with ep.connect(EC_NAME, ctx) as first:
        assert echo(first, b"x") == b"x"   # the ticket comes after the handshake
        session = first.session
    assert session is not None and session.has_ticket
    raw = socket.create_connection((LOOPBACK, ep.port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname=EC_NAME, session=session) as again:
        assert again.session_reused and again.version() == "TLSv1.3"
        assert echo(again, b"resumed") == b"resumed"


# ---------------------------------------------------------------------------------------
# After the handshake: KeyUpdate, half-close

def test_key_updates_both_ways_keep_the_stream(ep):
    c = SClient(ep.port, "-servername", EC_NAME, "-tls1_3", "-msg")
    try:
        c.wait_for("Verify return code")
        c.send("before")
        c.wait_for("\nbefore\n")
        c.send("K")   # a KeyUpdate asking for the server's
        c.wait_for("KEYUPDATE")
        c.send("between")
        c.wait_for("\nbetween\n")
        for n in range(50):
            c.send("k")   # updates of the client's keys only
            c.wait_for("KEYUPDATE", count=n + 2)
        c.send("after")
        c.wait_for("\nafter\n")
    finally:
        out = c.finish()
    assert out.count(">>> TLS 1.3, Handshake [length 0005], KeyUpdate") == 51
    assert out.count("<<< TLS 1.3, Handshake [length 0005], KeyUpdate") == 1
    assert re.findall(r"Alert \[length 0002\], (.*)", out) == ["warning close_notify"], out


def tls13_client_context(ca):
    ctx = strict_eof(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
    ctx.load_verify_locations(cadata=ca.root_pem.decode())
    return ctx


def test_close_notify_is_a_half_close(served, tmp_path, upstream):
    ca = TestCA()
    make_cache_entry(tmp_path / "cache", EC_NAME, ca=ca)
    up = upstream(echo=False)
    _, port = served(*TLS13_OPTIONS, f"{EC_NAME}={up.address}")
    client = MemoryTlsClient(port, EC_NAME, tls13_client_context(ca))
    try:
        assert client.version == "TLSv1.3"
        client.send(b"request")
        conn = up.wait_for_connection()
        assert conn.wait_for_bytes(7) == b"request"
        client.close_notify()
        assert conn.wait_for_end() == "eof"   # the client's close_notify arrives as a FIN ...
        conn.send(b"answer after the client's end " * 2000)   # ... and bytes still flow back
        conn.shutdown_write()  # the upstream's FIN becomes close_notify
        assert client.read_end() == b"answer after the client's end " * 2000
    finally:
        client.close()


# ---------------------------------------------------------------------------------------
# Raw hellos: the second hello of a retry, and bad input

def test_second_hello_naming_another_server_is_refused(ep):
    with t.Connection(ep.port) as conn:
        conn.send(tls13_hello(EC_NAME, shares=[(FFDHE2048, b"\x01" * 256)]))
        first = Tls13Answer(conn)
        assert first.retry, "a HelloRetryRequest"
        conn.send(tls13_hello(RSA_NAME))
        second = Tls13Answer(conn)
        assert second.alert == (t.FATAL, 47), second.alert_name
        assert conn.read_to_end()


def test_second_hello_of_the_same_name_completes(ep):
    with t.Connection(ep.port) as conn:
        conn.send(tls13_hello(EC_NAME, shares=[(FFDHE2048, b"\x01" * 256)]))
        assert Tls13Answer(conn).retry
        conn.send(tls13_hello(EC_NAME))
        answer = Tls13Answer(conn)
        assert answer.server_hello and not answer.retry
        assert answer.server_hello.suite == AES128_GCM


@pytest.mark.parametrize("case,extensions,expected", [
    ("key_share length", lambda: tls13_extensions(EC_NAME)[:-2] + [
        t.extension(51, b"\x00\x24\x00\x1d\x00\x20" + b"\x01" * 16)], "alert"),
    ("key_share not in groups", lambda: tls13_extensions(EC_NAME, groups=(t.P256,)), "alert"),
    ("duplicate extension", lambda: tls13_extensions(EC_NAME) + [ext_psk_modes()], "alert"),
    ("supported_versions unreadable", lambda: [t.ext_server_name(EC_NAME), t.ext_groups((t.X25519,)),
                                               t.ext_sigalgs((t.ECDSA_SHA256,)),
                                               t.extension(t.EXT_SUPPORTED_VERSIONS, b"\x03\x03\x04"),
                                               ext_key_share([x25519_share()])], "alert"),
    ("no key_share", lambda: [e for e in tls13_extensions(EC_NAME) if e[:2] != b"\x00\x33"], "alert"),
    ("empty key_share", lambda: tls13_extensions(EC_NAME, shares=[]), "retry"),
    ("psk_ke only, bogus ticket", lambda: tls13_extensions(EC_NAME)[:-1] + [
        ext_psk_modes((0,)), t.extension(EXT_PRE_SHARED_KEY,
                                         t.vec16(t.vec16(b"\x55" * 100) + b"\x00\x00\x00\x00")
                                         + t.vec16(t.vec8(b"\x00" * 32)))], "full"),
    ("binder that does not verify", lambda: tls13_extensions(EC_NAME) + [
        t.extension(EXT_PRE_SHARED_KEY, t.vec16(t.vec16(b"\x55" * 100) + b"\x00\x00\x00\x00")
                    + t.vec16(t.vec8(b"\x00" * 32)))], "full"),
    ("early data with no ticket", lambda: tls13_extensions(EC_NAME) + [t.extension(EXT_EARLY_DATA)], "full"),
])
def test_bad_tls13_hellos_end_one_connection(ep, case, extensions, expected):
    with t.Connection(ep.port) as conn:
        conn.send(tls13_hello(EC_NAME, extensions=extensions()))
        answer = Tls13Answer(conn)
        if expected == "alert":
            assert answer.alert is not None and answer.alert[0] == t.FATAL, case
            assert conn.read_to_end()
        else:
            assert answer.server_hello is not None, f"{case}: {answer.alert_name}"
            assert answer.retry == (expected == "retry")
            assert EXT_PRE_SHARED_KEY not in answer.server_hello.extension_types
    with ep.connect(EC_NAME) as tls:   # and nothing else is affected
        assert echo(tls, b"still here") == b"still here"


def test_early_data_sent_anyway_ends_that_connection(ep):
    # A hello announcing early data under a ticket the server cannot read, then a record
    # of it: the server answers with a full handshake and, as OpenSSL 3.0 does when it
    # allows no early data at all, ends the connection at the record.
    with t.Connection(ep.port) as conn:
        psk = t.extension(EXT_PRE_SHARED_KEY, t.vec16(t.vec16(b"\x55" * 100) + b"\x00\x00\x00\x00")
                          + t.vec16(t.vec8(b"\x00" * 32)))
        conn.send(tls13_hello(EC_NAME, extensions=tls13_extensions(EC_NAME) + [t.extension(EXT_EARLY_DATA), psk])
                  + t.record(t.APPLICATION_DATA, t.TLS12, os.urandom(64)))
        answer = Tls13Answer(conn)
        assert answer.server_hello is not None and EXT_PRE_SHARED_KEY not in answer.server_hello.extension_types
        assert conn.read_to_end()
    with ep.connect(EC_NAME) as tls:
        assert echo(tls, b"still here") == b"still here"


def test_a_bad_record_from_the_client_ends_both_sides(ep):
    index = len(ep.upstream.connections)
    client = MemoryTlsClient(ep.port, EC_NAME, ep.context())
    try:
        client.send(b"x")
        assert client.recv_exactly(1) == b"x"
        conn = ep.upstream.wait_for_connection(index)
        # A record that does not decrypt: bad_record_mac, and the upstream is let go at
        # once (not after the half-close limit).
        client.sock.sendall(t.record(t.APPLICATION_DATA, t.TLS12, os.urandom(40)))
        assert conn.wait_for_end() in ("eof", "reset")
        with pytest.raises(ssl.SSLError, match="BAD_RECORD_MAC|bad record mac"):
            client.read_end()
    finally:
        client.close()


def test_a_reset_upstream_ends_the_client_without_close_notify(served, tmp_path, upstream):
    ca = TestCA()
    make_cache_entry(tmp_path / "cache", EC_NAME, ca=ca)
    up = upstream(handler=lambda conn: (conn.send(b"partial answer"), conn.wait_for_bytes(4), conn.reset()),
                  echo=False)
    _, port = served(*TLS13_OPTIONS, f"{EC_NAME}={up.address}")
    client = MemoryTlsClient(port, EC_NAME, tls13_client_context(ca))
    try:
        assert client.recv_exactly(14) == b"partial answer"
        client.send(b"more")
        # The TCP end comes without close_notify: the stream is known to be cut short.
        with pytest.raises(ssl.SSLError, match="UNEXPECTED_EOF"):
            client.read_end()
    finally:
        client.close()


def test_records_after_close_notify_are_not_relayed(ep):
    index = len(ep.upstream.connections)
    client = MemoryTlsClient(ep.port, EC_NAME, ep.context())
    try:
        client.send(b"x")
        assert client.recv_exactly(1) == b"x"
        conn = ep.upstream.wait_for_connection(index)
        client.close_notify()
        client.sock.sendall(t.record(t.APPLICATION_DATA, t.TLS12, os.urandom(40)))
        assert conn.wait_for_end() == "eof"
        conn.send(b"late")
        conn.close()
        assert client.read_end() == b"late"
    finally:
        client.close()
    assert conn.data == b"x"


# ---------------------------------------------------------------------------------------
# Counting: one handshake per connection, HelloRetryRequest included

def test_counters_by_version_and_suite(served, tmp_path, upstream):
    ca = TestCA()
    cache = tmp_path / "cache"
    make_cache_entry(cache, EC_NAME, ca=ca)
    make_cache_entry(cache, UNROUTED, ca=ca)
    up = upstream()
    metrics_port = free_port()
    proc, port = served("--metrics", f"{LOOPBACK}:{metrics_port}", *TLS13_OPTIONS, f"{EC_NAME}={up.address}")
    sess = tmp_path / "s.pem"
    common = ["-servername", EC_NAME]
    s_client_handshake(port, *common, "-tls1_3", "-groups", "ffdhe2048:X25519", "-sess_out", str(sess))
    s_client_handshake(port, *common, "-tls1_3", "-sess_in", str(sess))
    s_client_handshake(port, *common, "-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256")
    s_client_handshake(port, *common, "-tls1_2")
    # A retried hello for a name with a certificate but no route: one log line.
    out = s_client_handshake(port, "-servername", UNROUTED, "-tls1_3", "-groups", "P-521:X25519", "-msg")
    assert len(re.findall(r">>> .*ClientHello", out)) == 2
    proc.wait_for_line("no hostname match")

    def counts():
        samples = parse_metrics(get(metrics_port, "/metrics")[2])
        return {(dict(k)["version"], dict(k)["suite"], dict(k)["kind"]): v
                for (name, k), v in samples.items() if name == "tolvex_tls_handshakes_total"}
    wait_until(lambda: sum(counts().values()) == 5, what="five handshakes counted")
    assert {k: v for k, v in counts().items() if v} == {
        ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "full"): 2,
        ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "resumed"): 1,
        ("TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", "full"): 1,
        ("TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "full"): 1,
    }
    samples = parse_metrics(get(metrics_port, "/metrics")[2])
    assert samples[("tolvex_handshakes_total", frozenset({("kind", "full")}))] == 4
    assert samples[("tolvex_handshakes_total", frozenset({("kind", "resumed")}))] == 1
    assert len([m for m in proc.connection_messages if m.endswith("no hostname match")]) == 1
    page = get(metrics_port, "/")[2]
    assert "<td>TLSv1.3</td><td>TLS_AES_128_GCM_SHA256</td><td>2</td><td>1</td>" in page
    assert "<td>TLSv1.2</td><td>TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256</td><td>1</td><td>0</td>" in page


# ---------------------------------------------------------------------------------------
# The default profile and the bounds

@pytest.mark.parametrize("options,client,expected", [
    ((), "-tls1_3", "alert handshake failure"),          # TLS 1.3 only when turned on: no suite in common
    ((), "-tls1_2", "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"),
    (("--tls-min", "1.2"), "-tls1_1", "alert protocol version"),
    (("--tls-max", "1.3"), "-tls1_1", "Cipher is ECDHE-ECDSA-AES128-SHA"),
    (("--tls-min", "1.3", "--tls-max", "1.3"), "-tls1_2", "alert protocol version"),
    (("--tls-min", "1.3", "--tls-max", "1.3"), "-tls1_3", "Cipher is TLS_AES_128_GCM_SHA256"),
])
def test_version_bounds(served, tmp_path, upstream, options, client, expected):
    make_cache_entry(tmp_path / "cache", EC_NAME, ca=TestCA())
    _, port = served(*options, f"{EC_NAME}={upstream().address}")
    out = s_client_handshake(port, "-servername", EC_NAME, client, "-cipher", "DEFAULT:@SECLEVEL=0")
    assert expected in out, out
