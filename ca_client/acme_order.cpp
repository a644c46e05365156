// RFC 8555: the account, the order, its authorizations and tls-alpn-01 challenges,
// finalize and the order poll.
#include <strings.h>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/json_fields.h"
#include "ca_client/detail/jws.h"

namespace tolvex {

namespace {

// Polls never come faster than this, whatever Retry-After says.
constexpr auto kMinPollWait = std::chrono::seconds(1);

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The compact text of a request; bytes that are not UTF-8 become U+FFFD, never an
// exception.
std::string RequestText(const nlohmann::ordered_json& request) {
  return request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The fields are read first and f.error() is checked once afterwards. A missing status is an error
// because the callers branch on it. The url is left for the caller to fill in, since it is not
// taken from the document.
Result<CaOrder> DecodeOrderDocument(const json& doc) {
  JsonFields f(doc);
  CaOrder o;
  o.status = f.Text("status");
  o.authorizations = f.TextList("authorizations");
  o.finalizeUrl = f.Text("finalize");
  o.certificateUrl = f.Text("certificate");
  // A problem that cannot be decoded is dropped and the order kept: its status alone still tells
  // that it failed.
  if (const json* problem = f.Find("error")) {
    if (auto e = DecodeProblem(*problem)) o.error = std::move(*e);
  }
  if (f.error()) return Error("order: " + f.error().text());
  if (o.status.empty()) return Error("order: no \"status\"");
  return o;
}

// Reads url with an empty signed POST until done gives a result. done returns nullopt to keep
// waiting, or a value or an error to stop. It also judges the HTTP status, as this loop does not
// look at it. There is no limit on the number of polls; the deadline bounds them.
template <class T>
Result<T> CaClient::Poll(const Deadline& deadline, const std::string& url, std::string_view what,
                         const std::function<std::optional<Result<T>>(const HttpReply&)>& done) {
  RetryWaiter waiter = NewWaiter(deadline);
  for (int polls = 0;; ++polls) {
    auto reply = AccountPost(deadline, url, "");
    if (!reply) return reply.error();
    if (std::optional<Result<T>> result = done(*reply)) return std::move(*result);
    // A Retry-After is honoured; without one, or with one in the past, the back-off
    // (from one second up) keeps an authority that answers at once from being flooded.
    std::optional<std::chrono::milliseconds> asked;
    if (auto retryAfter = reply->headers.Get("retry-after"))
      asked = ParseRetryAfter(*retryAfter, std::time(nullptr));
    // A reply asking for 5 seconds gets exactly that through sleep_. One asking for 0 is below
    // kMinPollWait and goes to the waiter's back-off, as does a reply with no Retry-After.
    Error err = asked && *asked >= kMinPollWait ? sleep_(deadline, *asked)
                                                : waiter.Wait(std::nullopt, polls > 0 ? 1 : 0);
    // The bare deadline error would not say what was being waited for, so it is replaced by one
    // naming the object and its URL.
    if (err == Deadline::errDeadlineExceeded())
      return Error(std::string(what) + " " + url + " still not done when the issuance deadline passed");
    if (err) return err;
  }
}

// Creates the account for key_, or finds the one it already has: 201 means created and 200 means
// existing, and both are accepted. The account URL from Location is kept in kid_ and returned.
Result<std::string> CaClient::NewAccount(const Deadline& deadline, const NewAccountRequest& request) {
  auto dir = FetchDirectory(deadline);
  if (!dir) return dir.error();
  // Checked before sending, so that the error can name the option to set. A binding that was
  // supplied is sent even where the authority does not require one.
  if (dir->externalAccountRequired && request.eab == nullptr)
    return Error("the authority requires an external account binding (--acme-eab) for a new account");
  nlohmann::ordered_json payload;
  payload["termsOfServiceAgreed"] = request.termsOfServiceAgreed;
  if (!request.contacts.empty()) payload["contact"] = request.contacts;
  if (request.eab != nullptr) {
    auto jwk = JwkText(key_);
    if (!jwk) return jwk.error();
    // The binding is a JWS of its own: the account's public key as payload, signed with the MAC
    // key the authority gave out. It carries the same newAccountUrl that the outer request is
    // posted to, as RFC 8555 demands.
    auto binding = SignHs256Jws(request.eab->macKey, request.eab->keyId, dir->newAccountUrl, *jwk);
    if (!binding) return binding.error();
    // The JWS text is parsed again so that it nests as a JSON object; assigned as text it would
    // become a quoted string. With exceptions off, a failed parse shows as a discarded value.
    auto object = nlohmann::ordered_json::parse(*binding, nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded()) return Error("external account binding: cannot encode");
    payload["externalAccountBinding"] = std::move(object);
  }
  auto reply = AccountPost(deadline, dir->newAccountUrl, RequestText(payload));
  if (!reply) return reply.error();
  if (reply->status != 200 && reply->status != 201) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "account");
  if (!doc) return doc.error();
  JsonFields f(*doc);
  std::string status = f.Text("status");
  if (f.error()) return Error("invalid account response: " + f.error().text());
  // A reply without a status is let through, but a "deactivated" or "revoked" account stops here,
  // before kid_ is changed.
  if (!status.empty() && status != "valid") return Error("the account of this key is " + Quoted(status));
  auto location = reply->headers.Get("Location");
  if (!location || location->empty()) return Error("the account response has no Location");
  // The lock covers only the store and the copy made for the return, not the request before it.
  std::lock_guard lock(kidMu_);
  kid_ = *location;
  return kid_;
}

// Returns a copy made under the lock, because NewAccount may replace kid_ from another thread.
std::string CaClient::accountUrl() const {
  std::lock_guard lock(kidMu_);
  return kid_;
}

Result<CaOrder> CaClient::NewOrder(const Deadline& deadline, const std::string& name,
                                   const std::string& profile, const std::string& replaces) {
  auto dir = FetchDirectory(deadline);
  if (!dir) return dir.error();
  nlohmann::ordered_json payload;
  // The braces make an array of one object, [{"type":"dns","value":"example.com"}]. One pair fewer
  // would give an array of two string pairs instead.
  payload["identifiers"] = nlohmann::ordered_json::array({{{"type", "dns"}, {"value", name}}});
  // Empty values are left out altogether, so an authority that knows neither field sees a plain
  // order.
  if (!profile.empty()) payload["profile"] = profile;
  if (!replaces.empty()) payload["replaces"] = replaces;
  auto reply = AccountPost(deadline, dir->newOrderUrl, RequestText(payload));
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "order");
  if (!doc) return doc.error();
  auto order = DecodeOrderDocument(*doc);
  if (!order) return order.error();
  auto location = reply->headers.Get("Location");
  // Location is the only source of the order's URL, and later polls depend on it, so an order
  // without one is given up here.
  if (!location || location->empty()) return Error("the new order response has no Location");
  order->url = *location;
  return order;
}

// Reads the order once, whatever its state; PollOrder is the one that waits.
Result<CaOrder> CaClient::FetchOrder(const Deadline& deadline, const std::string& url) {
  auto reply = AccountPost(deadline, url, "");
  if (!reply) return reply.error();
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "order");
  if (!doc) return doc.error();
  auto order = DecodeOrderDocument(*doc);
  if (!order) return order.error();
  order->url = url;
  return order;
}

