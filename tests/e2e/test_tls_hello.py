"""The TLS endpoint's answer to client hellos, byte for byte as a client sees it:
versions, suite choice and order, curves, signature hash, the downgrade signal,
compression, renegotiation_info, the server hello's extensions, and refused hellos."""

import pytest

import tlsraw as t
from tls_fixtures import EC_NAME, RSA_NAME, endpoint  # noqa: F401  (fixture)

S = t.SUITES
ALL = t.SERVER_ORDER
NAMES = {"ec": EC_NAME, "rsa": RSA_NAME}


def hello(endpoint, key="ec", version=t.TLS12, suites=None, extensions=None, **kw):
    name = NAMES[key]
    if extensions is None:
        extensions = t.default_extensions(name, **kw)
    return t.hello_exchange(endpoint.port, t.client_hello(name, version, suites, extensions))


def expect_alert(response, name):
    assert response.alert is not None, f"no alert; server hello {response.server_hello}"
    assert (t.ALERTS.get(response.alert[1]), response.alert[0]) == (name, t.FATAL)
    assert response.server_hello is None
    assert response.eof, "the connection stays open after a fatal alert"


@pytest.mark.parametrize("version,expected_version,expected_suite", [
    (t.TLS12, t.TLS12, S["ECDHE_ECDSA_AES128_GCM"]),
    (t.TLS11, t.TLS11, S["ECDHE_ECDSA_AES128_CBC"]),
    (t.TLS10, t.TLS10, S["ECDHE_ECDSA_AES128_CBC"]),
    (0x0304, t.TLS12, S["ECDHE_ECDSA_AES128_GCM"]),   # a higher version is lowered to TLS 1.2
    (0x03FF, t.TLS12, S["ECDHE_ECDSA_AES128_GCM"]),
    (0x0400, t.TLS12, S["ECDHE_ECDSA_AES128_GCM"]),
])
def test_version_is_the_hellos_lowered_to_tls12(endpoint, version, expected_version, expected_suite):
    r = hello(endpoint, version=version)
    assert r.alert is None and r.done
    assert r.server_hello.version == expected_version
    assert r.server_hello.suite == expected_suite


@pytest.mark.parametrize("version", [t.SSL30, 0x0200, 0x0002])
def test_version_below_tls10_gets_protocol_version(endpoint, version):
    expect_alert(hello(endpoint, version=version), "protocol_version")


def test_sslv2_format_hello_gets_protocol_version(endpoint):
    expect_alert(t.hello_exchange(endpoint.port, t.sslv2_client_hello()), "protocol_version")


NO_ECC = {"points": None}
CASES = [
    # key, version, offered suites, extension options, chosen suite or alert
    ("ec", t.TLS12, ALL, {}, S["ECDHE_ECDSA_AES128_GCM"]),
    ("ec", t.TLS12, ALL[::-1], {}, S["ECDHE_ECDSA_AES128_GCM"]),          # client order plays no part
    ("ec", t.TLS12, [S["ECDHE_ECDSA_AES256_CBC"], S["ECDHE_ECDSA_AES128_CBC"]], {}, S["ECDHE_ECDSA_AES128_CBC"]),
    ("ec", t.TLS12, [S["ECDHE_ECDSA_AES256_GCM"], S["ECDHE_RSA_AES128_GCM"]], {}, S["ECDHE_ECDSA_AES256_GCM"]),
    ("ec", t.TLS11, ALL, {}, S["ECDHE_ECDSA_AES128_CBC"]),                # no GCM below TLS 1.2
    ("ec", t.TLS11, [S["ECDHE_ECDSA_AES128_GCM"]], {}, "handshake_failure"),
    ("ec", t.TLS12, ALL, NO_ECC, "handshake_failure"),                   # no point formats: no ECC
    ("ec", t.TLS12, ALL, {"points": (t.COMPRESSED_PRIME,)}, "handshake_failure"),
    ("ec", t.TLS12, ALL, {"groups": None}, "handshake_failure"),
    ("ec", t.TLS12, ALL, {"groups": (t.X25519,)}, "handshake_failure"),
    ("ec", t.TLS12, [S["RSA_AES128_GCM"], S["ECDHE_RSA_AES128_GCM"]], {}, "handshake_failure"),
    ("ec", t.TLS12, t.RC4_SUITES, {}, "handshake_failure"),
    ("rsa", t.TLS12, ALL, {}, S["ECDHE_RSA_AES128_GCM"]),
    ("rsa", t.TLS12, ALL[::-1], {}, S["ECDHE_RSA_AES128_GCM"]),
    ("rsa", t.TLS11, ALL, {}, S["ECDHE_RSA_AES128_CBC"]),
    ("rsa", t.TLS12, ALL, NO_ECC, S["RSA_AES128_GCM"]),
    ("rsa", t.TLS11, ALL, NO_ECC, S["RSA_AES128_CBC"]),
    ("rsa", t.TLS12, [S["RSA_AES256_CBC"], S["RSA_AES256_GCM"]], {}, S["RSA_AES256_GCM"]),
    ("rsa", t.TLS10, [S["RSA_AES256_CBC"], S["RSA_AES256_GCM"]], {}, S["RSA_AES256_CBC"]),
    ("rsa", t.TLS12, [S["ECDHE_ECDSA_AES128_GCM"], S["ECDHE_ECDSA_AES128_CBC"]], {}, "handshake_failure"),
    ("rsa", t.TLS12, t.RC4_SUITES, {}, "handshake_failure"),
    # This OpenSSL has no 3DES: a client that offers only the two 3DES suites finds none.
    ("rsa", t.TLS12, [S["ECDHE_RSA_3DES"], S["RSA_3DES"]], {}, "handshake_failure"),
]


