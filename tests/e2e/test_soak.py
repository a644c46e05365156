"""Load and soak: connections churned through tolvex to an echo upstream, many held at
once, the data of every one checked end to end; afterwards descriptors and memory are
back to where they started (memory is shown).

The short form runs in the suite (a few thousand connections, a few hundred at once).
TOLVEX_SOAK=full churns 100 000 with as many held at once as the descriptor limit
allows (10 000, or fewer: tolvex needs two descriptors per relayed connection). The
figures are printed at the end.
"""

import os
import resource
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import fd_count, rss_kib, LOOPBACK, TestCA, make_cache_entry, tls_connect, wait_until

FULL = os.environ.get("TOLVEX_SOAK") == "full"


@pytest.fixture
def echo_upstream():
    """An echo server in a process of its own; stopped by its pid."""
    script = os.path.join(os.path.dirname(__file__), "echo_server.py")
    proc = subprocess.Popen([sys.executable if sys.executable else "/usr/bin/python3", script, LOOPBACK],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(proc.stdout.readline())
        yield f"{LOOPBACK}:{port}"
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def held_at_once():
    """How many relayed connections the descriptor limit lets tolvex (two each) and this
    process hold."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = min(soft, hard)
    return max(10, min(10000 if FULL else 300, (limit - 300) // 2))


def test_churned_connections_all_arrive_whole_and_nothing_stays_held(served, tmp_path, echo_upstream, capsys):
    total = 100000 if FULL else 3000
    at_once = held_at_once()
    ca = TestCA()
    name = "soak.test"
    make_cache_entry(tmp_path / "cache", name, ca=ca)
    proc, port = served(f"{name}={echo_upstream}", cache_dir=tmp_path / "cache")
    context_trust = ca.root_pem

    def one(i):
        """Connects, sends a payload unique to i, checks its echo; the open connection."""
        c = tls_connect(port, name, trust_pem=context_trust, timeout=60)
        payload = struct.pack("!I", i) * (1 + i % 2048)   # 4 bytes to 8 KiB
        c.sendall(payload)
        got = bytearray()
        while len(got) < len(payload):
            chunk = c.recv(len(payload) - len(got))
            if not chunk:
                break
            got += chunk
        if bytes(got) != payload:
            c.close()
            raise AssertionError(f"connection {i}: {len(got)} of {len(payload)} bytes came back whole")
        return c

    def leave(i, c):
        # A clean close_notify, a TCP end without it, or a reset, in turn.
        how = i % 3
        try:
            if how == 0:
                c.unwrap().close()
            elif how == 1:
                c.close()
            else:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
        except (OSError, ssl.SSLError):
            c.close()

    with tls_connect(port, name, trust_pem=context_trust) as warm:   # what the process sets up once
        warm.sendall(b"w")
        assert warm.recv(1) == b"w"
    time.sleep(0.5)
    base_fds = fd_count(proc.pid)
    base_rss = rss_kib(proc.pid)

    started = time.monotonic()
    done = failed = most_held = 0
    peak_rss = base_rss
    errors = []
    with ThreadPoolExecutor(max_workers=16) as pool:
        while done < total:
            batch = list(range(done, min(total, done + at_once)))
            futures = [(i, pool.submit(one, i)) for i in batch]
            conns = []
            for i, f in futures:
                try:
                    conns.append((i, f.result(timeout=120)))
                except Exception as e:   # counted and shown; the test fails on any
                    failed += 1
                    if len(errors) < 5:
                        errors.append(f"{i}: {e!r}")
            # All of the batch are open and relayed at this point.
            most_held = max(most_held, len(conns))
            assert proc.running(), "tolvex ended under load"
            peak_rss = max(peak_rss, rss_kib(proc.pid))
            list(pool.map(lambda ic: leave(*ic), conns))
            done += len(batch)
    took = time.monotonic() - started

    wait_until(lambda: fd_count(proc.pid) <= base_fds, timeout=90, what=f"descriptors back to {base_fds}")
    time.sleep(1)
    rss = rss_kib(proc.pid)
    with capsys.disabled():
        print(f"\nsoak: {done} connections churned in {took:.1f}s, up to {most_held} held at once, "
              f"{failed} lost; descriptors {fd_count(proc.pid)} (start {base_fds}); "
              f"RSS {rss} KiB after, {peak_rss} KiB at the peak, {base_rss} KiB at the start")
    assert failed == 0, errors
    assert most_held == min(at_once, total)
    # The memory given back after load is a figure of the benchmark (bench/run, RSS after
    # close against before); the unit suite checks that the releases happen. Here it is
    # only shown.
