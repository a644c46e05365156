/*
 * Sends JSON requests to one etcd member at a time over libcurl and moves to the next member when
 * one cannot answer. Call and Stream both start from the member in current_, get its token from
 * TokenFor and let Prepare set up the handle; Call then collects a whole reply through Post, while
 * Stream passes lines on as they arrive. current_ is shared by concurrent calls, so a move made by
 * one also steers the others. The mutexes guard the tokens and the outage flag and are not held
 * during network requests.
 */
#include "store/detail/etcd_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kMaxReplyBytes = 16 << 20;  // a range of the whole prefix included
// With three members a call takes at most nine turns, fewer if the deadline passes first.
constexpr int kRounds = 3;                        // passes over the members per call
constexpr milliseconds kConnectTimeout{2000};
constexpr milliseconds kRoundPause{300};  // between passes: a leader election takes about a second

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each client's constructor comes through here, and call_once keeps clients built on several
// threads from running libcurl's global setup twice or at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the libcurl callbacks write to and read from during a transfer. With onLine null the whole
// reply gathers in body.
struct Sink {
  std::string body;
  bool tooBig = false;
  // Streams: complete lines go to onLine, the rest waits in body.
  const std::function<void(std::string_view)>* onLine = nullptr;
  const std::atomic<bool>* stop = nullptr;
};

std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // For a stream, body holds just the unfinished line, so the limit applies to that line plus the
  // new piece and not to the stream's total. Returning 0 makes libcurl abort with a write error;
  // tooBig records the real reason for Post.
  if (sink->body.size() + len > kMaxReplyBytes) {
    sink->tooBig = true;
    return 0;
  }
  sink->body.append(data, len);
  if (sink->onLine != nullptr) {
    // Pieces need not end at line ends: "ab" followed by "c\nd" delivers "abc" and leaves "d"
    // waiting. The views handed to onLine point into body and are valid only during the call, as
    // the erase below shifts the bytes.
    std::size_t start = 0;
    for (std::size_t nl; (nl = sink->body.find('\n', start)) != std::string::npos; start = nl + 1) {
      (*sink->onLine)(std::string_view(sink->body).substr(start, nl - start));
    }
    sink->body.erase(0, start);
  }
  return len;
}

// A nonzero result aborts the transfer. libcurl calls this regularly even when no data flows, so
// stop is noticed on a silent stream too.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  return sink->stop != nullptr && sink->stop->load() ? 1 : 0;
}

// Error answers that another member may not give: this one has no leader, is stopping,
// or timed out waiting for the cluster.
bool MemberCannotServe(const EtcdErrorReply& e) {
  if (e.code == 14 || e.code == 4) return true;  // Unavailable, DeadlineExceeded
  for (const char* text : {"no leader", "leader changed", "stopped", "timed out", "not capable"}) {
    if (e.message.find(text) != std::string::npos) return true;
  }
  // Call returns such an error at once, without asking another member.
  return false;
}

bool InvalidToken(const EtcdErrorReply& e) {
  return e.code == 16 || e.message.find("invalid auth token") != std::string::npos;
}

}  // namespace

// Three bytes form a 24-bit number that is cut into four 6-bit digits. The single byte "a" (0x61)
// becomes 0x610000, whose top digits 24 and 16 give "YQ==".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The unsigned char casts keep bytes from 0x80 up from spreading sign bits over their
  // neighbours.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Empty text decodes to an empty string. Line breaks and blanks are not in the alphabet and give
// nullopt.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      unsigned d;
      if (c == '=') {
        // Padding only at the end, in the last one or two places.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
        d = 0;
      } else {
        // Once padding has begun, nothing but padding may follow, so "YQ=a" is refused.
        if (pad > 0) return std::nullopt;
        // The search stops after 64 characters, leaving out the array's closing NUL, which a zero
        // byte in the input would otherwise match.
        const char* p = std::find(kAlphabet, kAlphabet + 64, c);
        if (p == kAlphabet + 64) return std::nullopt;
        d = static_cast<unsigned>(p - kAlphabet);
      }
      v = v << 6 | d;
    }
    // Each '=' added six zero bits and takes away one output byte: "YQ==" gives v = 0x610000 with
    // pad 2, so only 0x61 is written.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

