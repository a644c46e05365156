"""The development CA's RFC 8555 mode checked with a small independent client (not tolvex):
accounts, JWS rules, a real tls-alpn-01 validation, finalize, the PEM chain, renewal
information, external account binding, profiles, "replaces" and every fault switch.

If these break, the RFC 8555 issuance tests would judge tolvex against a wrong authority.
"""

import calendar
import http.client
import json
import time
import urllib.error
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import wait_until

pytest.register_assert_rewrite("devca_fixture", "rfc8555_client")  # before the imports below
from devca_fixture import DevCA  # noqa: E402
from rfc8555_client import AlpnResponder, Client, b64url, cert_id, csr_der, problem_type  # noqa: E402


@pytest.fixture
def authority(tmp_path):
    """authority(settings=None) -> (DevCA, AlpnResponder); both stopped at the end."""
    started = []

    def start(settings=None, protocols=("acme-tls/1",)):
        responder = AlpnResponder(tmp_path, protocols=protocols)
        started.append(responder)
        ca = DevCA(str(tmp_path / ("ca%d" % len(started))), responder.port, settings, protocol="rfc8555")
        started.append(ca)
        return ca, responder

    yield start
    for part in reversed(started):
        part.close() if isinstance(part, AlpnResponder) else part.stop()


def client_of(ca, **options):
    return Client(ca.directory_url, ca.root_path, **options)


def chain_of(pem):
    blocks = [b"-----BEGIN" + block for block in pem.split(b"-----BEGIN")[1:]]
    return [x509.load_pem_x509_certificate(block) for block in blocks]


def test_issuance_with_real_validation_renewal_info_and_replacement(authority):
    ca, responder = authority({"validation_connections": 3, "cert_not_after": 6 * 3600})
    client = client_of(ca)
    assert set(client.directory) >= {"newNonce", "newAccount", "newOrder", "revokeCert", "keyChange",
                                     "renewalInfo", "meta"}
    assert client.directory["meta"]["externalAccountRequired"] is False

    stranger = client_of(ca)
    reply = stranger.new_account(onlyReturnExisting=True)
    assert reply.status == 400 and problem_type(reply) == "accountDoesNotExist"
    reply = client.new_account(contact=["mailto:ops@a.test"])
    assert reply.status == 201 and reply.json["status"] == "valid"
    again = client_of(ca, key=client.key)
    reply = again.new_account(onlyReturnExisting=True)
    assert reply.status == 200 and reply.location == client.kid  # found again by its key

    order, pem, key = client.obtain("a.test", responder)
    assert responder.hellos.count("a.test") == 3  # three validation connections, all with SNI
    leaf, intermediate = chain_of(pem)
    assert leaf.public_key().public_numbers() == key.public_key().public_numbers()
    assert leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
        x509.DNSName) == ["a.test"]
    intermediate.public_key().verify(leaf.signature, leaf.tbs_certificate_bytes,
                                     ec.ECDSA(leaf.signature_hash_algorithm))
    validation = ca.entries("VALIDATE")[0]
    assert validation["status"] == "valid" and validation["connections"] == 3

    info = client.get(client.directory["renewalInfo"] + "/" + cert_id(leaf))
    assert info.status == 200 and info.headers["Retry-After"] == "21600"
    window = info.json["suggestedWindow"]
    assert window["start"] < window["end"] < leaf.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")
    assert client.get(client.directory["renewalInfo"] + "/AAAA.AAAA").status == 404

    _, renewed_pem, _ = client.obtain("a.test", responder, replaces=cert_id(leaf))
    assert [e["replaces"] for e in ca.entries("POST", "newOrder", 201) if "replaces" in e] == [cert_id(leaf)]
    for replaces, status, kind in ((cert_id(leaf), 409, "alreadyReplaced"), ("AAAA.AAAA", 404, "malformed"),
                                   ("nodot", 400, "malformed")):
        reply = client.new_order("a.test", replaces=replaces)
        assert (reply.status, problem_type(reply)) == (status, kind), replaces
    reply = client.new_order("b.test", replaces=cert_id(chain_of(renewed_pem)[0]))
    assert reply.status == 400 and "shares no identifier" in reply.json["detail"]

    orders = client.post(client.kid.replace("/account/", "/orders/")).json["orders"]
    assert len(orders) == 2

    revoke = {"certificate": b64url(leaf.public_bytes(serialization.Encoding.DER)), "reason": 4}
    assert stranger.new_account().status == 201
    assert stranger.post(client.directory["revokeCert"], revoke).status == 403  # neither issuer nor key
    assert client.post(client.directory["revokeCert"], revoke).status == 200
    reply = client.post(client.directory["revokeCert"], revoke)
    assert reply.status == 400 and problem_type(reply) == "alreadyRevoked"


