/*
 * Runs HTTP requests through libcurl and turns each result into an HttpReply or an Error. Send
 * takes a handle from the idle pool or makes one, Perform sets it up afresh and runs the transfer,
 * and the callbacks fill a Transfer that lives on Perform's stack. Head lines go through
 * ReadHeadLine in the order they arrive. Threads share the idle list, DNS answers and TLS sessions
 * under mutexes, while a handle serves one request at a time. A failure before the final head is
 * complete becomes an Error; a later one travels inside the reply as bodyError.
 */
#include "ca_client/detail/http_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tolvex {

namespace {

// Comparing the sizes first keeps strncasecmp inside both views, which need not end in NUL, and
// stops a prefix from matching: "Accept" does not equal "Accept-Encoding".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// The first stored field wins when a name repeats; Values gives the others too.
std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (EqualFold(n, name)) return v;
  return std::nullopt;
}

// Keeps the stored order and repeats, and gives an empty list when no field matches.
std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (EqualFold(n, name)) out.push_back(v);
  return out;
}

// A code outside the table gives an empty view, which ParseStatusLine takes as "no phrase": a
// reply with code 418 and no phrase of its own gets the status text "418" alone.
std::string_view StatusReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

// The order of names is their priority. A variable that is set but empty counts as unset, so an
// empty HTTPS_PROXY does not hide a filled https_proxy.
std::optional<std::string> FirstSet(EnvLookup env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

// An https URL falls back to the http variables when neither https one is set, but an http URL
// does not look at the https ones. An empty result means a direct connection.
std::string ProxyForUrl(std::string_view url, EnvLookup env) {
  bool https = url.size() >= 8 && EqualFold(url.substr(0, 8), "https://");
  std::optional<std::string> proxy;
  if (https) proxy = FirstSet(env, {"HTTPS_PROXY", "https_proxy"});
  if (!proxy) proxy = FirstSet(env, {"HTTP_PROXY", "http_proxy"});
  return proxy.value_or("");
}

std::string NoProxyList(EnvLookup env) { return FirstSet(env, {"NO_PROXY", "no_proxy"}).value_or(""); }

namespace {

// Copies the value, because getenv's storage may change when the environment does.
std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
// Counted by OnProgress from the moment TCP is up, so it can end an attempt before the connect
// time-out does.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
// libcurl closes a connection that was idle longer than this instead of using it again, as the far
// end has probably dropped it by then.
constexpr long kMaxIdleAgeSeconds = 90;
// Idle connections live in the connection caches of idle handles: at most
// kIdleHandles handles of kConnectionsPerHandle connections each, 100 in all.
constexpr std::size_t kIdleHandles = 25;
constexpr long kConnectionsPerHandle = 4;
// Reply heads beyond this size are refused: a server cannot make us buffer without end.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Frees the whole list from the node it is given, so an Slist has to own the head.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Cleaning up a handle also closes the connections in its cache.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// DNS answers and TLS sessions are shared by every request of the process. libcurl
// cannot share live connections between threads, so those stay with the handles of
// the pool below.
class Share {
 public:
  // The lock functions go in before any data is shared. libcurl keeps the pointer to this object
  // and hands it back to them, so a Share must stay at one address; that is why it cannot be
  // copied.
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { curl_share_cleanup(share_); }
  CURLSH* get() const { return share_; }

 private:
  // One mutex for each kind of data lets DNS and TLS session work go on side by side. The access
  // kind is ignored, since Unlock is not told which kind it ends; two readers therefore wait for
  // each other.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[Index(data)].unlock();
  }
  // Kinds past the last known one share the final slot, for which mutexes_ has its extra element,
  // so the index stays in range.
  static std::size_t Index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST);
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

// The state of one request that libcurl's callbacks fill in.
struct Transfer {
  HttpReply reply;
  // Set once the head of a final reply has ended; Perform uses it to choose between an Error and a
  // reply with bodyError.
  bool headComplete = false;
  // Summed over all heads of the request, interim ones included, and not reset between them, so a
  // run of 1xx replies meets the limit too.
  std::size_t headerBytes = 0;
  std::size_t maxBodyBytes = 0;
  bool bodyOverLimit = false;
  bool headTooLarge = false;
  bool https = false;
  bool tlsTimedOut = false;
  // Borrowed from Perform; libcurl does not pass the handle to OnProgress, which needs it for the
  // timings.
  CURL* handle = nullptr;
  std::chrono::steady_clock::time_point start;
};

// libcurl delivers one complete head line in each call, so a line can be parsed without buffering.
// Returning less than the bytes given makes libcurl stop with a write error, and headTooLarge then
// tells Perform the cause.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headTooLarge = true;
    return 0;
  }
  switch (ReadHeadLine(std::string_view(data, n), t->reply)) {
    case HeadLine::kStatus:
      t->headComplete = false;
      break;
    case HeadLine::kEnd:
      // An interim head such as 103 ends with a blank line too, but the real reply is still to
      // come. A status that could not be parsed is 0 and does not count either.
      t->headComplete = t->reply.status >= 200;
      break;
    case HeadLine::kField:
    case HeadLine::kOther:
      break;
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // With a limit of 10 and 8 bytes held, room is 2: a piece of 2 is kept whole, while a piece of 5
  // gives its first 2 bytes and ends the transfer. The min keeps the unsigned subtraction from
  // wrapping.
  std::size_t room = t->maxBodyBytes - std::min(t->maxBodyBytes, t->reply.body.size());
  if (n > room) {
    t->reply.body.append(data, room);
    t->bodyOverLimit = true;
    return 0;  // stops the transfer: the caller only needs to know the body is too big
  }
  t->reply.body.append(data, n);
  return n;
}

