#include "serving/detail/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

SocketAddress At(const std::string& host, std::uint16_t port) {
  std::optional<SocketAddress> address = NumericAddress(host, port);
  EXPECT_TRUE(address.has_value()) << host;
  return address.value_or(SocketAddress());
}

// Whether fd reports events within a bound (poll's revents, 0 when it did not).
short PollFor(int fd, short events, std::chrono::milliseconds bound = 5s) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 ? p.revents : 0;
}

// A plain listening socket on host, port 0 unless given, SO_REUSEPORT if asked.
FileDescriptor PlainListener(const std::string& host = "127.0.0.1", bool reusePort = false,
                             int backlog = SOMAXCONN, std::uint16_t port = 0) {
  SocketAddress address = At(host, port);
  FileDescriptor fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  const int on = 1;
  if (reusePort) {
    EXPECT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  }
  EXPECT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  EXPECT_EQ(::bind(fd.get(), address.data(), address.length), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// A blocking client connected to address; empty when the connect failed.
FileDescriptor ConnectTo(const SocketAddress& address) {
  FileDescriptor fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), address.data(), address.length) != 0) fd.reset();
  return fd;
}

// The next connection of a (possibly non-blocking) listening socket, waited for with a
// bound; its peer address in *peer.
FileDescriptor AcceptWithin(int listener, SocketAddress* peer = nullptr) {
  if ((PollFor(listener, POLLIN) & POLLIN) == 0) return FileDescriptor();
  SocketAddress from;
  from.length = sizeof from.storage;
  FileDescriptor fd(::accept4(listener, from.data(), &from.length, SOCK_CLOEXEC));
  if (peer != nullptr) *peer = from;
  return fd;
}

std::uint16_t PortOf(int fd) { return LocalAddressOf(fd).port(); }
std::string Loopback(int fd) { return "127.0.0.1:" + std::to_string(PortOf(fd)); }

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return PeerAddressText(a) == PeerAddressText(b);
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string address;
    std::string host;  // expected parts, or
    std::string port;
    // Empty marks a row that must succeed; host and port are compared only for such rows.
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
      // ASSERT, not EXPECT, because the next lines read through got. A failure here also leaves
      // the remaining rows unrun.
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

// Ports are decimal from 0 to 65535: "65536" is one more than 16 bits hold, and the row of twenty
// nines does not fit in 64 bits either. Leading zeros do not mean octal, so "00080" is 80, while
// signs and trailing letters are refused.
TEST(LookupPort, Table) {
  struct Case {
    std::string port;
    // Empty when the lookup must fail. Zero could not mark that, since "0" is a valid port.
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
    // Tests whether a value is present, not whether it is nonzero, so the row for port 0 takes
    // this branch.
    if (c.value) {
      ASSERT_TRUE(got) << c.port << ": " << got.error().text();
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_FALSE(got) << c.port;
    }
  }
}

TEST(LookupPort, ServiceNamesOfTheSystem) {
  // Names are resolved through the host's services database, which small images often leave out.
  // The skip keeps that from counting as a failure.
  if (getservbyname("https", "tcp") == nullptr) GTEST_SKIP() << "no services database on this host";
  Result<std::uint16_t> got = LookupPort("https");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 443);
}

TEST(PeerAddressText, Table) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string text;
  };
  const Case cases[] = {
      {"192.0.2.7", 51000, "192.0.2.7:51000"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"2001:db8::5", 443, "[2001:db8::5]:443"},
      {"::1", 65535, "[::1]:65535"},
      {"fe80::1%lo", 443, "[fe80::1%lo]:443"},
      {"fe80::1%" + std::to_string(if_nametoindex("lo")), 443, "[fe80::1%lo]:443"},
      {"::ffff:192.0.2.7", 40000, "192.0.2.7:40000"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerAddressText(At(c.host, c.port)), c.text) << c.host;
  EXPECT_EQ(PeerAddressText(SocketAddress()), ":0") << "an empty address has no text of its own";
}

