"""--metrics: Prometheus text on /metrics and a status page on /, scraped with a plain
HTTP client and parsed here."""

import html.parser
import http.client
import re
import socket
import ssl
import time

import pytest

from conftest import LOOPBACK, TestCA, free_port, make_cache_entry, refused_address, tls_connect

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def get(port, path, timeout=5):
    conn = http.client.HTTPConnection(LOOPBACK, port, timeout=timeout)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read().decode()
    finally:
        conn.close()


def parse_metrics(text):
    """{(name, frozenset(labels)): value}; checks that each family's HELP and TYPE lines
    come before its samples."""
    samples, typed = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge"), line
            typed[name] = kind
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, _, labels, value = m.groups()
        assert name in typed, f"{name} has no TYPE line before it"
        samples[(name, frozenset(LABEL.findall(labels or "")))] = float(value)
    return samples


@pytest.fixture
def metered(served, tmp_path, upstream):
    """tolvex with --metrics: a.test relayed to an echo upstream, down.test to an upstream
    that refuses, new.test without a certificate yet, and a cached certificate for
    nomatch.test, which is not served: (Tolvex, TLS port, metrics port, a.test's entry)."""
    ca = TestCA()
    entry = make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    for name in ("down.test", "nomatch.test"):
        make_cache_entry(tmp_path / "cache", name, ca=ca)
    up = upstream()
    metrics_port = free_port()
    t, port = served(f"a.test={up.address}", f"down.test={refused_address()}", f"new.test={up.address}",
                     "--metrics", f"{LOOPBACK}:{metrics_port}")
    return t, port, metrics_port, entry


def test_counters_and_certificates_are_scraped(metered):
    t, port, metrics_port, entry = metered
    with tls_connect(port, "a.test", trust_pem=entry.trust_pem) as tls:
        tls.sendall(b"ping")
        assert tls.recv(4) == b"ping"
        status, kind, text = get(metrics_port, "/metrics")  # while the relay is open
    assert status == 200 and kind.startswith("text/plain; version=0.0.4")
    during = parse_metrics(text)
    assert during[("tolvex_connections_active", frozenset())] == 1
    for name in ("nomatch.test", "down.test"):  # refused after the handshake
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        try:
            with tls_connect(port, name, context=ctx) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass
    with socket.create_connection((LOOPBACK, port), 5) as raw:  # not TLS: a failed handshake
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        raw.recv(100)
    t.wait_for_line(r"couldn't connect to upstream")

    m = parse_metrics(get(metrics_port, "/metrics")[2])
    assert m[("tolvex_connections_accepted_total", frozenset())] >= 4
    assert m[("tolvex_connections_relayed_total", frozenset())] == 1
    assert m[("tolvex_connections_refused_total", frozenset({("reason", "no_hostname_match")}))] == 1
    assert m[("tolvex_connections_refused_total", frozenset({("reason", "upstream_connect_failed")}))] == 1
    assert m[("tolvex_connections_refused_total", frozenset({("reason", "handshake_failed")}))] >= 1
    assert m[("tolvex_handshakes_total", frozenset({("kind", "full")}))] >= 3
    assert m[("tolvex_relayed_bytes_total", frozenset({("direction", "client_to_upstream")}))] == 4
    assert m[("tolvex_relayed_bytes_total", frozenset({("direction", "upstream_to_client")}))] == 4
    expiry = m[("tolvex_certificate_expiry_timestamp_seconds", frozenset({("name", "a.test")}))]
    assert expiry == pytest.approx(entry.chain[0].not_valid_after.timestamp(), abs=1)
    # Loaded from the cache: nothing was asked of the authority.
    assert m[("tolvex_certificate_issuance_attempts_total", frozenset({("name", "a.test")}))] == 0


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.cells, self.outside = [], []

    def handle_starttag(self, tag, attrs):
        if tag in ("link", "img", "iframe"):
            self.outside.append(tag)
        for name, value in attrs:
            if name in ("src", "href") and value:
                self.outside.append(value)

    def handle_data(self, data):
        if data.strip():
            self.cells.append(data.strip())


def test_status_page_lists_each_name_and_needs_nothing_from_outside(metered):
    t, port, metrics_port, entry = metered
    with tls_connect(port, "a.test", trust_pem=entry.trust_pem) as tls:
        tls.sendall(b"x")
        tls.recv(1)
    status, kind, body = get(metrics_port, "/")
    assert status == 200 and kind.startswith("text/html")
    page = Page()
    page.feed(body)
    assert page.outside == []  # self-contained: its script is inline, no styles or fonts fetched
    assert "a.test" in page.cells and "down.test" in page.cells
    assert "CN=tolvex test root" in page.cells  # a.test's issuer
    expires = entry.chain[0].not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert expires in page.cells
    assert "new.test" in page.cells and "none yet" in page.cells  # no certificate yet
    assert any(re.match(r"^serving; renewal in about \d+d \d+h$", c) for c in page.cells)  # time to renewal
    assert not any(re.search(r"\b0m\b", c) for c in page.cells)  # none for new.test


def test_unknown_paths_are_not_found(metered):
    _, _, metrics_port, _ = metered
    assert get(metrics_port, "/nothing")[0] == 404


def test_a_silent_metrics_client_does_not_hold_up_tls(metered):
    t, port, metrics_port, entry = metered
    with socket.create_connection((LOOPBACK, metrics_port), 5):  # connects and says nothing
        started = time.monotonic()
        with tls_connect(port, "a.test", trust_pem=entry.trust_pem) as tls:
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
        assert time.monotonic() - started < 2


def test_a_metrics_address_that_cannot_be_bound_is_fatal(run_tolvex, tmp_path):
    with socket.socket() as taken:
        taken.bind((LOOPBACK, 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        t = run_tolvex("--bind", f"{LOOPBACK}:{free_port()}", "--cache-dir", tmp_path / "cache",
                       "--metrics", f"{LOOPBACK}:{busy}")
        assert t.wait() == 1
    assert re.match(rf"^Metrics\('{LOOPBACK}:{busy}'\): bind: Address already in use$", t.messages[-1])


def test_a_failed_issuance_is_counted_and_shown(metered):
    t, port, metrics_port, _ = metered
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    with pytest.raises((OSError, ssl.SSLError)):  # the authority is out of reach (a dead proxy)
        tls_connect(port, "new.test", context=ctx).close()
    t.wait_for_line(r"^certificate for new\.test not obtained")
    m = parse_metrics(get(metrics_port, "/metrics")[2])
    assert m[("tolvex_certificate_issuance_attempts_total", frozenset({("name", "new.test")}))] == 1
    assert m[("tolvex_certificate_issuance_failures_total", frozenset({("name", "new.test")}))] == 1
    assert ("tolvex_certificate_expiry_timestamp_seconds", frozenset({("name", "new.test")})) not in m
    page = Page()
    page.feed(get(metrics_port, "/")[2])
    assert any("Couldn't connect" in c or "connect" in c.lower() for c in page.cells)
