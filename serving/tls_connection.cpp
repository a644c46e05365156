#include "serving/detail/tls_connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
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
// The bytes a waiting connection reads into (see State::inbox): a small record whole.
constexpr std::size_t kInboxSize = 512;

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
  Timer handshakeEnded;    // wakes tasks waiting for a handshake in progress
  Timer certificateReady;  // wakes the handshake when a late certificate arrives
  Timer handshakeLimit;    // ends a handshake whose client takes too long
  Phase phase = Phase::kNotStarted;
  Timer::time_point handshakeDeadline;
  bool handshakeTimedOut = false;
  Error handshakeError;
  bool closed = false;
  bool writing = false;
  // Set once the connection can no longer be used in either direction: after a fatal
  // TLS error (OpenSSL has sent or received a fatal alert) or a renegotiation attempt.
  Error broken;

  // Input read from the socket before OpenSSL asks for it. A connection that waits for
  // input waits in a read of the event loop into these few bytes (one system call when
  // input comes, none to start the wait), and OpenSSL takes them first. Small records
  // arrive whole; a larger one is read on by OpenSSL straight from the socket.
  std::array<unsigned char, kInboxSize> inbox;
  std::size_t inboxBegin = 0;
  std::size_t inboxEnd = 0;
  // The last read of the socket filled what it was given, so more input may be there.
  // When it did not, the socket was empty then: OpenSSL is told to wait without a read
  // that would find nothing.
  bool socketMayHoldMore = false;
  bool peerEnded = false;  // the TCP end has been read
  unsigned char sentAlert = 0;  // the last fatal alert sent in the clear
  Error readFailure;       // a failed read of the socket, given to OpenSSL after the inbox
  RecordBoundary inbound;

  State(Socket s, const TlsContext& c)
      : socket(std::move(s)),
        context(c),
        handshakeEnded(socket.get_executor(), Timer::time_point::max()),
        certificateReady(socket.get_executor(), Timer::time_point::max()),
        handshakeLimit(socket.get_executor()) {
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

  // ---- The socket under OpenSSL: a BIO reading the inbox first, then the socket.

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
    if (self->inboxBegin < self->inboxEnd) {
      std::size_t n = std::min(static_cast<std::size_t>(size), self->inboxEnd - self->inboxBegin);
      std::memcpy(bytes, self->inbox.data() + self->inboxBegin, n);
      self->inboxBegin += n;
      self->inbound.Feed(bytes, n);
      return static_cast<int>(n);
    }
    if (self->peerEnded) return 0;
    if (self->readFailure || !self->socket.is_open()) return -1;
    if (!self->socketMayHoldMore) {
      BIO_set_retry_read(bio);
      return -1;
    }
    ssize_t n = ::recv(self->socket.native_handle(), bytes, static_cast<std::size_t>(size), 0);
    if (n > 0) {
      self->socketMayHoldMore = n == size;
      self->inbound.Feed(bytes, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      self->peerEnded = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      self->socketMayHoldMore = false;
      BIO_set_retry_read(bio);
      return -1;
    }
    self->readFailure = Error(std::strerror(errno));
    return -1;
  }

  static int WriteForBio(BIO* bio, const char* in, int size) {
    auto* self = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (!self->socket.is_open()) return -1;
    std::array<unsigned char, 7> alert;
    // (TLS 1.3 connections get RFC 8446's alerts as OpenSSL chooses them.)
    if (self->hs.version != kTls13 && IsPlaintextFatalAlert(reinterpret_cast<const unsigned char*>(in), size)) {
      std::memcpy(alert.data(), in, alert.size());
      alert[6] = EndpointAlert(SSL_get_state(self->ssl), alert[6]);
      self->sentAlert = alert[6];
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
        return self->peerEnded && self->inboxBegin == self->inboxEnd ? 1 : 0;
      default:
        return 0;
    }
  }

  // ---- Waiting on the socket.

  // Why a wait on the socket ended early: the connection closed, broken or aborted, or
  // its handshake out of time; none when it ended for input or output.
  Error Interrupted() const {
    if (closed) return errClosed();
    if (handshakeTimedOut) return errHandshakeTime();
    if (broken) return broken;
    return Error();
  }

  // Waits for input and reads what has come into the inbox, behind what is there. The
  // end of the stream and a failed read are kept for OpenSSL, which reports them in
  // turn; the error is the wait's own.
  asio::awaitable<Error> FillInbox() {
    if (Error e = Interrupted()) co_return e;
    if (inboxBegin == inboxEnd) inboxBegin = inboxEnd = 0;
    std::size_t room = inbox.size() - inboxEnd;
    if (room == 0 || peerEnded || readFailure) co_return Interrupted();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(inbox.data() + inboxEnd, room));
    inboxEnd += n;
    socketMayHoldMore = n == room;
    if (Error e = Interrupted()) co_return e;
    if (ec == asio::error::eof) {
      peerEnded = true;
    } else if (ec == asio::error::operation_aborted) {
      co_return Error(ec.message());
    } else if (ec) {
      readFailure = Error(ec.message());
    }
    co_return Error();
  }

  // A wait for the socket to take output (or, for a writer, for input to come: then
  // OpenSSL reads the socket itself).
  asio::awaitable<Error> WaitIo(asio::socket_base::wait_type type) {
    auto [ec] = co_await socket.async_wait(type);
    if (Error e = Interrupted()) co_return e;
    if (ec && ec != asio::error::operation_aborted) co_return Error(ec.message());
    if (type == asio::socket_base::wait_read) socketMayHoldMore = true;
    co_return Error();
  }

  // The handshake's time runs on one timer: set when it starts, stopped while the
  // certificate is looked up, set again with the waited time added.
  void StartHandshakeClock() {
    handshakeLimit.expires_at(handshakeDeadline);
    handshakeLimit.async_wait([box = mailbox](asio::error_code ec) {
      if (ec) return;
      std::lock_guard lock(box->mu);
      if (box->owner != nullptr) box->owner->HandshakeTimeUp();
    });
  }
  void HandshakeTimeUp() {
    if (phase != Phase::kRunning || handshakeTimedOut || Timer::clock_type::now() < handshakeDeadline) return;
    handshakeTimedOut = true;
    asio::error_code ignored;
    socket.cancel(ignored);
  }

  // ---- The handshake.

  void SendAlert(unsigned char description) {
    sentAlert = description;
    const unsigned char record[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, description};
    [[maybe_unused]] ssize_t n =
        ::send(socket.native_handle(), record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads the first bytes and refuses input that is no TLS handshake record (OpenSSL
  // would close without an alert) and hellos in the SSL 2.0 format. What was read is
  // handed to OpenSSL first.
  asio::awaitable<Error> ReadFirstBytes() {
    for (;;) {
      switch (ClassifyFirstBytes(inbox.data() + inboxBegin, inboxEnd - inboxBegin)) {
        case FirstBytes::kTlsHandshake:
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
      if (peerEnded) co_return Error("TLS handshake: client closed the connection");
      if (readFailure) co_return Error("TLS handshake: " + readFailure.text());
      if (Error e = co_await FillInbox()) co_return e;
    }
  }

  asio::awaitable<Error> RunHandshake() {
    if (setupError) co_return setupError;
    if (closed) co_return errClosed();
    // The client's time: the whole handshake, less the waits for its certificate.
    handshakeDeadline = Timer::clock_type::now() + context.handshakeLimit();
    StartHandshakeClock();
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
          if (Error e = co_await FillInbox()) co_return e;
          break;
        case SSL_ERROR_WANT_WRITE:
          if (Error e = co_await WaitIo(asio::socket_base::wait_write)) co_return e;
          break;
        case SSL_ERROR_WANT_CLIENT_HELLO_CB: {
          auto waitStarted = Timer::clock_type::now();
          handshakeLimit.cancel();
          while (hs.lookup == TlsHandshakeState::Lookup::kWaiting && !closed) {
            co_await certificateReady.async_wait();
          }
          handshakeDeadline += Timer::clock_type::now() - waitStarted;
          StartHandshakeClock();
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
          e = co_await FillInbox();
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
    s.handshakeLimit.cancel();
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

const char* TlsConnection::CipherName() const {
  const SSL_CIPHER* cipher = HandshakeComplete() ? SSL_get_current_cipher(state_->ssl) : nullptr;
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

std::string_view TlsConnection::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned int size = 0;
  if (HandshakeComplete()) SSL_get0_alpn_selected(state_->ssl, &data, &size);
  return data ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
}

unsigned char TlsConnection::SentAlert() const { return state_->sentAlert; }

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
  if (Error e = s.Interrupted()) co_return e;
  if (SSL_has_pending(s.ssl) == 1 || s.inboxBegin < s.inboxEnd || s.peerEnded || s.readFailure)
    co_return Error();
  co_return co_await s.FillInbox();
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
  s.handshakeLimit.cancel();
}

Socket& TlsConnection::socket() { return state_->socket; }

}  // namespace tolvex
