// Whole connections through StartConnection for the relay tests: an event loop on a
// thread of its own accepting on 127.0.0.1, a TLS context with a self-signed
// certificate, and a host table routing each name "uN.test" to a loopback listening
// socket the test holds and accepts from itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serving/detail/buffer_pool.h"
#include "serving/detail/connection.h"
#include "serving/detail/event_loop.h"
#include "serving/detail/file_descriptor.h"
#include "serving/detail/live_connections.h"
#include "serving/serving.h"
#include "tls_test_support.h"

namespace tolvex::testing {

class ConnectionFixture {
 public:
  explicit ConnectionFixture(RelayLimits limits = {}, int upstreams = 1);
  ~ConnectionFixture();

  unsigned short port() const { return port_; }
  static std::string Name(int upstream) { return "u" + std::to_string(upstream) + ".test"; }

  // A client that has completed its handshake for upstream's name (check Handshake's
  // outcome with ok()).
  std::unique_ptr<TlsTestClient> Client(int upstream = 0);
  // The connection the relay made to upstream; an empty descriptor after 10 s. Blocking,
  // with 10 s send and receive timeouts.
  FileDescriptor AcceptUpstream(int upstream = 0);

  // Runs f on the loop's thread and waits for it.
  void RunOnLoop(const std::function<void()>& f);
  // The loop's relay and outbox buffers held now, read on its thread.
  std::size_t RelayBuffersHeld();
  std::size_t OutboxesHeld();
  std::size_t Live() const {
    LiveConnections* live = live_.load();
    return live ? live->Count() : 0;
  }
  // Waits until no connection is open; false after limit.
  bool WaitForNoConnection(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Acceptor final : Watcher {
    void OnEvents(std::uint32_t) override;
    ConnectionFixture* fixture = nullptr;
  };
  void RunLoop();

  std::unique_ptr<TlsContext> tls_;
  std::vector<FileDescriptor> upstreams_;
  std::unique_ptr<LiveHostTable> hosts_;
  std::unique_ptr<ConnectionSetup> setup_;
  FileDescriptor listener_;
  unsigned short port_ = 0;
  Acceptor acceptor_;
  std::atomic<EventLoop*> loop_{nullptr};
  std::atomic<LiveConnections*> live_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether fd's peer has ended its stream (FIN: "end"), reset it ("reset"), or neither
// within wait ("open"); unread bytes are skipped.
std::string PeerEnd(int fd, std::chrono::milliseconds wait);

// Whether a socket whose peer has ended its stream already is reset by it within wait
// (TCP_INFO: closed, where a clean end leaves it waiting for its own close).
bool ResetAfterEnd(int fd, std::chrono::milliseconds wait);

// Makes the socket's close a reset (SO_LINGER 0).
void Reset(int fd);

// Sends all of data on a blocking socket; false on failure.
bool SendAll(int fd, const std::string& data);
// Receives exactly n bytes on a blocking socket; what came when it failed early.
std::string ReceiveExactly(int fd, std::size_t n);

// The number of descriptors the process has open.
int OpenDescriptors();

}  // namespace tolvex::testing
