"""The names file: names served beside the command line's, read again on SIGHUP and when
the file changes, a bad file kept out with the table in force."""

import os
import re
import signal
import socket

import pytest

from conftest import LOOPBACK, TestCA, free_port, make_cache_entry, tls_connect, wait_until

APPLIED = r"^names file {path} applied: {n} names, {a} added, {r} removed, {c} changed$"


@pytest.fixture(scope="module")
def ca():
    return TestCA()


def no_authority():
    """An authority URL on loopback where nothing listens: every name here has a cache entry."""
    return f"http://{LOOPBACK}:{free_port()}/directory"


def write_names(path, lines):
    path.write_text("".join(line + "\n" for line in lines))


def rename_into_place(path, lines):
    """What a deployment tool does: a new file beside it, renamed over it."""
    tmp = path.with_name(path.name + ".new")
    write_names(tmp, lines)
    os.rename(tmp, path)


def applied(t, path, n, a, r, c, count=1):
    return t.wait_for_line(APPLIED.format(path=re.escape(str(path)), n=n, a=a, r=r, c=c), count=count)


def echo_through(port, name, trust, payload=b"ping"):
    """Relays payload to name's upstream (which echoes) and gives back what came back."""
    with tls_connect(port, name, trust_pem=trust) as tls:
        tls.sendall(payload)
        tls.settimeout(10)
        got = b""
        while len(got) < len(payload):
            chunk = tls.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def routes_to(up, port, name, trust):
    """Whether a new connection for name reaches up (its next accepted connection)."""
    before = len(up.connections)
    echo_through(port, name, trust)
    return len(up.connections) > before


def no_match_count(t):
    return sum(1 for m in t.messages if m.endswith(": no hostname match"))


@pytest.fixture
def names_setup(tmp_path, ca, served, upstream):
    """A server with the names file a.test, b.test (and c.test on the command line), every
    name (d.test too, not served at first) with a cache entry from ca."""
    cache = tmp_path / "cache"
    for name in ("a.test", "b.test", "c.test", "d.test"):
        make_cache_entry(cache, name, ca=ca)
    ups = {k: upstream() for k in ("a", "b", "c", "new")}
    names = tmp_path / "conf" / "names"
    names.parent.mkdir()
    write_names(names, ["# served here", f"a.test={ups['a'].address}", "", f"B.test={ups['b'].address}"])
    t, port = served("--names-file", names, "--acme-directory", no_authority(), f"c.test={ups['c'].address}",
                     cache_dir=cache)
    applied(t, names, 2, 2, 0, 0)
    return t, port, names, ups


@pytest.mark.parametrize("how", ["sighup", "rename"])
def test_a_change_applies_to_new_connections_only(names_setup, ca, how):
    t, port, names, ups = names_setup
    trust = ca.root_pem
    assert echo_through(port, "a.test", trust) == b"ping"
    assert routes_to(ups["b"], port, "b.test", trust)
    # A connection relayed before the change keeps running after it.
    kept = tls_connect(port, "a.test", trust_pem=trust)
    kept.sendall(b"before")
    ups["a"].wait_for_connection(1).wait_for_bytes(6)

    lines = [f"b.test={ups['new'].address}", f"d.test={ups['a'].address}"]  # a out, b changed, d in
    if how == "sighup":
        write_names(names, lines)
        t.signal(signal.SIGHUP)
    else:
        rename_into_place(names, lines)
    applied(t, names, 2, 1, 1, 1)

    misses = no_match_count(t)
    with tls_connect(port, "a.test", trust_pem=trust) as tls:  # the certificate is still held
        tls.settimeout(10)
        assert tls.recv(1) == b""
    wait_until(lambda: no_match_count(t) == misses + 1, what="the no hostname match line")
    assert routes_to(ups["new"], port, "b.test", trust)
    assert routes_to(ups["a"], port, "d.test", trust)
    assert echo_through(port, "c.test", trust) == b"ping"  # the command line's names stay

    kept.settimeout(10)
    kept.sendall(b"after")
    got = b""
    while len(got) < len(b"beforeafter"):
        got += kept.recv(65536)
    assert got == b"beforeafter"
    kept.close()


