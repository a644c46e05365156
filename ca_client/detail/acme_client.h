// The client of the ACME certificate authority: the request layer (directory, nonces,
// signed requests, error documents, links, waits) shared by both protocols; the draft
// protocol (with "resource" members and the account key as a JWK in every request):
// account, authorization, tls-sni challenge, certificate request with its chain; and
// RFC 8555 (requests signed for their URL under the account URL, POST-as-GET reads):
// account, order, authorizations, tls-alpn-01 challenge, finalize, download, and the
// renewal information of RFC 9773.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "ca_client/ca_client.h"
#include "ca_client/detail/http_transport.h"
#include "ca_client/detail/retry.h"
#include "certificates/crypto.h"
#include "certificates/served_certificate.h"

namespace tolvex {

// The directory endpoint the process talks to (a build setting).
const char* DefaultDirectoryUrl();

// Which protocol a directory speaks.
enum class AcmeProtocol { kDraft, kRfc8555 };

struct CaDirectory {
  AcmeProtocol protocol = AcmeProtocol::kDraft;
  // The draft protocol.
  std::string registrationUrl;             // "new-reg"
  std::string authorizationUrl;            // "new-authz"
  std::string certificateUrl;              // "new-cert"
  std::string revocationUrl;               // "revoke-cert"
  std::string termsUrl;                    // "Meta"."terms-of-service"
  std::string website;                     // "Meta"."website"
  std::vector<std::string> caaIdentities;  // "Meta"."caa-identities"
  // RFC 8555; termsUrl is "meta"."termsOfService" there.
  std::string newNonceUrl;               // "newNonce"
  std::string newAccountUrl;             // "newAccount"
  std::string newOrderUrl;               // "newOrder"
  std::string renewalInfoUrl;            // "renewalInfo", empty when not offered
  bool externalAccountRequired = false;  // "meta"."externalAccountRequired"
  std::vector<std::string> profiles;     // the names of "meta"."profiles"
};

// A directory document: RFC 8555 when it has "newNonce", "newAccount" and "newOrder",
// the draft protocol when it has "new-reg", "new-authz" and "new-cert", else an error.
Result<CaDirectory> DecodeDirectory(std::string_view body);

struct CaIdentifier {
  std::string type;
  std::string value;
};

// One of the problems an error document lists, with the identifier it is about.
struct CaSubproblem {
  std::string type;
  std::string detail;
  CaIdentifier identifier;
};

// An error document of the authority. Carried as the detail of a tolvex::Error, so a
// caller reads it with error.detail<CaError>().
struct CaError {
  int status = 0;
  std::string type;
  std::string detail;
  std::vector<CaSubproblem> subproblems;
  HttpHeaders headers;

