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
import time
import urllib.request

import pytest

from conftest import LOOPBACK, client_context, free_port, tls_connect, wait_until
from devca_fixture import HANDSHAKE_TIMEOUT, DevCA

ETCD = "/usr/bin/etcd"
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


class EtcdMember:
    def __init__(self, name, workdir):
        self.name = name
        self.data_dir = os.path.join(workdir, name)
        self.client_url = f"http://{LOOPBACK}:{free_port()}"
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
    def __init__(self, workdir, size=3):
        os.makedirs(workdir, exist_ok=True)
        self.members = [EtcdMember(f"m{i}", workdir) for i in range(size)]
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
            request = urllib.request.Request(m.client_url + path, data=json.dumps(document).encode(),
                                             headers={"Content-Type": "application/json"})
            try:
                with _DIRECT.open(request, timeout=timeout) as reply:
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

    def start(size=3):
        cluster = EtcdCluster(str(tmp_path / f"etcd{len(clusters)}"), size)
        clusters.append(cluster)
        return cluster

    yield start
    for cluster in clusters:
        cluster.stop()
    shutil.rmtree(str(tmp_path), ignore_errors=True)


class Machines:
    """devca, an echo upstream and `count` tolvex processes on one etcd cluster.

    devca's validation connections go to the process named by validate_at, so that a
    validation can reach another process than the one that asked for it.
    """

    def __init__(self, run_tolvex, make_upstream, workdir, cluster, names, count=3, validate_at=0,
                 settings=None, extra=()):
        self.cluster = cluster
        self.names = names
        self.ports = [free_port() for _ in range(count)]
        self.ca = DevCA(os.path.join(workdir, "devca"), self.ports[validate_at], settings)
        self.upstream = make_upstream()
        self._run_tolvex = run_tolvex
        self.extra = list(extra)
        self.procs = [None] * count
        for i in range(count):
            self.start(i)

    def start(self, i):
        pairs = [f"{name}={self.upstream.address}" for name in self.names]
        self.procs[i] = self._run_tolvex("--bind", f"{LOOPBACK}:{self.ports[i]}", "--etcd", self.cluster.endpoints,
                                         *self.extra, *pairs, env=self.ca.env())
        self.procs[i].wait_listening(self.ports[i])
        return self.procs[i]

    def kill(self, i):
        """SIGKILL, by pid: the process gets no chance to release anything."""
        self.procs[i].signal(signal.SIGKILL)
        self.procs[i].wait()

    def leaf(self, i, name, timeout=HANDSHAKE_TIMEOUT):
        """The leaf process i presents for name, verified against the devca root, after
        a line through the echo upstream."""
        from cryptography import x509
        with tls_connect(self.ports[i], name, context=client_context(self.ca.root_pem), timeout=timeout) as tls:
            message = f"hello {name}\n".encode()
            tls.sendall(message)
            got = b""
            while len(got) < len(message):
                chunk = tls.recv(4096)
                assert chunk, f"stream for {name} ended after {got!r}"
                got += chunk
            return x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))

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
