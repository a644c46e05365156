"""Wire-level pieces of the draft ACME protocol, as the development CA checks them.

Everything here is a pure function of its inputs: base64url, JWK thumbprints (RFC 7638),
JWS verification (RFC 7515 flattened serialization, protected header carrying the
account JWK and the nonce), key authorizations and the tls-sni validation names.
"""

import base64
import hashlib
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

ERROR_PREFIX = "urn:acme:error:"

# JWS algorithm -> (hash, curve or None for RSA, coordinate size in bytes)
_ALGORITHMS = {
    "ES256": (hashes.SHA256, "P-256", 32),
    "ES384": (hashes.SHA384, "P-384", 48),
    "ES512": (hashes.SHA512, "P-521", 66),
    "RS256": (hashes.SHA256, None, 0),
}
_CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}


class AcmeError(Exception):
    """A problem that goes back to the client as an error document."""

    def __init__(self, status, kind, detail, headers=()):
        super().__init__(detail)
        self.status = status
        self.type = ERROR_PREFIX + kind
        self.detail = detail
        self.headers = list(headers)  # extra reply headers, such as Retry-After

    def document(self):
        return {"type": self.type, "detail": self.detail, "status": self.status}


def malformed(detail):
    return AcmeError(400, "malformed", detail)


def unauthorized(detail):
    return AcmeError(403, "unauthorized", detail)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    """Strict base64url without padding; anything else is malformed."""
    if not isinstance(text, str) or "=" in text:
        raise malformed("not base64url without padding")
    try:
        return base64.b64decode(text + "=" * (-len(text) % 4), altchars=b"-_", validate=True)
    except (ValueError, TypeError):
        raise malformed("not base64url without padding") from None


def _uint(text, what):
    data = b64url_decode(text)
    if not data:
        raise malformed("empty JWK member %s" % what)
    return int.from_bytes(data, "big")


def canonical_jwk(jwk):
    """The RFC 7638 canonical JSON of the required members of an EC or RSA JWK."""
    if not isinstance(jwk, dict):
        raise malformed("jwk is not an object")
    kty = jwk.get("kty")
    if kty == "EC":
        required = ("crv", "kty", "x", "y")
    elif kty == "RSA":
        required = ("e", "kty", "n")
    else:
        raise malformed("unsupported JWK key type %r" % (kty,))
    members = {}
    for name in required:
        if not isinstance(jwk.get(name), str):
            raise malformed("JWK member %s missing" % name)
        members[name] = jwk[name]
    return json.dumps(members, sort_keys=True, separators=(",", ":"))


def thumbprint(jwk):
    return b64url(hashlib.sha256(canonical_jwk(jwk).encode("ascii")).digest())


def key_authorization(token, jwk):
    return token + "." + thumbprint(jwk)


def public_key_from_jwk(jwk):
    canonical_jwk(jwk)  # checks type and members
    if jwk["kty"] == "RSA":
        return rsa.RSAPublicNumbers(_uint(jwk["e"], "e"), _uint(jwk["n"], "n")).public_key()
    curve = _CURVES.get(jwk["crv"])
    if curve is None:
        raise malformed("unsupported curve %r" % (jwk["crv"],))
    size = (curve.key_size + 7) // 8
    x, y = b64url_decode(jwk["x"]), b64url_decode(jwk["y"])
    if len(x) != size or len(y) != size:
        raise malformed("EC coordinates must be %d bytes" % size)
    try:
        numbers = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"), curve())
        return numbers.public_key()
    except ValueError:
        raise malformed("EC point is not on the curve") from None


def verify_signature(alg, jwk, signing_input, signature):
    """Checks a JWS signature; raises AcmeError when it does not hold."""
    if alg not in _ALGORITHMS:
        raise malformed("unsupported JWS algorithm %r" % (alg,))
    hash_type, crv, size = _ALGORITHMS[alg]
    key = public_key_from_jwk(jwk)
    try:
        if crv is None:
            if jwk["kty"] != "RSA":
                raise malformed("algorithm %s needs an RSA key" % alg)
            key.verify(signature, signing_input, padding.PKCS1v15(), hash_type())
            return
        if jwk["kty"] != "EC" or jwk["crv"] != crv:
            raise malformed("algorithm %s needs an EC key on %s" % (alg, crv))
        if len(signature) != 2 * size:
            raise malformed("%s signature must be %d bytes (r||s)" % (alg, 2 * size))
        r = int.from_bytes(signature[:size], "big")
        s = int.from_bytes(signature[size:], "big")
        key.verify(encode_dss_signature(r, s), signing_input, ec.ECDSA(hash_type()))
    except InvalidSignature:
        raise malformed("JWS signature does not verify") from None


def _json_object(data, what):
    try:
        value = json.loads(data)
    except (ValueError, UnicodeDecodeError):
        raise malformed("%s is not JSON" % what) from None
    if not isinstance(value, dict):
        raise malformed("%s is not a JSON object" % what)
    return value


class SignedRequest:
    """A verified JWS: its protected header (with member order), key and payload."""

    def __init__(self, protected, protected_keys, jwk, payload, nonce):
        self.protected = protected
        self.protected_keys = protected_keys
        self.jwk = jwk
        self.payload = payload
        self.nonce = nonce
        self.alg = protected["alg"]
        self.thumbprint = thumbprint(jwk)


def parse_jws(body):
    """Parses and verifies a flattened JWS body. The nonce is not checked here."""
    outer = _json_object(body, "request body")
    for name in ("protected", "payload", "signature"):
        if not isinstance(outer.get(name), str):
            raise malformed("JWS member %s missing" % name)
    protected_text = b64url_decode(outer["protected"])
    protected = _json_object(protected_text, "protected header")
    protected_keys = [name for name, _ in json.loads(protected_text, object_pairs_hook=list)]
    for name in ("alg", "jwk", "nonce"):
        if name not in protected:
            raise malformed("protected header lacks %s" % name)
    if not isinstance(protected["nonce"], str) or not protected["nonce"]:
        raise AcmeError(400, "badNonce", "JWS has no usable nonce")
    signing_input = (outer["protected"] + "." + outer["payload"]).encode("ascii")
    verify_signature(protected["alg"], protected["jwk"], signing_input, b64url_decode(outer["signature"]))
    payload = _json_object(b64url_decode(outer["payload"]), "payload")
    return SignedRequest(protected, protected_keys, protected["jwk"], payload, protected["nonce"])


def _split_hex(data):
    digest = hashlib.sha256(data.encode("utf-8")).hexdigest()
    return digest[:32] + "." + digest[32:]


def tls_sni_01_name(key_auth):
    return _split_hex(key_auth) + ".acme.invalid"


def tls_sni_02_names(token, key_auth):
    """(SAN A, SAN B): A is the server name the validation asks for."""
    return _split_hex(token) + ".token.acme.invalid", _split_hex(key_auth) + ".ka.acme.invalid"


def validation_names(challenge_type, token, key_auth):
    """(server name to send, DNS names the presented certificate must carry)."""
    if challenge_type == "tls-sni-01":
        name = tls_sni_01_name(key_auth)
        return name, [name]
    if challenge_type == "tls-sni-02":
        a, b = tls_sni_02_names(token, key_auth)
        return a, [a, b]
    raise malformed("challenge type %s cannot be validated here" % challenge_type)
