/*
 * Asks an HTTP service whether a name may have a certificate and keeps the reply for a while. In
 * Ask, a caller that finds no current entry in answers_ puts a kAsking one there, releases mu_,
 * runs Request, then stores the outcome and wakes those waiting on answered_. Request is one
 * blocking libcurl transfer whose callbacks only count bytes. mu_ guards answers_, loggedAt_ and
 * pruneAt_, and is not held during the transfer or while logging.
 */
#include "ask_endpoint.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/log.h"

namespace tolvex {
namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 4 * 1024;

// Shared by both callbacks of one transfer. The flags are needed because libcurl reports a refusal
// by either callback as the same write error.
struct Exchange {
  std::size_t headerBytes = 0, bodyBytes = 0;
  bool headerTooLarge = false, bodyTooLarge = false;
};

std::size_t OnHeader(char*, std::size_t size, std::size_t count, void* data) {
  auto* exchange = static_cast<Exchange*>(data);
  // The limit is on the sum over all calls: 16384 bytes in total pass, one more does not.
  exchange->headerBytes += size * count;
  if (exchange->headerBytes > kMaxHeaderBytes) {
    exchange->headerTooLarge = true;
    return 0;  // ends the transfer
  }
  return size * count;
}

// The body is not kept; one beyond a few KiB (an endless one) ends the transfer.
std::size_t OnBody(char*, std::size_t size, std::size_t count, void* data) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->bodyBytes += size * count;
  if (exchange->bodyBytes > kMaxBodyBytes) {
    exchange->bodyTooLarge = true;
    return 0;
  }
  return size * count;
}

}  // namespace

AskEndpoint::AskEndpoint(std::string url) : url_(std::move(url)) { curl_global_init(CURL_GLOBAL_DEFAULT); }

Result<long> AskEndpoint::Request(const std::string& name) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Error("cannot make a request");
  // Escaping keeps the name inside its one parameter: a&b is sent as a%26b and cannot start
  // another.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(easy.get(), name.data(), static_cast<int>(name.size())), curl_free);
  if (!escaped) return Error("cannot make a request");
  const std::string url = url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "domain=" + escaped.get();
  Exchange exchange;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the operator's own service: never through a proxy
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kLimit).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvex");
  const CURLcode done = curl_easy_perform(h);
  // Checked before done: a callback that returned 0 also makes the transfer fail, and the flags
  // give the more exact reason.
  if (exchange.headerTooLarge) return Error("its header is larger than 16 KiB");
  if (exchange.bodyTooLarge) return Error("its body is larger than 4 KiB");
  if (done != CURLE_OK) return Error(curl_easy_strerror(done));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Error AskEndpoint::Ask(const std::string& name, const Error& refused) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = answers_.find(name);
    if (it == answers_.end()) break;
    if (it->second.state == State::kAsking) {
      // Another handshake's request for the name is under way: its answer is ours.
      if (!answered_.wait_for(lock, kLimit + std::chrono::seconds(1), [&] {
            // Looked up afresh at each wake-up: while the wait gave up the lock, the map may have
            // been rehashed or the entry erased, so the iterator may be stale.
            auto now = answers_.find(name);
            return now == answers_.end() || now->second.state != State::kAsking;
          }))
        return refused;
      continue;
    }
    if (it->second.until > Clock::now()) return it->second.state == State::kAllowed ? Error() : refused;
    answers_.erase(it);
    break;
  }
  // Entered before the lock is released, so that later callers for this name wait instead of
  // sending their own request. Prune leaves an entry in this state alone.
  answers_[name] = Answer{};
  lock.unlock();

  Result<long> status = Request(name);
  const bool allowed = status && *status >= 200 && *status <= 299;
  const std::string reason = !status ? status.error().text() : "status " + std::to_string(*status);

  lock.lock();
  const Clock::time_point now = Clock::now();
  answers_[name] = Answer{allowed ? State::kAllowed : State::kRefused, now + (allowed ? kAllowedFor : kRefusedFor)};
  bool log = false;
  if (!allowed) {
    // An existing time is left as it is. A name refused at 10:00 and again at 10:30 is logged
    // once; a refusal at 11:00 is logged and moves the time on.
    auto [last, first] = loggedAt_.try_emplace(name, now);
    log = first || now - last->second >= kLogEvery;
    if (log) last->second = now;
  }
  Prune(now);
  answered_.notify_all();
  lock.unlock();
  if (log) {
    std::string shown = name;  // a client's text: nothing of it may act on a terminal
    for (char& c : shown)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    Log("ask endpoint refused a certificate for " + shown + ": " + reason + " (logged again after an hour at most)");
  }
  return allowed ? Error() : refused;
}

void AskEndpoint::Prune(std::chrono::steady_clock::time_point now) {
  if (answers_.size() + loggedAt_.size() < pruneAt_) return;
  std::erase_if(answers_, [now](const auto& item) {
    return item.second.state != State::kAsking && item.second.until <= now;
  });
  std::erase_if(loggedAt_, [now](const auto& item) { return now - item.second >= kLogEvery; });
  // The next sweep waits until the tables have doubled: 1500 entries left set it to 3000, 100 left
  // to 1024. So few calls pay for a walk over both tables.
  pruneAt_ = std::max<std::size_t>(1024, 2 * (answers_.size() + loggedAt_.size()));
}

}  // namespace tolvex
