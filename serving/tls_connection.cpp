#include "serving/detail/tls_connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "serving/detail/buffer_pool.h"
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
const Error& errNotTls() {
  static const Error error("TLS handshake: input is not a TLS handshake record");
  return error;
}
const Error& errSsl2() {
  static const Error error("TLS handshake: SSL 2.0 hello");
  return error;
}
const Error& errClientClosed() {
  static const Error error("TLS handshake: client closed the connection");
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
  using Clock = EventLoop::Clock;
  enum class Phase { kNotStarted, kRunning, kDone };

  // The certificate lookup may answer on another thread, after the connection is gone.
  // The answer is posted to the loop through this box, whose owner the connection
  // clears when it ends: both only on the loop's thread.
  struct Mailbox {
    EventLoop* loop;
    State* owner;
  };

  FileDescriptor socket;
  const TlsContext& context;
  EventLoop& loop;
  void (*resume)(void*);
  void* owner;
  SSL* ssl = nullptr;
  Error setupError;

  TlsHandshakeState hs;
  std::shared_ptr<Mailbox> mailbox;  // made at the first lookup that answers later
  LoopTimer handshakeTimer;           // ends a handshake whose client takes too long
  Phase phase = Phase::kNotStarted;
  Clock::time_point handshakeDeadline;
  Clock::time_point certificateWaitStarted;
  bool handshakeTimedOut = false;
  Error handshakeError;
  Error firstBytesError;  // why the first bytes were refused before OpenSSL saw them
  bool closed = false;
  // Set once the connection can no longer be used in either direction: after a fatal
  // TLS error (OpenSSL has sent or received a fatal alert), a renegotiation attempt,
  // a failed send or an abort.
  Error broken;

  // What epoll said of the socket since a read or write last found it drained or full.
  bool readable = false;
  bool writable = true;
  bool peerGone = false;  // hang-up or the peer's end seen: reads go on until they tell
  bool readWantsWrite = false;  // a read is waiting for the outbox to drain

  // The first bytes until they tell what the input is (see ClassifyFirstBytes).
  bool classified = false;
  std::array<unsigned char, 2> stash{};
  std::size_t stashed = 0;

  bool peerEnded = false;        // the TCP end has been read
  unsigned char sentAlert = 0;   // the last fatal alert sent in the clear
  Error readFailure;             // a failed read of the socket, given to OpenSSL in turn
  RecordBoundary inbound;

  OutboxBuffer outbox;
  std::size_t outBegin = 0, outEnd = 0;
  bool sendFailed = false;  // the socket refused output for good
  // Ours: OpenSSL forgets that it sent close_notify when it takes a TCP end for the
  // peer's close_notify.
  bool closeNotifySent = false;

  State(FileDescriptor s, const TlsContext& c, EventLoop& l, void (*r)(void*), void* o)
      : socket(std::move(s)),
        context(c),
        loop(l),
        resume(r),
        owner(o),
        handshakeTimer(l, &State::HandshakeTimeUp, this) {
    hs.lookUp = [this](const ClientHelloSummary& hello) { return LookUp(hello); };
    ssl = SSL_new(context.native());
    BIO* bio = BIO_new(SocketBioMethod());
    if (ssl == nullptr || bio == nullptr) {
      BIO_free(bio);
      setupError = Error("TLS connection setup: " + OpenSslErrorText());
      return;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, &hs);
    SSL_set_accept_state(ssl);
  }

  ~State() {
    if (mailbox) mailbox->owner = nullptr;
    SSL_free(ssl);
  }

  std::optional<Result<ServedCertificatePtr>> LookUp(const ClientHelloSummary& hello) {
    const CertificateSource& source = context.certificates();
    if (!source) return Result<ServedCertificatePtr>(Error("no certificate source"));
    if (!mailbox) mailbox = std::make_shared<Mailbox>(Mailbox{&loop, this});
    return source(hello, [box = mailbox](Result<ServedCertificatePtr> answer) {
      box->loop->Post([box, answer = std::move(answer)]() mutable {
        if (box->owner != nullptr) box->owner->OnCertificate(std::move(answer));
      });
    });
  }

  void OnCertificate(Result<ServedCertificatePtr> answer) {
    if (hs.lookup != TlsHandshakeState::Lookup::kWaiting) return;
    hs.certificate = std::move(answer);
    hs.lookup = TlsHandshakeState::Lookup::kAnswered;
    // The client's time stood still while its certificate was looked up.
    handshakeDeadline += Clock::now() - certificateWaitStarted;
    handshakeTimer.Arm(handshakeDeadline);
    resume(owner);
  }

  static void HandshakeTimeUp(void* self) {
    auto* s = static_cast<State*>(self);
    if (s->phase != Phase::kRunning || s->hs.lookup == TlsHandshakeState::Lookup::kWaiting) return;
    s->handshakeTimedOut = true;
    s->resume(s->owner);
  }

  // ---- The socket under OpenSSL: reads straight from it, writes into the outbox.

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
      return static_cast<State*>(BIO_get_data(bio))->ReadForBio(bio, reinterpret_cast<unsigned char*>(out), size);
    } catch (...) {
      return -1;
    }
  }
  static int BioWrite(BIO* bio, const char* in, int size) noexcept {
    try {
      return static_cast<State*>(BIO_get_data(bio))->WriteForBio(bio, reinterpret_cast<const unsigned char*>(in),
                                                                 size);
    } catch (...) {
      return -1;
    }
  }
  static long BioCtrl(BIO* bio, int cmd, long, void*) noexcept {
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

  int ReadForBio(BIO* bio, unsigned char* out, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (peerEnded) return 0;
    if (readFailure || !socket || firstBytesError) return -1;
    if (!readable) {
      BIO_set_retry_read(bio);
      return -1;
    }
    // Until the first bytes are classified, the few that came first are kept back.
    std::size_t have = 0;
    if (!classified) {
      have = std::min(stashed, static_cast<std::size_t>(size));
      std::memcpy(out, stash.data(), have);
    }
    const std::size_t room = static_cast<std::size_t>(size) - have;
    ssize_t n = ::recv(socket.get(), out + have, room, 0);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < room && !peerGone) readable = false;
      have += static_cast<std::size_t>(n);
      if (!classified && !Classify(out, have)) {
        if (firstBytesError) return -1;
        BIO_set_retry_read(bio);
        return -1;
      }
      inbound.Feed(out, have);
      return static_cast<int>(have);
    }
    if (n == 0) {
      peerEnded = true;
      if (!classified) firstBytesError = errClientClosed();
      return classified ? 0 : -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (errno != EINTR) readable = false;
      BIO_set_retry_read(bio);
      return -1;
    }
    readFailure = Error(std::strerror(errno));
    if (!classified) firstBytesError = Error("TLS handshake: " + readFailure.text());
    return -1;
  }

  // Looks at the first bytes: input that is no TLS handshake record (OpenSSL would close
  // without an alert) and hellos in the SSL 2.0 format are refused with an alert of our
  // own. False while more bytes are needed (they wait in the stash) or when refused.
  bool Classify(const unsigned char* bytes, std::size_t n) {
    switch (ClassifyFirstBytes(bytes, n)) {
      case FirstBytes::kTlsHandshake:
        classified = true;
        stashed = 0;
        return true;
      case FirstBytes::kSsl2Hello:
        SendAlert(kAlertProtocolVersion);
        firstBytesError = errSsl2();
        return false;
      case FirstBytes::kNotTls:
        SendAlert(kAlertUnexpectedMessage);
        firstBytesError = errNotTls();
        return false;
      case FirstBytes::kNeedMore:
        break;
    }
    std::memcpy(stash.data(), bytes, n);  // at most two bytes leave it undecided
    stashed = n;
    return false;
  }

  int WriteForBio(BIO* bio, const unsigned char* in, int size) {
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (!socket || broken) return -1;
    const auto n = static_cast<std::size_t>(size);
    // A record goes into the outbox whole; when it does not fit, what waits goes out first.
    if (OutboxRoom() < n) {
      if (!FlushOutbox()) return -1;
      if (OutboxRoom() < n) {
        BIO_set_retry_write(bio);
        return -1;
      }
    }
    if (!outbox.held()) {
      outbox.Take();
      outBegin = outEnd = 0;
    }
    auto* at = reinterpret_cast<unsigned char*>(outbox.data()) + outEnd;
    std::memcpy(at, in, n);
    // (TLS 1.3 connections get RFC 8446's alerts as OpenSSL chooses them.)
    if (hs.version != kTls13 && IsPlaintextFatalAlert(at, size)) {
      at[6] = EndpointAlert(SSL_get_state(ssl), at[6]);
      sentAlert = at[6];
    }
    outEnd += n;
    return size;
  }

  std::size_t OutboxRoom() const {
    if (!outbox.held()) return kOutboxSize;
    return outBegin == outEnd ? kOutboxSize : kOutboxSize - outEnd;
  }

  // Sends what waits in the outbox; true when it is empty. A failed send breaks the
  // connection.
  bool FlushOutbox() {
    while (outBegin < outEnd) {
      if (!writable || sendFailed) return false;
      ssize_t n = ::send(socket.get(), outbox.data() + outBegin, outEnd - outBegin, MSG_NOSIGNAL);
      if (n >= 0) {
        outBegin += static_cast<std::size_t>(n);
        if (outBegin < outEnd) writable = false;  // the socket took what it had room for
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writable = false;
        return false;
      }
      sendFailed = true;
      (void)Break(Error(std::strerror(errno)));
      return false;
    }
    outbox.GiveBack();
    outBegin = outEnd = 0;
    return true;
  }

  // ---- The handshake.

  void SendAlert(unsigned char description) {
    sentAlert = description;
    const unsigned char record[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, description};
    [[maybe_unused]] ssize_t n = ::send(socket.get(), record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  TlsWait EndHandshake(Error e) {
    phase = Phase::kDone;
    handshakeError = std::move(e);
    handshakeTimer.Disarm();
    return TlsWait::kNone;
  }

  TlsWait StepHandshake() {
    if (phase == Phase::kDone) return TlsWait::kNone;
    if (phase == Phase::kNotStarted) {
      phase = Phase::kRunning;
      if (setupError) return EndHandshake(setupError);
      // The client's time: the whole handshake, less the waits for its certificate.
      handshakeDeadline = Clock::now() + context.handshakeLimit();
      handshakeTimer.Arm(handshakeDeadline);
    }
    if (closed) return EndHandshake(errClosed());
    if (broken) return EndHandshake(broken);
    if (handshakeTimedOut) return EndHandshake(errHandshakeTime());
    if (hs.lookup == TlsHandshakeState::Lookup::kWaiting) return TlsWait::kCertificate;
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      const bool flushed = FlushOutbox();
      if (broken) return EndHandshake(broken);
      if (r == 1) {
        ERR_clear_error();
        if (!flushed) return TlsWait::kWritable;  // the last flight waits for the socket
        return EndHandshake(Error());
      }
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
          if (firstBytesError) return EndHandshake(firstBytesError);
          return flushed ? TlsWait::kReadable : TlsWait::kWritable;
        case SSL_ERROR_WANT_WRITE:
          if (flushed) continue;  // the outbox had filled and is empty now
          return TlsWait::kWritable;
        case SSL_ERROR_WANT_CLIENT_HELLO_CB:
          certificateWaitStarted = Clock::now();
          handshakeTimer.Disarm();
          return TlsWait::kCertificate;
        default:
          if (firstBytesError) return EndHandshake(firstBytesError);
          return EndHandshake(Failure("TLS handshake"));
      }
    }
  }

  // The error of a failed OpenSSL call, with OpenSSL's reason when it has one.
  Error Failure(const char* what) {
    if (closed) return errClosed();
    unsigned long code = ERR_peek_error();
    if (code == 0) {
      ERR_clear_error();
      if (readFailure) return Error(std::string(what) + ": " + readFailure.text());
      return Error(std::string(what) + (peerEnded ? ": connection ended by the client" : ": I/O error"));
    }
    return Error(std::string(what) + ": " + OpenSslErrorText());
  }

  // close_notify when the handshake completed, none has been sent and the connection
  // is neither broken nor closed; sent if the socket takes it now, never waited for.
  void CloseNotifyIfPossible() {
    if (closed || broken || phase != Phase::kDone || handshakeError || closeNotifySent ||
        (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0)
      return;
    closeNotifySent = true;
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
    (void)FlushOutbox();
  }

  Error Break(Error e) {
    if (!broken) broken = std::move(e);
    return broken;
  }

  ReadResult Read(std::span<std::byte> buffer) {
    if (closed) return ReadResult{.error = errClosed()};
    if (broken) return ReadResult{.error = broken};
    // A failed handshake leaves nothing to read: its outcome is every later one's.
    if (handshakeError) return ReadResult{.error = handshakeError};
    if (buffer.empty()) return ReadResult{};
    readWantsWrite = false;
    std::size_t got = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl, buffer.data(), buffer.size(), &got);
    if (hs.renegotiationAttempted) return ReadResult{.error = Break(errRenegotiation())};
    if (r == 1) {
      // A read may have answered something (a key update): it goes out with the next flush.
      if (outBegin < outEnd) (void)FlushOutbox();
      return ReadResult{.n = got};
    }
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        if (outBegin < outEnd && !FlushOutbox() && broken) return ReadResult{.error = broken};
        return ReadResult{};
      case SSL_ERROR_WANT_WRITE:
        if (!FlushOutbox() && broken) return ReadResult{.error = broken};
        readWantsWrite = true;
        return ReadResult{};
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        if (inbound.InsideRecord()) return ReadResult{.error = Error("TLS read: connection ended inside a record")};
        return ReadResult{.eof = true};
      default:
        return ReadResult{.error = Break(Failure("TLS read"))};
    }
  }

  WriteResult Write(std::span<const std::byte> data) {
    if (handshakeError) return WriteResult{.error = handshakeError};
    WriteResult result;
    while (result.n < data.size()) {
      if (closed) return WriteResult{.n = result.n, .error = errClosed()};
      if (broken) return WriteResult{.n = result.n, .error = broken};
      std::size_t written = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl, data.data() + result.n, data.size() - result.n, &written);
      if (r == 1) {
        result.n += written;
        continue;
      }
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_WRITE:
          if (FlushOutbox()) continue;
          if (broken) return WriteResult{.n = result.n, .error = broken};
          result.blocked = true;
          return result;
        case SSL_ERROR_WANT_READ:
          result.blocked = true;
          return result;
        default:
          return WriteResult{.n = result.n, .error = Break(Failure("TLS write"))};
      }
    }
    if (!FlushOutbox()) {
      if (broken) return WriteResult{.n = result.n, .error = broken};
      result.blocked = true;
    }
    return result;
  }

  // One close_notify into the outbox, sent if the socket takes it. Never waits for the
  // peer's close_notify.
  Error SendCloseNotify() {
    if (closed) return errClosed();
    if (broken) return broken;
    if (closeNotifySent) return Error();
    closeNotifySent = true;
    ERR_clear_error();
    int r = SSL_shutdown(ssl);
    if (r < 0) {
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_READ:  // sent; only the peer's close_notify is missing
          break;
        default:
          return Break(Failure("TLS shutdown"));
      }
    }
    ERR_clear_error();
    (void)FlushOutbox();
    return broken;
  }

  // Discards input that nobody will read, so that closing the socket sends a FIN: with
  // unread input the kernel answers the close with a reset, and the peer may lose the
  // alert or close_notify sent just before.
  void DrainUnread() {
    std::array<unsigned char, 16384> scratch;
    for (std::size_t total = 0; total < kDrainLimit;) {
      ssize_t n = ::recv(socket.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
};

TlsConnection::TlsConnection(FileDescriptor socket, const TlsContext& context, EventLoop& loop,
                             void (*resume)(void*), void* owner)
    : state_(std::make_unique<State>(std::move(socket), context, loop, resume, owner)) {}

TlsConnection::~TlsConnection() = default;

int TlsConnection::fd() const { return state_->socket.get(); }

void TlsConnection::Ready(std::uint32_t events) {
  State& s = *state_;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s.writable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.peerGone = true;
}

TlsWait TlsConnection::Handshake(Error& failure) {
  TlsWait wait = state_->StepHandshake();
  failure = state_->phase == State::Phase::kDone ? state_->handshakeError : Error();
  return wait;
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

bool TlsConnection::MayRead() const {
  const State& s = *state_;
  return s.readable || s.broken || s.closed || SSL_has_pending(s.ssl) == 1 || (s.readWantsWrite && s.writable);
}

ReadResult TlsConnection::Read(std::span<std::byte> buffer) { return state_->Read(buffer); }

WriteResult TlsConnection::Write(std::span<const std::byte> data) { return state_->Write(data); }

bool TlsConnection::Flush() { return state_->FlushOutbox(); }

bool TlsConnection::HasPendingOutput() const { return state_->outBegin < state_->outEnd; }

Error TlsConnection::ShutdownWrite() { return state_->SendCloseNotify(); }

// The connection keeps the error; every later operation gives it.
void TlsConnection::Abort() { (void)state_->Break(errAborted()); }

void TlsConnection::Cut() {
  state_->CloseNotifyIfPossible();
  Abort();
}

const Error& TlsConnection::Broken() const { return state_->broken; }

void TlsConnection::Close() {
  State& s = *state_;
  if (s.closed) return;
  s.CloseNotifyIfPossible();
  // An alert (of a failed handshake, of a broken record) may still wait in the outbox;
  // after an abort, nothing more goes out.
  if (s.broken != errAborted()) (void)s.FlushOutbox();
  s.closed = true;
  // After the peer's end there is nothing left to read.
  if (s.socket && !s.peerEnded) s.DrainUnread();
  s.socket.reset();
  s.outbox.GiveBack();
  s.outBegin = s.outEnd = 0;
  s.handshakeTimer.Disarm();
}

}  // namespace tolvex
