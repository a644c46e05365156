"""Listeners: the "Listening on" lines, listen failures, several addresses, accepting
while clients stay silent, accept failures, and how the process ends."""

import os
import re
import resource
import socket
import time

import pytest

from conftest import (fd_count, LOG_LINE, LOOPBACK, TestCA, free_port, loops_holding, make_cache_entry, read_until_close,
                      some_cpus, tls_connect)


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def echo_once(port, name, trust, payload=b"ping"):
    """One TLS connection through tolvex: send payload, expect it echoed back."""
    with tls_connect(port, name, trust_pem=trust) as c:
        c.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = c.recv(65536)
            assert chunk, "stream ended early"
            got += chunk
        return got


def test_one_address_logs_its_line_and_serves(served, tmp_path, upstream, ca):
    cache = tmp_path / "cache"
    entry = make_cache_entry(cache, "a.test", ca=ca)
    up = upstream()
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    assert echo_once(port, "a.test", entry.trust_pem) == b"ping"
    expires = entry.leaf.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert t.messages == [f"Listening on {LOOPBACK}:{port}...",
                          f'certificate for a.test loaded from the cache: expires {expires}, issuer "CN=tolvex test root"']
    for line in t.lines:
        assert LOG_LINE.match(line.rstrip("\n")) and line.endswith("\n") and line.count("\n") == 1


def test_address_in_use_is_fatal(run_tolvex):
    with socket.socket() as taken:
        taken.bind((LOOPBACK, 0))
        taken.listen()
        address = f"{LOOPBACK}:{taken.getsockname()[1]}"
        t = run_tolvex("--bind", address)
        assert t.wait() == 1
    assert t.messages == [f"Listening on {address}...", f"Listen('{address}'): bind: Address already in use"]


@pytest.mark.parametrize("address,reason", [
    ("127.0.0.1", "missing port in address"),
    ("127.0.0.1:", "missing port"),
    ("127.0.0.1:99999", "invalid port"),
    ("127.0.0.1:no-such-port", "unknown port"),
    ("::1:443", "too many colons in address"),
    ("[::1:443", "missing ']'"),
])
def test_malformed_address_is_fatal(run_tolvex, address, reason):
    t = run_tolvex("--bind", address)
    assert t.wait() == 1
    assert t.messages[0] == f"Listening on {address}..."
    assert t.messages[1].startswith(f"Listen('{address}'): ")
    assert reason in t.messages[1]
    assert len(t.messages) == 2


def test_same_address_twice_is_fatal(run_tolvex):
    address = f"{LOOPBACK}:{free_port()}"
    t = run_tolvex("--bind", address, "--bind", address)
    assert t.wait() == 1
    assert t.messages == [f"Listening on {address}...", f"Listening on {address}...",
                          f"Listen('{address}'): bind: Address already in use"]


def test_an_address_another_tolvex_serves_is_fatal(served, run_tolvex, tmp_path, upstream, ca):
    """Each event loop listens on a socket of its own that shares the address; a second
    process must still fail at its start, not share the connections unnoticed."""
    cache = tmp_path / "cache"
    entry = make_cache_entry(cache, "a.test", ca=ca)
    up = upstream()
    first, port = served(f"a.test={up.address}", cache_dir=cache)
    address = f"{LOOPBACK}:{port}"
    second = run_tolvex("--bind", address, "--cache-dir", cache, f"a.test={up.address}")
    assert second.wait() == 1
    assert second.messages == [f"Listening on {address}...", f"Listen('{address}'): bind: Address already in use"]
    # The first holds every connection of the address, as before.
    for i in range(8):
        assert echo_once(port, "a.test", entry.trust_pem, b"n%d" % i) == b"n%d" % i
    assert first.running()


def test_each_event_loop_listens_and_accepts_its_own_share(served):
    """One event loop per CPU, each with its own epoll set: every loop watches one
    listening socket of the address, and the connections it accepts stay on it."""
    cpus = some_cpus(3)
    if len(cpus) < 2:
        pytest.skip("one CPU here: one event loop")
    t, port = served(cpus=cpus)
    # 60 client ports over 3 loops: odds below 1e-10 that a loop gets none.
    clients = [socket.create_connection((LOOPBACK, port), timeout=5) for _ in range(60)]
    try:
        listening, loops = loops_holding(t.pid, port, clients)
        assert len(listening) == len(cpus)
        assert len(loops) == len(cpus)
        for held in loops:
            assert len(held & listening) == 1, "an event loop without a listening socket of its own"
            assert held - listening, "an event loop that accepted no connection"
    finally:
        for c in clients:
            c.close()
    assert t.running()


def test_a_later_failing_address_ends_the_whole_process(run_tolvex):
    good = f"{LOOPBACK}:{free_port()}"
    t = run_tolvex("--bind", good, "--bind", "not-an-address")
    assert t.wait() == 1
    assert t.messages[:2] == [f"Listening on {good}...", "Listening on not-an-address..."]
    assert t.messages[2].startswith("Listen('not-an-address'): ")


