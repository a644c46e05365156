// The HTTPS requests of the certificate authority client, behind a small interface so
// that the protocol code can be exercised against a scripted transport.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"

namespace tolvex {

// Reply header fields in the order received; names are looked up without letter case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The value of the first field of that name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // The values of every field of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines of our own
  std::string body;                  // POST only
  // The transport keeps at most this many body bytes and then stops reading, so that
  // a caller can tell a body over its limit without the whole of it being buffered.
  std::size_t maxBodyBytes = std::numeric_limits<std::size_t>::max();
};

struct HttpReply {
  int status = 0;
  std::string statusText;  // code and reason phrase, "503 Service Unavailable"
  HttpHeaders headers;
  std::string body;  // decompressed; cut at the request's maxBodyBytes
  // Set when the reply's head arrived but reading its body failed; body then holds
  // what was read.
  Error bodyError;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and waits for the whole reply, at most until the deadline.
  // Fails with the deadline's error once it has passed, else with the transport error.
  virtual Result<HttpReply> Send(const Deadline& deadline, const HttpRequest& request) = 0;
};

// One line of a reply's head as libcurl hands it over: a status line (which starts a new
// reply, as after an interim 1xx one), the empty line that ends the head, a header field
// (added to the reply), or anything else (ignored).
enum class HeadLine { kStatus, kEnd, kField, kOther };
HeadLine ReadHeadLine(std::string_view line, HttpReply& reply);
// "HTTP/1.1 503 Service Unavailable" or "HTTP/2 503" into status and statusText (the
// reason phrase from a table when the line has none); status 0 when it cannot be read.
void ParseStatusLine(std::string_view line, HttpReply& reply);

// The process-wide HTTPS client over libcurl (proxy from the environment, shared
// connections, DNS and TLS sessions, HTTP/2, gzip, the system's trusted roots).
HttpTransport& DefaultHttpTransport();

// The proxy for a URL from the environment: for https URLs HTTPS_PROXY, else
// HTTP_PROXY; upper-case names first, then lower-case. Empty when none is set.
using EnvLookup = std::optional<std::string> (*)(const char* name);
std::string ProxyForUrl(std::string_view url, EnvLookup env);
// NO_PROXY, else no_proxy, else empty.
std::string NoProxyList(EnvLookup env);

// The reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string_view StatusReason(int status);

}  // namespace tolvex
