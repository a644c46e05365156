// Renewal information (RFC 9773): the certificate identifier, the suggested window and
// the times it is given in.
#include <openssl/x509v3.h>

#include <charconv>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/json_fields.h"
#include "ca_client/detail/jws.h"

namespace tolvex {

namespace {

// Without a Retry-After the window is asked for again after this long.
constexpr auto kDefaultRecheck = std::chrono::hours(6);
// A Retry-After further ahead than this is taken as this (and keeps time sums in range).
constexpr auto kLongestRecheck = std::chrono::hours(24 * 30);

// The content octets of a DER INTEGER encoding (tag, length, content).
std::optional<std::string> IntegerContent(const ASN1_INTEGER* serial) {
  // A null start makes OpenSSL allocate the buffer, which is freed on both paths below.
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &der);
  // A negative length means the encoding failed, and 2 or less leaves no content after tag and
  // length.
  if (len <= 2) {
    OPENSSL_free(der);
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  // Below 0x80 this octet is the length itself and the content starts at 2. Otherwise its low
  // seven bits count the length octets that follow: 0x81 means one more, so the content starts at
  // 3.
  auto first = static_cast<unsigned char>(bytes[1]);
  std::size_t offset = first < 0x80 ? 2 : 2 + (first & 0x7f);
  if (offset >= bytes.size()) return std::nullopt;
  return bytes.substr(offset);
}

// Reads exactly n digits, without sign or spaces, and leaves out unchanged on failure. Callers ask
// for at most 4, so v cannot overflow.
bool Digits(std::string_view text, std::size_t at, std::size_t n, int* out) {
  if (at + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Joins the key identifier and the serial's content with a dot. The serial keeps the zero byte
// that DER puts before a high first bit: 0x8765 is encoded from 00 87 65 and gives "AIdl". The
// result needs no escaping in a URL path.
Result<std::string> CertificateId(const X509* leaf) {
  if (leaf == nullptr) return Error("no certificate");
  // OpenSSL's getter takes a non-const certificate; it only reads the cached extension.
  const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(const_cast<X509*>(leaf));
  if (keyId == nullptr || ASN1_STRING_length(keyId) <= 0)
    return Error("the certificate has no authority key identifier");
  auto serial = IntegerContent(X509_get0_serialNumber(leaf));
  if (!serial) return Error("the certificate's serial number does not encode");
  std::string_view aki(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)),
                       static_cast<std::size_t>(ASN1_STRING_length(keyId)));
  return Base64UrlEncode(aki) + "." + Base64UrlEncode(*serial);
}

// "2025-01-02T03:04:05+01:30" gives 01:34:05 UTC on that day. A time without a zone or with text
// after it gives nullopt.
std::optional<std::chrono::sys_seconds> ParseRfc3339(std::string_view t) {
  // 2025-01-02T03:04:05[.fraction](Z|+hh:mm|-hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Digits checks its own bounds; the size tests guard the single separators between the numbers.
  if (!(Digits(t, 0, 4, &year) && t.size() > 4 && t[4] == '-' && Digits(t, 5, 2, &month) && t.size() > 7 &&
        t[7] == '-' && Digits(t, 8, 2, &day) && t.size() > 10 && (t[10] == 'T' || t[10] == 't') &&
        Digits(t, 11, 2, &hour) && t.size() > 13 && t[13] == ':' && Digits(t, 14, 2, &minute) &&
        t.size() > 16 && t[16] == ':' && Digits(t, 17, 2, &second)))
    return std::nullopt;
  std::size_t at = 19;
  // A fraction needs at least one digit and is then dropped, so 05.999 counts as 05.
  if (at < t.size() && t[at] == '.') {
    std::size_t digits = 0;
    while (++at < t.size() && t[at] >= '0' && t[at] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (!(Digits(t, at + 1, 2, &oh) && t.size() > at + 3 && t[at + 3] == ':' && Digits(t, at + 4, 2, &om)) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
    // Passes the sign and the five characters of hh:mm.
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as 30 February. Second 60 is let in for leap seconds and runs over
  // into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A zone ahead of UTC is subtracted. The minutes may turn negative and reach back into the day
  // before: 00:10+01:00 gives -50 minutes, which is 23:10.
  return std::chrono::sys_days(date) + std::chrono::hours(hour) +
         std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(second);
}

Result<RenewalWindow> DecodeRenewalInfo(const HttpReply& reply, std::chrono::system_clock::time_point now) {
  if (reply.bodyError) {
    // Passed on without added text, so that callers can still compare it with the deadline's
    // error.
    if (reply.bodyError == Deadline::errDeadlineExceeded()) return reply.bodyError;
    return Error("invalid renewal information: " + reply.bodyError.text());
  }
  if (reply.body.size() > kMaxJsonReplyBytes) return Error("renewal information larger than 1 MiB");
  auto doc = ParseJsonObject(reply.body);
  if (!doc) return Error("invalid renewal information: " + doc.error().text());
  JsonFields f(*doc);
  // A missing window reads as an empty object; its times are then empty texts, which ParseRfc3339
  // refuses below.
  JsonFields window(f.Object("suggestedWindow"));
  std::string start = window.Text("start"), end = window.Text("end");
  RenewalWindow out;
  out.explanationUrl = f.Text("explanationURL");
  // A suggestedWindow of the wrong type is recorded in f, while wrong types inside it are recorded
  // in window, so both need a check.
  if (f.error()) return Error("invalid renewal information: " + f.error().text());
  if (window.error()) return Error("invalid renewal information: " + window.error().text());
  auto from = ParseRfc3339(start), to = ParseRfc3339(end);
  if (!from || !to) return Error("invalid renewal information: no suggested window of two RFC 3339 times");
  // A window of no length is refused as well, so a returned one has its end after its start.
  if (*to <= *from) return Error("invalid renewal information: the suggested window ends before it starts");
  out.start = *from;
  out.end = *to;
  std::chrono::milliseconds recheck = kDefaultRecheck;
  if (auto retryAfter = reply.headers.Get("retry-after")) {
    // A value in neither form leaves the six hours. "3600" gives one hour, a date 90 days ahead is
    // cut to 30 days, and a past one makes recheckAt equal to now.
    if (auto asked = ParseRetryAfter(*retryAfter, std::chrono::system_clock::to_time_t(now)))
      recheck = std::min<std::chrono::milliseconds>(*asked, kLongestRecheck);
  }
  out.recheckAt = now + recheck;
  return out;
}

// An empty optional means the server answered 404 for this certificate, which is not an error;
// other statuses than 200 are.
Result<std::optional<RenewalWindow>> CaClient::RenewalInfo(const Deadline& deadline,
                                                           const std::string& renewalInfoUrl,
                                                           const std::string& certificateId) {
  std::string url = renewalInfoUrl;
  // Removes one trailing slash so that the path does not get two before the identifier.
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/" + certificateId;
  // The extra byte lets DecodeRenewalInfo tell a body over the limit from one that just fits.
  auto reply = Get(deadline, url, kMaxJsonReplyBytes + 1);
  if (!reply) return reply.error();
  // Comes before the status checks, so that error replies are passed to it too.
  AddNonce(*reply);
  if (reply->status == 404) return std::optional<RenewalWindow>{};
  if (reply->status != 200) return MakeCaError(ReadCaError(*reply));
  auto window = DecodeRenewalInfo(*reply, std::chrono::system_clock::now());
  if (!window) return window.error();
  return std::optional<RenewalWindow>(std::move(*window));
}

}  // namespace tolvex
