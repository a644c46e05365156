"""The development certificate authority: accounts, authorizations, tls-sni validation,
issuance, the switches that make it misbehave on purpose, and the request log.

`Authority.handle` takes one HTTP request that arrived through the CONNECT tunnel and
gives back a `Reply`; the HTTP layer (devca.py) adds the nonce and writes it out.
"""

import copy
import datetime
import hashlib
import ipaddress
import json
import re
import secrets
import socket
import ssl
import threading
import time
from collections import OrderedDict

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import acme
from acme import AcmeError, malformed, unauthorized

DAY = 86400
MAX_NONCES = 10000

# Behaviour switches. A test changes them on the command line (--set) or at run time
# (POST /_control); every switch keeps the type of its default (None: any JSON value).
DEFAULT_SETTINGS = {
    "validate_at": None,  # "HOST:PORT" of the listener that answers tls-sni validations
    "challenges": ["tls-sni-02", "tls-sni-01"],  # offered in every new authorization
    "validation_delay": 0.0,  # seconds before the validation connection
    "authz_invalid": False,  # authorizations end invalid without a connection
    "authz_404": False,  # GET of an authorization answers 404
    "reuse_valid_authz": False,  # new-authz hands out an earlier valid authorization
    "require_agreement": True,  # new-authz and new-cert refuse accounts without agreement
    "new_reg_fail": 0,  # the next N new-reg requests are answered 500
    "new_reg_conflict": False,  # new-reg answers 409 (and registers the key, agreed)
    "reg_fail": 0,  # the next N reg requests are answered 500 (the account stays as it was)
    "bad_nonce": 0,  # the next N signed requests are answered badNonce
    "bad_nonce_retry_after": None,  # Retry-After text sent with those badNonce replies
    "cert_not_before": 300,  # seconds before issuance that a certificate's validity starts
    "cert_not_after": 90 * DAY,  # seconds after issuance that it ends
    "cert_plan": [],  # per-certificate [not_before, not_after] overrides, used up in order
    "new_cert_delay": 0.0,  # seconds before the new-cert reply
    "cert_deferred": False,  # new-cert answers 201 with an empty body; polls deliver it
    "cert_pending_polls": 0,  # polls of a deferred certificate answered 202 first
    "cert_retry_after": None,  # Retry-After text of those 202 replies
    "gzip": True,  # compress JSON bodies for clients that ask for gzip
}

POST_RESOURCES = {"new-reg", "reg", "new-authz", "challenge", "new-cert", "revoke-cert"}
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")


class Reply:
    def __init__(self, status, body=b"", content_type=None, headers=None, cut=False):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or []  # list of (name, value); Link may repeat
        self.cut = cut  # the connection is closed after half of the body


def json_reply(status, document, headers=None):
    return Reply(status, json.dumps(document).encode(), "application/json", headers)


def error_reply(error, headers=None):
    return Reply(error.status, json.dumps(error.document()).encode(), "application/problem+json", headers)


def rfc3339(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def check_loopback_address(text, any_port=False):
    """(host, port) of HOST:PORT on a loopback address; anything else is refused.
    With any_port, port 0 (let the system choose) is allowed."""
    host, sep, port = text.rpartition(":")
    host = host.strip("[]")
    try:
        if not sep or not ipaddress.ip_address(host).is_loopback or not (0 if any_port else 1) <= int(port) < 65536:
            raise ValueError
    except ValueError:
        raise ValueError("%r is not a loopback HOST:PORT" % text) from None
    return host, int(port)


def spki_sha256(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _ca_certificate(subject, key, issuer, issuer_key, path_length):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(_name(subject))
        .issuer_name(_name(issuer))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(issuer_key, hashes.SHA256())
    )


def leaf_certificate(names, public_key, issuer, issuer_key, not_before, not_after, addresses=()):
    alt_names = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    builder = (
        x509.CertificateBuilder()
        .subject_name(_name(names[0]))
        .issuer_name(issuer.subject)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(True, False, isinstance(public_key, rsa.RSAPublicKey), False, False, False, False,
                          False, False),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False
        )
    )
    return builder.sign(issuer_key, hashes.SHA256())


