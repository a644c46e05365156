// tolvex-load: the benchmark's TLS load client, on OpenSSL and epoll.
//
//   tolvex-load MODE --connect HOST:PORT [options]
//
// Modes (every connection speaks TLS 1.2 with ECDHE-ECDSA-AES128-GCM-SHA256 on P-256):
//   handshake  each connection: handshake, one small request, close; again. Session
//              tickets are off and no session is offered: a resumed handshake fails the run.
//   resume     as handshake, but every connection after a slot's first offers the ticket
//              it got last; a full handshake after the first fails the run.
//   keepalive  each connection sends a small request, waits for its answer, and again.
//   bulk       each connection asks for an endless body and reads it.
//   idle       opens the connections, one request each so the far side is connected,
//              prints "ready N", then holds them until standard input closes.
//   first      one handshake and request, its latency printed; for a first handshake
//              that waits for a certificate.
// Options: --conns N (connections, default 64), --threads N (default 4), --seconds S
// (measured time, default 5), --warmup S (default 1), --sni NAME (repeatable: connections
// take the names in turn), --timeout S (longest wait of one operation, default 10).
// Prints one JSON object on standard output. Exit status: 0, 1 for an unusable command
// line or setup, 3 when the run broke its rule (a resumption when none may happen, or
// none where it must, or no operation completed).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { kHandshake, kResume, kKeepAlive, kBulk, kIdle, kFirst };

struct Options {
  Mode mode = Mode::kHandshake;
  sockaddr_in address{};
  int conns = 64;
  int threads = 4;
  double seconds = 5;
  double warmup = 1;
  double timeout = 10;
  std::vector<std::string> names;
  bool tls13 = false;  // TLS 1.3 with TLS_AES_128_GCM_SHA256 and an X25519 key share
};

