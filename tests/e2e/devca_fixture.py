"""The development CA (tools/devca) in end-to-end tests, and tolvex issuing through it.

  DevCA        one devca process: its root, its proxy environment, switches, request log
  issuing      fixture: issuing(*names, settings=None, protocol="draft", args=()) -> Stack,
               devca + tolvex + upstream

Everything stays on loopback: tolvex reaches the draft CA only through devca's CONNECT
proxy, which never connects anywhere but to itself, and the RFC 8555 CA directly at its
loopback address (--acme-directory); devca's validation connections go to tolvex's own
loopback listener. Both processes are stopped by pid when the test ends.
"""

import base64
import hashlib
import json
import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from conftest import LOOPBACK, client_context, free_port, source_dir, tls_connect, wait_until

sys.path.insert(0, os.path.join(source_dir(), "tools", "devca"))
import acme  # noqa: E402  (the devca's own JWK thumbprint)

PYTHON = "/usr/bin/python3"
HANDSHAKE_TIMEOUT = 60.0  # a first issuance keeps the handshake waiting for the whole exchange
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # the test's own requests skip proxies


class DevCA:
    def __init__(self, workdir, validate_port, settings=None, protocol="draft"):
        os.makedirs(workdir, exist_ok=True)
        self.root_path = os.path.join(workdir, "devca-root.pem")
        port_file = os.path.join(workdir, "devca.port")
        args = [PYTHON, os.path.join(source_dir(), "tools", "devca", "devca.py"),
                "--listen", f"{LOOPBACK}:0", "--root-pem", self.root_path, "--port-file", port_file,
                "--validate-at", f"{LOOPBACK}:{validate_port}", "--protocol", protocol,
                "--log-file", os.path.join(workdir, "devca-log.jsonl")]
        for key, value in (settings or {}).items():
            args += ["--set", f"{key}={json.dumps(value)}"]
        self.stderr = open(os.path.join(workdir, "devca.stderr"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.pid = self.proc.pid

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"devca ended with status {self.proc.returncode}")
            return os.path.exists(port_file) and open(port_file).read().strip()

        try:
            self.port = int(wait_until(ready, 20.0, 0.02, "devca to listen"))
        except BaseException:
            self.stop()
            raise
        with open(self.root_path, "rb") as f:
            self.root_pem = f.read()
        self.url = f"http://{LOOPBACK}:{self.port}"
        self.directory_url = f"https://{LOOPBACK}:{self.port}/directory"  # the same port takes TLS directly

    def env(self):
        """The environment that sends every request of tolvex's HTTPS client here."""
        return {"HTTPS_PROXY": self.url, "https_proxy": self.url, "HTTP_PROXY": self.url,
                "http_proxy": self.url, "ALL_PROXY": self.url, "SSL_CERT_FILE": self.root_path}

    def direct_env(self):
        """The environment for reaching directory_url directly: no proxy, the root trusted."""
        return direct_env(self.root_path)

    def _call(self, path, document=None):
        data = None if document is None else json.dumps(document).encode()
        request = urllib.request.Request(self.url + path, data=data, method="GET" if data is None else "POST")
        with _DIRECT.open(request, timeout=10) as reply:
            return json.load(reply)

    def control(self, **changes):
        """Changes switches of the running CA (see tools/devca/authority.py)."""
        return self._call("/_control", changes)

    def log(self):
        return self._call("/_log")

    def requests(self):
        """The ACME requests, without the proxy's CONNECTs and the validations."""
        return [e for e in self.log()["requests"] if e["method"] not in ("CONNECT", "VALIDATE")]

    def entries(self, method=None, resource=None, status=None):
        return [e for e in self.log()["requests"]
                if (method is None or e["method"] == method) and (resource is None or e.get("resource") == resource)
                and (status is None or e["status"] == status)]

    def counts(self):
        return self.log()["counts"]

    def wait_for(self, what, predicate, timeout=30.0):
        """Waits until predicate(log document) is true; returns the log document."""
        def check():
            document = self.log()
            return document if predicate(document) else None
        return wait_until(check, timeout, 0.05, what)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.stderr.close()
        return self.proc.returncode


def direct_env(trust_path):
    """No proxy for loopback, and trust_path as the one trusted root of tolvex's HTTPS client."""
    return {"SSL_CERT_FILE": trust_path, "HTTPS_PROXY": "", "https_proxy": "", "HTTP_PROXY": "",
            "ALL_PROXY": "", "NO_PROXY": LOOPBACK, "no_proxy": LOOPBACK}


def sequence(entries):
    """(method, resource, status) of each entry, runs of the same poll collapsed into one."""
    out = []
    for e in entries:
        step = (e["method"], e.get("resource"), e["status"])
        if not (out and out[-1] == step and e["method"] == "GET" and step[1] in ("authz", "cert")):
            out.append(step)
    return out


class Stack:
    """devca, a recording echo upstream for every name, and tolvex in front of it."""

    def __init__(self, run_tolvex, make_upstream, workdir, names, protocol="draft", args=()):
        self.port = free_port()
        self.names = names
        self.protocol = protocol
        self.args = list(args)  # further tolvex options
        self.workdir = workdir
        self.cache_dir = os.path.join(workdir, "cache", "certs")  # missing: tolvex creates it
        self._run_tolvex = run_tolvex
        self._make_upstream = make_upstream
        self.ca = self.upstream = self.tolvex = None

    def start(self, settings):
        self.ca = DevCA(os.path.join(self.workdir, "devca"), self.port, settings, self.protocol)
        self.upstream = self._make_upstream()
        self.start_tolvex()
        return self

    def start_tolvex(self):
        if self.tolvex is not None:
            self.tolvex.stop()
        pairs = [f"{name}={self.upstream.address}" for name in self.names]
        if self.protocol == "draft":
            options, env = [], self.ca.env()
        else:
            options, env = ["--acme-directory", self.ca.directory_url], self.ca.direct_env()
        self.tolvex = self._run_tolvex("--bind", f"{LOOPBACK}:{self.port}", "--cache-dir", self.cache_dir,
                                       *options, *self.args, *pairs, env=env)
        self.tolvex.wait_listening(self.port)
        return self.tolvex

    def connect(self, name, timeout=HANDSHAKE_TIMEOUT):
        """A verified TLS connection for name (trusting only the devca root)."""
        return tls_connect(self.port, name, context=client_context(self.ca.root_pem), timeout=timeout)

    def roundtrip(self, name, timeout=HANDSHAKE_TIMEOUT):
        """Handshake, a line through the echo upstream and back; the served leaf."""
        with self.connect(name, timeout) as tls:
            return echo_roundtrip(tls, name)

    def handshake_fails(self, name, timeout=HANDSHAKE_TIMEOUT):
        """Whether a handshake for name fails; the time it took."""
        start = time.monotonic()
        try:
            self.connect(name, timeout).close()
        except (ssl.SSLError, ConnectionError) as failure:
            return True, time.monotonic() - start, failure
        return False, time.monotonic() - start, None

    def entry_path(self, name):
        return os.path.join(self.cache_dir, name)

    def cache_files(self):
        return sorted(os.listdir(self.cache_dir)) if os.path.isdir(self.cache_dir) else []

    def cached_chain(self, name):
        """(key, [certificates]) of the cache entry for name."""
        with open(self.entry_path(name), "rb") as f:
            data = f.read()
        blocks = pem_blocks(data)
        key = serialization.load_pem_private_key(pem_text(*blocks[0]), None)
        return key, [x509.load_der_x509_certificate(der) for _, der in blocks[1:]]

    def stop(self):
        for part, end in ((self.tolvex, "stop"), (self.ca, "stop"), (self.upstream, "close")):
            if part is not None:
                getattr(part, end)()


def echo_roundtrip(tls, name):
    """A line through the echo upstream behind a connected TLS socket and back; the leaf."""
    message = f"hello {name}\n".encode()
    tls.sendall(message)
    got = b""
    while len(got) < len(message):
        chunk = tls.recv(4096)
        assert chunk, f"stream for {name} ended after {got!r}"
        got += chunk
    assert got == message
    return x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))


