// Helpers of the TLS endpoint tests: throw-away certificates, a loopback server running
// TlsConnections on an io_context thread, and a blocking OpenSSL client.
#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "certificates/served_certificate.h"
#include "serving/detail/tls_connection.h"
#include "serving/tls_context.h"

namespace tolvex::testing {

// A self-signed certificate for name with a fresh key ("ec" P-256 or "rsa" 2048), as a
// ServedCertificate with its chain parsed.
ServedCertificatePtr SelfSignedCertificate(const std::string& name, const std::string& keyType = "ec");

// Runs one io_context on its own thread and accepts on 127.0.0.1; each accepted
// connection becomes a TlsConnection that `handler` gets (the connection lives until the
// handler's coroutine ends, then is closed).
class TlsTestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(TlsConnection&)>;

  TlsTestServer(const TlsContext& context, Handler handler);
  ~TlsTestServer();

  unsigned short port() const { return port_; }
  asio::io_context& io() { return io_; }
  // Runs f on the server's thread and waits for it.
  void RunOnLoop(const std::function<void()>& f);

 private:
  asio::awaitable<void> Accept();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  const TlsContext& context_;
  Handler handler_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A blocking TLS client over a loopback TCP connection; every wait has a time limit.
class TlsTestClient {
 public:
  struct Options {
    std::string serverName = "example.test";
    int maxVersion = TLS1_2_VERSION;
    std::string ciphers;             // OpenSSL cipher list; empty: OpenSSL's default at level 0
    SSL_SESSION* session = nullptr;  // to resume
    std::vector<std::string> alpn;   // protocols offered, in order; none when empty
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };

  explicit TlsTestClient(unsigned short port);
  TlsTestClient(unsigned short port, Options options);
  ~TlsTestClient();

  // Connects and runs the handshake; false on failure (alertReceived tells the alert).
  bool Handshake();
  int alertReceived() const { return alert_; }  // -1 when none

  bool Write(const std::string& data);
  // Reads up to n bytes; nullopt on close_notify, error or timeout (see lastError).
  std::optional<std::string> Read(std::size_t n = 65536);
  // Reads until exactly n bytes arrived.
  std::optional<std::string> ReadExactly(std::size_t n);
  int lastError() const { return lastError_; }
  bool ShutdownReceived() const;

  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }
  // The session to resume later; the caller frees it.
  SSL_SESSION* TakeSession();

 private:
  Options options_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int alert_ = -1;
  int lastError_ = 0;
  unsigned short port_;
};

// Connects a plain TCP socket to 127.0.0.1:port with a receive timeout; -1 on failure.
int ConnectLoopback(unsigned short port, std::chrono::milliseconds timeout);

}  // namespace tolvex::testing
