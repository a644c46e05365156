"""A small raw TLS 1.0-1.2 record and handshake builder and parser for the e2e tests.

It builds client hellos byte by byte (any version, suites, compression methods and
extensions, also malformed ones and SSL 2.0-format hellos), reads what the server
answers (records, handshake messages, alerts), and can finish an ECDHE-ECDSA or
ECDHE-RSA AES-128-GCM handshake under TLS 1.2 by itself, so that tests can send
records no ordinary client would: a wrong Finished, a broken MAC, a wrong record
version, an oversized record, a hello after the handshake.

Everything connects to loopback only, and every read has a time limit.
"""

import hashlib
import hmac
import os
import socket
import struct
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LOOPBACK = "127.0.0.1"
TIMEOUT = 10.0

TLS10, TLS11, TLS12, SSL30 = 0x0301, 0x0302, 0x0303, 0x0300

# Record content types
CHANGE_CIPHER_SPEC, ALERT, HANDSHAKE, APPLICATION_DATA = 20, 21, 22, 23
# Handshake message types
CLIENT_HELLO, SERVER_HELLO, NEW_SESSION_TICKET = 1, 2, 4
CERTIFICATE, SERVER_KEY_EXCHANGE, SERVER_HELLO_DONE = 11, 12, 14
CLIENT_KEY_EXCHANGE, FINISHED = 16, 20

WARNING, FATAL = 1, 2
ALERTS = {
    0: "close_notify", 10: "unexpected_message", 20: "bad_record_mac", 22: "record_overflow",
    40: "handshake_failure", 47: "illegal_parameter", 50: "decode_error", 51: "decrypt_error",
    70: "protocol_version", 71: "insufficient_security", 80: "internal_error",
    86: "inappropriate_fallback", 100: "no_renegotiation", 112: "unrecognized_name",
}

# The server's list, in its order, and what a client may offer besides.
SUITES = {
    "ECDHE_RSA_AES128_GCM": 0xC02F, "ECDHE_ECDSA_AES128_GCM": 0xC02B,
    "ECDHE_RSA_AES256_GCM": 0xC030, "ECDHE_ECDSA_AES256_GCM": 0xC02C,
    "ECDHE_RSA_AES128_CBC": 0xC013, "ECDHE_ECDSA_AES128_CBC": 0xC009,
    "ECDHE_RSA_AES256_CBC": 0xC014, "ECDHE_ECDSA_AES256_CBC": 0xC00A,
    "RSA_AES128_GCM": 0x009C, "RSA_AES256_GCM": 0x009D,
    "RSA_AES128_CBC": 0x002F, "RSA_AES256_CBC": 0x0035,
    "ECDHE_RSA_3DES": 0xC012, "RSA_3DES": 0x000A,
}
SERVER_ORDER = list(SUITES.values())
RC4_SUITES = [0xC011, 0xC007, 0x0005]
FALLBACK_SCSV = 0x5600
EMPTY_RENEGOTIATION_INFO_SCSV = 0x00FF

# Extensions
EXT_SERVER_NAME, EXT_MAX_FRAGMENT_LENGTH, EXT_STATUS_REQUEST = 0, 1, 5
EXT_SUPPORTED_GROUPS, EXT_POINT_FORMATS, EXT_SIGNATURE_ALGORITHMS = 10, 11, 13
EXT_ALPN, EXT_SCT, EXT_ENCRYPT_THEN_MAC, EXT_EXTENDED_MASTER_SECRET = 16, 18, 22, 23
EXT_SESSION_TICKET, EXT_SUPPORTED_VERSIONS, EXT_RENEGOTIATION_INFO = 35, 43, 0xFF01

P256, P384, P521, X25519 = 23, 24, 25, 29
UNCOMPRESSED, COMPRESSED_PRIME = 0, 1
CURVE_NAMES = {P256: "P-256", P384: "P-384", P521: "P-521"}

