// The access log's record of one connection and its line (see serving/access_log.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "serving/detail/socket_address.h"

namespace tolvex {

// How a connection ended, as the access log names it.
enum class ConnectionEnd {
  kClientClose,         // the client ended its stream first, both ends passed on
  kUpstreamClose,       // the upstream did
  kIdleTimeout,         // no byte either way for --idle-timeout
  kHalfCloseTimeout,    // one direction over, the other quiet for --half-close-timeout
  kReset,               // a direction failed: a reset, a broken connection, a cut at stop
  kHandshakeFailed,     // with the alert sent, when one was
  kNoHostnameMatch,
  kUpstreamUnreachable,
  kValidation,          // a tls-alpn-01 validation answered by the handshake
};
std::string_view ConnectionEndName(ConnectionEnd end);

struct AccessRecord {
  std::chrono::system_clock::time_point end;       // when the connection ended
  const SocketAddress* client = nullptr;           // the TCP peer
  std::string_view listener;                       // the listen address text
  std::string_view serverName;                     // as sent, empty for none
  std::string_view upstream;                       // connected to (or last tried), empty for none
  std::uint16_t tlsVersion = 0;                    // wire value, 0 before a completed handshake
  std::string_view cipher;                         // OpenSSL's name, empty before
  bool resumed = false;
  std::string_view alpn;
  std::chrono::steady_clock::duration handshake{};  // from accept to the handshake's end
  std::chrono::steady_clock::duration duration{};   // from accept to the end
  std::uint64_t fromClient = 0, toClient = 0;       // relayed bytes
  ConnectionEnd how = ConnectionEnd::kReset;
  unsigned char alert = 0;                          // of a failed handshake, 0 for none
};

// Appends the record's JSON line (with its line feed) to out.
void AppendAccessLine(const AccessRecord& record, std::string& out);

// Whether the access log is on (StartAccessLog has run).
bool AccessLogOn();
// Hands the record to the writer, on the calling event loop's thread: the line is
// formed in a buffer of this thread's and appended to this loop's buffer, or dropped
// and counted when the buffer is full (the writer is behind). No I/O, no wait.
void LogAccess(const AccessRecord& record);

}  // namespace tolvex
