// The fields of a TLS client hello that choosing a certificate looks at: the TLS endpoint
// fills it in, the certificate manager reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

struct ClientHelloSummary {
  std::vector<std::uint16_t> cipherSuites;     // in the client's order, signalling values included
  std::string serverName;                      // first host_name of server_name, bytes as sent
  std::vector<std::uint16_t> supportedCurves;  // named-curve codes, client's order
  std::vector<std::uint8_t> supportedPoints;   // point format codes
  std::vector<std::string> alpnProtocols;      // application_layer_protocol_negotiation, empty when absent
};

}  // namespace tolvex