# Signature algorithms: (hash << 8) | signature
RSA_SHA1, RSA_SHA256, RSA_SHA384, RSA_SHA512 = 0x0201, 0x0401, 0x0501, 0x0601
ECDSA_SHA1, ECDSA_SHA256, ECDSA_SHA384, ECDSA_SHA512 = 0x0203, 0x0403, 0x0503, 0x0603
RSA_PSS_SHA256 = 0x0804
ALL_SIGALGS = [ECDSA_SHA256, RSA_SHA256, ECDSA_SHA384, RSA_SHA384, ECDSA_SHA1, RSA_SHA1]


# ---------------------------------------------------------------------------------------
# Encoding

def u8(n):
    return struct.pack("!B", n)


def u16(n):
    return struct.pack("!H", n)


def u24(n):
    return struct.pack("!I", n)[1:]


def vec8(b):
    return u8(len(b)) + b


def vec16(b):
    return u16(len(b)) + b


def vec24(b):
    return u24(len(b)) + b


def extension(ext_type, body=b""):
    return u16(ext_type) + vec16(body)


def ext_server_name(name):
    name = name.encode() if isinstance(name, str) else name
    return extension(EXT_SERVER_NAME, vec16(u8(0) + vec16(name)))


def ext_groups(groups):
    return extension(EXT_SUPPORTED_GROUPS, vec16(b"".join(u16(g) for g in groups)))


def ext_point_formats(formats):
    return extension(EXT_POINT_FORMATS, vec8(bytes(formats)))


def ext_sigalgs(algorithms):
    return extension(EXT_SIGNATURE_ALGORITHMS, vec16(b"".join(u16(a) for a in algorithms)))


def ext_renegotiation_info(renegotiated=b""):
    return extension(EXT_RENEGOTIATION_INFO, vec8(renegotiated))


def ext_session_ticket(ticket=b""):
    return extension(EXT_SESSION_TICKET, ticket)


def ext_alpn(protocols):
    return extension(EXT_ALPN, vec16(b"".join(vec8(p.encode()) for p in protocols)))


def default_extensions(server_name, groups=(P256, P384, P521), points=(UNCOMPRESSED,),
                       sigalgs=tuple(ALL_SIGALGS)):
    """SNI, curves, point formats and signature algorithms; None leaves one out."""
    out = []
    if server_name is not None:
        out.append(ext_server_name(server_name))
    if groups is not None:
        out.append(ext_groups(groups))
    if points is not None:
        out.append(ext_point_formats(points))
    if sigalgs is not None:
        out.append(ext_sigalgs(sigalgs))
    return out


def handshake_message(msg_type, body):
    return u8(msg_type) + vec24(body)


def record(content_type, version, payload):
    return u8(content_type) + u16(version) + vec16(payload)


def client_hello_body(version=TLS12, suites=None, extensions=None, compression=(0,), session_id=b"",
                      random=None):
    suites = SERVER_ORDER if suites is None else suites
    body = u16(version) + (random or os.urandom(32)) + vec8(session_id)
    body += vec16(b"".join(u16(s) for s in suites)) + vec8(bytes(compression))
    if extensions is not None:
        body += vec16(b"".join(extensions))
    return body


def client_hello(server_name="example.test", version=TLS12, suites=None, extensions=None,
                 compression=(0,), session_id=b"", record_version=TLS10):
    """One record holding a ClientHello; extensions default to default_extensions()."""
    if extensions is None:
        extensions = default_extensions(server_name)
    msg = handshake_message(CLIENT_HELLO, client_hello_body(version, suites, extensions, compression, session_id))
    return record(HANDSHAKE, record_version, msg)


def sslv2_client_hello(version=TLS12, suites=(0x00C02B, 0x00002F)):
    """An SSL 2.0-format hello (as old clients sent for compatibility)."""
    specs = b"".join(struct.pack("!I", s)[1:] for s in suites)
    challenge = os.urandom(16)
    body = u8(1) + u16(version) + u16(len(specs)) + u16(0) + u16(len(challenge)) + specs + challenge
    return u16(0x8000 | len(body)) + body


