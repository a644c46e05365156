"""The development CA's own checks, without tolvex: JWS verification, thumbprints, the
tls-sni names it validates, and one in-process run of the protocol it serves.

If these break, the issuance tests would judge tolvex against a wrong authority.
"""

import datetime
import json
import os
import socket
import ssl
import sys
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

from conftest import source_dir, wait_until

sys.path.insert(0, os.path.join(source_dir(), "tools", "devca"))
import acme  # noqa: E402
import authority  # noqa: E402

BASE = "https://acme-v01.api.letsencrypt.org"


def jwk_of(key):
    public = key.public_key().public_numbers()
    if isinstance(key, rsa.RSAPrivateKey):
        n = public.n.to_bytes((public.n.bit_length() + 7) // 8, "big")
        return {"kty": "RSA", "n": acme.b64url(n), "e": acme.b64url(public.e.to_bytes(3, "big"))}
    size = (key.curve.key_size + 7) // 8
    crv = {256: "P-256", 384: "P-384", 521: "P-521"}[key.curve.key_size]
    return {"kty": "EC", "crv": crv, "x": acme.b64url(public.x.to_bytes(size, "big")),
            "y": acme.b64url(public.y.to_bytes(size, "big"))}


def sign(key, payload, nonce, alg=None, der_signature=False):
    """A flattened JWS as a draft ACME client sends it."""
    if isinstance(key, rsa.RSAPrivateKey):
        alg, digest = alg or "RS256", hashes.SHA256()
    else:
        bits = key.curve.key_size
        alg = alg or {256: "ES256", 384: "ES384", 521: "ES512"}[bits]
        digest = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}[bits]
    protected = acme.b64url(json.dumps({"alg": alg, "jwk": jwk_of(key), "nonce": nonce}).encode())
    body = acme.b64url(json.dumps(payload).encode())
    signing_input = (protected + "." + body).encode()
    if isinstance(key, rsa.RSAPrivateKey):
        signature = key.sign(signing_input, padding.PKCS1v15(), digest)
    else:
        signature = key.sign(signing_input, ec.ECDSA(digest))
        if not der_signature:
            size = (key.curve.key_size + 7) // 8
            r, s = decode_dss_signature(signature)
            signature = r.to_bytes(size, "big") + s.to_bytes(size, "big")
    return json.dumps({"protected": protected, "payload": body, "signature": acme.b64url(signature)}).encode()


def test_thumbprint_matches_rfc7638_example():
    jwk = {"kty": "RSA", "e": "AQAB", "alg": "RS256", "kid": "2011-04-29",
           "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPeb"
                "WKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQ"
                "MicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2Nc"
                "Rwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"}
    assert acme.thumbprint(jwk) == "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"
    assert acme.key_authorization("tok", jwk) == "tok.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"


@pytest.mark.parametrize("make_key", [
    lambda: ec.generate_private_key(ec.SECP256R1()),
    lambda: ec.generate_private_key(ec.SECP384R1()),
    lambda: ec.generate_private_key(ec.SECP521R1()),
    lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048),
], ids=["ES256", "ES384", "ES512", "RS256"])
def test_jws_of_every_algorithm_verifies_and_tampering_does_not(make_key):
    key = make_key()
    body = sign(key, {"resource": "new-reg"}, "n1")
    request = acme.parse_jws(body)
    assert request.payload == {"resource": "new-reg"}
    assert request.nonce == "n1" and request.protected_keys == ["alg", "jwk", "nonce"]
    assert request.thumbprint == acme.thumbprint(jwk_of(key))

    outer = json.loads(body)
    outer["payload"] = acme.b64url(b'{"resource":"new-authz"}')
    with pytest.raises(acme.AcmeError, match="signature"):
        acme.parse_jws(json.dumps(outer).encode())


