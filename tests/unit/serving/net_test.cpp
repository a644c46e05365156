#include "serving/detail/net.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string address;
    std::string host;  // expected parts, or
    std::string port;
    std::string error;  // a piece of the expected error text
  };
  const Case cases[] = {
      {":443", "", "443", ""},
      {"127.0.0.1:8443", "127.0.0.1", "8443", ""},
      {"example.test:https", "example.test", "https", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"[::]:0", "::", "0", ""},
      {"host:", "host", "", ""},  // the port text is judged by LookupPort
      {"", "", "", "missing port in address"},
      {"localhost", "", "", "missing port in address"},
      {"::1:443", "", "", "too many colons in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]443", "", "", "too many colons in address"},
      {"[::1:443", "", "", "missing ']' in address"},
      {"a]:443", "", "", "unexpected bracket"},
      {"a:[443]", "", "", "unexpected bracket"},
  };
  for (const Case& c : cases) {
    Result<HostPort> got = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text().find(c.address), std::string::npos)
          << "names the address: " << got.error().text();
    }
  }
}

TEST(LookupPort, Table) {
  struct Case {
    std::string port;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {
      {"443", 443},
      {"0", 0},
      {"65535", 65535},
      {"00080", 80},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {"8o", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"no-such-service-name", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::uint16_t> got = LookupPort(c.port);
    if (c.value) {
      ASSERT_TRUE(got) << c.port << ": " << got.error().text();
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_FALSE(got) << c.port;
    }
  }
}

TEST(LookupPort, ServiceNamesOfTheSystem) {
  if (getservbyname("https", "tcp") == nullptr) GTEST_SKIP() << "no services database on this host";
  Result<std::uint16_t> got = LookupPort("https");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 443);
}

TEST(PeerAddressText, Table) {
  auto v6 = [](const char* text) { return asio::ip::make_address_v6(text); };
  asio::ip::address_v6 zoned = v6("fe80::1");
  zoned.scope_id(if_nametoindex("lo"));
  struct Case {
    tcp::endpoint peer;
    std::string text;
  };
  const Case cases[] = {
      {{asio::ip::make_address_v4("192.0.2.7"), 51000}, "192.0.2.7:51000"},
      {{asio::ip::make_address_v4("127.0.0.1"), 0}, "127.0.0.1:0"},
      {{v6("2001:db8::5"), 443}, "[2001:db8::5]:443"},
      {{v6("::1"), 65535}, "[::1]:65535"},
      {{zoned, 443}, "[fe80::1%lo]:443"},
      {{v6("::ffff:192.0.2.7"), 40000}, "192.0.2.7:40000"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerAddressText(c.peer), c.text);
}

TEST(AcceptBackoff, DoublesToOneSecondAndResetsOnSuccess) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Failed().count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.Succeeded();
  EXPECT_EQ(backoff.Failed(), 5ms);
  EXPECT_EQ(backoff.Failed(), 10ms);
}

// Runs the loop until done() or two seconds have passed.
template <class Done>
void RunUntil(asio::io_context& loop, Done done) {
  auto end = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    loop.run_for(10ms);
    loop.restart();
  }
}

// A group of one listening socket on loop.
Result<Acceptor> OpenListener(asio::io_context& loop, std::string_view address) {
  asio::io_context* loops[] = {&loop};
  Result<std::vector<Acceptor>> group = OpenListeners(loops, address);
  if (!group) return group.error();
  return std::move(group->front());
}

