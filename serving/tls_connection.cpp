#include "serving/detail/tls_connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "serving/detail/net.h"
#include "serving/detail/tls_handshake.h"

namespace tolvex {
namespace {

// The most unread input discarded at close (see TlsConnection::Close).
constexpr std::size_t kDrainLimit = 256 * 1024;

const Error& errClosed() {
  static const Error error("connection closed");
  return error;
}
const Error& errRenegotiation() {
  static const Error error("client attempted renegotiation");
  return error;
}
const Error& errAborted() {
  static const Error error("connection aborted");
  return error;
}
const Error& errHandshakeTime() {
  static const Error error("TLS handshake: not completed in time");
  return error;
}

// Where the bytes handed to OpenSSL stand in the record framing, so that the end of
// the TCP stream between records (the end of the stream) can be told from one inside
// a record (an error).
class RecordBoundary {
 public:
  void Feed(const unsigned char* data, std::size_t n) {
    while (n > 0) {
      if (bodyLeft_ > 0) {
        std::size_t take = std::min(n, bodyLeft_);
        bodyLeft_ -= take;
        data += take;
        n -= take;
        continue;
      }
      header_[headerHave_++] = *data++;
      --n;
      if (headerHave_ == header_.size()) {
        bodyLeft_ = static_cast<std::size_t>(header_[3] << 8 | header_[4]);
        headerHave_ = 0;
      }
    }
  }
  bool InsideRecord() const { return headerHave_ > 0 || bodyLeft_ > 0; }

 private:
  std::array<unsigned char, 5> header_{};
  std::size_t headerHave_ = 0;
  std::size_t bodyLeft_ = 0;
};

constexpr unsigned char kAlertUnexpectedMessage = 10;
constexpr unsigned char kAlertHandshakeFailure = 40;
constexpr unsigned char kAlertIllegalParameter = 47;
constexpr unsigned char kAlertDecodeError = 50;
constexpr unsigned char kAlertDecryptError = 51;
constexpr unsigned char kAlertProtocolVersion = 70;

// The alert a client of this endpoint gets where OpenSSL's own differs: a malformed
// hello is an unexpected_message, and a bad client key exchange or a wrong client
// Finished a handshake_failure.
unsigned char EndpointAlert(OSSL_HANDSHAKE_STATE state, unsigned char description) {
  bool malformed = description == kAlertDecodeError || description == kAlertIllegalParameter;
  switch (state) {
    case TLS_ST_BEFORE:
    case TLS_ST_SR_CLNT_HELLO:
      return malformed ? kAlertUnexpectedMessage : description;
    case TLS_ST_SR_KEY_EXCH:
    case TLS_ST_SR_CHANGE:
    case TLS_ST_SR_FINISHED:
      return malformed || description == kAlertDecryptError ? kAlertHandshakeFailure : description;
    default:
      return description;
  }
}

// A fatal alert in a plaintext record of its own: how OpenSSL sends the alert of a
// handshake that fails before the server's ChangeCipherSpec.
bool IsPlaintextFatalAlert(const unsigned char* data, int size) {
  return size == 7 && data[0] == 0x15 && data[1] == 0x03 && data[3] == 0x00 && data[4] == 0x02 &&
         data[5] == 0x02;
}

}  // namespace

FirstBytes ClassifyFirstBytes(const unsigned char* b, std::size_t n) {
  if (n == 0) return FirstBytes::kNeedMore;
  if (b[0] == 0x16) {
    if (n < 2) return FirstBytes::kNeedMore;
    return b[1] == 0x03 ? FirstBytes::kTlsHandshake : FirstBytes::kNotTls;
  }
  if (b[0] & 0x80) {
    if (n < 3) return FirstBytes::kNeedMore;
    return b[2] == 0x01 ? FirstBytes::kSsl2Hello : FirstBytes::kNotTls;
  }
  return FirstBytes::kNotTls;
}

struct TlsConnection::State {
  enum class Phase { kNotStarted, kRunning, kDone };

  // The certificate lookup may answer after the connection is gone. The answer goes
  // through this box: it is posted to the connection's executor only while the
  // connection lives (the owner is cleared under the box's lock when it ends).
  struct Mailbox : std::enable_shared_from_this<Mailbox> {
    std::mutex mu;
    State* owner = nullptr;
    asio::any_io_executor executor;

