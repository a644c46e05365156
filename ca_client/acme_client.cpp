// The request layer: directory, nonce pool, signed requests, error documents, links.
#include "ca_client/detail/acme_client.h"

#include <strings.h>

#include "ca_client/detail/json_fields.h"
#include "ca_client/detail/jws.h"

#ifndef TOLVEX_ACME_DIRECTORY_URL
#error "TOLVEX_ACME_DIRECTORY_URL must be defined by the build"
#endif

namespace tolvex {

// Carries the client's requests and turns refusals into errors. Send checks the deadline around
// the transport, and PostSigned builds on it: take a nonce, sign, send, and repeat after a
// bad-nonce refusal. SignedPost and AccountPost differ in how the body is signed and where a nonce
// is fetched. Nonces from replies wait in a pool under nonceMu_, and the directory is cached under
// directoryMu_; where both locks are held, directoryMu_ is taken first. The decoders for error
// documents, directories and Link headers serve the certificate and authorization requests too.
const char* DefaultDirectoryUrl() { return TOLVEX_ACME_DIRECTORY_URL; }

namespace {

// Text of the authority for an error line: control characters become spaces, and
// anything past limit bytes is cut (at a character boundary) and marked.
std::string Printable(std::string_view text, std::size_t limit = 400) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  // The cut may fall inside a UTF-8 character, so the trailing continuation bytes go first and
  // then their lead byte. A complete last character is dropped as well: a cut right after 0xc3
  // 0xa9 removes both bytes. Plain ASCII at the end stays.
  if (text.size() > limit) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
    out += "...";
  }
  return out;
}

constexpr std::size_t kMaxSubproblemsShown = 10;

// The length is compared first, because the subtraction would wrap for a type shorter than the
// suffix. Case is ignored, so ":badnonce" matches a type ending in ":badNonce".
bool HasTypeSuffix(std::string_view type, std::string_view suffix) {
  return type.size() >= suffix.size() &&
         strncasecmp(type.data() + type.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

}  // namespace

std::string CaError::Text() const {
  std::string text = "certificate authority error " + std::to_string(status);
  if (!type.empty()) text += " " + Printable(type, 200);
  if (!detail.empty()) text += ": " + Printable(detail);
  for (std::size_t i = 0; i < subproblems.size() && i < kMaxSubproblemsShown; ++i) {
    const CaSubproblem& sp = subproblems[i];
    text += "; " + (sp.type.empty() ? std::string("problem") : Printable(sp.type, 200));
    if (!sp.identifier.value.empty())
      text += " for " + Printable(sp.identifier.type, 20) + " " + Printable(sp.identifier.value, 260);
    if (!sp.detail.empty()) text += ": " + Printable(sp.detail);
  }
  // With 13 subproblems the loop shows 10 and this adds "and 3 more problems".
  if (subproblems.size() > kMaxSubproblemsShown)
    text += "; and " + std::to_string(subproblems.size() - kMaxSubproblemsShown) + " more problems";
  return text;
}

// The detail of the returned error has one of two types. A 503 or a rate limit with a readable
// Retry-After carries IssueRetryAfter, the time to try again; everything else carries the CaError
// itself. Code that looks for a CaError must expect the first kind too.
Error MakeCaError(CaError caError) {
  std::string text = caError.Text();
  bool asksToWait = caError.status == 503 || HasTypeSuffix(caError.type, ":ratelimited");
  if (auto retryAfter = caError.headers.Get("retry-after"); asksToWait && retryAfter) {
    if (auto wait = ParseRetryAfter(*retryAfter, std::time(nullptr))) {
      // Held to a month: further ahead is no plan, and keeps the time sum in range.
      wait = std::min<std::chrono::milliseconds>(*wait, std::chrono::hours(24 * 30));
      text += " (retry after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait).count()) + " s)";
      // The relative wait becomes a point in time here, so that it stays right however late the
      // caller looks at it.
      return Error::WithDetail(std::move(text), IssueRetryAfter{std::chrono::system_clock::now() + *wait});
    }
  }
  return Error::WithDetail(std::move(text), std::move(caError));
}

