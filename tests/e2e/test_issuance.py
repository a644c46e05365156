"""On-demand issuance through the development CA: what tolvex sends, what it keeps in its
cache directory, and when it does not ask the CA at all."""

import datetime
import os
import re
import stat
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from conftest import wait_until

pytest.register_assert_rewrite("devca_fixture")  # before the import below
from devca_fixture import account_thumbprint, pem_blocks, sequence, spki_sha256  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture

TERMS = "https://acme-v02.api.letsencrypt.org/terms"  # the host of the default directory
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")

FIRST_ISSUANCE = [
    ("GET", "directory", 200),
    ("POST", "new-reg", 201),
    ("POST", "reg", 202),
    ("POST", "new-authz", 201),
    ("POST", "challenge", 202),
    ("GET", "authz", 200),
    ("POST", "new-cert", 201),
    ("GET", "issuer-cert", 200),
    ("GET", "root-cert", 200),
]


def by_resource(entries, resource):
    return [e for e in entries if e.get("resource") == resource]


def wait_for_challenge_entries_gone(stack):
    return wait_until(lambda: not [f for f in stack.cache_files() if f.endswith(".acme.invalid")], 10, 0.05,
                      "the validation entry to be removed")


def test_first_issuance_sends_the_draft_sequence(issuing):
    stack = issuing("a.test")
    leaf = stack.roundtrip("a.test")
    requests = stack.ca.requests()
    assert sequence(requests) == FIRST_ISSUANCE

    posts = [e for e in requests if e["method"] == "POST"]
    assert {e["account"] for e in posts} == {posts[0]["account"]}
    for e in posts:
        assert e["protected_keys"] == ["alg", "jwk", "nonce"] and e["alg"] == "ES256"
        assert e["content_type"] == "application/jose+json"
    for e in requests:
        assert "gzip" in (e["accept_encoding"] or ""), e

    assert by_resource(posts, "new-reg")[0]["payload"] == {"resource": "new-reg"}
    assert by_resource(posts, "reg")[0]["payload"] == {"resource": "reg", "agreement": TERMS}
    assert by_resource(posts, "new-authz")[0]["payload"] == {
        "resource": "new-authz", "identifier": {"type": "dns", "value": "a.test"}}
    challenge = by_resource(posts, "challenge")[0]
    assert list(challenge["payload"]) == ["resource", "type", "keyAuthorization"]
    assert challenge["payload"]["type"] == "tls-sni-02"
    assert challenge["payload"]["keyAuthorization"].endswith("." + challenge["account"])

    new_cert = by_resource(posts, "new-cert")[0]
    assert list(new_cert["payload"]) == ["resource", "csr", "notBefore"]
    not_before = new_cert["payload"]["notBefore"]
    assert RFC3339.match(not_before), not_before
    sent = datetime.datetime.fromisoformat(not_before.replace("Z", "+00:00"))
    assert abs((datetime.datetime.fromtimestamp(new_cert["time"], datetime.timezone.utc) - sent).total_seconds()) < 120

    validations = stack.ca.entries(method="VALIDATE")
    assert [(v["resource"], v["status"]) for v in validations] == [("tls-sni-02", "valid")]
    assert [len(n) for n in validations[0]["sans"]] == [84, 81] and validations[0]["sni"] == validations[0]["sans"][0]

    assert "%x" % leaf.serial_number == new_cert["serial"]
    assert spki_sha256(leaf.public_key()) == new_cert["key"]
    assert leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
        x509.DNSName) == ["a.test"]


def test_cache_directory_after_first_issuance(issuing):
    stack = issuing("a.test")
    leaf = stack.roundtrip("a.test")
    wait_for_challenge_entries_gone(stack)
    assert stack.cache_files() == ["a.test", "acme_account.key"]
    for directory in (stack.cache_dir, os.path.dirname(stack.cache_dir)):
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700, directory
    for name in stack.cache_files():
        assert stat.S_IMODE(os.stat(stack.entry_path(name)).st_mode) == 0o600, name

    with open(stack.entry_path("acme_account.key"), "rb") as f:
        account_pem = f.read()
    blocks = pem_blocks(account_pem)
    assert [kind for kind, _ in blocks] == ["EC PRIVATE KEY"]
    assert account_pem.endswith(b"-----END EC PRIVATE KEY-----\n")
    account_key = serialization.load_pem_private_key(account_pem, None)
    posted_keys = {e["account"] for e in stack.ca.requests() if e["method"] == "POST"}
    assert posted_keys == {account_thumbprint(account_key)}

    with open(stack.entry_path("a.test"), "rb") as f:
        entry = f.read()
    assert [kind for kind, _ in pem_blocks(entry)] == ["EC PRIVATE KEY"] + ["CERTIFICATE"] * 3
    assert entry.endswith(b"-----END CERTIFICATE-----\n")
    key, chain = stack.cached_chain("a.test")
    assert chain[0] == leaf
    assert key.public_key().public_numbers() == leaf.public_key().public_numbers()
    # leaf, then the issuer, then the root, each issued by the next
    assert [c.issuer for c in chain] == [c.subject for c in chain[1:]] + [chain[2].subject]


