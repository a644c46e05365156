// The requests of etcd's v3 JSON gateway over libcurl: a JSON body posted to
// /v3/<service>/<method> of one member, the next member tried when one cannot answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "store/store.h"

namespace tolvex {

// Standard base64 with padding, as the gateway carries keys and values.
std::string Base64Encode(std::string_view bytes);
// nullopt for text that is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);
// The end of the key range holding every key that starts with prefix: the prefix with
// its last byte that is not 0xff plus one ("\0" when there is none: every key).
std::string PrefixRangeEnd(std::string prefix);

// An error answer of the gateway: {"error","message","code"}, code being gRPC's.
struct EtcdErrorReply {
  int httpStatus = 0;
  int code = 0;
  std::string message;
};

class EtcdClient {
 public:
  explicit EtcdClient(EtcdSettings settings);

  // One call: the reply document, or the error. Members are tried in turn, starting with
  // the one that answered last, while they cannot be reached or answer that they cannot
  // serve (no leader, shutting down), until the deadline or a few rounds have passed.
  // Each try waits at most perTry (the lock's call waits as long as the deadline allows).
  Result<nlohmann::json> Call(const Deadline& deadline, std::string_view path, const nlohmann::json& body,
                              std::chrono::milliseconds perTry = std::chrono::seconds(5));

  // A long-lived call to one member (the watch): every line of the reply body goes to
  // onLine as it arrives, until the reply ends, fails, or stop becomes true. The member
  // is moved on when it could not be reached or the stream broke.
  Error Stream(std::string_view path, const nlohmann::json& body,
               const std::function<void(std::string_view)>& onLine, const std::atomic<bool>& stop);

  const EtcdSettings& settings() const { return settings_; }

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  struct Request;
  Error Prepare(Request& r, std::size_t member, std::string_view path, const std::string& token) const;
  Result<Reply> Post(std::size_t member, std::chrono::milliseconds timeout, std::string_view path,
                     const std::string& body, const std::string& token);
  // The token of member's authentication ("" without --etcd-auth); renew drops the one held.
  Result<std::string> TokenFor(const Deadline& deadline, std::size_t member, bool renew);
  void Reachable(bool now, const std::string& why);

  const EtcdSettings settings_;
  std::atomic<std::size_t> current_{0};
  std::mutex tokensMu_;
  std::vector<std::string> tokens_;  // per member: simple tokens are known to one member only
  std::mutex stateMu_;
  bool unreachable_ = false;  // logged once per outage
};

}  // namespace tolvex
