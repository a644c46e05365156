"""TLS 1.3 test helpers: an openssl s_client driven line by line, a TLS client over
memory buffers (for a close_notify that leaves reading open), and raw TLS 1.3 hellos.

Every process is stopped by its pid; every wait has a bound.
"""

import os
import socket
import ssl
import subprocess
import threading
import time

import tlsraw as t
from conftest import DEFAULT_TIMEOUT, LOOPBACK, wait_until

TLS13 = 0x0304
EXT_KEY_SHARE, EXT_PSK_MODES, EXT_PRE_SHARED_KEY, EXT_EARLY_DATA = 51, 45, 41, 42
FFDHE2048 = 0x0100
AES128_GCM, AES256_GCM, CHACHA20 = 0x1301, 0x1302, 0x1303
# The random of a HelloRetryRequest (RFC 8446, section 4.1.3).
HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")


class SClient:
    """openssl s_client on loopback, its output collected by a thread; lines are sent
    as typed (s_client takes "k", "K" and "Q" at the start of what one read of its
    input gets as commands: wait for each command's note before sending more)."""

    def __init__(self, port, *args, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        # Unbuffered, so that each note shows when it happens (s_client writes its notes
        # through C stdio, which a pipe would hold back until the end).
        self.proc = subprocess.Popen(["stdbuf", "-o0", "-e0", "openssl", "s_client", "-connect", f"{LOOPBACK}:{port}", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._out = bytearray()
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            with self._cond:
                if not chunk:
                    self._ended = True
                    self._cond.notify_all()
                    return
                self._out += chunk
                self._cond.notify_all()

    _ended = False

    @property
    def output(self):
        with self._cond:
            return self._out.decode(errors="replace")

    def wait_for(self, text, count=1):
        """Waits until text has appeared count times; the output so far."""
        deadline = time.monotonic() + self.timeout
        with self._cond:
            while self._out.decode(errors="replace").count(text) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise AssertionError(f"s_client: no {text!r} (x{count}) in:\n{self._out.decode(errors='replace')}")
                self._cond.wait(left)
            return self._out.decode(errors="replace")

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self):
        """Ends s_client (Q, then its pid if need be); the whole output."""
        try:
            if self.proc.poll() is None:
                self.send("Q")
        except (BrokenPipeError, OSError):
            pass
        try:
            self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=self.timeout)
        self._reader.join(timeout=self.timeout)
        return self.output


def s_client_handshake(port, *args, timeout=DEFAULT_TIMEOUT):
    """One s_client run to its handshake's end (or failure); the whole output. With
    -sess_out among args it waits for the ticket too."""
    c = SClient(port, *args, timeout=timeout)
    try:
        c.wait_for("Verify return code")  # printed once the handshake has ended either way
        if "-sess_out" in args and "Cipher is (NONE)" not in c.output:
            # s_client writes the file when the ticket arrives (its note of it stays in
            # its output buffer until it ends).
            path = args[args.index("-sess_out") + 1]
            wait_until(lambda: os.path.exists(path) and b"END SSL SESSION" in open(path, "rb").read(),
                       what="s_client's session file")
    finally:
        out = c.finish()
    return out


class MemoryTlsClient:
    """A TLS client over a socket through memory buffers: it can send close_notify and
    still read what the server sends afterwards."""

    def __init__(self, port, server_name, context):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=DEFAULT_TIMEOUT)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=server_name)
        self._call(self.tls.do_handshake)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _call(self, fn, *args):
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            try:
                result = fn(*args)
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                if time.monotonic() > deadline:
                    raise AssertionError("TLS: no answer in time")
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                data = self.sock.recv(65536)
                if not data:
                    self.incoming.write_eof()
                else:
                    self.incoming.write(data)

    @property
    def version(self):
        return self.tls.version()

    def send(self, data):
        self._call(self.tls.write, data)

    def recv_exactly(self, n):
        got = bytearray()
        while len(got) < n:
            chunk = self._call(self.tls.read, n - len(got))
            assert chunk, f"stream ended after {len(got)} of {n} bytes"
            got += chunk
        return bytes(got)

    def close_notify(self):
        """Sends close_notify without waiting for the server's."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._flush()

    def read_end(self):
        """Reads on until the server's close_notify: the bytes before it."""
        got = bytearray()
        while True:
            try:
                chunk = self._call(self.tls.read, 65536)
            except ssl.SSLZeroReturnError:
                return bytes(got)
            if not chunk:
                return bytes(got)
            got += chunk

    def close(self):
        self.sock.close()


def ext_supported_versions(versions=(TLS13,)):
    return t.extension(t.EXT_SUPPORTED_VERSIONS, t.vec8(b"".join(t.u16(v) for v in versions)))


def ext_key_share(shares):
    """shares: [(group, key bytes)]."""
    return t.extension(EXT_KEY_SHARE, t.vec16(b"".join(t.u16(g) + t.vec16(k) for g, k in shares)))


def ext_psk_modes(modes=(1,)):
    return t.extension(EXT_PSK_MODES, t.vec8(bytes(modes)))


def x25519_share():
    return (t.X25519, os.urandom(32))


def tls13_extensions(server_name, shares=None, groups=(t.X25519, t.P256, t.P384, FFDHE2048),
                     sigalgs=(t.ECDSA_SHA256, t.RSA_PSS_SHA256), extra=()):
    """The extensions of a TLS 1.3 hello: a key share for X25519 unless told otherwise."""
    out = [t.ext_server_name(server_name)] if server_name is not None else []
    out += [t.ext_groups(groups), t.ext_sigalgs(sigalgs), ext_supported_versions(),
            ext_key_share([x25519_share()] if shares is None else shares), ext_psk_modes()]
    return out + list(extra)


def tls13_hello(server_name, suites=(AES128_GCM,), extensions=None, **kw):
    exts = tls13_extensions(server_name, **kw) if extensions is None else extensions
    msg = t.handshake_message(t.CLIENT_HELLO, t.client_hello_body(t.TLS12, list(suites), exts))
    return t.record(t.HANDSHAKE, t.TLS10, msg)


class Tls13Answer:
    """The first flight a TLS 1.3 server sends in plaintext: a ServerHello (or
    HelloRetryRequest), or an alert."""

    def __init__(self, conn):
        self.server_hello = None
        self.alert = None
        self.eof = False
        rec = conn.read_record()
        while rec is not None and rec[0] == t.CHANGE_CIPHER_SPEC:
            rec = conn.read_record()
        if rec is None:
            self.eof = True
        elif rec[0] == t.ALERT:
            self.alert = (rec[2][0], rec[2][1])
        elif rec[0] == t.HANDSHAKE and rec[2][0] == t.SERVER_HELLO:
            self.server_hello = t.ServerHello(rec[2][4:4 + int.from_bytes(rec[2][1:4], "big")])
        else:
            raise AssertionError(f"unexpected first record {rec[:2]}")

    @property
    def retry(self):
        return self.server_hello is not None and self.server_hello.random == HRR_RANDOM

    @property
    def alert_name(self):
        return t.ALERTS.get(self.alert[1], str(self.alert[1])) if self.alert else None
