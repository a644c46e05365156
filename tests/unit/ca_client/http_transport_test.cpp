// The libcurl transport against a small HTTP/1.1 server on loopback.
#include "ca_client/detail/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tolvex {
namespace {

using std::chrono::milliseconds;

// Serves one scripted answer per connection; records each request's head and body.
// The answer function gets the request head and writes to the socket itself, so a
// test can send a partial reply, stall, or close early.
class LoopbackServer {
 public:
  using Answer = std::function<void(int fd, const std::string& head)>;

  // Binding with the port left at zero lets the kernel pick a free one, and getsockname reads it
  // back for url(). The socket is already listening when the constructor returns, so a client may
  // connect at once and wait in the backlog until the thread accepts it.
  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last because Run uses listen_. Starting it in the body also means mu_ and the
    // vectors, declared after thread_, are already constructed.
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes before the close so the thread never polls a closed descriptor. It also waits
  // for an answer still in progress, and stop_ does not interrupt an answer, so each answer
  // function has to return by itself.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, since the server thread may append while the test reads.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Loops because send may accept only part of the data. On failure it gives up silently, as the
  // client may have hung up on purpose. MSG_NOSIGNAL turns a write to a closed connection into an
  // error return; without it SIGPIPE would end the test process.
  static void SendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  // Handles connections one after another on a single thread, so a stalled answer delays the next
  // client. Closing the socket after Serve is what ends a reply that is shorter than its declared
  // length.
  void Run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle server takes to notice stop_; a blocking accept
      // would leave the destructor waiting in join.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    std::string data;
    char buf[4096];
    // One budget of five seconds covers head and body together; it is not renewed by each read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t headEnd;
    // Searches all the data again after each read, because the blank line may arrive split across
    // two reads.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(fd, buf, sizeof buf, &data, deadline)) return;
    }
    std::string head = data.substr(0, headEnd + 4);
    std::size_t length = 0;
    // Only these two spellings are recognised; with neither, the length stays 0 and an empty body
    // is recorded. The leading line break ties the match to the start of a header line, and
    // strtoul stops at the carriage return after the digits.
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      auto at = head.find(name);
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    // The first reads may already hold part of the body, so the total is compared. With headEnd at
    // 146 and a length of 3000, reading goes on until 3150 bytes are there.
    while (data.size() < headEnd + 4 + length) {
      if (!ReadSome(fd, buf, sizeof buf, &data, deadline)) return;
    }
    {
      // Recorded before the answer runs, so a client that has its reply will find its request in
      // heads(). The lock is released first, so an answer that stalls does not block those
      // readers. A request cut off earlier is not recorded, and heads_ and bodies_ keep matching
      // indexes.
      std::lock_guard lock(mu_);
      heads_.push_back(head);
      bodies_.push_back(data.substr(headEnd + 4, length));
    }
    answer_(fd, head);
  }

  // Appends the result of a single recv, so callers loop until they have enough. False means the
  // peer closed, the read failed, the deadline passed or the server is stopping.
  bool ReadSome(int fd, char* buf, std::size_t size, std::string* data,
                std::chrono::steady_clock::time_point deadline) {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, size, 0);
      if (n <= 0) return false;
      data->append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  Answer answer_;
  int listen_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the server thread polls it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_, bodies_;
};

// The lambda owns the reply text, since it runs on the server thread long after this call has
// returned.
LoopbackServer::Answer Fixed(std::string reply) {
  return [reply = std::move(reply)](int fd, const std::string&) { LoopbackServer::SendAll(fd, reply); };
}

// Sets or clears environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    // emplace leaves names the caller gave untouched and adds the rest as unset. So an empty map
    // clears all eight variables, and a proxy configured on the developer's machine cannot divert
    // the loopback requests.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"})
      vars.emplace(name, std::nullopt);
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // An unset variable is saved as nullopt, distinct from one set to an empty string, so the
      // destructor can remove it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The prefix must directly follow a line break, so the request line and header values do not
// match. Upper and lower case count as different.
bool HasHeader(const std::string& head, const std::string& prefix) {
  return head.find("\r\n" + prefix) != std::string::npos;
}

