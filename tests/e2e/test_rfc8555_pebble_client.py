"""The Pebble fixture checked with the small RFC 8555 client (not tolvex): each variant the
tolvex tests use really behaves as they assume.
"""

import pytest
from cryptography import x509

pytest.register_assert_rewrite("pebble_fixture", "rfc8555_client")  # before the imports below
from rfc8555_client import AlpnResponder, Client, b64url, problem_type  # noqa: E402

pytest_plugins = ["pebble_fixture"]  # the pebble fixture


@pytest.fixture
def responder(tmp_path):
    made = AlpnResponder(tmp_path)
    yield made
    made.close()


def test_obtains_with_nonce_rejection_and_no_authz_reuse(pebble, responder):
    authority = pebble(responder.port, nonce_reject=50, authz_reuse=0)
    client = Client(authority.directory_url, authority.trust_path, bad_nonce_retries=30)
    assert client.new_account().status == 201
    first, pem, _ = client.obtain("a.test", responder)
    second, _, _ = client.obtain("a.test", responder)
    assert client.bad_nonces > 0
    assert first["authorizations"] != second["authorizations"]
    assert responder.hellos.count("a.test") >= 2  # Pebble really connected, once per validation at least
    leaf = x509.load_pem_x509_certificate(pem)
    roots = authority.root_pem
    assert b"BEGIN CERTIFICATE" in roots and leaf.extensions.get_extension_for_class(
        x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName) == ["a.test"]


def test_authz_reuse_all(pebble, responder):
    authority = pebble(responder.port, authz_reuse=100)
    client = Client(authority.directory_url, authority.trust_path)
    client.new_account()
    first, _, _ = client.obtain("a.test", responder)
    reply = client.new_order("a.test")
    assert reply.json["authorizations"] == first["authorizations"]
    assert client.post(reply.json["authorizations"][0]).json["status"] == "valid"


def test_eab_required(pebble, responder):
    mac_key = b64url(b"pebble-eab-key-of-32-bytes-long!")
    authority = pebble(responder.port, eab_keys={"kid-1": mac_key})
    client = Client(authority.directory_url, authority.trust_path)
    reply = client.new_account()
    assert reply.status == 403 and problem_type(reply) == "externalAccountRequired"
    assert client.new_account(externalAccountBinding=client.eab("kid-1", mac_key)).status == 201


def test_failed_validation(pebble, responder):
    authority = pebble(responder.port)
    responder.spoil = {"critical": False}
    client = Client(authority.directory_url, authority.trust_path)
    client.new_account()
    reply = client.new_order("a.test")
    client.validate(reply.json, responder)
    order = client.post(reply.location).json
    assert order["status"] == "invalid"
