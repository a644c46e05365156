"""The development certificate authority speaking RFC 8555: accounts found by key, orders,
authorizations, a real tls-alpn-01 validation (RFC 8737), finalize, the PEM chain,
renewal information (RFC 9773), external account binding, problem documents (RFC 7807)
and the faults a test authority nobody here wrote cannot make.

`Rfc8555Authority.handle` has the same shape as the draft `Authority.handle`: one HTTP
request in, one `Reply` out; devca.py adds the nonce and writes it.
"""

import datetime
import hashlib
import hmac
import json
import os
import secrets
import socket
import ssl
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier

import acme
from authority import (DEFAULT_SETTINGS, Authority, Reply, check_loopback_address, leaf_certificate, rfc3339,
                       spki_sha256)

PREFIX = "urn:ietf:params:acme:error:"
ACME_IDENTIFIER = ObjectIdentifier("1.3.6.1.5.5.7.1.31")
ALPN = "acme-tls/1"
SIGNING_ALGORITHMS = ("ES256", "ES384", "ES512", "RS256")
EAB_ALGORITHMS = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}

# The switches of this mode; those shared with the draft mode keep their meaning there.
RFC8555_SETTINGS = {key: DEFAULT_SETTINGS[key] for key in (
    "validate_at", "validation_delay", "authz_invalid", "reuse_valid_authz", "require_agreement",
    "cert_not_before", "cert_not_after", "cert_plan", "gzip")}
RFC8555_SETTINGS.update({
    "challenges": ["http-01", "dns-01", "tls-alpn-01"],  # offered in every new authorization
    "validation_connections": 1,  # tls-alpn-01 connections at once; every one must pass
    "eab_required": False,  # newAccount needs an externalAccountBinding
    "eab_keys": {},  # key id -> base64url HMAC key
    "profiles": {},  # name -> description, listed in meta; an order may ask for one of them
    "renewal_info": True,  # the directory lists renewalInfo
    "renewal_window": None,  # [start, end] seconds from now; None: the last third of the lifetime
    "renewal_retry_after": "21600",  # Retry-After of renewalInfo replies (None: none)
    "order_processing_polls": 0,  # order reads answered "processing" after finalize (-1: forever)
    "order_retry_after": None,  # Retry-After of those replies
    "cert_mismatch": "",  # "key" or "name": the certificate does not match the CSR
    # Scripted faults, used up in order. Each is an object: "resource" (a resource name, or
    # "*" for every signed request), "count" (how many requests, default 1, -1 forever), "delay" (seconds before the
    # reply), and what the reply is instead of the real one: "status" with a problem document
    # ("type" short or full, "detail", "subproblems", "identifier", "retry_after"), or
    # "body": "garbage" | "oversized" ("size" bytes) | "cut" (dropped in the middle) | "empty".
    # A fault with only "delay" slows the real reply down.
    "faults": [],
})

RESOURCES = ("directory", "newNonce", "newAccount", "account", "orders", "newOrder", "order", "authz",
             "challenge", "finalize", "certificate", "renewalInfo", "revokeCert", "keyChange")
GET_RESOURCES = {"directory", "newNonce", "renewalInfo"}


class Problem(Exception):
    """An RFC 7807 problem document with the ACME error namespace."""

    def __init__(self, status, kind, detail, headers=(), **extra):
        super().__init__(detail)
        self.status = status
        self.type = kind if ":" in kind else PREFIX + kind
        self.detail = detail
        self.headers = list(headers)
        self.extra = extra  # subproblems, identifier, algorithms

    def document(self):
        return dict({"type": self.type, "detail": self.detail, "status": self.status}, **self.extra)


def problem_reply(problem):
    return Reply(problem.status, json.dumps(problem.document()).encode(), "application/problem+json",
                 problem.headers)


def json_reply(status, document, headers=()):
    return Reply(status, json.dumps(document).encode(), "application/json", list(headers))