# ---------------------------------------------------------------------------------------
# Reading

class ServerHello:
    def __init__(self, body):
        self.raw = body
        self.version = struct.unpack("!H", body[0:2])[0]
        self.random = body[2:34]
        sid_len = body[34]
        self.session_id = body[35:35 + sid_len]
        p = 35 + sid_len
        self.suite = struct.unpack("!H", body[p:p + 2])[0]
        self.compression = body[p + 2]
        self.extensions = []          # (type, body) in order
        p += 3
        if p < len(body):
            total = struct.unpack("!H", body[p:p + 2])[0]
            p += 2
            end = p + total
            while p < end:
                ext_type, ext_len = struct.unpack("!HH", body[p:p + 4])
                self.extensions.append((ext_type, body[p + 4:p + 4 + ext_len]))
                p += 4 + ext_len

    @property
    def extension_types(self):
        return [t for t, _ in self.extensions]

    def extension(self, ext_type):
        for t, b in self.extensions:
            if t == ext_type:
                return b
        return None


class ServerKeyExchange:
    """ECDHE parameters and, under TLS 1.2, the signature algorithm."""

    def __init__(self, body, version):
        if body[0] != 3:
            raise AssertionError(f"curve type {body[0]}, expected named_curve")
        self.curve = struct.unpack("!H", body[1:3])[0]
        point_len = body[3]
        self.point = body[4:4 + point_len]
        p = 4 + point_len
        self.sigalg = struct.unpack("!H", body[p:p + 2])[0] if version == TLS12 else None


class Connection:
    """A TCP connection to the server with buffered record reading under a deadline."""

    def __init__(self, port, host=LOOPBACK, timeout=TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.buffer = b""
        self.eof = False
        self.reset = False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n, deadline):
        while len(self.buffer) < n and not self.eof:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no answer from the server within {self.timeout}s")
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk, self.reset = b"", True
            except socket.timeout:
                raise AssertionError(f"no answer from the server within {self.timeout}s")
            if not chunk:
                self.eof = True
            self.buffer += chunk
        return len(self.buffer) >= n

    def read_record(self):
        """(type, version, payload), or None at the end of the stream."""
        deadline = time.monotonic() + self.timeout
        if not self._fill(5, deadline):
            return None
        content_type, version, length = struct.unpack("!BHH", self.buffer[:5])
        if not self._fill(5 + length, deadline):
            return None
        payload = self.buffer[5:5 + length]
        self.buffer = self.buffer[5 + length:]
        return content_type, version, payload

    def read_to_end(self):
        """Waits for the end of the stream; True when it came (False: still open)."""
        deadline = time.monotonic() + self.timeout
        try:
            while not self.eof:
                self._fill(len(self.buffer) + 1, deadline)
        except AssertionError:
            pass
        return self.eof


class Response:
    """What the server sent in answer to a hello, up to ServerHelloDone, an alert or the end."""

    def __init__(self):
        self.records = []            # (type, version, payload)
        self.messages = []           # (handshake type, body)
        self.alert = None            # (level, description)
        self.server_hello = None
        self.certificates = []       # DER, leaf first
        self.key_exchange = None     # ServerKeyExchange body
        self.done = False
        self.change_cipher_spec = False   # a resumed handshake's server flight got that far
        self.eof = False

    @property
    def alert_name(self):
        return ALERTS.get(self.alert[1], str(self.alert[1])) if self.alert else None

    def key_exchange_params(self):
        return ServerKeyExchange(self.key_exchange, self.server_hello.version)


