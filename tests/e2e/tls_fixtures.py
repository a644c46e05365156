"""The binary serving one name with an EC P-256 certificate and one with an RSA
certificate, each routed to an echoing upstream on loopback, for the TLS endpoint tests.

The cache directory is seeded before start, so no certificate authority is ever asked.
Every process is stopped by its pid when the module's tests are done.
"""

import os

import pytest

from conftest import LOOPBACK, Tolvex, Upstream, free_port, make_cache_entry

EC_NAME = "ec.tls.test"
RSA_NAME = "rsa.tls.test"


class Endpoint:
    def __init__(self, binary, directory):
        self.binary = binary
        self.directory = directory
        self.cache = os.path.join(directory, "cache")
        self.ec_entry = make_cache_entry(self.cache, EC_NAME, "ec")
        self.rsa_entry = make_cache_entry(self.cache, RSA_NAME, "rsa")
        self.upstream = Upstream(echo=True)
        self.port = free_port()
        self.process = None
        self.start()

    def start(self):
        self.process = Tolvex(self.binary,
                              ["--bind", f"{LOOPBACK}:{self.port}", "--cache-dir", self.cache,
                               f"{EC_NAME}={self.upstream.address}", f"{RSA_NAME}={self.upstream.address}"],
                              cwd=self.directory)
        self.process.wait_listening(self.port)

    def restart(self):
        self.process.stop()
        self.start()

    def stop(self):
        if self.process is not None:
            self.process.stop()
        self.upstream.close()

    def assert_running(self):
        assert self.process.running(), "tolvex ended:\n" + "".join(self.process.lines)


@pytest.fixture(scope="module")
def endpoint(tolvex_binary, tmp_path_factory):
    ep = Endpoint(tolvex_binary, str(tmp_path_factory.mktemp("tls")))
    yield ep
    try:
        ep.assert_running()   # nothing the tests sent has brought it down
    finally:
        ep.stop()
