// Helpers of the TLS endpoint tests: throw-away certificates, a loopback server running
// each accepted TlsConnection on an event loop of its own behind a small blocking
// driver, and a blocking OpenSSL client.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "certificates/served_certificate.h"
#include "serving/detail/event_loop.h"
#include "serving/detail/file_descriptor.h"
#include "serving/detail/tls_connection.h"
#include "serving/tls_context.h"

namespace tolvex::testing {

// A self-signed certificate for name with a fresh key ("ec" P-256 or "rsa" 2048), as a
// ServedCertificate with its chain parsed.
ServedCertificatePtr SelfSignedCertificate(const std::string& name, const std::string& keyType = "ec");

// A TlsConnection on an event loop, driven step by step as a blocking stream: each
// operation runs the loop (its socket's events, its timers, its posted work) until the
// step is done. Every operation gives up after kStepLimit, or at once when stop is set.
class TlsSession {
 public:
  static constexpr std::chrono::seconds kStepLimit{20};

  TlsSession(EventLoop& loop, FileDescriptor socket, const TlsContext& context,
             const std::atomic<bool>* stop = nullptr);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Error Handshake();
  // What one read brings: bytes, the end, or an error; never blocked.
  ReadResult Read(std::span<std::byte> buffer);
  // Seals all of data and waits until the socket has taken every record.
  Error WriteAll(std::span<const std::byte> data);
  // close_notify, waited for until the socket has taken it.
  Error ShutdownWrite();
  void Close() { connection_.Close(); }

  TlsConnection& connection() { return connection_; }
  EventLoop& loop() { return loop_; }

  // One wake-up of the loop, at most 50 ms; an error when the step's time is over.
  Error Wait(std::chrono::steady_clock::time_point deadline);
  // Sends what waits in the outbox, waiting for the socket.
  Error FlushAll(std::chrono::steady_clock::time_point deadline);

 private:
  struct Events final : Watcher {
    explicit Events(TlsConnection& c) : c(c) {}
    void OnEvents(std::uint32_t events) override { c.Ready(events); }
    TlsConnection& c;
  };
  static void Resume(void*) {}  // the next step of the driver looks again

  EventLoop& loop_;
  const std::atomic<bool>* stop_;
  TlsConnection connection_;
  Events events_{connection_};
};

// Accepts on 127.0.0.1 on a thread of its own; each accepted connection runs on a
// thread of its own, with its own EventLoop, as a TlsSession handed to `handler` (then
// closed). A connection's loop keeps running after its handler has ended, until the
// server goes, so that work posted to it late (a certificate's answer) still runs.
class TlsTestServer {
 public:
  using Handler = std::function<void(TlsSession&)>;

  TlsTestServer(const TlsContext& context, Handler handler);
  ~TlsTestServer();

  unsigned short port() const { return port_; }
  // Waits until every accepted connection's handler has ended; false after 20 s.
  bool WaitForHandlers();
  // Runs f on the loop of every connection accepted so far and waits for each.
  void RunOnLoops(const std::function<void()>& f);

 private:
  struct Accepted {
    std::unique_ptr<EventLoop> loop;
    std::thread thread;
  };
  void AcceptLoop();
  void Serve(EventLoop& loop, FileDescriptor socket);

  const TlsContext& context_;
  Handler handler_;
  FileDescriptor listener_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, finished_{0};
  std::mutex mu_;
  std::vector<Accepted> connections_;
  std::thread acceptThread_;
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

// Bytes of a fixed pattern, different per seed.
std::string Pattern(std::size_t size, unsigned seed);

// Connects a plain TCP socket to 127.0.0.1:port with a receive timeout; -1 on failure.
int ConnectLoopback(unsigned short port, std::chrono::milliseconds timeout);

// A listening TCP socket on 127.0.0.1 with a port the kernel chose, and that port.
FileDescriptor ListenLoopback(unsigned short& port);

// Runs `until` on the calling thread's loop steps (RunOnce) until it holds or limit passes.
bool RunLoopUntil(EventLoop& loop, const std::function<bool()>& until,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tolvex::testing
