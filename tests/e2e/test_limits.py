"""Limits a hostile client meets: --max-connections (the rest wait in the backlog),
--max-connections-per-client (the rest are closed at accept, counted, logged once a
minute per address)."""

import socket
import ssl
import threading

import pytest

from conftest import LOOPBACK, TestCA, client_context, free_port, make_cache_entry, some_cpus, wait_until
from test_metrics import get, parse_metrics


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def relayed(port, ca, source=None):
    """A TLS connection through tolvex whose relay is known to run (one echo came back)."""
    raw = socket.socket()
    raw.settimeout(10)
    if source:
        raw.bind((source, 0))
    raw.connect((LOOPBACK, port))
    tls = client_context(ca.root_pem).wrap_socket(raw, server_hostname="a.test", suppress_ragged_eofs=False)
    tls.sendall(b"x")
    assert tls.recv(1) == b"x"
    return tls


def close_after_eof(conn):
    conn.wait_for_end()
    conn.close()


def test_at_max_connections_the_next_waits_in_the_backlog_until_one_ends(served, tmp_path, upstream, ca):
    up = upstream(handler=close_after_eof)
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    # One event loop: the limit is exact (each loop accepting at once may pass it by one).
    t, port = served(f"a.test={up.address}", "--max-connections", "2", cpus=some_cpus(1))
    first, second = relayed(port, ca), relayed(port, ca)
    # The third is connected by the kernel, but tolvex does not accept it while the two
    # are open: its handshake waits.
    third = {}
    waiter = threading.Thread(target=lambda: third.update(tls=relayed(port, ca)), daemon=True)
    waiter.start()
    waiter.join(1.0)
    assert waiter.is_alive() and not third, "served while at the limit"
    assert len(up.connections) == 2
    first.unwrap()
    first.close()
    waiter.join(10.0)
    assert "tls" in third, "not served once a connection had ended"
    third["tls"].close()
    second.close()


def test_over_max_connections_per_client_closes_at_accept_and_logs_once(served, tmp_path, upstream, ca):
    up = upstream(handler=close_after_eof)
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    metrics_port = free_port()
    t, port = served(f"a.test={up.address}", "--max-connections-per-client", "2",
                     "--metrics", f"{LOOPBACK}:{metrics_port}")
    held = [relayed(port, ca), relayed(port, ca)]
    for _ in range(3):
        with pytest.raises((OSError, ssl.SSLError)):
            relayed(port, ca)
    other = relayed(port, ca, source="127.0.0.2")  # another address has its own count
    lines = t.wait_for_line(r"over --max-connections-per-client")
    assert lines == ["127.0.0.1: over --max-connections-per-client 2: connections closed at accept "
                     "(logged once a minute)"]
    m = parse_metrics(get(metrics_port, "/metrics")[2])
    assert m[("tolvex_connections_refused_total", frozenset({("reason", "over_client_limit")}))] == 3
    ended = held.pop()
    ended.unwrap()
    ended.close()
    # The count goes down with the connection's end.
    wait_until(lambda: _admitted(port, ca), 10.0, 0.05, "a new connection once one has ended")
    for s in held + [other]:
        s.close()


def _admitted(port, ca):
    try:
        relayed(port, ca).close()
        return True
    except (OSError, ssl.SSLError):
        return False