TEST(SocketAddress, FamilyPortAndMapping) {
  EXPECT_EQ(SocketAddress().family(), AF_UNSPEC);
  EXPECT_EQ(SocketAddress().port(), 0);
  EXPECT_EQ(At("192.0.2.7", 8443).family(), AF_INET);
  EXPECT_EQ(At("192.0.2.7", 8443).port(), 8443);
  EXPECT_EQ(At("::1", 1).family(), AF_INET6);
  EXPECT_EQ(At("::1", 65535).port(), 65535);
  EXPECT_TRUE(At("::ffff:192.0.2.7", 1).IsV4Mapped());
  EXPECT_FALSE(At("192.0.2.7", 1).IsV4Mapped());
  EXPECT_FALSE(At("::1", 1).IsV4Mapped());
  // An IPv4 address and its mapped form are one client.
  EXPECT_EQ(V6Bytes(At("192.0.2.7", 1)), V6Bytes(At("::ffff:192.0.2.7", 2)));
  EXPECT_EQ(V6Bytes(At("fe80::1%lo", 1)), V6Bytes(At("fe80::1", 1))) << "the zone is no part of the bytes";
}

TEST(NumericAddress, OnlyNumericHosts) {
  for (const char* host :
       {"127.0.0.1", "0.0.0.0", "::", "::1", "2001:db8::5", "::ffff:192.0.2.7", "fe80::1%lo"})
    EXPECT_TRUE(NumericAddress(host, 443).has_value()) << host;
  for (const char* host : {"", "localhost", "127.1", "0x7f.0.0.1", "127.0.0.1 ", "256.0.0.1", "[::1]",
                           "::1::2", "fe80::1%", "fe80::1%no-such-interface", "127.0.0.1%lo"})
    EXPECT_FALSE(NumericAddress(host, 443).has_value()) << host;
}

TEST(LocalAndPeerAddressOf, ASocketAndNotASocket) {
  FileDescriptor listener = PlainListener();
  FileDescriptor client = ConnectTo(LocalAddressOf(listener.get()));
  ASSERT_TRUE(client);
  FileDescriptor accepted = AcceptWithin(listener.get());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(SameAddress(PeerAddressOf(accepted.get()), LocalAddressOf(client.get())));
  EXPECT_TRUE(SameAddress(PeerAddressOf(client.get()), LocalAddressOf(listener.get())));
  EXPECT_EQ(PeerAddressOf(listener.get()).length, 0u) << "a listening socket has no peer";
  EXPECT_EQ(LocalAddressOf(-1).length, 0u);
  EXPECT_EQ(LocalAddressOf(-1).family(), AF_UNSPEC);
}

TEST(FileDescriptor, ClosesOnceAndMovesOwnership) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  ::close(raw[1]);
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    FileDescriptor a(raw[0]);
    EXPECT_TRUE(a);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), raw[0]);
    FileDescriptor c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw[0]));
    int taken = c.release();
    EXPECT_FALSE(c);
    c.reset(taken);
  }
  EXPECT_FALSE(isOpen(raw[0])) << "closed when its owner went";
}

// The pause starts at 5 ms and doubles with each failure in a row. After 640 the next would be
// 1280, which is cut to 1000 and stays there.
TEST(AcceptBackoff, DoublesToOneSecondAndResetsOnSuccess) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  // count() drops the unit. The comparison with 5ms after the reset is what pins it to
  // milliseconds.
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Failed().count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.Succeeded();
  EXPECT_EQ(backoff.Failed(), 5ms);
  EXPECT_EQ(backoff.Failed(), 10ms);
}

// A group of one listening socket.
Result<FileDescriptor> OpenListener(std::string_view address) {
  Result<std::vector<FileDescriptor>> group = OpenListeners(1, address);
  if (!group) return group.error();
  return std::move(group->front());
}

TEST(OpenListeners, ListensOnLoopbackAndAccepts) {
  Result<FileDescriptor> listener = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  FileDescriptor client = ConnectTo(LocalAddressOf(listener->get()));
  ASSERT_TRUE(client);
  SocketAddress peer;
  FileDescriptor accepted = AcceptWithin(listener->get(), &peer);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(SameAddress(peer, LocalAddressOf(client.get())));
}

