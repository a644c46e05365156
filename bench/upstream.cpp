// tolvex-upstream: the benchmark's plain HTTP/1.1 upstream, on epoll.
//
//   tolvex-upstream --listen HOST:PORT [--threads N] [--port-file PATH]
//
// Every request is answered at once, keep-alive: "GET /bulk" with an endless body
// (a Content-Length of 1 TB, sent as fast as the peer reads), anything else with a
// 64-byte body. Each thread accepts on a listening socket of its own (SO_REUSEPORT).
// Runs until it is stopped by a signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

const std::string kSmall =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\n\r\n"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
const std::string kBulkHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000000000\r\n\r\n";

struct Conn {
  std::string in;
  std::string out;
  std::size_t outAt = 0;
  bool bulk = false;
};

std::vector<char> bulkChunk(64 * 1024, 'x');

int Listen(const sockaddr_in& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
    std::perror("tolvex-upstream: listen");
    std::exit(1);
  }
  return fd;
}

// Writes what is pending; false when the connection is to be closed.
bool Flush(int fd, Conn& c) {
  for (;;) {
    if (c.outAt < c.out.size()) {
      ssize_t n = send(fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      c.outAt += static_cast<std::size_t>(n);
      continue;
    }
    c.out.clear();
    c.outAt = 0;
    if (!c.bulk) return true;
    ssize_t n = send(fd, bulkChunk.data(), bulkChunk.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
  }
}

// Answers every complete request in c.in; false when the connection is to be closed.
bool Answer(int fd, Conn& c) {
  for (;;) {
    std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) break;
    if (c.in.compare(0, 9, "GET /bulk") == 0) {
      c.bulk = true;
      c.out += kBulkHeader;
    } else {
      c.out += kSmall;
    }
    c.in.erase(0, end + 4);
  }
  return Flush(fd, c);
}

void Serve(int listener) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, Conn> conns;
  std::vector<epoll_event> events(512);
  char buffer[16384];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        for (;;) {
          int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int on = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      Conn& c = conns[fd];
      bool keep = true;
      for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          c.in.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0 || errno != EAGAIN) keep = false;
        break;
      }
      if (keep) keep = Answer(fd, c);
      if (!keep) {
        close(fd);
        conns.erase(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in address{};
  int threads = 1;
  const char* portFile = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--listen") {
      std::size_t colon = value.rfind(':');
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(value.c_str() + colon + 1)));
      if (colon == std::string::npos || inet_pton(AF_INET, value.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "tolvex-upstream: --listen wants a numeric IPv4 HOST:PORT\n");
        return 1;
      }
    } else if (arg == "--threads") {
      threads = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--port-file") {
      portFile = argv[i + 1];
    }
  }
  if (address.sin_family != AF_INET) {
    std::fprintf(stderr, "usage: tolvex-upstream --listen HOST:PORT [--threads N] [--port-file PATH]\n");
    return 1;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The first socket fixes the port (port 0: any free one); the others share it.
  std::vector<int> listeners{Listen(address)};
  socklen_t size = sizeof address;
  getsockname(listeners[0], reinterpret_cast<sockaddr*>(&address), &size);
  for (int t = 1; t < threads; ++t) listeners.push_back(Listen(address));
  if (portFile != nullptr) {
    std::string tmp = std::string(portFile) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "%d\n", ntohs(address.sin_port));
    std::fclose(f);
    std::rename(tmp.c_str(), portFile);
  }
  std::vector<std::thread> running;
  for (int fd : listeners) running.emplace_back(Serve, fd);
  for (auto& t : running) t.join();
}
