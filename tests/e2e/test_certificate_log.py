"""The certificate events in tolvex's log as an operator reads them, through the
development CA: one line per event, never one per handshake."""

import datetime
import re
import threading

import pytest

pytest.register_assert_rewrite("devca_fixture")  # before the import below
from devca_fixture import HANDSHAKE_TIMEOUT  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture

UTC = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def utc_text(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def certificate_lines(tolvex):
    return [m for m in tolvex.messages if "certificate for" in m or "validation" in m]


def test_issued_certificate_its_validation_and_its_reload_after_a_restart(issuing):
    stack = issuing("a.test")
    leaf = stack.roundtrip("a.test")
    stack.roundtrip("a.test")
    expires = utc_text(leaf.not_valid_after.replace(tzinfo=datetime.timezone.utc))
    lines = certificate_lines(stack.tolvex)
    assert len(lines) == 2, lines
    assert re.fullmatch(r"tls-sni validation [0-9a-f]{32}\.[0-9a-f]{32}(\.token)?\.acme\.invalid answered", lines[0]), lines
    assert re.fullmatch(r'certificate for a\.test obtained from the authority: expires ' + expires +
                        r', issuer "CN=[^"]+"', lines[1]), lines

    stack.start_tolvex()
    stack.roundtrip("a.test")
    stack.roundtrip("a.test")
    lines = certificate_lines(stack.tolvex)
    assert len(lines) == 1, lines
    assert re.fullmatch(r'certificate for a\.test loaded from the cache: expires ' + expires +
                        r', issuer "CN=[^"]+"', lines[0]), lines


def test_many_handshakes_on_one_failed_issuance_give_one_line(issuing):
    stack = issuing("a.test", settings={"authz_invalid": True, "validation_delay": 1.0})
    failures, start = [None] * 20, threading.Barrier(20)

    def handshake(i):
        start.wait(10)
        failures[i] = stack.handshake_fails("a.test", HANDSHAKE_TIMEOUT)[0]

    threads = [threading.Thread(target=handshake, args=(i,)) for i in range(len(failures))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert all(failures), failures
    for _ in range(20):  # inside the one-minute barrier: failed at once, no new line
        assert stack.handshake_fails("a.test")[0]
    lines = certificate_lines(stack.tolvex)
    assert len(lines) == 1, lines
    assert re.fullmatch(r"certificate for a\.test not obtained: .+; next attempt with the first handshake after "
                        + UTC, lines[0]), lines
    assert "\n" not in lines[0]
