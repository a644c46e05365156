// The ask endpoint of --ask: the operator's service that says whether a name that only a
// pattern of the names file matches may get a certificate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"

namespace tolvex {

class AskEndpoint {
 public:
  // How long one request may take, and how long an answer is kept: a yes until the
  // issuance it lets start has long had its certificate, a no for a minute.
  static constexpr std::chrono::seconds kLimit{5};
  static constexpr std::chrono::minutes kAllowedFor{10};
  static constexpr std::chrono::minutes kRefusedFor{1};
  // A refused name is logged once an hour at most, not once per handshake.
  static constexpr std::chrono::hours kLogEvery{1};

  // url: an https URL, or an http one on loopback; a request is GET url?domain=NAME
  // (&domain=NAME when url has a query already), sent directly, never through a proxy.
  explicit AskEndpoint(std::string url);
  AskEndpoint(const AskEndpoint&) = delete;
  AskEndpoint& operator=(const AskEndpoint&) = delete;

  // Success when the endpoint answers name with a 2xx status and its whole reply within
  // kLimit; refused otherwise: any other status (a redirect too), a header of more than
  // 16 KiB or a body of more than 4 KiB, a timeout, an endpoint that cannot be reached
  // (fail closed). An answer is kept as
  // above; those who ask for one name while its request runs wait for that request.
  // Blocks: called by the certificate manager's threads only.
  Error Ask(const std::string& name, const Error& refused);

  // One request, without the cache: the status, or why there is none.
  Result<long> Request(const std::string& name) const;

 private:
  enum class State { kAsking, kAllowed, kRefused };
  struct Answer {
    State state = State::kAsking;
    std::chrono::steady_clock::time_point until;
  };
  // Drops what has expired once the tables have grown (thousands of random names
  // against a catch-all), under mu_.
  void Prune(std::chrono::steady_clock::time_point now);

  const std::string url_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::unordered_map<std::string, Answer> answers_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> loggedAt_;
  std::size_t pruneAt_ = 1024;
};

}  // namespace tolvex
