"""tolvex against the development CA's RFC 8555 mode, for what Pebble cannot do: the
request flow as the CA sees it, renewal steered by renewalInfo ("replaces"), profiles,
external account binding checked by the CA, rate limits and Retry-After, problem
documents, broken and slow replies, orders stuck in "processing", certificates that do not
match, and the log line each event gives.
"""

import calendar
import os
import re
import threading
import time

import pytest

pytest.register_assert_rewrite("devca_fixture", "rfc8555_client")  # before the imports below
from devca_fixture import HANDSHAKE_TIMEOUT, sequence, spki_sha256  # noqa: E402
from rfc8555_client import b64url, cert_id  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture

UTC = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
NOT_OBTAINED = r"^certificate for a\.test not obtained: "


def rfc8555(issuing, *names, settings=None, args=()):
    return issuing(*(names or ("a.test",)), settings=settings, protocol="rfc8555", args=args)


def events(tolvex, pattern):
    return [m for m in tolvex.messages if re.search(pattern, m)]


def next_attempt(line):
    """The time a failure line gives for the next attempt, as seconds since the epoch."""
    found = re.search(r"(?:after|at) (" + UTC + ")$", line)
    assert found, line
    return calendar.timegm(time.strptime(found.group(1), "%Y-%m-%dT%H:%M:%SZ"))


def assert_nothing_cached(stack, name="a.test"):
    files = stack.cache_files()
    assert name not in files, files
    assert not [f for f in files if f.startswith(".") or f.endswith(".tmp")], files


def test_flow_as_the_authority_sees_it(issuing):
    stack = rfc8555(issuing, settings={"validation_connections": 3},
                    args=["--acme-email", "ops@a.test"])
    leaf = stack.roundtrip("a.test")
    ca = stack.ca
    steps = sequence(ca.requests())
    posts = [resource for method, resource, status in steps if method == "POST"]
    assert posts[0] == "newAccount" and "newOrder" in posts and "finalize" in posts and posts[-1] == "certificate"
    assert posts.index("challenge") < posts.index("finalize")
    account = ca.entries("POST", "newAccount")[0]
    assert "jwk" in account["protected_keys"] and account["payload"]["termsOfServiceAgreed"] is True
    assert account["payload"]["contact"] == ["mailto:ops@a.test"]
    for entry in ca.entries("POST"):
        assert entry["content_type"].startswith("application/jose+json")
        if entry["resource"] != "newAccount":
            assert "kid" in entry["protected_keys"] and "jwk" not in entry["protected_keys"], entry
    challenge = [e for e in ca.entries("POST", "challenge") if e.get("payload") is not None]
    assert [e["payload"] for e in challenge] == [{}] and challenge[0]["challenge_type"] == "tls-alpn-01"
    for entry in ca.entries("POST", "order") + ca.entries("POST", "certificate"):
        assert entry["payload"] is None  # reads are POST-as-GET
    validation = ca.entries("VALIDATE")[0]
    assert validation["status"] == "valid" and validation["connections"] == 3
    key, chain = stack.cached_chain("a.test")
    assert chain[0].serial_number == leaf.serial_number
    assert ca.entries("POST", "finalize", 200)[0]["key"] == spki_sha256(key.public_key())
    assert events(stack.tolvex, r"^certificate for a\.test obtained from the authority: expires " + UTC)

    stack.tolvex.stop()
    os.unlink(stack.entry_path("a.test"))
    stack.start_tolvex()  # the same account key: the account is found again, not made anew
    stack.roundtrip("a.test")
    assert [e["status"] for e in ca.entries("POST", "newAccount")] == [201, 200]


def test_renewal_of_a_short_lived_certificate_names_the_certificate_it_replaces(issuing):
    # The first certificate lives 7 minutes and is due at once; the renewed one 90 days.
    stack = rfc8555(issuing, settings={"cert_plan": [[300, 120]]})
    first = stack.roundtrip("a.test")
    stack.ca.wait_for("the renewal", lambda log: log["counts"]["certificates"] >= 2, 60)
    orders = stack.ca.entries("POST", "newOrder", 201)
    assert "replaces" not in orders[0] and orders[1]["replaces"] == cert_id(first)
    stack.tolvex.wait_for_line(r"^certificate for a\.test renewed: expires " + UTC, 30)
    second = stack.roundtrip("a.test")
    assert second.serial_number != first.serial_number
    assert stack.cached_chain("a.test")[1][0].serial_number == second.serial_number


