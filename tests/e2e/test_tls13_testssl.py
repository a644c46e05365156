"""testssl.sh against both TLS profiles, offline on loopback: the deployment's
(--tls-min 1.2 --tls-max 1.3) has no finding of severity MEDIUM or worse; the bare
command line's (TLS 1.0 to 1.2) has exactly the findings of its TLS 1.0 CBC suites.

Findings about the certificate itself (a test authority's leaf without revocation
information) are the authority's, not the server's, and are left out.
"""

import json
import shutil
import subprocess

import pytest

from conftest import LOOPBACK, TestCA, make_cache_entry

NAME = "testssl.tls13.test"
SEVERE = {"MEDIUM", "HIGH", "CRITICAL"}
TESTSSL_TIMEOUT = 900

pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(shutil.which("testssl") is None, reason="testssl (testssl.sh) missing")]


def run_testssl(port, ca_file, out_json):
    """testssl.sh's findings {id: (severity, finding)}, run offline against NAME on port."""
    args = ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none", "--ip", LOOPBACK,
            "--add-ca", str(ca_file), "--jsonfile", str(out_json), f"https://{NAME}:{port}"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=TESTSSL_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=30)
        raise
    assert out_json.exists(), out.decode(errors="replace")
    return {f["id"]: (f["severity"], f["finding"]) for f in json.loads(out_json.read_text())}


@pytest.mark.parametrize("options,expected_severe", [
    (("--tls-min", "1.2", "--tls-max", "1.3"), set()),
    ((), {"BEAST_CBC_TLS1"}),   # TLS 1.0 with CBC suites: the bare command line's profile
])
def test_testssl_findings(served, tmp_path, upstream, options, expected_severe):
    ca = TestCA()
    make_cache_entry(tmp_path / "cache", NAME, "ec", ca=ca)
    ca_file = tmp_path / "ca.pem"
    ca_file.write_bytes(ca.root_pem)
    proc, port = served(*options, f"{NAME}={upstream().address}")
    findings = run_testssl(port, ca_file, tmp_path / "testssl.json")
    assert proc.running()
    severe = {i for i, (severity, _) in findings.items() if severity in SEVERE and not i.startswith("cert_")}
    assert severe == expected_severe, {i: findings[i] for i in severe}
    if not expected_severe:
        assert findings["TLS1"][1] == "not offered" and findings["TLS1_1"][1] == "not offered"
        assert findings["TLS1_3"][1].startswith("offered")
        assert findings["cipherlist_AVERAGE"][1] == "not offered"               # no CBC
        assert findings["cipherlist_STRONG"][1].startswith("offered")
