// The client of the ACME certificate authority (the draft protocol with "resource"
// members and the account key as a JWK in every request): the request layer
// (directory, nonces, signed requests, error documents, links, waits), the account,
// authorization and challenge exchange, and the certificate request with its chain.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "ca_client/detail/http_transport.h"
#include "ca_client/detail/retry.h"
#include "certificates/crypto.h"
#include "certificates/served_certificate.h"

namespace tolvex {

// The directory endpoint the process talks to (a build setting).
const char* DefaultDirectoryUrl();

struct CaDirectory {
  std::string registrationUrl;             // "new-reg"
  std::string authorizationUrl;            // "new-authz"
  std::string certificateUrl;              // "new-cert"
  std::string revocationUrl;               // "revoke-cert"
  std::string termsUrl;                    // "Meta"."terms-of-service"
  std::string website;                     // "Meta"."website"
  std::vector<std::string> caaIdentities;  // "Meta"."caa-identities"
};

// An error document of the authority. Carried as the detail of a tolvex::Error, so a
// caller reads it with error.detail<CaError>().
struct CaError {
  int status = 0;
  std::string type;
  std::string detail;
  HttpHeaders headers;

  std::string Text() const;
};
// The error document of a reply: the body as JSON {"status","type","detail"}, else the
// body text, else the status line. Never fails.
CaError ReadCaError(const HttpReply& reply);
Error MakeCaError(CaError caError);

// The targets of the reply's Link header lines whose relation is rel (case counts).
std::vector<std::string> LinkTargets(const HttpHeaders& headers, std::string_view rel);

struct CaAccount {
  std::string url;
  std::vector<std::string> contacts;
  std::string agreedTerms;
  std::string currentTerms;
  std::string next;
  std::string authorizationsUrl;
  std::string certificatesUrl;
};

struct CaChallenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<CaError> error;
};

struct CaIdentifier {
  std::string type;
  std::string value;
};

struct CaAuthorization {
  std::string url;
  std::string status;
  CaIdentifier identifier;
  std::vector<CaChallenge> challenges;
  std::vector<std::vector<int>> combinations;
};

// An authorization that ended "invalid". Carried as an Error's detail.
struct AuthorizationFailed {
  std::string url;
  std::string identifier;
  std::vector<CaError> errors;

  std::string Text() const;
};

Result<CaAuthorization> DecodeAuthorization(std::string_view body);
Result<CaChallenge> DecodeChallenge(std::string_view body);

// The challenge to answer: the first "tls-sni-02", else the last "tls-sni-01".
const CaChallenge* ChooseChallenge(const std::vector<CaChallenge>& challenges);

// A self-signed tls-sni validation certificate and the name it is presented for.
struct ChallengeCert {
  std::string validationName;
  std::vector<std::string> names;  // its subject alternative names, in order
  ServedCertificatePtr cert;
};

// A PKCS #10 request for name: subject CN=name only, no extensions or attributes,
// signed by the key's algorithm.
Result<Der> BuildCsr(const PKey& key, const std::string& name);

// The time as RFC 3339 in the host's local zone, "Z" for a zero offset.
std::string FormatNotBefore(std::time_t when);

// Limits on what the authority may hand us with a certificate.
inline constexpr std::size_t kMaxCertificateBytes = 1 << 20;
inline constexpr std::size_t kMaxUpLinks = 5;
inline constexpr int kMaxChainDepth = 5;

struct CaClientSettings {
  std::string directoryUrl;            // DefaultDirectoryUrl() when empty
  HttpTransport* transport = nullptr;  // DefaultHttpTransport() when null
  Sleeper sleep;                       // RealSleeper() when empty
};

class CaClient {
 public:
  static constexpr std::size_t kMaxNonces = 100;

  CaClient(PKey accountKey, CaClientSettings settings);
  CaClient(const CaClient&) = delete;
  CaClient& operator=(const CaClient&) = delete;

  const PKey& accountKey() const { return key_; }

  // The request layer.
  Result<CaDirectory> FetchDirectory(const Deadline& deadline);
  Result<HttpReply> Get(const Deadline& deadline, const std::string& url,
                        std::size_t maxBodyBytes = SIZE_MAX);
  Result<HttpReply> Head(const Deadline& deadline, const std::string& url);
  // POSTs request as a signed JWS; a reply with a status from 400 to 599 becomes its
  // CaError, a badNonce one is repeated until the deadline.
  Result<HttpReply> SignedPost(const Deadline& deadline, const std::string& url,
                               const nlohmann::ordered_json& request, std::size_t maxBodyBytes = SIZE_MAX);
  Result<std::string> KeyAuthorization(const std::string& token) const;
  RetryWaiter NewWaiter(const Deadline& deadline) const { return RetryWaiter(deadline, sleep_); }

  void AddNonce(const HttpReply& reply);
  void ClearNonces();
  std::size_t PooledNonces() const;

  // Account, authorization and challenge.
  Result<CaAccount> RegisterAccount(const Deadline& deadline, const CaAccount& account,
                                    const std::function<bool(const std::string&)>& prompt);
  Result<CaAuthorization> RequestAuthorization(const Deadline& deadline, const std::string& name);
  Result<ChallengeCert> MakeChallengeCert(const std::string& type, const std::string& token) const;
  Result<CaChallenge> AnswerChallenge(const Deadline& deadline, const CaChallenge& challenge);
  Result<CaAuthorization> PollAuthorization(const Deadline& deadline, const std::string& url);

  // Certificate and chain.
  struct IssuedChain {
    std::vector<Der> chain;
    std::string url;
  };
  Result<IssuedChain> RequestCertificate(const Deadline& deadline, const Der& csr);
  Result<std::vector<Der>> PollCertificate(const Deadline& deadline, const std::string& url);
  Result<std::vector<Der>> FetchChain(const Deadline& deadline, const std::string& url, int depth);

 private:
  Result<std::string> TakeNonce(const Deadline& deadline, const std::string& url);
  Result<HttpReply> Send(const Deadline& deadline, HttpRequest request);
  Result<CaAccount> PostRegistration(const Deadline& deadline, const std::string& url,
                                     const nlohmann::ordered_json& request, bool update);
  Result<std::vector<Der>> ReadCertificateReply(const Deadline& deadline, const HttpReply& reply);

  const PKey key_;
  const std::string directoryUrl_;
  HttpTransport& transport_;
  const Sleeper sleep_;

  std::mutex directoryMu_;
  std::optional<CaDirectory> directory_;

  mutable std::mutex nonceMu_;
  std::unordered_set<std::string> nonces_;
};

}  // namespace tolvex