// Fails when status, type or detail has the wrong shape; a missing or odd list of subproblems
// still gives a result.
Result<CaError> DecodeProblem(const json& object) {
  JsonFields f(object);
  CaError e;
  e.status = f.Integer("status", 0);
  e.type = f.Text("type");
  e.detail = f.Text("detail");
  if (f.error()) return f.error();
  // A subproblem of another shape is passed over: the rest of the document still counts.
  const json* list = f.Find("subproblems");
  if (list == nullptr || !list->is_array()) return e;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    JsonFields sf(item);
    CaSubproblem sp;
    sp.type = sf.Text("type");
    sp.detail = sf.Text("detail");
    JsonFields id(sf.Object("identifier"));
    sp.identifier.type = id.Text("type");
    sp.identifier.value = id.Text("value");
    // One that failed to decode is dropped alone, and the loop goes on with the next.
    if (!sf.error() && !id.error()) e.subproblems.push_back(std::move(sp));
  }
  return e;
}

// what names the document in the messages. A body that was not read to its end is an error here,
// while ReadCaError accepts it.
Result<json> DecodeReplyObject(const HttpReply& reply, std::string_view what) {
  if (reply.bodyError) {
    if (reply.bodyError == Deadline::errDeadlineExceeded()) return reply.bodyError;
    return Error("invalid " + std::string(what) + " response: " + reply.bodyError.text());
  }
  if (reply.body.size() > kMaxJsonReplyBytes) return Error(std::string(what) + " response larger than 1 MiB");
  auto doc = ParseJsonObject(reply.body);
  if (!doc) return Error("invalid " + std::string(what) + " response: " + doc.error().text());
  return doc;
}