def test_restart_serves_from_cache_without_the_ca_and_a_new_name_registers_again(issuing):
    stack = issuing("a.test", "b.test")
    first = stack.roundtrip("a.test")
    wait_for_challenge_entries_gone(stack)
    before = len(stack.ca.log()["requests"])

    stack.start_tolvex()
    assert stack.roundtrip("a.test") == first
    # A cached certificate is served without an issuance: the most the CA sees is the
    # directory read that tells whether it offers renewal information.
    served = [e for e in stack.ca.log()["requests"][before:] if e["method"] not in ("CONNECT", "VALIDATE")]
    assert set(sequence(served)) <= {("GET", "directory", 200)}, "a cached certificate must not be issued again"

    stack.roundtrip("b.test")
    after = [e for e in stack.ca.log()["requests"][before:] if e["method"] not in ("CONNECT", "VALIDATE")]
    # A new process starts the exchange from the directory (read once); the CA knows the stored
    # key, and the account read back from the conflict's Location has agreed already.
    assert sequence(after)[0] == ("GET", "directory", 200)
    assert [s for s in sequence(after) if s[1] != "directory"][:3] == [("POST", "new-reg", 409),
                                                                       ("POST", "reg", 202),
                                                                       ("POST", "new-authz", 201)]
    assert [e["payload"] for e in after if e.get("resource") == "reg"] == [{"resource": "reg"}]
    assert {e["account"] for e in stack.ca.requests() if e["method"] == "POST"} == {after[1]["account"]}


def test_a_name_in_another_letter_case_is_issued_cached_and_routed_as_one(issuing):
    stack = issuing("a.test")
    first = stack.roundtrip("A.Test")  # not cached yet: issued for the host table's name
    new_authz = by_resource(stack.ca.requests(), "new-authz")
    assert [e["payload"]["identifier"]["value"] for e in new_authz] == ["a.test"]
    assert "a.test" in stack.cache_files() and "A.Test" not in stack.cache_files()
    assert stack.roundtrip("a.TEST") == first  # held now, in any letter case

    stack.start_tolvex()  # a new process finds it in the cache
    before = len(stack.ca.requests())
    assert stack.roundtrip("A.TEST") == first
    assert not by_resource(stack.ca.requests()[before:], "new-authz")


def test_concurrent_first_handshakes_share_one_issuance(issuing):
    stack = issuing("a.test", settings={"validation_delay": 1.0})
    results, start = [None] * 16, threading.Barrier(16)

    def handshake(i):
        start.wait(10)
        try:
            with stack.connect("a.test") as tls:
                results[i] = tls.getpeercert(binary_form=True)
        except Exception as failure:  # reported below with the others
            results[i] = failure

    threads = [threading.Thread(target=handshake, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert all(isinstance(r, bytes) for r in results), results
    assert len(set(results)) == 1
    counts = stack.ca.counts()
    assert (counts["authorizations"], counts["certificates"], counts["validations"]) == (1, 1, 1)


@pytest.mark.parametrize("offered, answered", [
    (["tls-sni-02", "tls-sni-01"], 0),
    (["tls-sni-01"], 0),
    (["tls-sni-01", "http-01", "tls-sni-01"], 2),
    (["tls-sni-01", "tls-sni-02", "tls-sni-02"], 1),
], ids=["02-before-01", "01-only", "last-01-wins", "first-02-wins"])
def test_challenge_choice_and_validation(issuing, offered, answered):
    stack = issuing("a.test", settings={"challenges": offered})
    stack.roundtrip("a.test")
    challenges = stack.ca.entries(method="POST", resource="challenge")
    assert [e["path"].rsplit("/", 1)[1] for e in challenges] == [str(answered)]
    kind = offered[answered]
    assert challenges[0]["payload"]["type"] == kind
    validation = stack.ca.entries(method="VALIDATE")
    assert [(v["resource"], v["status"]) for v in validation] == [(kind, "valid")]
    expected_lengths = [78] if kind == "tls-sni-01" else [84, 81]
    assert [len(n) for n in validation[0]["sans"]] == expected_lengths
    assert len(validation[0]["sni"]) == expected_lengths[0]
    wait_for_challenge_entries_gone(stack)


@pytest.mark.parametrize("name", ["other.test", "a.test.other"], ids=["not-in-table", "table-name-as-a-prefix"])
def test_name_outside_the_host_table_never_reaches_the_ca(issuing, name):
    stack = issuing("a.test")
    failed, _, _ = stack.handshake_fails(name, timeout=20)
    assert failed
    assert stack.ca.log()["requests"] == []
    assert stack.cache_files() == []


@pytest.mark.parametrize("key, alg", [
    (lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048), "RS256"),
    (lambda: ec.generate_private_key(ec.SECP384R1()), "ES384"),
], ids=["rsa", "p384"])
def test_account_key_placed_by_an_operator_signs_every_request(issuing, key, alg):
    stack = issuing("a.test")
    account_key = key()
    pem = account_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption())
    os.makedirs(stack.cache_dir, mode=0o700)
    with open(stack.entry_path("acme_account.key"), "wb") as f:
        f.write(pem)
    stack.roundtrip("a.test")
    posts = stack.ca.entries(method="POST")
    assert {e["alg"] for e in posts} == {alg}
    assert len({e["account"] for e in posts}) == 1
    with open(stack.entry_path("acme_account.key"), "rb") as f:
        assert f.read() == pem, "the account key entry is never rewritten"


def test_authorization_already_valid_goes_straight_to_the_certificate(issuing):
    stack = issuing("a.test", settings={"reuse_valid_authz": True})
    stack.roundtrip("a.test")
    stack.tolvex.stop()
    os.remove(stack.entry_path("a.test"))  # the account key stays, the certificate is gone
    seen = len(stack.ca.log()["requests"])

    stack.start_tolvex()
    stack.roundtrip("a.test")
    again = [e for e in stack.ca.log()["requests"][seen:] if e["method"] != "CONNECT"]
    assert sequence(again) == [("GET", "directory", 200), ("POST", "new-reg", 409), ("POST", "reg", 202),
                               ("POST", "new-authz", 201),
                               ("POST", "new-cert", 201), ("GET", "issuer-cert", 200), ("GET", "root-cert", 200)]
    assert stack.cache_files() == ["a.test", "acme_account.key"], "no validation entry was made"