// libcurl has no time limit of its own for the TLS handshake; the connect time-out
// covers TCP and TLS together. This cuts a handshake that outlasts its limit: the
// TCP connection is up (connect time set) but the transfer has not begun yet.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->https) return 0;
  curl_off_t connectUs = 0, pretransferUs = 0;
  curl_easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
  // No connect time means TCP is not up yet, and a pretransfer time means the handshake is over;
  // in both cases there is nothing to cut.
  if (connectUs <= 0 || pretransferUs > 0) return 0;
  auto elapsed = std::chrono::steady_clock::now() - t->start;
  // Both times run from the start of the transfer, so their difference is the time spent in TLS:
  // 12.5 s elapsed with TCP up at 2 s makes 10.5 s, which is over the limit.
  if (elapsed - std::chrono::microseconds(connectUs) > kTlsHandshakeTimeout) {
    t->tlsTimedOut = true;
    // A non-zero return makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

// Trust exactly OpenSSL's default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode OnSslContext(CURL*, void* sslCtx, void*) {
  // An error code here fails the connection, so a request does not go on without its roots loaded.
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslCtx)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() = default;

  // Threads may call this side by side. The pool's mutex is held while a handle is taken or put
  // back, not during the transfer, so a slow server does not hold up other requests.
  Result<HttpReply> Send(const Deadline& deadline, const HttpRequest& request) override {
    if (deadline.Passed()) return Deadline::errDeadlineExceeded();
    Easy easy = Acquire();
    if (!easy) return Error("http: cannot make a request handle");
    Result<HttpReply> result = Perform(easy.get(), deadline, request);
    // The handle goes back after a failure as well, since the next Perform resets it.
    Release(std::move(easy));
    return result;
  }

 private:
  // Takes the handle put back last, whose connections have been idle the shortest time. A new one
  // is made after the lock is gone.
  Easy Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return Easy(curl_easy_init());
  }

  // When the pool is full the handle is not stored, and its destructor closes its connections.
  void Release(Easy easy) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(easy));
  }

  Result<HttpReply> Perform(CURL* h, const Deadline& deadline, const HttpRequest& request) {
    // A pooled handle still holds pointers into the stack frame of its last Perform, such as the
    // callback data. They have to be cleared before the handle is used again.
    curl_easy_reset(h);  // keeps the handle's live connections
    Transfer t;
    t.maxBodyBytes = request.maxBodyBytes;
    t.handle = h;
    t.https = request.url.size() >= 8 && EqualFold(std::string_view(request.url).substr(0, 8), "https://");
    char errorText[CURL_ERROR_SIZE] = {0};

    Slist headers;
    auto addHeader = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown != nullptr) {
        (void)headers.release();
        // After the first append, grown is the same head node the Slist already held. Without the
        // release before it, this reset would free the list it is about to keep.
        headers.reset(grown);
      }
      return grown != nullptr;
    };
    bool headersOk = true;
    for (const auto& line : request.headers) headersOk = headersOk && addHeader(line);
    // libcurl would add "Accept: */*" and, for larger bodies, "Expect: 100-continue".
    headersOk = headersOk && addHeader("Accept:") && addHeader("Expect:");
    if (!headersOk) return Error("http: out of memory for request headers");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects come back to the caller as ordinary 3xx replies.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Offers HTTP/2 over TLS alone; plain http stays with HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleAgeSeconds);
    // Without this, a proxy's answer to CONNECT would reach OnHeader, and its 200 would mark the
    // head complete before the server had replied.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears the CA file and directory built into libcurl, which would otherwise add roots to
    // those OnSslContext loads.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    std::string proxy = ProxyForUrl(request.url, &ProcessEnv);
    std::string noProxy = NoProxyList(&ProcessEnv);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" turns libcurl's own lookup off
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // libcurl calls the progress function only while this option is off; without it the handshake
    // limit would not work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      // libcurl unpacks the body before OnBody sees it, so maxBodyBytes limits the unpacked size
      // and a small packed reply cannot grow past it.
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so
      // request must stay alive until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
      return Error("http: unsupported method " + request.method);
    }

    // The caller's deadline is the only limit on the whole request.
    // Rounded up, so that libcurl's time-out never fires before the deadline has passed.
    auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()) + std::chrono::milliseconds(1);
    // With 1500.2 ms left, the limit becomes 1501 + 1 = 1502 ms. A deadline a year or more ahead
    // sets no time-out, which libcurl takes as no limit.
    if (remaining < std::chrono::hours(24 * 365)) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    }

    t.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    // The header list and error buffer die with this function while the handle lives on, so both
    // are detached.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // A body over its limit is still a success: the reply holds exactly maxBodyBytes bytes and no
    // bodyError. A caller that must notice the excess asks for one byte more than it accepts.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.bodyOverLimit)) return std::move(t.reply);
    Error failure;
    // The deadline is tested before the other causes, so it wins when several apply. A libcurl
    // time-out with less than 20 ms left counts as the deadline too, which absorbs small
    // differences between the two clocks.
    bool deadlineCut = deadline.Passed() || (rc == CURLE_OPERATION_TIMEDOUT &&
                                             deadline.Remaining() < std::chrono::milliseconds(20));
    if (deadlineCut) {
      failure = Deadline::errDeadlineExceeded();
    } else if (t.tlsTimedOut) {
      failure = Error("http: " + request.method + " " + request.url + ": TLS handshake timed out");
    } else if (t.headTooLarge) {
      failure = Error("http: " + request.method + " " + request.url + ": reply header too large");
    } else {
      // libcurl may leave the buffer empty, and then the general text for the code stands in.
      std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
      failure = Error("http: " + request.method + " " + request.url + ": " + detail);
    }
    // Once the final head is in, the caller gets the status, the headers and the part of the body
    // that arrived, with the failure beside them.
    if (!t.headComplete) return failure;
    t.reply.bodyError = failure;
    return std::move(t.reply);
  }

  // Declared before idle_ and so destroyed after it: the idle handles refer to the share, and
  // libcurl refuses to clean up a share in use.
  Share share_;
  std::mutex mu_;
  std::vector<Easy> idle_;
};

}  // namespace