namespace {

// Attaches the authority's problem as the error's detail, so a caller can examine it as well as
// read the text. Callers set order.url beforehand, because the text names it.
Error OrderFailed(const CaOrder& order) {
  std::string text = "order " + order.url + " is invalid";
  if (order.error) return Error::WithDetail(text + ": " + order.error->Text(), *order.error);
  return Error(text);
}

}  // namespace

// until is meant to be "ready" or "valid"; any value other than "ready" gets the waiting states of
// "valid". The lambda captures by reference, which holds because Poll finishes before this method
// returns.
Result<CaOrder> CaClient::PollOrder(const Deadline& deadline, const std::string& url,
                                    std::string_view until) {
  // The states an order passes through on its way to until.
  const std::vector<std::string_view> moving = until == "ready"
                                                   ? std::vector<std::string_view>{"pending"}
                                                   : std::vector<std::string_view>{"ready", "processing"};
  return Poll<CaOrder>(deadline, url, "order", [&](const HttpReply& reply) -> std::optional<Result<CaOrder>> {
    if (reply.status != 200) return Result<CaOrder>(MakeCaError(ReadCaError(reply)));
    auto doc = DecodeReplyObject(reply, "order");
    if (!doc) return Result<CaOrder>(doc.error());
    auto order = DecodeOrderDocument(*doc);
    if (!order) return order;
    order->url = url;
    // An order found further along than ready (finalized by another process with this
    // account) is handed on too.
    if (order->status == until ||
        (until == "ready" && (order->status == "processing" || order->status == "valid")))
      return order;
    if (order->status == "invalid") return Result<CaOrder>(OrderFailed(*order));
    // A status outside the list ends the poll at once. An order awaited as "valid" but found
    // "pending", for example, is an error, since waiting alone would not move it on.
    for (std::string_view s : moving)
      if (order->status == s) return std::nullopt;
    return Result<CaOrder>(
        Error("order " + url + " is " + Quoted(order->status) + " where " + Quoted(until) + " was awaited"));
  });
}

