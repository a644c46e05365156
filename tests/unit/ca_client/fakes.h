// Test doubles for the certificate authority client: a scripted transport that
// records every request, and a sleeper that records waits instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/jws.h"

namespace tolvex::testing {

inline HttpReply Reply(int status, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpReply r;
  r.status = status;
  std::string reason(StatusReason(status));
  r.statusText = std::to_string(status) + (reason.empty() ? "" : " " + reason);
  r.body = std::move(body);
  for (auto& [n, v] : headers) r.headers.Add(n, v);
  return r;
}

// Answers each request with the handler; records requests in order.
class FakeTransport final : public HttpTransport {
 public:
  using Handler = std::function<Result<HttpReply>(const HttpRequest&)>;
  explicit FakeTransport(Handler handler = {}) : handler_(std::move(handler)) {}

  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  Result<HttpReply> Send(const Deadline& deadline, const HttpRequest& request) override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      handler = handler_;
    }
    if (deadline.Passed()) return Deadline::errDeadlineExceeded();
    if (!handler) return Error("fake transport: no handler");
    auto reply = handler(request);
    if (reply.ok() && reply->body.size() > request.maxBodyBytes) reply->body.resize(request.maxBodyBytes);
    return reply;
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "METHOD url" of every request, in order.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.url);
    return out;
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

// Replies by "METHOD url": each route gives its replies in turn, repeating the last.
class Routes {
 public:
  Routes& On(const std::string& methodUrl, std::vector<HttpReply> replies) {
    std::lock_guard lock(mu_);
    routes_[methodUrl] = std::deque<HttpReply>(replies.begin(), replies.end());
    return *this;
  }
  FakeTransport::Handler Handler() {
    return [this](const HttpRequest& r) -> Result<HttpReply> {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.method + " " + r.url);
      if (it == routes_.end() || it->second.empty()) return Reply(404, "no route " + r.method + " " + r.url);
      HttpReply reply = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return reply;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<HttpReply>> routes_;
};

// Records each wait; gives the deadline's error once maxWaits waits have been made.
class FakeSleeper {
 public:
  explicit FakeSleeper(std::size_t maxWaits = 1000) : maxWaits_(maxWaits) {}

  Sleeper AsSleeper() {
    return [this](const Deadline&, std::chrono::milliseconds wait) -> Error {
      std::lock_guard lock(mu_);
      waits_.push_back(wait);
      if (waits_.size() >= maxWaits_) return Deadline::errDeadlineExceeded();
      return {};
    };
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t maxWaits_;
  std::vector<std::chrono::milliseconds> waits_;
};

// The JSON payload and protected header of a signed request body.
struct DecodedJws {
  nlohmann::json header;
  nlohmann::json payload;
  std::string payloadText;
  std::string protectedB64, payloadB64, signature;
};

inline DecodedJws DecodeJws(const std::string& body) {
  DecodedJws out;
  auto outer = nlohmann::json::parse(body);
  out.protectedB64 = outer.at("protected").get<std::string>();
  out.payloadB64 = outer.at("payload").get<std::string>();
  out.signature = *Base64UrlDecode(outer.at("signature").get<std::string>());
  out.header = nlohmann::json::parse(*Base64UrlDecode(out.protectedB64));
  out.payloadText = *Base64UrlDecode(out.payloadB64);
  out.payload = nlohmann::json::parse(out.payloadText);
  return out;
}

}  // namespace tolvex::testing
