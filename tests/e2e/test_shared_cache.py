"""Several tolvex processes sharing one cache directory, as users scale out: the authority
validates on whichever process it reaches, which answers from the challenge entry that
another process wrote; a certificate one process obtained is served by the others from
the directory, without a request of their own to the authority."""

import pytest

from conftest import LOOPBACK, client_context, free_port, tls_connect

pytest.register_assert_rewrite("devca_fixture")  # before the import below
from devca_fixture import HANDSHAKE_TIMEOUT  # noqa: E402

pytest_plugins = ["devca_fixture"]  # the issuing fixture


def roundtrip(port, name, root_pem):
    with tls_connect(port, name, context=client_context(root_pem), timeout=HANDSHAKE_TIMEOUT) as tls:
        tls.sendall(b"ping\n")
        got = b""
        while len(got) < 5:
            chunk = tls.recv(64)
            assert chunk
            got += chunk
        assert got == b"ping\n"
        return tls.getpeercert(binary_form=True)


def test_processes_on_one_cache_answer_each_others_validations_and_share_certificates(issuing, run_tolvex):
    # The authority validates only at the first process's port.
    stack = issuing("a.test", "b.test")
    first = stack.tolvex
    others = []
    for _ in range(2):
        port = free_port()
        t = run_tolvex("--bind", f"{LOOPBACK}:{port}", "--cache-dir", stack.cache_dir,
                       f"a.test={stack.upstream.address}", f"b.test={stack.upstream.address}", env=stack.ca.env())
        t.wait_listening(port)
        others.append((t, port))

    # An issuance started by another process: the authority's validation reaches the
    # first one, which answers with the challenge entry the other wrote.
    t2, port2 = others[0]
    leaf = roundtrip(port2, "a.test", stack.ca.root_pem)
    validations = stack.ca.entries(method="VALIDATE")
    assert validations and validations[-1]["status"] == "valid"
    assert stack.ca.counts()["certificates"] == 1

    # The first and the third process serve that certificate from the directory.
    assert roundtrip(stack.port, "a.test", stack.ca.root_pem) == leaf
    t3, port3 = others[1]
    assert roundtrip(port3, "a.test", stack.ca.root_pem) == leaf
    assert stack.ca.counts()["certificates"] == 1, "a second request to the authority"

    # And the other way round: one started by the first process, served by the others.
    other_leaf = roundtrip(port3, "b.test", stack.ca.root_pem)
    assert roundtrip(port2, "b.test", stack.ca.root_pem) == other_leaf
    assert stack.ca.counts()["certificates"] == 2
    assert first.running() and t2.running() and t3.running()
    assert not [f for f in stack.cache_files() if f.endswith(".acme.invalid")], "challenge entries left behind"