def pem_blocks(data):
    """[(type, bytes)] of the PEM blocks of data, in order."""
    out, kind, body = [], None, []
    for line in data.decode("ascii").splitlines():
        if line.startswith("-----BEGIN ") and line.endswith("-----"):
            kind, body = line[11:-5], []
        elif line.startswith("-----END ") and kind is not None:
            out.append((kind, base64.b64decode("".join(body))))
            kind = None
        elif kind is not None:
            body.append(line)
    return out


def pem_text(kind, der):
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (kind, "\n".join(lines), kind)).encode()


def account_thumbprint(key):
    """The JWK thumbprint by which devca's log names the account of an EC P-256 key."""
    numbers = key.public_key().public_numbers()
    return acme.thumbprint({"kty": "EC", "crv": "P-256", "x": acme.b64url(numbers.x.to_bytes(32, "big")),
                            "y": acme.b64url(numbers.y.to_bytes(32, "big"))})


def spki_sha256(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


@pytest.fixture
def issuing(run_tolvex, upstream, tmp_path):
    """issuing(*names, settings=None, protocol="draft", args=()) -> Stack; everything stopped
    by pid at the end. protocol "rfc8555" runs devca's RFC 8555 mode, reached directly."""
    stacks = []

    def start(*names, settings=None, protocol="draft", args=()):
        stack = Stack(run_tolvex, upstream, str(tmp_path / f"stack{len(stacks)}"), list(names or ["a.test"]),
                      protocol, args)
        stacks.append(stack)  # stopped at the end even if a part fails to start
        return stack.start(settings)

    yield start
    for stack in stacks:
        stack.stop()