def cert_id(cert):
    """RFC 9773 certificate identifier: base64url(AKI keyIdentifier) "." base64url(serial DER)."""
    aki = cert.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
    serial = cert.serial_number
    return acme.b64url(aki) + "." + acme.b64url(serial.to_bytes((serial.bit_length() + 8) // 8, "big"))


def acme_identifier_value(key_authorization):
    """The extnValue of the acmeIdentifier extension: DER OCTET STRING of SHA-256(key authorization)."""
    return b"\x04\x20" + hashlib.sha256(key_authorization.encode("ascii")).digest()


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


class Request:
    """A verified RFC 8555 JWS: protected header, key (jwk or the account's), payload."""

    def __init__(self, protected, jwk, account, payload):
        self.protected = protected
        self.jwk = jwk
        self.account = account  # the kid's account, None for a jwk request
        self.payload = payload  # None for POST-as-GET
        self.thumbprint = acme.thumbprint(jwk)


class Account:
    def __init__(self, number, jwk, contact, agreed, eab_kid):
        self.id = number
        self.jwk = jwk
        self.thumbprint = acme.thumbprint(jwk)
        self.contact = contact
        self.agreed = agreed
        self.eab_kid = eab_kid
        self.status = "valid"
        self.orders = []


class Challenge:
    def __init__(self, number, challenge_type):
        self.id = number
        self.type = challenge_type
        self.token = acme.b64url(secrets.token_bytes(32))
        self.status = "pending"
        self.validated = None
        self.error = None


class Authorization:
    def __init__(self, number, account, name, challenges):
        self.id = number
        self.account = account
        self.name = name
        self.status = "pending"
        self.expires = _now() + datetime.timedelta(days=7)
        self.challenges = challenges


class Order:
    def __init__(self, number, account, names, authorizations, payload):
        self.id = number
        self.account = account
        self.names = names
        self.authorizations = authorizations
        self.status = "pending"
        self.expires = _now() + datetime.timedelta(days=7)
        self.not_before = payload.get("notBefore")
        self.not_after = payload.get("notAfter")
        self.profile = payload.get("profile")
        self.replaces = payload.get("replaces")
        self.error = None
        self.certificate = None  # serial hex once issued
        self.processing_polls = 0


class Issued:
    def __init__(self, cert, chain_pem, account, order):
        self.cert = cert
        self.chain_pem = chain_pem
        self.account = account
        self.order = order
        self.id = cert_id(cert)
        self.replaced_by = None
        self.revoked = False


class Rfc8555Authority(Authority):
    DEFAULTS = RFC8555_SETTINGS

    def __init__(self, settings=None, tag=None):
        super().__init__(settings, tag)
        self.accounts_by_id = {}  # id text -> Account (self.accounts: thumbprint -> Account)
        self.orders = {}
        self.challenges = {}  # id -> (Authorization, Challenge)
        self.issued = {}  # serial hex -> Issued
        self.issued_by_id = {}  # RFC 9773 certID -> Issued

    def update_settings(self, changes):
        for rule in (changes or {}).get("faults") or [] if isinstance(changes, dict) else []:
            if not isinstance(rule, dict) or rule.get("resource", "*") not in RESOURCES + ("*",):
                raise ValueError("a fault is an object whose resource is one of %s or *" % ", ".join(RESOURCES))
            if rule.get("body") not in (None, "garbage", "oversized", "cut", "empty"):
                raise ValueError("fault body %r is none of garbage, oversized, cut, empty" % rule.get("body"))
        super().update_settings(changes)

    def log_document(self):
        with self.lock:
            requests = list(self.log)

        def count(resource, status, method="POST"):
            return sum(1 for e in requests
                       if e["method"] == method and e.get("resource") == resource and e["status"] == status)

        return {
            "requests": requests,
            "counts": {
                "accounts": count("newAccount", 201),
                "orders": count("newOrder", 201),
                "challenges": sum(1 for e in requests if e.get("resource") == "challenge" and e["status"] == 200
                                  and e.get("payload") == {}),
                "finalized": count("finalize", 200),
                "certificates": count("certificate", 200),
                "renewal_infos": count("renewalInfo", 200, "GET"),
                "validations": sum(1 for e in requests if e["method"] == "VALIDATE"),
            },
        }

    # ---- dispatch ---------------------------------------------------------------

    def handle(self, method, path, body, base, info):
        route = self._route(path)
        if route is None:
            return problem_reply(Problem(404, "malformed", "no resource at " + path))
        resource, argument = route
        info["resource"] = resource
        allowed = "GET, HEAD" if resource in GET_RESOURCES else "POST"
        if method not in allowed.split(", "):
            return problem_reply(Problem(405, "malformed", "method not allowed", [("Allow", allowed)]))
        fault = self._take_fault(resource, method)
        if fault is not None:
            info["fault"] = {k: v for k, v in fault.items() if k != "count"}
            time.sleep(max(0.0, float(fault.get("delay") or 0)))
            reply = self._fault_reply(fault)
            if reply is not None:
                if reply.content_type == "application/problem+json":
                    info["error"] = json.loads(reply.body)["type"]
                return reply
        links = [("Link", '<%s/directory>;rel="index"' % base)]
        try:
            if method == "POST":
                request = self._verify(resource, argument, body, base, info)
                reply = getattr(self, "_post_" + resource)(request, argument, base, info)
            else:
                reply = getattr(self, "_get_" + resource)(method, argument, base, info)
        except acme.AcmeError as error:  # from the JWS pieces shared with the draft mode
            reply = problem_reply(Problem(error.status, error.type[len(acme.ERROR_PREFIX):], error.detail))
        except Problem as error:
            reply = problem_reply(error)
        if reply.content_type == "application/problem+json":
            info["error"] = json.loads(reply.body)["type"]
        reply.headers = reply.headers + links
        return reply

    @staticmethod
    def _route(path):
        path = path.split("?", 1)[0]
        fixed = {"/directory": "directory", "/acme/new-nonce": "newNonce", "/acme/new-account": "newAccount",
                 "/acme/new-order": "newOrder", "/acme/revoke-cert": "revokeCert", "/acme/key-change": "keyChange"}
        if path in fixed:
            return fixed[path], None
        for prefix, resource in (("/acme/account/", "account"), ("/acme/orders/", "orders"),
                                 ("/acme/order/", "order"), ("/acme/authz/", "authz"),
                                 ("/acme/challenge/", "challenge"), ("/acme/finalize/", "finalize"),
                                 ("/acme/cert/", "certificate"), ("/acme/renewal-info/", "renewalInfo")):
            if path.startswith(prefix) and len(path) > len(prefix):
                return resource, path[len(prefix):]
        return None

    def _take_fault(self, resource, method):
        with self.lock:
            for rule in self.settings["faults"]:
                wanted = rule.get("resource", "*")
                if (wanted == resource or (wanted == "*" and method == "POST")) and rule.get("count", 1) != 0:
                    taken = dict(rule)
                    if rule.get("count", 1) > 0:
                        rule["count"] = rule.get("count", 1) - 1
                    self.settings["faults"] = [r for r in self.settings["faults"] if r.get("count", 1) != 0]
                    return taken
        return None

    @staticmethod
    def _fault_reply(fault):
        headers = [("Retry-After", str(fault["retry_after"]))] if fault.get("retry_after") is not None else []
        body = fault.get("body")
        if body is not None:
            status = fault.get("status", 200)
            if body == "garbage":
                return Reply(status, b"\x00{not json" + os.urandom(64), "application/json", headers)
            if body == "oversized":
                document = json.dumps({"status": "pending", "padding": "x" * int(fault.get("size", 4 << 20))})
                return Reply(status, document.encode(), "application/json", headers)
            if body == "empty":
                return Reply(status, b"", "application/json", headers)
            document = json.dumps({"status": "pending", "padding": "x" * 4096}).encode()
            return Reply(status, document, "application/json", headers, cut=True)
        if "status" not in fault:
            return None
        extra = {k: fault[k] for k in ("subproblems", "identifier") if k in fault}
        return problem_reply(Problem(fault["status"], fault.get("type", "serverInternal"),
                                     fault.get("detail", "fault switch"), headers, **extra))

    def _verify(self, resource, argument, body, base, info):
        if (info.get("content_type") or "").split(";")[0].strip().lower() != "application/jose+json":
            raise Problem(415, "malformed", "Content-Type must be application/jose+json")
        try:
            outer = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            raise Problem(400, "malformed", "request body is not JSON") from None
        if not isinstance(outer, dict) or any(not isinstance(outer.get(k), str)
                                              for k in ("protected", "payload", "signature")):
            raise Problem(400, "malformed", "request is no flattened JWS")
        protected = self._json(acme.b64url_decode(outer["protected"]), "protected header")
        info.update(alg=protected.get("alg"), protected_keys=sorted(protected))
        if protected.get("alg") not in SIGNING_ALGORITHMS:
            raise Problem(400, "badSignatureAlgorithm", "JWS algorithm %r is not accepted" % protected.get("alg"),
                          algorithms=list(SIGNING_ALGORITHMS))
        if ("jwk" in protected) == ("kid" in protected):
            raise Problem(400, "malformed", "the protected header needs exactly one of jwk and kid")
        if protected.get("url") != base + self._path_of(resource, argument):
            raise Problem(401, "unauthorized", "JWS url %r is not the request URL" % protected.get("url"))
        account = None
        if "kid" in protected:
            if resource in ("newAccount",):
                raise Problem(400, "malformed", "newAccount is signed with jwk, not kid")
            account = self._account_of_kid(protected["kid"], base)
            jwk = account.jwk
        else:
            if resource not in ("newAccount", "revokeCert"):
                raise Problem(400, "malformed", "%s is signed with kid, not jwk" % resource)
            jwk = protected["jwk"]
        signing_input = (outer["protected"] + "." + outer["payload"]).encode("ascii")
        acme.verify_signature(protected["alg"], jwk, signing_input, acme.b64url_decode(outer["signature"]))
        nonce = protected.get("nonce")
        if not isinstance(nonce, str) or not nonce:
            raise Problem(400, "badNonce", "JWS has no nonce")
        self._spend_nonce(nonce)
        payload = None if outer["payload"] == "" else self._json(acme.b64url_decode(outer["payload"]), "payload")
        info.update(account=acme.thumbprint(jwk), payload=payload)
        return Request(protected, jwk, account, payload)

    @staticmethod
    def _json(data, what):
        try:
            value = json.loads(data)
        except (ValueError, UnicodeDecodeError):
            raise Problem(400, "malformed", "%s is not JSON" % what) from None
        if not isinstance(value, dict):
            raise Problem(400, "malformed", "%s is not a JSON object" % what)
        return value

    @staticmethod
    def _path_of(resource, argument):
        paths = {"newNonce": "/acme/new-nonce", "newAccount": "/acme/new-account", "newOrder": "/acme/new-order",
                 "revokeCert": "/acme/revoke-cert", "keyChange": "/acme/key-change", "account": "/acme/account/",
                 "orders": "/acme/orders/", "order": "/acme/order/", "authz": "/acme/authz/",
                 "challenge": "/acme/challenge/", "finalize": "/acme/finalize/", "certificate": "/acme/cert/"}
        return paths[resource] + (argument or "")

    def _account_of_kid(self, kid, base):
        prefix = base + "/acme/account/"
        with self.lock:
            account = self.accounts_by_id.get(kid[len(prefix):]) if isinstance(kid, str) and \
                kid.startswith(prefix) else None
        if account is None:
            raise Problem(400, "accountDoesNotExist", "no account at kid %r" % (kid,))
        if account.status != "valid":
            raise Problem(401, "unauthorized", "account is %s" % account.status)
        return account

    @staticmethod
    def _need_account(request):
        if request.account is None:
            raise Problem(400, "malformed", "this request is signed with kid")
        return request.account

    @staticmethod
    def _as_get(request):
        if request.payload is not None:
            raise Problem(400, "malformed", "reads are POST-as-GET: the payload must be empty")

    # ---- GET resources ----------------------------------------------------------

    def _get_directory(self, method, _, base, info):
        meta = {"termsOfService": base + "/terms", "website": base + "/",
                "externalAccountRequired": self.setting("eab_required")}
        if self.setting("profiles"):
            meta["profiles"] = self.setting("profiles")
        directory = {"newNonce": base + "/acme/new-nonce", "newAccount": base + "/acme/new-account",
                     "newOrder": base + "/acme/new-order", "revokeCert": base + "/acme/revoke-cert",
                     "keyChange": base + "/acme/key-change", "meta": meta}
        if self.setting("renewal_info"):
            directory["renewalInfo"] = base + "/acme/renewal-info"
        return json_reply(200, directory)

    def _get_newNonce(self, method, _, base, info):
        return Reply(200 if method == "HEAD" else 204, headers=[("Cache-Control", "no-store")])

    def _get_renewalInfo(self, method, argument, base, info):
        info["cert_id"] = argument
        with self.lock:
            issued = self.issued_by_id.get(argument)
            window, retry_after = self.settings["renewal_window"], self.settings["renewal_retry_after"]
        if issued is None:
            raise Problem(404, "malformed", "no certificate with identifier %s" % argument)
        if window is None:
            start, end = issued.cert.not_valid_before, issued.cert.not_valid_after
            lifetime = end - start
            start, end = end - lifetime / 3, end - lifetime / 6
        else:
            start, end = _now() + datetime.timedelta(seconds=window[0]), _now() + datetime.timedelta(seconds=window[1])
        document = {"suggestedWindow": {"start": rfc3339(start.replace(tzinfo=datetime.timezone.utc)),
                                        "end": rfc3339(end.replace(tzinfo=datetime.timezone.utc))}}
        info["window"] = document["suggestedWindow"]
        headers = [("Retry-After", str(retry_after))] if retry_after is not None else []
        return json_reply(200, document, headers)

    # ---- accounts ---------------------------------------------------------------

    def _account_document(self, account, base):
        return {"status": account.status, "contact": account.contact, "termsOfServiceAgreed": account.agreed,
                "orders": "%s/acme/orders/%s" % (base, account.id)}

    def _account_reply(self, status, account, base):
        return json_reply(status, self._account_document(account, base),
                          [("Location", "%s/acme/account/%s" % (base, account.id))])

    def _post_newAccount(self, request, _, base, info):
        payload = request.payload
        if payload is None:
            raise Problem(400, "malformed", "newAccount needs a payload")
        contact = payload.get("contact", [])
        if not isinstance(contact, list) or not all(isinstance(c, str) and c.startswith("mailto:") for c in contact):
            raise Problem(400, "invalidContact", "contact must be a list of mailto: URLs")
        with self.lock:
            account = self.accounts.get(request.thumbprint)
        if account is not None:
            info["existing"] = True
            return self._account_reply(200, account, base)
        if payload.get("onlyReturnExisting") is True:
            raise Problem(400, "accountDoesNotExist", "no account has this key")
        if self.setting("require_agreement") and payload.get("termsOfServiceAgreed") is not True:
            raise Problem(403, "userActionRequired", "the terms of service must be agreed",
                          [("Link", '<%s/terms>;rel="terms-of-service"' % base)])
        eab_kid = self._check_eab(payload.get("externalAccountBinding"), request.jwk, base, info)
        with self.lock:
            account = self.accounts.get(request.thumbprint)
            if account is None:
                self.serial += 1
                account = Account(str(self.serial), request.jwk, contact, True, eab_kid)
                self.accounts[account.thumbprint] = account
                self.accounts_by_id[account.id] = account
        return self._account_reply(201, account, base)

    def _check_eab(self, binding, jwk, base, info):
        """The key id of a valid external account binding (RFC 8555 7.3.4), None without one."""
        if binding is None:
            if self.setting("eab_required"):
                raise Problem(403, "externalAccountRequired", "this authority needs an external account binding")
            return None
        if not isinstance(binding, dict) or any(not isinstance(binding.get(k), str)
                                                for k in ("protected", "payload", "signature")):
            raise Problem(400, "malformed", "externalAccountBinding is no flattened JWS")
        protected = self._json(acme.b64url_decode(binding["protected"]), "externalAccountBinding header")
        info["eab"] = {"kid": protected.get("kid"), "alg": protected.get("alg"), "keys": sorted(protected)}
        if protected.get("alg") not in EAB_ALGORITHMS:
            raise Problem(400, "badSignatureAlgorithm", "binding algorithm must be HS256, HS384 or HS512")
        if "nonce" in protected:
            raise Problem(400, "malformed", "externalAccountBinding must not carry a nonce")
        if protected.get("url") != base + "/acme/new-account":
            raise Problem(400, "malformed", "externalAccountBinding url is not the newAccount URL")
        mac_key = self.setting("eab_keys").get(protected.get("kid")) if isinstance(protected.get("kid"), str) else None
        if mac_key is None:
            raise Problem(403, "unauthorized", "unknown external account key id")
        signing_input = (binding["protected"] + "." + binding["payload"]).encode("ascii")
        expected = hmac.new(acme.b64url_decode(mac_key), signing_input, EAB_ALGORITHMS[protected["alg"]]).digest()
        if not hmac.compare_digest(expected, acme.b64url_decode(binding["signature"])):
            raise Problem(403, "unauthorized", "externalAccountBinding MAC does not verify")
        bound = self._json(acme.b64url_decode(binding["payload"]), "externalAccountBinding payload")
        if acme.thumbprint(bound) != acme.thumbprint(jwk):
            raise Problem(400, "malformed", "externalAccountBinding payload is not the account key")
        return protected["kid"]

    def _post_account(self, request, number, base, info):
        account = self._need_account(request)
        if account.id != number:
            raise Problem(403, "unauthorized", "the key does not belong to account " + number)
        payload = request.payload or {}
        with self.lock:
            if isinstance(payload.get("contact"), list):
                account.contact = payload["contact"]
            if payload.get("status") == "deactivated":
                account.status = "deactivated"
        return self._account_reply(200, account, base)

    def _post_orders(self, request, number, base, info):
        account = self._need_account(request)
        self._as_get(request)
        if account.id != number:
            raise Problem(403, "unauthorized", "these are the orders of another account")
        with self.lock:
            urls = ["%s/acme/order/%s" % (base, o.id) for o in account.orders]
        return json_reply(200, {"orders": urls})

    def _post_keyChange(self, request, _, base, info):
        account = self._need_account(request)
        inner = request.payload or {}
        if any(not isinstance(inner.get(k), str) for k in ("protected", "payload", "signature")):
            raise Problem(400, "malformed", "keyChange payload is no flattened JWS")
        protected = self._json(acme.b64url_decode(inner["protected"]), "inner header")
        if "jwk" not in protected or "nonce" in protected or protected.get("url") != request.protected["url"]:
            raise Problem(400, "malformed", "inner JWS needs jwk, the same url and no nonce")
        if protected.get("alg") not in SIGNING_ALGORITHMS:
            raise Problem(400, "badSignatureAlgorithm", "inner JWS algorithm not accepted",
                          algorithms=list(SIGNING_ALGORITHMS))
        acme.verify_signature(protected["alg"], protected["jwk"],
                              (inner["protected"] + "." + inner["payload"]).encode("ascii"),
                              acme.b64url_decode(inner["signature"]))
        change = self._json(acme.b64url_decode(inner["payload"]), "inner payload")
        if change.get("account") != "%s/acme/account/%s" % (base, account.id) or \
                acme.thumbprint(change.get("oldKey")) != account.thumbprint:
            raise Problem(400, "malformed", "inner payload must name this account and its current key")
        new_thumbprint = acme.thumbprint(protected["jwk"])
        with self.lock:
            holder = self.accounts.get(new_thumbprint)
            if holder is not None:
                return Reply(409, json.dumps(Problem(409, "malformed", "the new key is in use").document()).encode(),
                             "application/problem+json", [("Location", "%s/acme/account/%s" % (base, holder.id))])
            del self.accounts[account.thumbprint]
            account.jwk, account.thumbprint = protected["jwk"], new_thumbprint
            self.accounts[new_thumbprint] = account
        return self._account_reply(200, account, base)

    # ---- orders and authorizations ------------------------------------------------

    def _post_newOrder(self, request, _, base, info):
        account = self._need_account(request)
        payload = request.payload or {}
        identifiers = payload.get("identifiers")
        if not isinstance(identifiers, list) or not identifiers:
            raise Problem(400, "malformed", "an order needs identifiers")
        bad = [i for i in identifiers if not isinstance(i, dict) or i.get("type") != "dns"
               or not isinstance(i.get("value"), str) or not i["value"]]
        if bad:
            raise Problem(400, "rejectedIdentifier", "only dns identifiers are issued for",
                          subproblems=[{"type": PREFIX + "unsupportedIdentifier", "detail": "not a dns name",
                                        "identifier": i if isinstance(i, dict) else {}} for i in bad])
        names = sorted({i["value"].lower() for i in identifiers})
        info["names"] = names
        for key in ("notBefore", "notAfter"):
            if key in payload and not (isinstance(payload[key], str) and acme_rfc3339(payload[key])):
                raise Problem(400, "malformed", "%s is no RFC 3339 date and time" % key)
        profile = payload.get("profile")
        if profile is not None:
            info["profile"] = profile
            offered = self.setting("profiles")
            if profile not in offered:
                raise Problem(400, "invalidProfile", "profile %r is not offered (offered: %s)"
                              % (profile, ", ".join(sorted(offered)) or "none"))
        if "replaces" in payload:
            info["replaces"] = payload["replaces"]
            self._check_replaces(account, payload["replaces"], names)
        with self.lock:
            authorizations = [self._authorization_for(account, name) for name in names]
            self.serial += 1
            order = Order(str(self.serial), account, names, authorizations, payload)
            self._update_order(order)
            self.orders[order.id] = order
            account.orders.append(order)
            document = self._order_document(order, base)
        return json_reply(201, document, [("Location", "%s/acme/order/%s" % (base, order.id))])

    def _check_replaces(self, account, text, names):
        if not isinstance(text, str) or text.count(".") != 1:
            raise Problem(400, "malformed", "replaces is no certificate identifier")
        with self.lock:
            issued = self.issued_by_id.get(text)
            if issued is None:
                raise Problem(404, "malformed", "replaces names no certificate issued here")
            if issued.account is not account:
                raise Problem(403, "unauthorized", "replaces names a certificate of another account")
            if issued.replaced_by is not None:
                raise Problem(409, "alreadyReplaced", "the certificate was already replaced by order %s"
                              % issued.replaced_by)
            if not set(issued.order.names) & set(names):
                raise Problem(400, "malformed", "the order shares no identifier with the certificate it replaces")

    def _authorization_for(self, account, name):
        """A valid authorization of the account for the name when reuse is on, else a new one."""
        now = _now()
        if self.settings["reuse_valid_authz"]:
            for authz in self.authorizations.values():
                if authz.account is account and authz.name == name and authz.status == "valid" and authz.expires > now:
                    return authz
        self.serial += 1
        number = str(self.serial)
        challenges = []
        for challenge_type in self.settings["challenges"]:
            self.serial += 1
            challenges.append(Challenge(str(self.serial), challenge_type))
        authz = Authorization(number, account, name, challenges)
        self.authorizations[number] = authz
        for challenge in challenges:
            self.challenges[challenge.id] = (authz, challenge)
        return authz

    def _update_order(self, order):
        """An order moves on when its authorizations have (under the lock)."""
        if order.status == "pending":
            states = {a.status for a in order.authorizations}
            if states == {"valid"}:
                order.status = "ready"
            elif states - {"valid", "pending"}:
                order.status = "invalid"
                failed = [a for a in order.authorizations if a.status != "valid" and a.status != "pending"]
                order.error = {"type": PREFIX + "unauthorized", "detail": "an authorization of the order failed",
                               "status": 403,
                               "subproblems": [dict(self._challenge_error(a),
                                                    identifier={"type": "dns", "value": a.name}) for a in failed]}

    @staticmethod
    def _challenge_error(authz):
        for challenge in authz.challenges:
            if challenge.error:
                return challenge.error
        return {"type": PREFIX + "unauthorized", "detail": "authorization %s" % authz.status}

    def _order_document(self, order, base):
        document = {"status": order.status, "expires": rfc3339(order.expires),
                    "identifiers": [{"type": "dns", "value": n} for n in order.names],
                    "authorizations": ["%s/acme/authz/%s" % (base, a.id) for a in order.authorizations],
                    "finalize": "%s/acme/finalize/%s" % (base, order.id)}
        for key, value in (("notBefore", order.not_before), ("notAfter", order.not_after),
                           ("profile", order.profile), ("replaces", order.replaces), ("error", order.error)):
            if value is not None:
                document[key] = value
        if order.status == "valid":
            document["certificate"] = "%s/acme/cert/%s" % (base, order.certificate)
        return document

    def _own(self, table, number, account, what):
        with self.lock:
            thing = table.get(number)
        if thing is None or thing.account is not account:
            raise Problem(404, "malformed", "no %s %s for this account" % (what, number))
        return thing

    def _post_order(self, request, number, base, info):
        order = self._own(self.orders, number, self._need_account(request), "order")
        self._as_get(request)
        headers = []
        with self.lock:
            self._update_order(order)
            if order.status == "processing":
                if order.processing_polls == 0:
                    order.status = "valid"
                elif order.processing_polls > 0:
                    order.processing_polls -= 1
                if order.status == "processing" and self.settings["order_retry_after"] is not None:
                    headers.append(("Retry-After", str(self.settings["order_retry_after"])))
            info["order_status"] = order.status
            return json_reply(200, self._order_document(order, base), headers)

    def _authz_document(self, authz, base):
        document = {"identifier": {"type": "dns", "value": authz.name}, "status": authz.status,
                    "expires": rfc3339(authz.expires),
                    "challenges": [self._challenge_document(c, base) for c in authz.challenges]}
        return document

    @staticmethod
    def _challenge_document(challenge, base):
        document = {"type": challenge.type, "url": "%s/acme/challenge/%s" % (base, challenge.id),
                    "status": challenge.status, "token": challenge.token}
        if challenge.validated:
            document["validated"] = challenge.validated
        if challenge.error:
            document["error"] = challenge.error
        return document

    def _post_authz(self, request, number, base, info):
        authz = self._own(self.authorizations, number, self._need_account(request), "authorization")
        info["name"] = authz.name
        with self.lock:
            if request.payload is not None:
                if request.payload != {"status": "deactivated"}:
                    raise Problem(400, "malformed", "an authorization can only be deactivated")
                authz.status = "deactivated"
            info["authz_status"] = authz.status
            return json_reply(200, self._authz_document(authz, base))

    def _post_challenge(self, request, number, base, info):
        account = self._need_account(request)
        with self.lock:
            authz, challenge = self.challenges.get(number, (None, None))
        if authz is None or authz.account is not account:
            raise Problem(404, "malformed", "no challenge %s for this account" % number)
        info.update(name=authz.name, challenge_type=challenge.type)
        if request.payload is not None and request.payload != {}:
            raise Problem(400, "malformed", "a challenge is answered with {}")
        with self.lock:
            start = request.payload == {} and challenge.status == "pending" and authz.status == "pending"
            if start:
                challenge.status = "processing"
            document = self._challenge_document(challenge, base)
        if start:
            key_authorization = acme.key_authorization(challenge.token, account.jwk)
            threading.Thread(target=self._validate, args=(authz, challenge, key_authorization), daemon=True).start()
        return json_reply(200, document, [("Link", '<%s/acme/authz/%s>;rel="up"' % (base, authz.id))])

    # ---- tls-alpn-01 validation -----------------------------------------------------

    def _validate(self, authz, challenge, key_authorization):
        time.sleep(max(0.0, float(self.setting("validation_delay"))))
        entry = {"method": "VALIDATE", "path": authz.name, "resource": challenge.type}
        try:
            if self.setting("authz_invalid"):
                raise Problem(403, "unauthorized", "validation refused (switch)")
            if challenge.type != "tls-alpn-01":
                raise Problem(400, "connection", "%s is not validated by this authority" % challenge.type)
            results = [None] * max(1, int(self.setting("validation_connections")))

            def attempt(index):
                try:
                    check_tls_alpn_certificate(self._fetch_alpn_certificate(authz.name), authz.name,
                                               key_authorization)
                except Problem as failure:
                    results[index] = failure

            workers = [threading.Thread(target=attempt, args=(i,)) for i in range(len(results))]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            entry["connections"] = len(results)
            failures = [r for r in results if r is not None]
            if failures:
                raise failures[0]
            status, error = "valid", None
        except Problem as failure:
            status, error = "invalid", dict(failure.document(), identifier={"type": "dns", "value": authz.name})
        with self.lock:  # logged before a poll can see the outcome
            self.record(dict(entry, status=status, error=error and error["type"], detail=error and error["detail"]))
            challenge.status = authz.status = status
            challenge.error = error
            if status == "valid":
                challenge.validated = rfc3339(_now())

    def _fetch_alpn_certificate(self, name):
        """(negotiated ALPN protocol, certificate) of a tls-alpn-01 connection for name."""
        target = self.setting("validate_at")
        if not target:
            raise Problem(400, "connection", "no validation address configured")
        host, port = check_loopback_address(target)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols([ALPN])
        try:
            with socket.create_connection((host, port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname=name) as tls:
                    return tls.selected_alpn_protocol(), tls.getpeercert(binary_form=True)
        except (OSError, ssl.SSLError) as failure:
            raise Problem(400, "tls", "tls-alpn-01 connection to %s failed: %s" % (target, failure)) from None

    # ---- finalize and certificates ------------------------------------------------

    def _post_finalize(self, request, number, base, info):
        account = self._need_account(request)
        order = self._own(self.orders, number, account, "order")
        with self.lock:
            self._update_order(order)
            if order.status != "ready":
                raise Problem(403, "orderNotReady", "the order is %s, not ready" % order.status)
        csr = self._csr((request.payload or {}).get("csr"), account, order, info)
        with self.lock:
            if order.status != "ready":
                raise Problem(403, "orderNotReady", "the order is %s, not ready" % order.status)
            order.status = "processing"  # claimed: a second finalize meanwhile is refused
            plan = self.settings["cert_plan"].pop(0) if self.settings["cert_plan"] else \
                [self.settings["cert_not_before"], self.settings["cert_not_after"]]
            mismatch = self.settings["cert_mismatch"]
            order.processing_polls = self.settings["order_processing_polls"]
        public_key = csr.public_key() if mismatch != "key" else ec.generate_private_key(ec.SECP256R1()).public_key()
        names = order.names if mismatch != "name" else ["mismatch.invalid"]
        now = _now()
        cert = leaf_certificate(names, public_key, self.ca.issuer, self.ca.issuer_key,
                                now - datetime.timedelta(seconds=plan[0]), now + datetime.timedelta(seconds=plan[1]))
        chain_pem = cert.public_bytes(serialization.Encoding.PEM) + self.ca.issuer.public_bytes(serialization.Encoding.PEM)
        issued = Issued(cert, chain_pem, account, order)
        serial = "%x" % cert.serial_number
        info.update(serial=serial, cert_id=issued.id,
                    not_after=rfc3339(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)))
        with self.lock:
            self.issued[serial] = issued
            self.issued_by_id[issued.id] = issued
            order.certificate = serial
            order.status = "processing" if order.processing_polls != 0 else "valid"
            if order.replaces in self.issued_by_id:
                self.issued_by_id[order.replaces].replaced_by = order.id
            headers = [("Location", "%s/acme/order/%s" % (base, order.id))]
            if order.status == "processing" and self.settings["order_retry_after"] is not None:
                headers.append(("Retry-After", str(self.settings["order_retry_after"])))
            return json_reply(200, self._order_document(order, base), headers)

    def _csr(self, text, account, order, info):
        if not isinstance(text, str):
            raise Problem(400, "malformed", "finalize needs a csr")
        try:
            csr = x509.load_der_x509_csr(acme.b64url_decode(text))
        except ValueError:
            raise Problem(400, "badCSR", "csr is not a DER PKCS#10 request") from None
        if not csr.is_signature_valid:
            raise Problem(400, "badCSR", "CSR signature does not verify")
        public_key = csr.public_key()
        info["key"] = spki_sha256(public_key)
        if not isinstance(public_key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise Problem(400, "badCSR", "CSR key must be RSA or ECDSA")
        if isinstance(public_key, rsa.RSAPublicKey) and public_key.key_size < 2048:
            raise Problem(400, "badCSR", "RSA keys need at least 2048 bits")
        if info["key"] == spki_sha256(acme.public_key_from_jwk(account.jwk)):
            raise Problem(400, "badCSR", "certificate key must differ from the account key")
        names = {a.value.lower() for a in csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)}
        try:
            sans = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            names |= {n.lower() for n in sans.get_values_for_type(x509.DNSName)}
            if len(sans.get_values_for_type(x509.DNSName)) != len(list(sans)):
                raise Problem(400, "badCSR", "CSR names something other than DNS names")
        except x509.ExtensionNotFound:
            pass
        info["csr_names"] = sorted(names)
        if names != set(order.names):
            raise Problem(400, "badCSR", "CSR names %s, the order %s" % (", ".join(sorted(names)),
                                                                        ", ".join(order.names)))
        return csr

    def _post_certificate(self, request, serial, base, info):
        account = self._need_account(request)
        self._as_get(request)
        with self.lock:
            issued = self.issued.get(serial)
        if issued is None or issued.account is not account:
            raise Problem(404, "malformed", "no certificate %s for this account" % serial)
        return Reply(200, issued.chain_pem, "application/pem-certificate-chain")

    def _post_revokeCert(self, request, _, base, info):
        payload = request.payload or {}
        try:
            cert = x509.load_der_x509_certificate(acme.b64url_decode(payload.get("certificate")))
        except (ValueError, acme.AcmeError):
            raise Problem(400, "malformed", "certificate is not DER") from None
        with self.lock:
            issued = self.issued.get("%x" % cert.serial_number)
        if issued is None:
            raise Problem(404, "malformed", "certificate was not issued here")
        by_key = request.account is None and spki_sha256(acme.public_key_from_jwk(request.jwk)) == \
            spki_sha256(issued.cert.public_key())
        if not by_key and request.account is not issued.account:
            raise Problem(403, "unauthorized", "neither the issuing account nor the certificate key")
        with self.lock:
            if issued.revoked:
                raise Problem(400, "alreadyRevoked", "certificate is revoked already")
            issued.revoked = True
        return Reply(200)


def acme_rfc3339(text):
    try:
        datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        return True
    except ValueError:
        return False


def check_tls_alpn_certificate(fetched, name, key_authorization):
    """Raises the Problem a tls-alpn-01 validation of name ends with unless it passes."""
    protocol, der = fetched
    if protocol != ALPN:
        raise Problem(403, "unauthorized", "the validation connection negotiated %r, not %s" % (protocol, ALPN))
    try:
        cert = x509.load_der_x509_certificate(der)
        sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except (ValueError, TypeError, x509.ExtensionNotFound):
        raise Problem(403, "unauthorized", "the validation certificate has no subjectAltName") from None
    if list(sans) != [x509.DNSName(name)]:
        raise Problem(403, "unauthorized", "the validation certificate must name exactly %s" % name)
    try:
        extension = cert.extensions.get_extension_for_oid(ACME_IDENTIFIER)
    except x509.ExtensionNotFound:
        raise Problem(403, "unauthorized", "the validation certificate lacks acmeIdentifier") from None
    if not extension.critical:
        raise Problem(403, "unauthorized", "the acmeIdentifier extension is not critical")
    if extension.value.value != acme_identifier_value(key_authorization):
        raise Problem(403, "unauthorized", "acmeIdentifier does not hold the key authorization digest")

