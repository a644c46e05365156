"""tolvex under a service manager: the readiness notice on NOTIFY_SOCKET once every
listener is bound, and listening sockets handed over by socket activation."""

import os
import re
import socket

import pytest

from conftest import (LOOPBACK, DEFAULT_TIMEOUT, TestCA, Tolvex, free_port, make_cache_entry, tls_connect,
                      wait_until)


@pytest.fixture
def notify_socket(tmp_path):
    """A datagram socket standing in for the service manager's: (NOTIFY_SOCKET value, socket)."""
    made = []

    def make(abstract):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = f"tolvex-test-{os.getpid()}-{len(made)}-{free_port()}"
            s.bind("\0" + name)
            value = "@" + name
        else:
            value = str(tmp_path / f"notify{len(made)}")
            s.bind(value)
        s.settimeout(DEFAULT_TIMEOUT)
        made.append(s)
        return value, s

    yield make
    for s in made:
        s.close()


def connects(port):
    try:
        socket.create_connection((LOOPBACK, port), 1).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_is_sent_once_every_listener_is_bound(run_tolvex, tmp_path, notify_socket, abstract):
    value, manager = notify_socket(abstract)
    ports = [free_port(), free_port()]
    t = run_tolvex("--bind", f"{LOOPBACK}:{ports[0]}", "--bind", f"{LOOPBACK}:{ports[1]}",
                   "--cache-dir", tmp_path / "cache", env={"NOTIFY_SOCKET": value})
    assert manager.recv(4096) == b"READY=1"
    assert all(connects(p) for p in ports)  # bound before the notice, not after
    assert t.running()


def test_without_notify_socket_nothing_is_sent_and_it_serves(served):
    t, port = served()
    assert connects(port) and t.running()


def test_unreachable_notify_socket_is_logged_and_serving_goes_on(run_tolvex, tmp_path):
    port = free_port()
    t = run_tolvex("--bind", f"{LOOPBACK}:{port}", "--cache-dir", tmp_path / "cache",
                   env={"NOTIFY_SOCKET": str(tmp_path / "nobody")})
    t.wait_for_line(r"^Service manager: notify .*nobody")
    t.wait_listening(port)


# ---------------------------------------------------------------------------------------
# Socket activation: a parent that passes listening sockets as descriptors 3, 4, ...

def activated(tolvex_binary, tmp_path, descriptors, args=(), listen_pid="self", listen_fds=None, env=None):
    """Starts tolvex with descriptors as 3, 4, ... and LISTEN_FDS/LISTEN_PID set.

    listen_pid "self" is tolvex's own pid (the shell that execs it exports its $$).
    """
    fds = [d.fileno() for d in descriptors]
    target = list(range(3, 3 + len(fds)))

    def place():  # in the child: move the descriptors to 3, 4, ... via high numbers
        for i, fd in enumerate(fds):
            os.dup2(fd, 200 + i)
        for i in range(len(fds)):
            os.dup2(200 + i, target[i])
            os.close(200 + i)

    env = dict(env or {})
    env["LISTEN_FDS"] = str(len(fds)) if listen_fds is None else listen_fds
    script = 'exec "$0" "$@"'
    if listen_pid == "self":
        script = "export LISTEN_PID=$$; " + script
    elif listen_pid is not None:
        env["LISTEN_PID"] = listen_pid
    return Tolvex("/bin/sh", ["-c", script, tolvex_binary, "--cache-dir", tmp_path / "cache", *args],
                  env=env, cwd=str(tmp_path), preexec_fn=place, pass_fds=target)


@pytest.fixture
def stopped():
    """Runs of activated() to stop (by pid) when the test ends."""
    started = []
    yield started
    for t in started:
        t.stop()


def listening_socket(family=socket.AF_INET, host=LOOPBACK):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    s.listen(16)
    return s


def address_text(s):
    host, port = s.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def test_handed_sockets_are_served_instead_of_the_default(tolvex_binary, tmp_path, stopped, upstream,
                                                          notify_socket):
    entry = make_cache_entry(tmp_path / "cache", "a.test", ca=TestCA())
    up = upstream()
    handed = [listening_socket(), listening_socket(socket.AF_INET6, "::1")]
    value, manager = notify_socket(False)
    t = activated(tolvex_binary, tmp_path, handed, args=[f"a.test={up.address}"], env={"NOTIFY_SOCKET": value})
    stopped.append(t)
    assert manager.recv(4096) == b"READY=1"
    assert t.messages == [f"Listening on {address_text(s)}..." for s in handed]  # no ":443"
    for s in handed:
        host, port = s.getsockname()[:2]
        with tls_connect(port, "a.test", host=host, trust_pem=entry.trust_pem) as tls:
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
    for s in handed:
        s.close()


def test_handed_sockets_and_bind_addresses_are_both_served(tolvex_binary, tmp_path, stopped):
    handed = listening_socket()
    port = free_port()
    t = activated(tolvex_binary, tmp_path, [handed], args=["--bind", f"{LOOPBACK}:{port}"])
    stopped.append(t)
    t.wait_for_line(r"^Listening on " + re.escape(address_text(handed)))
    t.wait_listening(port)
    t.wait_listening(handed.getsockname()[1])
    handed.close()


def test_sockets_meant_for_another_process_are_left_alone(tolvex_binary, tmp_path, stopped):
    handed = listening_socket()
    port = free_port()
    t = activated(tolvex_binary, tmp_path, [handed], args=["--bind", f"{LOOPBACK}:{port}"], listen_pid="1")
    stopped.append(t)
    t.wait_listening(port)
    assert t.messages == [f"Listening on {LOOPBACK}:{port}..."]
    handed.close()


def bad_descriptors():
    """(id, make descriptors, LISTEN_FDS text, LISTEN_PID, fatal message pattern)"""
    def udp():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((LOOPBACK, 0))
        return [s]

    def unix_stream(tmp):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(str(tmp / "unix"))
        s.listen(1)
        return [s]

    def file(tmp):
        return [open(tmp / "plain", "wb")]

    def not_listening():
        return [socket.socket(socket.AF_INET, socket.SOCK_STREAM)]

    return [
        ("file", lambda tmp: file(tmp), None, "self", r"descriptor 3: not a socket"),
        ("udp", lambda tmp: udp(), None, "self", r"descriptor 3: not a TCP socket"),
        ("unix", unix_stream, None, "self", r"descriptor 3: not a TCP socket"),
        ("unbound", lambda tmp: not_listening(), None, "self", r"descriptor 3: not a listening socket"),
        ("missing", lambda tmp: [listening_socket()], "2", "self", r"descriptor 4: not a socket"),
        ("count", lambda tmp: [listening_socket()], "one", "self", r"LISTEN_FDS is not a count: 'one'"),
        ("no pid", lambda tmp: [listening_socket()], None, None, r"LISTEN_FDS without LISTEN_PID"),
    ]


@pytest.mark.parametrize("case", bad_descriptors(), ids=[c[0] for c in bad_descriptors()])
def test_wrong_descriptors_are_a_fatal_line_at_start(tolvex_binary, tmp_path, stopped, case):
    _, make, listen_fds, listen_pid, message = case
    descriptors = make(tmp_path)
    t = activated(tolvex_binary, tmp_path, descriptors, listen_fds=listen_fds, listen_pid=listen_pid)
    stopped.append(t)
    assert t.wait() == 1
    assert len(t.messages) == 1 and re.match(r"^Socket activation: " + message, t.messages[0]), t.messages
    for d in descriptors:
        d.close()
