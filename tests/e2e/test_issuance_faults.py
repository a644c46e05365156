"""Issuance against a CA that misbehaves on purpose: refused registrations, bad nonces,
failing or odd authorizations, deferred certificates, certificates near their end."""

import threading
import time

import pytest

from conftest import wait_until

pytest.register_assert_rewrite("devca_fixture")  # before the import below
from devca_fixture import sequence  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture


def acme_steps(stack):
    return sequence(stack.ca.requests())


def in_background(fn, *args):
    """Runs fn in a thread; the returned function joins it (bounded) and gives its result."""
    result = {}
    thread = threading.Thread(target=lambda: result.update(value=fn(*args)), daemon=True)
    thread.start()

    def join(timeout=90):
        thread.join(timeout)
        assert not thread.is_alive(), "the handshake did not end"
        return result["value"]

    return join


def test_unsupported_challenges_only_fail_without_answering(issuing):
    stack = issuing("a.test", settings={"challenges": ["http-01", "dns-01"]})
    failed, _, _ = stack.handshake_fails("a.test")
    assert failed
    assert acme_steps(stack) == [("GET", "directory", 200), ("POST", "new-reg", 201), ("POST", "reg", 202),
                                 ("POST", "new-authz", 201)]
    assert stack.ca.entries(method="VALIDATE") == []
    assert not [f for f in stack.cache_files() if f.endswith(".acme.invalid")]


@pytest.mark.slow  # waits out the one-minute barrier after a failed issuance
def test_failed_issuance_bars_the_name_for_one_minute(issuing):
    stack = issuing("a.test", settings={"authz_invalid": True})
    failed, _, _ = stack.handshake_fails("a.test")
    failed_at = time.monotonic()
    assert failed
    assert stack.ca.entries(method="VALIDATE")[0]["status"] == "invalid"
    assert stack.ca.counts()["certificates"] == 0
    stack.ca.control(authz_invalid=False)

    seen = len(stack.ca.log()["requests"])
    failed, took, _ = stack.handshake_fails("a.test")
    assert failed and took < 5, "within the minute a handshake fails at once"
    assert len(stack.ca.log()["requests"]) == seen, "and without CA traffic"

    # Keep trying; the name may only reach the CA again once the minute is over.
    while stack.handshake_fails("a.test")[0]:
        assert time.monotonic() - failed_at < 90, "the name stayed barred after the minute"
        time.sleep(2)
    assert time.monotonic() - failed_at >= 55
    first_retry = stack.ca.entries(method="POST", resource="new-authz")[1]
    assert first_retry["time"] - stack.ca.entries(method="POST", resource="new-authz")[0]["time"] >= 55
    assert stack.ca.counts()["certificates"] == 1


def test_registration_conflict_reads_the_account_back_and_counts_as_registered(issuing):
    stack = issuing("a.test", "b.test", settings={"new_reg_conflict": True})
    stack.roundtrip("a.test")
    stack.roundtrip("b.test")
    steps = acme_steps(stack)
    # The account the conflict points to has agreed already: read back, nothing to update.
    assert steps[:4] == [("GET", "directory", 200), ("POST", "new-reg", 409), ("POST", "reg", 202),
                         ("POST", "new-authz", 201)]
    assert [s[1] for s in steps].count("new-reg") == 1, "registered once for the process"
    assert [s[1] for s in steps].count("reg") == 1
    assert [s[1] for s in steps].count("directory") == 1


def test_an_account_left_without_agreement_is_agreed_by_the_next_process(issuing):
    """The registration of the first process ends between new-reg and the agreement (here
    the authority refuses the update; a process killed in between leaves the same): the next
    process gets 409 for the stored key, finds the account unagreed and agrees."""
    stack = issuing("a.test", settings={"reg_fail": 1})
    failed, _, _ = stack.handshake_fails("a.test")
    assert failed
    assert acme_steps(stack) == [("GET", "directory", 200), ("POST", "new-reg", 201), ("POST", "reg", 500)]

    seen = len(acme_steps(stack))
    stack.start_tolvex()
    stack.roundtrip("a.test")
    steps = acme_steps(stack)[seen:]
    assert steps[:5] == [("GET", "directory", 200), ("POST", "new-reg", 409), ("POST", "reg", 202),
                         ("POST", "reg", 202), ("POST", "new-authz", 201)]
    regs = [e["payload"] for e in stack.ca.entries(method="POST") if e.get("resource") == "reg"][-2:]
    assert regs[0] == {"resource": "reg"}
    assert set(regs[1]) == {"resource", "agreement"}


def test_registration_server_error_fails_and_next_issuance_registers_again(issuing):
    stack = issuing("a.test", "b.test", settings={"new_reg_fail": 1})
    failed, _, _ = stack.handshake_fails("a.test")
    assert failed
    assert acme_steps(stack) == [("GET", "directory", 200), ("POST", "new-reg", 500)]
    with open(stack.entry_path("acme_account.key"), "rb") as f:
        account_key = f.read()

    stack.roundtrip("b.test")
    steps = acme_steps(stack)
    assert steps[2:5] == [("GET", "directory", 200), ("POST", "new-reg", 201), ("POST", "reg", 202)]
    posts = stack.ca.entries(method="POST")
    assert {e["account"] for e in posts} == {posts[0]["account"]}, "the stored key is used again"
    with open(stack.entry_path("acme_account.key"), "rb") as f:
        assert f.read() == account_key


