"""The status page in a real browser: headless Chromium (Debian's chromium) renders the
page of a running tolvex; its DOM must hold the names, their states, the upstreams and
the charts, and a screenshot is kept (TOLVEX_SCREENSHOT_DIR, when set, gets a copy)."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import LOOPBACK, TestCA, free_port, make_cache_entry, refused_address, tls_connect, wait_until

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")


def chromium(tmp_path, url, *args):
    """One headless Chromium run of its own (profile, no proxy, no network of its own,
    name resolved but the loopback address), ended by its own timeout at the latest."""
    profile = tmp_path / "chromium-profile"
    argv = [CHROMIUM, "--headless", "--disable-gpu", f"--user-data-dir={profile}", "--no-proxy-server",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", f"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE {LOOPBACK}", *args, url]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    done = subprocess.run(argv, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    return done.stdout.decode()


@pytest.fixture
def page(served, tmp_path, upstream):
    ca = TestCA()
    make_cache_entry(tmp_path / "cache", "shop.test", ca=ca)
    live, dead = upstream(), refused_address()
    metrics_port = free_port()
    t, port = served(f"shop.test={live.address},{dead}", f"new.test={live.address}",
                     "--metrics", f"{LOOPBACK}:{metrics_port}")
    for i in range(3):  # the second connection's turn is the dead upstream's: it goes down
        with tls_connect(port, "shop.test", trust_pem=ca.root_pem) as tls:
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"
    t.wait_for_line(r"down for 10s")
    return f"http://{LOOPBACK}:{metrics_port}/", live, dead


def test_the_status_page_in_chromium_shows_names_states_upstreams_and_charts(page, tmp_path):
    url, live, dead = page
    dom = chromium(tmp_path, url, "--dump-dom")
    assert re.search(r"<h1>tolvex <span id=\"version\">\d+\.\d+\.\d+</span></h1>", dom)
    assert re.search(r"<span>up \d+s</span>", dom)
    assert "TLS 1.0 to 1.2" in dom and "listening on 127.0.0.1:" in dom
    assert re.search(r"<td>shop\.test</td><td class=\"ok\">serving; renewal in about \d+d \d+h</td>", dom)
    assert re.search(r"<td>new\.test</td><td class=\"wait\">no certificate yet", dom)
    assert f'<li class="ok">{live.address} up (' in dom
    assert f'<li class="bad">{dead} down (0 connections, 1 failed)</li>' in dom
    for chart in ("chart-handshakes", "chart-bytes"):
        m = re.search(r'<svg id="%s"[^>]*>.*?<polyline points="([^"]*)"' % chart, dom, re.S)
        assert m, f"no {chart}"
        assert m.group(1).strip(), f"{chart} has no point"

    shot = tmp_path / "status-page.png"
    chromium(tmp_path, url, f"--screenshot={shot}", "--window-size=1100,900", "--hide-scrollbars")
    with open(shot, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    if os.environ.get("TOLVEX_SCREENSHOT_DIR"):
        os.makedirs(os.environ["TOLVEX_SCREENSHOT_DIR"], exist_ok=True)
        shutil.copy(shot, os.environ["TOLVEX_SCREENSHOT_DIR"])


def test_the_page_puts_a_new_copy_of_itself_in_place_every_5_seconds(page, tmp_path):
    url, _, _ = page
    # Virtual time runs the page's script: 12 s of it fetch the page twice more, and the
    # content put in place is the newer one (the uptime moved on); nothing else is fetched.
    dom = chromium(tmp_path, url, "--dump-dom", "--virtual-time-budget=12000")
    assert dom.count('<main id="status">') == 1
    assert re.search(r"<span>up \d+s</span>", dom)