def test_sighup_without_change_reads_the_file_again(names_setup):
    t, port, names, ups = names_setup
    t.signal(signal.SIGHUP)
    applied(t, names, 2, 0, 0, 0)
    assert t.running()


def test_a_burst_of_renames_is_read_once_at_its_end(names_setup, ca):
    t, port, names, ups = names_setup
    for i in range(30):
        rename_into_place(names, [f"a.test={ups['a'].address}"] + [f"n{k}.test=127.0.0.1:{k + 1}" for k in range(i)])
    # The last content is the one in force: a.test and 29 others.
    applied(t, names, 30, 29, 1, 0)
    later = [m for m in t.messages if m.startswith(f"names file {names} applied:")]
    assert len(later) - 1 < 30, later  # not one reading per change
    assert echo_through(port, "a.test", ca.root_pem) == b"ping"


def bad_line(names, ups):
    write_names(names, [f"a.test={ups['new'].address}", "this line has no pair"])
    return "line 2: expected DNSNAME=UPSTREAM"


def duplicate(names, ups):
    write_names(names, [f"a.test={ups['new'].address}", f"A.TEST={ups['new'].address}"])
    return r"line 2: 'a\.test' is given again \(first on line 1\)"


def bad_upstream(names, ups):
    write_names(names, [f"a.test={ups['new'].address}", "b.test=no-port-here"])
    return r"line 2: the upstream 'no-port-here' is not HOST:PORT"


def command_line_name(names, ups):
    write_names(names, [f"a.test={ups['new'].address}", f"c.test={ups['new'].address}"])
    return r"line 2: 'c\.test' is given on the command line too"


def fifo(names, ups):
    tmp = names.with_name("fifo")
    os.mkfifo(tmp)
    os.rename(tmp, names)
    return "it is not a regular file"


def huge(names, ups):
    tmp = names.with_name("huge")
    with open(tmp, "wb") as f:
        f.truncate(1 << 30)  # sparse: 1 GiB of zero bytes that take no disk
    os.rename(tmp, names)
    return "it is larger than 64 MiB"


def symlink_loop(names, ups):
    names.unlink()
    os.symlink(names, names)
    return "cannot open it: Too many levels of symbolic links"


def removed(names, ups):
    names.unlink()
    return "cannot open it: No such file or directory"


@pytest.mark.parametrize("spoil", [bad_line, duplicate, bad_upstream, command_line_name, fifo, huge, symlink_loop,
                                   removed])
def test_a_bad_file_is_kept_out(names_setup, ca, spoil):
    t, port, names, ups = names_setup
    reason = spoil(names, ups)
    t.signal(signal.SIGHUP)  # a change seen in the directory may read it first: either way one line says why
    t.wait_for_line(rf"^names file {re.escape(str(names))} not applied: {reason}$")
    # The table in force stays: a.test still goes to its first upstream.
    assert routes_to(ups["a"], port, "a.test", ca.root_pem)
    assert not [m for m in t.messages if "applied:" in m and "not applied" not in m][1:]
    # A good file afterwards is applied.
    rename_into_place(names, [f"a.test={ups['new'].address}"])
    applied(t, names, 1, 0, 1, 1)
    assert routes_to(ups["new"], port, "a.test", ca.root_pem)


@pytest.mark.parametrize("content, message, status", [
    ("a.test=127.0.0.1:1\nbroken\n", r"^names file .* not applied: line 2: expected DNSNAME=UPSTREAM$", 1),
    ("c.test=127.0.0.1:1\n", r"^Invalid value '.*' for --names-file: line 1: 'c\.test' is given on the command line too$",
     1),
])
def test_a_bad_file_at_start_ends_the_process(run_tolvex, tmp_path, content, message, status):
    names = tmp_path / "names"
    names.write_text(content)
    t = run_tolvex("--bind", f"{LOOPBACK}:{free_port()}", "--cache-dir", tmp_path / "cache", "--acme-directory",
                   no_authority(), "--names-file", names, "c.test=127.0.0.1:2")
    assert t.wait() == status
    assert any(re.search(message, m) for m in t.messages), t.messages
    assert not any(m.startswith("Listening on") for m in t.messages)
