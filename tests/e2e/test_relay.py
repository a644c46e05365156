"""Routing by server name and the relay to the upstream, as clients and upstreams see it."""

import os
import re
import select
import socket
import ssl
import threading
import time

import pytest

from conftest import (LOOPBACK, TestCA, make_cache_entry, read_until_close, refused_address, tls_connect,
                      wait_until)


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


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pattern(size, seed):
    block = bytes((i * 131 + seed) & 0xFF for i in range(65521))
    return (block * (size // len(block) + 1))[:size]


# ---------------------------------------------------------------------------------------
# Routing

def test_server_name_matches_a_key_regardless_of_letter_case(served, cache, upstream, ca):
    up_a, up_b = upstream(), upstream()
    # The cache entry is looked up by the name as sent; the leaf's name is lower case.
    make_cache_entry(cache, "a.test", ca=ca, entry_name="A.Test")
    make_cache_entry(cache, "b.test", ca=ca)
    t, port = served(f"a.test={up_a.address}", f"B.TEST={up_b.address}", cache_dir=cache)
    for name, up in (("A.Test", up_a), ("b.test", up_b)):
        with tls_connect(port, name, trust_pem=ca.root_pem) as c:
            c.sendall(name.encode())
            assert recv_exactly(c, len(name)) == name.encode()
        assert up.wait_for_connection().wait_for_bytes(len(name)) == name.encode()
    assert t.messages == [f"Listening on {LOOPBACK}:{port}..."]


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
    assert t.messages[1:] == [f"{peer}: no hostname match"]
    assert up.connections == []


def _no_name_check(ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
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
    assert len(t.messages) == 2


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
    assert t.messages == [f"Listening on {LOOPBACK}:{port}..."]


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
    assert len(t.messages) == 1


def test_bytes_sent_just_before_the_upstream_closes_reach_the_client(served, cache, upstream, ca):
    def handler(conn):
        conn.wait_for_bytes(2)
        conn.send(b"last words")
        conn.close()

    up = upstream(handler=handler, echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"go")
        assert recv_exactly(c, 10) == b"last words"
        # The upstream's end is not passed on while the client keeps its stream open.
        assert quiet_for(c, 0.5)
        end_stream(c)
        assert read_until_close(c) == (b"", "close_notify")


def test_the_clients_end_is_not_passed_to_the_upstream(served, cache, upstream, ca):
    up = upstream()
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(b"hello")
        assert recv_exactly(c, 5) == b"hello"
        end_stream(c)
        conn = up.wait_for_connection()
        time.sleep(0.5)
        assert conn.is_open(), "the upstream saw an end it should not"
        # The other direction still runs.
        conn.send(b"answer after the client's end")
        assert recv_exactly(c, 29) == b"answer after the client's end"
        # The upstream ends too: tolvex closes the upstream, then the client.
        conn.shutdown_write()
        assert read_until_close(c) == (b"", "close_notify")
        assert conn.wait_for_end() == "eof"
        assert conn.data == b"hello"


def test_the_upstream_is_closed_before_the_client(served, cache, ca):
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
            assert up.recv(1) == b"x"
            end_stream(c)
            time.sleep(0.2)
            up.shutdown(socket.SHUT_WR)   # both directions have ended now
            # Watch both ends from one thread: the upstream's end must not come second.
            first = None
            end = time.monotonic() + 10
            while first is None and time.monotonic() < end:
                ready, _, _ = select.select([c, up], [], [], 0.5)
                if ready:
                    first = ready
            assert first is not None, "neither connection was closed"
            assert up in first, "the client connection was closed before the upstream"
            assert up.recv(1) == b""
            assert read_until_close(c) == (b"", "close_notify")


def test_a_reset_upstream_mid_transfer_is_harmless(served, cache, upstream, ca):
    client_has_data = threading.Event()

    def send_quietly(conn, data):
        try:
            conn.send(data)
        except OSError:
            pass

    def handler(conn):
        # More than the sockets' buffers hold, so the reset comes in the middle of it.
        threading.Thread(target=send_quietly, args=(conn, pattern(8 << 20, 3)), daemon=True).start()
        client_has_data.wait(10)
        conn.reset()

    up = upstream(handler=handler, echo=False)
    make_cache_entry(cache, "a.test", ca=ca)
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    base = fd_count(t.pid)
    for _ in range(3):
        client_has_data.clear()
        with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
            c.settimeout(10)
            assert c.recv(1)
            client_has_data.set()
            time.sleep(0.2)
            c.sendall(b"after the reset")   # may still go out; the relay must not mind
            end_stream(c)
            data, how = read_until_close(c, timeout=10)
            assert how == "close_notify"
            assert len(data) < 8 << 20
    assert t.running()
    wait_until(lambda: fd_count(t.pid) <= base, what="descriptors given back")
    assert len(t.messages) == 1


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
