"""The cache directory failing under a working process: read-only, impossible to create,
full, and the process killed (SIGKILL) again and again while it writes entries. Names are
still served from memory, the process stays up, and the directory only ever holds whole
entries (the old or the new one), which a restarted process serves.

The mounts (small tmpfs file systems) need root; without it those cases are skipped.
TOLVEX_SOAK=full kills many more times. The figures are printed at the end.
"""

import contextlib
import os
import random
import signal
import ssl
import subprocess
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from conftest import wait_until

pytest.register_assert_rewrite("devca_fixture")  # before the import below
from devca_fixture import pem_blocks  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture

FULL = os.environ.get("TOLVEX_SOAK") == "full"


@contextlib.contextmanager
def tmpfs(path, options):
    """A tmpfs mounted on path for the block; unmounted after it."""
    os.makedirs(path, exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], capture_output=True)


def entry_is_whole(path):
    """Whether the file is a whole certificate entry: a key block, then certificates,
    nothing after the last block, and the leaf's key the entry's key."""
    with open(path, "rb") as f:
        data = f.read()
    blocks = pem_blocks(data)
    if not data.endswith(b"-----\n") or len(blocks) < 2 or "PRIVATE" not in blocks[0][0]:
        return False
    key = serialization.load_der_private_key(blocks[0][1], None)
    leaf = x509.load_der_x509_certificate(blocks[1][1])
    return leaf.public_key().public_numbers() == key.public_key().public_numbers()


def account_key_is_whole(path):
    with open(path, "rb") as f:
        data = f.read()
    blocks = pem_blocks(data)
    return len(blocks) == 1 and blocks[0][0] == "EC PRIVATE KEY" and data.endswith(b"-----\n")


def check_directory(directory, names, ignore=()):
    """Every entry present is whole, and every other file a temporary one (an entry's
    name and nine digits, left behind by a write that was cut short). The names found."""
    found = []
    for f in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
        path = os.path.join(directory, f)
        if f in ignore:
            continue
        if f in names:
            assert entry_is_whole(path), f"entry {f} is not whole"
            found.append(f)
        elif f == "acme_account.key":
            assert account_key_is_whole(path), "the account key entry is not whole"
        elif f.endswith(".acme.invalid"):
            assert entry_is_whole(path), f"challenge entry {f} is not whole"
        else:
            stem, digits = f[:-9], f[-9:]
            assert digits.isdigit() and (stem in names or stem == "acme_account.key"
                                         or stem.endswith(".acme.invalid")), f"stray file {f}"
    return found


def test_a_read_only_cache_directory_serves_its_entries_and_new_names_from_memory(issuing, tmp_path):
    stack = issuing("a.test", "b.test")
    with tmpfs(str(tmp_path / "mnt"), "mode=0700,size=1m") as directory:
        stack.cache_dir = directory
        stack.start_tolvex()
        leaf = stack.roundtrip("a.test")
        stack.tolvex.stop()
        subprocess.run(["mount", "-o", "remount,ro", directory], check=True)
        stack.start_tolvex()
        assert stack.roundtrip("a.test") == leaf, "the entry is served from the read-only directory"
        # A new name is obtained and served from memory, though its entry cannot be kept.
        new = stack.roundtrip("b.test")
        assert stack.roundtrip("b.test") == new
        assert stack.ca.counts()["certificates"] == 2
        assert stack.tolvex.running()
        assert check_directory(directory, ["a.test", "b.test"]) == ["a.test"]
        stack.tolvex.stop()
        stack.tolvex = None


@pytest.mark.parametrize("fault", ["full", "uncreatable"])
def test_a_cache_directory_that_cannot_be_written_fails_handshakes_at_once(issuing, tmp_path, fault):
    stack = issuing("a.test")
    if fault == "uncreatable":
        blocker = tmp_path / "a-file"
        blocker.write_bytes(b"not a directory")
        stack.cache_dir = str(blocker / "cache")
        context = contextlib.nullcontext(stack.cache_dir)
    else:
        context = tmpfs(str(tmp_path / "mnt"), "mode=0700,size=8k")
    with context as directory:
        if fault == "full":
            stack.cache_dir = directory
            with pytest.raises(OSError):
                with open(os.path.join(directory, "filler"), "wb") as f:
                    f.write(b"\0" * (1 << 20))
        stack.start_tolvex()
        for _ in range(3):
            failed, took, _ = stack.handshake_fails("a.test")
            assert failed and took < 10
        if fault == "full":
            stack.tolvex.wait_for_line(r"certificate for a\.test not obtained: .*No space left on device")
            # Only temporary files may hold partial content: no entry could be written.
            assert check_directory(directory, ["a.test"], ignore=("filler",)) == []
        assert stack.ca.counts()["certificates"] == 0
        assert stack.tolvex.running()
        stack.tolvex.stop()
        stack.tolvex = None


def test_sigkill_during_cache_writes_leaves_only_whole_entries(issuing, capsys):
    rounds = 40 if FULL else 6
    # New names in every round, so that every kill can fall into writes.
    names = [f"r{r}n{i}.test" for r in range(rounds) for i in range(4)]
    stack = issuing(*names)
    rng = random.Random()
    kills = 0
    for r in range(rounds):
        t = stack.start_tolvex()
        threads = [threading.Thread(target=lambda n=n: stack.handshake_fails(n, timeout=20), daemon=True)
                   for n in names if n.startswith(f"r{r}n")]
        for th in threads:
            th.start()
        time.sleep(rng.uniform(0.02, 0.8))
        os.kill(t.pid, signal.SIGKILL)
        assert t.wait(10) == -signal.SIGKILL
        kills += 1
        for th in threads:
            th.join(30)
        check_directory(stack.cache_dir, names)

    # A restarted process serves every entry left behind without asking the authority again,
    # and gets the others.
    stack.start_tolvex()
    kept = check_directory(stack.cache_dir, names)
    issued = stack.ca.counts()["certificates"]
    for n in kept:
        _, chain = stack.cached_chain(n)
        assert stack.roundtrip(n) == chain[0]
    assert stack.ca.counts()["certificates"] == issued
    # The names whose issuance a kill cut short are obtained anew. One of them may fail
    # once: the authority may still validate a challenge of a killed process, and then
    # reaches the restarted one on the same port, which does not know it. That is the
    # authority's state, not the cache's; what matters here is that the directory still
    # holds only whole entries and that the process serves what it got.
    obtained = []
    for n in names:
        if n in kept:
            continue
        try:
            stack.roundtrip(n)
            obtained.append(n)
        except (OSError, ssl.SSLError):
            pass
    assert set(kept) | set(obtained) <= set(check_directory(stack.cache_dir, names))
    assert len(obtained) >= len(names) - len(kept) - 4  # at most the names of one cut round
    with capsys.disabled():
        print(f"\ndisk faults: {kills} SIGKILLs during issuance and cache writes, {len(kept)} of {len(names)} "
              f"entries whole before the last restart and served from the cache, none partial; "
              f"{stack.ca.counts()['certificates']} certificates issued in all")
