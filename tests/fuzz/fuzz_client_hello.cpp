// The client-hello reader and what the endpoint decides from a hello: the split of the
// message body, the facts read from it, ECC usability, suite and signature choice, and
// the TLS version chosen from the hello's version field or supported_versions list.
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
  // The version choice of every server range, and the counters' suite numbers.
  for (std::uint16_t min : {kTls10, kTls12, kTls13}) {
    for (std::uint16_t max : {kTls12, kTls13}) {
      if (min <= max) (void)ChooseVersion(*facts, min, max);
    }
  }
  for (std::uint16_t suite : facts->summary.cipherSuites) (void)SuiteSlotName(SuiteSlot(suite));
  return 0;
}
