"""--access-log: one JSON line per connection when it ends, with how it ended; written
by a thread of its own; reopened at SIGUSR1; a file that cannot be written costs lines,
counted, never the service."""

import json
import os
import signal
import socket
import ssl

import pytest

from conftest import (LOOPBACK, TestCA, free_port, make_cache_entry, read_until_close, refused_address, tls_connect,
                      wait_until)
from test_metrics import get, parse_metrics


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def is_probe(record):
    """The readiness check of served(): a TCP connect and close, a handshake that failed
    without a byte (and so without an alert)."""
    return record["end"] == "handshake_failed" and "alert" not in record and record["server_name"] == ""


def records(path, count=1, timeout=10.0):
    """The access log's lines as records, once it holds at least count of them besides
    the readiness check's."""
    def enough():
        if not os.path.exists(path):
            return None
        with open(path) as f:
            found = [r for r in map(json.loads, f.read().splitlines()) if not is_probe(r)]
        return found if len(found) >= count else None
    return wait_until(enough, timeout, 0.02, f"{count} access log line(s) in {path}")


def close_after_eof(conn):
    conn.wait_for_end()
    conn.close()


def upstream_says_bye(conn):
    conn.send(b"bye")
    conn.close()


def upstream_half_closes(conn):
    conn.shutdown_write()


def upstream_resets(conn):
    conn.wait_for_bytes(4)
    conn.reset()


def client_closes(tls):
    tls.sendall(b"ping")
    assert tls.recv(4) == b"ping"
    tls.unwrap()  # close_notify: the client's stream ends first


def client_reads_to_the_end(tls):
    read_until_close(tls)


def client_waits(tls):
    read_until_close(tls)


def client_keeps_its_side_open(tls):
    read_until_close(tls)  # the upstream's end, passed on as close_notify
    tls.settimeout(10)
    socket.socket.recv(tls, 1)  # until tolvex closes the TCP connection: its own end never sent


def client_sends(tls):
    tls.sendall(b"ping")
    read_until_close(tls)


# How each relayed connection ends: the upstream's script, the client's, the options,
# the access log's name for it and the bytes each way.
RELAYED = {
    "client_close": (close_after_eof, client_closes, (), 4, 4),
    "upstream_close": (upstream_says_bye, client_reads_to_the_end, (), 0, 3),
    "idle_timeout": (None, client_waits, ("--idle-timeout", "300ms"), 0, 0),
    "half_close_timeout": (upstream_half_closes, client_keeps_its_side_open, ("--half-close-timeout", "300ms"), 0, 0),
    "reset": (upstream_resets, client_sends, (), 4, 0),
}


@pytest.mark.parametrize("end", sorted(RELAYED))
def test_a_relayed_connection_has_its_line_with_how_it_ended(served, tmp_path, upstream, ca, end):
    handler, client, options, from_client, to_client = RELAYED[end]
    up = upstream(handler=handler, echo=end == "client_close")
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    log = tmp_path / "access.log"
    t, port = served(f"a.test={up.address}", "--access-log", log, *options)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as tls:
        client_address = "%s:%d" % tls.getsockname()[:2]
        try:
            client(tls)
        except (OSError, ssl.SSLError):
            pass
    [r] = records(log)
    assert r["end"] == end
    assert r["client"] == client_address
    assert r["listener"] == f"{LOOPBACK}:{port}"
    assert (r["server_name"], r["upstream"]) == ("a.test", up.address)
    assert r["tls_version"] == "TLSv1.2" and r["cipher"].startswith("ECDHE-")
    assert (r["resumed"], r["alpn"]) == (False, "")
    assert (r["bytes_from_client"], r["bytes_to_client"]) == (from_client, to_client)
    assert 0 < r["handshake_ms"] <= r["duration_ms"]
    assert r["time"].endswith("Z") and "alert" not in r


def test_connections_that_are_not_relayed_have_theirs(served, tmp_path, ca):
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    make_cache_entry(tmp_path / "cache", "b.test", ca=ca)
    dead = refused_address()
    log = tmp_path / "access.log"
    t, port = served(f"a.test={dead}", "--access-log", log)
    with socket.create_connection((LOOPBACK, port), 5) as raw:  # not TLS
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        raw.recv(100)
    records(log, 1)  # one at a time, in order
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    for name in ("b.test", "a.test"):  # b.test: cached but not served
        with tls_connect(port, name, context=ctx) as tls:
            read_until_close(tls)
        records(log, 2 + ("b.test", "a.test").index(name))
    failed, unmatched, unreachable = records(log, 3)
    assert (failed["end"], failed["alert"], failed["tls_version"]) == ("handshake_failed", "unexpected_message", "")
    assert (unmatched["end"], unmatched["server_name"], unmatched["upstream"]) == ("no_hostname_match", "b.test", "")
    assert (unreachable["end"], unreachable["upstream"]) == ("upstream_unreachable", dead)
    assert unreachable["tls_version"] == "TLSv1.2"


def test_sigusr1_reopens_the_file_for_logrotate(served, tmp_path, upstream, ca):
    up = upstream(handler=close_after_eof)
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    log = tmp_path / "access.log"
    t, port = served(f"a.test={up.address}", "--access-log", log)

    def one_connection():
        with tls_connect(port, "a.test", trust_pem=ca.root_pem) as tls:
            client_closes(tls)

    one_connection()
    records(log, 1)
    os.rename(log, tmp_path / "access.log.1")  # what logrotate does before its postrotate
    t.signal(signal.SIGUSR1)
    t.wait_for_line(r"access log .*: reopened at SIGUSR1")
    one_connection()
    one_connection()
    assert len(records(log, 2)) == 2
    assert len(records(tmp_path / "access.log.1", 1)) == 1
    assert t.running()


def test_a_file_that_cannot_be_written_costs_counted_lines_not_the_service(served, tmp_path, upstream, ca):
    up = upstream(handler=close_after_eof)
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    missing = tmp_path / "no such dir" / "access.log"
    metrics_port = free_port()
    t, port = served(f"a.test={up.address}", "--access-log", missing, "--metrics", f"{LOOPBACK}:{metrics_port}")
    for _ in range(3):
        with tls_connect(port, "a.test", trust_pem=ca.root_pem) as tls:
            client_closes(tls)

    def dropped():
        m = parse_metrics(get(metrics_port, "/metrics")[2])
        return m[("tolvex_access_log_lines_total", frozenset({("outcome", "dropped")}))] >= 3 and m

    m = wait_until(dropped, 10.0, 0.05, "three dropped access log lines")
    assert m[("tolvex_access_log_lines_total", frozenset({("outcome", "written")}))] == 0
    errors = [m for m in t.messages if m.startswith("access log ")]
    assert errors == [f"access log {missing}: cannot open: No such file or directory; "
                      "its lines are dropped and counted until it can be written"]
    # The directory appears: the next attempt (at SIGUSR1 here) writes again.
    os.mkdir(missing.parent)
    t.signal(signal.SIGUSR1)
    t.wait_for_line(r"access log .*: writing again")
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as tls:
        client_closes(tls)
    assert records(missing, 1)[0]["end"] == "client_close"


def test_a_file_removed_under_the_writer_is_made_anew(served, tmp_path, upstream, ca):
    up = upstream(handler=close_after_eof)
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    log = tmp_path / "access.log"
    t, port = served(f"a.test={up.address}", "--access-log", log)
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as tls:
        client_closes(tls)
    records(log, 1)
    os.unlink(log)
    t.wait_for_line(r"access log .*: the file was removed: writing to a new one")
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as tls:
        client_closes(tls)
    assert len(records(log, 1)) == 1
