"""The binary under the system call filter of its systemd unit (packaging/tolvex.service.in).

systemd cannot run in the test machines' containers, so the filter is built here the way
systemd builds it: the unit's SystemCallFilter= lines expanded with the groups of this
machine's systemd (systemd-analyze syscall-filter), the allowed set first and the "~"
lines taken out of it. It is loaded with libseccomp just before the binary is executed,
with one difference that makes it stricter than the unit: a call outside it kills the
process (the unit answers EPERM). The run covers the unit's whole life: start, readiness
notice, an issuance through the development CA (HTTPS, threads, cache writes), a relayed
connection and the SIGTERM stop.
"""

import os
import re
import signal
import socket
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, Tolvex, source_dir
from devca_fixture import Stack

seccomp = pytest.importorskip("seccomp")


def systemd_groups():
    """{"@group": [member, ...]} from systemd-analyze; members are calls or "@groups"."""
    try:
        text = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                              timeout=30, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("systemd-analyze syscall-filter is not available")
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(item, groups):
    if not item.startswith("@"):
        return {item}
    out = set()
    for member in groups[item]:
        out |= expand(member, groups)
    return out


def unit_filter():
    """The calls the unit allows."""
    with open(os.path.join(source_dir(), "packaging", "tolvex.service.in")) as f:
        lines = [m.group(1) for m in re.finditer(r"^SystemCallFilter=(.*)$", f.read(), re.M)]
    assert lines and not lines[0].startswith("~"), "the unit's first filter line is an allow list"
    groups = systemd_groups()
    allowed = set()
    for line in lines:
        deny = line.startswith("~")
        names = set()
        for item in line.lstrip("~").split():
            names |= expand(item, groups)
        allowed = allowed - names if deny else allowed | names
    return allowed


@pytest.fixture
def filtered_run_tolvex(tolvex_binary, tmp_path):
    """run_tolvex(*args, env=None) with the binary started under the unit's filter."""
    rules = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    for name in sorted(unit_filter()):
        try:
            rules.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError, OSError):
            pass  # a call this architecture or libseccomp does not know
    started = []

    def start(*args, env=None, cwd=None):
        t = Tolvex(tolvex_binary, args, env=env, cwd=str(cwd or tmp_path), preexec_fn=rules.load)
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


def test_a_whole_service_life_under_the_units_system_call_filter(filtered_run_tolvex, upstream, tmp_path):
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(str(tmp_path / "notify"))
    manager.settimeout(DEFAULT_TIMEOUT)

    def run(*args, env=None):
        return filtered_run_tolvex(*args, env={**(env or {}), "NOTIFY_SOCKET": str(tmp_path / "notify")})

    # The upstream keeps its side open, so the stop drains for a second and then cuts.
    stack = Stack(run, upstream, str(tmp_path / "stack"), ["a.test"], args=["--drain-timeout", "1s"])
    try:
        stack.start(None)
        assert manager.recv(4096) == b"READY=1"
        stack.roundtrip("a.test")  # issued on the spot, then relayed
        stack.tolvex.signal(signal.SIGTERM)
        assert stack.tolvex.wait(10) == 0, stack.tolvex.lines
        assert manager.recv(4096) == b"STOPPING=1"
        assert re.match(r"^Stopped: \d+ connections? cut$", stack.tolvex.messages[-1])
    finally:
        stack.stop()
        manager.close()