@pytest.mark.parametrize("key,version,suites,options,expected", CASES)
def test_suite_choice_follows_the_servers_order_and_the_key(endpoint, key, version, suites, options, expected):
    r = hello(endpoint, key, version, suites, **options)
    if isinstance(expected, str):
        expect_alert(r, expected)
    else:
        assert r.alert is None, f"alert {r.alert_name}"
        assert (r.server_hello.version, r.server_hello.suite) == (version, expected)
        assert r.server_hello.compression == 0


@pytest.mark.parametrize("key,groups,expected", [
    ("ec", (t.P521, t.P256), t.P256),
    ("ec", (t.X25519, t.P521, t.P256), t.P256),
    ("rsa", (t.P521, t.P384), t.P384),
    ("rsa", (t.P521,), t.P521),
    ("rsa", (t.X25519, t.P384, t.P521), t.P384),
])
def test_curve_is_the_servers_first_that_the_client_lists(endpoint, key, groups, expected):
    r = hello(endpoint, key, groups=groups)
    assert r.done, f"alert {r.alert_name}"
    params = r.key_exchange_params()
    assert params.curve == expected
    assert params.point[0] == 4, "point not sent uncompressed"


def test_ecdsa_certificate_needs_its_curve_in_the_clients_list(endpoint):
    # OpenSSL (after RFC 4492) uses an ECDSA certificate only when the client lists the
    # certificate's own curve: a client listing P-384 and P-521 but not P-256 finds no
    # suite for a P-256 certificate.
    expect_alert(hello(endpoint, "ec", groups=(t.P521, t.P384)), "handshake_failure")


@pytest.mark.parametrize("key,sigalgs,expected", [
    ("ec", (t.ECDSA_SHA512, t.ECDSA_SHA384, t.ECDSA_SHA256), t.ECDSA_SHA384),
    ("ec", (t.RSA_SHA256, t.ECDSA_SHA1, t.ECDSA_SHA256), t.ECDSA_SHA1),   # the client's order
    ("ec", None, t.ECDSA_SHA1),                                            # no list: SHA-1
    ("ec", (t.ECDSA_SHA512,), "handshake_failure"),
    ("ec", (t.RSA_SHA256, t.RSA_SHA1), "handshake_failure"),
    ("rsa", (t.RSA_PSS_SHA256, t.RSA_SHA512, t.RSA_SHA384, t.RSA_SHA256), t.RSA_SHA384),
    ("rsa", None, t.RSA_SHA1),
    ("rsa", (t.RSA_PSS_SHA256, t.ECDSA_SHA256), "handshake_failure"),
])
def test_tls12_signature_hash_is_the_clients_first_usable(endpoint, key, sigalgs, expected):
    r = hello(endpoint, key, sigalgs=sigalgs)
    if isinstance(expected, str):
        expect_alert(r, expected)
    else:
        assert r.done, f"alert {r.alert_name}"
        assert r.key_exchange_params().sigalg == expected