def test_several_addresses_serve_independently(run_tolvex, tmp_path, upstream, ca):
    cache = tmp_path / "cache"
    a = make_cache_entry(cache, "a.test", ca=ca)
    b = make_cache_entry(cache, "b.test", ca=ca)
    up_a, up_b = upstream(), upstream()
    p1, p2 = free_port(), free_port()
    t = run_tolvex("--bind", f"{LOOPBACK}:{p1}", "--bind", f"{LOOPBACK}:{p2}", "--cache-dir", cache,
                   f"a.test={up_a.address}", f"b.test={up_b.address}")
    t.wait_listening(p1).wait_listening(p2)
    assert sorted(t.messages) == sorted([f"Listening on {LOOPBACK}:{p1}...", f"Listening on {LOOPBACK}:{p2}..."])
    # Each listener routes every name; a connection stuck on one does not touch the other.
    stuck = socket.create_connection((LOOPBACK, p1), timeout=5)
    try:
        assert echo_once(p2, "a.test", a.trust_pem, b"via p2") == b"via p2"
        assert echo_once(p1, "b.test", b.trust_pem, b"via p1") == b"via p1"
    finally:
        stuck.close()
    assert up_a.wait_for_connection().wait_for_bytes(6) == b"via p2"
    assert up_b.wait_for_connection().wait_for_bytes(6) == b"via p1"


def test_silent_clients_do_not_hold_up_accepting(served, tmp_path, upstream, ca):
    cache = tmp_path / "cache"
    entry = make_cache_entry(cache, "a.test", ca=ca)
    up = upstream()
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    silent = [socket.create_connection((LOOPBACK, port), timeout=5) for _ in range(20)]
    # One that starts a hello and stops in the middle of it.
    half = socket.create_connection((LOOPBACK, port), timeout=5)
    half.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
    try:
        for i in range(5):
            assert echo_once(port, "a.test", entry.trust_pem, b"n%d" % i) == b"n%d" % i
    finally:
        for s in silent + [half]:
            s.close()
    assert t.running()


def test_empty_host_listens_on_ipv4_and_ipv6(run_tolvex, tmp_path, ca):
    cache = tmp_path / "cache"
    entry = make_cache_entry(cache, "other.test", ca=ca)
    port = free_port()
    t = run_tolvex("--bind", f":{port}", "--cache-dir", cache)
    t.wait_listening(port)
    assert t.messages == [f"Listening on :{port}..."]
    # An IPv4 client of the dual-stack listener is named as plain IPv4.
    with tls_connect(port, "other.test", trust_pem=entry.trust_pem) as c:
        v4 = c.getsockname()
        assert read_until_close(c)[1] == "close_notify"
    t.wait_for_line(re.escape(f"{v4[0]}:{v4[1]}: no hostname match"))
    if not ipv6_loopback_available():
        pytest.skip("no ::1 on this host")
    with tls_connect(port, "other.test", host="::1", trust_pem=entry.trust_pem) as c:
        v6 = c.getsockname()
        assert read_until_close(c)[1] == "close_notify"
    t.wait_for_line(re.escape(f"[::1]:{v6[1]}: no hostname match"))


def test_ipv6_address_in_brackets(run_tolvex):
    if not ipv6_loopback_available():
        pytest.skip("no ::1 on this host")
    port = free_port("::1")
    t = run_tolvex("--bind", f"[::1]:{port}")
    t.wait_listening(port, host="::1")
    assert t.messages == [f"Listening on [::1]:{port}..."]


def test_interrupt_ends_with_status_2_and_no_log_line(served):
    t, port = served()
    t.wait_for_line(r"^Listening on ")  # written before the listen, but the pipe may lag
    before = t.lines
    t.interrupt()
    assert t.wait() == 2
    assert t.lines == before


def test_starting_creates_no_cache_directory_and_no_file(run_tolvex, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    cache = tmp_path / "not" / "yet"
    port = free_port()
    t = run_tolvex("--bind", f"{LOOPBACK}:{port}", "--cache-dir", cache, "a.test=127.0.0.1:1", cwd=work)
    t.wait_listening(port)
    time.sleep(0.2)
    assert not (tmp_path / "not").exists()
    assert list(work.iterdir()) == []


def test_accept_failures_are_logged_and_paced(served, tmp_path, upstream, ca):
    """With no descriptor left, each failed accept gets a line, but the listener pauses
    between attempts instead of spinning, and accepts again once descriptors free up.
    Two event loops: each has a listening socket of the address and paces its own
    failures."""
    cache = tmp_path / "cache"
    entry = make_cache_entry(cache, "a.test", ca=ca)
    up = upstream()
    t, port = served(f"a.test={up.address}", cache_dir=cache, cpus=some_cpus(2))
    with open(f"/proc/{t.pid}/maps") as maps:
        if "libasan" in maps.read():
            # UBSan probes memory through a pipe; with no descriptor left its checks fail.
            pytest.skip("the sanitizers need descriptors of their own")
    address = f"{LOOPBACK}:{port}"
    time.sleep(0.2)
    base = fd_count(t.pid)
    # Room for two more descriptors, taken by silent clients; the accepts after them fail.
    soft, hard = resource.prlimit(t.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(t.pid, resource.RLIMIT_NOFILE, (base + 2, hard))
    held = [socket.create_connection((LOOPBACK, port), timeout=5) for _ in range(6)]
    try:
        t.wait_for_line(re.escape(f"Accept('{address}'): Too many open files"))
        time.sleep(1.5)
        failures = [m for m in t.messages if m.startswith(f"Accept('{address}'): ")]
        # 5 ms doubling to 1 s gives about ten lines in 1.5 s per socket that holds a
        # connection it cannot accept (here at most two); spinning gives thousands.
        assert 2 <= len(failures) <= 30, len(failures)
    finally:
        for s in held:
            s.close()
    resource.prlimit(t.pid, resource.RLIMIT_NOFILE, (soft, hard))
    assert echo_once(port, "a.test", entry.trust_pem) == b"ping"
    assert t.running()
