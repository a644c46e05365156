"""Several tolvex processes sharing one three-member etcd cluster on loopback: one order per
name however the handshakes and the validation are spread, renewal once, the entries in
etcd (sealed with --store-key), and the faults: a member killed mid-issuance, the lock
holder killed, the cluster away for a while."""

import datetime
import os
import signal
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes

from conftest import TestCA, make_cache_entry, tls_connect, wait_until

pytest.register_assert_rewrite("devca_fixture", "etcd_fixture", "pebble_fixture")

pytest_plugins = ["devca_fixture", "etcd_fixture"]


def fingerprint(cert):
    return cert.fingerprint(hashes.SHA256())


def all_at_once(calls, timeout=120):
    """Runs each call in a thread of its own; their results (or exceptions) in order."""
    results = [None] * len(calls)

    def run(i, fn):
        try:
            results[i] = fn()
        except Exception as e:  # noqa: BLE001  (the test looks at it)
            results[i] = e

    threads = [threading.Thread(target=run, args=(i, fn), daemon=True) for i, fn in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a handshake did not end"
    return results


def test_one_order_for_first_handshakes_spread_over_three_validated_by_another(etcd_cluster, machines):
    cluster = etcd_cluster()
    # The validation goes to process 2, while process 0 asks for the certificate.
    m = machines(cluster, ["a.test"], validate_at=2, settings={"validation_delay": 1.0})
    results = {}
    first = threading.Thread(target=lambda: results.update(first=m.leaf(0, "a.test")), daemon=True)
    first.start()
    m.ca.wait_for("the order of process 0", lambda log: log["counts"]["authorizations"] >= 1)
    leaves = all_at_once([lambda i=i: m.leaf(i % 3, "a.test") for i in range(9)])
    first.join(90)
    assert not first.is_alive()
    for leaf in leaves:
        assert not isinstance(leaf, Exception), leaf
    assert {fingerprint(leaf) for leaf in leaves} == {fingerprint(results["first"])}
    counts = m.ca.counts()
    assert (counts["authorizations"], counts["certificates"], counts["validations"]) == (1, 1, 1)
    # The entries live in etcd, none in a cache directory.
    assert cluster.keys("tolvex/cache/") == ["tolvex/cache/a.test", "tolvex/cache/acme_account.key"]
    for p in m.procs:
        p.wait_for_line(r"stored in etcd in clear")


def test_pebble_one_order_for_handshakes_on_three_validated_by_another(etcd_cluster, machines):
    cluster = etcd_cluster()
    # Pebble's tls-alpn-01 validation connects to process 2; the handshakes go everywhere.
    m = machines(cluster, ["a.test"], validate_at=2, authority="pebble",
                 settings={"nonce_reject": 0, "authz_reuse": 0})
    leaves = all_at_once([lambda i=i: m.leaf(i % 3, "a.test") for i in range(9)])
    for leaf in leaves:
        assert not isinstance(leaf, Exception), leaf
    assert len({fingerprint(leaf) for leaf in leaves}) == 1
    # One order, one certificate: Pebble knows only this serial.
    serial = format(leaves[0].serial_number, "x")
    assert m.ca.management(f"/cert-status-by-serial/{serial}")
    assert sorted(cluster.keys("tolvex/cache/")) == ["tolvex/cache/a.test", "tolvex/cache/acme_account.key"]
    assert [line for line in m.procs[2].messages if "validation for a.test answered" in line], \
        "process 2 answered the validation"
    assert len([line for p in m.procs for line in p.messages if "obtained from the authority" in line]) == 1


def test_store_key_seals_every_entry(etcd_cluster, machines, tmp_path):
    cluster = etcd_cluster()
    key_file = tmp_path / "store.key"
    key_file.write_bytes(os.urandom(32))
    os.chmod(key_file, 0o600)
    m = machines(cluster, ["a.test"], count=2, validate_at=1, extra=["--store-key", str(key_file)])
    assert m.leaf(0, "a.test")
    assert fingerprint(m.leaf(1, "a.test")) == fingerprint(m.leaf(0, "a.test"))
    for key in cluster.keys("tolvex/cache/"):
        value = cluster.get(key)
        assert value.startswith(b"TVXS\x01") and b"PRIVATE KEY" not in value and b"CERTIFICATE" not in value, key
    assert not [line for p in m.procs for line in p.messages if "in clear" in line]


def test_tls_client_certificate_and_user_password(etcd_cluster, machines, tmp_path):
    cluster = etcd_cluster(size=1, tls=True)
    cluster.enable_auth("tolvex", "s3cret-pass", "tolvex/")
    auth = tmp_path / "etcd-auth"
    auth.write_text("tolvex\ns3cret-pass\n")
    os.chmod(auth, 0o600)
    tls = cluster.tls
    m = machines(cluster, ["a.test"], count=2, validate_at=1,
                 extra=["--etcd-ca", tls.ca, "--etcd-cert", tls.client_cert, "--etcd-key", tls.client_key,
                        "--etcd-auth", str(auth)])
    assert fingerprint(m.leaf(0, "a.test")) == fingerprint(m.leaf(1, "a.test"))
    assert cluster.keys("tolvex/cache/") == ["tolvex/cache/a.test", "tolvex/cache/acme_account.key"]
    assert m.ca.counts()["certificates"] == 1
    assert not [line for p in m.procs for line in p.messages if "s3cret" in line]


def test_renewal_by_one_is_picked_up_by_the_others(etcd_cluster, machines, tmp_path):
    cluster = etcd_cluster()
    # A certificate due for renewal already (20 of 90 days left), placed in etcd.
    now = datetime.datetime.now(datetime.timezone.utc)
    old = make_cache_entry(str(tmp_path / "placed"), "a.test", ca=TestCA(),
                           not_before=now - datetime.timedelta(days=70), not_after=now + datetime.timedelta(days=20))
    with open(old.path, "rb") as f:
        cluster.put("tolvex/cache/a.test", f.read())
    m = machines(cluster, ["a.test"], validate_at=1, settings={"new_cert_delay": 2.0})
    placed = fingerprint(old.leaf)

    def presented(i):
        with tls_connect(m.ports[i], "a.test", timeout=30) as tls:
            return fingerprint(x509.load_der_x509_certificate(tls.getpeercert(binary_form=True)))

    first = [presented(i) for i in range(3)]
    assert first == [placed] * 3

    # Each process loaded the due certificate and ran its renewal: one renewed, the
    # others took its certificate from etcd (a second "loaded" line) without an order.
    def settled(p):
        return (any("renewed" in line for line in p.messages) or
                len([line for line in p.messages if "loaded from the cache" in line]) >= 2)

    wait_until(lambda: all(settled(p) for p in m.procs), 30, 0.1, "every process to settle on the renewal")
    renewers = [p for p in m.procs if any("renewed" in line for line in p.messages)]
    assert len(renewers) == 1
    assert len([line for line in renewers[0].messages if "loaded from the cache" in line]) == 1, \
        "its own write, seen through the watch, is no news to the renewer"
    assert m.ca.counts()["certificates"] == 1
    seen = {presented(i) for i in range(3)}
    assert len(seen) == 1 and placed not in seen
    assert {fingerprint(m.leaf(i, "a.test")) for i in range(3)} == seen


def test_member_killed_and_leader_changed_mid_issuance(etcd_cluster, machines):
    cluster = etcd_cluster()
    m = machines(cluster, ["a.test", "b.test"], validate_at=1, settings={"validation_delay": 1.5})
    results = {}
    t = threading.Thread(target=lambda: results.update(a=m.leaf(0, "a.test")), daemon=True)
    t.start()
    m.ca.wait_for("the order", lambda log: log["counts"]["authorizations"] >= 1)
    # The first member (every process starts with it) and then the leader go away.
    cluster.members[0].stop(signal.SIGKILL)
    leader = wait_until(cluster.leader, 20, 0.1, "a leader")
    leader.stop(signal.SIGKILL)
    cluster.restart(cluster.members[0])
    t.join(90)
    assert not t.is_alive() and "a" in results
    assert fingerprint(m.leaf(2, "a.test")) == fingerprint(results["a"])
    assert fingerprint(m.leaf(1, "b.test"))
    assert m.ca.counts()["certificates"] == 2


@pytest.mark.slow  # waits out the 60-second lease of the killed holder's lock
def test_lock_holder_killed_another_completes_after_the_lease(etcd_cluster, machines):
    cluster = etcd_cluster()
    m = machines(cluster, ["a.test"], validate_at=1, settings={"new_cert_delay": 300.0})
    # Its handshake ends with the kill below, unanswered.
    threading.Thread(target=lambda: _try(lambda: m.leaf(0, "a.test", timeout=10)), daemon=True).start()
    m.ca.wait_for("process 0 to ask for the certificate", lambda log: log["counts"]["authorizations"] >= 1)
    wait_until(lambda: cluster.keys("tolvex/lock/"), 10, 0.1, "process 0's lock")
    m.kill(0)
    m.ca.control(new_cert_delay=0.0)
    start = time.monotonic()
    leaf = m.leaf(1, "a.test", timeout=150)
    took = time.monotonic() - start
    assert leaf and 40 < took < 120, took
    assert fingerprint(m.leaf(2, "a.test")) == fingerprint(leaf)


@pytest.mark.parametrize("away", ["from the start", "after a first issuance"])
def test_cluster_away_then_back(etcd_cluster, machines, away):
    cluster = etcd_cluster()
    if away == "from the start":
        for member in cluster.members:
            member.stop(signal.SIGKILL)
    m = machines(cluster, ["a.test", "b.test"], count=2, validate_at=0)
    held = None
    if away != "from the start":
        held = fingerprint(m.leaf(0, "a.test"))
        for member in cluster.members:
            member.stop(signal.SIGKILL)
        # Held certificates are served.
        assert fingerprint(m.leaf(0, "a.test", timeout=10)) == held
    # A new name fails soon, with a line to act on.
    start = time.monotonic()
    with pytest.raises(Exception):
        m.leaf(0, "b.test", timeout=30)
    assert time.monotonic() - start < 20
    m.procs[0].wait_for_line(r"etcd: no member answers")
    for member in cluster.members:
        cluster.restart(member)
    cluster.wait_healthy()
    # Back: the name is issued once, and the other process serves it from etcd.
    b = fingerprint(wait_until(lambda: _try(lambda: m.leaf(0, "b.test", timeout=30)), 60, 0.5, "b.test issued"))
    assert fingerprint(m.leaf(1, "b.test")) == b
    if held is not None:
        assert fingerprint(m.leaf(1, "a.test")) == held
    m.procs[0].wait_for_line(r"etcd: the cluster answers again")
    assert m.ca.counts()["certificates"] == (2 if held else 1)


def _try(fn):
    try:
        return fn()
    except Exception:  # noqa: BLE001
        return None