  // One line: status, type, detail and each subproblem, with control characters
  // replaced and the details cut to a readable length.
  std::string Text() const;
};
// The error document of a reply: the body as JSON {"status","type","detail",
// "subproblems"}, else the body text, else the status line. Never fails.
CaError ReadCaError(const HttpReply& reply);
// The JSON object of a reply body of at most kMaxJsonReplyBytes, or an error naming
// what the reply was for and what is wrong with it.
Result<nlohmann::json> DecodeReplyObject(const HttpReply& reply, std::string_view what);
// The fields of a problem document object; subproblems of another shape are left out.
Result<CaError> DecodeProblem(const nlohmann::json& object);
// The error of a document. Its detail is the CaError, or IssueRetryAfter when the
// authority asked for a wait (rateLimited, or 503, with a usable Retry-After).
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
Result<CaAuthorization> DecodeAuthorizationDocument(const nlohmann::json& doc);
Result<CaChallenge> DecodeChallenge(std::string_view body);

// The challenge to answer: the first "tls-sni-02", else the last "tls-sni-01".
const CaChallenge* ChooseChallenge(const std::vector<CaChallenge>& challenges);

// An RFC 8555 order.
struct CaOrder {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalizeUrl;
  std::string certificateUrl;
  std::optional<CaError> error;
};
// An order document of the authority; an error without a "status".
Result<CaOrder> DecodeOrderDocument(const nlohmann::json& doc);

// A self-signed tls-sni validation certificate and the name it is presented for.
struct ChallengeCert {
  std::string validationName;
  std::vector<std::string> names;  // its subject alternative names, in order
  ServedCertificatePtr cert;
};

// The key authorization digest a tls-alpn-01 certificate carries: the DER OCTET STRING
// (04 20, then SHA-256 of keyAuthorization) that is the acmeIdentifier extension's value.
Result<Der> AcmeIdentifierValue(std::string_view keyAuthorization);

// The RFC 9773 certificate identifier of leaf: base64url of its authority key
// identifier's keyIdentifier, ".", base64url of its serial number's DER content octets.
Result<std::string> CertificateId(const X509* leaf);
// A time in RFC 3339 form ("2025-01-02T03:04:05Z", fractions and offsets allowed).
std::optional<std::chrono::sys_seconds> ParseRfc3339(std::string_view text);
// The renewalInfo reply: its "suggestedWindow" and "explanationURL", and the time to
// ask again from its Retry-After (6 hours from now without one).
Result<RenewalWindow> DecodeRenewalInfo(const HttpReply& reply, std::chrono::system_clock::time_point now);

// A PKCS #10 request for name: subject CN=name only, no extensions or attributes,
// signed by the key's algorithm.
Result<Der> BuildCsr(const PKey& key, const std::string& name);
// The same with the name also as the one dNSName of a subjectAltName extension
// requested in the CSR, as RFC 8555 authorities read the names from there.
Result<Der> BuildCsrWithAltName(const PKey& key, const std::string& name);

// The time as RFC 3339 in the host's local zone, "Z" for a zero offset.
std::string FormatNotBefore(std::time_t when);

// Limits on what the authority may hand us with a certificate.
inline constexpr std::size_t kMaxCertificateBytes = 1 << 20;
inline constexpr std::size_t kMaxUpLinks = 5;
inline constexpr int kMaxChainDepth = 5;
// The largest JSON reply read from an RFC 8555 authority.
inline constexpr std::size_t kMaxJsonReplyBytes = 1 << 20;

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
  // The account at url as the authority holds it (a "reg" post with nothing to change),
  // with the current terms agreed when the prompt agrees and the account has not yet.
  Result<CaAccount> CompleteRegistration(const Deadline& deadline, const std::string& url,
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

  // RFC 8555. Requests are signed for their URL, with the JWK until NewAccount has
  // given the account URL, with it as "kid" afterwards.
  struct NewAccountRequest {
    std::vector<std::string> contacts;  // "mailto:" URLs
    bool termsOfServiceAgreed = true;
    const ExternalAccountBinding* eab = nullptr;
  };
  // Registers the key, or finds its account again; gives and keeps the account URL.
  Result<std::string> NewAccount(const Deadline& deadline, const NewAccountRequest& request);
  std::string accountUrl() const;
  // A signed POST of payload (a JSON text, or empty for POST-as-GET) to url. Errors as
  // SignedPost.
  Result<HttpReply> AccountPost(const Deadline& deadline, const std::string& url, std::string_view payload,
                                std::size_t maxBodyBytes = kMaxJsonReplyBytes + 1,
                                std::vector<std::string> extraHeaders = {});
  Result<CaOrder> NewOrder(const Deadline& deadline, const std::string& name, const std::string& profile,
                           const std::string& replaces);
  Result<CaOrder> FetchOrder(const Deadline& deadline, const std::string& url);
  // Polls the order until its status is until ("ready", which "processing" and "valid"
  // also satisfy, or "valid"); "invalid" gives the order's problem.
  Result<CaOrder> PollOrder(const Deadline& deadline, const std::string& url, std::string_view until);
  Result<CaOrder> FinalizeOrder(const Deadline& deadline, const CaOrder& order, const Der& csr);
  Result<CaAuthorization> FetchAuthorization(const Deadline& deadline, const std::string& url);
  // Answers the challenge at url with {}.
  Error StartChallenge(const Deadline& deadline, const std::string& url);
  // Polls the authorization at url until "valid"; "invalid" and the other final states
  // give an AuthorizationFailed.
  Result<CaAuthorization> PollAuthorization8555(const Deadline& deadline, const std::string& url);
  // The tls-alpn-01 certificate for name and the challenge token.
  Result<ServedCertificatePtr> MakeAlpnCert(const std::string& name, const std::string& token) const;
  // The certificate chain (leaf first) as application/pem-certificate-chain.
  Result<std::vector<Der>> DownloadCertificate(const Deadline& deadline, const std::string& url);
  // The renewal window of the certificate with that identifier; nullopt when the
  // authority does not know it.
  Result<std::optional<RenewalWindow>> RenewalInfo(const Deadline& deadline,
                                                   const std::string& renewalInfoUrl,
                                                   const std::string& certificateId);

 private:
  Result<std::string> TakeNonce(const Deadline& deadline, const std::string& url);
  // Sends a signed request made by sign(nonce) until it is not refused for its nonce.
  // After a refusal the pool is emptied; with keepRefusalNonce the refusal's own nonce
  // (which RFC 8555 authorities send for the repeat) goes back into it.
  Result<HttpReply> PostSigned(const Deadline& deadline, const std::string& url, const std::string& nonceUrl,
                               bool keepRefusalNonce,
                               const std::function<Result<std::string>(const std::string& nonce)>& sign,
                               std::size_t maxBodyBytes, std::vector<std::string> extraHeaders);
  // Polls until done says the reply's document is final; done gives nullopt to go on.
  template <class T>
  Result<T> Poll(const Deadline& deadline, const std::string& url, std::string_view what,
                 const std::function<std::optional<Result<T>>(const HttpReply&)>& done);
  Result<HttpReply> Send(const Deadline& deadline, HttpRequest request);
  Result<CaAccount> PostRegistration(const Deadline& deadline, const std::string& url,
                                     const nlohmann::ordered_json& request, bool update);
  // Agrees to the account's current terms (a "reg" post) when it has not and prompt agrees.
  Result<CaAccount> AgreeToCurrentTerms(const Deadline& deadline, const CaAccount& account,
                                        const std::function<bool(const std::string&)>& prompt);
  Result<std::vector<Der>> ReadCertificateReply(const Deadline& deadline, const HttpReply& reply);

  const PKey key_;
  const std::string directoryUrl_;
  HttpTransport& transport_;
  const Sleeper sleep_;

  std::mutex directoryMu_;
  std::optional<CaDirectory> directory_;

  mutable std::mutex nonceMu_;
  std::unordered_set<std::string> nonces_;

  // The account URL, empty until NewAccount has given it.
  mutable std::mutex kidMu_;
  std::string kid_;
};

}  // namespace tolvex
