"""Names in etcd: the keys under PREFIX/hosts/ are served by every process on the cluster."""

import pytest

pytest.register_assert_rewrite("etcd_fixture")

from conftest import LOOPBACK, TestCA, free_port, make_cache_entry, tls_connect, wait_until
from etcd_fixture import b64  # noqa: E402

pytest_plugins = ["etcd_fixture"]


def relayed(port, name, trust):
    """Whether a connection for name is relayed (the echo comes back), else closed."""
    try:
        with tls_connect(port, name, trust_pem=trust, timeout=10) as tls:
            tls.sendall(b"hi")
            return tls.recv(2) == b"hi"
    except OSError:
        return False


def test_hosts_in_etcd_are_served_by_every_process(etcd_cluster, run_tolvex, upstream, tmp_path):
    cluster = etcd_cluster()
    ca = TestCA()
    for name in ("h.test", "other.test"):
        entry = make_cache_entry(str(tmp_path / "placed"), name, ca=ca)
        with open(entry.path, "rb") as f:
            cluster.put(f"tolvex/cache/{name}", f.read())
    up, moved = upstream(), upstream()
    ports = [free_port() for _ in range(3)]
    procs = [run_tolvex("--bind", f"{LOOPBACK}:{p}", "--etcd", cluster.endpoints, "--acme-directory",
                        f"http://{LOOPBACK}:{free_port()}/directory") for p in ports]
    for t, p in zip(procs, ports):
        t.wait_listening(p)
    assert not any(relayed(p, "h.test", ca.root_pem) for p in ports)

    cluster.put("tolvex/hosts/H.test", up.address)  # the name's case folds as on the command line
    cluster.put("tolvex/hosts/bad.test", "no-port")
    for t, p in zip(procs, ports):
        wait_until(lambda: relayed(p, "h.test", ca.root_pem), 10, 0.05, f"port {p} to serve h.test")
        t.wait_for_line(r"^etcd host bad\.test not applied: the upstream 'no-port' is not HOST:PORT$")
    # A change of another name does not log the bad value again.
    cluster.put("tolvex/hosts/other.test", up.address)
    for t, p in zip(procs, ports):
        wait_until(lambda: relayed(p, "other.test", ca.root_pem), 10, 0.05, f"port {p} to serve other.test")
        assert len([m for m in t.messages if m.startswith("etcd host bad.test")]) == 1

    # A changed upstream takes new connections; a deleted name is no longer served.
    cluster.put("tolvex/hosts/H.test", moved.address)

    def to_moved(p):
        before = len(moved.connections)
        return relayed(p, "h.test", ca.root_pem) and len(moved.connections) > before

    for p in ports:
        wait_until(lambda: to_moved(p), 10, 0.05, f"port {p} to use the new upstream")
    cluster.call("/v3/kv/deleterange", {"key": b64("tolvex/hosts/H.test")})
    for p in ports:
        wait_until(lambda: not relayed(p, "h.test", ca.root_pem), 10, 0.05, f"port {p} to drop h.test")

    # etcd away: the names in force stay.
    cluster.stop()
    assert all(relayed(p, "other.test", ca.root_pem) for p in ports)
