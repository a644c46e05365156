// Account registration, authorizations, tls-sni challenges and the authorization poll.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/json_fields.h"
#include "ca_client/detail/jws.h"

namespace tolvex {

namespace {

// Runs account registration and authorization of the draft protocol and builds the certificates
// that answer its challenges. Registration posts a request, reads the account from body and
// headers, and posts again when the prompt accepts new terms. An authorization is requested for a
// name, a challenge is answered with the key authorization, and the authorization URL is polled
// until it turns valid or invalid. The JSON decoders note failures in a JsonFields object that is
// checked at the end of decoding. The certificate builders start from the same key authorization
// and sign with a new P-256 key.
std::string FirstOrEmpty(const std::vector<std::string>& v) { return v.empty() ? "" : v.front(); }

// A document that does not decode is noted in parent and an empty error comes back, so the caller
// can read on and check parent once.
CaError DecodeChallengeError(const json& object, JsonFields& parent) {
  auto e = DecodeProblem(object);
  if (!e) {
    parent.Fail(e.error().text());
    return CaError{};
  }
  return std::move(*e);
}

// Failures go to parent instead of the return value. After one, the returned challenge is partly
// filled, so the caller must check parent.error() before using it.
CaChallenge DecodeChallengeFields(const json& object, JsonFields& parent) {
  CaChallenge c;
  if (!object.is_object()) {
    parent.Fail("a challenge is not an object");
    return c;
  }
  JsonFields f(object);
  c.url = f.Text("uri");  // the draft's name
  // The other member name is read when the draft's name gave no text; if both are present, "uri"
  // wins.
  if (c.url.empty()) c.url = f.Text("url");
  c.type = f.Text("type");
  c.token = f.Text("token");
  c.status = f.Text("status");
  // An absent status counts as pending, so later code need not handle an empty one.
  if (c.status.empty()) c.status = "pending";
  if (f.Find("error") != nullptr) c.error = DecodeChallengeError(f.Object("error"), f);
  // f also holds what DecodeChallengeError noted, so this one line passes up failures of the
  // challenge and of its nested error.
  if (f.error()) parent.Fail(f.error().text());
  return c;
}

Result<CaAuthorization> DecodeAuthorizationObject(const json& doc) {
  JsonFields f(doc);
  CaAuthorization a;
  a.status = f.Text("status");
  for (const json& item : f.Array("challenges")) a.challenges.push_back(DecodeChallengeFields(item, f));
  for (const json& combo : f.Array("combinations")) {
    std::vector<int> indexes;
    if (!combo.is_array()) f.Fail("member \"combinations\" holds a non-list");
    for (const json& i : combo) {
      if (!i.is_number_integer()) {
        f.Fail("member \"combinations\" holds a non-integer");
        break;
      }
      indexes.push_back(i.get<int>());
    }
    a.combinations.push_back(std::move(indexes));
  }
  JsonFields id(f.Object("identifier"));
  a.identifier.type = id.Text("type");
  a.identifier.value = id.Text("value");
  // The two readers keep separate errors: f for the document and its lists, id for the fields
  // inside the identifier. Both must be checked before the result is used.
  if (f.error()) return Error("authorization: " + f.error().text());
  if (id.error()) return Error("authorization identifier: " + id.error().text());
  return a;
}

}  // namespace

Result<CaAuthorization> DecodeAuthorization(std::string_view body) {
  auto doc = ParseJsonObject(body);
  if (!doc) return doc.error();
  return DecodeAuthorizationObject(*doc);
}

Result<CaAuthorization> DecodeAuthorizationDocument(const json& doc) {
  return DecodeAuthorizationObject(doc);
}

Result<CaChallenge> DecodeChallenge(std::string_view body) {
  auto doc = ParseJsonObject(body);
  if (!doc) return doc.error();
  JsonFields holder(*doc);
  // The document is itself the challenge here, so holder serves to collect the failure that an
  // enclosing authorization would otherwise receive.
  CaChallenge c = DecodeChallengeFields(*doc, holder);
  if (holder.error()) return Error("challenge: " + holder.error().text());
  return c;
}

std::string AuthorizationFailed::Text() const {
  std::string text = "authorization for \"" + identifier + "\" failed";
  // The first error follows a colon and later ones a semicolon: two errors A and B read "failed:
  // A; B", and with none the text ends at "failed".
  for (std::size_t i = 0; i < errors.size(); ++i) text += (i == 0 ? ": " : "; ") + errors[i].Text();
  return text;
}

// Returns a pointer into the given vector, which must outlive it and not be resized meanwhile, or
// null when neither type is offered. tls-sni-02 ends the search at once, while tls-sni-01 is just
// remembered, so the order of the list does not matter: 01 followed by 02 still gives 02.
const CaChallenge* ChooseChallenge(const std::vector<CaChallenge>& challenges) {
  const CaChallenge* chosen = nullptr;
  for (const CaChallenge& c : challenges) {
    if (c.type == "tls-sni-02") return &c;
    if (c.type == "tls-sni-01") chosen = &c;
  }
  return chosen;
}

// --- Registration -----------------------------------------------------------

namespace {

nlohmann::ordered_json RegistrationRequest(const char* resource, const std::vector<std::string>& contacts,
                                           const std::string& agreement) {
  nlohmann::ordered_json request;
  request["resource"] = resource;
  // Empty values are left out rather than sent as empty members, so a request without contacts
  // says nothing about them.
  if (!contacts.empty()) request["contact"] = contacts;
  if (!agreement.empty()) request["agreement"] = agreement;
  return request;
}

}  // namespace

// Shared by creating and updating. With update set, url is the account's own address; otherwise it
// is the address for new registrations.
Result<CaAccount> CaClient::PostRegistration(const Deadline& deadline, const std::string& url,
                                             const nlohmann::ordered_json& request, bool update) {
  auto reply = SignedPost(deadline, url, request);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "registration");
  if (!doc) return doc.error();
  JsonFields f(*doc);
  CaAccount account;
  // A new registration learns its address from the Location header, and the URL is empty if the
  // header is absent. An update was posted to the known address and keeps it.
  account.url = update ? url : reply->headers.Get("Location").value_or("");
  account.contacts = f.TextList("contact");
  account.agreedTerms = f.Text("agreement");
  account.authorizationsUrl = f.Text("authorizations");
  account.certificatesUrl = f.Text("certificates");
  if (f.error()) return Error("invalid registration response: " + f.error().text());
  // The terms and the next step come from Link headers, not from the body, and are empty when no
  // such link is sent.
  account.currentTerms = FirstOrEmpty(LinkTargets(reply->headers, "terms-of-service"));
  account.next = FirstOrEmpty(LinkTargets(reply->headers, "next"));
  return account;
}