class Hierarchy:
    """Root -> intermediate, made fresh for each run; the intermediate signs everything."""

    def __init__(self, tag):
        self.root_key = ec.generate_private_key(ec.SECP256R1())
        self.root = _ca_certificate("tolvex devca root " + tag, self.root_key, "tolvex devca root " + tag,
                                    self.root_key, None)
        self.issuer_key = ec.generate_private_key(ec.SECP256R1())
        self.issuer = _ca_certificate("tolvex devca intermediate " + tag, self.issuer_key,
                                      "tolvex devca root " + tag, self.root_key, 0)

    def root_pem(self):
        return self.root.public_bytes(serialization.Encoding.PEM)

    def server_identity(self, hosts, addresses=()):
        """PEM chain and key of the HTTPS server that stands in for the CA's hosts (and
        answers on the given IP addresses directly)."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        leaf = leaf_certificate(hosts, key.public_key(), self.issuer, self.issuer_key,
                                now - datetime.timedelta(days=1), now + datetime.timedelta(days=365), addresses)
        chain = leaf.public_bytes(serialization.Encoding.PEM) + self.issuer.public_bytes(serialization.Encoding.PEM)
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return chain, key_pem


class Account:
    def __init__(self, number, jwk, contact, agreement):
        self.id = number
        self.jwk = jwk
        self.thumbprint = acme.thumbprint(jwk)
        self.contact = contact
        self.agreement = agreement


class Challenge:
    def __init__(self, challenge_type, token):
        self.type = challenge_type
        self.token = token
        self.status = "pending"
        self.key_authorization = None
        self.error = None


class Authorization:
    def __init__(self, number, account, name, challenge_types):
        self.id = number
        self.account = account
        self.name = name
        self.status = "pending"
        self.expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=7)
        self.challenges = [Challenge(t, acme.b64url(secrets.token_bytes(32))) for t in challenge_types]


class IssuedCertificate:
    def __init__(self, der, pending_polls, retry_after):
        self.der = der
        self.pending_polls = pending_polls
        self.retry_after = retry_after


class Authority:
    DEFAULTS = DEFAULT_SETTINGS  # the switches this protocol knows, with their defaults

    def __init__(self, settings=None, tag=None):
        self.lock = threading.RLock()
        self.settings = copy.deepcopy(self.DEFAULTS)
        self.update_settings(settings or {})
        self.ca = Hierarchy(tag or secrets.token_hex(4))
        self.nonces = OrderedDict()
        self.accounts = {}  # thumbprint -> Account
        self.accounts_by_id = {}
        self.authorizations = {}  # id -> Authorization
        self.certificates = {}  # serial hex -> IssuedCertificate
        self.log = []
        self.log_sinks = []  # callables given each new log entry (the JSON-lines file)
        self.serial = 0

    # ---- settings and log -------------------------------------------------------

    def update_settings(self, changes):
        if not isinstance(changes, dict):
            raise ValueError("settings must be a JSON object")
        with self.lock:
            for key, value in changes.items():
                if key not in self.DEFAULTS:
                    raise ValueError("unknown setting %r" % key)
                default = self.DEFAULTS[key]
                if default is not None and value is not None and not isinstance(value, type(default)):
                    if not (isinstance(default, float) and isinstance(value, int)):
                        raise ValueError("setting %r needs a %s" % (key, type(default).__name__))
                if key == "validate_at" and value is not None:
                    check_loopback_address(value)
            self.settings.update(copy.deepcopy(changes))

    def setting(self, key):
        with self.lock:
            return self.settings[key]

    def record(self, entry):
        with self.lock:
            entry = dict(entry, seq=len(self.log), time=time.time())
            self.log.append(entry)
            for sink in self.log_sinks:
                sink(entry)

    def log_document(self):
        with self.lock:
            requests = list(self.log)

        def count(resource, status, method="POST"):
            return sum(1 for e in requests
                       if e["method"] == method and e.get("resource") == resource and e["status"] == status)

        return {
            "requests": requests,
            "counts": {
                "registrations": count("new-reg", 201),
                "authorizations": count("new-authz", 201),
                "challenges": count("challenge", 202),
                "certificates": count("new-cert", 201),
                "validations": sum(1 for e in requests if e["method"] == "VALIDATE"),
            },
        }

    # ---- nonces -----------------------------------------------------------------

    def new_nonce(self):
        nonce = acme.b64url(secrets.token_bytes(16))
        with self.lock:
            self.nonces[nonce] = True
            while len(self.nonces) > MAX_NONCES:
                self.nonces.popitem(last=False)
        return nonce

    def _spend_nonce(self, nonce):
        with self.lock:
            if self.nonces.pop(nonce, None) is None:
                raise AcmeError(400, "badNonce", "JWS has an invalid anti-replay nonce")

    # ---- dispatch ---------------------------------------------------------------

    def handle(self, method, path, body, base, info):
        """One request; `info` collects what the request log should show about it."""
        route = self._route(path)
        if route is None:
            return error_reply(AcmeError(404, "malformed", "no resource at " + path))
        resource, argument = route
        info["resource"] = resource
        if method == "HEAD":
            return Reply(405 if resource in POST_RESOURCES else 200, headers=[("Allow", self._allow(resource))])
        if method not in self._allow(resource).split(", "):
            return error_reply(AcmeError(405, "malformed", "method not allowed"),
                               [("Allow", self._allow(resource))])
        try:
            if method == "POST":
                request = self._verify(resource, body, info)
                return getattr(self, "_post_" + resource.replace("-", "_"))(request, argument, base, info)
            return getattr(self, "_get_" + resource.replace("-", "_"))(argument, base, info)
        except AcmeError as error:
            info["error"] = error.type
            return error_reply(error, error.headers)

    @staticmethod
    def _allow(resource):
        if resource == "challenge":
            return "GET, HEAD, POST"
        return "HEAD, POST" if resource in POST_RESOURCES else "GET, HEAD"

    @staticmethod
    def _route(path):
        path = path.split("?", 1)[0]
        fixed = {
            "/directory": "directory", "/terms": "terms", "/acme/new-reg": "new-reg",
            "/acme/new-authz": "new-authz", "/acme/new-cert": "new-cert", "/acme/revoke-cert": "revoke-cert",
            "/acme/issuer-cert": "issuer-cert", "/acme/root-cert": "root-cert",
        }
        if path in fixed:
            return fixed[path], None
        for prefix, resource in (("/acme/reg/", "reg"), ("/acme/authz/", "authz"),
                                 ("/acme/challenge/", "challenge"), ("/acme/cert/", "cert")):
            if path.startswith(prefix) and len(path) > len(prefix):
                return resource, path[len(prefix):]
        return None

    def _verify(self, resource, body, info):
        request = acme.parse_jws(body)
        info.update(account=request.thumbprint, alg=request.alg, protected_keys=request.protected_keys,
                    payload=request.payload)
        with self.lock:
            burst = self.settings["bad_nonce"] > 0
            if burst:
                self.settings["bad_nonce"] -= 1
                self.nonces.pop(request.nonce, None)
                retry_after = self.settings["bad_nonce_retry_after"]
        if burst:
            headers = [("Retry-After", retry_after)] if retry_after is not None else []
            raise AcmeError(400, "badNonce", "JWS has an invalid anti-replay nonce (switch)", headers)
        self._spend_nonce(request.nonce)
        if request.payload.get("resource") != resource:
            raise malformed("payload resource %r does not match %s" % (request.payload.get("resource"), resource))
        return request

    def _account(self, request, agreed=True):
        with self.lock:
            account = self.accounts.get(request.thumbprint)
        if account is None:
            raise unauthorized("No registration exists matching provided key")
        if agreed and self.setting("require_agreement") and not account.agreement:
            raise unauthorized("Must agree to subscriber agreement before any further actions")
        return account

    # ---- GET resources ----------------------------------------------------------

    def _get_directory(self, _, base, info):
        return json_reply(200, {
            "new-reg": base + "/acme/new-reg",
            "new-authz": base + "/acme/new-authz",
            "new-cert": base + "/acme/new-cert",
            "revoke-cert": base + "/acme/revoke-cert",
            "meta": {"terms-of-service": base + "/terms"},
        })

    def _get_terms(self, _, base, info):
        return Reply(200, b"Development CA: no terms; everything is agreed.\n", "text/plain")

    def _get_authz(self, number, base, info):
        if self.setting("authz_404"):
            raise AcmeError(404, "malformed", "authorization not found (switch)")
        with self.lock:
            authz = self.authorizations.get(number)
            if authz is None:
                raise AcmeError(404, "malformed", "no authorization " + number)
            info["name"] = authz.name
            info["authz_status"] = authz.status
            return json_reply(200, self._authz_document(authz, base))

    def _get_challenge(self, argument, base, info):
        authz, challenge, index = self._find_challenge(argument)
        with self.lock:
            return json_reply(200, self._challenge_document(authz, challenge, index, base))

    def _get_cert(self, serial, base, info):
        with self.lock:
            cert = self.certificates.get(serial)
            if cert is None:
                raise AcmeError(404, "malformed", "no certificate " + serial)
            if cert.pending_polls > 0:
                cert.pending_polls -= 1
                headers = [("Retry-After", cert.retry_after)] if cert.retry_after is not None else []
                info["retry_after"] = cert.retry_after
                return Reply(202, headers=headers)
        return self._certificate_reply(200, cert.der, base, serial)

    def _get_issuer_cert(self, _, base, info):
        der = self.ca.issuer.public_bytes(serialization.Encoding.DER)
        return Reply(200, der, "application/pkix-cert", [("Link", '<%s/acme/root-cert>;rel="up"' % base)])

    def _get_root_cert(self, _, base, info):
        return Reply(200, self.ca.root.public_bytes(serialization.Encoding.DER), "application/pkix-cert")

    # ---- POST resources ---------------------------------------------------------

    def _account_reply(self, status, account, base, extra_headers=()):
        document = {"id": account.id, "key": account.jwk, "contact": account.contact}
        if account.agreement:
            document["agreement"] = account.agreement
        headers = [("Location", "%s/acme/reg/%d" % (base, account.id)),
                   ("Link", '<%s/terms>;rel="terms-of-service"' % base),
                   ("Link", '<%s/acme/new-authz>;rel="next"' % base)]
        return json_reply(status, document, headers + list(extra_headers))

    def _post_new_reg(self, request, _, base, info):
        contact = request.payload.get("contact", [])
        agreement = request.payload.get("agreement", "")
        if not isinstance(contact, list) or not isinstance(agreement, str):
            raise malformed("contact must be a list and agreement a text")
        with self.lock:
            if self.settings["new_reg_fail"] > 0:
                self.settings["new_reg_fail"] -= 1
                raise AcmeError(500, "serverInternal", "registration is out of order (switch)")
            account = self.accounts.get(request.thumbprint)
            conflict = account is not None or self.settings["new_reg_conflict"]
            if account is None:
                self.serial += 1
                account = Account(self.serial, request.jwk, contact,
                                  base + "/terms" if self.settings["new_reg_conflict"] else agreement)
                self.accounts[account.thumbprint] = account
                self.accounts_by_id[str(account.id)] = account
        if conflict:
            info["error"] = acme.ERROR_PREFIX + "malformed"
            document = AcmeError(409, "malformed", "Registration key is already in use").document()
            return Reply(409, json.dumps(document).encode(), "application/problem+json",
                         [("Location", "%s/acme/reg/%d" % (base, account.id))])
        return self._account_reply(201, account, base)

    def _post_reg(self, request, number, base, info):
        account = self._account(request, agreed=False)
        if str(account.id) != number:
            raise unauthorized("key does not belong to registration " + number)
        agreement = request.payload.get("agreement")
        if agreement is not None and agreement != base + "/terms":
            raise malformed("Provided agreement URL [%s] does not match current agreement URL [%s]"
                            % (agreement, base + "/terms"))
        with self.lock:
            if self.settings["reg_fail"] > 0:
                self.settings["reg_fail"] -= 1
                raise AcmeError(500, "serverInternal", "registration updates are out of order (switch)")
            if agreement is not None:
                account.agreement = agreement
            if isinstance(request.payload.get("contact"), list):
                account.contact = request.payload["contact"]
        return self._account_reply(202, account, base)

    def _post_new_authz(self, request, _, base, info):
        account = self._account(request)
        identifier = request.payload.get("identifier")
        if not isinstance(identifier, dict) or identifier.get("type") != "dns" \
                or not isinstance(identifier.get("value"), str) or not identifier["value"]:
            raise malformed("identifier must be a dns name")
        name = identifier["value"]
        info["name"] = name
        with self.lock:
            if self.settings["reuse_valid_authz"]:
                for authz in self.authorizations.values():
                    if authz.account is account and authz.name == name.lower() and authz.status == "valid":
                        return self._authz_reply(authz, base)
            self.serial += 1
            authz = Authorization(str(self.serial), account, name.lower(), self.settings["challenges"])
            self.authorizations[authz.id] = authz
            return self._authz_reply(authz, base)

    def _authz_reply(self, authz, base):
        return json_reply(201, self._authz_document(authz, base), [
            ("Location", "%s/acme/authz/%s" % (base, authz.id)),
            ("Link", '<%s/acme/new-cert>;rel="next"' % base)])

    def _authz_document(self, authz, base):
        return {
            "identifier": {"type": "dns", "value": authz.name},
            "status": authz.status,
            "expires": rfc3339(authz.expires),
            "challenges": [self._challenge_document(authz, c, i, base) for i, c in enumerate(authz.challenges)],
            "combinations": [[i] for i in range(len(authz.challenges))],
        }

    @staticmethod
    def _challenge_document(authz, challenge, index, base):
        document = {"type": challenge.type, "status": challenge.status,
                    "uri": "%s/acme/challenge/%s/%d" % (base, authz.id, index), "token": challenge.token}
        if challenge.key_authorization:
            document["keyAuthorization"] = challenge.key_authorization
        if challenge.error:
            document["error"] = challenge.error
        return document

    def _find_challenge(self, argument):
        number, _, index = argument.partition("/")
        with self.lock:
            authz = self.authorizations.get(number)
            if authz is None or not index.isdigit() or int(index) >= len(authz.challenges):
                raise AcmeError(404, "malformed", "no challenge " + argument)
            return authz, authz.challenges[int(index)], int(index)

    def _post_challenge(self, request, argument, base, info):
        account = self._account(request)
        authz, challenge, index = self._find_challenge(argument)
        info.update(name=authz.name, challenge_type=challenge.type)
        if authz.account is not account:
            raise unauthorized("authorization belongs to another account")
        if request.payload.get("type") != challenge.type:
            raise malformed("challenge type %r does not match %s" % (request.payload.get("type"), challenge.type))
        expected = acme.key_authorization(challenge.token, account.jwk)
        if request.payload.get("keyAuthorization") != expected:
            raise malformed("keyAuthorization does not match token and account key")
        with self.lock:
            # The first valid answer starts the validation; the authorization stays
            # pending until it has ended.
            start = authz.status == "pending" and not any(c.key_authorization for c in authz.challenges)
            if start:
                challenge.key_authorization = expected
            document = self._challenge_document(authz, challenge, index, base)
        if start:
            threading.Thread(target=self._validate, args=(authz, challenge), daemon=True).start()
        return json_reply(202, document, [("Location", document["uri"]),
                                          ("Link", '<%s/acme/authz/%s>;rel="up"' % (base, authz.id))])

    def _validate(self, authz, challenge):
        time.sleep(max(0.0, float(self.setting("validation_delay"))))
        entry = {"method": "VALIDATE", "path": authz.name, "resource": challenge.type}
        try:
            if self.setting("authz_invalid"):
                raise AcmeError(403, "unauthorized", "validation refused (switch)")
            sni, names = acme.validation_names(challenge.type, challenge.token, challenge.key_authorization)
            entry["sni"] = sni
            entry["sans"] = presented = self._fetch_validation_names(sni)
            missing = [n for n in names if n not in presented]
            if missing:
                raise AcmeError(403, "unauthorized", "certificate for %s lacks %s" % (sni, ", ".join(missing)))
            status, error = "valid", None
        except AcmeError as failure:
            status, error = "invalid", failure.document()
        with self.lock:  # logged before a poll can see the outcome
            self.record(dict(entry, status=status, error=error and error["type"], detail=error and error["detail"]))
            challenge.status = authz.status = status
            challenge.error = error

    def _fetch_validation_names(self, sni):
        target = self.setting("validate_at")
        if not target:
            raise AcmeError(400, "connection", "no validation address configured")
        host, port = check_loopback_address(target)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        try:
            with socket.create_connection((host, port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname=sni) as tls:
                    der = tls.getpeercert(binary_form=True)
        except (OSError, ssl.SSLError) as failure:
            raise AcmeError(400, "connection", "validation connection to %s failed: %s" % (target, failure)) from None
        try:
            cert = x509.load_der_x509_certificate(der)
            sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        except (ValueError, x509.ExtensionNotFound):
            raise AcmeError(403, "tls", "validation certificate has no subject alternative names") from None
        return sans.get_values_for_type(x509.DNSName)

    def _post_new_cert(self, request, _, base, info):
        account = self._account(request)
        csr_text = request.payload.get("csr")
        not_before = request.payload.get("notBefore")
        if not_before is not None and (not isinstance(not_before, str) or not RFC3339.match(not_before)):
            raise malformed("notBefore %r is no RFC 3339 date and time" % (not_before,))
        try:
            csr = x509.load_der_x509_csr(acme.b64url_decode(csr_text))
        except ValueError:
            raise malformed("csr is not a DER PKCS#10 request") from None
        if not csr.is_signature_valid:
            raise malformed("CSR signature does not verify")
        public_key = csr.public_key()
        info["key"] = spki_sha256(public_key)
        if isinstance(public_key, rsa.RSAPublicKey) and public_key.key_size < 2048:
            raise malformed("RSA keys need at least 2048 bits")
        if not isinstance(public_key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise malformed("CSR key must be RSA or ECDSA")
        if info["key"] == spki_sha256(acme.public_key_from_jwk(account.jwk)):
            raise malformed("certificate key must differ from the account key")
        names = self._csr_names(csr)
        info["name"] = names[0]
        unauthorized_names = [n for n in names if not self._authorized(account, n)]
        if unauthorized_names:
            raise unauthorized("Authorizations for these names not found or expired: " + ", ".join(unauthorized_names))
        time.sleep(max(0.0, float(self.setting("new_cert_delay"))))
        with self.lock:
            plan = self.settings["cert_plan"].pop(0) if self.settings["cert_plan"] else \
                [self.settings["cert_not_before"], self.settings["cert_not_after"]]
            deferred = self.settings["cert_deferred"]
            pending, retry_after = self.settings["cert_pending_polls"], self.settings["cert_retry_after"]
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        cert = leaf_certificate(names, public_key, self.ca.issuer, self.ca.issuer_key,
                                now - datetime.timedelta(seconds=plan[0]), now + datetime.timedelta(seconds=plan[1]))
        serial = "%x" % cert.serial_number
        der = cert.public_bytes(serialization.Encoding.DER)
        info.update(serial=serial, not_after=rfc3339(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)))
        with self.lock:
            self.certificates[serial] = IssuedCertificate(der, pending if deferred else 0, retry_after)
        if deferred:
            return Reply(201, headers=[("Location", "%s/acme/cert/%s" % (base, serial))])
        return self._certificate_reply(201, der, base, serial)

    @staticmethod
    def _csr_names(csr):
        common = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if len(common) != 1 or not common[0].value:
            raise malformed("CSR needs exactly one common name")
        names = [common[0].value.lower()]
        try:
            sans = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            names += [n.lower() for n in sans.get_values_for_type(x509.DNSName) if n.lower() not in names]
        except x509.ExtensionNotFound:
            pass
        return names

    def _authorized(self, account, name):
        now = datetime.datetime.now(datetime.timezone.utc)
        with self.lock:
            return any(a.account is account and a.name == name and a.status == "valid" and a.expires > now
                       for a in self.authorizations.values())

    def _certificate_reply(self, status, der, base, serial):
        return Reply(status, der, "application/pkix-cert", [
            ("Location", "%s/acme/cert/%s" % (base, serial)),
            ("Link", '<%s/acme/issuer-cert>;rel="up"' % base)])

    def _post_revoke_cert(self, request, _, base, info):
        self._account(request)
        return Reply(200)