std::string PrefixRangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    // Compared as unsigned, since a signed 0xff would read as -1 and pass the test below. "a/b"
    // gives "a/c"; "a" followed by 0xff loses its last byte and gives "b".
    auto last = static_cast<unsigned char>(prefix.back());
    if (last < 0xff) {
      prefix.back() = static_cast<char>(last + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');
}

EtcdClient::EtcdClient(EtcdSettings settings) : settings_(std::move(settings)) {
  GlobalInit();
  // One slot per endpoint, not resized afterwards, so a member index below the endpoint count is
  // also valid in tokens_.
  tokens_.resize(settings_.endpoints.size());
}

// One request's libcurl handle and what it points at, set up alike for calls and streams.
struct EtcdClient::Request {
  std::unique_ptr<CURL, CurlFree> handle;
  std::unique_ptr<curl_slist, CurlFree> headers;
  std::string url;
  // libcurl keeps a pointer to these bytes and does not copy them, so body must stay unchanged and
  // in place until the transfer ends.
  std::string body;
  Sink sink;
};

// r.body must be filled before this call, because its address and size are given to libcurl here.
// The same Request must then live, unmoved, through the transfer, as the handle also points at its
// headers and sink.
Error EtcdClient::Prepare(Request& r, std::size_t member, std::string_view path,
                          const std::string& token) const {
  r.handle.reset(curl_easy_init());
  if (!r.handle) return Error("etcd: cannot make a libcurl handle");
  r.url = settings_.endpoints[member];
  while (r.url.ends_with('/')) r.url.pop_back();
  r.url += path;
  r.headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  // release() gives up the list first because the append returns the same head; reset() would
  // otherwise free the list it is about to own.
  if (!token.empty())
    r.headers.reset(curl_slist_append(r.headers.release(), ("Authorization: " + token).c_str()));
  CURL* c = r.handle.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // members are reached directly, never through a proxy
  // Keeps libcurl from using signals for timeouts, which do not mix with a process of several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.sink);
  // Probes let a watch that is quiet for long find out that its peer is gone.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!settings_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, settings_.certFile.c_str());
  if (!settings_.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, settings_.keyFile.c_str());
  return {};
}

// An error here means that no complete reply came. Any HTTP status, including error answers, is
// returned as a Reply for the caller to judge.
Result<EtcdClient::Reply> EtcdClient::Post(std::size_t member, milliseconds timeout, std::string_view path,
                                           const std::string& body, const std::string& token) {
  Request r;
  r.body = body;
  if (Error e = Prepare(r, member, path, token)) return e;
  CURL* c = r.handle.get();
  // Connecting gets at most two seconds of the timeout, so a dead member does not use up a long
  // try.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(timeout, kConnectTimeout).count()));
  // libcurl reads 0 as no limit at all, so a timeout that has shrunk to nothing becomes one
  // millisecond.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(timeout.count(), 1)));
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (r.sink.tooBig) {
      return Error("etcd " + r.url + ": reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    return Error("etcd " + r.url + ": " + curl_easy_strerror(rc));
  }
  Reply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(r.sink.body);
  return reply;
}

Result<std::string> EtcdClient::TokenFor(const Deadline& deadline, std::size_t member, bool renew) {
  if (settings_.user.empty()) return std::string();
  {
    // The lock ends before the request below, so a slow member does not hold up calls that already
    // have a token. Two threads may therefore authenticate at the same time, and the later answer
    // stays.
    std::lock_guard lock(tokensMu_);
    if (renew) tokens_[member].clear();
    if (!tokens_[member].empty()) return tokens_[member];
  }
  nlohmann::json body = {{"name", settings_.user}, {"password", settings_.password}};
  auto timeout = std::chrono::duration_cast<milliseconds>(
      std::min<Deadline::Clock::duration>(deadline.Remaining(), std::chrono::seconds(5)));
  Result<Reply> reply = Post(member, timeout, "/v3/auth/authenticate", body.dump(), "");
  if (!reply) return reply.error();
  // With exceptions turned off, text that is not JSON yields a value that is not an object, which
  // the next check catches.
  nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
  if (reply->status != 200 || !doc.is_object() || !doc.contains("token") || !doc["token"].is_string()) {
    // The password is never part of the message.
    std::string why = doc.is_object() && doc.contains("message") && doc["message"].is_string()
                          ? doc["message"].get<std::string>()
                          : "status " + std::to_string(reply->status);
    return Error("etcd authentication as \"" + settings_.user + "\" failed: " + why);
  }
  std::lock_guard lock(tokensMu_);
  tokens_[member] = doc["token"].get<std::string>();
  // The returned copy is made before the lock is released.
  return tokens_[member];
}

void EtcdClient::Reachable(bool now, const std::string& why) {
  std::lock_guard lock(stateMu_);
  // Acts on changes alone: while unreachable_ is false, a further success returns here without
  // logging.
  if (now == !unreachable_) return;
  unreachable_ = !now;
  if (now) {
    Log("etcd: the cluster answers again");
  } else {
    Log("etcd: no member answers (" + why +
        "); certificates held in memory are still served, issuance and renewal wait for the cluster");
  }
}

Result<nlohmann::json> EtcdClient::Call(const Deadline& deadline, std::string_view path,
                                        const nlohmann::json& body, milliseconds perTry) {
  const std::string text = body.dump();
  const std::size_t members = settings_.endpoints.size();
  if (members == 0) return Error("etcd: no members");
  Error last("etcd: no member tried");
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0 && deadline.SleepFor(kRoundPause)) break;
    for (std::size_t k = 0; k < members; ++k) {
      if (deadline.Passed()) break;
      // Read anew each turn, because another call may have moved current_ meanwhile.
      const std::size_t member = current_.load();
      auto timeout = std::chrono::duration_cast<milliseconds>(
          std::min<Deadline::Clock::duration>(deadline.Remaining(), perTry));
      Result<std::string> token = TokenFor(deadline, member, false);
      // A failed authentication counts as a failed try of this member, so the loop goes on to the
      // next one.
      Result<Reply> reply = token ? Post(member, timeout, path, text, *token) : Result<Reply>(token.error());
      nlohmann::json doc;
      if (reply) {
        doc = nlohmann::json::parse(reply->body, nullptr, false);
        if (reply->status == 200 && doc.is_object()) {
          Reachable(true, "");
          return doc;
        }
        // Code 0 and the bare status stand in when the reply is not the gateway's JSON error. Such
        // a reply does not count as a member that cannot serve, so Call returns it.
        EtcdErrorReply e{static_cast<int>(reply->status), 0, "status " + std::to_string(reply->status)};
        if (doc.is_object()) {
          if (doc.contains("code") && doc["code"].is_number_integer()) e.code = doc["code"].get<int>();
          if (doc.contains("message") && doc["message"].is_string())
            e.message = doc["message"].get<std::string>();
        }
        last = Error::WithDetail("etcd " + std::string(path) + ": " + e.message, e);
        if (InvalidToken(e) && !settings_.user.empty()) {
          // Tokens run out or were made by a member that restarted: one new try here.
          token = TokenFor(deadline, member, true);
          if (token) {
            reply = Post(member, timeout, path, text, *token);
            if (reply) doc = nlohmann::json::parse(reply->body, nullptr, false);
            if (reply && reply->status == 200 && doc.is_object()) return doc;
          }
        }
        if (!MemberCannotServe(e)) return last;  // an answer of the cluster: the same everywhere
      } else {
        last = reply.error();
      }
      // This member cannot answer: the next one, unless another call moved on already.
      std::size_t expected = member;
      // Advances only if current_ still names the member that failed. When two calls fail on
      // member 0 of three, the first sets 1 and the second changes nothing; a plain increment
      // would skip member 1.
      current_.compare_exchange_strong(expected, (member + 1) % members);
    }
  }
  // A call that ran out of time (a lock held elsewhere, a short deadline) says nothing
  // about the cluster.
  if (deadline.Passed()) return Deadline::errDeadlineExceeded();
  Reachable(false, last.text());
  return last;
}

