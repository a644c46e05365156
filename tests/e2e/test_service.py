"""tolvex under a service manager: the readiness notice on NOTIFY_SOCKET once every
listener is bound, and listening sockets handed over by socket activation."""

import os
import re
import signal
import socket
import struct
import time

import pytest

from conftest import (LOOPBACK, DEFAULT_TIMEOUT, TestCA, Tolvex, epoll_watch_lists, free_port, loops_holding,
                      make_cache_entry, some_cpus, tcp_sockets, tls_connect, wait_until)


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

def activated(tolvex_binary, tmp_path, descriptors, args=(), listen_pid="self", listen_fds=None, env=None,
              cpus=None):
    """Starts tolvex with descriptors as 3, 4, ... and LISTEN_FDS/LISTEN_PID set.

    listen_pid "self" is tolvex's own pid (the shell that execs it exports its $$, and
    so does taskset, which pins it to cpus if given).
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
    if cpus:
        script = f'exec taskset -c {",".join(str(c) for c in sorted(cpus))} "$0" "$@"'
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
    expected = [f"Listening on {address_text(s)}..." for s in handed]  # no ":443"
    t.wait_for_line("^" + re.escape(expected[-1]) + "$")  # the log pipe may lag the notice
    assert t.messages == expected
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


def test_a_handed_socket_spreads_its_connections_over_the_loops(tolvex_binary, tmp_path, stopped):
    """A socket handed over is one descriptor: every event loop listens on a copy of it and
    accepts its own connections, so that none crosses threads; the loops take turns."""
    cpus = some_cpus(3)
    if len(cpus) < 2:
        pytest.skip("one CPU here: one event loop")
    handed = listening_socket()
    port = handed.getsockname()[1]
    t = activated(tolvex_binary, tmp_path, [handed], cpus=cpus)
    stopped.append(t)
    t.wait_for_line(r"^Listening on ")
    handed_inode = os.fstat(handed.fileno()).st_ino
    wait_until(lambda: sum(handed_inode in watched for watched in epoll_watch_lists(t.pid).values()) == len(cpus),
               what="every event loop listening on the handed socket")
    clients = []
    try:
        # One at a time, each accepted before the next comes: the turn of a loop is over
        # once it has accepted.
        for _ in range(3 * len(cpus)):
            clients.append(socket.create_connection((LOOPBACK, port), timeout=5))
            listening, loops = loops_holding(t.pid, port, clients)
        assert len(loops) == len(cpus)
        assert all(held & listening for held in loops)
        # In turn: each loop has its third of the connections.
        assert sorted(len(held - listening) for held in loops) == [3] * len(cpus)
    finally:
        for c in clients:
            c.close()
        handed.close()


def test_sockets_meant_for_another_process_are_left_alone(tolvex_binary, tmp_path, stopped):
    handed = listening_socket()
    port = free_port()
    t = activated(tolvex_binary, tmp_path, [handed], args=["--bind", f"{LOOPBACK}:{port}"], listen_pid="1")
    stopped.append(t)
    t.wait_listening(port)
    t.wait_for_line(r"^Listening on ")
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


# ---------------------------------------------------------------------------------------
# Stopping: SIGTERM drains, a second SIGTERM cuts, SIGINT stays an immediate status 2

@pytest.fixture
def relaying(served, tmp_path, upstream):
    """served(...) with a.test routed to an echoing upstream: (Tolvex, port, connect,
    upstream); connect() opens a relayed TLS connection that has made a round trip."""
    entry = make_cache_entry(tmp_path / "cache", "a.test", ca=TestCA())
    up = upstream()
    opened = []

    def start(*options, env=None):
        t, port = served(f"a.test={up.address}", *options, env=env)

        def connect():
            tls = tls_connect(port, "a.test", trust_pem=entry.trust_pem)
            opened.append(tls)
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
            return tls

        return t, port, connect, up

    yield start
    for tls in opened:
        tls.close()


def stop_lines(t):
    return [m for m in t.messages if m.startswith(("Stopping", "Stopped"))]


def test_sigterm_without_connections_ends_at_once_with_status_0(run_tolvex, tmp_path, notify_socket):
    value, manager = notify_socket(False)
    # Readiness, not a probe connection, tells that it listens: no connection is open.
    t = run_tolvex("--bind", f"{LOOPBACK}:{free_port()}", "--cache-dir", tmp_path / "cache",
                   env={"NOTIFY_SOCKET": value})
    assert manager.recv(4096) == b"READY=1"
    t.signal(signal.SIGTERM)
    assert t.wait(5) == 0
    assert manager.recv(4096) == b"STOPPING=1"
    assert stop_lines(t) == ["Stopping: listeners closed, 0 connections open, draining for up to 30s",
                             "Stopped: 0 connections cut"]


def test_sigterm_closes_the_listeners_and_lets_relays_finish(relaying):
    t, port, connect, up = relaying()
    first, second = connect(), connect()
    t.signal(signal.SIGTERM)
    t.wait_for_line(r"^Stopping: listeners closed, 2 connections open, draining for up to 30s$")
    # Every event loop's listening socket of the address, not just one of them.
    wait_until(lambda: not any(state == "0A" for state, _ in tcp_sockets(port).values()),
               what="no listening socket left on the port")
    with pytest.raises(OSError):
        socket.create_connection((LOOPBACK, port), 1).close()
    for tls in (first, second):  # still relayed both ways
        tls.sendall(b"more")
        assert tls.recv(4) == b"more"
    def finish(i, tls):  # the upstream ends, then the client
        up.wait_for_connection(i).close()
        assert tls.recv(100) == b""
        tls.close()

    finish(0, first)
    time.sleep(0.3)
    assert t.running()
    finish(1, second)
    assert t.wait(5) == 0
    assert stop_lines(t)[-1] == "Stopped: 0 connections cut"


def test_the_drain_time_ends_with_close_notify_to_what_is_left(relaying):
    t, port, connect, up = relaying("--drain-timeout", "1s")
    tls = connect()
    started = time.monotonic()
    t.signal(signal.SIGTERM)
    tls.settimeout(10)
    assert tls.recv(100) == b""  # close_notify: a strict context raises on a bare TCP end
    assert 0.8 < time.monotonic() - started < 5
    assert t.wait(5) == 0
    assert stop_lines(t) == ["Stopping: listeners closed, 1 connection open, draining for up to 1s",
                             "Stopped: 1 connection cut"]


def test_a_second_sigterm_cuts_at_once(relaying):
    t, port, connect, up = relaying()
    tls = connect()
    t.signal(signal.SIGTERM)
    t.wait_for_line(r"^Stopping")
    started = time.monotonic()
    t.signal(signal.SIGTERM)
    assert t.wait(5) == 0
    assert time.monotonic() - started < 3
    tls.settimeout(5)
    assert tls.recv(100) == b""
    assert stop_lines(t)[-1] == "Stopped: 1 connection cut"


def test_sigint_during_a_drain_ends_at_once_with_status_2(relaying):
    t, port, connect, up = relaying()
    connect()
    t.signal(signal.SIGTERM)
    t.wait_for_line(r"^Stopping")
    t.interrupt()
    assert t.wait(5) == 2
    assert not any(m.startswith("Stopped") for m in t.messages)


# ---------------------------------------------------------------------------------------
# The PROXY protocol header, read by an upstream that parses HAProxy's format itself

def parse_proxy_header(data):
    """(family, source, destination, source port, destination port, rest) of data."""
    if data.startswith(b"PROXY "):
        line, rest = data.split(b"\r\n", 1)
        _, family, src, dst, sport, dport = line.decode().split(" ")
        return family, src, dst, int(sport), int(dport), rest
    assert data[:12] == b"\r\n\r\n\x00\r\nQUIT\n", data[:16]
    assert data[12] == 0x21, "version 2, PROXY command"
    family = {0x11: "TCP4", 0x21: "TCP6"}[data[13]]
    length = struct.unpack("!H", data[14:16])[0]
    body, rest = data[16:16 + length], data[16 + length:]
    size, kind = (4, socket.AF_INET) if family == "TCP4" else (16, socket.AF_INET6)
    src, dst = socket.inet_ntop(kind, body[:size]), socket.inet_ntop(kind, body[size:2 * size])
    sport, dport = struct.unpack("!HH", body[2 * size:2 * size + 4])
    return family, src, dst, sport, dport, rest


@pytest.mark.parametrize("version", [None, "v1", "v2"])
def test_proxy_header_tells_the_upstream_the_client_address(served, tmp_path, upstream, version):
    entry = make_cache_entry(tmp_path / "cache", "a.test", ca=TestCA())
    up = upstream(echo=False)
    t, port = served(f"a.test={up.address}", *(["--proxy-protocol", version] if version else []))
    with tls_connect(port, "a.test", trust_pem=entry.trust_pem) as tls:
        tls.sendall(b"ping")
        conn = up.wait_for_connection(0)
        if version is None:
            assert conn.wait_for_bytes(4) == b"ping"
            return
        data = conn.wait_for_bytes(16 + 4)
        wait_until(lambda: conn.data.endswith(b"ping"), what="the relayed bytes after the header")
        family, src, dst, sport, dport, rest = parse_proxy_header(conn.data)
        assert (family, src, dst) == ("TCP4", LOOPBACK, LOOPBACK)
        assert sport == tls.getsockname()[1] and dport == port
        assert rest == b"ping"
