"""TLS 1.3 against clients of other TLS stacks than OpenSSL, on loopback: gnutls-cli
(GnuTLS) for a full handshake, resumption and a relayed echo, and headless Chromium
(BoringSSL) fetching a page from an HTTP upstream behind tolvex."""

import http.server
import os
import re
import shutil
import signal
import subprocess
import threading

import pytest

from conftest import DEFAULT_TIMEOUT, LOOPBACK, TestCA, free_port, make_cache_entry, wait_until
from test_metrics import get, parse_metrics

NAME = "interop.tls13.test"
BROWSER_TIMEOUT = 90


def start_tolvex(served, tmp_path, upstream_address, key_type="ec"):
    """tolvex with TLS 1.2 and 1.3 and metrics, NAME routed to upstream_address:
    (TLS port, metrics port, CA file)."""
    ca = TestCA()
    make_cache_entry(tmp_path / "cache", NAME, key_type, ca=ca)
    ca_file = tmp_path / "ca.pem"
    ca_file.write_bytes(ca.root_pem)
    metrics_port = free_port()
    _, port = served("--tls-min", "1.2", "--tls-max", "1.3", "--metrics", f"{LOOPBACK}:{metrics_port}",
                     f"{NAME}={upstream_address}")
    return port, metrics_port, ca_file


def handshakes(metrics_port):
    """{(version, suite, kind): count} of the completed handshakes."""
    return {(dict(labels)["version"], dict(labels)["suite"], dict(labels)["kind"]): value
            for (name, labels), value in parse_metrics(get(metrics_port, "/metrics")[2]).items()
            if name == "tolvex_tls_handshakes_total" and value}


def run_bounded(args, stdin=b"", timeout=DEFAULT_TIMEOUT):
    """Runs a client to its end in a process group of its own, whose id is the client's
    pid; what is left of the group (a browser's helpers) is killed by that id at the end,
    and the whole group when over time. The client's whole output."""
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate(timeout=DEFAULT_TIMEOUT)
        raise AssertionError(f"{args[0]} did not end in {timeout}s:\n{out.decode(errors='replace')}")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return out.decode(errors="replace")


# ---------------------------------------------------------------------------------------
# GnuTLS

@pytest.mark.skipif(shutil.which("gnutls-cli") is None, reason="gnutls-cli (gnutls-bin) missing")
@pytest.mark.parametrize("key_type,signature", [("ec", "ECDSA-SECP256R1-SHA256"), ("rsa", "RSA-PSS-RSAE-SHA256")])
def test_gnutls_full_handshake_resumption_and_echo(served, tmp_path, upstream, key_type, signature):
    up = upstream(echo=True)
    port, metrics_port, ca_file = start_tolvex(served, tmp_path, up.address, key_type)
    gnutls = ["gnutls-cli", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3", f"--x509cafile={ca_file}",
              f"--sni-hostname={NAME}", f"--verify-hostname={NAME}", "-p", str(port), LOOPBACK]
    # A full handshake and a relayed echo: the line comes back before the input ends.
    out = run_bounded(gnutls, b"hello through gnutls\n")
    assert "Status: The certificate is trusted." in out, out
    assert re.search(rf"Description: \(TLS1\.3-X\.509\)-\(ECDHE-[A-Z0-9]+\)-\({signature}\)-\(AES-128-GCM\)",
                     out), out
    assert "\nhello through gnutls\n" in out
    wait_until(lambda: up.connections and up.connections[0].data == b"hello through gnutls\n",
               what="the line at the upstream")

    # Resumption from the ticket, with a fresh key share (psk_dhe_ke).
    out = run_bounded([*gnutls, "--resume", "--waitresumption", "-d", "4"])
    assert "*** This is a resumed session" in out, out
    # (gnutls-cli's debug lines, in order among themselves)
    assert "selected PSK-resumption mode" in out, out
    assert "Parsing extension 'Key Share/51'" in out[out.index("selected PSK-resumption mode"):]
    wait_until(lambda: handshakes(metrics_port).get(("TLSv1.3", "TLS_AES_128_GCM_SHA256", "resumed")) == 1,
               what="the resumed handshake counted")
    assert set(handshakes(metrics_port)) == {("TLSv1.3", "TLS_AES_128_GCM_SHA256", "full"),
                                             ("TLSv1.3", "TLS_AES_128_GCM_SHA256", "resumed")}


# ---------------------------------------------------------------------------------------
# Chromium

PAGE = b"<!DOCTYPE html><html><head><title>behind tolvex</title></head><body><p id=\"m\">served over TLS 1.3</p></body></html>"


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE if self.path == "/" else b"not here"
        self.send_response(200 if self.path == "/" else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def http_upstream():
    server = http.server.ThreadingHTTPServer((LOOPBACK, 0), PageHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"{LOOPBACK}:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join(timeout=DEFAULT_TIMEOUT)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium missing")
def test_chromium_fetches_a_page_over_tls13(served, tmp_path, http_upstream):
    port, metrics_port, _ = start_tolvex(served, tmp_path, http_upstream)
    args = ["chromium", "--headless", "--ignore-certificate-errors", f"--user-data-dir={tmp_path / 'chromium'}",
            "--no-proxy-server", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--host-resolver-rules=MAP {NAME} {LOOPBACK}:{port}, MAP * ~NOTFOUND",
            "--dump-dom", f"https://{NAME}/"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    out = run_bounded(args, timeout=BROWSER_TIMEOUT)
    assert '<p id="m">served over TLS 1.3</p>' in out, out
    counts = handshakes(metrics_port)
    assert counts and all(version == "TLSv1.3" for version, _, _ in counts), counts