// A 404 still counts as a successful Send, since the exchange itself worked. The two Link headers
// differ in case and must come back under one name, in the order received.
TEST(HttpTransport, GetSendsNoHeadersOfItsOwnButGzipAndReadsTheReply) {
  ScopedEnv env({});
  LoopbackServer server(Fixed(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nLink: <https://a/1>;rel=up\r\nReplay-Nonce: n1\r\n"
      "link: <https://a/2>;rel=up\r\n\r\nnope!"));
  auto reply = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                           HttpRequest{.method = "GET", .url = server.url("/dir")});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->statusText, "404 Not Found");
  EXPECT_EQ(reply->body, "nope!");
  EXPECT_EQ(reply->headers.Get("replay-nonce"), "n1");
  EXPECT_EQ(reply->headers.Values("LINK"),
            (std::vector<std::string>{"<https://a/1>;rel=up", "<https://a/2>;rel=up"}));
  ASSERT_EQ(server.heads().size(), 1u);
  std::string head = server.heads()[0];
  // rfind with position 0 can only match at the start, so this is a starts-with check.
  EXPECT_EQ(head.rfind("GET /dir HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_TRUE(HasHeader(head, "Accept-Encoding: gzip")) << head;
  // libcurl adds an Accept header by default, so its absence shows that the transport suppresses
  // it.
  EXPECT_FALSE(HasHeader(head, "Accept:")) << head;
  EXPECT_FALSE(HasHeader(head, "User-Agent:")) << head;
}

TEST(HttpTransport, GzipBodyIsDecompressed) {
  ScopedEnv env({});
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xcb,
                              0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xce, 0xcf, 0x2d, 0x28,
                              0x4a, 0x2d, 0x2e, 0x4e, 0x4d, 0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49,
                              0x01, 0x00, 0x08, 0x9e, 0x34, 0x35, 0x17, 0x00, 0x00, 0x00};
  // The length is passed explicitly because the data contains zero bytes, where a plain C string
  // would end.
  std::string body(reinterpret_cast<const char*>(gz), sizeof gz);
  // Content-Length counts the compressed bytes on the wire, not the decoded text.
  LoopbackServer server(Fixed("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  auto reply = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                           HttpRequest{.method = "GET", .url = server.url()});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->body, "hello, compressed world");
}

TEST(HttpTransport, HeadAsksForNoCompressionAndPostCarriesItsContentType) {
  ScopedEnv env({});
  LoopbackServer server(
      Fixed("HTTP/1.1 405 Method Not Allowed\r\nReplay-Nonce: abc\r\nContent-Length: 0\r\n\r\n"));
  auto head = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                          HttpRequest{.method = "HEAD", .url = server.url("/n")});
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->headers.Get("Replay-Nonce"), "abc");
  // Some libcurl releases announce bodies above 1024 bytes with "Expect: 100-continue" and pause
  // for an interim answer that this server never sends. At 3000 bytes the body is large enough to
  // show whether that header is suppressed.
  std::string bigBody(3000, 'j');
  auto post = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                          HttpRequest{.method = "POST",
                                                      .url = server.url("/p"),
                                                      .headers = {"Content-Type: application/jose+json"},
                                                      .body = bigBody});
  ASSERT_TRUE(post.ok()) << post.error().text();
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("HEAD /n HTTP/1.1\r\n", 0), 0u);
  EXPECT_FALSE(HasHeader(heads[0], "Accept-Encoding:")) << heads[0];
  EXPECT_EQ(heads[1].rfind("POST /p HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(HasHeader(heads[1], "Content-Type: application/jose+json")) << heads[1];
  EXPECT_TRUE(HasHeader(heads[1], "Accept-Encoding: gzip")) << heads[1];
  EXPECT_FALSE(HasHeader(heads[1], "Expect:")) << heads[1];
  EXPECT_FALSE(HasHeader(heads[1], "Accept:")) << heads[1];
  EXPECT_EQ(server.bodies()[1], bigBody);
}

TEST(HttpTransport, BodyOverTheLimitIsCutWithoutBufferingTheRest) {
  ScopedEnv env({});
  // 1,048,577 bytes, one more than 1 MiB. The server announces 64 MiB but sends at most 64 ×
  // 65,536 bytes, or 4 MiB, so a client that read on would meet a truncated body. An unset
  // bodyError therefore shows that it stopped at the limit.
  const std::size_t limit = (1 << 20) + 1;
  LoopbackServer server([](int fd, const std::string&) {
    LoopbackServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n");
    std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 64; ++i) LoopbackServer::SendAll(fd, chunk);  // 4 MiB, then the client has stopped
  });
  auto reply =
      DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                  HttpRequest{.method = "GET", .url = server.url(), .maxBodyBytes = limit});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->body.size(), limit);
  EXPECT_FALSE(reply->bodyError);
}

