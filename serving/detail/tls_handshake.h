// What the OpenSSL callbacks of the TLS context keep for one connection. The
// connection owns it and hangs it on its SSL object; the callbacks find it there.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "certificates/served_certificate.h"
#include "serving/detail/tls_hello.h"

namespace tolvex {

// Starts the certificate lookup for a hello: the answer at once, or nullopt when it
// comes later (the connection then sets `certificate` and resumes the handshake).
using CertificateLookup =
    std::function<std::optional<Result<ServedCertificatePtr>>(const ClientHelloSummary& hello)>;

struct TlsHandshakeState {
  CertificateLookup lookUp;

  // Set by the client-hello callback once the hello has passed its checks.
  bool helloChecked = false;
  ClientHelloFacts hello;
  std::uint16_t version = 0;  // what this connection negotiates (kTls10 to kTls13)

  enum class Lookup { kNotAsked, kWaiting, kAnswered };
  Lookup lookup = Lookup::kNotAsked;
  std::optional<Result<ServedCertificatePtr>> certificate;

  // A tls-alpn-01 validation answered with its certificate: "acme-tls/1" is selected,
  // no session is resumed or ticketed, and the connection is not routed.
  bool validation = false;

  // Chosen once the certificate is known.
  std::span<const CipherSuite> usableSuites;  // our order; the TLS context's, which outlives us
  bool needsSignature = false;                // the chosen suite signs its key exchange
  bool signatureUsable = true;                // a TLS 1.2 signature algorithm is usable

  // The client-hello callback has chosen the certificate and settings; a later run is
  // for the second hello after a HelloRetryRequest.
  bool helloAnswered = false;

  bool handshakeDone = false;           // the first handshake completed
  bool renegotiationAttempted = false;  // a hello came after it

  static TlsHandshakeState* Of(const SSL* ssl) {
    return static_cast<TlsHandshakeState*>(SSL_get_app_data(ssl));
  }
};

// The raw parts of the hello OpenSSL's client-hello callback is handling (the spans
// point into OpenSSL's copy of it); nullopt when OpenSSL cannot list its extensions.
std::optional<ClientHelloParts> HelloPartsOf(SSL* ssl);

}  // namespace tolvex