// Sends the CSR once, then polls the order unless the reply already shows the outcome. The result
// has status "valid" and a certificate URL.
Result<CaOrder> CaClient::FinalizeOrder(const Deadline& deadline, const CaOrder& order, const Der& csr) {
  if (order.finalizeUrl.empty()) return Error("order " + order.url + " has no \"finalize\"");
  nlohmann::ordered_json payload;
  // The CSR travels as base64url of its DER bytes, without PEM armour.
  payload["csr"] = Base64UrlEncode(csr);
  auto reply = AccountPost(deadline, order.finalizeUrl, RequestText(payload));
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "finalize");
  if (!doc) return doc.error();
  auto finalized = DecodeOrderDocument(*doc);
  if (!finalized) return finalized.error();
  // Set before the status is looked at, since OrderFailed puts the URL in its text.
  finalized->url = order.url;
  if (finalized->status == "invalid") return OrderFailed(*finalized);
  // A reply that is valid but has no certificate URL is not trusted as final: the order is read
  // again, and only a second absence is an error.
  if (finalized->status == "valid" && !finalized->certificateUrl.empty()) return finalized;
  auto valid = PollOrder(deadline, order.url, "valid");
  if (!valid) return valid.error();
  if (valid->certificateUrl.empty())
    return Error("order " + order.url + " is valid but has no \"certificate\"");
  return valid;
}

// The URL is copied from the argument into the result, because AuthorizationEnded and other users
// of the authorization name it from there.
Result<CaAuthorization> CaClient::FetchAuthorization(const Deadline& deadline, const std::string& url) {
  auto reply = AccountPost(deadline, url, "");
  if (!reply) return reply.error();
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  auto doc = DecodeReplyObject(*reply, "authorization");
  if (!doc) return doc.error();
  auto authz = DecodeAuthorizationDocument(*doc);
  if (!authz) return Error("invalid authorization response: " + authz.error().text());
  authz->url = url;
  return authz;
}

// The empty JSON object tells the authority to begin validation, whereas an empty payload would
// merely read the challenge. Success means the request was accepted; the outcome comes from
// PollAuthorization8555.
Error CaClient::StartChallenge(const Deadline& deadline, const std::string& url) {
  auto reply = AccountPost(deadline, url, "{}");
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) return MakeCaError(ReadCaError(*reply));
  return {};
}

namespace {

// Gathers the errors of the challenges that have one. The status is added only when it says more
// than plain failure, as in ("expired"). The text is built before failed is moved into the detail.
Error AuthorizationEnded(const CaAuthorization& authz) {
  AuthorizationFailed failed{.url = authz.url, .identifier = authz.identifier.value, .errors = {}};
  for (const CaChallenge& c : authz.challenges)
    if (c.error) failed.errors.push_back(*c.error);
  std::string text = failed.Text();
  if (authz.status != "invalid") text += " (" + Quoted(authz.status) + ")";
  return Error::WithDetail(std::move(text), std::move(failed));
}

}  // namespace

// Waits while the status is "pending" or "processing" and succeeds on "valid". Any other status is
// final and becomes an error with the challenges' own errors attached.
Result<CaAuthorization> CaClient::PollAuthorization8555(const Deadline& deadline, const std::string& url) {
  return Poll<CaAuthorization>(
      deadline, url, "authorization", [&](const HttpReply& reply) -> std::optional<Result<CaAuthorization>> {
        if (reply.status != 200) return Result<CaAuthorization>(MakeCaError(ReadCaError(reply)));
        auto doc = DecodeReplyObject(reply, "authorization");
        if (!doc) return Result<CaAuthorization>(doc.error());
        auto authz = DecodeAuthorizationDocument(*doc);
        if (!authz)
          return Result<CaAuthorization>(Error("invalid authorization response: " + authz.error().text()));
        authz->url = url;
        if (authz->status == "valid") return authz;
        if (authz->status == "pending" || authz->status == "processing") return std::nullopt;
        return Result<CaAuthorization>(AuthorizationEnded(*authz));
      });
}

}  // namespace tolvex