Result<CaAccount> CaClient::RegisterAccount(const Deadline& deadline, const CaAccount& account,
                                            const std::function<bool(const std::string&)>& prompt) {
  auto dir = FetchDirectory(deadline);
  if (!dir) return dir.error();
  auto registered =
      PostRegistration(deadline, dir->registrationUrl,
                       RegistrationRequest("new-reg", account.contacts, account.agreedTerms), false);
  if (!registered) return registered.error();
  // Works on the account as the authority returned it, so the terms link and the address come from
  // the reply and not from the caller's copy.
  return AgreeToCurrentTerms(deadline, *registered, prompt);
}

Result<CaAccount> CaClient::CompleteRegistration(const Deadline& deadline, const std::string& url,
                                                 const std::function<bool(const std::string&)>& prompt) {
  // No contacts and no agreement are given, so the request holds just its resource member; the
  // reply supplies the account's current state, including the terms link.
  auto account = PostRegistration(deadline, url, RegistrationRequest("reg", {}, ""), true);
  if (!account) return account.error();
  return AgreeToCurrentTerms(deadline, *account, prompt);
}

Result<CaAccount> CaClient::AgreeToCurrentTerms(const Deadline& deadline, const CaAccount& account,
                                                const std::function<bool(const std::string&)>& prompt) {
  // The order matters: the prompt is tested for being set before it is called, and is not called
  // when there are no terms or they are already agreed. In these cases, as after a refusal, the
  // account is returned unchanged and that is no error.
  if (account.currentTerms.empty() || account.currentTerms == account.agreedTerms || !prompt ||
      !prompt(account.currentTerms))
    return account;
  // The contacts go along with the agreement, because the request is built anew from the account.
  return PostRegistration(deadline, account.url,
                          RegistrationRequest("reg", account.contacts, account.currentTerms), true);
}

// --- Authorization ----------------------------------------------------------