CaError ReadCaError(const HttpReply& reply) {
  // A failed body read is ignored here: what was read counts.
  if (auto doc = ParseJsonObject(reply.body)) {
    if (auto problem = DecodeProblem(*doc)) {
      // A status in the document is kept; the HTTP status fills in when it is zero or absent.
      if (problem->status == 0) problem->status = reply.status;
      problem->headers = reply.headers;
      return std::move(*problem);
    }
  }
  CaError e;
  e.status = reply.status;
  e.headers = reply.headers;
  // No problem document: the raw body becomes the detail, or the status text when the body is
  // empty. CaError::Text cleans and shortens it for display.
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

// Collects the targets whose rel equals the given one, in header order. The line <a>;rel="up"
// splits into <a> and rel="up"; the quotes and the angle brackets are trimmed, and "a" is returned
// for "up".
std::vector<std::string> LinkTargets(const HttpHeaders& headers, std::string_view rel) {
  std::vector<std::string> targets;
  for (const std::string& line : headers.Values("Link")) {
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
    for (;;) {
      auto semi = rest.find(';');
      // On the last piece semi is npos, so substr takes the rest and the loop ends.
      pieces.push_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    for (std::string_view piece : pieces) {
      piece = Trim(piece);
      if (piece.substr(0, 4) != "rel=") continue;
      // The whole value must match, so a rel with several words is not found by one of them. The
      // target is the first piece of the same line.
      if (TrimChars(piece.substr(4), "\"") == rel) targets.emplace_back(TrimChars(pieces.front(), "<>"));
    }
  }
  return targets;
}

// An empty directory URL, a null transport and an unset sleep function are replaced by the
// defaults, so the other methods need not test for them.
CaClient::CaClient(PKey accountKey, CaClientSettings settings)
    : key_(std::move(accountKey)),
      directoryUrl_(settings.directoryUrl.empty() ? DefaultDirectoryUrl() : settings.directoryUrl),
      transport_(settings.transport != nullptr ? *settings.transport : DefaultHttpTransport()),
      sleep_(settings.sleep ? std::move(settings.sleep) : RealSleeper()) {}

Result<HttpReply> CaClient::Send(const Deadline& deadline, HttpRequest request) {
  if (deadline.Passed()) return Deadline::errDeadlineExceeded();
  auto reply = transport_.Send(deadline, request);
  // A transport failure after the deadline is reported as the deadline error, whatever the
  // transport called it, so callers have one value to compare with.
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

Result<CaDirectory> DecodeDirectory(std::string_view body) {
  auto doc = ParseJsonObject(body);
  if (!doc) return Error("directory: " + doc.error().text());
  JsonFields f(*doc);
  CaDirectory dir;
  dir.newNonceUrl = f.Text("newNonce");
  dir.newAccountUrl = f.Text("newAccount");
  dir.newOrderUrl = f.Text("newOrder");
  dir.registrationUrl = f.Text("new-reg");
  dir.authorizationUrl = f.Text("new-authz");
  dir.certificateUrl = f.Text("new-cert");
  // Checked before the protocol is chosen: a member of the wrong type would otherwise look absent
  // and be reported as an unknown kind of directory.
  if (f.error()) return Error("directory: " + f.error().text());
  // Each protocol needs its full set of three addresses. A directory that offers both sets is
  // treated as RFC 8555, since that branch is tested first.
  bool rfc8555 = !dir.newNonceUrl.empty() && !dir.newAccountUrl.empty() && !dir.newOrderUrl.empty();
  bool draft = !dir.registrationUrl.empty() && !dir.authorizationUrl.empty() && !dir.certificateUrl.empty();
  if (!rfc8555 && !draft)
    return Error(
        "directory: neither an RFC 8555 one (\"newNonce\", \"newAccount\", \"newOrder\") nor a draft one "
        "(\"new-reg\", \"new-authz\", \"new-cert\")");
  JsonFields meta(f.Object("meta"));
  if (rfc8555) {
    dir.protocol = AcmeProtocol::kRfc8555;
    dir.renewalInfoUrl = f.Text("renewalInfo");
    dir.revocationUrl = f.Text("revokeCert");
    dir.termsUrl = meta.Text("termsOfService");
    dir.website = meta.Text("website");
    dir.caaIdentities = meta.TextList("caaIdentities");
    if (const json* required = meta.Find("externalAccountRequired")) {
      if (!required->is_boolean())
        meta.Fail("member \"externalAccountRequired\" is not a boolean");
      else
        dir.externalAccountRequired = required->get<bool>();
    }
    // The profile names are kept and their descriptions dropped.
    for (const auto& [name, description] : meta.Object("profiles").items()) dir.profiles.push_back(name);
  } else {
    dir.revocationUrl = f.Text("revoke-cert");
    dir.termsUrl = meta.Text("terms-of-service");
    dir.website = meta.Text("website");
    dir.caaIdentities = meta.TextList("caa-identities");
  }
  // A second check, for the members read since the first one; those of meta have their own reader
  // and error.
  if (f.error()) return Error("directory: " + f.error().text());
  if (meta.error()) return Error("directory: " + meta.error().text());
  return dir;
}

Result<CaDirectory> CaClient::FetchDirectory(const Deadline& deadline) {
  // Held during the request too, so that concurrent first callers wait for one fetch and then
  // share its result. A failed fetch leaves directory_ unset, and the next call tries again.
  std::lock_guard lock(directoryMu_);
  if (directory_) return *directory_;
  auto reply = Get(deadline, directoryUrl_, kMaxJsonReplyBytes + 1);
  if (!reply) return reply.error();
  // Done before the status is looked at, so an error reply can supply a nonce as well. This takes
  // nonceMu_ inside directoryMu_, so code that holds nonceMu_ must not call FetchDirectory.
  AddNonce(*reply);
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  if (reply->bodyError) return reply->bodyError;
  if (reply->body.size() > kMaxJsonReplyBytes) return Error("directory: reply larger than 1 MiB");
  auto dir = DecodeDirectory(reply->body);
  if (!dir) return dir.error();
  directory_ = *dir;
  return dir;
}

void CaClient::AddNonce(const HttpReply& reply) {
  auto nonce = reply.headers.Get("Replay-Nonce");
  if (!nonce || nonce->empty()) return;
  std::lock_guard lock(nonceMu_);
  // When the pool is full the new nonce is dropped; that costs at most a later HEAD request.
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

// Gives out a pooled nonce if there is one and asks url for one otherwise. The nonce leaves the
// pool with this call, because the server accepts it once.
Result<std::string> CaClient::TakeNonce(const Deadline& deadline, const std::string& url) {
  // Held through the HEAD request too: concurrent signed requests wait for it
  // rather than each sending one of their own.
  std::lock_guard lock(nonceMu_);
  if (!nonces_.empty()) {
    // extract removes the entry and lets the string be moved out, which the const elements of a
    // set would not allow.
    auto node = nonces_.extract(nonces_.begin());
    return std::move(node.value());
  }
  auto reply = Head(deadline, url);
  if (!reply) return reply.error();
  auto nonce = reply->headers.Get("Replay-Nonce");
  // The header is looked at before the status, so a nonce on an error reply still counts. It is
  // returned directly rather than through AddNonce, which locks nonceMu_ itself.
  if (nonce && !nonce->empty()) return std::move(*nonce);
  if (reply->status >= 300) return MakeCaError(ReadCaError(*reply));
  return Error("no nonce in the reply to HEAD " + url);
}

namespace {

bool IsBadNonce(std::string_view type) { return HasTypeSuffix(type, ":badnonce"); }

Result<std::string> CompactJson(const nlohmann::ordered_json& object) {
  try {
    // dump throws on text that is not valid UTF-8; the exception becomes an ordinary error here.
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("encode request: ") + e.what());
  }
}

}  // namespace

// Sends one signed request and repeats it for as long as the refusal is a bad nonce and the waiter
// allows it. sign is called once per attempt, since the nonce is part of what is signed and an old
// body cannot be sent again.
Result<HttpReply> CaClient::PostSigned(const Deadline& deadline, const std::string& url,
                                       const std::string& nonceUrl, bool keepRefusalNonce,
                                       const std::function<Result<std::string>(const std::string&)>& sign,
                                       std::size_t maxBodyBytes, std::vector<std::string> extraHeaders) {
  // Refuse an unusable key before anything is sent, a HEAD for a nonce included.
  if (auto kind = KeyKindOf(key_); !kind) return kind.error();
  std::vector<std::string> headers{"Content-Type: application/jose+json"};
  for (std::string& h : extraHeaders) headers.push_back(std::move(h));
  RetryWaiter waiter = NewWaiter(deadline);
  for (;;) {
    auto nonce = TakeNonce(deadline, nonceUrl);
    if (!nonce) return nonce.error();
    auto body = sign(*nonce);
    if (!body) return body.error();
    // headers is copied and not moved, because a repeated attempt needs it again.
    HttpRequest post{.method = "POST",
                     .url = url,
                     .headers = headers,
                     .body = std::move(*body),
                     .maxBodyBytes = maxBodyBytes};
    auto reply = Send(deadline, std::move(post));
    if (!reply) return reply.error();
    AddNonce(*reply);
    // Statuses outside 400 to 599 go back to the caller, redirects included, so callers still
    // compare with the status they expect.
    if (reply->status < 400 || reply->status > 599) return reply;
    CaError error = ReadCaError(*reply);
    if (!IsBadNonce(error.type)) return MakeCaError(std::move(error));
    // After one refusal the other pooled nonces are likely stale too, so all are dropped,
    // including the one this reply added above.
    ClearNonces();
    // With keepRefusalNonce the nonce of the refusal goes back in and serves the next attempt;
    // without it the next attempt starts with a HEAD request unless another thread has filled the
    // pool.
    if (keepRefusalNonce) AddNonce(*reply);
    if (Error err = waiter.Wait(reply->headers.Get("retry-after"), 1)) return err;
  }
}

Result<HttpReply> CaClient::SignedPost(const Deadline& deadline, const std::string& url,
                                       const nlohmann::ordered_json& request, std::size_t maxBodyBytes) {
  auto payload = CompactJson(request);
  if (!payload) return payload.error();
  // The nonce is fetched from the address that is posted to. The lambda may capture by reference,
  // since PostSigned calls it before it returns.
  return PostSigned(deadline, url, url, false,
                    [&](const std::string& nonce) { return SignJws(key_, *payload, nonce); }, maxBodyBytes,
                    {});
}

Result<HttpReply> CaClient::AccountPost(const Deadline& deadline, const std::string& url,
                                        std::string_view payload, std::size_t maxBodyBytes,
                                        std::vector<std::string> extraHeaders) {
  auto dir = FetchDirectory(deadline);
  if (!dir) return dir.error();
  // Without this check a draft directory would reach PostSigned with a nonce address it need not
  // have.
  if (dir->protocol != AcmeProtocol::kRfc8555) return Error("not an RFC 8555 directory");
  // Read once before the loop, so that a repeated attempt signs for the same account as the first.
  const std::string kid = accountUrl();
  return PostSigned(
      deadline, url, dir->newNonceUrl, true,
      [&](const std::string& nonce) { return SignJwsForUrl(key_, payload, nonce, url, kid); }, maxBodyBytes,
      std::move(extraHeaders));
}

Result<std::string> CaClient::KeyAuthorization(const std::string& token) const {
  auto thumbprint = KeyThumbprint(key_);
  if (!thumbprint) return thumbprint.error();
  // The token, a dot and the key thumbprint: this ties the authority's token to the account key.
  // AnswerChallenge sends this string and the certificate builders digest it, so both must get it
  // from here to agree.
  return token + "." + *thumbprint;
}

}  // namespace tolvex
