"""A small RFC 8555 client and tls-alpn-01 responder, for checking the test authorities
(tools/devca in its RFC 8555 mode, Pebble) without tolvex.

  Client          directory, nonces, signed requests (jwk or kid), POST-as-GET, badNonce retry
  AlpnResponder   a loopback TLS listener answering tls-alpn-01 for the names it is given
  validation_certificate(name, key_authorization)   the RFC 8737 certificate and its key
  cert_id(cert)   the RFC 9773 identifier of a certificate

Written from the RFCs alone: nothing here is shared with devca, so each checks the other.
"""

import base64
import datetime
import hashlib
import hmac
import json
import socket
import ssl
import threading
import time
import urllib.error
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID, ObjectIdentifier

ACME_IDENTIFIER = ObjectIdentifier("1.3.6.1.5.5.7.1.31")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ec_jwk(key):
    numbers = key.public_key().public_numbers()
    return {"crv": "P-256", "kty": "EC", "x": b64url(numbers.x.to_bytes(32, "big")),
            "y": b64url(numbers.y.to_bytes(32, "big"))}


def thumbprint(jwk):
    canonical = json.dumps({k: jwk[k] for k in ("crv", "kty", "x", "y")}, sort_keys=True, separators=(",", ":"))
    return b64url(hashlib.sha256(canonical.encode()).digest())


def cert_id(cert):
    aki = cert.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
    serial = cert.serial_number.to_bytes(cert.serial_number.bit_length() // 8 + 1, "big")
    return b64url(aki) + "." + b64url(serial)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # email.message.Message: get() and get_all()
        self.body = body

    @property
    def json(self):
        return json.loads(self.body)

    @property
    def location(self):
        return self.headers.get("Location")


class Client:
    """One account key talking to one directory over HTTPS that trusts root_path only."""

    def __init__(self, directory_url, root_path, key=None, bad_nonce_retries=10):
        self.context = ssl.create_default_context(cafile=root_path)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=self.context))
        self.key = key or ec.generate_private_key(ec.SECP256R1())
        self.jwk = ec_jwk(self.key)
        self.kid = None
        self.nonce = None
        self.bad_nonce_retries = bad_nonce_retries
        self.bad_nonces = 0
        self.directory = self.get(directory_url).json

    def _open(self, request):
        try:
            with self.opener.open(request, timeout=30) as reply:
                result = Reply(reply.status, reply.headers, reply.read())
        except urllib.error.HTTPError as error:
            result = Reply(error.code, error.headers, error.read())
        if result.headers.get("Replay-Nonce"):
            self.nonce = result.headers["Replay-Nonce"]
        return result

    def get(self, url, method="GET"):
        return self._open(urllib.request.Request(url, method=method))

    def new_nonce(self):
        reply = self.get(self.directory["newNonce"], "HEAD")
        assert reply.status == 200 and reply.headers.get("Replay-Nonce"), reply.status
        return self.nonce

    def jws(self, url, payload, use_jwk=False, nonce=None, key=None, extra=None):
        """The flattened JWS of payload (None: POST-as-GET, empty payload); nonce False: none."""
        key = key or self.key
        protected = {"alg": "ES256", "url": url}
        if nonce is not False:
            protected["nonce"] = nonce or self.nonce or self.new_nonce()
        if use_jwk or self.kid is None:
            protected["jwk"] = ec_jwk(key)
        else:
            protected["kid"] = self.kid
        protected.update(extra or {})
        encoded = b64url(json.dumps(protected).encode())
        body = "" if payload is None else b64url(json.dumps(payload).encode())
        signature = key.sign((encoded + "." + body).encode(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(signature)
        return {"protected": encoded, "payload": body, "signature": b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))}

    def post(self, url, payload=None, use_jwk=False, retry_bad_nonce=True, **jws_options):
        """A signed POST; a badNonce reply is retried with the fresh nonce it carried."""
        for _ in range(self.bad_nonce_retries + 1):
            body = json.dumps(self.jws(url, payload, use_jwk, **jws_options)).encode()
            self.nonce = None
            reply = self._open(urllib.request.Request(url, data=body, method="POST",
                                                      headers={"Content-Type": "application/jose+json"}))
            if not (retry_bad_nonce and reply.status == 400 and problem_type(reply) == "badNonce"):
                return reply
            self.bad_nonces += 1
            jws_options.pop("nonce", None)
        return reply

    def eab(self, key_id, mac_key, alg="HS256"):
        protected = b64url(json.dumps({"alg": alg, "kid": key_id, "url": self.directory["newAccount"]}).encode())
        payload = b64url(json.dumps(self.jwk).encode())
        digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[alg]
        mac = hmac.new(b64url_decode(mac_key), (protected + "." + payload).encode(), digest).digest()
        return {"protected": protected, "payload": payload, "signature": b64url(mac)}

    def new_account(self, **payload):
        payload.setdefault("termsOfServiceAgreed", True)
        reply = self.post(self.directory["newAccount"], payload, use_jwk=True)
        if reply.status in (200, 201):
            self.kid = reply.location
        return reply

    def new_order(self, *names, **extra):
        payload = dict({"identifiers": [{"type": "dns", "value": n} for n in names]}, **extra)
        return self.post(self.directory["newOrder"], payload)

    def poll(self, url, done, timeout=30.0):
        """POST-as-GET url until done(document); the last document."""
        end = time.monotonic() + timeout
        while True:
            reply = self.post(url)
            assert reply.status == 200, (url, reply.status, reply.body)
            if done(reply.json):
                return reply.json
            assert time.monotonic() < end, "timed out polling %s: %s" % (url, reply.body)
            time.sleep(0.05)

    def validate(self, order, responder, challenge_type="tls-alpn-01"):
        """Answers tls-alpn-01 for every pending authorization of order; the final order."""
        for authz_url in order["authorizations"]:
            authz = self.post(authz_url).json
            if authz["status"] == "valid":
                continue
            challenge = next(c for c in authz["challenges"] if c["type"] == challenge_type)
            name = authz["identifier"]["value"]
            responder.set(name, challenge["token"] + "." + thumbprint(self.jwk))
            reply = self.post(challenge["url"], {})
            assert reply.status == 200, reply.body
            self.poll(authz_url, lambda d: d["status"] != "pending")
        return order

    def obtain(self, name, responder, csr_key=None, **order_extra):
        """Order, validate, finalize and download: (order document, PEM chain, key)."""
        reply = self.new_order(name, **order_extra)
        assert reply.status == 201, reply.body
        order_url = reply.location
        self.validate(reply.json, responder)
        order = self.poll(order_url, lambda d: d["status"] != "pending")
        assert order["status"] == "ready", order
        csr_key = csr_key or ec.generate_private_key(ec.SECP256R1())
        reply = self.post(order["finalize"], {"csr": b64url(csr_der(name, csr_key))})
        assert reply.status == 200, reply.body
        order = self.poll(order_url, lambda d: d["status"] not in ("processing", "ready"))
        assert order["status"] == "valid", order
        chain = self.post(order["certificate"])
        assert chain.headers.get("Content-Type", "").split(";")[0] == "application/pem-certificate-chain"
        return order, chain.body, csr_key