def test_profile_offered_is_asked_for(issuing):
    stack = rfc8555(issuing, settings={"profiles": {"classic": "90 days", "shortlived": "6 days"}},
                    args=["--acme-profile", "shortlived"])
    stack.roundtrip("a.test")
    assert stack.ca.entries("POST", "newOrder", 201)[0]["payload"]["profile"] == "shortlived"


@pytest.mark.parametrize("profiles, offered", [({"classic": "90 days", "tlsserver": "x"}, "classic, tlsserver"),
                                               ({}, None)], ids=["others-offered", "none-offered"])
def test_profile_not_offered_is_an_error_naming_the_offered_ones(issuing, profiles, offered):
    stack = rfc8555(issuing, settings={"profiles": profiles}, args=["--acme-profile", "shortlived"])
    assert stack.handshake_fails("a.test")[0]
    line = stack.tolvex.wait_for_line(NOT_OBTAINED)[0]
    assert "shortlived" in line
    if offered:
        assert "classic" in line and "tlsserver" in line, line
    assert not stack.ca.entries("POST", "newOrder", 201)  # refused before ordering
    assert_nothing_cached(stack)


def test_external_account_binding(issuing, tmp_path):
    mac_key = b64url(os.urandom(32))
    eab = tmp_path / "eab"
    eab.write_text(f"kid-7\n{mac_key}\n")
    eab.chmod(0o600)
    settings = {"eab_required": True, "eab_keys": {"kid-7": mac_key}}
    stack = rfc8555(issuing, settings=settings, args=["--acme-eab", str(eab)])
    stack.roundtrip("a.test")
    binding = stack.ca.entries("POST", "newAccount", 201)[0]["eab"]
    assert binding == {"kid": "kid-7", "alg": "HS256", "keys": ["alg", "kid", "url"]}
    assert not [line for line in stack.tolvex.lines if mac_key in line]

    refused = rfc8555(issuing, settings=settings)
    assert refused.handshake_fails("a.test")[0]
    line = refused.tolvex.wait_for_line(NOT_OBTAINED)[0]
    assert "externalAccountRequired" in line or "external account" in line, line


@pytest.mark.parametrize("fault, words", [
    ({"status": 429, "type": "rateLimited", "retry_after": "7200", "detail": "too many new orders recently"},
     "too many new orders recently"),
    ({"status": 503, "retry_after": "3600", "detail": "down for maintenance"}, "down for maintenance"),
], ids=["rate-limited", "unavailable"])
def test_retry_after_pushes_the_next_attempt(issuing, fault, words):
    stack = rfc8555(issuing, settings={"faults": [dict(fault, resource="newOrder", count=-1)]})
    before = time.time()
    assert stack.handshake_fails("a.test")[0]
    line = stack.tolvex.wait_for_line(NOT_OBTAINED)[0]
    assert words in line, line
    assert next_attempt(line) >= before + int(fault["retry_after"]) - 5, line
    asked = len(stack.ca.entries("POST", "newOrder"))
    for _ in range(5):
        assert stack.handshake_fails("a.test")[0]
    assert len(stack.ca.entries("POST", "newOrder")) == asked  # nothing asked before that time
    assert_nothing_cached(stack)


def test_problem_document_with_subproblems_becomes_the_error_text(issuing):
    fault = {"resource": "newOrder", "status": 400, "type": "rejectedIdentifier", "detail": "policy forbids",
             "subproblems": [{"type": "urn:ietf:params:acme:error:rejectedIdentifier",
                              "detail": "a.test is on a block list", "identifier": {"type": "dns", "value": "a.test"}}]}
    stack = rfc8555(issuing, settings={"faults": [fault]})
    assert stack.handshake_fails("a.test")[0]
    line = stack.tolvex.wait_for_line(NOT_OBTAINED)[0]
    for words in ("rejectedIdentifier", "policy forbids", "a.test is on a block list"):
        assert words in line, line