@pytest.mark.parametrize("spoil, detail", [
    ({"critical": False}, "not critical"),
    ({"digest": b"\x00" * 32}, "key authorization digest"),
    ({"names": ["a.test", "b.test"]}, "exactly a.test"),
    ({"names": ["other.test"]}, "exactly a.test"),
], ids=["not-critical", "wrong-digest", "two-names", "other-name"])
def test_validation_failure_fails_authorization_and_order(authority, spoil, detail):
    ca, responder = authority()
    responder.spoil = spoil
    client = client_of(ca)
    client.new_account()
    reply = client.new_order("a.test")
    order_url = reply.location
    client.validate(reply.json, responder)
    order = client.post(order_url).json
    assert order["status"] == "invalid"
    sub = order["error"]["subproblems"][0]
    assert sub["identifier"] == {"type": "dns", "value": "a.test"} and detail in sub["detail"]
    authz = client.post(order["authorizations"][0]).json
    assert authz["status"] == "invalid"
    reply = client.post(order["finalize"], {"csr": b64url(csr_der("a.test", ec.generate_private_key(ec.SECP256R1())))})
    assert reply.status == 403 and problem_type(reply) == "orderNotReady"


def test_validation_needs_alpn_negotiated(authority):
    ca, responder = authority(protocols=("http/1.1",))
    client = client_of(ca)
    client.new_account()
    reply = client.new_order("a.test")
    client.validate(reply.json, responder)
    entry = ca.entries("VALIDATE")[0]
    assert entry["status"] == "invalid" and "negotiated None" in entry["detail"]


def test_request_rules(authority):
    ca, _ = authority()
    client = client_of(ca)
    client.new_account()
    new_order = client.directory["newOrder"]
    payload = {"identifiers": [{"type": "dns", "value": "a.test"}]}
    spent = client.new_nonce()
    client.post(new_order, payload, nonce=spent)
    cases = [
        ("spent nonce", lambda: client.post(new_order, payload, nonce=spent, retry_bad_nonce=False), 400, "badNonce"),
        ("wrong url", lambda: client.post(new_order, payload, extra={"url": new_order + "x"}), 401, "unauthorized"),
        ("jwk on newOrder", lambda: client.post(new_order, payload, use_jwk=True), 400, "malformed"),
        ("kid on newAccount", lambda: client.post(client.directory["newAccount"], {}, extra={"kid": client.kid}),
         400, "malformed"),
        ("unknown kid", lambda: client.post(new_order, payload, extra={"kid": client.kid + "0"}), 400,
         "accountDoesNotExist"),
        ("alg none", lambda: client.post(new_order, payload, extra={"alg": "none"}), 400, "badSignatureAlgorithm"),
        ("HS256 signature", lambda: client.post(new_order, payload, extra={"alg": "HS256"}), 400,
         "badSignatureAlgorithm"),
        ("read with payload", lambda: client.post(client.kid.replace("/account/", "/orders/"), {}), 400,
         "malformed"),
        ("not dns", lambda: client.post(new_order, {"identifiers": [{"type": "ip", "value": "127.0.0.1"}]}), 400,
         "rejectedIdentifier"),
    ]
    for what, send, status, kind in cases:
        reply = send()
        assert (reply.status, problem_type(reply)) == (status, kind), (what, reply.body)
    reply = client._open(urllib.request.Request(
        new_order, data=json.dumps(client.jws(new_order, payload)).encode(), method="POST",
        headers={"Content-Type": "application/json"}))
    assert reply.status == 415
    assert problem_type(client.post(new_order, {"identifiers": [{"type": "ip", "value": "1"}]})) == \
        "rejectedIdentifier"
    sub = client.post(new_order, {"identifiers": [{"type": "ip", "value": "1"}]}).json["subproblems"][0]
    assert sub["identifier"] == {"type": "ip", "value": "1"}