Result<CaAuthorization> CaClient::RequestAuthorization(const Deadline& deadline, const std::string& name) {
  auto dir = FetchDirectory(deadline);
  if (!dir) return dir.error();
  nlohmann::ordered_json request;
  request["resource"] = "new-authz";
  request["identifier"] = {{"type", "dns"}, {"value", name}};
  auto reply = SignedPost(deadline, dir->authorizationUrl, request);
  if (!reply) return reply.error();
  if (reply->status != 201) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "authorization");
  if (!doc) return doc.error();
  auto authz = DecodeAuthorizationObject(*doc);
  if (!authz) return Error("invalid authorization response: " + authz.error().text());
  // A new authorization may already be valid, and the caller must then expect no challenge to be
  // needed. Any other status besides pending ends the request here.
  if (authz->status != "pending" && authz->status != "valid")
    return Error("unexpected authorization status \"" + authz->status + "\"");
  // The address is not taken from the body, so it is filled in from the header; PollAuthorization
  // needs it later.
  authz->url = reply->headers.Get("Location").value_or("");
  return authz;
}

Result<CaChallenge> CaClient::AnswerChallenge(const Deadline& deadline, const CaChallenge& challenge) {
  // The proof is built before anything is sent, so an account key without a thumbprint costs no
  // request.
  auto ka = KeyAuthorization(challenge.token);
  if (!ka) return ka.error();
  nlohmann::ordered_json request;
  request["resource"] = "challenge";
  request["type"] = challenge.type;
  request["keyAuthorization"] = *ka;
  auto reply = SignedPost(deadline, challenge.url, request);
  if (!reply) return reply.error();
  if (reply->status != 200 && reply->status != 202) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "challenge");
  if (!doc) return doc.error();
  JsonFields holder(*doc);
  CaChallenge answered = DecodeChallengeFields(*doc, holder);
  if (holder.error()) return Error("invalid challenge response: " + holder.error().text());
  return answered;
}

// Ends with the authorization when it is valid, with an AuthorizationFailed detail when it is
// invalid, or with an error from Get or from the waiter. A refused reply, an incomplete body or a
// document that does not decode is not final: the loop waits and asks again, so the deadline is
// what bounds it.
Result<CaAuthorization> CaClient::PollAuthorization(const Deadline& deadline, const std::string& url) {
  RetryWaiter waiter = NewWaiter(deadline);
  for (;;) {
    auto reply = Get(deadline, url);
    if (!reply) return reply.error();
    auto retryAfter = reply->headers.Get("retry-after");
    // Becomes 1 after a reply with a status other than 200 or 202 and stays 0 while the
    // authorization is merely unfinished, so the waiter can tell the two apart.
    int increment = 0;
    if (reply->status != 200 && reply->status != 202) {
      increment = 1;
    } else if (!reply->bodyError) {
      if (auto authz = DecodeAuthorization(reply->body)) {
        if (authz->status == "valid") {
          authz->url = url;
          return authz;
        }
        if (authz->status == "invalid") {
          // Gathers the errors of the challenges that have one; errors stays empty if the
          // authority gave no reason.
          AuthorizationFailed failed{.url = url, .identifier = authz->identifier.value, .errors = {}};
          for (const CaChallenge& c : authz->challenges)
            if (c.error) failed.errors.push_back(*c.error);
          // The text must be made before failed is moved into the error.
          std::string text = failed.Text();
          return Error::WithDetail(std::move(text), std::move(failed));
        }
      }
    }
    if (Error err = waiter.Wait(retryAfter, increment)) return err;
  }
}

// --- Validation certificates --------------------------------------------------

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// Lower-case hex of SHA-256, split in the middle by a dot: 32 + 1 + 32 characters.
Result<std::string> SplitHexDigest(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return Error("sha-256: " + OpenSslErrorText());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low half: byte 0xa7 gives index 10, 'a', and then index 7, '7'. The 32
    // bytes of a digest thus make 64 digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex.substr(0, 32) + "." + hex.substr(32);
}

Error AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, since it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still owns its own object and frees it; -1 appends at the
  // end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return Error("validation certificate extension: " + OpenSslErrorText());
  return {};
}

// The critical acmeIdentifier extension holding value.
Error AddAcmeIdentifier(X509* cert, const Der& value) {
  // The final 1 makes OpenSSL accept the dotted number alone, with no lookup by name.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1),
                                                                ASN1_OBJECT_free);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> data(ASN1_OCTET_STRING_new(),
                                                                             ASN1_OCTET_STRING_free);
  if (!oid || !data || ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1)
    return Error("validation certificate extension: " + OpenSslErrorText());
  // The extension copies both the object identifier and the octet string, so the two owners above
  // still free theirs.
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), /*crit=*/1, data.get()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return Error("validation certificate extension: " + OpenSslErrorText());
  return {};
}

