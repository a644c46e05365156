"""Patterns of the names file and the ask endpoint that gates their certificates."""

import collections
import http.server
import re
import socket
import ssl
import threading
import time

import pytest

from conftest import LOOPBACK, TestCA, free_port, make_cache_entry, tls_connect, wait_until


@pytest.fixture(scope="module")
def ca():
    return TestCA()


class AskEndpoint:
    """The operator's service on loopback: its answer by the name's first label, and every
    request it got. "yes..." gets 200, "slow..." waits 8 s, "moved..." 302, "endless..." a
    200 with a body without end, "header..." a header of 64 KiB, "hold..." 403 after a
    second; anything else 403."""

    def __init__(self):
        self.asked = collections.Counter()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                m = re.search(r"[?&]domain=([^&]*)", self.path)
                name = m.group(1) if m else ""
                with endpoint.lock:
                    endpoint.asked[name] += 1
                label = name.split(".")[0]
                if label.startswith("yes"):
                    self.answer(200)
                elif label.startswith("slow"):
                    endpoint.stop.wait(8)
                    self.answer(200)
                elif label.startswith("moved"):
                    self.send_response(302)
                    self.send_header("Location", "http://127.0.0.1:1/")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif label.startswith("endless"):
                    self.send_response(200)
                    self.end_headers()
                    try:
                        while not endpoint.stop.is_set():
                            self.wfile.write(b"x" * 65536)
                    except OSError:
                        pass
                elif label.startswith("header"):
                    self.send_response(200)
                    self.send_header("X-Big", "y" * 65536)
                    self.end_headers()
                elif label.startswith("hold"):
                    endpoint.stop.wait(1)
                    self.answer(403)
                else:
                    self.answer(403)

            def answer(self, status):
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        self.server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://{LOOPBACK}:{self.server.server_address[1]}/check"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self, name):
        with self.lock:
            return self.asked[name]

    def total(self):
        with self.lock:
            return sum(self.asked.values())

    def close(self):
        self.stop.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


@pytest.fixture
def ask():
    endpoint = AskEndpoint()
    yield endpoint
    endpoint.close()


@pytest.fixture
def patterns(tmp_path, ca, served, upstream, ask):
    """tolvex with exact.wild.test, *.wild.test and * in its names file and --ask; an
    authority URL where nothing listens, so an allowed name's issuance fails at once."""
    cache = tmp_path / "cache"
    ups = {k: upstream() for k in ("exact", "wild", "all")}
    names = tmp_path / "names"
    names.write_text(f"exact.wild.test={ups['exact'].address}\n*.wild.test={ups['wild'].address}\n"
                     f"*={ups['all'].address}\n")
    for name in ("exact.wild.test", "cached.wild.test", "cached.other.test"):
        make_cache_entry(cache, name, ca=ca)
    t, port = served("--names-file", names, "--ask", ask.url, "--acme-directory",
                     f"http://{LOOPBACK}:{free_port()}/directory", cache_dir=cache)
    return t, port, ups


def handshake_refused(port, name):
    with pytest.raises((ssl.SSLError, ConnectionError)):
        tls_connect(port, name, timeout=15).close()


def relays_to(up, port, name, trust):
    before = len(up.connections)
    with tls_connect(port, name, trust_pem=trust) as tls:
        tls.sendall(b"hi")
        tls.settimeout(10)
        assert tls.recv(2) == b"hi"
    return len(up.connections) == before + 1


def test_a_name_with_a_certificate_is_served_by_its_pattern_without_asking(patterns, ask, ca):
    t, port, ups = patterns
    assert relays_to(ups["exact"], port, "exact.wild.test", ca.root_pem)  # exact wins
    assert relays_to(ups["wild"], port, "cached.wild.test", ca.root_pem)
    assert relays_to(ups["all"], port, "cached.other.test", ca.root_pem)  # longer patterns first, then *
    assert ask.total() == 0


def test_a_refused_name_is_asked_once_and_logged_once(patterns, ask):
    t, port, ups = patterns
    for _ in range(3):
        handshake_refused(port, "no.wild.test")
    assert ask.count("no.wild.test") == 1  # the refusal is kept for a minute
    t.wait_for_line(r"^ask endpoint refused a certificate for no\.wild\.test: status 403 ")
    assert len([m for m in t.messages if m.startswith("ask endpoint refused")]) == 1
    assert not any("obtained from the authority" in m for m in t.messages)


def test_an_allowed_name_goes_on_to_its_issuance(patterns, ask):
    t, port, ups = patterns
    handshake_refused(port, "yes.wild.test")  # allowed, but no authority is there
    t.wait_for_line(r"^certificate for yes\.wild\.test not obtained: ")
    assert ask.count("yes.wild.test") == 1
    assert not any(m.startswith("ask endpoint refused") for m in t.messages)


@pytest.mark.parametrize("name, reason", [
    ("slow.wild.test", "Timeout was reached"),
    ("moved.wild.test", "status 302"),
    ("endless.wild.test", "its body is larger than 4 KiB"),
    ("header.wild.test", "its header is larger than 16 KiB"),
])
def test_a_bad_answer_refuses_within_the_limit(patterns, ask, name, reason):
    t, port, ups = patterns
    started = time.monotonic()
    handshake_refused(port, name)
    assert time.monotonic() - started < 12  # the 5 s limit, and a loaded machine's slack
    t.wait_for_line(rf"^ask endpoint refused a certificate for {re.escape(name)}: {re.escape(reason)}")


def test_an_endpoint_that_is_not_there_refuses(run_tolvex, tmp_path, upstream):
    names = tmp_path / "names"
    names.write_text(f"*.wild.test={upstream().address}\n")
    port = free_port()
    t = run_tolvex("--bind", f"{LOOPBACK}:{port}", "--cache-dir", tmp_path / "cache", "--names-file", names,
                   "--ask", f"http://{LOOPBACK}:{free_port()}/check", "--acme-directory",
                   f"http://{LOOPBACK}:{free_port()}/directory")
    t.wait_listening(port)
    handshake_refused(port, "any.wild.test")
    t.wait_for_line(r"^ask endpoint refused a certificate for any\.wild\.test: ")


def test_concurrent_handshakes_for_one_name_share_one_request(patterns, ask):
    t, port, ups = patterns
    threads = [threading.Thread(target=handshake_refused, args=(port, "hold.wild.test")) for _ in range(10)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert ask.count("hold.wild.test") == 1


def test_random_names_against_the_catch_all_ask_once_each_and_never_issue(patterns, ask):
    t, port, ups = patterns
    names = [f"r{i}-{time.monotonic_ns()}.example.test" for i in range(60)]

    def twice(name):
        handshake_refused(port, name)
        handshake_refused(port, name)

    threads = [threading.Thread(target=twice, args=(n,)) for n in names]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert all(ask.count(n) == 1 for n in names), {n: ask.count(n) for n in names if ask.count(n) != 1}
    assert not any("obtained" in m for m in t.messages)


def test_patterns_need_ask(run_tolvex, tmp_path):
    names = tmp_path / "names"
    names.write_text("a.test=127.0.0.1:1\n*.wild.test=127.0.0.1:2\n")
    t = run_tolvex("--bind", f"{LOOPBACK}:{free_port()}", "--cache-dir", tmp_path / "cache", "--names-file", names,
                   "--acme-directory", f"http://{LOOPBACK}:{free_port()}/directory")
    assert t.wait() == 1
    t.wait_for_line(r"^names file .* not applied: line 2: the pattern '\*\.wild\.test' needs --ask$")
