// One TLS server connection over an accepted TCP socket, driven by its owner on the
// socket's event loop: the owner hands it the socket's events (Ready) and calls the
// step it waits on again once they say the socket can move. Nothing here blocks or
// waits by itself.
//
// What OpenSSL writes is gathered in the connection's outbox and sent with one system
// call per operation (a relayed read of two records is one send); the outbox and the
// record buffers are held only while bytes are in them.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "serving/detail/event_loop.h"
#include "serving/detail/file_descriptor.h"
#include "serving/tls_context.h"

namespace tolvex {

// What a connection's first bytes are: a TLS handshake record (type 22, major version
// 3), a hello in the SSL 2.0 format (a length with its top bit set, then message type
// 1), or anything else; kNeedMore until enough bytes have come to tell.
enum class FirstBytes { kNeedMore, kTlsHandshake, kSsl2Hello, kNotTls };
FirstBytes ClassifyFirstBytes(const unsigned char* b, std::size_t n);

// Where an operation stands: done, or waiting for the socket to have input or take
// output, or for the certificate of the hello; or failed (the error says why).
enum class TlsWait { kNone, kReadable, kWritable, kCertificate };

struct ReadResult {
  std::size_t n = 0;  // bytes placed in the buffer
  bool eof = false;   // the peer ended its stream (close_notify or TCP end between records)
  Error error;        // any other failure
  // Nothing to read now: wait for the socket (n is 0).
  bool blocked() const { return n == 0 && !eof && !error; }
};

struct WriteResult {
  std::size_t n = 0;  // bytes of the data taken (sealed into records)
  Error error;
  // Output is waiting for the socket: wait for it to be writable, then Flush().
  bool blocked = false;
};

class TlsConnection {
 public:
  // resume(owner) runs on the loop when a wait that no socket event ends is over: the
  // certificate has come, or the handshake's time has run out.
  TlsConnection(FileDescriptor socket, const TlsContext& context, EventLoop& loop, void (*resume)(void*),
                void* owner);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  int fd() const;
  // The events epoll reported for the socket.
  void Ready(std::uint32_t events);

  // Advances the handshake: kNone with no error when it has completed, a wait when it
  // needs one, kNone with the error when it failed (later calls give the same outcome).
  // The handshake has context.handshakeLimit() from its first call, less the waits for
  // its certificate; past it, it fails.
  TlsWait Handshake(Error& failure);
  bool HandshakeComplete() const;
  // The server name the client sent (bytes as sent), empty when none.
  const std::string& ServerName() const;

  // The state of a completed handshake: the negotiated version (0x0301 to 0x0304) and
  // suite code, and whether a session was resumed. Zeros and false before completion.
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

  // Whether a read would find something now: a record received, or the socket said
  // it has input (or ended).
  bool MayRead() const;
  // The plaintext of the records received, up to buffer's size. After the handshake.
  ReadResult Read(std::span<std::byte> buffer);
  // Seals data into records and sends them; what the socket did not take waits in the
  // outbox (blocked). After the handshake.
  WriteResult Write(std::span<const std::byte> data);
  // Sends what waits in the outbox; true when nothing waits any more. An error ends
  // the connection (Broken then tells it).
  bool Flush();
  bool HasPendingOutput() const;
  // Puts close_notify in the outbox and sends it; the peer may still send. An error
  // when the connection cannot.
  Error ShutdownWrite();

  // Fails every later operation; Close then sends no close_notify.
  void Abort();
  // Ends the connection from this side now: close_notify when it can go out at once (as
  // Close sends it), then Abort.
  void Cut();
  // The error that ended the connection, empty while it works.
  const Error& Broken() const;

  // close_notify when the handshake completed, none has been sent and the connection
  // was neither broken nor aborted, if the socket takes it at once; unread input is
  // discarded (so that the close sends a FIN, not a reset); then the TCP close.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex
