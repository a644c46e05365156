"""Shared fixtures of the end-to-end suite: the built binary as a user runs it.

Everything here stays on loopback. Every process a test starts is stopped by that test,
by its pid, and every wait is bounded.

  tolvex_binary          path of the binary (TOLVEX_BINARY), the suite skips without it
  free_port()            a free TCP port on loopback
  Tolvex / run_tolvex    start the binary, watch its log, stop it, read its exit status
  make_cache_entry()     a cache directory entry for a name (EC P-256 or RSA key)
  TestCA                 a throw-away root that issues leaves for such entries
  Upstream / upstream    a plain TCP upstream that records what it got and when it closed
  tls_connect()          a TLS client with SNI set, verifying against a root or not at all
  read_until_close()     read a TLS stream to its end and tell how it ended
"""

import datetime
import fcntl
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

LOOPBACK = "127.0.0.1"
DEFAULT_TIMEOUT = 10.0

# "YYYY/MM/DD HH:MM:SS message"
LOG_LINE = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$", re.S)
# The certificate events (certificates obtained, loaded, renewed, failed; validations answered).
CERTIFICATE_EVENT = re.compile(r"^(certificate for |renewal of the certificate for |tls-alpn-01 validation |"
                               r"tls-sni validation )")


def source_dir():
    return os.environ.get("TOLVEX_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", ".."))


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a minute (waits out a timer of the binary)")