// Both sample lines below give status 503 and the text "503 Service Unavailable", the second with
// its phrase from StatusReason. The text keeps the code as sent even when it does not parse:
// "HTTP/1.1 abc" gives status 0 and the text "abc".
void ParseStatusLine(std::string_view line, HttpReply& reply) {
  // "HTTP/1.1 503 Service Unavailable" or "HTTP/2 503".
  auto sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  std::string_view reason =
      sp2 == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(sp2 + 1));
  int status = 0;
  for (char c : code) {
    // The bound is tested before the next digit is added, so status cannot pass 999999 and int
    // does not overflow.
    if (c < '0' || c > '9' || status > 99999) {
      status = 0;
      break;
    }
    status = status * 10 + (c - '0');
  }
  reply.status = status;
  if (reason.empty()) reason = StatusReason(status);
  // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::string(...)` here as an
  // overlapping copy (a false -Wrestrict).
  reply.statusText.assign(code);
  if (!reason.empty()) reply.statusText.append(" ").append(reason);
}

// Handles one line, with or without its line ending. The status line is tested first, because a
// reason phrase may hold a colon and would then pass for a field.
HeadLine ReadHeadLine(std::string_view line, HttpReply& reply) {
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response begins (an interim 1xx reply came before): start over.
    reply.headers = HttpHeaders();
    ParseStatusLine(TrimSpace(line), reply);
    return HeadLine::kStatus;
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) return HeadLine::kEnd;
  auto colon = trimmed.find(':');
  // A line without a colon is reported as kOther and leaves the reply unchanged, so it does not
  // fail the request.
  if (colon == std::string_view::npos) return HeadLine::kOther;
  // Splits at the first colon, so a value may hold more of them: "X: a:b" gives the name "X" and
  // the value "a:b".
  reply.headers.Add(std::string(TrimSpace(trimmed.substr(0, colon))), std::string(TrimSpace(trimmed.substr(colon + 1))));
  return HeadLine::kField;
}

HttpTransport& DefaultHttpTransport() {
  // Made once, thread-safely, and kept until the process ends: request tasks of
  // any thread may still use it while the process exits.
  static HttpTransport* transport = [] {
    // Has to run before the constructor, whose Share member already calls libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new CurlTransport();
  }();
  return *transport;
}

}  // namespace tolvex