def problem_type(reply):
    """The short ACME error type of a problem reply ("" when it is none)."""
    if "problem+json" not in (reply.headers.get("Content-Type") or ""):
        return ""
    return json.loads(reply.body).get("type", "").rpartition(":")[2]


def csr_der(name, key):
    return (x509.CertificateSigningRequestBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def validation_certificate(name, key_authorization, critical=True, names=None, digest=None):
    """(certificate, key) answering tls-alpn-01 for name; the other arguments spoil it."""
    key = ec.generate_private_key(ec.SECP256R1())
    digest = digest or hashlib.sha256(key_authorization.encode()).digest()
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(x509.Name([])).issuer_name(x509.Name([]))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in (names or [name])]), critical=False)
            .add_extension(x509.UnrecognizedExtension(ACME_IDENTIFIER, b"\x04\x20" + digest), critical=critical)
            .sign(key, hashes.SHA256()))
    return cert, key


class AlpnResponder:
    """Answers tls-alpn-01 on a loopback port (given, or a free one) for the names set."""

    def __init__(self, directory, port=0, host="127.0.0.1", protocols=("acme-tls/1",)):
        self.directory = directory
        self.protocols = list(protocols)
        self.listener = socket.create_server((host, port))
        self.port = self.listener.getsockname()[1]
        self.contexts = {}
        self.hellos = []  # (server name, offered ALPN) of every connection seen
        self.lock = threading.Lock()
        self.spoil = {}  # validation_certificate arguments that make the answer wrong
        self.fallback = self._context(*validation_certificate("fallback.invalid", "x"))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _context(self, cert, key):
        path = str(self.directory / ("alpn-%d.pem" % len(self.contexts)))
        with open(path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM) + key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(path)
        context.set_alpn_protocols(self.protocols)
        context.sni_callback = self._pick
        return context

    def set(self, name, key_authorization):
        context = self._context(*validation_certificate(name, key_authorization, **self.spoil))
        with self.lock:
            self.contexts[name] = context

    def _pick(self, sock, name, _context):
        with self.lock:
            self.hellos.append(name)
            if name in self.contexts:
                sock.context = self.contexts[name]

    def _serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(raw,), daemon=True).start()

    def _answer(self, raw):
        raw.settimeout(10)
        try:
            with self.fallback.wrap_socket(raw, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)
