"""An etcd cluster on loopback for end-to-end tests, and several tolvex processes on it.

  EtcdCluster   members m0..mN-1 of Debian's etcd on free loopback ports, each started and
                stopped (or killed) by its pid; the gateway's kv calls for the tests' own looks
  etcd_cluster  fixture: etcd_cluster(size=3) -> EtcdCluster, stopped when the test ends
  Machines      devca, one echo upstream and several tolvex processes sharing one cluster

Never the ports 2379/2380 of a system etcd: every port is the kernel's free choice.
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import urllib.request

import pytest

from conftest import LOOPBACK, client_context, free_port, tls_connect, wait_until
from devca_fixture import HANDSHAKE_TIMEOUT, DevCA, echo_roundtrip

ETCD = "/usr/bin/etcd"
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


class EtcdTLS:
    """A throw-away root, a member certificate for 127.0.0.1 and a client certificate,
    written as PEM files into workdir; a urllib opener that uses them."""

    def __init__(self, workdir):
        import datetime
        import ipaddress
        import ssl
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

        os.makedirs(workdir, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc)

        def name(cn):
            return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)] if cn else [])

        def write(file, data):
            path = os.path.join(workdir, file)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            return path

        def key_file(file, key):
            return write(file, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()))

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = (x509.CertificateBuilder().subject_name(name("etcd test root")).issuer_name(name("etcd test root"))
              .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
              .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
              .sign(ca_key, hashes.SHA256()))
        self.ca = write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))

        def leaf(cn, usage, sans):
            key = ec.generate_private_key(ec.SECP256R1())
            builder = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(ca.subject)
                       .public_key(key.public_key()).serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(days=1))
                       .not_valid_after(now + datetime.timedelta(days=30))
                       .add_extension(x509.ExtendedKeyUsage(usage), critical=False))
            if sans:
                builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
            return builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM), key

        cert, key = leaf("member", [ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH],
                         [x509.IPAddress(ipaddress.ip_address(LOOPBACK))])
        self.server_cert, self.server_key = write("member.pem", cert), key_file("member-key.pem", key)
        # With authentication on, etcd 3.4's gateway refuses client certificates that
        # have a common name (it would not use it as the user): none here.
        cert, key = leaf(None, [ExtendedKeyUsageOID.CLIENT_AUTH], [x509.DNSName("tolvex-client")])
        self.client_cert, self.client_key = write("client.pem", cert), key_file("client-key.pem", key)
        context = ssl.create_default_context(cafile=self.ca)
        context.load_cert_chain(self.client_cert, self.client_key)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=context))

    def member_args(self):
        return ["--cert-file", self.server_cert, "--key-file", self.server_key,
                "--client-cert-auth", "--trusted-ca-file", self.ca]


class EtcdMember:
    def __init__(self, name, workdir, tls=None):
        self.name = name
        self.data_dir = os.path.join(workdir, name)
        self.tls = tls
        self.client_url = f"{'https' if tls else 'http'}://{LOOPBACK}:{free_port()}"
        self.peer_url = f"http://{LOOPBACK}:{free_port()}"
        self.proc = None

    def start(self, initial_cluster, state="new"):
        args = [ETCD, "--name", self.name, "--data-dir", self.data_dir,
                "--listen-client-urls", self.client_url, "--advertise-client-urls", self.client_url,
                "--listen-peer-urls", self.peer_url, "--initial-advertise-peer-urls", self.peer_url,
                "--initial-cluster", initial_cluster, "--initial-cluster-state", state,
                "--initial-cluster-token", "tolvex-test",
                # Short election timing: tests see leader changes in about a second.
                "--heartbeat-interval", "50", "--election-timeout", "500"]
        if self.tls:
            args += self.tls.member_args()
        log = open(self.data_dir + ".log", "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, grace=10.0):
        if self.running():
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(grace)


class EtcdCluster:
    def __init__(self, workdir, size=3, tls=None):
        os.makedirs(workdir, exist_ok=True)
        self.tls = tls
        self.token = None  # the tests' own token once authentication is on
        self.members = [EtcdMember(f"m{i}", workdir, tls) for i in range(size)]
        self.initial = ",".join(f"{m.name}={m.peer_url}" for m in self.members)
        for m in self.members:
            m.start(self.initial)
        self.wait_healthy()

    @property
    def endpoints(self):
        return ",".join(m.client_url for m in self.members)

    def call(self, path, document, member=None, timeout=5.0):
        """One gateway call to a running member; the reply document."""
        members = [member] if member is not None else [m for m in self.members if m.running()]
        last = None
        for m in members:
            headers = {"Content-Type": "application/json"}
            if self.token:
                headers["Authorization"] = self.token
            request = urllib.request.Request(m.client_url + path, data=json.dumps(document).encode(),
                                             headers=headers)
            try:
                with (self.tls.opener if self.tls else _DIRECT).open(request, timeout=timeout) as reply:
                    return json.loads(reply.read())
            except OSError as e:
                last = e
        raise AssertionError(f"no etcd member answered {path}: {last}")

    def wait_healthy(self, timeout=30.0):
        def writable():
            try:
                self.call("/v3/kv/put", {"key": b64("health-probe"), "value": ""}, timeout=1.0)
                return True
            except AssertionError:
                return False
        wait_until(writable, timeout, 0.1, "the etcd cluster to accept writes")

    def get(self, key):
        """The raw value under key, or None."""
        kvs = self.call("/v3/kv/range", {"key": b64(key)}).get("kvs", [])
        return base64.b64decode(kvs[0].get("value", "")) if kvs else None

    def put(self, key, value):
        self.call("/v3/kv/put", {"key": b64(key), "value": b64(value)})

    def keys(self, prefix):
        end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
        kvs = self.call("/v3/kv/range", {"key": b64(prefix), "range_end": b64(end), "keys_only": True}).get("kvs", [])
        return sorted(base64.b64decode(kv["key"]).decode() for kv in kvs)

    def leader(self):
        """The member that leads now."""
        for m in self.members:
            if m.running():
                try:
                    status = self.call("/v3/maintenance/status", {}, member=m, timeout=1.0)
                except AssertionError:
                    continue
                if status.get("leader") == status.get("header", {}).get("member_id"):
                    return m
        return None

    def enable_auth(self, user, password, prefix):
        """A root user, and user with read and write on prefix only; then authentication on."""
        end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
        for path, document in (
                ("/v3/auth/role/add", {"name": "root"}),
                ("/v3/auth/user/add", {"name": "root", "password": "root-password"}),
                ("/v3/auth/user/grant", {"user": "root", "role": "root"}),
                ("/v3/auth/role/add", {"name": "tolvex"}),
                ("/v3/auth/role/grant", {"name": "tolvex", "perm": {"permType": "READWRITE", "key": b64(prefix),
                                                                    "range_end": b64(end)}}),
                ("/v3/auth/user/add", {"name": user, "password": password}),
                ("/v3/auth/user/grant", {"user": user, "role": "tolvex"}),
                ("/v3/auth/enable", {})):
            self.call(path, document)
        self.token = self.call("/v3/auth/authenticate", {"name": "root", "password": "root-password"})["token"]

    def restart(self, member):
        member.start(self.initial, state="existing")

    def stop(self):
        for m in self.members:
            m.stop()


@pytest.fixture
def etcd_cluster(tmp_path):
    if not os.access(ETCD, os.X_OK):
        pytest.skip(f"{ETCD} is not installed (scripts/install-deps installs etcd-server)")
    clusters = []

    def start(size=3, tls=False):
        workdir = tmp_path / f"etcd{len(clusters)}"
        cluster = EtcdCluster(str(workdir), size, EtcdTLS(str(workdir / "tls")) if tls else None)
        clusters.append(cluster)
        return cluster

    yield start
    for cluster in clusters:
        cluster.stop()
    shutil.rmtree(str(tmp_path), ignore_errors=True)


class Machines:
    """An authority, an echo upstream and `count` tolvex processes on one etcd cluster.

    The authority's validation connections go to the process named by validate_at, so
    that a validation can reach another process than the one that asked for it: devca
    (the draft protocol, tls-sni, reached through its proxy) or Pebble (RFC 8555,
    tls-alpn-01, reached directly).
    """

    def __init__(self, run_tolvex, make_upstream, workdir, cluster, names, count=3, validate_at=0,
                 settings=None, extra=(), authority="devca"):
        self.cluster = cluster
        self.names = names
        self.ports = [free_port() for _ in range(count)]
        if authority == "pebble":
            from pebble_fixture import Pebble
            self.ca = Pebble(os.path.join(workdir, "pebble"), self.ports[validate_at], **(settings or {}))
            self.env = self.ca.direct_env()
            self.trust = self.ca.root_pem
            extra = ["--acme-directory", self.ca.directory_url, *extra]
        else:
            self.ca = DevCA(os.path.join(workdir, "devca"), self.ports[validate_at], settings)
            self.env = self.ca.env()
            self.trust = self.ca.root_pem
        self.upstream = make_upstream()
        self._run_tolvex = run_tolvex
        self.extra = list(extra)
        self.procs = [None] * count
        for i in range(count):
            self.start(i)

    def start(self, i):
        pairs = [f"{name}={self.upstream.address}" for name in self.names]
        self.procs[i] = self._run_tolvex("--bind", f"{LOOPBACK}:{self.ports[i]}", "--etcd", self.cluster.endpoints,
                                         *self.extra, *pairs, env=self.env)
        self.procs[i].wait_listening(self.ports[i])
        return self.procs[i]

    def kill(self, i):
        """SIGKILL, by pid: the process gets no chance to release anything."""
        self.procs[i].signal(signal.SIGKILL)
        self.procs[i].wait()

    def leaf(self, i, name, timeout=HANDSHAKE_TIMEOUT):
        """The leaf process i presents for name, verified against the authority's root,
        after a line through the echo upstream."""
        with tls_connect(self.ports[i], name, context=client_context(self.trust), timeout=timeout) as tls:
            return echo_roundtrip(tls, name)

    def stop(self):
        for p in self.procs:
            if p is not None:
                p.stop()
        self.ca.stop()
        self.upstream.close()


@pytest.fixture
def machines(run_tolvex, upstream, tmp_path):
    """machines(cluster, names, count=3, validate_at=0, settings=None, extra=()) -> Machines."""
    started = []

    def start(cluster, names, **kwargs):
        m = Machines(run_tolvex, upstream, str(tmp_path / f"machines{len(started)}"), cluster, names, **kwargs)
        started.append(m)
        return m

    yield start
    for m in started:
        m.stop()
