// One TLS server connection over an accepted TCP socket, driven by coroutines on the
// socket's event loop. One task may read while another writes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "serving/detail/async.h"
#include "serving/tls_context.h"

namespace tolvex {

// What a connection's first bytes are: a TLS handshake record (type 22, major version
// 3), a hello in the SSL 2.0 format (a length with its top bit set, then message type
// 1), or anything else; kNeedMore until enough bytes have come to tell.
enum class FirstBytes { kNeedMore, kTlsHandshake, kSsl2Hello, kNotTls };
FirstBytes ClassifyFirstBytes(const unsigned char* b, std::size_t n);

struct ReadResult {
  std::size_t n = 0;  // bytes placed in the buffer
  bool eof = false;   // the peer ended its stream (close_notify or TCP end between records)
  Error error;        // any other failure
};

class TlsConnection {
 public:
  TlsConnection(Socket socket, const TlsContext& context);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the handshake once; later calls give the first call's outcome.
  asio::awaitable<Error> Handshake();
  // The server name the client sent (bytes as sent), empty when none; after Handshake.
  const std::string& ServerName() const;

  // The state of a completed handshake: the negotiated version (0x0301 to 0x0304) and
  // suite code, and whether a session was resumed. Zeros and false before completion.
  bool HandshakeComplete() const;
  std::uint16_t NegotiatedVersion() const;
  std::uint16_t NegotiatedSuite() const;
  bool Resumed() const;
  // For the access log: the suite's OpenSSL name and the protocol ALPN chose (empty when
  // none) of a completed handshake; the last fatal alert sent in the clear (0 for none).
  const char* CipherName() const;
  std::string_view Alpn() const;
  unsigned char SentAlert() const;
  // Whether the completed handshake answered a tls-alpn-01 validation; such a
  // connection carries no data and is closed without routing.
  bool AnsweredValidation() const;

  // Returns once a read would find input: a record already received, bytes or the end
  // on the socket. Runs the handshake first if needed. Holds no buffer while it waits;
  // an error is the connection's (closed, aborted, broken) or the wait's.
  asio::awaitable<Error> WaitReadable();
  // The plaintext of at most one record. Runs the handshake first if needed.
  asio::awaitable<ReadResult> ReadSome(std::span<std::byte> buffer);
  // Writes all of data; an error when any of it could not be written.
  asio::awaitable<Error> WriteAll(std::span<const std::byte> data);

  // Sends close_notify, ending this side's stream; reading goes on (the peer may still
  // send). The writer's operation: not while a WriteAll is in progress.
  asio::awaitable<Error> ShutdownWrite();
  // Fails the read and the write in progress at once, and every later one; Close then
  // sends no close_notify.
  void Abort();
  // Ends the connection from this side now: close_notify when it can go out at once (as
  // Close sends it), then Abort.
  void Cut();

  // close_notify when the handshake completed, none has been sent, the connection was
  // not broken or aborted and no write is in progress; then the TCP close.
  void Close();

  Socket& socket();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex
