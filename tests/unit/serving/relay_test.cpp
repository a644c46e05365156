// The relay of whole connections through StartConnection: a TLS client of the test's,
// the connection on its event loop, and an upstream socket the test holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "connection_fixture.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;
using testing::Pattern;
using testing::PeerEnd;
using testing::ReceiveExactly;
using testing::Reset;
using testing::SendAll;
using testing::TlsTestClient;

// Whether the client's stream ended without close_notify: the end of an aborted relay.
bool EndsWithoutCloseNotify(TlsTestClient& client) {
  while (client.Read()) {
  }
  return client.lastError() != SSL_ERROR_ZERO_RETURN;
}

bool EndsWithCloseNotify(TlsTestClient& client) {
  while (client.Read()) {
  }
  return client.lastError() == SSL_ERROR_ZERO_RETURN;
}

// Sends out and receives in bytes at once on the client's connection (non-blocking
// from here on); what came.
std::string Duplex(TlsTestClient& client, const std::string& out, std::size_t in) {
  fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  std::string got;
  std::vector<char> buffer(65536);
  std::size_t written = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((written < out.size() || got.size() < in) && std::chrono::steady_clock::now() < end) {
    pollfd p{client.fd(), static_cast<short>(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 100);
    std::size_t n = 0;
    if (written < out.size() && SSL_write_ex(client.ssl(), out.data() + written,
                                             std::min<std::size_t>(16384, out.size() - written), &n) == 1)
      written += n;
    while (SSL_read_ex(client.ssl(), buffer.data(), buffer.size(), &n) == 1) got.append(buffer.data(), n);
    ERR_clear_error();
  }
  return got;
}

// The bytes that came before an end reach the other side before the end does; the end
// is passed on (close_notify or the TCP end between records as a FIN, the upstream's
// FIN as close_notify) and the connection goes on in the other direction.
TEST(Relay, DeliversTheBytesBeforeAnEndThenPassesTheEndOn) {
  enum class End { kCloseNotify, kClientTcpEnd, kUpstreamFin };
  for (End end : {End::kCloseNotify, End::kClientTcpEnd, End::kUpstreamFin}) {
    SCOPED_TRACE(static_cast<int>(end));
    ConnectionFixture f;
    auto client = f.Client();
    ASSERT_TRUE(client);
    FileDescriptor up = f.AcceptUpstream();
    ASSERT_TRUE(up);
    if (end == End::kUpstreamFin) {
      ASSERT_TRUE(SendAll(up.get(), "last bytes"));
      ::shutdown(up.get(), SHUT_WR);
      EXPECT_EQ(client->ReadExactly(10), "last bytes");
      EXPECT_TRUE(EndsWithCloseNotify(*client));
    } else {
      ASSERT_TRUE(client->Write("last bytes"));
      if (end == End::kCloseNotify) {
        SSL_shutdown(client->ssl());
      } else {
        ::shutdown(client->fd(), SHUT_WR);
      }
      EXPECT_EQ(ReceiveExactly(up.get(), 10), "last bytes");
      EXPECT_EQ(PeerEnd(up.get(), 2000ms), "end");
    }
    EXPECT_EQ(f.Live(), 1u) << "the other direction runs on";
    EXPECT_EQ(f.RelayBuffersHeld(), 0u) << "an end passed on holds no relay buffer";
  }
}

// A failure after bytes (a forged record, the TCP end inside a record) delivers those
// bytes, then resets the upstream; the client gets no close_notify.
TEST(Relay, DeliversTheBytesBeforeAFailureThenResetsBoth) {
  const unsigned char forged[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,
                                  9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20, 21,
                                  22,   23,   24,   25,   26,   27, 28, 29, 30, 31, 32};
  const unsigned char partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
  for (bool cutInside : {false, true}) {
    SCOPED_TRACE(cutInside ? "the TCP end inside a record" : "a forged record");
    ConnectionFixture f;
    auto client = f.Client();
    ASSERT_TRUE(client);
    FileDescriptor up = f.AcceptUpstream();
    ASSERT_TRUE(up);
    ASSERT_TRUE(client->Write("good"));
    if (cutInside) {
      ASSERT_EQ(::send(client->fd(), partial, sizeof partial, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof partial));
      ::shutdown(client->fd(), SHUT_WR);
    } else {
      ASSERT_EQ(::send(client->fd(), forged, sizeof forged, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof forged));
    }
    EXPECT_EQ(ReceiveExactly(up.get(), 4), "good");
    EXPECT_EQ(PeerEnd(up.get(), 2000ms), "reset");
    EXPECT_TRUE(EndsWithoutCloseNotify(*client));
    EXPECT_TRUE(f.WaitForNoConnection());
  }
}

TEST(Relay, LargeTransfersBothWaysArriveUnchanged) {
  ConnectionFixture f;
  auto client = f.Client();
  ASSERT_TRUE(client);
  FileDescriptor up = f.AcceptUpstream();
  ASSERT_TRUE(up);
  const std::string toUpstream = Pattern(3 << 20, 1), toClient = Pattern(5 << 20, 2);
  std::string gotUpstream;
  std::thread sender([&] { EXPECT_TRUE(SendAll(up.get(), toClient)); });
  std::thread receiver([&] { gotUpstream = ReceiveExactly(up.get(), toUpstream.size()); });
  const std::string gotClient = Duplex(*client, toUpstream, toClient.size());
  sender.join();
  receiver.join();
  EXPECT_TRUE(gotUpstream == toUpstream) << gotUpstream.size() << " of " << toUpstream.size();
  EXPECT_TRUE(gotClient == toClient) << gotClient.size() << " of " << toClient.size();
  EXPECT_EQ(f.Live(), 1u);
}

// Each read takes one 32 KiB buffer of the loop's, and a connection never holds more
// than one per direction and one outbox, however much waits on either side.
TEST(Relay, ReadsAtMost32KiBIntoOneBufferPerDirection) {
  static_assert(kRelayBufferSize == 32 * 1024);
  ConnectionFixture f;
  auto client = f.Client();
  ASSERT_TRUE(client);
  FileDescriptor up = f.AcceptUpstream();
  ASSERT_TRUE(up);
  // The upstream sends far more than the client reads, and the client sends while the
  // upstream does not read: both directions are stuck with full buffers.
  ::fcntl(up.get(), F_SETFL, O_NONBLOCK);
  const std::string chunk = Pattern(1 << 20, 3);
  for (int i = 0; i < 8; ++i) (void)::send(up.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  ::fcntl(client->fd(), F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 64; ++i) {
    std::size_t n = 0;
    if (SSL_write_ex(client->ssl(), chunk.data(), 16384, &n) != 1) break;
  }
  ERR_clear_error();
  std::size_t relayMost = 0, outboxMost = 0;
  for (int i = 0; i < 20; ++i) {
    relayMost = std::max(relayMost, f.RelayBuffersHeld());
    outboxMost = std::max(outboxMost, f.OutboxesHeld());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(relayMost, 2u);
  EXPECT_LE(outboxMost, 1u);
  EXPECT_GE(relayMost, 1u) << "nothing was stuck: the test shows nothing";
}

// Each side's end reaches the other side, whose own direction keeps running until it
// ends too; then the connection closes cleanly: a FIN to the upstream.
TEST(Relay, EachEndIsPassedOnAndTheOtherDirectionGoesOn) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client ends first" : "upstream ends first");
    ConnectionFixture f;
    auto client = f.Client();
    ASSERT_TRUE(client);
    FileDescriptor up = f.AcceptUpstream();
    ASSERT_TRUE(up);
    if (clientFirst) {
      ASSERT_TRUE(client->Write("last"));
      SSL_shutdown(client->ssl());
      EXPECT_EQ(ReceiveExactly(up.get(), 4), "last");
      EXPECT_EQ(PeerEnd(up.get(), 2000ms), "end");
      EXPECT_EQ(f.Live(), 1u);
      ASSERT_TRUE(SendAll(up.get(), "late reply"));
      EXPECT_EQ(client->ReadExactly(10), "late reply");
      ::shutdown(up.get(), SHUT_WR);
      EXPECT_TRUE(EndsWithCloseNotify(*client));
    } else {
      ASSERT_TRUE(SendAll(up.get(), "last"));
      ::shutdown(up.get(), SHUT_WR);
      EXPECT_EQ(client->ReadExactly(4), "last");
      EXPECT_TRUE(EndsWithCloseNotify(*client));
      EXPECT_EQ(f.Live(), 1u);
      ASSERT_TRUE(client->Write("late reply"));
      EXPECT_EQ(ReceiveExactly(up.get(), 10), "late reply");
      SSL_shutdown(client->ssl());
    }
    ASSERT_TRUE(f.WaitForNoConnection(5s));
    EXPECT_EQ(PeerEnd(up.get(), 2000ms), "end") << "a clean end closes the upstream with a FIN";
  }
}

// Relay buffers and the outbox are held while bytes move: once both directions wait for
// input, the connection holds none, after a burst of full reads and small exchanges alike.
TEST(Relay, AWaitingConnectionHoldsNoRelayBufferAndNoOutbox) {
  ConnectionFixture f;
  auto client = f.Client();
  ASSERT_TRUE(client);
  FileDescriptor up = f.AcceptUpstream();
  ASSERT_TRUE(up);
  const std::string burst = Pattern(1 << 20, 3);
  std::thread sender([&] { EXPECT_TRUE(SendAll(up.get(), burst)); });
  EXPECT_TRUE(client->ReadExactly(burst.size()) == burst);
  sender.join();
  for (const char* message : {"ping", "a somewhat longer request line"}) {
    const std::size_t n = std::strlen(message);
    ASSERT_TRUE(client->Write(message));
    std::string echo = ReceiveExactly(up.get(), n);
    ASSERT_TRUE(SendAll(up.get(), echo));
    EXPECT_EQ(client->ReadExactly(n), message);
  }
  // Both directions have written everything they read and gone back to waiting.
  std::size_t relay = 1, outbox = 1;
  for (auto end = std::chrono::steady_clock::now() + 2s;
       (relay | outbox) != 0 && std::chrono::steady_clock::now() < end;) {
    relay = f.RelayBuffersHeld();
    outbox = f.OutboxesHeld();
    if ((relay | outbox) != 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(relay, 0u);
  EXPECT_EQ(outbox, 0u);
  EXPECT_EQ(f.Live(), 1u);
}

// A reset on either side ends both at once: the upstream is reset, the client gets no
// close_notify; idle, or in the middle of a transfer the reset makes fail.
TEST(Relay, AResetOnEitherSideEndsBothAtOnce) {
  for (bool resetClient : {false, true}) {
    for (bool midTransfer : {false, true}) {
      SCOPED_TRACE(std::string(resetClient ? "client resets" : "upstream resets") +
                   (midTransfer ? ", mid-transfer" : ""));
      ConnectionFixture f;
      auto client = f.Client();
      ASSERT_TRUE(client);
      FileDescriptor up = f.AcceptUpstream();
      ASSERT_TRUE(up);
      if (midTransfer) {
        // Bytes wait towards the side that resets, so that the relay's write to it fails.
        ::fcntl(up.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(client->fd(), F_SETFL, O_NONBLOCK);
        const std::string chunk = Pattern(1 << 20, 4);
        for (int i = 0; i < 4; ++i) {
          if (resetClient) {
            (void)::send(up.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
          } else {
            std::size_t n = 0;
            for (int j = 0; j < 64 && SSL_write_ex(client->ssl(), chunk.data(), 16384, &n) == 1; ++j) {
            }
            ERR_clear_error();
          }
        }
        ::fcntl(client->fd(), F_SETFL, 0);
        ::fcntl(up.get(), F_SETFL, 0);
      }
      if (resetClient) {
        Reset(client->fd());
        client.reset();
        EXPECT_EQ(PeerEnd(up.get(), 2000ms), "reset");
      } else {
        Reset(up.get());
        up.reset();
        EXPECT_TRUE(EndsWithoutCloseNotify(*client));
      }
      EXPECT_TRUE(f.WaitForNoConnection(2s)) << "the other direction still runs";
    }
  }
}

TEST(Relay, AHalfClosedConnectionEndsAfterItsLimitWithoutBytes) {
  ConnectionFixture f(RelayLimits{.halfClose = 400ms});
  auto client = f.Client();
  ASSERT_TRUE(client);
  FileDescriptor up = f.AcceptUpstream();
  ASSERT_TRUE(up);
  SSL_shutdown(client->ssl());
  ASSERT_EQ(PeerEnd(up.get(), 2000ms), "end");
  // Bytes keep the remaining direction alive past the limit...
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(SendAll(up.get(), "x"));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(f.Live(), 1u) << "ended although bytes kept moving";
  // ...and without them it ends, as a failure.
  auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.WaitForNoConnection(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 200ms);
  EXPECT_TRUE(testing::ResetAfterEnd(up.get(), 2000ms));
  EXPECT_EQ(client->ReadExactly(6), "xxxxxx");
  EXPECT_TRUE(EndsWithoutCloseNotify(*client));
}

TEST(Relay, TheIdleLimitEndsAConnectionWithoutBytesEitherWay) {
  ConnectionFixture f(RelayLimits{.idle = 300ms});
  auto client = f.Client();
  ASSERT_TRUE(client);
  FileDescriptor up = f.AcceptUpstream();
  ASSERT_TRUE(up);
  ASSERT_TRUE(client->Write("ping"));
  EXPECT_EQ(ReceiveExactly(up.get(), 4), "ping");
  const auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.WaitForNoConnection(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 250ms);
  EXPECT_EQ(PeerEnd(up.get(), 2000ms), "reset");
  EXPECT_TRUE(EndsWithoutCloseNotify(*client));
}

}  // namespace
}  // namespace tolvex