TEST(OpenListeners, ListensOnLoopbackAndAccepts) {
  asio::io_context loop;
  Result<Acceptor> listener = OpenListener(loop, "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  tcp::socket client(loop);
  client.connect(listener->local_endpoint());
  tcp::socket accepted = listener->accept();
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}

// A group takes the address for itself: whoever listens there already, a plain socket
// or another group of sockets sharing the address (as a second tolvex would open), makes
// it fail, and so does a later group on the address of this one.
TEST(OpenListeners, AnAddressInUseFails) {
  asio::io_context loop;
  asio::io_context* loops[] = {&loop, &loop, &loop};
  auto heldBy = [&](bool reusePort) {
    tcp::acceptor holder(loop, tcp::v4());
    int on = 1;
    if (reusePort) {
      EXPECT_EQ(setsockopt(holder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    }
    holder.bind({asio::ip::make_address("127.0.0.1"), 0});
    holder.listen();
    return holder;
  };
  for (bool reusePort : {false, true}) {
    tcp::acceptor holder = heldBy(reusePort);
    std::string address = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    Result<std::vector<Acceptor>> group = OpenListeners(loops, address);
    ASSERT_FALSE(group) << address << " held with SO_REUSEPORT " << reusePort;
    EXPECT_EQ(group.error().text(), "bind: Address already in use");
  }

  Result<std::vector<Acceptor>> first = OpenListeners(loops, "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  std::string again = "127.0.0.1:" + std::to_string(first->front().local_endpoint().port());
  Result<std::vector<Acceptor>> second = OpenListeners(loops, again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "bind: Address already in use");
  // The group that failed took nothing from the first: it still accepts.
  tcp::socket client(loop);
  client.connect(first->front().local_endpoint());
}

// Two processes starting on one port at once: the one that finds the other making its
// group waits for it, then fails at its probe instead of joining that group.
TEST(OpenListeners, WaitsForAGroupBeingMadeThenFails) {
  asio::io_context opening, other;
  std::uint16_t port = tcp::acceptor(other, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The other process: it holds the lock while it makes its group.
  int lock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lock, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string text = "tolvex-listen-" + std::to_string(port);
  std::memcpy(name.sun_path + 1, text.data(), text.size());
  ASSERT_EQ(::bind(lock, reinterpret_cast<const sockaddr*>(&name),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size())),
            0);
  std::optional<Result<std::vector<Acceptor>>> got;
  std::thread opener([&] {
    asio::io_context* loops[] = {&opening, &opening};
    got.emplace(OpenListeners(loops, address));
  });
  std::this_thread::sleep_for(50ms);  // lets the opener reach the lock; no figure is judged
  tcp::acceptor group(other, tcp::v4());
  const int on = 1;
  EXPECT_EQ(setsockopt(group.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  group.set_option(tcp::acceptor::reuse_address(true));
  group.bind({asio::ip::make_address("127.0.0.1"), port});
  group.listen();
  ::close(lock);
  opener.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got) << "joined the group of another process";
  EXPECT_EQ(got->error().text(), "bind: Address already in use");
}

// Port 0 gives every socket of the group the port of the first: the kernel would pick a
// port for each.
TEST(OpenListeners, PortZeroGivesTheGroupOnePort) {
  asio::io_context loop;
  asio::io_context* loops[] = {&loop, &loop, &loop, &loop};
  for (const char* address : {"127.0.0.1:0", ":0"}) {
    Result<std::vector<Acceptor>> group = OpenListeners(loops, address);
    ASSERT_TRUE(group) << address << ": " << group.error().text();
    ASSERT_EQ(group->size(), 4u);
    std::uint16_t port = group->front().local_endpoint().port();
    EXPECT_NE(port, 0) << address;
    for (const Acceptor& a : *group) {
      EXPECT_EQ(a.local_endpoint(), group->front().local_endpoint()) << address;
    }
  }
}

// Each socket of a group gets a share of the connections: none is left idle while
// another takes them all.
TEST(OpenListeners, TheGroupSharesTheConnections) {
  asio::io_context loop;
  asio::io_context* loops[] = {&loop, &loop, &loop, &loop};
  Result<std::vector<Acceptor>> group = OpenListeners(loops, "127.0.0.1:0");
  ASSERT_TRUE(group) << group.error().text();
  // 128 client ports spread over 4 sockets: odds below 1e-15 that one gets none.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 128; ++i) clients.emplace_back(loop).connect(group->front().local_endpoint());

  std::vector<std::size_t> taken(group->size(), 0);
  std::vector<tcp::socket> accepted;
  for (Acceptor& listener : *group) listener.non_blocking(true);
  // The last connections may still be on their way into a queue: bounded polling.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (accepted.size() < clients.size() && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < group->size(); ++i) {
      asio::error_code ec;
      for (tcp::socket s = (*group)[i].accept(ec); !ec; s = (*group)[i].accept(ec)) {
        accepted.push_back(std::move(s));
        ++taken[i];
      }
    }
    if (accepted.size() < clients.size()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(accepted.size(), clients.size());
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_GT(taken[i], 0u) << "socket " << i << " got none";
}

// What an accepted connection carries without an option call of its own: no-delay and
// the keep-alive settings of its listening socket, one the group opened or one handed
// over by the service manager.
TEST(OpenListeners, AcceptedSocketsCarryNoDelayAndKeepAlive) {
  asio::io_context loop;
  Result<Acceptor> opened = OpenListener(loop, "127.0.0.1:0");
  ASSERT_TRUE(opened) << opened.error().text();
  tcp::acceptor handed(loop, {asio::ip::make_address("127.0.0.1"), 0});
  Result<Acceptor> adopted = AdoptListener(loop, handed.release());
  ASSERT_TRUE(adopted) << adopted.error().text();

  for (Acceptor* listener : {&*opened, &*adopted}) {
    tcp::socket client(loop);
    client.connect(listener->local_endpoint());
    tcp::socket accepted = listener->accept();
    auto get = [fd = accepted.native_handle()](int level, int name) {
      int value = -1;
      socklen_t len = sizeof value;
      EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
      return value;
    };
    EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  }
}

TEST(OpenListeners, MalformedAddressesFailWithTheirReason) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"443", "address 443: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port \"70000\""},
      {"127.0.0.1:nosuchport", "address 127.0.0.1:nosuchport: unknown port \"nosuchport\""},
      {"::1:443", "address ::1:443: too many colons in address"},
  };
  asio::io_context loop;
  for (const Case& c : cases) {
    Result<Acceptor> got = OpenListener(loop, c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
  }
}

TEST(OpenListeners, EmptyHostTakesIPv4AndIPv6) {
  asio::io_context loop;
  Result<Acceptor> listener = OpenListener(loop, ":0");
  ASSERT_TRUE(listener) << listener.error().text();
  std::uint16_t port = listener->local_endpoint().port();
  if (!listener->local_endpoint().address().is_v6()) GTEST_SKIP() << "no IPv6 on this host";

  tcp::socket v4(loop);
  v4.connect({asio::ip::make_address("127.0.0.1"), port});
  tcp::endpoint peer;
  tcp::socket accepted = listener->accept(peer);
  // The dual-stack socket reports the IPv4 client as ::ffff:127.0.0.1.
  EXPECT_EQ(PeerAddressText(peer), "127.0.0.1:" + std::to_string(v4.local_endpoint().port()));

  tcp::socket v6(loop);
  asio::error_code ec;
  v6.connect({asio::ip::make_address("::1"), port}, ec);
  if (ec) GTEST_SKIP() << "no ::1 here: " << ec.message();
  listener->accept(peer);
  EXPECT_EQ(PeerAddressText(peer), "[::1]:" + std::to_string(v6.local_endpoint().port()));
}

// ConnectUpstream on loop; the result once the coroutine has finished.
std::optional<Result<Socket>> Connect(asio::io_context& loop, const std::string& address,
                                      std::chrono::steady_clock::duration limit = {}) {
  std::optional<Result<Socket>> result;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { result.emplace(co_await ConnectUpstream(address, limit)); },
      asio::detached);
  RunUntil(loop, [&] { return result.has_value(); });
  return result;
}

TEST(ConnectUpstream, ConnectsWithNoDelay) {
  asio::io_context loop;
  tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
  std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  auto result = Connect(loop, address);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().text();
  tcp::no_delay noDelay;
  (*result)->get_option(noDelay);
  EXPECT_TRUE(noDelay.value());
  EXPECT_EQ((*result)->remote_endpoint(), listener.local_endpoint());
}

TEST(ConnectUpstream, RefusedGivesTheTcpError) {
  asio::io_context loop;
  std::uint16_t port;
  {
    tcp::acceptor closed(loop, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  auto result = Connect(loop, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(ConnectUpstream, AConnectThatGetsNoAnswerEndsAtItsLimit) {
  asio::io_context loop;
  // A listener whose accept queue is full: the kernel drops the next SYN, so that
  // connect waits for an answer that does not come.
  tcp::acceptor full(loop, {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  // Connects not waited for (the second on would wait): plain non-blocking sockets, as
  // asio's own connect waits for the outcome even on a non-blocking socket.
  std::vector<int> queued;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(full.local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; ++i) {
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    [[maybe_unused]] int inProgress = ::connect(queued.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  const std::string address = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  const auto started = std::chrono::steady_clock::now();
  auto result = Connect(loop, address, std::chrono::milliseconds(200));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result) << "the queue took the connection: nothing to time out";
  EXPECT_EQ(result->error().text(), "connect " + address + ": Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the limit, not the system's";
  for (int fd : queued) ::close(fd);
}

TEST(ConnectUpstream, MalformedAddressIsAnError) {
  asio::io_context loop;
  for (const char* address : {"no-port", "::1:80", "127.0.0.1:notaport"}) {
    auto result = Connect(loop, address);
    ASSERT_TRUE(result.has_value()) << address;
    EXPECT_FALSE(*result) << address;
  }
}

}  // namespace
}  // namespace tolvex