def pytest_xdist_auto_num_workers(config):
    """How many workers -n auto starts: most of a test's time is spent waiting (on the
    binary, an authority, a timer), so at least 4 even on 2 CPUs; and half the CPUs this
    process may use on larger machines, as ctest runs several groups of the suite at once.
    PYTEST_XDIST_AUTO_NUM_WORKERS still sets the number."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None
    return max(4, len(os.sched_getaffinity(0)) // 2)


@pytest.fixture(scope="session")
def tolvex_binary():
    path = os.environ.get("TOLVEX_BINARY")
    if not path:
        pytest.skip("TOLVEX_BINARY is not set: point it at the built tolvex binary")
    if not os.access(path, os.X_OK):
        pytest.skip(f"TOLVEX_BINARY={path} is not an executable file")
    return path


# The ports free_port hands out lie below the kernel's ephemeral range, from which the
# kernel takes the local port of every outgoing connection and of every bind to port 0:
# a port that a test was handed and has not yet bound (authorities and etcd members bind
# theirs a while later) cannot be taken there by a connection of another test. Every
# process of the suite (each pytest-xdist worker, each pytest run on the machine) holds a
# slot of _SLOT_SIZE of those ports of its own, by an exclusive lock on the slot's file.
_PORT_SLOTS_DIR = os.path.join(tempfile.gettempdir(), "tolvex-e2e-port-slots")
_FIRST_PORT = 10000
_SLOT_SIZE = 128
_slot = None  # [first port, ports handed out] of this process; False: no slot was free


def _ephemeral_ports_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _port_slot():
    global _slot
    if _slot is None:
        _slot = False
        try:
            os.makedirs(_PORT_SLOTS_DIR, exist_ok=True)
            os.chmod(_PORT_SLOTS_DIR, 0o1777)  # shared by the users of the machine, as /tmp is
        except OSError:
            pass
        for n in range((_ephemeral_ports_start() - _FIRST_PORT) // _SLOT_SIZE):
            try:
                # Held, never closed, for the life of the process; not inherited by its children.
                fd = os.open(os.path.join(_PORT_SLOTS_DIR, str(n)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC,
                             0o644)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            _slot = [_FIRST_PORT + n * _SLOT_SIZE, 0]
            break
    return _slot


def free_port(host=LOOPBACK):
    """A TCP port on host that nothing listens on, from this process's slot (see above) in
    turn; the kernel's choice if every slot is held by other processes."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    slot = _port_slot()
    for _ in range(_SLOT_SIZE if slot else 0):
        port = slot[0] + slot[1] % _SLOT_SIZE
        slot[1] += 1
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))  # fails while anything holds it, a connection in TIME_WAIT too
            except OSError:
                continue
            return port
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, interval=0.01, what="condition"):
    """Polls predicate until it is true; fails the test after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def some_cpus(n):
    """Up to n of the CPUs this process may run on (run_tolvex's cpus)."""
    return set(sorted(os.sched_getaffinity(0))[:n])


def tcp_sockets(port):
    """This host's TCP sockets whose local port is port: {inode: (state, remote port)},
    the state as /proc/net/tcp writes it ("0A" listening, "01" established)."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], int(fields[9])
            if inode and int(local.rsplit(":", 1)[1], 16) == port:
                found[inode] = (state, int(remote.rsplit(":", 1)[1], 16))
    return found


def epoll_watch_lists(pid):
    """Each epoll descriptor of the process with the inodes of the sockets it watches."""
    socket_inode, epolls = {}, []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            socket_inode[int(fd)] = int(target[len("socket:["):-1])
        elif target == "anon_inode:[eventpoll]":
            epolls.append(int(fd))
    watched = {}
    for e in epolls:
        with open(f"/proc/{pid}/fdinfo/{e}") as f:
            targets = [int(line.split()[1]) for line in f if line.startswith("tfd:")]
        watched[e] = {socket_inode[fd] for fd in targets if fd in socket_inode}
    return watched


def loops_holding(pid, port, clients):
    """Where the process holds port's sockets once it has accepted every one of clients
    (connected sockets): (inodes of its listening sockets on port, and for each event
    loop, its epoll set, that watches any of them: the inodes of those it watches)."""

    def look():
        ours = {c.getsockname()[1] for c in clients}
        table = tcp_sockets(port)
        listening = {inode for inode, (state, _) in table.items() if state == "0A"}
        accepted = {inode for inode, (_, remote) in table.items() if remote in ours}
        held = [inodes & (listening | accepted) for inodes in epoll_watch_lists(pid).values()]
        return listening, accepted, [h for h in held if h]

    def all_accepted():
        _, accepted, loops = look()
        return len(accepted) == len(clients) and accepted <= set().union(*loops)

    wait_until(all_accepted, what="every client accepted and watched by an event loop")
    listening, _, loops = look()
    return listening, loops


def fd_count(pid):
    """How many descriptors the process holds."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    """The process's resident memory in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def safe_environment(extra=None):
    """The environment the binary runs in unless a test says otherwise.

    Any request the binary might make to a certificate authority goes to a proxy on a
    loopback port that nothing listens on, so nothing can leave the machine. Tests with a
    development CA pass their own HTTPS_PROXY in extra.
    """
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    dead_proxy = f"http://{LOOPBACK}:{free_port()}"
    env.update({"HTTPS_PROXY": dead_proxy, "https_proxy": dead_proxy,
                "HTTP_PROXY": dead_proxy, "ALL_PROXY": dead_proxy})
    env.update(extra or {})
    return env


class Tolvex:
    """One run of the binary: its stderr lines, its stdout bytes and its exit status."""

    def __init__(self, binary, args, env=None, cwd=None, **popen_options):
        self.args = [str(a) for a in args]
        self._lock = threading.Condition()
        self._lines = []
        self._stdout = bytearray()
        self._stderr_done = False
        self.proc = subprocess.Popen(
            [binary] + self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=safe_environment(env), cwd=cwd, **popen_options)
        self.pid = self.proc.pid
        self._readers = [threading.Thread(target=self._read_stderr, daemon=True),
                         threading.Thread(target=self._read_stdout, daemon=True)]
        for t in self._readers:
            t.start()

    def _read_stderr(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace"))
                self._lock.notify_all()
        with self._lock:
            self._stderr_done = True
            self._lock.notify_all()

    def _read_stdout(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            with self._lock:
                self._stdout += chunk

    @property
    def lines(self):
        """Raw stderr lines as written, line feed included."""
        with self._lock:
            return list(self._lines)

    @property
    def messages(self):
        """The messages of the stderr lines, without time prefix and line feed."""
        out = []
        for line in self.lines:
            m = LOG_LINE.match(line.rstrip("\n"))
            out.append(m.group(2) if m else line.rstrip("\n"))
        return out

    @property
    def connection_messages(self):
        """The messages without the certificate events: what listeners and connections logged."""
        return [m for m in self.messages if not CERTIFICATE_EVENT.match(m)]

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._stdout)

    def wait_for_line(self, pattern, timeout=DEFAULT_TIMEOUT, count=1):
        """Waits until count messages match pattern (a regex searched in each message).

        Returns the matching messages. Fails early when the process ends without them.
        """
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._lock:
            while True:
                found = [m for m in self._messages_locked() if rx.search(m)]
                if len(found) >= count:
                    return found
                remaining = end - time.monotonic()
                if self._stderr_done or remaining <= 0:
                    raise AssertionError(
                        f"no {count} log line(s) matching {pattern!r} "
                        f"(exit status {self.proc.poll()}); log so far:\n" + "".join(self._lines))
                self._lock.wait(min(remaining, 0.5))

    def _messages_locked(self):
        out = []
        for line in self._lines:
            m = LOG_LINE.match(line.rstrip("\n"))
            out.append(m.group(2) if m else line.rstrip("\n"))
        return out

    def wait_listening(self, port, host=LOOPBACK, timeout=DEFAULT_TIMEOUT):
        """Waits until a TCP connect to host:port succeeds (the probe is closed at once) and
        the "Listening on" line of that port has been read: the process writes it before the
        socket listens, but the reader thread may not have taken it from the pipe yet."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        def accepting():
            if self.proc.poll() is not None:
                raise AssertionError(f"tolvex ended with status {self.proc.returncode}; log:\n"
                                     + "".join(self.lines))
            try:
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    s.settimeout(1.0)
                    s.connect((host, port))
                return True
            except OSError:
                return False

        wait_until(accepting, timeout, 0.02, f"tolvex to listen on {host}:{port}")
        self.wait_for_line(rf"^Listening on .*:{port}\.\.\.$", timeout)
        return self

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end by itself; its exit status (negative: a signal)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"tolvex still running after {timeout}s; log:\n" + "".join(self.lines))
        self._join_readers()
        return status

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def interrupt(self):
        self.signal(signal.SIGINT)

    def stop(self, grace=5.0):
        """Ends the process by its pid: SIGTERM (a drain), a second SIGTERM after half a
        second when connections are still open (they are cut), then SIGKILL after grace
        seconds."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            for sig, wait in ((signal.SIGTERM, 0.5), (signal.SIGKILL, grace)):
                try:
                    self.proc.wait(wait)
                    break
                except subprocess.TimeoutExpired:
                    os.kill(self.pid, sig)
            else:
                self.proc.wait(grace)
        self._join_readers()
        return self.proc.returncode

    def _join_readers(self):
        for t in self._readers:
            t.join(5.0)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


@pytest.fixture
def run_tolvex(tolvex_binary, tmp_path):
    """Starts the binary: run_tolvex(*args, env=None, cwd=None, cpus=None) -> Tolvex.

    cpus, a set of CPU numbers (see some_cpus), pins the process to them: it runs one
    event loop per CPU.

    cwd defaults to a fresh directory of the test, so the default cache directory "."
    never lands in the source tree. Every process is stopped when the test ends.
    """
    started = []

    def start(*args, env=None, cwd=None, cpus=None):
        binary = tolvex_binary
        if cpus:  # pinned by taskset, which becomes the binary (same pid): one event loop per CPU
            binary, args = "taskset", ("-c", ",".join(str(c) for c in sorted(cpus)), tolvex_binary, *args)
        t = Tolvex(binary, args, env=env, cwd=str(cwd or tmp_path))
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


@pytest.fixture
def served(run_tolvex, tmp_path):
    """Starts the binary on a free loopback port and waits until it accepts.

    served(*args, cache_dir=None, env=None, cpus=None) -> (Tolvex, port); args are the
    host arguments and any further options.
    """

    def start(*args, cache_dir=None, env=None, cpus=None):
        port = free_port()
        cache = cache_dir or (tmp_path / "cache")
        t = run_tolvex("--bind", f"{LOOPBACK}:{port}", "--cache-dir", cache, *args, env=env, cpus=cpus)
        t.wait_listening(port)
        return t, port

    return start


# ---------------------------------------------------------------------------------------
# Keys, certificates and cache entries

def new_key(key_type="ec"):
    if key_type == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if key_type == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    raise ValueError(f"unknown key type {key_type!r}")


def key_pem(key):
    """The key as the cache stores it: SEC 1 "EC PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"."""
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


class TestCA:
    """A root certificate that issues leaves; clients trust it through root_pem."""
    __test__ = False  # not a test class

    def __init__(self, common_name="tolvex test root"):
        self.key = new_key("ec")
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        self.cert = (x509.CertificateBuilder()
                     .subject_name(subject).issuer_name(subject)
                     .public_key(self.key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(_now() - datetime.timedelta(days=1))
                     .not_valid_after(_now() + datetime.timedelta(days=3650))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .sign(self.key, hashes.SHA256()))
        self.root_pem = cert_pem(self.cert)

    def issue(self, name, key, not_before=None, not_after=None):
        return _leaf(name, key, self.key, self.cert.subject, not_before, not_after)


def _leaf(name, key, signer, issuer_name, not_before=None, not_after=None):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name or "empty")])
    builder = (x509.CertificateBuilder()
               .subject_name(subject).issuer_name(issuer_name or subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before or _now() - datetime.timedelta(hours=1))
               .not_valid_after(not_after or _now() + datetime.timedelta(days=90)))
    if name:
        builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
    return builder.sign(signer, hashes.SHA256())


