// The client-hello reader and what the endpoint decides from a hello: the split of the
// message body, the facts read from it, ECC usability, suite and signature choice.
#include <cstddef>
#include <cstdint>
#include <span>

#include "serving/detail/tls_hello.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<ClientHelloParts> parts = SplitClientHello(std::span(data, size));
  if (!parts) return 0;
  Result<ClientHelloFacts> facts = ReadClientHello(*parts);
  if (!facts) return 0;
  bool ecc = EccUsable(facts->summary);
  for (KeyKind key : {KeyKind::kEcdsa, KeyKind::kRsa}) {
    for (std::uint16_t version : {kTls10, kTls11, kTls12}) {
      std::vector<CipherSuite> usable = UsableSuites(AllCipherSuites(), key, ecc, version);
      (void)ChooseSuite(usable, *facts);
      (void)CipherListText(usable);
    }
    (void)SignatureAlgorithmsText(UsableSignatureAlgorithms(*facts, key));
  }
  return 0;
}