// The sockets of a group, and a socket handed over, are non-blocking (an event loop
// accepts until EAGAIN) and close-on-exec.
TEST(OpenListeners, SocketsAreNonBlockingAndCloseOnExec) {
  Result<std::vector<FileDescriptor>> group = OpenListeners(2, "127.0.0.1:0");
  ASSERT_TRUE(group) << group.error().text();
  FileDescriptor handed = PlainListener();
  const int handedFd = handed.get();
  Result<FileDescriptor> adopted = AdoptListener(handed.release());
  ASSERT_TRUE(adopted) << adopted.error().text();
  EXPECT_EQ(adopted->get(), handedFd) << "the descriptor itself is taken over";
  for (int fd : {(*group)[0].get(), (*group)[1].get(), adopted->get()}) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    EXPECT_EQ(::accept4(fd, peer.data(), &peer.length, SOCK_CLOEXEC), -1);
    EXPECT_EQ(errno, EAGAIN) << "an empty queue answers at once";
  }
}

TEST(AdoptListener, ADescriptorThatIsNoSocketFailsAndIsClosed) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  ::close(raw[1]);
  Result<FileDescriptor> adopted = AdoptListener(raw[0]);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().text(), "TCP no-delay: Socket operation on non-socket");
  EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1) << "taken over: closed on failure too";
}

// A group takes the address for itself: whoever listens there already, a plain socket
// or another group of sockets sharing the address (as a second tolvex would open), makes
// it fail, and so does a later group on the address of this one.
TEST(OpenListeners, AnAddressInUseFails) {
  for (bool reusePort : {false, true}) {
    FileDescriptor holder = PlainListener("127.0.0.1", reusePort);
    std::string address = Loopback(holder.get());
    Result<std::vector<FileDescriptor>> group = OpenListeners(3, address);
    ASSERT_FALSE(group) << address << " held with SO_REUSEPORT " << reusePort;
    EXPECT_EQ(group.error().text(), "bind: Address already in use");
  }

  Result<std::vector<FileDescriptor>> first = OpenListeners(3, "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  Result<std::vector<FileDescriptor>> second = OpenListeners(3, Loopback(first->front().get()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "bind: Address already in use");
  // The group that failed took nothing from the first: it still accepts.
  EXPECT_TRUE(ConnectTo(LocalAddressOf(first->front().get())));
}

// Two processes starting on one port at once: the one that finds the other making its
// group waits for it, then fails at its probe instead of joining that group.
TEST(OpenListeners, WaitsForAGroupBeingMadeThenFails) {
  std::uint16_t port = PortOf(PlainListener().get());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The other process: it holds the lock while it makes its group.
  FileDescriptor lock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lock);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string text = "tolvex-listen-" + std::to_string(port);
  std::memcpy(name.sun_path + 1, text.data(), text.size());
  ASSERT_EQ(::bind(lock.get(), reinterpret_cast<const sockaddr*>(&name),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size())),
            0);
  std::optional<Result<std::vector<FileDescriptor>>> got;
  std::thread opener([&] { got.emplace(OpenListeners(2, address)); });
  std::this_thread::sleep_for(50ms);  // lets the opener reach the lock; no figure is judged
  FileDescriptor group = PlainListener("127.0.0.1", true, SOMAXCONN, port);
  lock.reset();
  opener.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got) << "joined the group of another process";
  EXPECT_EQ(got->error().text(), "bind: Address already in use");
}

// Port 0 gives every socket of the group the port of the first: the kernel would pick a
// port for each.
TEST(OpenListeners, PortZeroGivesTheGroupOnePort) {
  for (const char* address : {"127.0.0.1:0", ":0"}) {
    Result<std::vector<FileDescriptor>> group = OpenListeners(4, address);
    ASSERT_TRUE(group) << address << ": " << group.error().text();
    ASSERT_EQ(group->size(), 4u);
    SocketAddress first = LocalAddressOf(group->front().get());
    EXPECT_NE(first.port(), 0) << address;
    for (const FileDescriptor& fd : *group)
      EXPECT_TRUE(SameAddress(LocalAddressOf(fd.get()), first)) << address;
  }
}