def test_signature_failure_is_not_avoided_by_another_suite(endpoint):
    # An ECDHE suite is chosen first; its signature then fails, although the RSA
    # key-exchange suite offered too would need no signature.
    r = hello(endpoint, "rsa", suites=[S["ECDHE_RSA_AES128_GCM"], S["RSA_AES128_GCM"]], sigalgs=(t.RSA_SHA512,))
    expect_alert(r, "handshake_failure")


@pytest.mark.parametrize("key,version,suites,expected", [
    ("ec", t.TLS11, ALL, "inappropriate_fallback"),
    ("ec", t.TLS10, ALL, "inappropriate_fallback"),
    ("ec", t.TLS12, ALL, S["ECDHE_ECDSA_AES128_GCM"]),
    ("rsa", t.TLS11, ALL, "inappropriate_fallback"),
    # the suite choice comes first: with nothing to choose, handshake_failure
    ("ec", t.TLS11, [S["RSA_AES128_CBC"]], "handshake_failure"),
])
def test_fallback_scsv(endpoint, key, version, suites, expected):
    r = hello(endpoint, key, version, suites + [t.FALLBACK_SCSV])
    if isinstance(expected, str):
        expect_alert(r, expected)
    else:
        assert r.done and r.server_hello.suite == expected


@pytest.mark.parametrize("compression,expected", [
    ((1,), "handshake_failure"),
    ((64, 1), "handshake_failure"),
    ((1, 0), 0),
    ((0,), 0),
])
def test_null_compression_is_required_and_always_used(endpoint, compression, expected):
    r = t.hello_exchange(endpoint.port, t.client_hello(EC_NAME, compression=compression))
    if isinstance(expected, str):
        expect_alert(r, expected)
    else:
        assert r.done and r.server_hello.compression == expected


@pytest.mark.parametrize("signal,answered", [
    ("extension", True),
    ("scsv", True),
    ("none", False),
])
def test_renegotiation_info_is_echoed_empty_when_signalled(endpoint, signal, answered):
    exts = t.default_extensions(EC_NAME)
    suites = list(ALL)
    if signal == "extension":
        exts.append(t.ext_renegotiation_info())
    elif signal == "scsv":
        suites.append(t.EMPTY_RENEGOTIATION_INFO_SCSV)
    r = t.hello_exchange(endpoint.port, t.client_hello(EC_NAME, suites=suites, extensions=exts))
    assert r.done
    if answered:
        assert r.server_hello.extension(t.EXT_RENEGOTIATION_INFO) == b"\x00"
    else:
        assert t.EXT_RENEGOTIATION_INFO not in r.server_hello.extension_types


def test_non_empty_renegotiation_info_gets_handshake_failure(endpoint):
    exts = t.default_extensions(EC_NAME) + [t.ext_renegotiation_info(b"\x01" * 12)]
    expect_alert(t.hello_exchange(endpoint.port, t.client_hello(EC_NAME, extensions=exts)), "handshake_failure")


def everything_extensions(name):
    return t.default_extensions(name) + [
        t.ext_alpn(["h2", "http/1.1"]),
        t.ext_session_ticket(),
        t.extension(t.EXT_STATUS_REQUEST, b"\x01\x00\x00\x00\x00"),
        t.extension(t.EXT_SCT),
        t.extension(t.EXT_ENCRYPT_THEN_MAC),
        t.extension(t.EXT_EXTENDED_MASTER_SECRET),
        t.ext_renegotiation_info(),
    ]


@pytest.mark.parametrize("key,suites,allowed", [
    # OpenSSL adds ec_point_formats to the answer for ECDHE suites and has no switch to
    # leave it out: the one known extra extension.
    ("ec", ALL, {t.EXT_RENEGOTIATION_INFO, t.EXT_SESSION_TICKET, t.EXT_POINT_FORMATS}),
    ("rsa", [S["RSA_AES128_GCM"]], {t.EXT_RENEGOTIATION_INFO, t.EXT_SESSION_TICKET}),
])
def test_server_hello_carries_only_renegotiation_info_and_session_ticket(endpoint, key, suites, allowed):
    r = t.hello_exchange(endpoint.port, t.client_hello(NAMES[key], suites=suites,
                                                       extensions=everything_extensions(NAMES[key]),
                                                       session_id=b"\x11" * 32))
    assert r.done, f"alert {r.alert_name}"
    types = r.server_hello.extension_types
    assert set(types) <= allowed
    assert t.EXT_RENEGOTIATION_INFO in types and t.EXT_SESSION_TICKET in types
    assert r.server_hello.extension(t.EXT_SESSION_TICKET) == b""
    assert r.server_hello.session_id == b"", "full handshakes have an empty session id"
    handshake_types = [m for m, _ in r.messages]
    assert handshake_types[:2] == [t.SERVER_HELLO, t.CERTIFICATE]
    assert 13 not in handshake_types, "no certificate request"