    void Deliver(Result<ServedCertificatePtr> answer);
  };

  Socket socket;
  const TlsContext& context;
  SSL* ssl = nullptr;
  Error setupError;

  TlsHandshakeState hs;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  Timer handshakeEnded;            // wakes tasks waiting for a handshake in progress
  Timer certificateReady;          // wakes the handshake when a late certificate arrives
  Phase phase = Phase::kNotStarted;
  Timer::time_point handshakeDeadline;
  Error handshakeError;
  bool closed = false;
  bool writing = false;
  // Set once the connection can no longer be used in either direction: after a fatal
  // TLS error (OpenSSL has sent or received a fatal alert) or a renegotiation attempt.
  Error broken;

  // Input read before OpenSSL got to see it (the first bytes, to tell TLS from other input).
  std::vector<unsigned char> prefix;
  std::size_t prefixUsed = 0;
  RecordBoundary inbound;
  bool peerEnded = false;

  State(Socket s, const TlsContext& c)
      : socket(std::move(s)),
        context(c),
        handshakeEnded(socket.get_executor(), Timer::time_point::max()),
        certificateReady(socket.get_executor(), Timer::time_point::max()) {
    mailbox->owner = this;
    mailbox->executor = socket.get_executor();
    hs.lookUp = [this](const ClientHelloSummary& hello) { return LookUp(hello); };

    asio::error_code ec;
    socket.non_blocking(true, ec);
    ssl = SSL_new(context.native());
    BIO* bio = BIO_new(SocketBioMethod());
    if (ec || ssl == nullptr || bio == nullptr) {
      BIO_free(bio);
      setupError = Error("TLS connection setup: " + (ec ? ec.message() : OpenSslErrorText()));
      return;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, &hs);
    SSL_set_accept_state(ssl);
  }

  ~State() {
    {
      std::lock_guard lock(mailbox->mu);
      mailbox->owner = nullptr;
    }
    SSL_free(ssl);
  }

  std::optional<Result<ServedCertificatePtr>> LookUp(const ClientHelloSummary& hello) {
    const CertificateSource& source = context.certificates();
    if (!source) return Result<ServedCertificatePtr>(Error("no certificate source"));
    std::shared_ptr<Mailbox> box = mailbox;
    return source(hello, [box](Result<ServedCertificatePtr> answer) { box->Deliver(std::move(answer)); });
  }

  // On the connection's executor.
  void OnCertificate(Result<ServedCertificatePtr> answer) {
    if (hs.lookup != TlsHandshakeState::Lookup::kWaiting) return;
    hs.certificate = std::move(answer);
    hs.lookup = TlsHandshakeState::Lookup::kAnswered;
    certificateReady.cancel();
  }

  // ---- The socket under OpenSSL: a BIO reading the prefix first, then the socket.

