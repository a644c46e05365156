"""Hostile clients end to end: random bytes, truncated, mutated and oversized hellos,
hellos with hundreds of extensions, and resets at every stage of the handshake and of
the relay. The process must stay up, ordinary clients must be served in between, and
descriptors and memory must come back to where they started.

The short form runs in the suite; TOLVEX_SOAK=full runs each kind many more times. The
figures (inputs tried per kind) are printed at the end of each test.
"""

import os
import random
import socket
import ssl
import struct
import time

import pytest

import tlsraw as t
from conftest import fd_count, rss_kib, LOOPBACK, TestCA, make_cache_entry, tls_connect, wait_until

FULL = os.environ.get("TOLVEX_SOAK") == "full"
ROUNDS = 2000 if FULL else 40  # of each kind


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def reset(sock):
    """Ends the connection with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def send_and_leave(port, data, rst):
    """Sends data, reads whatever comes for a moment, then resets or closes."""
    s = socket.create_connection((LOOPBACK, port), timeout=5)
    try:
        if data:
            s.sendall(data)
        s.settimeout(0.05)
        try:
            s.recv(65536)
        except OSError:
            pass
    finally:
        if rst:
            reset(s)
        else:
            s.close()


def hello_for(name, rng):
    return t.client_hello(name, extensions=t.default_extensions(name) + [t.ext_session_ticket()])


# Each kind: fn(port, name, rng) sends one hostile input.

def random_bytes(port, name, rng):
    n = rng.randint(1, 4096)
    head = rng.choice([b"", b"\x16\x03\x01", b"\x16\x03\x03\xff\xff", b"\x80\x2e\x01"])
    send_and_leave(port, head + rng.randbytes(n), rng.random() < 0.5)


def truncated_hello(port, name, rng):
    hello = hello_for(name, rng)
    send_and_leave(port, hello[:rng.randint(1, len(hello) - 1)], rng.random() < 0.5)


def mutated_hello(port, name, rng):
    hello = bytearray(hello_for(name, rng))
    for _ in range(rng.randint(1, 8)):
        hello[rng.randrange(len(hello))] = rng.randrange(256)
    send_and_leave(port, bytes(hello), rng.random() < 0.5)


def oversized_hello(port, name, rng):
    body = t.client_hello_body(extensions=t.default_extensions(name))
    shape = rng.choice(["record", "message", "split"])
    if shape == "record":      # a record longer than TLS allows
        data = b"\x16\x03\x01" + struct.pack("!H", 0xFFFF) + rng.randbytes(0xFFFF)
    elif shape == "message":   # a hello that claims 16 MiB
        data = t.record(t.HANDSHAKE, t.TLS10, struct.pack("!B", t.CLIENT_HELLO) + b"\xff\xff\xff" + body)
    else:                      # a 100 KiB hello over many records
        msg = t.handshake_message(t.CLIENT_HELLO, body + rng.randbytes(100 * 1024))
        data = b"".join(t.record(t.HANDSHAKE, t.TLS10, msg[i:i + 16384]) for i in range(0, len(msg), 16384))
    send_and_leave(port, data, rng.random() < 0.5)


def many_extensions(port, name, rng):
    count = rng.randint(200, 1000)
    types = rng.sample(range(1000, 60000), count)
    junk = [t.extension(ty, rng.randbytes(rng.randint(0, 40))) for ty in types]
    exts = t.default_extensions(name) + junk
    rng.shuffle(exts)
    data = t.record(t.HANDSHAKE, t.TLS10, t.handshake_message(t.CLIENT_HELLO, t.client_hello_body(extensions=exts)))
    send_and_leave(port, data, rng.random() < 0.5)


def reset_during_handshake(port, name, rng):
    """A reset (or a FIN) after each step of a real handshake."""
    stage = rng.randint(0, 5)
    conn = t.Connection(port, timeout=5)
    try:
        if stage == 0:
            return
        if stage == 1:
            conn.send(hello_for(name, rng)[:9])
            return
        if stage == 2:
            conn.send(hello_for(name, rng))   # and leave before reading the answer
            return
        s = t.Tls12Session(conn, name)
        if stage == 3:
            return
        s.send_key_exchange()
        if stage == 4:
            return
        s.send_change_cipher_spec()
        s.send(t.HANDSHAKE, s.finished_message())   # and leave before the server's Finished
    finally:
        if rng.random() < 0.7:
            reset(conn.sock)
        else:
            conn.close()


def reset_during_relay(port, name, rng):
    """A reset (or a FIN) once relaying: right away, with data in flight either way."""
    conn = t.Connection(port, timeout=5)
    try:
        s = t.Tls12Session(conn, name)
        s.complete()
        stage = rng.randint(0, 2)
        if stage >= 1:
            s.send(t.APPLICATION_DATA, rng.randbytes(rng.randint(1, 16384)))
        if stage == 2:
            for _ in range(rng.randint(1, 64)):      # more than the echo gives back at once
                s.send(t.APPLICATION_DATA, rng.randbytes(16384))
    finally:
        if rng.random() < 0.7:
            reset(conn.sock)
        else:
            conn.close()


KINDS = [random_bytes, truncated_hello, mutated_hello, oversized_hello, many_extensions,
         reset_during_handshake, reset_during_relay]


def ordinary_client_served(port, ca, name):
    with tls_connect(port, name, trust_pem=ca.root_pem) as c:
        payload = os.urandom(1000)
        c.sendall(payload)
        got = b""
        c.settimeout(10)
        while len(got) < len(payload):
            chunk = c.recv(65536)
            assert chunk, "stream ended before the echo"
            got += chunk
        return got == payload


def test_hostile_clients_leave_the_process_serving_with_nothing_held(served, tmp_path, upstream, ca, capsys):
    name = "hostile.test"
    cache = tmp_path / "cache"
    make_cache_entry(cache, name, ca=ca)
    up = upstream()
    # The echo upstream never ends a connection itself: a client's FIN leaves it to the
    # half-close limit, here short.
    proc, port = served(f"{name}={up.address}", "--half-close-timeout", "2s", cache_dir=cache)
    seed = int.from_bytes(os.urandom(4), "big")
    rng = random.Random(seed)

    # Warm up what the process sets up once, with each kind too.
    for kind in KINDS:
        kind(port, name, rng)
    assert ordinary_client_served(port, ca, name)
    time.sleep(0.5)
    base_fds = fd_count(proc.pid)
    base_rss = rss_kib(proc.pid)

    tried = {}
    for kind in KINDS:
        for i in range(ROUNDS):
            kind(port, name, rng)
            if i % 10 == 0:
                assert proc.running(), f"tolvex ended during {kind.__name__} (seed {seed})"
                assert ordinary_client_served(port, ca, name), f"not served during {kind.__name__}"
        tried[kind.__name__] = ROUNDS

    assert proc.running()
    assert ordinary_client_served(port, ca, name)
    # Every connection is let go: the half-closed ones once the half-close limit has
    # run out at the latest, the rest at once.
    wait_until(lambda: fd_count(proc.pid) <= base_fds, timeout=30,
               what=f"descriptors back to {base_fds} (seed {seed})")
    rss = rss_kib(proc.pid)
    with open(f"/proc/{proc.pid}/maps") as maps:
        sanitized = "libasan" in maps.read()   # ASan keeps freed memory in quarantine
    if not sanitized:
        assert rss <= base_rss * 1.2 + 16 * 1024, f"RSS {rss} KiB after, {base_rss} KiB before"
    with capsys.disabled():
        print(f"\nhostile clients (seed {seed}): {sum(tried.values())} inputs tried {tried}; "
              f"process up, ordinary clients served; descriptors {fd_count(proc.pid)} (start {base_fds}), "
              f"RSS {rss} KiB (start {base_rss} KiB)")
