"""The command line as a user meets it: the usage text, rejected arguments, exit status."""

import datetime
import json
import re

import pytest

from conftest import LOOPBACK, free_port

# The usage text keeps the original lines of the first options; the options added since
# stand between them (their exact layout is pinned by the unit suite).
USAGE_HEAD = (
    "\n"
    "Usage:\n"
    "  tolvex [OPTIONS]...\n"
    "\n"
    "Options:\n"
    "  --bind [HOST]:PORT   Change bind address (default: \":443\")\n"
    "                        Specify multiple times to add additional bind addresses.\n"
    "  --cache-dir PATH     Directory for certificate cache (default: .)\n"
    "                        The directory will be created if it doesn't exist.\n"
).encode()
USAGE_LINES = [
    b"  DNSNAME=UPSTREAM     Listen on DNSNAME, forward connections to tcp:UPSTREAM\n",
    b"  --help               Display this message\n",
]
OPTIONS = ["--acme-directory", "--acme-email", "--acme-eab", "--acme-profile", "--half-close-timeout",
           "--idle-timeout", "--drain-timeout", "--proxy-protocol", "--tls-min", "--tls-max", "--metrics",
           "--etcd", "--etcd-prefix", "--etcd-ca", "--etcd-cert", "--etcd-key", "--etcd-auth", "--store-key",
           "--version"]


@pytest.mark.parametrize("args", [
    ["--help"],
    ["--bind", "127.0.0.1:1", "a=b", "--help"],
    ["--help", "not-an-argument"],
], ids=["alone", "after-options", "before-a-rejected-argument"])
def test_help_prints_the_usage_text_and_exits_0(run_tolvex, tmp_path, args):
    t = run_tolvex(*args)
    assert t.wait() == 0
    assert t.stdout.startswith(USAGE_HEAD)
    assert t.stdout.endswith(b"\n\n") and not t.stdout.endswith(b"\n\n\n")
    for line in USAGE_LINES:
        assert line in t.stdout
    for option in OPTIONS:
        assert b"\n  " + option.encode() in t.stdout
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


def test_version_prints_the_versions_and_exits_0(run_tolvex):
    t = run_tolvex("--version")
    assert t.wait() == 0
    lines = t.stdout.decode().splitlines()
    assert re.fullmatch(r"tolvex \d+\.\d+\.\d+", lines[0])
    assert lines[1].startswith("OpenSSL 3.")
    assert lines[2].startswith("libcurl/")
    assert t.lines == []


@pytest.mark.parametrize("args,message", [
    (["--drain-timeout", "soon"],
     "Invalid value 'soon' for --drain-timeout: expected a duration such as 500ms, 30s, 5m or 1h"),
    (["--acme-directory", "http://ca.example/directory"],
     "Invalid value 'http://ca.example/directory' for --acme-directory: "
     "only https URLs are accepted (http only for a loopback host)"),
    (["--proxy-protocol", "v9"], "Invalid value 'v9' for --proxy-protocol: expected v1 or v2"),
    (["--cache-dir", ".", "--etcd", "http://127.0.0.1:1"], "Options --cache-dir and --etcd cannot be used together"),
])
def test_a_bad_option_value_is_rejected_before_anything_starts(run_tolvex, tmp_path, args, message):
    t = run_tolvex(*args)
    assert t.wait() == 1
    assert t.stdout == b""
    assert t.lines == [message + "\n"]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode,fault", [(0o640, "is open to group or others"), (None, "Cannot read the file")])
def test_a_secret_file_open_to_others_is_refused(run_tolvex, tmp_path, mode, fault):
    eab = tmp_path / "secrets" / "eab"
    if mode is not None:
        eab.parent.mkdir()
        eab.write_text("kid-1\nc2VjcmV0\n")
        eab.chmod(mode)
    t = run_tolvex("--acme-eab", str(eab), "--bind", f"{LOOPBACK}:{free_port()}")
    assert t.wait() == 1
    assert len(t.lines) == 1 and fault in t.lines[0] and "--acme-eab" in t.lines[0]
    assert "c2VjcmV0" not in t.lines[0]


def test_log_format_json_writes_one_object_per_line_with_utc_times(run_tolvex):
    # A fatal listen failure gives two lines, the fatal one included, both as JSON.
    t = run_tolvex("--log-format", "json", "--bind", "--help", env={"TZ": "Asia/Kolkata"})
    assert t.wait() == 1
    records = [json.loads(line) for line in t.lines]
    assert [sorted(r) for r in records] == [["message", "time"]] * 2
    assert records[0]["message"] == "Listening on --help..."
    assert records[1]["message"].startswith("Listen('--help'): ")
    for r in records:
        when = datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 60, r["time"]
