#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: a few valid and near-valid inputs each.

Run from anywhere: tests/fuzz/make_corpus.py. The inputs are small and deterministic
apart from the keys and certificates, which are new at every run.
"""

import datetime
import os
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import tlsraw  # noqa: E402


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def leaf(name, days=90):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fuzz root")]))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=days))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def tls13_hellos():
    """TLS 1.3 hellos: supported_versions, key_share and the PSK extensions, well-formed or not."""
    import tls13_fixtures as t13  # noqa: E402  (beside tlsraw)
    body = tlsraw.client_hello_body
    suites = [0x1301, 0x1302, 0x1303, 0xC02B]
    write("fuzz_client_hello", "tls13", body(suites=suites, extensions=t13.tls13_extensions("fuzz.test")))
    write("fuzz_client_hello", "tls13-hrr", body(suites=suites, extensions=t13.tls13_extensions(
        "fuzz.test", shares=[(t13.FFDHE2048, bytes(256))])))
    write("fuzz_client_hello", "tls13-psk", body(suites=suites, extensions=t13.tls13_extensions("fuzz.test") + [
        tlsraw.extension(t13.EXT_EARLY_DATA),
        tlsraw.extension(t13.EXT_PRE_SHARED_KEY, tlsraw.vec16(tlsraw.vec16(bytes(64)) + bytes(4))
                         + tlsraw.vec16(tlsraw.vec8(bytes(32))))]))
    write("fuzz_client_hello", "tls13-bad-versions", body(suites=suites, extensions=[
        tlsraw.ext_server_name("fuzz.test"), tlsraw.extension(tlsraw.EXT_SUPPORTED_VERSIONS, b"\x05\x03\x04\x03")]))
    write("fuzz_client_hello", "tls13-grease", body(suites=[0x0A0A] + suites, extensions=[
        t13.ext_supported_versions((0x1A1A, 0x0304, 0x0303)), t13.ext_key_share([(0x2A2A, b"\x00")])]))


def main():
    # Client hellos: the body of the handshake message, as SplitClientHello reads it.
    write("fuzz_client_hello", "tls12", tlsraw.client_hello_body())
    write("fuzz_client_hello", "tls10", tlsraw.client_hello_body(version=tlsraw.TLS10))
    write("fuzz_client_hello", "alpn", tlsraw.client_hello_body(
        extensions=tlsraw.default_extensions("fuzz.test") + [tlsraw.ext_alpn(["acme-tls/1"])]))
    write("fuzz_client_hello", "no-extensions", tlsraw.client_hello_body(extensions=[]))
    write("fuzz_client_hello", "truncated", tlsraw.client_hello_body()[:40])
    tls13_hellos()

    write("fuzz_first_bytes", "tls", tlsraw.client_hello()[:8])
    write("fuzz_first_bytes", "sslv2", tlsraw.sslv2_client_hello()[:8])
    write("fuzz_first_bytes", "http", b"GET / HTTP/1.1\r\n")

    key, cert = leaf("fuzz.test")
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    sec1_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    cert_der = cert.public_bytes(serialization.Encoding.DER)
    write("fuzz_cache_entry", "entry", key_pem + cert_pem)
    write("fuzz_cache_entry", "sec1-entry", sec1_pem + cert_pem + cert_pem)
    write("fuzz_cache_entry", "key-der", key.private_bytes(serialization.Encoding.DER,
                                                           serialization.PrivateFormat.PKCS8,
                                                           serialization.NoEncryption()))
    write("fuzz_pem", "entry", key_pem + cert_pem)
    write("fuzz_pem", "headers", b"junk\n-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END X-----\n")
    write("fuzz_validate_chain", "leaf", struct.pack(">H", len(cert_der)) + cert_der + b"fuzz.test")
    write("fuzz_validate_chain", "two", struct.pack(">H", len(cert_der)) + cert_der +
          struct.pack(">H", len(cert_der)) + cert_der + b"*.test\nfuzz.test")

    docs = {
        0: '{"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order",'
           '"renewalInfo":"https://ca/ari","meta":{"termsOfService":"https://ca/tos",'
           '"externalAccountRequired":true,"profiles":{"classic":"x","shortlived":"y"}}}',
        1: '{"status":"pending","identifier":{"type":"dns","value":"fuzz.test"},"challenges":['
           '{"type":"tls-alpn-01","url":"https://ca/ch/1","token":"tok","status":"pending"},'
           '{"type":"tls-sni-02","uri":"https://ca/ch/2","token":"t2"}],"combinations":[[0],[1]]}',
        2: '{"type":"tls-alpn-01","url":"https://ca/ch/1","token":"tok","status":"invalid",'
           '"error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}',
        3: '{"status":"valid","authorizations":["https://ca/authz/1"],"finalize":"https://ca/fin",'
           '"certificate":"https://ca/cert"}',
        4: '{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no","status":400,'
           '"subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA",'
           '"identifier":{"type":"dns","value":"a.test"}}]}',
        5: '{"suggestedWindow":{"start":"2026-01-02T03:04:05Z","end":"2026-01-03T03:04:05.5+01:00"},'
           '"explanationURL":"https://ca/why"}',
    }
    for selector, doc in docs.items():
        write("fuzz_ca_json", "doc%d" % selector, bytes([selector]) + doc.encode())
    write("fuzz_ca_json", "draft-directory", b"\x00" + b'{"new-reg":"r","new-authz":"a","new-cert":"c",'
                                             b'"Meta":{"terms-of-service":"t"}}')

    write("fuzz_ca_error", "problem", bytes([29]) + b"Content-Type: application/problem+json\n"
          b"Retry-After: 30\nLink: <https://ca/up>;rel=\"up\"\n\n" + docs[4].encode())
    write("fuzz_ca_error", "text", bytes([100]) + b"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\n\nService down")
    write("fuzz_http_head", "head", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
          b"Location: https://ca/acct/1\r\nReplay-Nonce: abc\r\nLink: <https://ca/dir>;rel=\"index\"\r\n\r\n")
    write("fuzz_http_head", "h2", b"HTTP/2 503\r\nretry-after: 120\r\n\r\n")
    for i, text in enumerate(["120", "-5", "Wed, 21 Oct 2015 07:28:00 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                              "Sun Nov  6 08:49:37 1994", "2026-01-02T03:04:05.123-07:00", "99999999999999"]):
        write("fuzz_retry_after", "t%d" % i, text)
    write("fuzz_certificate_reply", "leaf-and-up", b"\x00\x02" + b"\x00" + b"<https://ca/issuer>;rel=\"up\"" +
          cert_der[:200])
    write("fuzz_store_entry", "b64", b"aGVsbG8gd29ybGQ=")
    write("fuzz_store_entry", "sealed", b"TVXS\x01" + b"\x00" * 12 + b"ciphertext" + b"\x00" * 16)


if __name__ == "__main__":
    main()