def test_external_account_binding(authority):
    mac_key = b64url(b"k" * 32)
    ca, _ = authority({"eab_required": True, "eab_keys": {"kid-1": mac_key}})
    client = client_of(ca)
    assert client.directory["meta"]["externalAccountRequired"] is True
    reply = client.new_account()
    assert reply.status == 403 and problem_type(reply) == "externalAccountRequired"
    reply = client.new_account(externalAccountBinding=client.eab("kid-1", b64url(b"x" * 32)))
    assert reply.status == 403 and "MAC" in reply.json["detail"]
    reply = client.new_account(externalAccountBinding=client.eab("kid-2", mac_key))
    assert reply.status == 403 and "key id" in reply.json["detail"]
    other = client_of(ca)
    reply = client.new_account(externalAccountBinding=other.eab("kid-1", mac_key))  # binds another key
    assert reply.status == 400 and "not the account key" in reply.json["detail"]
    reply = client.new_account(externalAccountBinding=client.eab("kid-1", mac_key, "HS512"))
    assert reply.status == 201
    entry = ca.entries("POST", "newAccount", 201)[0]
    assert entry["eab"] == {"kid": "kid-1", "alg": "HS512", "keys": ["alg", "kid", "url"]}


def test_profiles_offered_and_refused(authority):
    ca, responder = authority({"profiles": {"classic": "90 days", "shortlived": "6 days"}})
    client = client_of(ca)
    assert client.directory["meta"]["profiles"] == {"classic": "90 days", "shortlived": "6 days"}
    client.new_account()
    reply = client.new_order("a.test", profile="tlsserver")
    assert reply.status == 400 and problem_type(reply) == "invalidProfile"
    assert "classic, shortlived" in reply.json["detail"]
    order, _, _ = client.obtain("a.test", responder, profile="shortlived")
    assert order["profile"] == "shortlived"


def test_settings_are_checked_at_control(authority):
    ca, _ = authority()
    for bad in ({"faults": [{"resource": "nowhere"}]}, {"faults": [{"body": "poetry"}]}, {"no_such": 1},
                {"profiles": "classic"}):
        with pytest.raises(urllib.error.HTTPError) as refused:
            ca.control(**bad)
        assert refused.value.code == 400
    assert ca.control(renewal_window=[-60, -10])["renewal_window"] == [-60, -10]


def test_renewal_window_switch(authority):
    ca, responder = authority({"renewal_window": [-120, -60], "renewal_retry_after": None})
    client = client_of(ca)
    client.new_account()
    _, pem, _ = client.obtain("a.test", responder)
    info = client.get(client.directory["renewalInfo"] + "/" + cert_id(chain_of(pem)[0]))
    assert "Retry-After" not in info.headers
    window = info.json["suggestedWindow"]
    entry = ca.entries("GET", "renewalInfo", 200)[-1]
    assert entry["window"] == window and window["start"] < window["end"]
    start = calendar.timegm(time.strptime(window["start"], "%Y-%m-%dT%H:%M:%SZ"))
    assert entry["time"] - 130 < start < entry["time"] - 110
    ca.control(renewal_window=[3600, 7200], renewal_retry_after="30")
    info = client.get(client.directory["renewalInfo"] + "/" + cert_id(chain_of(pem)[0]))
    assert info.headers["Retry-After"] == "30" and info.json["suggestedWindow"]["start"] > window["end"]


@pytest.mark.parametrize("fault, check", [
    ({"status": 429, "type": "rateLimited", "retry_after": "120", "detail": "too many orders"},
     lambda r: r.status == 429 and problem_type(r) == "rateLimited" and r.headers["Retry-After"] == "120"),
    ({"status": 503, "retry_after": "7"},
     lambda r: r.status == 503 and r.headers["Retry-After"] == "7"),
    ({"status": 400, "type": "rejectedIdentifier", "detail": "policy",
      "subproblems": [{"type": "urn:ietf:params:acme:error:rejectedIdentifier", "detail": "forbidden",
                       "identifier": {"type": "dns", "value": "a.test"}}]},
     lambda r: r.json["subproblems"][0]["identifier"]["value"] == "a.test"),
    ({"body": "garbage"}, lambda r: r.status == 200 and not r.body.startswith(b"{")),
    ({"body": "oversized", "size": 3 << 20}, lambda r: len(r.body) > 3 << 20),
    ({"body": "empty", "status": 201}, lambda r: r.status == 201 and r.body == b""),
], ids=["rate-limited", "unavailable", "subproblems", "garbage", "oversized", "empty"])
def test_fault_replies(authority, fault, check):
    ca, _ = authority({"faults": [dict(fault, resource="newOrder")]})
    client = client_of(ca)
    client.new_account()
    reply = client.new_order("a.test")
    assert check(reply), (reply.status, reply.body[:200])
    assert client.new_order("a.test").status == 201  # used up
    assert ca.entries("POST", "newOrder")[0]["fault"]["resource"] == "newOrder"


def test_reply_cut_in_the_middle_and_slow_reply(authority):
    ca, _ = authority({"faults": [{"resource": "directory", "body": "cut", "count": 1},
                                  {"resource": "directory", "delay": 1.0}]})
    with pytest.raises(http.client.IncompleteRead):
        client_of(ca)
    start = time.monotonic()
    client_of(ca)
    assert time.monotonic() - start >= 1.0


def test_bad_nonce_storm_is_survived_by_retrying(authority):
    ca, _ = authority({"faults": [{"resource": "*", "status": 400, "type": "badNonce", "count": 5}]})
    client = client_of(ca)
    assert client.new_account().status == 201 and client.bad_nonces == 5


@pytest.mark.parametrize("polls", [2, -1])
def test_order_processing_polls(authority, polls):
    ca, responder = authority({"order_processing_polls": polls, "order_retry_after": "1"})
    client = client_of(ca)
    client.new_account()
    reply = client.new_order("a.test")
    order_url = reply.location
    client.validate(reply.json, responder)
    order = client.post(order_url).json
    reply = client.post(order["finalize"], {"csr": b64url(csr_der("a.test", ec.generate_private_key(ec.SECP256R1())))})
    assert reply.json["status"] == "processing" and reply.headers["Retry-After"] == "1"
    states = [client.post(order_url).json["status"] for _ in range(4)]
    assert states == (["processing"] * 2 + ["valid"] * 2 if polls == 2 else ["processing"] * 4)


@pytest.mark.parametrize("mismatch", ["key", "name"])
def test_certificate_mismatch(authority, mismatch):
    ca, responder = authority({"cert_mismatch": mismatch})
    client = client_of(ca)
    client.new_account()
    _, pem, key = client.obtain("a.test", responder)
    leaf = chain_of(pem)[0]
    names = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
    same_key = leaf.public_key().public_numbers() == key.public_key().public_numbers()
    assert (same_key, names) == ((False, ["a.test"]) if mismatch == "key" else (True, ["mismatch.invalid"]))


def test_authorization_reuse_and_key_change(authority):
    ca, responder = authority({"reuse_valid_authz": True})
    client = client_of(ca)
    client.new_account()
    first, _, _ = client.obtain("a.test", responder)
    reply = client.new_order("a.test")
    assert reply.json["authorizations"] == first["authorizations"] and reply.json["status"] == "ready"
    wait_until(lambda: len(ca.entries("VALIDATE")) == 1, 5, 0.05, "one validation")

    new_key = ec.generate_private_key(ec.SECP256R1())
    url = client.directory["keyChange"]
    inner = client.jws(url, {"account": client.kid, "oldKey": client.jwk}, use_jwk=True, nonce=False, key=new_key)
    assert client.post(url, inner).status == 200
    rekeyed = client_of(ca, key=new_key)
    assert rekeyed.new_account(onlyReturnExisting=True).location == client.kid