// Each socket of a group gets a share of the connections: none is left idle while
// another takes them all.
TEST(OpenListeners, TheGroupSharesTheConnections) {
  Result<std::vector<FileDescriptor>> group = OpenListeners(4, "127.0.0.1:0");
  ASSERT_TRUE(group) << group.error().text();
  // 128 client ports spread over 4 sockets: odds below 1e-15 that one gets none.
  std::vector<FileDescriptor> clients;
  for (int i = 0; i < 128; ++i) {
    clients.push_back(ConnectTo(LocalAddressOf(group->front().get())));
    ASSERT_TRUE(clients.back());
  }

  std::vector<std::size_t> taken(group->size(), 0);
  std::vector<FileDescriptor> accepted;
  // The last connections may still be on their way into a queue: bounded polling.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (accepted.size() < clients.size() && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < group->size(); ++i) {
      for (int fd; (fd = ::accept4((*group)[i].get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        accepted.emplace_back(fd);
        ++taken[i];
      }
    }
    if (accepted.size() < clients.size()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(accepted.size(), clients.size());
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_GT(taken[i], 0u) << "socket " << i << " got none";
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

void ExpectKeepAlive(int fd) {
  EXPECT_NE(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
}

// What an accepted connection carries without an option call of its own: no-delay and
// the keep-alive settings of its listening socket, one the group opened or one handed
// over by the service manager.
TEST(OpenListeners, AcceptedSocketsCarryNoDelayAndKeepAlive) {
  Result<FileDescriptor> opened = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(opened) << opened.error().text();
  Result<FileDescriptor> adopted = AdoptListener(PlainListener().release());
  ASSERT_TRUE(adopted) << adopted.error().text();

  for (const FileDescriptor* listener : {&*opened, &*adopted}) {
    FileDescriptor client = ConnectTo(LocalAddressOf(listener->get()));
    ASSERT_TRUE(client);
    FileDescriptor accepted = AcceptWithin(listener->get());
    ASSERT_TRUE(accepted);
    EXPECT_NE(IntOption(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 0);
    ExpectKeepAlive(accepted.get());
  }
}

TEST(EnableKeepAlive, SetsTheFourSettings) {
  FileDescriptor listener = PlainListener();
  FileDescriptor client = ConnectTo(LocalAddressOf(listener.get()));
  ASSERT_TRUE(client);
  EXPECT_FALSE(EnableKeepAlive(client.get()));
  ExpectKeepAlive(client.get());
  Error failed = EnableKeepAlive(-1);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.text(), "TCP keep-alive: Bad file descriptor");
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
  for (const Case& c : cases) {
    Result<FileDescriptor> got = OpenListener(c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
  }
  Result<std::vector<FileDescriptor>> none = OpenListeners(0, "127.0.0.1:0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no event loop to listen on");
}

TEST(OpenListeners, EmptyHostTakesIPv4AndIPv6) {
  Result<FileDescriptor> listener = OpenListener(":0");
  ASSERT_TRUE(listener) << listener.error().text();
  SocketAddress local = LocalAddressOf(listener->get());
  if (local.family() != AF_INET6) GTEST_SKIP() << "no IPv6 on this host";

  FileDescriptor v4 = ConnectTo(At("127.0.0.1", local.port()));
  ASSERT_TRUE(v4);
  SocketAddress peer;
  FileDescriptor accepted = AcceptWithin(listener->get(), &peer);
  ASSERT_TRUE(accepted);
  // The dual-stack socket reports the IPv4 client as ::ffff:127.0.0.1.
  EXPECT_TRUE(peer.IsV4Mapped());
  EXPECT_EQ(PeerAddressText(peer), "127.0.0.1:" + std::to_string(LocalAddressOf(v4.get()).port()));

  FileDescriptor v6 = ConnectTo(At("::1", local.port()));
  if (!v6) GTEST_SKIP() << "no ::1 here";
  FileDescriptor accepted6 = AcceptWithin(listener->get(), &peer);
  ASSERT_TRUE(accepted6);
  EXPECT_EQ(PeerAddressText(peer), "[::1]:" + std::to_string(LocalAddressOf(v6.get()).port()));
}

TEST(ResolveUpstream, NumericAddressesAsTheyAre) {
  struct Case {
    std::string address;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%lo]:443", "[fe80::1%lo]:443"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7:80"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsNumericUpstream(c.address)) << c.address;
    Result<std::vector<SocketAddress>> got = ResolveUpstream(c.address);
    ASSERT_TRUE(got) << c.address << ": " << got.error().text();
    ASSERT_EQ(got->size(), 1u) << c.address;
    EXPECT_EQ(PeerAddressText(got->front()), c.text);
  }
  // A name, or a port that is a service name, needs the resolver.
  for (const char* address : {"localhost:80", "127.0.0.1:https", "127.1:80", ":80", "no-port", "[::1]:99999"})
    EXPECT_FALSE(IsNumericUpstream(address)) << address;
}

// "localhost" resolves on a host with loopback alone (no AI_ADDRCONFIG), from the
// hosts file: every address it gives is loopback.
TEST(ResolveUpstream, LocalhostGivesLoopbackAddresses) {
  Result<std::vector<SocketAddress>> got = ResolveUpstream("localhost:80");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_FALSE(got->empty());
  for (const SocketAddress& a : *got) {
    EXPECT_EQ(a.port(), 80);
    const std::string text = PeerAddressText(a);
    EXPECT_TRUE(text == "[::1]:80" || text.rfind("127.", 0) == 0) << text;
  }
}

TEST(ResolveUpstream, BadTextsGiveTheirReason) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"no-port", "address no-port: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      // The words of the resolver earlier releases used, which operators know.
      {"localhost:no-such-service", "lookup localhost: Service not found"},
  };
  for (const Case& c : cases) {
    Result<std::vector<SocketAddress>> got = ResolveUpstream(c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// StartConnect's outcome once the socket is writable: from StartConnect itself when
// the kernel answered at once, else from FinishConnect.
Error ConnectOutcome(const SocketAddress& to, FileDescriptor* connected = nullptr) {
  Result<FileDescriptor> fd = StartConnect(to);
  if (!fd) return fd.error();
  if (PollFor(fd->get(), POLLOUT) == 0) return Error("not writable in time");
  Error outcome = FinishConnect(fd->get(), to);
  if (connected != nullptr) *connected = std::move(*fd);
  return outcome;
}

TEST(StartConnect, ConnectsNonBlockingWithNoDelay) {
  FileDescriptor listener = PlainListener();
  const SocketAddress to = LocalAddressOf(listener.get());
  FileDescriptor fd;
  Error outcome = ConnectOutcome(to, &fd);
  ASSERT_FALSE(outcome) << outcome.text();
  EXPECT_TRUE(SameAddress(PeerAddressOf(fd.get()), to));
  EXPECT_NE(IntOption(fd.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(AcceptWithin(listener.get()));
}

TEST(StartConnect, ToIPv6Loopback) {
  FileDescriptor probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SocketAddress any6 = At("::1", 0);
  if (!probe || ::bind(probe.get(), any6.data(), any6.length) != 0) GTEST_SKIP() << "no ::1 here";
  probe.reset();
  FileDescriptor listener = PlainListener("::1");
  Error outcome = ConnectOutcome(LocalAddressOf(listener.get()));
  EXPECT_FALSE(outcome) << outcome.text();
}

TEST(StartConnect, RefusedGivesTheTcpError) {
  const std::uint16_t port = PortOf(PlainListener().get());  // closed again at once
  Error outcome = ConnectOutcome(At("127.0.0.1", port));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome.text(), "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(StartConnect, AnAddressOfNoFamilyFails) {
  Result<FileDescriptor> fd = StartConnect(SocketAddress());
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text().rfind("connect :0: ", 0), 0u) << fd.error().text();
}

// A listener whose accept queue is full: the kernel drops the next SYN, so that the
// connect waits for an answer that does not come, until its caller gives up on it.
TEST(StartConnect, AConnectThatGetsNoAnswerStaysInProgress) {
  FileDescriptor full = PlainListener("127.0.0.1", false, 0);
  const SocketAddress to = LocalAddressOf(full.get());
  std::vector<FileDescriptor> queued;
  for (int i = 0; i < 3; ++i) {
    Result<FileDescriptor> fd = StartConnect(to);
    ASSERT_TRUE(fd) << fd.error().text();
    queued.push_back(std::move(*fd));
  }
  Result<FileDescriptor> waiting = StartConnect(to);
  ASSERT_TRUE(waiting) << waiting.error().text();
  if (PollFor(waiting->get(), POLLOUT, 200ms) != 0) GTEST_SKIP() << "the queue took the connection";
  EXPECT_EQ(ConnectTimedOut(to).text(), "connect " + PeerAddressText(to) + ": Connection timed out");
}

}  // namespace
}  // namespace tolvex
