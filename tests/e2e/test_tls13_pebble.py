"""tls-alpn-01 over TLS 1.3: Debian's Pebble (Go's crypto/tls, which negotiates TLS 1.3
whenever the server offers it) validates on tolvex's own listener with --tls-max 1.3; the
first handshake of a name, retried after a HelloRetryRequest, starts one issuance."""

import re

import pytest

from conftest import LOOPBACK, free_port, wait_until

pytest.register_assert_rewrite("devca_fixture", "pebble_fixture")  # before the imports below
from devca_fixture import HANDSHAKE_TIMEOUT  # noqa: E402
from test_metrics import get, parse_metrics  # noqa: E402
from tls13_fixtures import s_client_handshake  # noqa: E402

pytest_plugins = ["pebble_fixture"]  # the pebble_issuing fixture


def handshakes(metrics_port):
    """{(version, kind): count} of the completed handshakes."""
    out = {}
    for (name, labels), value in parse_metrics(get(metrics_port, "/metrics")[2]).items():
        if name == "tolvex_tls_handshakes_total" and value:
            key = (dict(labels)["version"], dict(labels)["kind"])
            out[key] = out.get(key, 0) + value
    return out


def events(tolvex, pattern):
    return [m for m in tolvex.messages if re.search(pattern, m)]


def test_pebble_validates_over_tls13_and_the_name_is_served(pebble_issuing, tmp_path):
    metrics_port = free_port()
    stack = pebble_issuing("a.test", args=("--tls-min", "1.2", "--tls-max", "1.3",
                                           "--metrics", f"{LOOPBACK}:{metrics_port}"))
    root = tmp_path / "pebble-root.pem"
    root.write_bytes(stack.ca.root_pem)
    # The first handshake, whose first key share the server does not take: a
    # HelloRetryRequest, then it waits for the issuance.
    out = s_client_handshake(stack.port, "-servername", "a.test", "-tls1_3", "-groups", "P-521:X25519",
                             "-CAfile", str(root), "-msg", timeout=HANDSHAKE_TIMEOUT)
    assert len(re.findall(r">>> .*ClientHello", out)) == 2
    assert "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256" in out and "Verify return code: 0 (ok)" in out
    assert len(events(stack.tolvex, r"^tls-alpn-01 validation for a\.test answered$")) >= 1
    assert len(events(stack.tolvex, r"^certificate for a\.test obtained from the authority")) == 1
    stack.roundtrip("a.test")   # a TLS 1.2 client, verified against Pebble's root

    # Every handshake was TLS 1.3 but the last: Pebble's validations and the first client.
    validations = len(events(stack.tolvex, r"^tls-alpn-01 validation for a\.test answered$"))
    wait_until(lambda: handshakes(metrics_port).get(("TLSv1.2", "full")) == 1, what="the TLS 1.2 handshake counted")
    counts = handshakes(metrics_port)
    assert counts.get(("TLSv1.3", "full"), 0) >= 1 + validations, counts
    assert set(counts) <= {("TLSv1.3", "full"), ("TLSv1.2", "full")}, counts
