/*
 * Drives both ends of a TLS connection over loopback, so that tests can be written as plain
 * blocking steps. On the server side an accept thread gives each socket its own loop and thread,
 * and the session there alternates between trying a step and running the loop until the step is
 * done, its deadline passes or the server stops. Connections are shared between threads under mu_,
 * while stop and progress are passed in atomics. The client side uses blocking OpenSSL calls with
 * socket timeouts and keeps the last error and the first alert for the test to examine.
 */
#include "tls_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>

namespace tolvex::testing {

// Pass "ed25519" in exactly that spelling: the key branch takes every string other than "ec" and
// "rsa", but the digest choice below compares the name. Failure to make the key or to sign throws.
ServedCertificatePtr SelfSignedCertificate(const std::string& name, const std::string& keyType) {
  EVP_PKEY* raw = nullptr;
  if (keyType == "ec") {
    raw = EVP_EC_gen("P-256");
  } else if (keyType == "rsa") {
    raw = EVP_RSA_gen(2048);
  } else {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  if (raw == nullptr) throw std::runtime_error("key generation failed");
  PKey key = AdoptPKey(raw);

  X509Ptr cert = AdoptX509(X509_new());
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid when clocks differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject as it is now, so this has to follow the CN entry.
  X509_set_issuer_name(cert.get(), subject);
  // Ed25519 does its own hashing and X509_sign wants a null digest for it. Signing comes last
  // because the signature covers the fields set above.
  const EVP_MD* md = keyType == "ed25519" ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key.get(), md) == 0) throw std::runtime_error("certificate signing failed");

  auto served = std::make_shared<ServedCertificate>();
  served->privateKey = key;
  served->leaf = cert;
  served->certs.push_back(cert);
  return served;
}

TlsSession::TlsSession(EventLoop& loop, FileDescriptor socket, const TlsContext& context,
                       const std::atomic<bool>* stop)
    : loop_(loop), stop_(stop), connection_(std::move(socket), context, loop, &TlsSession::Resume, this) {
  // events_ is declared after connection_ and refers to it, so both exist by the time the loop is
  // given the watcher. The loop has to outlive the session.
  if (Error e = loop_.Add(connection_.fd(), events_)) throw std::runtime_error(e.text());
}

TlsSession::~TlsSession() { connection_.Close(); }

// An empty Error means "try the step again", not that the step is done. Stop and deadline are
// checked before the loop runs, so a stop is noticed after at most about one 50 ms turn.
Error TlsSession::Wait(std::chrono::steady_clock::time_point deadline) {
  if (stop_ != nullptr && stop_->load()) return Error("test server stopping");
  if (std::chrono::steady_clock::now() >= deadline) return Error("test session: step timed out");
  loop_.RunOnce(std::chrono::milliseconds(50));
  return Error();
}

Error TlsSession::FlushAll(std::chrono::steady_clock::time_point deadline) {
  while (!connection_.Flush()) {
    if (connection_.Broken()) return connection_.Broken();
    if (Error e = Wait(deadline)) return e;
  }
  return Error();
}

// The deadline is taken once and covers the whole handshake, however many waits it needs. kNone
// means there is nothing left to wait for, and failure then tells success from error.
Error TlsSession::Handshake() {
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  for (;;) {
    Error failure;
    if (connection_.Handshake(failure) == TlsWait::kNone) return failure;
    if (Error e = Wait(deadline)) return e;
  }
}

ReadResult TlsSession::Read(std::span<std::byte> buffer) {
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  for (;;) {
    ReadResult r = connection_.Read(buffer);
    if (!r.blocked()) return r;
    // Output still queued is pushed out while reading, since the peer may be waiting for it before
    // it sends anything.
    if (connection_.HasPendingOutput()) (void)connection_.Flush();
    if (Error e = Wait(deadline)) return ReadResult{.error = e};
  }
}

Error TlsSession::WriteAll(std::span<const std::byte> data) {
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  std::size_t done = 0;
  while (done < data.size()) {
    WriteResult w = connection_.Write(data.subspan(done));
    // Bytes taken are counted before the error and blocked checks, so the next Write starts after
    // them and sends nothing twice. A partial write that did not block is continued at once.
    done += w.n;
    if (w.error) return w.error;
    if (!w.blocked) continue;
    if (Error e = Wait(deadline)) return e;
  }
  return FlushAll(deadline);
}

FileDescriptor ListenLoopback(unsigned short& port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  // The port stays 0 from the zeroed struct, which lets the kernel choose one; getsockname then
  // reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 512) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
  port = ntohs(addr.sin_port);
  return fd;
}

// The condition is checked before the time, so one that already holds returns true even with a
// limit of zero.
bool RunLoopUntil(EventLoop& loop, const std::function<bool()>& until, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!until()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    loop.RunOnce(std::chrono::milliseconds(20));
  }
  return true;
}

TlsTestServer::TlsTestServer(const TlsContext& context, Handler handler)
    : context_(context), handler_(std::move(handler)) {
  // The listener is up before the constructor returns, so a client can connect at once. The
  // context is held by reference and has to outlive the server.
  listener_ = ListenLoopback(port_);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  // The accept thread is joined first, so that connections_ can no longer grow while its threads
  // are joined. The loops are destroyed with the vector, after their threads have ended.
  acceptThread_.join();
  std::lock_guard lock(mu_);
  for (Accepted& a : connections_) a.thread.join();
}

void TlsTestServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listener_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    FileDescriptor socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) continue;
    Result<std::unique_ptr<EventLoop>> loop = EventLoop::Make();
    if (!loop) continue;
    // Counted before the thread starts, so finished_ can never run ahead of accepted_.
    ++accepted_;
    std::lock_guard lock(mu_);
    // The reference is to the loop on the heap, so it stays good when the unique_ptr moves and
    // when the vector grows.
    EventLoop& l = **loop;
    connections_.push_back({std::move(*loop), {}});
    connections_.back().thread =
        std::thread([this, &l, s = std::move(socket)]() mutable { Serve(l, std::move(s)); });
  }
}

void TlsTestServer::Serve(EventLoop& loop, FileDescriptor socket) {
  {
    TlsSession session(loop, std::move(socket), context_, &stop_);
    handler_(session);
  }
  // The inner scope has ended, so the session is already destroyed and its connection closed when
  // the handler counts as finished.
  ++finished_;
  while (!stop_) loop.RunOnce(std::chrono::milliseconds(20));
}

// Compares with the connections accepted so far: with none accepted it returns true at once, so a
// test should first know that its client got through.
bool TlsTestServer::WaitForHandlers() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished_.load() < accepted_.load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void TlsTestServer::RunOnLoops(const std::function<void()>& f) {
  // The pointers are copied so that mu_ is not held during the waits, and new connections can
  // still be accepted.
  std::vector<EventLoop*> loops;
  {
    std::lock_guard lock(mu_);
    for (Accepted& a : connections_) loops.push_back(a.loop.get());
  }
  for (EventLoop* loop : loops) {
    // The promise is shared with the posted work, which may run after the wait below has timed
    // out.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    loop->Post([f, done] {
      f();
      done->set_value();
    });
    ran.wait_for(std::chrono::seconds(20));
  }
}

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // i * 131 alone repeats every 256 bytes; i / 4099 shifts the pattern by one per block, so data
  // moved by a multiple of 256 can show up. With seed 1 the first bytes are 7 and 138.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xFF);
  return s;
}

int ConnectLoopback(unsigned short port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // 1500 ms becomes 1 s and 500000 us. A timeout of zero would mean no limit at all.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
void RecordAlert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  auto* alert = static_cast<int*>(SSL_get_ex_data(ssl, 0));
  // The low byte of ret is the alert's description and the byte above it the level: 0x0228 gives
  // 40. Only the first alert is kept.
  if (alert != nullptr && *alert < 0) *alert = ret & 0xff;
}
}  // namespace

TlsTestClient::TlsTestClient(unsigned short port) : TlsTestClient(port, Options{}) {}

TlsTestClient::TlsTestClient(unsigned short port, Options options)
    : options_(std::move(options)), port_(port) {
  // OpenSSL writes to the socket with write(): an alert to a peer that is gone must be a
  // failed write, not the end of the test process.
  static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeIgnored;
  ctx_ = SSL_CTX_new(TLS_client_method());
  // Level 0 lets the client offer old versions and ciphers that OpenSSL's default level may
  // refuse. SSL_new copies the context's settings, so they are made before it.
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, options_.maxVersion);
  if (!options_.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, options_.ciphers.c_str());
  SSL_CTX_set_info_callback(ctx_, &RecordAlert);
  ssl_ = SSL_new(ctx_);
  SSL_set_ex_data(ssl_, 0, &alert_);
  if (!options_.serverName.empty()) SSL_set_tlsext_host_name(ssl_, options_.serverName.c_str());
  if (options_.session != nullptr) SSL_set_session(ssl_, options_.session);
  if (!options_.alpn.empty()) {
    std::string wire;
    // ALPN wants each name behind a length byte: "h2" becomes 02 68 32.
    for (const std::string& p : options_.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
}

TlsTestClient::~TlsTestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
  if (fd_ >= 0) ::close(fd_);
}

bool TlsTestClient::Handshake() {
  fd_ = ConnectLoopback(port_, options_.timeout);
  if (fd_ < 0) return false;
  SSL_set_fd(ssl_, fd_);
  int r = SSL_connect(ssl_);
  // SSL_get_error looks at the thread's error queue, so it is called before the queue is cleared.
  // Entries left behind could distort the result of a later call.
  if (r != 1) lastError_ = SSL_get_error(ssl_, r);
  ERR_clear_error();
  return r == 1;
}

bool TlsTestClient::Write(const std::string& data) {
  std::size_t written = 0;
  int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
  if (r != 1) lastError_ = SSL_get_error(ssl_, r);
  ERR_clear_error();
  return r == 1 && written == data.size();
}

std::optional<std::string> TlsTestClient::Read(std::size_t n) {
  std::string buffer(n, '\0');
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
  if (r != 1) {
    lastError_ = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return std::nullopt;
  }
  buffer.resize(got);
  return buffer;
}

std::optional<std::string> TlsTestClient::ReadExactly(std::size_t n) {
  std::string all;
  while (all.size() < n) {
    // Asks only for what is still missing, so later bytes stay for the next read. If a read fails,
    // the part already received is dropped.
    auto part = Read(n - all.size());
    if (!part) return std::nullopt;
    all += *part;
  }
  return all;
}

// Reflects what earlier calls have processed; a close_notify still waiting in the socket shows
// only after a read.
bool TlsTestClient::ShutdownReceived() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

SSL_SESSION* TlsTestClient::TakeSession() { return SSL_get1_session(ssl_); }

}  // namespace tolvex::testing
