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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>

namespace tolvex::testing {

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
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  const EVP_MD* md = keyType == "ed25519" ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key.get(), md) == 0) throw std::runtime_error("certificate signing failed");

  auto served = std::make_shared<ServedCertificate>();
  served->privateKey = key;
  served->leaf = cert;
  served->certs.push_back(cert);
  return served;
}

TlsTestServer::TlsTestServer(const TlsContext& context, Handler handler)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      context_(context),
      handler_(std::move(handler)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
  io_.stop();
  thread_.join();
}

void TlsTestServer::RunOnLoop(const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(io_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<void> TlsTestServer::Accept() {
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Handler handler = handler_;
    const TlsContext& context = context_;
    asio::co_spawn(
        io_,
        [handler, &context, s = std::move(socket)]() mutable -> asio::awaitable<void> {
          TlsConnection connection(std::move(s), context);
          co_await handler(connection);
          connection.Close();
        },
        asio::detached);
  }
}

int ConnectLoopback(unsigned short port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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
  if (alert != nullptr && *alert < 0) *alert = ret & 0xff;
}
}  // namespace

TlsTestClient::TlsTestClient(unsigned short port) : TlsTestClient(port, Options{}) {}

TlsTestClient::TlsTestClient(unsigned short port, Options options)
    : options_(std::move(options)), port_(port) {
  ctx_ = SSL_CTX_new(TLS_client_method());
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
    for (const std::string& p : options_.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
}

TlsTestClient::~TlsTestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool TlsTestClient::Handshake() {
  fd_ = ConnectLoopback(port_, options_.timeout);
  if (fd_ < 0) return false;
  SSL_set_fd(ssl_, fd_);
  int r = SSL_connect(ssl_);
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
    auto part = Read(n - all.size());
    if (!part) return std::nullopt;
    all += *part;
  }
  return all;
}

bool TlsTestClient::ShutdownReceived() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

SSL_SESSION* TlsTestClient::TakeSession() { return SSL_get1_session(ssl_); }

}  // namespace tolvex::testing
