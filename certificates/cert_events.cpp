#include "certificates/detail/cert_events.h"

#include <openssl/bio.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "base/log.h"
#include "certificates/validate_chain.h"

namespace tolvex {
namespace {

// The issuer's distinguished name in its RFC 2253 text form, "unknown" when it has none.
std::string IssuerText(const X509* leaf) {
  const X509_NAME* issuer = leaf ? X509_get_issuer_name(leaf) : nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (issuer == nullptr || !bio || X509_NAME_print_ex(bio.get(), issuer, 0, XN_FLAG_RFC2253) < 0)
    return "unknown";
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "unknown";
}

std::string ExpiryText(const X509* leaf) {
  Result<CertificateValidity> validity = ValidityOf(leaf);
  return validity ? UtcText(validity->notAfter) : "unknown";
}

}  // namespace

std::string UtcText(std::chrono::sys_seconds t) {
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "unknown";
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return n > 0 ? std::string(text, n) : "unknown";
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  return UtcText(std::chrono::floor<std::chrono::seconds>(t));
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out.append(escaped);
  }
  return out;
}

void LogObtained(Obtained how, const std::string& name, const X509* leaf) {
  const char* format = how == Obtained::kFromAuthority
                           ? "certificate for %s obtained from the authority: expires %s, issuer \"%s\""
                       : how == Obtained::kFromCache
                           ? "certificate for %s loaded from the cache: expires %s, issuer \"%s\""
                           : "certificate for %s renewed: expires %s, issuer \"%s\"";
  Log(FormatMessage(format, {Printable(name), ExpiryText(leaf), Printable(IssuerText(leaf))}));
}

void LogIssuanceFailed(const std::string& name, const Error& error,
                       std::chrono::system_clock::time_point retryAfter) {
  Log(FormatMessage("certificate for %s not obtained: %s; next attempt with the first handshake after %s",
                    {Printable(name), Printable(error.text()), UtcText(retryAfter)}));
}

void LogRenewalFailed(const std::string& name, const Error& error,
                      std::chrono::system_clock::time_point next) {
  Log(FormatMessage("renewal of the certificate for %s failed: %s; next attempt at %s",
                    {Printable(name), Printable(error.text()), UtcText(next)}));
}

void LogRenewalSet(const std::string& name, const RenewalWindow& window,
                   std::chrono::system_clock::time_point at) {
  std::string line = FormatMessage(
      "renewal of the certificate for %s set for %s, inside the window %s to %s suggested by the authority",
      {Printable(name), UtcText(at), UtcText(window.start), UtcText(window.end)});
  if (!window.explanationUrl.empty()) line += "; explanation: " + Printable(window.explanationUrl);
  Log(line);
}

void LogValidationAnswered(Validation kind, const std::string& name) {
  Log(FormatMessage(kind == Validation::kTlsAlpn ? "tls-alpn-01 validation for %s answered"
                                                 : "tls-sni validation %s answered",
                    {Printable(name)}));
}

}  // namespace tolvex