// Self-signed, empty subject, serial 1, valid for 24 hours, signed with ECDSA SHA-256;
// with the acmeIdentifier extension when acmeIdentifier is not empty.
Result<Der> SelfSignedValidationCert(const PKey& key, const std::vector<std::string>& names,
                                     const Der& acmeIdentifier = {}) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) return Error("validation certificate: " + OpenSslErrorText());
  std::string san;
  // Builds one OpenSSL value string: the names a.example and b.example give
  // "DNS:a.example,DNS:b.example".
  for (const std::string& name : names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return Error("validation certificate: " + OpenSslErrorText());
  // Subject and issuer stay empty names; the names live in the alternative names,
  // marked critical as they must be with an empty subject.
  if (Error e = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return e;
  if (Error e = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"))
    return e;
  if (Error e = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth")) return e;
  if (Error e = AddExtension(cert.get(), NID_subject_alt_name, "critical," + san)) return e;
  if (!acmeIdentifier.empty())
    if (Error e = AddAcmeIdentifier(cert.get(), acmeIdentifier)) return e;
  // The signature covers everything set so far, so signing must come last; a later change to the
  // certificate would make it invalid. X509_sign returns the signature length, hence the test for
  // zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return Error("validation certificate: " + OpenSslErrorText());
  // A null pointer makes i2d_X509 allocate the buffer itself. The caller owns it and must release
  // it with OPENSSL_free once the bytes are copied.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Error("validation certificate: " + OpenSslErrorText());
  Der out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<Der> AcmeIdentifierValue(std::string_view keyAuthorization) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(keyAuthorization.data(), keyAuthorization.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return Error("sha-256: " + OpenSslErrorText());
  // DER of an OCTET STRING: the tag 0x04, one length byte, then the digest. SHA-256 gives len 32,
  // so the value starts 0x04 0x20 and is 34 bytes long. One length byte is enough because 32 is
  // below 128.
  Der value{0x04, static_cast<std::uint8_t>(len)};
  value.insert(value.end(), digest, digest + len);
  return value;
}

// The certificate carries the real name, and the proof sits in the acmeIdentifier extension.
// MakeChallengeCert works the other way round: there the names themselves are the proof.
Result<ServedCertificatePtr> CaClient::MakeAlpnCert(const std::string& name, const std::string& token) const {
  auto ka = KeyAuthorization(token);
  if (!ka) return ka.error();
  auto value = AcmeIdentifierValue(*ka);
  if (!value) return value.error();
  auto key = GenerateP256Key();
  if (!key) return key.error();
  auto der = SelfSignedValidationCert(*key, {name}, *value);
  if (!der) return der.error();
  return MakeServedCertificate({std::move(*der)}, *key, nullptr);
}

Result<ChallengeCert> CaClient::MakeChallengeCert(const std::string& type, const std::string& token) const {
  auto ka = KeyAuthorization(token);
  if (!ka) return ka.error();
  ChallengeCert out;
  if (type == "tls-sni-01") {
    auto kaHex = SplitHexDigest(*ka);
    if (!kaHex) return kaHex.error();
    // tls-sni-01 uses one name, made from the digest of the key authorization.
    out.names = {*kaHex + ".acme.invalid"};
  } else if (type == "tls-sni-02") {
    // tls-sni-02 uses two names: one from the token, which the authority knows already, and one
    // from the key authorization, which depends on the account key.
    auto tokenHex = SplitHexDigest(token);
    if (!tokenHex) return tokenHex.error();
    auto kaHex = SplitHexDigest(*ka);
    if (!kaHex) return kaHex.error();
    out.names = {*tokenHex + ".token.acme.invalid", *kaHex + ".ka.acme.invalid"};
  } else {
    return Error("unsupported challenge type \"" + type + "\"");
  }
  // The first name stands for the certificate: for tls-sni-02 that is the token name, so the order
  // of names above matters.
  out.validationName = out.names.front();
  auto key = GenerateP256Key();
  if (!key) return key.error();
  auto der = SelfSignedValidationCert(*key, out.names);
  if (!der) return der.error();
  auto served = MakeServedCertificate({std::move(*der)}, *key, nullptr);
  if (!served) return served.error();
  out.cert = std::move(*served);
  return out;
}

}  // namespace tolvex