def read_response(conn):
    response = Response()
    pending = b""
    while not response.done and response.alert is None:
        rec = conn.read_record()
        if rec is None:
            response.eof = True
            break
        response.records.append(rec)
        content_type, _, payload = rec
        if content_type == ALERT:
            response.alert = (payload[0], payload[1])
            break
        if content_type == CHANGE_CIPHER_SPEC:
            response.change_cipher_spec = True
            break
        if content_type != HANDSHAKE:
            raise AssertionError(f"unexpected record type {content_type} before ServerHelloDone")
        pending += payload
        while len(pending) >= 4:
            length = int.from_bytes(pending[1:4], "big")
            if len(pending) < 4 + length:
                break
            msg_type, body = pending[0], pending[4:4 + length]
            pending = pending[4 + length:]
            response.messages.append((msg_type, body))
            if msg_type == SERVER_HELLO:
                response.server_hello = ServerHello(body)
            elif msg_type == CERTIFICATE:
                p, end = 3, 3 + int.from_bytes(body[0:3], "big")
                while p < end:
                    n = int.from_bytes(body[p:p + 3], "big")
                    response.certificates.append(body[p + 3:p + 3 + n])
                    p += 3 + n
            elif msg_type == SERVER_KEY_EXCHANGE:
                response.key_exchange = body
            elif msg_type == SERVER_HELLO_DONE:
                response.done = True
    return response


def hello_exchange(port, hello_bytes, timeout=TIMEOUT):
    """Sends raw bytes as the client's first flight and reads the server's answer.
    Also records whether the server then ended the connection."""
    with Connection(port, timeout=timeout) as conn:
        conn.send(hello_bytes)
        response = read_response(conn)
        if response.alert is not None and response.alert[0] == FATAL:
            response.eof = conn.read_to_end()
        return response


def resumption_exchange(port, server_name, ticket, version=TLS12, suites=None, extensions=None):
    """Offers ticket in a hello with a fresh session id; the server's answer up to its
    ChangeCipherSpec (resumed) or ServerHelloDone (full handshake). Sets .resumed."""
    session_id = os.urandom(32)
    exts = default_extensions(server_name) if extensions is None else list(extensions)
    exts.append(ext_session_ticket(ticket))
    response = hello_exchange(port, client_hello(server_name, version, suites, exts, session_id=session_id))
    sh = response.server_hello
    response.resumed = (sh is not None and sh.session_id == session_id and response.change_cipher_spec
                        and CERTIFICATE not in [m for m, _ in response.messages])
    return response


def new_ticket(port, server_name):
    """A ticket from a full TLS 1.2 handshake: (ticket, suite, lifetime hint)."""
    with Connection(port) as conn:
        session = Tls12Session(conn, server_name,
                               extensions=default_extensions(server_name) + [ext_session_ticket()])
        after = session.complete()
        body = dict(after)[NEW_SESSION_TICKET]
        lifetime, length = struct.unpack("!IH", body[:6])
        return body[6:6 + length], session.suite, lifetime


# ---------------------------------------------------------------------------------------
# A TLS 1.2 ECDHE + AES-128-GCM client, enough to reach the record layer

def _p_sha256(secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:n]


def prf(secret, label, seed, n):
    return _p_sha256(secret, label + seed, n)