@pytest.mark.parametrize("body, detail", [
    (lambda k: sign(k, {"resource": "new-reg"}, "n", der_signature=True), "r\\|\\|s"),
    (lambda k: sign(k, {"resource": "new-reg"}, "n", alg="ES384"), "P-384"),
    (lambda k: sign(k, {"resource": "new-reg"}, "n", alg="RS256"), "RSA"),
    (lambda k: sign(k, {"resource": "new-reg"}, "n", alg="none"), "algorithm"),
    (lambda k: sign(k, {"resource": "new-reg"}, ""), "nonce"),
    (lambda k: b'{"protected":"e30","payload":"e30"}', "signature missing"),
], ids=["der-signature", "alg-curve-mismatch", "rs256-with-ec-key", "alg-none", "empty-nonce", "no-signature"])
def test_malformed_jws_is_refused(body, detail):
    with pytest.raises(acme.AcmeError, match=detail):
        acme.parse_jws(body(ec.generate_private_key(ec.SECP256R1())))


def test_tls_sni_names():
    # SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    split = "ba7816bf8f01cfea414140de5dae2223.b00361a396177a9cb410ff61f20015ad"
    assert acme.validation_names("tls-sni-01", "tok", "abc") == (split + ".acme.invalid", [split + ".acme.invalid"])
    sni, names = acme.validation_names("tls-sni-02", "abc", "abc")
    assert sni == split + ".token.acme.invalid" and names == [sni, split + ".ka.acme.invalid"]
    assert [len(n) for n in [acme.tls_sni_01_name("x")] + list(acme.tls_sni_02_names("t", "x"))] == [78, 84, 81]


