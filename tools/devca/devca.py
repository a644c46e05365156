#!/usr/bin/python3
"""Development ACME certificate authority (the draft protocol, or RFC 8555 with
--protocol rfc8555) and HTTP CONNECT proxy.

Run tolvex with HTTPS_PROXY=http://127.0.0.1:PORT and SSL_CERT_FILE=<the root PEM this
writes>. Its CONNECT to one of the CA host names (by default acme-v02.api.letsencrypt.org:443,
the host of the build's default directory, and for the draft acme-v01.api.letsencrypt.org:443
too) is answered here: the tunnel is terminated by this process with a certificate for
that host under the devca root, and the ACME requests inside are served by `Authority` or
`Rfc8555Authority`. The same port also takes TLS directly (the certificate names the
listen address too), so https://127.0.0.1:PORT/directory works without a proxy. No
connection ever leaves this process except the validation connections, which go to the
loopback address given with --validate-at.

The same port answers plain HTTP on loopback for tests:
  GET  /_log      {"requests": [...], "counts": {...}}
  GET  /_control  the current switches
  POST /_control  a JSON object of switches to change (see authority.DEFAULT_SETTINGS, and
                  rfc8555.RFC8555_SETTINGS for --protocol rfc8555)
"""

import argparse
import gzip
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from authority import Authority, check_loopback_address  # noqa: E402
from rfc8555 import Rfc8555Authority  # noqa: E402

PROTOCOLS = {"draft": (Authority, ["acme-v01.api.letsencrypt.org", "acme-v02.api.letsencrypt.org"]),
             "rfc8555": (Rfc8555Authority, ["acme-v02.api.letsencrypt.org"])}
MAX_BODY = 1 << 20


class DevcaServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, authority, hosts, tls_context, verbose):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.authority = authority
        self.hosts = hosts
        self.tls_context = tls_context
        self.verbose = verbose
        super().__init__(address, ProxyHandler)

    def finish_request(self, request, client_address):
        """A connection that starts with a TLS record is HTTPS to this address itself;
        anything else is the plain side (CONNECT and the test endpoints)."""
        request.settimeout(30)
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        request.settimeout(None)
        if first != b"\x16":
            return ProxyHandler(request, client_address, self)
        host, port = self.server_address[:2]
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as failure:
            if self.verbose:
                sys.stderr.write("devca: direct TLS handshake failed: %s\n" % failure)
            return
        try:
            AcmeHandler(tls, client_address, self, "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port))
        finally:
            tls.close()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120  # an idle keep-alive connection is dropped after this

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devca: %s\n" % (fmt % args))

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
                if len(body) > MAX_BODY:
                    raise ValueError("request body too large")
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(length)

    def send(self, status, body=b"", content_type=None, headers=(), cut=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", "0" if self.command == "HEAD" else str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body[:len(body) // 2] if cut else body)
        if cut:  # the reply ends in the middle of its body
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


class ProxyHandler(_Handler):
    """The plain HTTP side: CONNECT to the CA's hosts, and the test endpoints."""

    rbufsize = 0  # read the CONNECT head byte by byte: nothing of the TLS stream is buffered here

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        host = host.lower()
        authority = self.server.authority
        if host not in self.server.hosts or port != "443":
            authority.record({"method": "CONNECT", "path": self.path, "status": 403})
            self.close_connection = True
            self.send(403, b"only the development CA's own hosts are served\n", "text/plain",
                      [("Connection", "close")])
            return
        authority.record({"method": "CONNECT", "path": self.path, "status": 200})
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        self.connection.settimeout(30)
        try:
            tls = self.server.tls_context.wrap_socket(self.connection, server_side=True)
        except (OSError, ssl.SSLError) as failure:
            self.log_message("TLS handshake in tunnel failed: %s", failure)
            return
        try:
            AcmeHandler(tls, self.client_address, self.server, host)
        finally:
            tls.close()

    def do_GET(self):
        self.control()

    def do_POST(self):
        self.control()

    def do_HEAD(self):
        self.control()

    def control(self):
        authority = self.server.authority
        path = self.path.split("?", 1)[0]
        try:
            if self.command == "GET" and path == "/_log":
                return self.send_json(200, authority.log_document())
            if self.command == "GET" and path == "/_control":
                return self.send_json(200, authority.settings)
            if self.command == "POST" and path == "/_control":
                authority.update_settings(json.loads(self.read_body() or b"{}"))
                return self.send_json(200, authority.settings)
        except ValueError as failure:
            return self.send_json(400, {"error": str(failure)})
        # Requests in absolute form, for any host: this is no open proxy.
        self.send(403, b"not an open proxy\n", "text/plain")

    def send_json(self, status, document):
        with self.server.authority.lock:
            body = json.dumps(document).encode()
        self.send(status, body, "application/json")


class AcmeHandler(_Handler):
    """HTTP/1.1 inside a CONNECT tunnel: the CA's resources."""

    def __init__(self, request, client_address, server, host):
        self.acme_host = host
        super().__init__(request, client_address, server)

    def do_GET(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        authority = self.server.authority
        info = {"method": self.command, "path": self.path,
                "accept_encoding": self.headers.get("Accept-Encoding"),
                "content_type": self.headers.get("Content-Type")}
        try:
            body = self.read_body() if self.command == "POST" else b""
        except ValueError as failure:
            self.close_connection = True
            self.send(400, str(failure).encode(), "text/plain")
            return
        reply = authority.handle(self.command, self.path, body, "https://" + self.acme_host, info)
        headers = [("Replay-Nonce", authority.new_nonce())] + reply.headers
        payload = reply.body
        gzip_asked = "gzip" in (self.headers.get("Accept-Encoding") or "").lower()
        if payload and reply.content_type and "json" in reply.content_type and gzip_asked \
                and authority.setting("gzip"):
            payload = gzip.compress(payload)
            headers.append(("Content-Encoding", "gzip"))
        info["status"] = reply.status
        authority.record(info)
        self.send(reply.status, payload, reply.content_type, headers, reply.cut)


def tls_context(authority, hosts, addresses, directory):
    chain, key = authority.ca.server_identity(hosts, addresses)
    chain_path, key_path = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    for path, data in ((chain_path, chain), (key_path, key)):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain_path, key_path)
    context.set_alpn_protocols(["http/1.1"])  # offered h2 is never selected
    os.unlink(key_path)
    os.unlink(chain_path)
    return context


def write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".devca-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def parse_settings(pairs):
    settings = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep:
            raise ValueError("--set needs KEY=JSON, got %r" % pair)
        try:
            settings[key] = json.loads(value)
        except ValueError:
            settings[key] = value  # a bare word is a text
    return settings


def main(argv=None):
    parser = argparse.ArgumentParser(description="Development ACME CA (draft or RFC 8555) and CONNECT proxy")
    parser.add_argument("--protocol", choices=sorted(PROTOCOLS), default="draft", help="the ACME protocol served")
    parser.add_argument("--listen", default="127.0.0.1:0", help="loopback HOST:PORT (port 0: any free port)")
    parser.add_argument("--root-pem", required=True, help="where to write the root certificate (PEM)")
    parser.add_argument("--port-file", help="where to write the port, once listening")
    parser.add_argument("--validate-at", help="loopback HOST:PORT that answers tls-sni or tls-alpn-01 validations")
    parser.add_argument("--host", action="append", help="CA host name served through CONNECT (repeatable)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=JSON", help="initial switch value")
    parser.add_argument("--log-file", help="also append each request-log entry to this JSON-lines file")
    parser.add_argument("--verbose", action="store_true", help="log every HTTP request on standard error")
    args = parser.parse_args(argv)

    try:
        host, port = check_loopback_address(args.listen, any_port=True)
        settings = parse_settings(args.set)
        if args.validate_at:
            settings["validate_at"] = args.validate_at
        authority_class, default_hosts = PROTOCOLS[args.protocol]
        authority = authority_class(settings)
    except ValueError as failure:
        parser.error(str(failure))
    hosts = sorted({h.lower() for h in (args.host or default_hosts)})

    log_file = None
    if args.log_file:
        log_file = open(args.log_file, "a", buffering=1)
        authority.log_sinks.append(lambda entry: log_file.write(json.dumps(entry) + "\n"))

    with tempfile.TemporaryDirectory(prefix="devca-") as scratch:
        context = tls_context(authority, hosts, [host], scratch)
    server = DevcaServer((host, port), authority, hosts, context, args.verbose)
    write_atomically(args.root_pem, authority.ca.root_pem())
    if args.port_file:
        write_atomically(args.port_file, b"%d\n" % server.server_address[1])

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    print("devca listening on %s:%d, serving %s" % (host, server.server_address[1], ", ".join(hosts)),
          flush=True)
    while not stop.wait(1.0):
        pass
    server.shutdown()
    server.server_close()
    if log_file:
        log_file.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
