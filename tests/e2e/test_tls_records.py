"""The TLS endpoint's record layer and the end of its handshakes, driven by the raw
TLS 1.2 client of tlsraw: the alerts of the failure table, ignored warnings, the
ticket message and renegotiation attempts."""

import select
import socket
import struct
import threading
import time

import pytest

import tlsraw as t
from tls_fixtures import EC_NAME, RSA_NAME, endpoint  # noqa: F401  (fixture)


def session(endpoint, name=EC_NAME, ticket=False):
    conn = t.Connection(endpoint.port)
    exts = t.default_extensions(name) + ([t.ext_session_ticket()] if ticket else [])
    return conn, t.Tls12Session(conn, name, extensions=exts)


def expect_fatal(s, name, endpoint=None):
    """The alert, then the end of the connection. After a completed handshake (endpoint
    given) the fatal error ends the relay at once: the upstream sees a reset, although
    its side stays open."""
    alert = s.read_alert()
    assert alert is not None, "connection ended without an alert"
    assert (t.ALERTS.get(alert[1], alert[1]), alert[0]) == (name, t.FATAL)
    if endpoint is not None:
        assert endpoint.upstream.connections[-1].wait_for_end() == "reset"
    assert s.conn.read_to_end(), "connection still open after a fatal alert"


def echo(s, data):
    """Sends application data and reads the upstream's echo of it."""
    s.send(t.APPLICATION_DATA, data)
    got = b""
    while len(got) < len(data):
        rec = s.read()
        assert rec is not None, "connection ended before the echo"
        assert rec[0] == t.APPLICATION_DATA, f"record type {rec[0]}: {rec[1]!r}"
        got += rec[1]
    return got


@pytest.mark.parametrize("name,ticket", [(EC_NAME, True), (RSA_NAME, True), (EC_NAME, False)])
def test_full_handshake_and_the_ticket_message(endpoint, name, ticket):
    conn, s = session(endpoint, name, ticket)
    with conn:
        after = s.complete()
        types = [m for m, _ in after]
        if ticket:
            assert types == [t.NEW_SESSION_TICKET, t.FINISHED]
            body = after[0][1]
            lifetime, length = struct.unpack("!IH", body[:6])
            assert lifetime == 0, "the ticket's lifetime hint"
            assert length == len(body) - 6 and length > 0
        else:
            assert types == [t.FINISHED]
        assert echo(s, b"ping over raw TLS") == b"ping over raw TLS"


@pytest.mark.parametrize("break_it", ["finished", "point", "length"])
def test_bad_client_flight_gets_handshake_failure(endpoint, break_it):
    conn, s = session(endpoint)
    with conn:
        if break_it == "finished":
            s.send_key_exchange()
            s.send_change_cipher_spec()
            s.send(t.HANDSHAKE, s.finished_message(correct=False))
        elif break_it == "point":
            s.send_key_exchange(point=b"\x04" + b"\x00" * 64)   # not on the curve
        else:
            conn.send(t.record(t.HANDSHAKE, t.TLS12, t.handshake_message(t.CLIENT_KEY_EXCHANGE, b"\x41\x04")))
        expect_fatal(s, "handshake_failure")


def completed(endpoint):
    """A raw session past its handshake, relayed to the upstream (connection known)."""
    conn, s = session(endpoint)
    s.complete()
    assert echo(s, b"hi") == b"hi"
    return conn, s


def test_broken_mac_gets_bad_record_mac(endpoint):
    conn, s = completed(endpoint)
    with conn:
        rec = bytearray(s.protect(t.APPLICATION_DATA, b"some data"))
        rec[-1] ^= 0x01
        conn.send(bytes(rec))
        expect_fatal(s, "bad_record_mac", endpoint)


@pytest.mark.parametrize("version", [t.TLS10, t.TLS11, 0x0304])
def test_record_version_differing_from_the_connections_gets_protocol_version(endpoint, version):
    conn, s = completed(endpoint)
    with conn:
        s.send(t.APPLICATION_DATA, b"wrong version", version=version)
        expect_fatal(s, "protocol_version", endpoint)


