// The certificate request: the CSR, "new-cert", the certificate poll and the issuer
// chain of the draft protocol; the RFC 8555 certificate download.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <ctime>
#include <memory>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/jws.h"
#include "certificates/certificates.h"

namespace tolvex {

namespace {

// Obtains certificates in both protocols. In the draft one, a CSR is posted and the reply either
// carries the certificate or declares an empty body, in which case its Location is polled; the
// issuers are then fetched by following "up" links and placed after the leaf. In the RFC 8555 one,
// a single signed request returns a PEM chain, which is split into DER certificates. Both paths
// read bodies through CertificateBody, and they ask for one byte more than the size limit so that
// it can tell a full body from one that is too large.
struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// The wait between polls when the reply has no Retry-After that can be parsed.
constexpr auto kCertificatePollWait = std::chrono::seconds(3);

Der ToDer(std::string_view bytes) { return Der(bytes.begin(), bytes.end()); }

// True when the reply declares an empty body: a Content-Length of zero.
bool DeclaresEmptyBody(const HttpReply& reply) {
  auto length = reply.headers.Get("Content-Length");
  if (!length || length->empty()) return false;
  // Starts at 1 so that zero can only come from the parse. The parse must also use the whole
  // value: "0" counts as empty, "0x" does not, because end stops before the last character.
  unsigned long long n = 1;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  return ec == std::errc() && end == length->data() + length->size() && n == 0;
}

const Error& errCertificateTooBig() {
  static const Error err("certificate too big: more than 1 MiB");
  return err;
}

// One certificate body, within the size limit, or the error of reading it.
Result<Der> CertificateBody(const HttpReply& reply) {
  if (reply.bodyError) {
    // The deadline error is passed on unchanged, so that callers can still recognize it by
    // comparison; other read errors get a context.
    if (reply.bodyError == Deadline::errDeadlineExceeded()) return reply.bodyError;
    return Error("certificate response stream: " + reply.bodyError.text());
  }
  if (reply.body.size() > kMaxCertificateBytes) return errCertificateTooBig();
  return ToDer(reply.body);
}

}  // namespace

namespace {

struct ExtensionsDeleter {
  void operator()(STACK_OF(X509_EXTENSION) * exts) const {
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
};

// Both public builders end here. The name becomes the common name, and withAltName adds it as a
// DNS alternative name too.
Result<Der> MakeCsr(const PKey& key, const std::string& name, bool withAltName) {
  auto kind = KeyKindOf(key);
  if (!kind) return kind.error();
  std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
  if (!req) return Error("csr: " + OpenSslErrorText());
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // Version 0 is how PKCS #10 encodes its version 1.
  if (X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1)
    return Error("csr: " + OpenSslErrorText());
  if (withAltName) {
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsDeleter> exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
    // A successful push hands san to the stack, which frees it with exts. Until then it has no
    // owner, so the failure branch frees it by hand; X509_EXTENSION_free accepts null.
    if (!exts || san == nullptr || sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
      X509_EXTENSION_free(san);
      return Error("csr: " + OpenSslErrorText());
    }
    // The request takes an encoded copy of the list, so exts is still freed here. This must come
    // before signing, which covers the extensions.
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return Error("csr: " + OpenSslErrorText());
  }
  // The digest follows from the key kind found at the top, which is why an unsupported key is
  // turned away before anything is built.
  if (X509_REQ_sign(req.get(), key.get(), JwsDigest(*kind)) <= 0) return Error("csr: " + OpenSslErrorText());
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Error("csr: " + OpenSslErrorText());
  Der out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<Der> BuildCsr(const PKey& key, const std::string& name) { return MakeCsr(key, name, false); }

Result<Der> BuildCsrWithAltName(const PKey& key, const std::string& name) { return MakeCsr(key, name, true); }

std::string FormatNotBefore(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first, so that the divisions work on a positive number. An offset of
  // -12600 seconds gives '-', 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, hence "-03:30".
  offset = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return out + text;
}

Result<CaClient::IssuedChain> CaClient::RequestCertificate(const Deadline& deadline, const Der& csr) {
  auto dir = FetchDirectory(deadline);
  if (!dir) return dir.error();
  nlohmann::ordered_json request;
  request["resource"] = "new-cert";
  request["csr"] = Base64UrlEncode(csr);
  request["notBefore"] = FormatNotBefore(std::time(nullptr));
  auto reply = SignedPost(deadline, dir->certificateUrl, request, kMaxCertificateBytes + 1);
  if (!reply) return reply.error();
  if (reply->status != 201) return MakeCaError(ReadCaError(*reply));
  IssuedChain issued;
  issued.url = reply->headers.Get("Location").value_or("");
  // A 201 with an empty body means that the certificate is not there yet, and the Location address
  // is polled for it.
  auto chain = DeclaresEmptyBody(*reply) ? PollCertificate(deadline, issued.url)
                                         : ReadCertificateReply(deadline, *reply);
  if (!chain) return chain.error();
  issued.chain = std::move(*chain);
  return issued;
}

// The leaf comes first in the result, then the issuers in link order. Unlike in FetchChain, a
// missing "up" link is an error here, since the leaf alone is no chain.
Result<std::vector<Der>> CaClient::ReadCertificateReply(const Deadline& deadline, const HttpReply& reply) {
  auto leaf = CertificateBody(reply);
  if (!leaf) return leaf.error();
  std::vector<std::string> up = LinkTargets(reply.headers, "up");
  if (up.empty()) return Error("certificate reply has no \"up\" link");
  if (up.size() > kMaxUpLinks) return Error("too many \"up\" links with the certificate");
  std::vector<Der> chain{std::move(*leaf)};
  for (const std::string& url : up) {
    auto issuers = FetchChain(deadline, url, 0);
    if (!issuers) return issuers.error();
    for (Der& der : *issuers) chain.push_back(std::move(der));
  }
  return chain;
}

Result<std::vector<Der>> CaClient::PollCertificate(const Deadline& deadline, const std::string& url) {
  for (;;) {
    auto reply = Get(deadline, url, kMaxCertificateBytes + 1);
    if (!reply) return reply.error();
    if (reply->status == 200) return ReadCertificateReply(deadline, *reply);
    // 200 is finished and anything above 299 is an error; what remains, such as 202, means to wait
    // and ask again.
    if (reply->status > 299) return MakeCaError(ReadCaError(*reply));
    std::optional<std::chrono::milliseconds> wait;
    if (auto retryAfter = reply->headers.Get("retry-after"))
      wait = ParseRetryAfter(*retryAfter, std::time(nullptr));
    if (Error err = sleep_(deadline, wait.value_or(kCertificatePollWait))) return err;
  }
}

Result<std::vector<Der>> CaClient::FetchChain(const Deadline& deadline, const std::string& url, int depth) {
  // The depth limit is also what ends a loop of certificates whose "up" links lead back to each
  // other.
  if (depth >= kMaxChainDepth) return Error("certificate chain too deep");
  auto reply = Get(deadline, url, kMaxCertificateBytes + 1);
  if (!reply) return reply.error();
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  auto cert = CertificateBody(*reply);
  if (!cert) return cert.error();
  std::vector<std::string> up = LinkTargets(reply->headers, "up");
  if (up.size() > kMaxUpLinks) return Error("certificate chain too large");
  std::vector<Der> chain{std::move(*cert)};
  for (const std::string& next : up) {
    // Depth first: each link's certificate is followed by its own issuers before the next link is
    // read. No "up" link marks the end of a branch.
    auto issuers = FetchChain(deadline, next, depth + 1);
    if (!issuers) return issuers.error();
    for (Der& der : *issuers) chain.push_back(std::move(der));
  }
  return chain;
}

Result<std::vector<Der>> CaClient::DownloadCertificate(const Deadline& deadline, const std::string& url) {
  if (url.empty()) return Error("no certificate URL");
  // The empty payload makes this the signed form of a GET that RFC 8555 asks for.
  auto reply =
      AccountPost(deadline, url, "", kMaxCertificateBytes + 1, {"Accept: application/pem-certificate-chain"});
  if (!reply) return reply.error();
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  auto body = CertificateBody(*reply);
  if (!body) return body.error();
  std::string_view rest(reinterpret_cast<const char*>(body->data()), body->size());
  std::vector<Der> chain;
  while (auto block = DecodePemBlock(rest, &rest)) {
    if (block->type != "CERTIFICATE") return Error("certificate chain holds a \"" + block->type + "\" block");
    // Tested before the append, so kMaxChainDepth + 1 certificates are accepted and one more is an
    // error.
    if (chain.size() > static_cast<std::size_t>(kMaxChainDepth)) return Error("certificate chain too long");
    chain.push_back(std::move(block->bytes));
  }
  if (chain.empty()) return Error("certificate reply holds no PEM certificate");
  // A block that does not decode is passed over by the reader: count the begin lines.
  std::string_view all(reinterpret_cast<const char*>(body->data()), body->size());
  std::size_t begins = 0;
  // With three begin lines of which one block does not decode, begins is 3 and the chain holds 2,
  // so the reply is turned down instead of giving a chain with a gap.
  for (auto at = all.find("-----BEGIN "); at != std::string_view::npos; at = all.find("-----BEGIN ", at + 1))
    ++begins;
  if (begins != chain.size()) return Error("certificate chain holds a malformed PEM block");
  return chain;
}

}  // namespace tolvex
