// The request layer: directory, nonce pool, signed requests, error documents, links.
#include "ca_client/detail/acme_client.h"

#include <strings.h>

#include "ca_client/detail/json_fields.h"
#include "ca_client/detail/jws.h"

#ifndef TOLVEX_ACME_DIRECTORY_URL
#error "TOLVEX_ACME_DIRECTORY_URL must be defined by the build"
#endif

namespace tolvex {

const char* DefaultDirectoryUrl() { return TOLVEX_ACME_DIRECTORY_URL; }

std::string CaError::Text() const {
  std::string text = "certificate authority error " + std::to_string(status);
  if (!type.empty()) text += " " + type;
  if (!detail.empty()) text += ": " + detail;
  return text;
}

Error MakeCaError(CaError caError) {
  std::string text = caError.Text();
  return Error::WithDetail(std::move(text), std::move(caError));
}

CaError ReadCaError(const HttpReply& reply) {
  CaError e;
  e.status = reply.status;
  e.headers = reply.headers;
  // A failed body read is ignored here: what was read counts.
  auto doc = ParseJsonObject(reply.body);
  if (doc) {
    JsonFields f(*doc);
    int status = f.Integer("status", reply.status);
    std::string type = f.Text("type");
    std::string detail = f.Text("detail");
    if (!f.error()) {
      e.status = status;
      e.type = std::move(type);
      e.detail = std::move(detail);
      return e;
    }
  }
  e.detail = reply.body.empty() ? reply.statusText : reply.body;
  return e;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> LinkTargets(const HttpHeaders& headers, std::string_view rel) {
  std::vector<std::string> targets;
  for (const std::string& line : headers.Values("Link")) {
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
    for (;;) {
      auto semi = rest.find(';');
      pieces.push_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    for (std::string_view piece : pieces) {
      piece = Trim(piece);
      if (piece.substr(0, 4) != "rel=") continue;
      if (TrimChars(piece.substr(4), "\"") == rel) targets.emplace_back(TrimChars(pieces.front(), "<>"));
    }
  }
  return targets;
}

CaClient::CaClient(PKey accountKey, CaClientSettings settings)
    : key_(std::move(accountKey)),
      directoryUrl_(settings.directoryUrl.empty() ? DefaultDirectoryUrl() : settings.directoryUrl),
      transport_(settings.transport != nullptr ? *settings.transport : DefaultHttpTransport()),
      sleep_(settings.sleep ? std::move(settings.sleep) : RealSleeper()) {}

Result<HttpReply> CaClient::Send(const Deadline& deadline, HttpRequest request) {
  if (deadline.Passed()) return Deadline::errDeadlineExceeded();
  auto reply = transport_.Send(deadline, request);
  if (!reply && deadline.Passed()) return Deadline::errDeadlineExceeded();
  return reply;
}

Result<HttpReply> CaClient::Get(const Deadline& deadline, const std::string& url, std::size_t maxBodyBytes) {
  HttpRequest request{.method = "GET", .url = url, .maxBodyBytes = maxBodyBytes};
  return Send(deadline, std::move(request));
}

Result<HttpReply> CaClient::Head(const Deadline& deadline, const std::string& url) {
  return Send(deadline, HttpRequest{.method = "HEAD", .url = url});
}

Result<CaDirectory> CaClient::FetchDirectory(const Deadline& deadline) {
  std::lock_guard lock(directoryMu_);
  if (directory_) return *directory_;
  auto reply = Get(deadline, directoryUrl_);
  if (!reply) return reply.error();
  AddNonce(*reply);
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  if (reply->bodyError) return reply->bodyError;
  auto doc = ParseJsonObject(reply->body);
  if (!doc) return Error("directory: " + doc.error().text());
  JsonFields f(*doc);
  CaDirectory dir;
  dir.registrationUrl = f.Text("new-reg");
  dir.authorizationUrl = f.Text("new-authz");
  dir.certificateUrl = f.Text("new-cert");
  dir.revocationUrl = f.Text("revoke-cert");
  JsonFields meta(f.Object("Meta"));
  dir.termsUrl = meta.Text("terms-of-service");
  dir.website = meta.Text("website");
  dir.caaIdentities = meta.TextList("caa-identities");
  if (f.error()) return Error("directory: " + f.error().text());
  if (meta.error()) return Error("directory: " + meta.error().text());
  directory_ = dir;
  return dir;
}

void CaClient::AddNonce(const HttpReply& reply) {
  auto nonce = reply.headers.Get("Replay-Nonce");
  if (!nonce || nonce->empty()) return;
  std::lock_guard lock(nonceMu_);
  if (nonces_.size() < kMaxNonces) nonces_.insert(std::move(*nonce));
}

void CaClient::ClearNonces() {
  std::lock_guard lock(nonceMu_);
  nonces_.clear();
}

std::size_t CaClient::PooledNonces() const {
  std::lock_guard lock(nonceMu_);
  return nonces_.size();
}

Result<std::string> CaClient::TakeNonce(const Deadline& deadline, const std::string& url) {
  // Held through the HEAD request too: concurrent signed requests wait for it
  // rather than each sending one of their own.
  std::lock_guard lock(nonceMu_);
  if (!nonces_.empty()) {
    auto node = nonces_.extract(nonces_.begin());
    return std::move(node.value());
  }
  auto reply = Head(deadline, url);
  if (!reply) return reply.error();
  auto nonce = reply->headers.Get("Replay-Nonce");
  if (nonce && !nonce->empty()) return std::move(*nonce);
  if (reply->status >= 300) return MakeCaError(ReadCaError(*reply));
  return Error("no nonce in the reply to HEAD " + url);
}

namespace {

bool IsBadNonce(std::string_view type) {
  constexpr std::string_view kSuffix = ":badnonce";
  return type.size() >= kSuffix.size() &&
         strncasecmp(type.data() + type.size() - kSuffix.size(), kSuffix.data(), kSuffix.size()) == 0;
}

Result<std::string> CompactJson(const nlohmann::ordered_json& object) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("encode request: ") + e.what());
  }
}

}  // namespace

Result<HttpReply> CaClient::SignedPost(const Deadline& deadline, const std::string& url,
                                       const nlohmann::ordered_json& request, std::size_t maxBodyBytes) {
  auto payload = CompactJson(request);
  if (!payload) return payload.error();
  // Refuse an unusable key before anything is sent, a HEAD for a nonce included.
  if (auto kind = KeyKindOf(key_); !kind) return kind.error();
  RetryWaiter waiter = NewWaiter(deadline);
  for (;;) {
    auto nonce = TakeNonce(deadline, url);
    if (!nonce) return nonce.error();
    auto body = SignJws(key_, *payload, *nonce);
    if (!body) return body.error();
    HttpRequest post{.method = "POST",
                     .url = url,
                     .headers = {"Content-Type: application/jose+json"},
                     .body = std::move(*body),
                     .maxBodyBytes = maxBodyBytes};
    auto reply = Send(deadline, std::move(post));
    if (!reply) return reply.error();
    AddNonce(*reply);
    if (reply->status < 400 || reply->status > 599) return reply;
    CaError error = ReadCaError(*reply);
    if (!IsBadNonce(error.type)) return MakeCaError(std::move(error));
    ClearNonces();
    if (Error err = waiter.Wait(reply->headers.Get("retry-after"), 1)) return err;
  }
}

Result<std::string> CaClient::KeyAuthorization(const std::string& token) const {
  auto thumbprint = KeyThumbprint(key_);
  if (!thumbprint) return thumbprint.error();
  return token + "." + *thumbprint;
}

}  // namespace tolvex