class CacheEntry:
    """What make_cache_entry wrote: the file, its PEM parts and what a client trusts."""

    def __init__(self, path, key, chain, trust_pem):
        self.path = path
        self.key = key
        self.chain = chain                      # x509.Certificate, leaf first
        self.key_pem = key_pem(key)
        self.chain_pem = b"".join(cert_pem(c) for c in chain)
        self.trust_pem = trust_pem              # root for CA-issued, the leaf if self-signed

    @property
    def leaf(self):
        return self.chain[0]


def make_cache_entry(cache_dir, name, key_type="ec", ca=None, not_before=None, not_after=None,
                     entry_name=None):
    """Writes a valid cache entry for name into cache_dir (created 0700 if missing).

    The leaf has name as its DNS subject alternative name; it is self-signed, or issued by
    ca (a TestCA) with the root left out of the chain. File name: entry_name or name,
    mode 0600; content: the key block, then the certificate blocks, nothing after them.
    """
    os.makedirs(cache_dir, mode=0o700, exist_ok=True)
    key = new_key(key_type)
    if ca is None:
        leaf = _leaf(name, key, key, None, not_before, not_after)
        trust = cert_pem(leaf)
    else:
        leaf = ca.issue(name, key, not_before, not_after)
        trust = ca.root_pem
    entry = CacheEntry(os.path.join(str(cache_dir), entry_name or name), key, [leaf], trust)
    fd = os.open(entry.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(entry.key_pem + entry.chain_pem)
    os.chmod(entry.path, 0o600)
    return entry


# ---------------------------------------------------------------------------------------
# A plain TCP upstream

class UpstreamConnection:
    """One connection the upstream accepted; all it received, and when its peer ended."""

    def __init__(self, sock):
        self.sock = sock
        self.accepted_at = time.monotonic()
        self.ended_at = None        # monotonic time the connection's end was seen
        self.end = None             # "eof" or "reset" from the peer, "local" if closed here
        self._data = bytearray()
        self._cv = threading.Condition()

    @property
    def data(self):
        with self._cv:
            return bytes(self._data)

    def _received(self, chunk):
        with self._cv:
            self._data += chunk
            self._cv.notify_all()

    def _ended(self, how):
        with self._cv:
            if self.end is None:
                self.end, self.ended_at = how, time.monotonic()
            self._cv.notify_all()

    def wait_for_bytes(self, n, timeout=DEFAULT_TIMEOUT):
        """Waits until at least n bytes have arrived; returns all received so far."""
        with self._cv:
            if not self._cv.wait_for(lambda: len(self._data) >= n or self.end, timeout):
                raise AssertionError(f"upstream got {len(self._data)} of {n} bytes in {timeout}s")
            if len(self._data) < n:
                raise AssertionError(f"upstream connection ended ({self.end}) after {len(self._data)} of {n} bytes")
            return bytes(self._data)

    def wait_for_end(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the peer (tolvex) ended or reset the connection; returns how."""
        with self._cv:
            if not self._cv.wait_for(lambda: self.end is not None, timeout):
                raise AssertionError(f"upstream connection still open after {timeout}s")
            return self.end

    def is_open(self):
        with self._cv:
            return self.end is None

    def send(self, data):
        self.sock.sendall(data)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def reset(self):
        """Closes with an RST instead of a FIN. The reader thread's recv is woken first
        (a read shutdown sends nothing), as the reset only goes out once no thread is
        inside a call on the socket; a handler must not be sending meanwhile."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._ended("local")
        try:
            self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        self.sock.close()

    def close(self):
        """Closes this side (a FIN); the end is then recorded as "local"."""
        self._ended("local")
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Upstream:
    """A TCP server on loopback. Each connection gets a reader thread that records every
    byte (and echoes it back when echo is set) and, if given, handler(conn) in a thread
    of its own to script what the upstream sends and when it closes."""

    def __init__(self, handler=None, echo=True, host=LOOPBACK, port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        if port:  # the port of an upstream that was closed: its connections may linger in TIME_WAIT
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.handler = handler
        self.echo = echo
        self.connections = []
        self._cv = threading.Condition()
        self._closed = False
        self._threads = [threading.Thread(target=self._accept_loop, daemon=True)]
        self._threads[0].start()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = UpstreamConnection(sock)
            with self._cv:
                if self._closed:
                    sock.close()
                    return
                self.connections.append(conn)
                self._cv.notify_all()
            threads = [threading.Thread(target=self._read_loop, args=(conn,), daemon=True)]
            if self.handler:
                threads.append(threading.Thread(target=self._run_handler, args=(conn,), daemon=True))
            for t in threads:
                t.start()
            self._threads += threads

    def _read_loop(self, conn):
        while True:
            try:
                chunk = conn.sock.recv(65536)
            except OSError:
                conn._ended("reset")
                return
            if not chunk:
                conn._ended("eof")
                return
            conn._received(chunk)
            if self.echo:
                try:
                    conn.sock.sendall(chunk)
                except OSError:
                    pass

    def _run_handler(self, conn):
        try:
            self.handler(conn)
        except (OSError, AssertionError):
            pass

    def wait_for_connection(self, index=0, timeout=DEFAULT_TIMEOUT):
        """The index-th accepted connection, waiting for it if need be."""
        with self._cv:
            if not self._cv.wait_for(lambda: len(self.connections) > index, timeout):
                raise AssertionError(f"upstream accepted {len(self.connections)} connection(s), "
                                     f"wanted {index + 1}, in {timeout}s")
            return self.connections[index]

    def close(self):
        with self._cv:
            self._closed = True
            conns = list(self.connections)
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)  # wakes a reader blocked in recv
            except OSError:
                pass
            c.sock.close()
        for t in self._threads:
            t.join(2.0)


@pytest.fixture
def upstream():
    """upstream(handler=None, echo=True, port=0) -> Upstream; all closed when the test ends."""
    made = []

    def make(handler=None, echo=True, host=LOOPBACK, port=0):
        u = Upstream(handler, echo, host, port)
        made.append(u)
        return u

    yield make
    for u in made:
        u.close()


def refused_address():
    """An upstream address text on loopback that refuses connections."""
    return f"{LOOPBACK}:{free_port()}"


# ---------------------------------------------------------------------------------------
# TLS clients

def strict_eof(ctx):
    """Clears OP_IGNORE_UNEXPECTED_EOF, which Python's contexts set on this OpenSSL: with it
    a TCP end without close_notify would read as a clean end, and no test could tell the two."""
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    return ctx


def client_context(trust_pem=None, verify_name=True):
    """A client context for TLS 1.0 to 1.2 as tolvex speaks them; verification against
    trust_pem when given, else none. A TCP end without close_notify is an error."""
    ctx = strict_eof(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if trust_pem:
        ctx.load_verify_locations(cadata=trust_pem.decode() if isinstance(trust_pem, bytes) else trust_pem)
        ctx.check_hostname = verify_name
        ctx.verify_mode = ssl.CERT_REQUIRED
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_connect(port, server_name, host=LOOPBACK, trust_pem=None, context=None, timeout=DEFAULT_TIMEOUT):
    """Connects, sends server_name in SNI (None: no SNI) and completes the handshake.

    Ragged EOFs are not suppressed and contexts are strict (strict_eof), so a TCP end
    without close_notify raises ssl.SSLEOFError while a close_notify reads as b"".
    """
    ctx = context or client_context(trust_pem)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    raw = socket.socket(family, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    try:
        raw.connect((host, port))
        return ctx.wrap_socket(raw, server_hostname=server_name, suppress_ragged_eofs=False)
    except BaseException:
        raw.close()
        raise


def tcp_timers(port):
    """The kernel's timer kind of each established loopback TCP socket whose local port
    is port, from /proc/net/tcp: 0 none, 1 retransmit, 2 keep-alive, 4 zero window."""
    timers = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] == "01":  # ESTABLISHED
                timers.append(int(fields[5].split(":")[0], 16))
    return timers


def read_until_close(tls, timeout=DEFAULT_TIMEOUT, limit=None):
    """Reads until the stream ends; returns (data, how): how is "close_notify" when the
    server sent the alert, "eof" for a TCP end without it, "reset" for a reset.
    Stops early with how=None once limit bytes have been read."""
    data = bytearray()
    end = time.monotonic() + timeout
    tls.settimeout(timeout)
    while True:
        if limit is not None and len(data) >= limit:
            return bytes(data), None
        if time.monotonic() >= end:
            raise AssertionError(f"stream still open after {timeout}s ({len(data)} bytes read)")
        try:
            chunk = tls.recv(65536)
        except ssl.SSLEOFError:
            return bytes(data), "eof"
        except ssl.SSLError as e:
            # This Python reports OpenSSL's "unexpected eof while reading" as a plain SSLError.
            if e.reason == "UNEXPECTED_EOF_WHILE_READING":
                return bytes(data), "eof"
            raise
        except ssl.SSLZeroReturnError:
            return bytes(data), "close_notify"
        except (ConnectionResetError, BrokenPipeError):
            return bytes(data), "reset"
        if not chunk:
            return bytes(data), "close_notify"
        data += chunk

