"""Authority faults through devca's RFC 8555 mode: storms of 5xx and badNonce replies,
garbage, oversized, empty and cut replies, slow replies and an authority that is down.
Each issuance ends (served or failed) within its deadline, a name held in the cache is
served meanwhile without delay, the process stays up, and the cache directory only ever
holds whole entries.

TOLVEX_SOAK=full adds a reply slower than the handshake's whole issuance deadline and a
badNonce storm without end (each takes the five minutes of that deadline).
The figures are printed at the end.
"""

import os
import threading
import time

import pytest

from conftest import TestCA, make_cache_entry, tls_connect

pytest.register_assert_rewrite("devca_fixture")  # before the import below
from test_disk_faults import check_directory  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture

FULL = os.environ.get("TOLVEX_SOAK") == "full"
ISSUANCE_DEADLINE = 300  # a first issuance's handshake waits at most five minutes

FAULTS = {
    "5xx_storm": [{"resource": "*", "status": 500, "count": -1}],
    "503_retry_after": [{"resource": "newOrder", "status": 503, "retry_after": "1", "count": 3}],
    # badNonce replies are repeated until the deadline: a storm without end is for the long form.
    "bad_nonce_storm": [{"resource": "*", "status": 400, "type": "badNonce", "count": -1 if FULL else 3}],
    "garbage_body": [{"resource": "newOrder", "body": "garbage"}],
    "oversized_body": [{"resource": "finalize", "body": "oversized", "size": 8 << 20}],
    "empty_body": [{"resource": "newOrder", "body": "empty", "status": 201}],
    "cut_reply": [{"resource": "newAccount", "body": "cut"}],
    "slow_replies": [{"resource": "*", "delay": 1.0, "count": 6}],
}
if FULL:
    FAULTS["slower_than_the_deadline"] = [{"resource": "newOrder", "delay": ISSUANCE_DEADLINE + 30}]


def held_served_promptly(port, ca):
    started = time.monotonic()
    with tls_connect(port, "held.test", trust_pem=ca.root_pem, timeout=30) as c:
        c.sendall(b"x")
        assert c.recv(1) == b"x"
    return time.monotonic() - started


@pytest.mark.parametrize("fault", list(FAULTS) + ["authority_down"])
def test_each_issuance_ends_in_time_while_other_names_are_served(issuing, fault, capsys):
    stack = issuing("a.test", "held.test", protocol="rfc8555")
    held_ca = TestCA()
    make_cache_entry(stack.cache_dir, "held.test", ca=held_ca)
    if fault == "authority_down":
        stack.ca.stop()
    else:
        stack.ca.control(faults=FAULTS[fault])

    outcome = {}

    def issue():
        outcome["result"] = stack.handshake_fails("a.test", timeout=ISSUANCE_DEADLINE + 60)

    issuance = threading.Thread(target=issue, daemon=True)
    issuance.start()
    time.sleep(0.3)
    # A name held in the cache is not held up by the issuance in trouble.
    waited = held_served_promptly(stack.port, held_ca)
    issuance.join(ISSUANCE_DEADLINE + 90)
    assert not issuance.is_alive(), "the issuance did not end"
    failed, took, _ = outcome["result"]
    assert took < ISSUANCE_DEADLINE + 10
    assert waited < 5, f"a held name waited {waited:.1f}s"
    assert stack.tolvex.running()
    found = check_directory(stack.cache_dir, ["a.test", "held.test"])
    assert ("a.test" in found) == (not failed), "an entry for a failed issuance, or none for a served one"
    with capsys.disabled():
        print(f"\nauthority fault {fault}: issuance {'failed' if failed else 'served'} after {took:.1f}s, "
              f"held name served in {waited:.2f}s, cache entries {found}, all whole")