@pytest.mark.parametrize("burst, retry_after, gap", [
    (2, None, (1.9, None)),  # the back-off: 2 s (plus jitter) before the first repeat
    (1, "5", (4.9, None)),  # Retry-After replaces the back-off
    (1, "0", (0, 1.5)),  # and zero means no wait
], ids=["back-off", "retry-after-5", "retry-after-0"])
def test_bad_nonce_is_retried_with_a_fresh_nonce(issuing, burst, retry_after, gap):
    stack = issuing("a.test", settings={"bad_nonce": burst, "bad_nonce_retry_after": retry_after})
    stack.roundtrip("a.test")
    requests = stack.ca.requests()
    # Each badNonce empties the nonce pool, so the repeat first asks for a nonce with HEAD.
    assert sequence(requests)[:2 + 2 * burst] == [("GET", "directory", 200)] + \
        [("POST", "new-reg", 400), ("HEAD", "new-reg", 405)] * burst + [("POST", "new-reg", 201)]
    assert [e.get("error") for e in requests[1:1 + 2 * burst:2]] == ["urn:acme:error:badNonce"] * burst
    assert "gzip" not in (requests[2]["accept_encoding"] or ""), "HEAD requests ask for no compression"
    waited = requests[2]["time"] - requests[1]["time"]
    assert waited >= gap[0] and (gap[1] is None or waited < gap[1]), waited
    assert [e["method"] for e in requests[2 + 2 * burst:]].count("HEAD") == 0


@pytest.mark.parametrize("retry_after, polls, gap", [("1", 2, 0.9), (None, 1, 2.9)],
                         ids=["retry-after-1", "no-retry-after"])
def test_deferred_certificate_is_polled(issuing, retry_after, polls, gap):
    stack = issuing("a.test", settings={"cert_deferred": True, "cert_pending_polls": polls,
                                        "cert_retry_after": retry_after})
    leaf = stack.roundtrip("a.test")
    requests = stack.ca.requests()
    new_cert = [i for i, e in enumerate(requests) if e.get("resource") == "new-cert"]
    tail = requests[new_cert[0]:]
    assert [(e["method"], e["resource"], e["status"]) for e in tail] == \
        [("POST", "new-cert", 201)] + [("GET", "cert", 202)] * polls + \
        [("GET", "cert", 200), ("GET", "issuer-cert", 200), ("GET", "root-cert", 200)]
    assert "%x" % leaf.serial_number == tail[0]["serial"]
    times = [e["time"] for e in tail[1:polls + 2]]
    assert min(b - a for a, b in zip(times, times[1:])) >= gap


def test_authorization_poll_keeps_going_through_errors(issuing):
    stack = issuing("a.test", settings={"authz_404": True})
    join = in_background(stack.roundtrip, "a.test")
    log = stack.ca.wait_for("two failed polls", lambda doc: len(
        [e for e in doc["requests"] if e.get("resource") == "authz" and e["status"] == 404]) >= 2)
    failed = [e for e in log["requests"] if e.get("resource") == "authz" and e["status"] == 404]
    assert failed[1]["time"] - failed[0]["time"] >= 1.9, "an error reply raises the back-off to 2 s"
    stack.ca.control(authz_404=False)
    leaf = join()
    assert "%x" % leaf.serial_number == stack.ca.entries(method="POST", resource="new-cert")[0]["serial"]


def test_certificate_near_its_end_is_renewed_at_once_with_the_same_key(issuing):
    day = 86400
    # the first certificate is 61 days old with 29 days (696 hours) left; later ones are fresh
    stack = issuing("a.test", settings={"cert_plan": [[61 * day, 29 * day]]})
    first = stack.roundtrip("a.test")
    log = stack.ca.wait_for("the renewal", lambda doc: doc["counts"]["certificates"] >= 2, timeout=60)
    issued = [e for e in log["requests"] if e.get("resource") == "new-cert" and e["status"] == 201]
    assert issued[0]["key"] == issued[1]["key"], "a renewal requests its certificate for the same key"
    assert "%x" % first.serial_number == issued[0]["serial"]
    renewal = [e for e in log["requests"][log["requests"].index(issued[0]) + 1:]
               if e["method"] not in ("CONNECT", "VALIDATE")]
    # after the first chain, the renewal starts at new-authz: no directory, no registration
    steps = sequence(renewal)
    assert steps[:3] == [("GET", "issuer-cert", 200), ("GET", "root-cert", 200), ("POST", "new-authz", 201)]
    assert not {"directory", "new-reg", "reg"} & {s[1] for s in steps}

    def renewed_in_cache():
        key, chain = stack.cached_chain("a.test")
        return "%x" % chain[0].serial_number == issued[1]["serial"] and key
    key = wait_until(renewed_in_cache, 20, 0.1, "the renewed certificate in the cache")
    assert key.public_key().public_numbers() == first.public_key().public_numbers()
    assert "%x" % stack.roundtrip("a.test").serial_number == issued[1]["serial"]
    time.sleep(2)
    assert stack.ca.counts()["certificates"] == 2, "a fresh certificate is not renewed again"