class Tls12Session:
    """Runs a full TLS 1.2 handshake for suite 0xC02B or 0xC02F over a Connection and then
    protects records with AES-128-GCM. The server's certificate is not verified: the
    tests look at the protocol, not at trust."""

    def __init__(self, conn, server_name, suites=(0xC02B, 0xC02F), extensions=None):
        self.conn = conn
        self.transcript = b""
        self.client_random = os.urandom(32)
        exts = extensions if extensions is not None else default_extensions(server_name)
        hello = handshake_message(CLIENT_HELLO, client_hello_body(TLS12, list(suites), exts, random=self.client_random))
        self.transcript += hello
        conn.send(record(HANDSHAKE, TLS10, hello))
        self.response = read_response(conn)
        if not self.response.done:
            raise AssertionError(f"handshake stopped: alert {self.response.alert_name}")
        for msg_type, body in self.response.messages:
            self.transcript += handshake_message(msg_type, body)
        self.suite = self.response.server_hello.suite
        if self.suite not in (0xC02B, 0xC02F):
            raise AssertionError(f"suite {self.suite:#06x} is not one this client speaks")
        self.server_random = self.response.server_hello.random
        self.read_seq = self.write_seq = 0
        self.write_encrypted = self.read_encrypted = False

    def send_key_exchange(self, point=None):
        params = self.response.key_exchange_params()
        curve = {P256: ec.SECP256R1(), P384: ec.SECP384R1(), P521: ec.SECP521R1()}[params.curve]
        key = ec.generate_private_key(curve)
        server_key = ec.EllipticCurvePublicKey.from_encoded_point(curve, params.point)
        premaster = key.exchange(ec.ECDH(), server_key)
        if point is None:
            point = key.public_key().public_bytes(serialization.Encoding.X962,
                                                  serialization.PublicFormat.UncompressedPoint)
        cke = handshake_message(CLIENT_KEY_EXCHANGE, vec8(point))
        self.transcript += cke
        self.conn.send(record(HANDSHAKE, TLS12, cke))
        self.master = prf(premaster, b"master secret", self.client_random + self.server_random, 48)
        block = prf(self.master, b"key expansion", self.server_random + self.client_random, 40)
        self.client_key, self.server_key = block[0:16], block[16:32]
        self.client_iv, self.server_iv = block[32:36], block[36:40]

    def send_change_cipher_spec(self):
        self.conn.send(record(CHANGE_CIPHER_SPEC, TLS12, b"\x01"))
        self.write_encrypted = True

    def finished_message(self, correct=True):
        verify = prf(self.master, b"client finished", hashlib.sha256(self.transcript).digest(), 12)
        if not correct:
            verify = bytes(b ^ 0x55 for b in verify)
        return handshake_message(FINISHED, verify)

    def protect(self, content_type, plaintext, version=TLS12):
        explicit = struct.pack("!Q", self.write_seq)
        aad = struct.pack("!QBHH", self.write_seq, content_type, version, len(plaintext))
        sealed = AESGCM(self.client_key).encrypt(self.client_iv + explicit, plaintext, aad)
        self.write_seq += 1
        return record(content_type, version, explicit + sealed)

    def send(self, content_type, plaintext, version=TLS12):
        self.conn.send(self.protect(content_type, plaintext, version))

    def read(self):
        """The next record from the server, decrypted once the server has switched:
        (type, plaintext), or None at the end of the stream."""
        rec = self.conn.read_record()
        if rec is None:
            return None
        content_type, version, payload = rec
        if content_type == CHANGE_CIPHER_SPEC:
            self.read_encrypted = True
            return content_type, payload
        if not self.read_encrypted:
            return content_type, payload
        explicit, sealed = payload[:8], payload[8:]
        aad = struct.pack("!QBHH", self.read_seq, content_type, version, len(sealed) - 16)
        plaintext = AESGCM(self.server_key).decrypt(self.server_iv + explicit, sealed, aad)
        self.read_seq += 1
        return content_type, plaintext

    def complete(self):
        """Key exchange, ChangeCipherSpec, Finished; reads the server's flight to its
        Finished. Returns the handshake messages the server sent after the client's."""
        self.send_key_exchange()
        self.send_change_cipher_spec()
        finished = self.finished_message()
        self.send(HANDSHAKE, finished)
        self.transcript += finished
        after = []
        while True:
            got = self.read()
            if got is None:
                raise AssertionError("server ended the connection during the handshake")
            content_type, body = got
            if content_type == ALERT:
                raise AssertionError(f"handshake failed with alert {ALERTS.get(body[1], body[1])}")
            if content_type == HANDSHAKE:
                after.append((body[0], body[4:]))
                if body[0] == FINISHED:
                    return after

    def read_alert(self):
        """Reads until an alert arrives: (level, description), or None at the end."""
        while True:
            got = self.read()
            if got is None:
                return None
            if got[0] == ALERT:
                return got[1][0], got[1][1]
