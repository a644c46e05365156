"""The command line as a user meets it: the usage text, rejected arguments, exit status."""

import pytest

from conftest import LOOPBACK, free_port

USAGE = (
    "\n"
    "Usage:\n"
    "  tolvex [OPTIONS]...\n"
    "\n"
    "Options:\n"
    "  --bind [HOST]:PORT   Change bind address (default: \":443\")\n"
    "                        Specify multiple times to add additional bind addresses.\n"
    "  --cache-dir PATH     Directory for certificate cache (default: .)\n"
    "                        The directory will be created if it doesn't exist.\n"
    "  DNSNAME=UPSTREAM     Listen on DNSNAME, forward connections to tcp:UPSTREAM\n"
    "  --help               Display this message\n"
    "\n"
).encode()


@pytest.mark.parametrize("args", [
    ["--help"],
    ["--bind", "127.0.0.1:1", "a=b", "--help"],
    ["--help", "not-an-argument"],
], ids=["alone", "after-options", "before-a-rejected-argument"])
def test_help_prints_the_usage_text_and_exits_0(run_tolvex, tmp_path, args):
    t = run_tolvex(*args)
    assert t.wait() == 0
    assert t.stdout == USAGE
    assert len(t.stdout) == 448
    assert t.lines == []
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args,named", [
    (["a=b=c"], "a=b=c"),
    ([""], ""),
    (["example.com"], "example.com"),
    (["-h"], "-h"),
    (["--HELP"], "--HELP"),
    (["x=1", "--bind"], "--bind"),
    (["--cache-dir"], "--cache-dir"),
    (["bad", "--help"], "bad"),
    (["first", "second"], "first"),
])
def test_a_rejected_argument_is_named_and_exits_1(run_tolvex, tmp_path, args, named):
    t = run_tolvex(*args)
    assert t.wait() == 1
    assert t.stdout == b""
    assert t.lines == [f"Unknown argument '{named}' (try --help)\n"]
    assert list(tmp_path.iterdir()) == []


def test_the_value_of_bind_is_taken_even_when_it_looks_like_an_option(run_tolvex):
    # --bind --help: "--help" is a listen address, which then fails to listen.
    t = run_tolvex("--bind", "--help")
    assert t.wait() == 1
    assert t.stdout == b""
    assert t.messages[0] == "Listening on --help..."
    assert t.messages[1].startswith("Listen('--help'): ")
    assert len(t.messages) == 2


def test_bind_joined_with_equals_is_a_host_entry(run_tolvex):
    # --bind=... is a host argument, so the listen address given after it is the only one.
    port = free_port()
    t = run_tolvex(f"--bind=127.0.0.1:{free_port()}", "--bind", f"{LOOPBACK}:{port}")
    t.wait_listening(port)
    assert t.messages == [f"Listening on {LOOPBACK}:{port}..."]