TEST(HttpTransport, TruncatedBodyIsReportedWithTheReply) {
  ScopedEnv env({});
  // The server promises 100 bytes, sends 10 and closes. Send still succeeds, keeping the status
  // and those 10 bytes, and the shortfall appears only in bodyError.
  LoopbackServer server(
      Fixed("HTTP/1.1 201 Created\r\nContent-Length: 100\r\nLocation: /c\r\n\r\nonly ten.."));
  auto reply = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                           HttpRequest{.method = "GET", .url = server.url()});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 201);
  EXPECT_TRUE(reply->bodyError);
  EXPECT_EQ(reply->body, "only ten..");
}

TEST(HttpTransport, SilentServerEndsAtTheDeadline) {
  ScopedEnv env({});
  // Reads the request and never answers, until the test lets it go (10 s at most).
  std::atomic<bool> release{false};
  // The answer holds a reference to release, which is declared before the server so that it
  // outlives the server's thread.
  LoopbackServer server([&release](int, const std::string&) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = DefaultHttpTransport().Send(Deadline::In(milliseconds(300)),
                                           HttpRequest{.method = "GET", .url = server.url()});
  EXPECT_EQ(reply.error(), Deadline::errDeadlineExceeded());
  // The bound is loose enough for a slow machine, yet below the 10 s after which the server would
  // close the connection by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Lets the answer return now; otherwise the server's destructor would wait in join for the rest
  // of the 10 s.
  release = true;
}

TEST(HttpTransport, RefusedConnectionIsATransportError) {
  ScopedEnv env({});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listening is just a way to learn a port number that was free a moment ago.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  close(fd);  // nothing listens there now
  auto reply = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                           HttpRequest{.method = "GET", .url = url});
  ASSERT_FALSE(reply.ok());
  // A refusal must stay distinguishable from running out of time, and its text must name the URL
  // that failed.
  EXPECT_NE(reply.error(), Deadline::errDeadlineExceeded());
  EXPECT_NE(reply.error().text().find(url), std::string::npos) << reply.error().text();
}

TEST(HttpTransport, OnlyHttpAndHttpsUrlsAreFetched) {
  ScopedEnv env({});
  // libcurl can be built with support for these schemes, and the file URL needs no server at all,
  // so the transport has to refuse them itself.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto reply = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(5)),
                                             HttpRequest{.method = "GET", .url = url});
    EXPECT_FALSE(reply.ok()) << url;
  }
}

TEST(HttpTransport, ProxyFromTheEnvironmentWithExceptions) {
  LoopbackServer proxy(Fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  {
    // The .invalid domain is reserved and never resolves, so a reply can only have come through
    // the proxy. A proxied plain HTTP request carries the full URL in its request line, which is
    // checked below.
    ScopedEnv env({{"http_proxy", proxy.url()}});
    auto reply =
        DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                    HttpRequest{.method = "GET", .url = "http://ca.invalid/directory"});
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0].rfind("GET http://ca.invalid/directory HTTP/1.1\r\n", 0), 0u)
        << proxy.heads()[0];
  }
  {
    // NO_PROXY names the target: the request goes straight to it.
    LoopbackServer direct(Fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ScopedEnv env({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}});
    auto reply = DefaultHttpTransport().Send(Deadline::In(std::chrono::seconds(10)),
                                             HttpRequest{.method = "GET", .url = direct.url("/x")});
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(direct.heads().size(), 1u);
    // Still 1 from the first block, so this second request did not pass through the proxy.
    EXPECT_EQ(proxy.heads().size(), 1u);
  }
}

TEST(ProxyChoice, HttpsFallsBackToTheHttpProxy) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:2"}}, "https://ca/dir", "http://s:1"},
      {{{"HTTP_PROXY", "http://p:2"}}, "https://ca/dir", "http://p:2"},
      {{{"https_proxy", "http://s:3"}}, "HTTPS://ca/dir", "http://s:3"},
      {{{"HTTPS_PROXY", ""}, {"http_proxy", "http://p:4"}}, "https://ca/dir", "http://p:4"},
      {{{"HTTPS_PROXY", "http://s:1"}}, "http://ca/dir", ""},
      {{{"http_proxy", "http://p:5"}}, "http://ca/dir", "http://p:5"},
      {{}, "https://ca/dir", ""},
  };
  // Being static, it can be used by the lookup lambda without a capture. It must point at the
  // row's map before ProxyForUrl runs, because the lambda dereferences it.
  static std::map<std::string, std::string>* current = nullptr;
  for (auto& c : cases) {
    current = &c.env;
    EnvLookup lookup = [](const char* name) -> std::optional<std::string> {
      auto it = current->find(name);
      if (it == current->end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyForUrl(c.url, lookup), c.proxy) << c.url;
  }
  // The static outlives cases, so it is cleared rather than left pointing into a destroyed array.
  current = nullptr;
}

}  // namespace
}  // namespace tolvex
