// The TLS settings of the process: one OpenSSL context configuration (versions, suites
// and their order, curves, session tickets under one key per process) and the
// certificate callback that every handshake asks.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "certificates/certificates.h"

namespace tolvex {

// Answers at once (a value) or later through the CertificateReady callback (nullopt),
// exactly like CertManager::CertificateForHello.
using CertificateSource = std::function<std::optional<Result<ServedCertificatePtr>>(
    const ClientHelloSummary& hello, CertificateReady done)>;

class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> New(CertificateSource certificates);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The OpenSSL context new connections are made from.
  SSL_CTX* native() const;
  const CertificateSource& certificates() const;

  // A handshake not completed within this much time of its client is given up (default
  // 60 s in all, however the client spreads its bytes; time spent waiting for the
  // certificate does not count). Set before any connection.
  std::chrono::milliseconds handshakeLimit() const;
  void setHandshakeLimit(std::chrono::milliseconds limit);

 private:
  TlsContext();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex
