"""Several upstreams per name: round robin over those up, failover within one client
connection, the down time and the lines that tell an upstream went down and came back."""

import re

import pytest

from conftest import LOOPBACK, TestCA, free_port, make_cache_entry, refused_address, tls_connect, wait_until
from test_metrics import get, parse_metrics


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def echo_through(port, ca, payload=b"ping"):
    """One client connection through tolvex: the payload must come back from an upstream."""
    with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
        c.sendall(payload)
        c.settimeout(10)
        got = b""
        while len(got) < len(payload):
            chunk = c.recv(len(payload) - len(got))
            assert chunk, "closed before the echo: the client was refused"
            got += chunk
        return got


def test_connections_go_round_robin_over_the_upstreams(served, tmp_path, upstream, ca):
    ups = [upstream() for _ in range(3)]
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    t, port = served("a.test=" + ",".join(u.address for u in ups))
    for i in range(9):
        assert echo_through(port, ca, b"n%d" % i) == b"n%d" % i
    assert [len(u.connections) for u in ups] == [3, 3, 3]


def test_an_upstream_killed_mid_run_refuses_no_client_and_comes_back(served, tmp_path, upstream, ca):
    first, second = upstream(), upstream()
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    t, port = served(f"a.test={first.address},{second.address}", "--upstream-down-time", "500ms")
    for _ in range(4):
        echo_through(port, ca)
    assert len(first.connections) == 2 and len(second.connections) == 2
    first.close()
    # Every client is served: the one whose turn was the dead upstream's moves on to the
    # other within its connection, and the next ones skip it while it is down.
    for _ in range(10):
        echo_through(port, ca)
    down = t.wait_for_line(r"^upstream '.*' of a\.test down")
    assert down == [f"upstream '{first.address}' of a.test down for 500ms: "
                    f"connect {first.address}: Connection refused"]
    assert not any("couldn't connect" in m for m in t.messages)
    # Back on its port: once its down time has passed, a connection tries it again.
    back = upstream(port=first.port)

    def served_by_first_again():
        echo_through(port, ca)
        return len(back.connections) > 0

    wait_until(served_by_first_again, 10.0, 0.05, "a connection to the upstream that came back")
    assert t.wait_for_line(r"up again") == [f"upstream '{first.address}' of a.test up again"]
    assert len(t.wait_for_line(r"^upstream '.*' of a\.test down")) == 1


def test_every_upstream_down_is_the_unreachable_upstream_path(served, tmp_path, ca):
    dead = [refused_address(), refused_address()]
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    value = ",".join(dead)
    t, port = served(f"a.test={value}")
    for _ in range(3):
        with tls_connect(port, "a.test", trust_pem=ca.root_pem) as c:
            c.settimeout(10)
            assert c.recv(10) == b""  # close_notify
    lines = t.wait_for_line(re.escape(f": couldn't connect to upstream '{value}': "), count=3)
    assert "Connection refused" in lines[0]
    assert "every upstream is down" in lines[2]  # both down: none tried
    assert len(t.wait_for_line(r"^upstream '.*' of a\.test down for 10s: ", count=2)) == 2


@pytest.mark.parametrize("value,why", [
    ("127.0.0.1:1,", "an empty upstream in the list"),
    ("127.0.0.1:1,,127.0.0.1:2", "an empty upstream in the list"),
    ("127.0.0.1:1,127.0.0.1:1", "upstream '127.0.0.1:1' given twice"),
    ("127.0.0.1:1,127.0.0.1:70000", "upstream '127.0.0.1:70000': invalid port \"70000\""),
    ("127.0.0.1:1,127.0.0.1:0", "upstream '127.0.0.1:0': port 0"),
    ("127.0.0.1:1,:80", "upstream ':80': missing host"),
    (",".join(f"h:{p}" for p in range(1, 10001)), "more than 64 upstreams"),
], ids=["empty last", "empty inner", "duplicate", "port too large", "port 0", "no host", "10 000 entries"])
def test_a_bad_upstream_list_is_a_rejected_argument(run_tolvex, tmp_path, value, why):
    t = run_tolvex(f"a.test={value}")
    assert t.wait() == 1
    assert t.lines == [f"Invalid upstreams for a.test: {why}\n"]
    assert list(tmp_path.iterdir()) == []


def test_each_upstream_has_its_counts_and_state_in_the_metrics(served, tmp_path, upstream, ca):
    live = upstream()
    dead = refused_address()
    metrics_port = free_port()
    make_cache_entry(tmp_path / "cache", "a.test", ca=ca)
    t, port = served(f"a.test={live.address},{dead}", "--metrics", f"{LOOPBACK}:{metrics_port}")
    for _ in range(4):
        echo_through(port, ca)
    m = parse_metrics(get(metrics_port, "/metrics")[2])

    def sample(family, address):
        return m[(family, frozenset({("name", "a.test"), ("upstream", address)}))]

    # Turns alternate: the dead one's first turn fails over to the live one and marks it
    # down, so every later connection goes to the live one.
    assert sample("tolvex_upstream_connections_total", live.address) == 4
    assert sample("tolvex_upstream_connections_total", dead) == 0
    assert sample("tolvex_upstream_connect_failures_total", dead) == 1
    assert sample("tolvex_upstream_connect_failures_total", live.address) == 0
    assert sample("tolvex_upstream_up", live.address) == 1
    assert sample("tolvex_upstream_up", dead) == 0
