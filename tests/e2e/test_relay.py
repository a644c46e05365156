"""Routing by server name and the relay to the upstream, as clients and upstreams see it."""

import os
import re
import select
import socket
import ssl
import struct
import threading
import time

import pytest

from conftest import (fd_count, LOOPBACK, TestCA, make_cache_entry, read_until_close, refused_address, strict_eof,
                      tcp_timers, tls_connect, wait_until)


@pytest.fixture(scope="module")
def ca():
    return TestCA()


@pytest.fixture
def cache(tmp_path):
    return tmp_path / "cache"


def end_stream(tls):
    """Ends the client's stream with a TCP half-close, keeping TLS reads possible."""
    socket.socket.shutdown(tls, socket.SHUT_WR)


def recv_exactly(tls, n, timeout=10):
    tls.settimeout(timeout)
    got = bytearray()
    while len(got) < n:
        chunk = tls.recv(min(65536, n - len(got)))
        assert chunk, f"stream ended after {len(got)} of {n} bytes"
        got += chunk
    return bytes(got)


def quiet_for(tls, seconds):
    """True when nothing (no data, no alert, no close) arrives on tls for that long."""
    r, _, _ = select.select([tls], [], [], seconds)
    return not r and tls.pending() == 0


def peer_text(tls):
    host, port = tls.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def pattern(size, seed):
    block = bytes((i * 131 + seed) & 0xFF for i in range(65521))
    return (block * (size // len(block) + 1))[:size]


# ---------------------------------------------------------------------------------------
# Routing

def test_server_name_matches_a_key_regardless_of_letter_case(served, cache, upstream, ca):
    up_a, up_b = upstream(), upstream()
    # The name is lower-cased once for the route and the cache entry alike.
    make_cache_entry(cache, "a.test", ca=ca)
    make_cache_entry(cache, "b.test", ca=ca)
    t, port = served(f"a.test={up_a.address}", f"B.TEST={up_b.address}", cache_dir=cache)
    for name, up in (("A.Test", up_a), ("b.test", up_b)):
        with tls_connect(port, name, trust_pem=ca.root_pem) as c:
            c.sendall(name.encode())
            assert recv_exactly(c, len(name)) == name.encode()
        assert up.wait_for_connection().wait_for_bytes(len(name)) == name.encode()
    assert t.connection_messages == [f"Listening on {LOOPBACK}:{port}..."]


@pytest.mark.parametrize("sent,cached", [
    ("other.test", "other.test"),   # a name the cache has but the host table lacks
    ("a.test.", "a.test"),          # the trailing dot stays for the lookup
    ("a.tes", "a.tes"),             # no suffix or prefix matches
])
def test_a_name_without_entry_is_logged_and_closed(served, cache, upstream, ca, sent, cached):
    up = upstream()
    make_cache_entry(cache, cached, ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, sent, trust_pem=ca.root_pem, context=_no_name_check(ca)) as c:
        peer = peer_text(c)
        data, how = read_until_close(c)
    assert (data, how) == (b"", "close_notify")
    t.wait_for_line(re.escape(f"{peer}: no hostname match"))
    assert t.connection_messages[1:] == [f"{peer}: no hostname match"]
    assert up.connections == []


def _no_name_check(ca):
    ctx = strict_eof(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(cadata=ca.root_pem.decode())
    ctx.check_hostname = False
    return ctx


def test_a_refused_upstream_is_logged_and_closed(served, cache, ca):
    make_cache_entry(cache, "a.test", ca=ca)
    dead = refused_address()
    t, port = served(f"a.test={dead}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        peer = peer_text(c)
        c.sendall(b"lost")
        data, how = read_until_close(c)
    assert (data, how) == (b"", "close_notify")
    line = t.wait_for_line(re.escape(f"{peer}: couldn't connect to upstream '{dead}': "))[0]
    assert "Connection refused" in line
    assert len(t.connection_messages) == 2


def test_a_failed_handshake_is_not_logged(served, cache, ca):
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={refused_address()}", cache_dir=cache)
    with socket.create_connection((LOOPBACK, port), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.settimeout(5)
        try:
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass
    # A name that the host policy refuses: the handshake fails, nothing is issued.
    with pytest.raises((ssl.SSLError, ConnectionResetError)):
        tls_connect(port, "unknown.test", trust_pem=ca.root_pem).close()
    time.sleep(0.2)
    assert t.connection_messages == [f"Listening on {LOOPBACK}:{port}..."]


# ---------------------------------------------------------------------------------------
# Relay

def test_large_transfers_pass_both_ways_unchanged(served, cache, upstream, ca):
    up_bytes, down_bytes = pattern(4 << 20, 1), pattern(6 << 20, 2)
    up = upstream(handler=lambda conn: conn.send(down_bytes), echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        # The client does not read while it sends: the directions must not wait on each other.
        c.sendall(up_bytes)
        assert recv_exactly(c, len(down_bytes), timeout=30) == down_bytes
        conn = up.wait_for_connection()
        assert conn.wait_for_bytes(len(up_bytes), timeout=30) == up_bytes
    assert len(t.connection_messages) == 1


def test_the_upstreams_end_reaches_the_client_and_the_client_may_still_send(served, cache, upstream, ca):
    def handler(conn):
        conn.wait_for_bytes(2)
        conn.send(b"last words")
        conn.shutdown_write()

    up = upstream(handler=handler, echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"go")
        # The bytes sent just before the end come first, then close_notify for the end.
        assert read_until_close(c) == (b"last words", "close_notify")
        conn = up.wait_for_connection()
        # As through any TCP proxy, the client's direction goes on until it ends too.
        c.sendall(b" and after")
        assert conn.wait_for_bytes(12) == b"go and after"
        assert conn.is_open()
        end_stream(c)
        assert conn.wait_for_end() == "eof"
    assert len(t.connection_messages) == 1


def test_the_clients_end_reaches_the_upstream_which_may_still_answer(served, cache, upstream, ca):
    # An upstream that answers at the end of its input, as many a request-reply one does.
    # (A close_notify from the client is passed on the same way: test_tls_records.)
    def answer_at_end(conn):
        conn.wait_for_end()
        conn.send(b"answer to " + conn.data)
        conn.close()

    up = upstream(handler=answer_at_end, echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"hello")
        end_stream(c)
        assert read_until_close(c) == (b"answer to hello", "close_notify")
        assert up.wait_for_connection().end == "eof"
    assert len(t.connection_messages) == 1


def test_both_ends_passed_on_close_both_connections(served, cache, ca):
    listener = socket.socket()
    listener.bind((LOOPBACK, 0))
    listener.listen()
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={LOOPBACK}:{listener.getsockname()[1]}", cache_dir=cache)
    with listener, tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"x")
        listener.settimeout(10)
        up, _ = listener.accept()
        with up:
            up.settimeout(10)
            assert up.recv(1) == b"x"
            end_stream(c)
            assert up.recv(1) == b"", "the client's end did not reach the upstream"
            up.sendall(b"y")
            up.shutdown(socket.SHUT_WR)   # both directions have ended now
            assert read_until_close(c) == (b"y", "close_notify")
            # The upstream connection is closed too: a write to it is answered with a reset.
            with pytest.raises(OSError):
                for _ in range(50):
                    up.sendall(b"z")
                    time.sleep(0.02)


def test_a_reset_upstream_mid_transfer_ends_the_client_without_close_notify(served, cache, upstream, ca):
    client_has_data = threading.Event()
    chunk = pattern(65536, 3)

    def handler(conn):
        # Sends until the client has some, then resets in the middle of the stream.
        while not client_has_data.is_set():
            conn.send(chunk)
        conn.reset()

    up = upstream(handler=handler, echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    base = None
    for i in range(4):
        if i == 1:  # after what the first relayed connection sets up once
            time.sleep(0.5)
            base = fd_count(t.pid)
        client_has_data.clear()
        with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
            c.settimeout(10)
            assert c.recv(1)
            client_has_data.set()
            # The client keeps its side open: the reset alone ends its connection, and
            # not with close_notify, which would make the cut-off stream look whole.
            data, how = read_until_close(c, timeout=10)
            assert how in ("eof", "reset")
            assert data == (chunk * (len(data) // len(chunk) + 2))[1:len(data) + 1]
    assert t.running()
    wait_until(lambda: fd_count(t.pid) <= base, timeout=30, what="descriptors given back")
    assert len(t.connection_messages) == 1


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_clients_that_leave_release_both_descriptors_while_the_upstream_waits(served, cache, upstream, ca,
                                                                              leave):
    # An echo upstream that never ends a connection by itself: after a client's FIN the
    # half-closed limit ends the connection.
    up = upstream()
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", "--half-close-timeout", "1s", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:   # warms up what is set up once
        c.sendall(b"w")
        assert recv_exactly(c, 1) == b"w"
    wait_until(lambda: up.connections[0].end is not None, what="the warm-up connection's end")
    base = fd_count(t.pid)
    clients = 40
    for i in range(clients):
        c = tls_connect(port, "a.test", trust_pem=ca.root_pem)
        c.sendall(b"ping")
        assert recv_exactly(c, 4) == b"ping"
        if leave == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()     # a TCP end without close_notify, or a reset
    # (A fatal alert from the client ends both the same way: test_tls_records.)
    ends = [up.wait_for_connection(i + 1).wait_for_end() for i in range(clients)]
    # A client's TCP end is a clean end, passed on; its reset is not.
    assert set(ends) == {"eof" if leave == "close" else "reset"}
    wait_until(lambda: fd_count(t.pid) <= base, what=f"descriptor count back to {base}")
    assert t.running()


def test_both_sockets_of_a_relayed_connection_have_keep_alive(served, cache, upstream, ca):
    up = upstream()
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"k")
        assert recv_exactly(c, 1) == b"k"
        conn = up.wait_for_connection()
        tolvex_side_of_upstream = conn.sock.getpeername()[1]
        # (Right after data has moved a socket may show its retransmission timer instead.)
        wait_until(lambda: tcp_timers(port) == [2], timeout=10, what="a keep-alive timer on the client's socket")
        wait_until(lambda: tcp_timers(tolvex_side_of_upstream) == [2], timeout=10,
                   what="a keep-alive timer on the upstream socket")


def test_no_descriptor_is_left_behind(served, cache, upstream, ca):
    def answer_and_close(conn):
        conn.send(conn.wait_for_bytes(3))
        conn.close()

    # A relayed connection lasts until both ends have ended theirs, so this upstream
    # ends its own after answering.
    up = upstream(handler=answer_and_close, echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    make_cache_entry(cache, "other.test", ca=ca)
    make_cache_entry(cache, "dead.test", ca=ca)
    dead = refused_address()
    t, port = served(f"a.test={up.address}", f"dead.test={dead}", cache_dir=cache)

    def relayed():
        with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
            c.sendall(b"abc")
            assert recv_exactly(c, 3) == b"abc"

    def not_tls():
        with socket.create_connection((LOOPBACK, port), timeout=5) as s:
            s.sendall(b"\x00" * 64)
            s.settimeout(5)
            try:
                s.recv(4096)
            except OSError:
                pass

    def ends(name):
        with tls_connect(port, name, trust_pem=ca.root_pem) as c:
            read_until_close(c)

    relayed()  # warms up what the process sets up once
    time.sleep(0.2)
    base = fd_count(t.pid)
    threads = []
    for _ in range(10):
        for fn, args in ((relayed, ()), (not_tls, ()), (ends, ("other.test",)), (ends, ("dead.test",))):
            th = threading.Thread(target=fn, args=args)
            th.start()
            threads.append(th)
    for th in threads:
        th.join(30)
    wait_until(lambda: fd_count(t.pid) <= base, what=f"descriptor count back to {base}")
    assert t.running()


@pytest.mark.parametrize("option,half_close", [("--idle-timeout", False), ("--half-close-timeout", True)])
def test_a_quiet_connection_ends_after_its_limit(served, cache, upstream, ca, option, half_close):
    up = upstream()
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", option, "1s", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"q")
        assert recv_exactly(c, 1) == b"q"
        conn = up.wait_for_connection()
        if half_close:
            end_stream(c)
            assert conn.wait_for_end() == "eof"
        started = time.monotonic()
        # Ended as cut short: no close_notify to the client, a reset to the upstream.
        data, how = read_until_close(c, timeout=10)
        assert (data, how) in ((b"", "eof"), (b"", "reset"))
        assert 0.9 <= time.monotonic() - started < 5
        if not half_close:
            assert conn.wait_for_end() == "reset"
    assert t.running()