const char kSmallRequest[] = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
const char kBulkRequest[] = "GET /bulk HTTP/1.1\r\nHost: bench\r\n\r\n";

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "tolvex-load: %s\nusage: tolvex-load handshake|resume|keepalive|bulk|idle|first "
                       "--connect HOST:PORT [--conns N] [--threads N] [--seconds S] [--warmup S] "
                       "[--sni NAME]... [--timeout S] [--tls 1.2|1.3]\n", why);
  std::exit(1);
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("missing mode");
  std::string mode = argv[1];
  if (mode == "handshake") o.mode = Mode::kHandshake;
  else if (mode == "resume") o.mode = Mode::kResume;
  else if (mode == "keepalive") o.mode = Mode::kKeepAlive;
  else if (mode == "bulk") o.mode = Mode::kBulk;
  else if (mode == "idle") o.mode = Mode::kIdle;
  else if (mode == "first") o.mode = Mode::kFirst;
  else Usage("unknown mode");
  bool haveAddress = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--connect") {
      std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) Usage("--connect wants HOST:PORT");
      o.address.sin_family = AF_INET;
      o.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(value.c_str() + colon + 1)));
      if (inet_pton(AF_INET, value.substr(0, colon).c_str(), &o.address.sin_addr) != 1)
        Usage("--connect wants a numeric IPv4 address");
      haveAddress = true;
    } else if (arg == "--conns") {
      o.conns = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--threads") {
      o.threads = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (arg == "--warmup") {
      o.warmup = std::atof(value.c_str());
    } else if (arg == "--timeout") {
      o.timeout = std::atof(value.c_str());
    } else if (arg == "--sni") {
      o.names.push_back(value);
    } else if (arg == "--tls") {
      if (value != "1.2" && value != "1.3") Usage("--tls wants 1.2 or 1.3");
      o.tls13 = value == "1.3";
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (!haveAddress) Usage("missing --connect");
  if (o.mode == Mode::kFirst) o.conns = o.threads = 1;
  o.threads = std::min(o.threads, o.conns);
  return o;
}

SSL_CTX* MakeContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  int version = o.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  bool ok = o.tls13 ? SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") == 1 &&
                          SSL_CTX_set1_groups_list(ctx, "X25519") == 1
                    : SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") == 1 &&
                          SSL_CTX_set1_groups_list(ctx, "P-256") == 1;
  if (!ok || SSL_CTX_set1_sigalgs_list(ctx, "ECDSA+SHA256") != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the benchmark's own self-signed certificate
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (o.mode != Mode::kResume) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

struct Totals {
  long long ops = 0;           // completed handshakes (with their request) or requests
  long long bytes = 0;         // body bytes read in the measured time
  long long resumed = 0;       // resumed handshakes, measured time or not
  long long full = 0;          // full handshakes, measured time or not
  long long errors = 0;        // failed connections
  std::vector<double> latencyUs;  // keep-alive request or first handshake latencies
};

// One connection: a small state machine driven by edge-triggered epoll events.
struct Conn {
  enum class Step { kConnecting, kHandshaking, kWriting, kReading, kIdle };
  int fd = -1;
  SSL* ssl = nullptr;
  SSL_SESSION* session = nullptr;  // resume mode: the ticket to offer next
  Step step = Step::kConnecting;
  int index = 0;
  bool reopen = false;             // failed: opened again at the next sweep
  Clock::time_point started;       // of the current operation
  Clock::time_point lastProgress;
  std::string in;
  std::size_t written = 0;
};

class Worker {
 public:
  Worker(const Options& o, SSL_CTX* ctx, int first, int count, Clock::time_point measureFrom,
         Clock::time_point measureUntil)
      : o_(o), ctx_(ctx), from_(measureFrom), until_(measureUntil) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) conns_[static_cast<std::size_t>(i)].index = first + i;
  }
  ~Worker() {
    for (Conn& c : conns_) {
      Drop(c);
      if (c.session) SSL_SESSION_free(c.session);
    }
    if (epoll_ >= 0) close(epoll_);
  }

  Totals totals;
  std::atomic<int> ready{0};  // idle mode: connections holding

  // Runs until the measured time is over (idle mode: until stop is set).
  void Run(const std::atomic<bool>& stop) {
    // Idle mode opens its connections a window at a time, so that a few thousand of
    // them do not overflow the server's accept queue at once.
    opened_ = o_.mode == Mode::kIdle ? std::min<std::size_t>(conns_.size(), kIdleWindow) : conns_.size();
    for (std::size_t i = 0; i < opened_; ++i) Open(conns_[i]);
    std::vector<epoll_event> events(256);
    for (;;) {
      Clock::time_point now = Clock::now();
      if (o_.mode == Mode::kIdle ? stop.load() : now >= until_) break;
      if (o_.mode == Mode::kFirst && (totals.ops > 0 || totals.errors > 0)) break;
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) Drive(conns_[events[static_cast<std::size_t>(i)].data.u32]);
      now = Clock::now();
      if (now - lastSweep_ > std::chrono::milliseconds(200)) {
        lastSweep_ = now;
        for (; deferredOpens_ > 0 && opened_ < conns_.size(); --deferredOpens_) Open(conns_[opened_++]);
        for (Conn& c : conns_) {
          if (c.reopen) {
            c.reopen = false;
            Open(c);
          } else if (c.step != Conn::Step::kIdle && c.fd >= 0 &&
              now - c.lastProgress > std::chrono::duration<double>(o_.timeout)) {
            Fail(c);
          }
        }
      }
    }
  }

 private:
  bool Measuring(Clock::time_point t) const { return t >= from_ && t < until_; }

  void Open(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      ++totals.errors;
      return;
    }
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.started = c.lastProgress = Clock::now();
    int r = connect(c.fd, reinterpret_cast<const sockaddr*>(&o_.address), sizeof o_.address);
    if (r != 0 && errno != EINPROGRESS) {
      Fail(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_connect_state(c.ssl);
    if (!o_.names.empty()) {
      const std::string& name = o_.names[static_cast<std::size_t>(c.index + reconnects_) % o_.names.size()];
      SSL_set_tlsext_host_name(c.ssl, name.c_str());
    }
    if (o_.mode == Mode::kResume && c.session) SSL_set_session(c.ssl, c.session);
    c.step = Conn::Step::kConnecting;
    c.in.clear();
    c.written = 0;
    Drive(c);
  }

  void Drop(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    c.ssl = nullptr;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }

  // A failed connection is opened again at the next sweep, not at once: a refused
  // connect fails inside connect() itself.
  void Fail(Conn& c) {
    ++totals.errors;
    Drop(c);
    if (o_.mode == Mode::kIdle) ++deferredOpens_;
    if (o_.mode == Mode::kIdle || o_.mode == Mode::kFirst) return;
    ++reconnects_;
    c.reopen = true;
  }

  // Ends a connection cleanly (close_notify, then the TCP close) and opens the next.
  void Recycle(Conn& c) {
    SSL_shutdown(c.ssl);
    Drop(c);
    ++reconnects_;
    Open(c);
  }

  void Drive(Conn& c) {
    if (c.fd < 0) return;
    for (;;) {
      switch (c.step) {
        case Conn::Step::kConnecting:
        case Conn::Step::kHandshaking: {
          c.step = Conn::Step::kHandshaking;
          ERR_clear_error();
          int r = SSL_do_handshake(c.ssl);
          if (r != 1) {
            if (!Retry(c, r)) Fail(c);
            return;
          }
          c.lastProgress = Clock::now();
          if (SSL_session_reused(c.ssl)) ++totals.resumed;
          else ++totals.full;
          c.step = Conn::Step::kWriting;
          break;
        }
        case Conn::Step::kWriting: {
          const char* request = o_.mode == Mode::kBulk ? kBulkRequest : kSmallRequest;
          std::size_t size = std::strlen(request);
          if (c.written == 0 && (o_.mode == Mode::kKeepAlive)) c.started = Clock::now();
          while (c.written < size) {
            std::size_t n = 0;
            ERR_clear_error();
            int r = SSL_write_ex(c.ssl, request + c.written, size - c.written, &n);
            if (r != 1) {
              if (!Retry(c, r)) Fail(c);
              return;
            }
            c.written += n;
          }
          c.written = 0;
          c.in.clear();
          c.step = Conn::Step::kReading;
          break;
        }
        case Conn::Step::kReading: {
          char buffer[16384];
          std::size_t n = 0;
          ERR_clear_error();
          int r = SSL_read_ex(c.ssl, buffer, sizeof buffer, &n);
          if (r != 1) {
            if (!Retry(c, r)) Fail(c);
            return;
          }
          Clock::time_point now = Clock::now();
          c.lastProgress = now;
          if (o_.mode == Mode::kBulk) {
            if (Measuring(now)) totals.bytes += static_cast<long long>(n);
            break;
          }
          c.in.append(buffer, n);
          if (!ResponseComplete(c.in)) break;
          Answered(c, now);
          if (c.fd < 0 || c.step != Conn::Step::kWriting) return;
          break;
        }
        case Conn::Step::kIdle: {
          char buffer[1024];
          std::size_t n = 0;
          int r = SSL_read_ex(c.ssl, buffer, sizeof buffer, &n);
          if (r != 1 && !Retry(c, r)) {
            ++totals.errors;
            Drop(c);
            ready.fetch_sub(1);
          }
          return;
        }
      }
    }
  }

  void Answered(Conn& c, Clock::time_point now) {
    double us = std::chrono::duration<double, std::micro>(now - c.started).count();
    switch (o_.mode) {
      case Mode::kHandshake:
      case Mode::kResume:
        if (Measuring(now)) ++totals.ops;
        // The session to offer next, taken once the answer is in: a TLS 1.3 ticket comes
        // after the handshake, before the answer.
        if (o_.mode == Mode::kResume) {
          if (c.session) SSL_SESSION_free(c.session);
          c.session = SSL_get1_session(c.ssl);
        }
        Recycle(c);
        return;
      case Mode::kFirst:
        ++totals.ops;
        totals.latencyUs.push_back(us);
        SSL_shutdown(c.ssl);
        Drop(c);
        return;
      case Mode::kKeepAlive:
        if (Measuring(now)) {
          ++totals.ops;
          totals.latencyUs.push_back(us);
        }
        c.step = Conn::Step::kWriting;
        return;
      case Mode::kIdle:
        c.step = Conn::Step::kIdle;
        ready.fetch_add(1);
        if (opened_ < conns_.size()) Open(conns_[opened_++]);
        return;
      case Mode::kBulk:
        return;
    }
  }

  // Whether the failed call only waits for the socket (edge-triggered: the next event
  // drives the connection again).
  static bool Retry(Conn& c, int r) {
    int e = SSL_get_error(c.ssl, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  }

  // An HTTP/1.1 response with a Content-Length, wholly received.
  static bool ResponseComplete(const std::string& in) {
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    std::size_t at = in.find("Content-Length:");
    if (at == std::string::npos) at = in.find("content-length:");
    if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
    return in.size() >= end + 4 + length;
  }

  const Options& o_;
  SSL_CTX* ctx_;
  Clock::time_point from_, until_;
  Clock::time_point lastSweep_ = Clock::now();
  int epoll_ = -1;
  long long reconnects_ = 0;
  static constexpr std::size_t kIdleWindow = 128;
  std::size_t opened_ = 0;
  std::size_t deferredOpens_ = 0;
  std::vector<Conn> conns_;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  SSL_CTX* ctx = MakeContext(o);
  if (ctx == nullptr) {
    std::fprintf(stderr, "tolvex-load: TLS setup failed\n");
    return 1;
  }
  Clock::time_point start = Clock::now();
  auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  if (o.mode == Mode::kFirst) {
    from = start;
    until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0, first = 0; t < o.threads; ++t) {
    int count = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, ctx, first, count, from, until));
    first += count;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, &stop] { w->Run(stop); });

  if (o.mode == Mode::kIdle) {
    // Wait until every connection holds (or has failed), report, then hold until
    // standard input ends.
    for (;;) {
      int ready = 0;
      long long errors = 0;
      for (auto& w : workers) ready += w->ready.load();
      for (auto& w : workers) errors += w->totals.errors;  // read racily: a progress figure only
      if (ready + errors >= o.conns || Clock::now() - start > std::chrono::duration<double>(o.timeout * 6)) {
        std::printf("ready %d\n", ready);
        std::fflush(stdout);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    char scratch[256];
    while (read(0, scratch, sizeof scratch) > 0) {
    }
    stop = true;
  }
  for (auto& t : threads) t.join();

  Totals all;
  for (auto& w : workers) {
    all.ops += w->totals.ops;
    all.bytes += w->totals.bytes;
    all.resumed += w->totals.resumed;
    all.full += w->totals.full;
    all.errors += w->totals.errors;
    all.latencyUs.insert(all.latencyUs.end(), w->totals.latencyUs.begin(), w->totals.latencyUs.end());
  }
  double seconds = o.seconds;
  double p50 = Percentile(all.latencyUs, 0.50), p99 = Percentile(all.latencyUs, 0.99);
  const char* broken = nullptr;
  if (o.mode == Mode::kHandshake && all.resumed > 0) broken = "a handshake was resumed";
  if (o.mode == Mode::kResume && all.full > o.conns + all.errors) broken = "handshakes were not resumed";
  if (o.mode != Mode::kIdle && all.ops == 0 && all.bytes == 0) broken = "nothing completed";
  std::printf("{\"ops\": %lld, \"per_second\": %.1f, \"bytes\": %lld, \"mb_per_second\": %.1f, "
              "\"full\": %lld, \"resumed\": %lld, \"errors\": %lld, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
              "\"seconds\": %.2f, \"conns\": %d, \"threads\": %d, \"broken\": %s%s%s}\n",
              all.ops, static_cast<double>(all.ops) / seconds, all.bytes,
              static_cast<double>(all.bytes) / seconds / 1e6, all.full, all.resumed, all.errors, p50 / 1000,
              p99 / 1000, seconds, o.conns, o.threads, broken ? "\"" : "", broken ? broken : "null",
              broken ? "\"" : "");
  SSL_CTX_free(ctx);
  return broken ? 3 : 0;
}