def test_no_session_ticket_extension_without_the_clients(endpoint):
    r = hello(endpoint)
    assert r.done and t.EXT_SESSION_TICKET not in r.server_hello.extension_types


def test_certificate_chain_is_the_cache_entrys(endpoint):
    from cryptography.hazmat.primitives.serialization import Encoding
    r = hello(endpoint)
    assert r.certificates == [endpoint.ec_entry.leaf.public_bytes(Encoding.DER)]


@pytest.mark.parametrize("extensions", [
    [],                                                         # no server name at all
    [t.ext_server_name("")],
    [t.ext_server_name("a/b.tls.test")],
    [t.ext_server_name("a\\b.tls.test")],
    [t.ext_server_name(b"ec\x00.tls.test")],
    [t.ext_server_name("unknown.tls.test")],
])
def test_refused_server_names_get_internal_error(endpoint, extensions):
    exts = extensions + t.default_extensions(None)
    r = t.hello_exchange(endpoint.port, t.client_hello(None, extensions=exts))
    expect_alert(r, "internal_error")
    endpoint.assert_running()


def hello_record(body):
    return t.record(t.HANDSHAKE, t.TLS10, t.handshake_message(t.CLIENT_HELLO, body))


GOOD_BODY = t.client_hello_body(extensions=t.default_extensions(EC_NAME))
HEAD = t.u16(t.TLS12) + b"\x00" * 32 + t.vec8(b"")


@pytest.mark.parametrize("first_bytes,expected", [
    # malformed hellos
    (hello_record(HEAD + t.u16(40) + b"\xc0\x2b"), "unexpected_message"),              # truncated
    (hello_record(GOOD_BODY + b"xx"), "unexpected_message"),                           # trailing bytes
    (hello_record(HEAD + t.vec16(b"\xc0\x2b\x00") + t.vec8(b"\x00")), "unexpected_message"),  # odd suites
    (hello_record(HEAD + t.vec16(b"\xc0\x2b") + t.vec8(b"")), "unexpected_message"),     # no compression
    (hello_record(t.client_hello_body(extensions=t.default_extensions(EC_NAME) + [t.ext_groups([23])])),
     "unexpected_message"),                                                            # repeated extension
    (hello_record(t.client_hello_body(extensions=[t.extension(0, b"\x00\x09\x00\x00")])),
     "unexpected_message"),                                                            # broken server_name
    (hello_record(t.client_hello_body(extensions=t.default_extensions(EC_NAME)[:1] + [t.extension(10, b"\x00\x03\x00\x17\x00")])),
     "unexpected_message"),                                                            # broken curves
    # not a client hello at all
    (b"GET / HTTP/1.1\r\nHost: ec.tls.test\r\n\r\n", "unexpected_message"),
    (b"\x15\x03\x01\x00\x02\x01\x00", "unexpected_message"),                     # an alert record
    (b"\x14\x03\x01\x00\x01\x01", "unexpected_message"),                         # change_cipher_spec
    (b"\x17\x03\x03\x00\x05hello", "unexpected_message"),                        # application data
    (t.record(t.HANDSHAKE, t.TLS10, t.handshake_message(t.FINISHED, b"\x00" * 12)), "unexpected_message"),
    (b"\x16\x02\x00\x00\x05hello", "unexpected_message"),                        # not a TLS version
    (t.record(t.HANDSHAKE, t.TLS10, b"\x00" * 16385), "record_overflow"),
    (b"\x16\x03\x01\x48\x01" + b"\x00" * 18433, "record_overflow"),
], ids=[  # by name: some of the hellos hold a fresh random, and the workers of a parallel run
          # must all see the same test names
    "truncated", "trailing_bytes", "odd_suites", "no_compression", "repeated_extension",
    "broken_server_name", "broken_curves", "http_request", "alert", "change_cipher_spec",
    "application_data", "finished", "not_a_tls_version", "record_too_long", "record_header_too_long"])
def test_input_that_is_no_client_hello_is_refused(endpoint, first_bytes, expected):
    expect_alert(t.hello_exchange(endpoint.port, first_bytes), expected)