class ValidationListener:
    """A TLS listener that presents a self-signed certificate with the given names."""

    def __init__(self, tmp_path, names):
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(x509.Name([])).issuer_name(x509.Name([]))
                .public_key(key.public_key()).serial_number(1)
                .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
                .sign(key, hashes.SHA256()))
        (tmp_path / "v.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM) + key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(tmp_path / "v.pem"))
        self.server_names = []
        self.context.sni_callback = lambda _sock, name, _ctx: self.server_names.append(name)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            raw, _ = self.listener.accept()
        except OSError:
            return
        raw.settimeout(10)
        try:
            with self.context.wrap_socket(raw, server_side=True):
                pass
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.listener.close()
        self.thread.join(5)


class Client:
    """Drives an in-process Authority the way tolvex drives it over HTTPS."""

    def __init__(self, ca):
        self.ca = ca
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.nonce = None

    def request(self, method, url, payload=None, nonce=None):
        info = {}
        body = sign(self.key, payload, nonce or self.nonce) if payload is not None else b""
        reply = self.ca.handle(method, url[len(BASE):], body, BASE, info)
        self.nonce = self.ca.new_nonce()
        document = json.loads(reply.body) if reply.content_type and "json" in reply.content_type else reply.body
        return reply.status, dict(reply.headers), document


def validate(tmp_path, client, authz_url, challenge, presented_names):
    """Answers challenge, lets the CA validate against a listener that presents
    presented_names; (final authorization status, server names the listener was asked for)."""
    key_auth = acme.key_authorization(challenge["token"], jwk_of(client.key))
    listener = ValidationListener(tmp_path, presented_names)
    try:
        client.ca.update_settings({"validate_at": "127.0.0.1:%d" % listener.port})
        assert client.request("POST", challenge["uri"], {
            "resource": "challenge", "type": challenge["type"], "keyAuthorization": key_auth})[0] == 202

        def settled():
            document = client.request("GET", authz_url)[2]
            return document if document["status"] != "pending" else None

        authz = wait_until(settled, 15, 0.05, "the validation")
    finally:
        listener.close()
    return authz["status"], listener.server_names


def agreed_client(ca):
    """A client whose account is registered and has agreed to the terms."""
    client = Client(ca)
    directory = client.request("GET", BASE + "/directory")[2]
    account_url = client.request("POST", directory["new-reg"], {"resource": "new-reg"})[1]["Location"]
    client.request("POST", account_url, {"resource": "reg", "agreement": BASE + "/terms"})
    return client, directory


@pytest.mark.parametrize("challenge_type, drop", [("tls-sni-02", 1), ("tls-sni-02", 0), ("tls-sni-01", 0)])
def test_validation_fails_when_a_name_is_missing(tmp_path, challenge_type, drop):
    client, directory = agreed_client(authority.Authority({"challenges": [challenge_type]}))
    reply = client.request("POST", directory["new-authz"], {
        "resource": "new-authz", "identifier": {"type": "dns", "value": "a.test"}})
    challenge = reply[2]["challenges"][0]
    key_auth = acme.key_authorization(challenge["token"], jwk_of(client.key))
    _, names = acme.validation_names(challenge_type, challenge["token"], key_auth)
    presented = [n for i, n in enumerate(names) if i != drop] or ["a.test"]
    assert validate(tmp_path, client, reply[1]["Location"], challenge, presented)[0] == "invalid"
    error = client.request("GET", reply[1]["Location"])[2]["challenges"][0]["error"]
    assert error["type"] == "urn:acme:error:unauthorized" and names[drop] in error["detail"]


@pytest.mark.parametrize("challenge_type", ["tls-sni-02", "tls-sni-01"])
def test_protocol_run_issues_a_chain_after_real_validation(tmp_path, challenge_type):
    ca = authority.Authority({"challenges": ["http-01", challenge_type]})
    client = Client(ca)
    status, _, directory = client.request("GET", BASE + "/directory")
    assert status == 200 and directory["meta"]["terms-of-service"] == BASE + "/terms"

    status, headers, _ = client.request("POST", directory["new-reg"], {"resource": "new-reg"})
    assert status == 201 and headers["Link"] == '<%s/acme/new-authz>;rel="next"' % BASE  # dict keeps the last Link
    account_url = headers["Location"]
    assert client.request("POST", directory["new-reg"], {"resource": "new-reg"})[0] == 409
    assert client.request("POST", directory["new-authz"], {"resource": "new-authz", "identifier": {
        "type": "dns", "value": "a.test"}})[0] == 403  # terms not agreed yet
    assert client.request("POST", account_url, {"resource": "reg", "agreement": BASE + "/terms"})[0] == 202

    new_authz = {"resource": "new-authz", "identifier": {"type": "dns", "value": "a.test"}}
    spent = client.nonce
    status, headers, authz = client.request("POST", directory["new-authz"], new_authz)
    assert status == 201 and [c["type"] for c in authz["challenges"]] == ["http-01", challenge_type]
    status, _, error = client.request("POST", directory["new-authz"], new_authz, nonce=spent)
    assert status == 400 and error["type"] == "urn:acme:error:badNonce"

    authz_url, challenge = headers["Location"], authz["challenges"][1]
    key_auth = acme.key_authorization(challenge["token"], jwk_of(client.key))
    wrong = {"resource": "challenge", "type": challenge_type, "keyAuthorization": challenge["token"] + ".x"}
    assert client.request("POST", challenge["uri"], wrong)[0] == 400

    sni, names = acme.validation_names(challenge_type, challenge["token"], key_auth)
    assert validate(tmp_path, client, authz_url, challenge, names) == ("valid", [sni])

    cert_key = ec.generate_private_key(ec.SECP256R1())
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "A.test")]))
           .sign(cert_key, hashes.SHA256()))
    csr_text = acme.b64url(csr.public_bytes(serialization.Encoding.DER))
    status, headers, der = client.request("POST", directory["new-cert"], {
        "resource": "new-cert", "csr": csr_text, "notBefore": "2026-01-02T03:04:05+02:00"})
    assert status == 201 and headers["Link"] == '<%s/acme/issuer-cert>;rel="up"' % BASE
    leaf = x509.load_der_x509_certificate(der)
    assert leaf.public_key().public_numbers() == cert_key.public_key().public_numbers()
    assert leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(
        x509.DNSName) == ["a.test"]

    status, headers, issuer_der = client.request("GET", BASE + "/acme/issuer-cert")
    issuer = x509.load_der_x509_certificate(issuer_der)
    status, root_headers, root_der = client.request("GET", headers["Link"][1:].split(">")[0])
    root = x509.load_der_x509_certificate(root_der)
    assert "Link" not in root_headers
    for cert, signer in ((leaf, issuer), (issuer, root), (root, root)):
        signer.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    assert root.public_bytes(serialization.Encoding.PEM) == ca.ca.root_pem()

    other = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "b.test")])).sign(cert_key, hashes.SHA256())
    status, _, error = client.request("POST", directory["new-cert"], {
        "resource": "new-cert", "csr": acme.b64url(other.public_bytes(serialization.Encoding.DER))})
    assert status == 403 and "b.test" in error["detail"]
