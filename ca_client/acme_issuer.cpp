#include "ca_client/ca_client.h"

namespace tolvex {
namespace {

// Stands in until the ACME exchange is wired in: every issuance fails.
class UnavailableIssuer final : public CertificateIssuer {
 public:
  Result<IssuedCertificate> ObtainCertificate(const Deadline&, const PKey&, const std::string& name) override {
    return Error("cannot obtain a certificate for \"" + name + "\": no certificate authority client");
  }
};

}  // namespace

std::unique_ptr<CertificateIssuer> NewAcmeIssuer(CertCache, ChallengeCerts&, TermsPrompt) {
  return std::make_unique<UnavailableIssuer>();
}

}  // namespace tolvex