@pytest.mark.parametrize("how", ["plaintext", "length"])
def test_oversized_records_get_record_overflow(endpoint, how):
    conn, s = completed(endpoint)
    with conn:
        if how == "plaintext":
            s.send(t.APPLICATION_DATA, b"x" * 16385)      # too long once decrypted
        else:
            conn.send(b"\x17\x03\x03" + struct.pack("!H", 18433) + b"\x00" * 18433)
        expect_fatal(s, "record_overflow", endpoint)


def test_largest_record_passes(endpoint):
    conn, s = completed(endpoint)
    with conn:
        data = bytes(range(256)) * 64                    # 16384 bytes
        assert echo(s, data) == data


def test_warning_alerts_are_ignored(endpoint):
    conn, s = completed(endpoint)
    with conn:
        s.send(t.ALERT, bytes([t.WARNING, 90]))           # user_canceled
        s.send(t.ALERT, bytes([t.WARNING, 112]))          # unrecognized_name
        assert echo(s, b"still here") == b"still here"


def test_fatal_alert_from_the_client_ends_both_directions_at_once(endpoint):
    conn, s = completed(endpoint)
    with conn:
        upstream = endpoint.upstream.connections[-1]
        s.send(t.ALERT, bytes([t.FATAL, 40]))
        # The upstream stays open and silent: the alert alone ends its connection.
        assert upstream.wait_for_end() == "reset"
        assert conn.read_to_end()


def test_renegotiation_gets_no_renegotiation_warning_and_stops_both_directions(endpoint):
    conn, s = completed(endpoint)
    with conn:
        upstream = endpoint.upstream.connections[-1]
        received = len(upstream.data)
        s.send(t.HANDSHAKE, t.handshake_message(t.CLIENT_HELLO, t.client_hello_body(
            extensions=t.default_extensions(EC_NAME))))
        alert = s.read_alert()
        assert alert == (t.WARNING, 100), f"alert {alert}"
        # Nothing passes any more in either direction: the relay has ended with a reset
        # to the upstream, and the client's connection ends without application data.
        s.send(t.APPLICATION_DATA, b"after")
        assert upstream.wait_for_end() == "reset"
        assert len(upstream.data) == received
        conn.sock.settimeout(2)
        try:
            rec = s.read()
        except AssertionError:
            rec = None
        assert rec is None or rec[0] != t.APPLICATION_DATA


def test_handshake_not_completed_in_60_seconds_is_closed(endpoint):
    hello = t.client_hello(EC_NAME)
    silent = socket.create_connection((t.LOOPBACK, endpoint.port), timeout=t.TIMEOUT)
    partial = socket.create_connection((t.LOOPBACK, endpoint.port), timeout=t.TIMEOUT)
    trickle = socket.create_connection((t.LOOPBACK, endpoint.port), timeout=t.TIMEOUT)
    stop = threading.Event()

    def one_byte_every_5_seconds():
        # Never idle for long, but never done either: the limit is for the whole handshake.
        for byte in hello:
            try:
                trickle.send(bytes([byte]))
            except OSError:
                return
            if stop.wait(5):
                return

    sender = threading.Thread(target=one_byte_every_5_seconds, daemon=True)
    try:
        partial.sendall(hello[:40])
        started = time.monotonic()
        sender.start()
        # All stay open well past the point a quick limit would have hit...
        readable, _, _ = select.select([silent, partial, trickle], [], [], 50)
        assert readable == []
        # ...and are closed, without a byte, once 60 seconds have passed.
        for s in (silent, partial, trickle):
            s.settimeout(max(1.0, started + 70 - time.monotonic()))
            assert s.recv(1) == b""
        assert time.monotonic() - started >= 59
    finally:
        stop.set()
        sender.join(10)
        for s in (silent, partial, trickle):
            s.close()


def test_close_notify_reaches_the_upstream_as_the_end_of_its_input(endpoint):
    conn, s = completed(endpoint)
    with conn:
        upstream = endpoint.upstream.connections[-1]
        s.send(t.ALERT, bytes([t.WARNING, 0]))            # close_notify: the client's stream ends
        assert upstream.wait_for_end() == "eof"           # ...and the upstream is told
        upstream.send(b"late reply")                      # the upstream's direction goes on
        rec = s.read()
        assert rec == (t.APPLICATION_DATA, b"late reply")
        upstream.close()                                  # now both have ended: close_notify, close
        assert s.read_alert() == (t.WARNING, 0)
        assert conn.read_to_end()
