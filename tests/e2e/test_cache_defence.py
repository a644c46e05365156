"""The cache directory as a hostile user or a careless operator leaves it: entries that
are no regular file or far too large, a directory that others can write or that belongs
to another user. The process stays up, the bad name fails its handshake at once with
internal_error, and every other name is served as before."""

import os
import re
import ssl
import threading
import time

import pytest

from conftest import TestCA, make_cache_entry, tls_connect


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def peak_rss_kib(pid):
    """The most resident memory the process has had (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def bytes_read(pid):
    """How many bytes the process has read by any read call so far (rchar of /proc/PID/io):
    files, sockets and pipes alike."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar")


def under_asan(pid):
    """Whether the process runs with AddressSanitizer's runtime (an ASan build)."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line for line in f)


def expect_internal_error(port, name, ca):
    with pytest.raises(ssl.SSLError, match="INTERNAL_ERROR"):
        tls_connect(port, name, trust_pem=ca.root_pem).close()


def serves(port, name, ca):
    with tls_connect(port, name, trust_pem=ca.root_pem) as c:
        return c.getpeercert()["subjectAltName"] == (("DNS", name),)


def hostile_entry(cache, kind):
    path = os.path.join(cache, "bad.test")
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "dev_zero":
        os.symlink("/dev/zero", path)
    elif kind == "junk_100mb":
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20) * 100)
    elif kind == "directory":
        os.mkdir(path, 0o700)


@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "junk_100mb", "directory"])
def test_a_hostile_entry_fails_its_name_at_once_and_delays_no_other(served, tmp_path, upstream, ca, kind):
    cache = str(tmp_path / "cache")
    good = make_cache_entry(cache, "good.test", ca=ca)
    make_cache_entry(cache, "cold.test", ca=ca)
    hostile_entry(cache, kind)
    up = upstream()
    t, port = served(f"good.test={up.address}", f"cold.test={up.address}", f"bad.test={up.address}",
                     cache_dir=cache)
    assert serves(port, "good.test", ca)
    peak_before = peak_rss_kib(t.pid)
    read_before = bytes_read(t.pid)
    # Handshakes for the bad name in the background, all the time...
    stop = threading.Event()
    outcomes = []

    def hammer():
        while not stop.is_set():
            started = time.monotonic()
            try:
                tls_connect(port, "bad.test", trust_pem=ca.root_pem, timeout=30).close()
                outcomes.append(("served", time.monotonic() - started))
            except (ssl.SSLError, OSError) as e:
                outcomes.append((type(e).__name__, time.monotonic() - started))

    threads = [threading.Thread(target=hammer) for _ in range(4)]
    for th in threads:
        th.start()
    try:
        time.sleep(0.5)
        # ...and a name that is not in memory yet is served beside them.
        started = time.monotonic()
        assert serves(port, "cold.test", ca)
        cold_took = time.monotonic() - started
    finally:
        stop.set()
        for th in threads:
            th.join(60)
    assert outcomes and all(how == "SSLError" for how, _ in outcomes), outcomes[:5]
    assert max(took for _, took in outcomes) < 5, "a hostile entry held its handshake"
    assert cold_took < 5, "a cold name waited behind the hostile entry"
    # The entry was not read: a handshake has the process read no more than its client's
    # hello (about half a KiB; sockets are mostly read by recvmsg, which rchar does not
    # count), while a single read of the entry takes 16 KiB, /dev/zero grows without
    # bound and the junk file is 100 MiB. This holds in every build.
    handshakes = len(outcomes) + 1
    read = bytes_read(t.pid) - read_before
    assert read < handshakes * 4096, f"{read} bytes read for {handshakes} handshakes"
    # Nor mapped into memory. Under ASan freed memory stays resident in its quarantine
    # (256 MiB), so there the peak grows with the number of handshakes the hammer got
    # through, and only the bytes read above tell.
    if not under_asan(t.pid):
        assert peak_rss_kib(t.pid) - peak_before < 64 * 1024
    expect_internal_error(port, "bad.test", ca)
    assert t.running()
    assert good.path


def test_a_symlink_to_a_regular_entry_is_served(served, tmp_path, upstream, ca):
    cache = tmp_path / "cache"
    make_cache_entry(tmp_path / "elsewhere", "link.test", ca=ca)
    os.makedirs(cache, mode=0o700)
    os.symlink(tmp_path / "elsewhere" / "link.test", cache / "link.test")
    up = upstream()
    t, port = served(f"link.test={up.address}", cache_dir=cache)
    assert serves(port, "link.test", ca)


@pytest.mark.parametrize("mode", [0o770, 0o777, 0o1777, 0o702], ids=oct)
def test_a_cache_directory_others_can_write_is_refused_with_one_log_line(served, tmp_path, upstream, ca, mode):
    cache = tmp_path / "cache"
    make_cache_entry(cache, "a.test", ca=ca)
    os.chmod(cache, mode)
    up = upstream()
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    for _ in range(3):
        expect_internal_error(port, "a.test", ca)
    line = t.wait_for_line(r"cache directory .* refused")[0]
    assert str(cache) in line and "writable by" in line and "chmod go-w" in line
    # One line for the directory, and one for the name that cannot get its certificate
    # while the store is refused (once, however many handshakes ask).
    assert sum(m.startswith("cache directory") and "refused" in m for m in t.messages) == 1
    [unavailable] = [m for m in t.messages if "store unavailable" in m]
    assert unavailable.startswith(f"certificate for a.test not obtained: store unavailable: cache directory {cache} ")
    assert unavailable.endswith("; next attempt with the next handshake")
    assert t.running()
    # The operator mends it: the next handshake is served, without a restart.
    os.chmod(cache, 0o700)
    assert serves(port, "a.test", ca)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a directory of another user needs root")
def test_a_cache_directory_of_another_user_is_refused(served, tmp_path, upstream, ca):
    cache = tmp_path / "cache"
    make_cache_entry(cache, "a.test", ca=ca)
    os.chown(cache, 65534, 65534)
    up = upstream()
    t, port = served(f"a.test={up.address}", cache_dir=cache)
    expect_internal_error(port, "a.test", ca)
    line = t.wait_for_line(r"cache directory .* refused")[0]
    assert re.search(r"owned by uid 65534, not by this process's user \(uid 0\)", line)