  static BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvex socket");
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_ctrl(m, &BioCtrl);
      return m;
    }();
    return method;
  }

  // OpenSSL calls these: noexcept trampolines, so that no exception unwinds through its
  // C frames; one would be an I/O error, failing the handshake or the read or write.
  static int BioRead(BIO* bio, char* out, int size) noexcept {
    try {
      return ReadForBio(bio, out, size);
    } catch (...) {
      return -1;
    }
  }
  static int BioWrite(BIO* bio, const char* in, int size) noexcept {
    try {
      return WriteForBio(bio, in, size);
    } catch (...) {
      return -1;
    }
  }
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr) noexcept {
    try {
      return ControlForBio(bio, cmd, num, ptr);
    } catch (...) {
      return 0;
    }
  }

  static int ReadForBio(BIO* bio, char* out, int size) {
    auto* self = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    if (self->prefixUsed < self->prefix.size()) {
      std::size_t n = std::min(static_cast<std::size_t>(size), self->prefix.size() - self->prefixUsed);
      std::memcpy(bytes, self->prefix.data() + self->prefixUsed, n);
      self->prefixUsed += n;
      if (self->prefixUsed == self->prefix.size()) self->prefix = {};
      self->inbound.Feed(bytes, n);
      return static_cast<int>(n);
    }
    if (!self->socket.is_open()) return -1;
    ssize_t n = ::recv(self->socket.native_handle(), bytes, static_cast<std::size_t>(size), 0);
    if (n > 0) {
      self->inbound.Feed(bytes, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      self->peerEnded = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
  }

  static int WriteForBio(BIO* bio, const char* in, int size) {
    auto* self = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (!self->socket.is_open()) return -1;
    std::array<unsigned char, 7> alert;
    if (IsPlaintextFatalAlert(reinterpret_cast<const unsigned char*>(in), size)) {
      std::memcpy(alert.data(), in, alert.size());
      alert[6] = EndpointAlert(SSL_get_state(self->ssl), alert[6]);
      in = reinterpret_cast<const char*>(alert.data());
    }
    ssize_t n = ::send(self->socket.native_handle(), in, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }

  static long ControlForBio(BIO* bio, int cmd, long, void*) {
    auto* self = static_cast<State*>(BIO_get_data(bio));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return self->peerEnded ? 1 : 0;
      default:
        return 0;
    }
  }

  // ---- Waiting on the socket.

  // A wait of the handshake: given up once the handshake's time is used up.
  asio::awaitable<Error> WaitHandshakeIo(asio::socket_base::wait_type type) {
    Timer limit(socket.get_executor(), handshakeDeadline);
    auto [order, waited, expired] = co_await asio::experimental::make_parallel_group(
                                        socket.async_wait(type, asio::experimental::deferred),
                                        limit.async_wait(asio::experimental::deferred))
                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (closed) co_return errClosed();
    if (order[0] == 1) co_return errHandshakeTime();
    if (waited && waited != asio::error::operation_aborted) co_return Error(waited.message());
    co_return Error();
  }

  // A wait of a read or write after the handshake: no time limit.
  asio::awaitable<Error> WaitIo(asio::socket_base::wait_type type) {
    auto [ec] = co_await socket.async_wait(type);
    if (closed) co_return errClosed();
    if (broken) co_return broken;
    if (ec && ec != asio::error::operation_aborted) co_return Error(ec.message());
    co_return Error();
  }

  // ---- The handshake.

  void SendAlert(unsigned char description) {
    const unsigned char record[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, description};
    [[maybe_unused]] ssize_t n =
        ::send(socket.native_handle(), record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads the first bytes and refuses input that is no TLS handshake record (OpenSSL
  // would close without an alert) and hellos in the SSL 2.0 format. What was read is
  // handed to OpenSSL first.
  asio::awaitable<Error> ReadFirstBytes() {
    std::array<unsigned char, 3> first{};
    std::size_t have = 0;
    for (;;) {
      switch (ClassifyFirstBytes(first.data(), have)) {
        case FirstBytes::kTlsHandshake:
          prefix.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(have));
          prefixUsed = 0;
          co_return Error();
        case FirstBytes::kSsl2Hello:
          SendAlert(kAlertProtocolVersion);
          co_return Error("TLS handshake: SSL 2.0 hello");
        case FirstBytes::kNotTls:
          SendAlert(kAlertUnexpectedMessage);
          co_return Error("TLS handshake: input is not a TLS handshake record");
        case FirstBytes::kNeedMore:
          break;
      }
      ssize_t n = ::recv(socket.native_handle(), first.data() + have, first.size() - have, 0);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
      } else if (n == 0) {
        co_return Error("TLS handshake: client closed the connection");
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return Error(std::string("TLS handshake: ") + std::strerror(errno));
      } else if (Error e = co_await WaitHandshakeIo(asio::socket_base::wait_read)) {
        co_return e;
      }
    }
  }

  asio::awaitable<Error> RunHandshake() {
    if (setupError) co_return setupError;
    if (closed) co_return errClosed();
    // The client's time: the whole handshake, less the waits for its certificate.
    handshakeDeadline = Timer::clock_type::now() + context.handshakeLimit();
    if (Error e = co_await ReadFirstBytes()) co_return e;
    for (;;) {
      if (closed) co_return errClosed();
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        ERR_clear_error();
        co_return Error();
      }
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
          if (Error e = co_await WaitHandshakeIo(asio::socket_base::wait_read)) co_return e;
          break;
        case SSL_ERROR_WANT_WRITE:
          if (Error e = co_await WaitHandshakeIo(asio::socket_base::wait_write)) co_return e;
          break;
        case SSL_ERROR_WANT_CLIENT_HELLO_CB: {
          auto waitStarted = Timer::clock_type::now();
          while (hs.lookup == TlsHandshakeState::Lookup::kWaiting && !closed) {
            co_await certificateReady.async_wait();
          }
          handshakeDeadline += Timer::clock_type::now() - waitStarted;
          break;
        }
        default:
          co_return Failure("TLS handshake");
      }
    }
  }

  // The error of a failed OpenSSL call, with OpenSSL's reason when it has one.
  Error Failure(const char* what) {
    if (closed) return errClosed();
    unsigned long code = ERR_peek_error();
    if (code == 0) {
      ERR_clear_error();
      return Error(std::string(what) + (peerEnded ? ": connection ended by the client" : ": I/O error"));
    }
    return Error(std::string(what) + ": " + OpenSslErrorText());
  }

  // Stops both directions: later reads and writes give e, and a task waiting on the
  // socket wakes up to see it. (OpenSSL itself may answer a write after a fatal error
  // with a stale "want read".)
  // close_notify when the handshake completed, none has been sent, the connection is
  // neither broken nor closed and no write is in progress; never waits.
  void CloseNotifyIfPossible() {
    if (closed || writing || broken || phase != Phase::kDone || handshakeError ||
        (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0)
      return;
    ERR_clear_error();
    SSL_shutdown(ssl);  // sent if the socket takes it now
    ERR_clear_error();
  }

  Error Break(Error e) {
    if (!broken) {
      broken = std::move(e);
      asio::error_code ignored;
      socket.cancel(ignored);
    }
    return broken;
  }

  asio::awaitable<ReadResult> Read(std::span<std::byte> buffer) {
    for (;;) {
      if (closed) co_return ReadResult{.error = errClosed()};
      if (broken) co_return ReadResult{.error = broken};
      if (buffer.empty()) co_return ReadResult{};
      std::size_t got = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl, buffer.data(), buffer.size(), &got);
      if (hs.renegotiationAttempted) co_return ReadResult{.error = Break(errRenegotiation())};
      if (r == 1) co_return ReadResult{.n = got};
      Error e;
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
          e = co_await WaitIo(asio::socket_base::wait_read);
          break;
        case SSL_ERROR_WANT_WRITE:
          e = co_await WaitIo(asio::socket_base::wait_write);
          break;
        case SSL_ERROR_ZERO_RETURN:
          ERR_clear_error();
          if (inbound.InsideRecord())
            co_return ReadResult{.error = Error("TLS read: connection ended inside a record")};
          co_return ReadResult{.eof = true};
        default:
          co_return ReadResult{.error = Break(Failure("TLS read"))};
      }
      if (e) co_return ReadResult{.error = e};
    }
  }

  asio::awaitable<Error> Write(std::span<const std::byte> data) {
    while (!data.empty()) {
      if (closed) co_return errClosed();
      if (broken) co_return broken;
      std::size_t written = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl, data.data(), data.size(), &written);
      if (r == 1) {
        data = data.subspan(written);
        continue;
      }
      Error e;
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_WRITE:
          e = co_await WaitIo(asio::socket_base::wait_write);
          break;
        case SSL_ERROR_WANT_READ:
          e = co_await WaitIo(asio::socket_base::wait_read);
          break;
        default:
          e = Break(Failure("TLS write"));
          break;
      }
      if (e) co_return e;
    }
    co_return Error();
  }

  // One close_notify; a wait for the socket when it cannot go out at once. Never waits
  // for the peer's close_notify.
  asio::awaitable<Error> SendCloseNotify() {
    for (;;) {
      if (closed) co_return errClosed();
      if (broken) co_return broken;
      ERR_clear_error();
      int r = SSL_shutdown(ssl);
      if (r >= 0) {
        ERR_clear_error();
        co_return Error();
      }
      Error e;
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_WRITE:
          e = co_await WaitIo(asio::socket_base::wait_write);
          break;
        case SSL_ERROR_WANT_READ:  // sent; only the peer's close_notify is missing
          ERR_clear_error();
          co_return Error();
        default:
          co_return Break(Failure("TLS shutdown"));
      }
      if (e) co_return e;
    }
  }

  // Discards input that nobody will read, so that closing the socket sends a FIN: with
  // unread input the kernel answers the close with a reset, and the peer may lose the
  // alert or close_notify sent just before.
  void DrainUnread() {
    std::array<unsigned char, 16384> scratch;
    for (std::size_t total = 0; total < kDrainLimit;) {
      ssize_t n = ::recv(socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
};

void TlsConnection::State::Mailbox::Deliver(Result<ServedCertificatePtr> answer) {
  std::lock_guard lock(mu);
  if (owner == nullptr) return;
  asio::post(executor, [box = shared_from_this(), answer = std::move(answer)]() mutable {
    std::lock_guard lock(box->mu);
    if (box->owner != nullptr) box->owner->OnCertificate(std::move(answer));
  });
}

TlsConnection::TlsConnection(Socket socket, const TlsContext& context)
    : state_(std::make_unique<State>(std::move(socket), context)) {}

TlsConnection::~TlsConnection() = default;

asio::awaitable<Error> TlsConnection::Handshake() {
  State& s = *state_;
  if (s.phase == State::Phase::kNotStarted) {
    s.phase = State::Phase::kRunning;
    s.handshakeError = co_await s.RunHandshake();
    s.phase = State::Phase::kDone;
    s.handshakeEnded.cancel();
  }
  while (s.phase != State::Phase::kDone) co_await s.handshakeEnded.async_wait();
  co_return s.handshakeError;
}

const std::string& TlsConnection::ServerName() const { return state_->hs.hello.summary.serverName; }

bool TlsConnection::HandshakeComplete() const {
  return state_->phase == State::Phase::kDone && !state_->handshakeError;
}

std::uint16_t TlsConnection::NegotiatedVersion() const {
  return HandshakeComplete() ? static_cast<std::uint16_t>(SSL_version(state_->ssl)) : 0;
}

std::uint16_t TlsConnection::NegotiatedSuite() const {
  const SSL_CIPHER* cipher = HandshakeComplete() ? SSL_get_current_cipher(state_->ssl) : nullptr;
  return cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
}

bool TlsConnection::Resumed() const { return HandshakeComplete() && SSL_session_reused(state_->ssl) == 1; }

bool TlsConnection::AnsweredValidation() const { return HandshakeComplete() && state_->hs.validation; }

asio::awaitable<ReadResult> TlsConnection::ReadSome(std::span<std::byte> buffer) {
  // Once the handshake has succeeded, reads and writes skip the extra coroutine of
  // Handshake().
  if (!HandshakeComplete()) {
    if (Error e = co_await Handshake()) co_return ReadResult{.error = e};
  }
  co_return co_await state_->Read(buffer);
}

asio::awaitable<Error> TlsConnection::WaitReadable() {
  if (!HandshakeComplete()) {
    if (Error e = co_await Handshake()) co_return e;
  }
  State& s = *state_;
  if (s.closed) co_return errClosed();
  if (s.broken) co_return s.broken;
  if (SSL_has_pending(s.ssl) == 1 || !NothingToRead(s.socket.native_handle())) co_return Error();
  co_return co_await s.WaitIo(asio::socket_base::wait_read);
}

asio::awaitable<Error> TlsConnection::WriteAll(std::span<const std::byte> data) {
  if (!HandshakeComplete()) {
    if (Error e = co_await Handshake()) co_return e;
  }
  State& s = *state_;
  s.writing = true;
  Error e = co_await s.Write(data);
  s.writing = false;
  co_return e;
}

asio::awaitable<Error> TlsConnection::ShutdownWrite() {
  if (Error e = co_await Handshake()) co_return e;
  State& s = *state_;
  s.writing = true;
  Error e = co_await s.SendCloseNotify();
  s.writing = false;
  co_return e;
}

// The connection keeps the error; every later operation gives it.
void TlsConnection::Abort() { (void)state_->Break(errAborted()); }

void TlsConnection::Cut() {
  state_->CloseNotifyIfPossible();
  Abort();
}

void TlsConnection::Close() {
  State& s = *state_;
  if (s.closed) return;
  s.CloseNotifyIfPossible();
  s.closed = true;
  if (s.socket.is_open()) s.DrainUnread();
  asio::error_code ignored;
  s.socket.close(ignored);
  s.handshakeEnded.cancel();
  s.certificateReady.cancel();
}

Socket& TlsConnection::socket() { return state_->socket; }

}  // namespace tolvex