def test_failed_validation_gives_the_problem_text(issuing):
    stack = rfc8555(issuing, settings={"authz_invalid": True})
    failed, elapsed, _ = stack.handshake_fails("a.test")
    assert failed and elapsed < HANDSHAKE_TIMEOUT
    line = stack.tolvex.wait_for_line(NOT_OBTAINED)[0]
    assert "validation refused (switch)" in line, line
    assert_nothing_cached(stack)


@pytest.mark.parametrize("fault", [
    {"resource": "newOrder", "body": "garbage"},
    {"resource": "finalize", "body": "garbage"},
    {"resource": "newOrder", "body": "oversized", "size": 4 << 20},
    {"resource": "certificate", "body": "oversized", "size": 4 << 20},
    {"resource": "newOrder", "body": "cut", "count": -1},
    {"resource": "certificate", "body": "cut", "count": -1},
    {"resource": "directory", "body": "empty"},
], ids=["garbage-order", "garbage-finalize", "oversized-order", "oversized-certificate", "cut-order",
        "cut-certificate", "empty-directory"])
def test_broken_replies_end_in_a_clean_error(issuing, fault):
    stack = rfc8555(issuing, settings={"faults": [fault]})
    failed, elapsed, _ = stack.handshake_fails("a.test")
    assert failed and elapsed < HANDSHAKE_TIMEOUT
    stack.tolvex.wait_for_line(NOT_OBTAINED)
    assert stack.tolvex.running()
    assert_nothing_cached(stack)


ISSUANCE_DEADLINE = 300  # seconds tolvex gives one issuance at a handshake


@pytest.mark.slow  # may wait out the issuance deadline
def test_order_stuck_in_processing_ends_within_the_deadline(issuing):
    stack = rfc8555(issuing, settings={"order_processing_polls": -1, "order_retry_after": "86400"})
    failed, elapsed, _ = stack.handshake_fails("a.test", ISSUANCE_DEADLINE + 30)
    assert failed and elapsed < ISSUANCE_DEADLINE + 15
    line = stack.tolvex.wait_for_line(NOT_OBTAINED)[0]
    assert "deadline" in line or "processing" in line, line
    assert_nothing_cached(stack)


@pytest.mark.parametrize("mismatch", ["key", "name"])
def test_certificate_that_does_not_match_is_refused(issuing, mismatch):
    stack = rfc8555(issuing, settings={"cert_mismatch": mismatch})
    assert stack.handshake_fails("a.test")[0]
    stack.tolvex.wait_for_line(NOT_OBTAINED)
    assert_nothing_cached(stack)


def test_bad_nonce_storm_and_slow_replies_are_waited_out(issuing):
    # tolvex waits longer after each badNonce in a row: three keep the test short
    faults = [{"resource": "*", "status": 400, "type": "badNonce", "count": 3},
              {"resource": "finalize", "delay": 2.0}]
    stack = rfc8555(issuing, settings={"faults": faults})
    stack.roundtrip("a.test")
    assert len([e for e in stack.ca.requests() if e.get("error", "").endswith(":badNonce")]) == 3


def test_a_thousand_handshakes_on_one_failed_issuance_give_one_line(issuing):
    stack = rfc8555(issuing, settings={"faults": [{"resource": "newOrder", "status": 429, "type": "rateLimited",
                                                   "retry_after": "600", "delay": 1.0, "count": -1}]})
    results, start = [None] * 20, threading.Barrier(20)

    def handshake(i):
        start.wait(10)
        results[i] = stack.handshake_fails("a.test")[0]

    threads = [threading.Thread(target=handshake, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANDSHAKE_TIMEOUT)
    assert all(results), results
    for _ in range(1000):
        assert stack.handshake_fails("a.test", 10)[0]
    lines = events(stack.tolvex, r"^certificate for a\.test")
    assert len(lines) == 1 and re.match(NOT_OBTAINED, lines[0]), lines
    assert len(stack.ca.entries("POST", "newOrder")) == 1
