"""Debian's Pebble (an RFC 8555 test authority) and pebble-challtestsrv on loopback.

  Pebble       one pebble + challtestsrv pair: ports, directory URL, the throw-away CA its
               HTTPS API is trusted by, the root it issues under, stop by pid
  pebble       fixture: pebble(tls_port, eab_keys=None, nonce_reject=0, authz_reuse=0) -> Pebble
  pebble_issuing  fixture: pebble_issuing(*names, args=(), tls_port=None, **pebble options) -> Stack,
               Pebble + tolvex (reaching it directly with --acme-directory) + upstream; Pebble's
               validations connect to tolvex's port unless tls_port names another

challtestsrv is Pebble's DNS: it answers every A query with 127.0.0.1 and no AAAA, so the
tls-alpn-01 validation of any name connects to 127.0.0.1:tls_port. Every listener of both
is on 127.0.0.1 at a free port; the ones not needed are switched off.
"""

import datetime
import ipaddress
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import LOOPBACK, free_port, wait_until
from devca_fixture import Stack, direct_env

START_TIMEOUT = 20.0


def _throwaway_ca(directory):
    """(root PEM path, server cert path, server key path) for Pebble's HTTPS API on 127.0.0.1."""
    now = datetime.datetime.now(datetime.timezone.utc)
    root_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    root_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "pebble API test root")])
    root = (x509.CertificateBuilder().subject_name(root_name).issuer_name(root_name)
            .public_key(root_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .sign(root_key, hashes.SHA256()))
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "pebble API")]))
            .issuer_name(root_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address(LOOPBACK))]),
                           critical=False)
            .sign(root_key, hashes.SHA256()))
    paths = [os.path.join(directory, n) for n in ("api-root.pem", "api-cert.pem", "api-key.pem")]
    for path, data in zip(paths, (root.public_bytes(serialization.Encoding.PEM),
                                  leaf.public_bytes(serialization.Encoding.PEM),
                                  key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                    serialization.NoEncryption()))):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    return paths


class Pebble:
    def __init__(self, workdir, tls_port, eab_keys=None, nonce_reject=0, authz_reuse=0):
        for tool in ("pebble", "pebble-challtestsrv"):
            if shutil.which(tool) is None:
                pytest.skip(f"{tool} is not installed (scripts/install-deps installs it)")
        os.makedirs(workdir, exist_ok=True)
        self.workdir = workdir
        self.tls_port = tls_port
        self.trust_path, cert_path, key_path = _throwaway_ca(workdir)
        self.context = ssl.create_default_context(cafile=self.trust_path)
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                   urllib.request.HTTPSHandler(context=self.context))
        self.procs = []
        self._root_pem = None
        dns_port, dns_management = free_port(), free_port()
        self.port, self.management_port = free_port(), free_port()
        self._start("challtestsrv", ["pebble-challtestsrv", "-http01", "", "-https01", "", "-tlsalpn01", "",
                                     "-dns01", f"{LOOPBACK}:{dns_port}", "-management",
                                     f"{LOOPBACK}:{dns_management}", "-defaultIPv4", LOOPBACK,
                                     "-defaultIPv6", ""], {})
        try:
            wait_until(lambda: self._accepting(dns_management), START_TIMEOUT, 0.02, "challtestsrv to listen")
            config = {"pebble": {
                "listenAddress": f"{LOOPBACK}:{self.port}",
                "managementListenAddress": f"{LOOPBACK}:{self.management_port}",
                "certificate": cert_path, "privateKey": key_path,
                "httpPort": free_port(), "tlsPort": tls_port, "ocspResponderURL": "",
                "externalAccountBindingRequired": bool(eab_keys),
                "externalAccountMACKeys": eab_keys or {}}}
            config_path = os.path.join(workdir, "pebble-config.json")
            with open(config_path, "w") as f:
                json.dump(config, f)
            self._start("pebble", ["pebble", "-config", config_path, "-dnsserver", f"{LOOPBACK}:{dns_port}",
                                   "-strict=false"],
                        {"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": str(nonce_reject),
                         "PEBBLE_AUTHZREUSE": str(authz_reuse)})
            wait_until(self._directory_served, START_TIMEOUT, 0.05, "pebble to serve its directory")
        except BaseException:
            self.stop()
            raise
        self.directory_url = f"https://{LOOPBACK}:{self.port}/dir"

    def _start(self, name, args, env):
        log = open(os.path.join(self.workdir, name + ".log"), "wb")
        environment = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        environment.update(env)
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=environment, cwd=self.workdir)
        self.procs.append((proc, log))

    def _check_running(self):
        for proc, _ in self.procs:
            if proc.poll() is not None:
                raise AssertionError(f"{proc.args[0]} ended with status {proc.returncode}: " + self.log(proc.args[0]))

    def _accepting(self, port):
        self._check_running()
        try:
            with socket.create_connection((LOOPBACK, port), timeout=1):
                return True
        except OSError:
            return False

    def _directory_served(self):
        self._check_running()
        try:
            with self._opener.open(f"https://{LOOPBACK}:{self.port}/dir", timeout=2) as reply:
                return reply.status == 200
        except OSError:
            return False

    def log(self, name="pebble"):
        path = os.path.join(self.workdir, ("challtestsrv" if "challtestsrv" in name else "pebble") + ".log")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def management(self, path):
        with self._opener.open(f"https://{LOOPBACK}:{self.management_port}{path}", timeout=10) as reply:
            return reply.read()

    @property
    def root_pem(self):
        """PEM of the root Pebble issues under (new at every start)."""
        if self._root_pem is None:
            self._root_pem = self.management("/roots/0")
        return self._root_pem

    def direct_env(self):
        """What tolvex needs to reach this Pebble: its API root trusted, no proxy."""
        return direct_env(self.trust_path)

    def stop(self):
        for proc, log in reversed(self.procs):
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait(10)
            log.close()
        self.procs = []


@pytest.fixture
def pebble(tmp_path):
    """pebble(tls_port, eab_keys=None, nonce_reject=0, authz_reuse=0) -> Pebble, stopped at the end."""
    started = []

    def start(tls_port, **options):
        instance = Pebble(str(tmp_path / f"pebble{len(started)}"), tls_port, **options)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.stop()


class PebbleStack(Stack):
    """Stack with Pebble as the authority; Pebble's validations go to tls_port (default:
    tolvex's own port)."""

    def __init__(self, run_tolvex, make_upstream, workdir, names, args=(), tls_port=None):
        super().__init__(run_tolvex, make_upstream, workdir, names, "rfc8555", args)
        self.tls_port = tls_port or self.port

    def start(self, options):
        self.ca = Pebble(os.path.join(self.workdir, "pebble"), self.tls_port, **options)
        self.upstream = self._make_upstream()
        self.start_tolvex()
        return self


@pytest.fixture
def pebble_issuing(run_tolvex, upstream, tmp_path):
    stacks = []

    def start(*names, args=(), tls_port=None, **options):
        stack = PebbleStack(run_tolvex, upstream, str(tmp_path / f"stack{len(stacks)}"), list(names or ["a.test"]),
                            args, tls_port)
        stacks.append(stack)
        return stack.start(options)

    yield start
    for stack in stacks:
        stack.stop()