Error EtcdClient::Stream(std::string_view path, const nlohmann::json& body,
                         const std::function<void(std::string_view)>& onLine, const std::atomic<bool>& stop) {
  const std::size_t members = settings_.endpoints.size();
  if (members == 0) return Error("etcd: no members");
  const std::size_t member = current_.load();
  // Same compare-and-swap as in Call: a member chosen meanwhile by another call is kept.
  auto moveOn = [&] {
    std::size_t expected = member;
    current_.compare_exchange_strong(expected, (member + 1) % members);
  };
  // Stream takes no deadline of its own, so authentication gets a fixed five seconds.
  Result<std::string> token = TokenFor(Deadline::In(std::chrono::seconds(5)), member, false);
  if (!token) {
    moveOn();
    return token.error();
  }
  Request r;
  r.body = body.dump();
  if (Error e = Prepare(r, member, path, *token)) return e;
  // Borrowed pointers: curl_easy_perform blocks until the transfer is over, so the caller's
  // references outlast their use.
  r.sink.onLine = &onLine;
  r.sink.stop = &stop;
  CURL* c = r.handle.get();
  // libcurl leaves progress callbacks off by default; without this line OnProgress would not run
  // and stop would go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r.sink);
  // Only connecting is limited. A total timeout, as Post sets, would cut off a healthy watch.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc because stopping makes the transfer end with an error code. A wanted stop
  // returns an empty Error and keeps the current member.
  if (stop.load()) return {};
  moveOn();
  if (rc != CURLE_OK) return Error("etcd watch " + r.url + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::lock_guard lock(tokensMu_);
    tokens_[member].clear();  // an expired token is the likely cause; the next try makes a new one
  }
  // Even an orderly end with status 200 comes back as an error, so an empty Error means that stop
  // was set.
  return Error("etcd watch " + r.url + ": stream ended (status " + std::to_string(status) + ")");
}

}  // namespace tolvex
