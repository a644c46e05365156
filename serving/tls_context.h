// The TLS settings of the process: one OpenSSL context configuration (versions, suites
// and their order, curves, session tickets under one key per process) and the
// certificate callback that every handshake asks.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "certificates/certificates.h"

namespace tolvex {

// Answers at once (a value) or later through the CertificateReady callback (nullopt),
// exactly like CertManager::CertificateForHello.
using CertificateSource = std::function<std::optional<Result<ServedCertificatePtr>>(
    const ClientHelloSummary& hello, CertificateReady done)>;

// The TLS versions a server speaks, as wire values (0x0301 TLS 1.0 to 0x0304 TLS 1.3).
struct TlsVersions {
  std::uint16_t min = 0x0301;
  std::uint16_t max = 0x0303;
};

class TlsContext {
 public:
  // TLS 1.0 to 1.2 unless told otherwise. With TLS 1.3 in range, its connections use
  // the three TLS 1.3 suites and the groups X25519, P-256 and P-384; TLS 1.2 connections
  // keep the groups and signature rules of a 1.2 server and its ECDHE AES-GCM suites
  // only; TLS 1.0 and 1.1 connections keep everything.
  static Result<std::unique_ptr<TlsContext>> New(CertificateSource certificates, TlsVersions versions = {});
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
