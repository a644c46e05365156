#include "serving/detail/metrics.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "serving/detail/net.h"

namespace tolvex {
namespace {

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string& out, const char* name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) out += "{" + std::string(labels) + "}";
  out += " " + std::to_string(value) + "\n";
}

std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "12d 3h", "5h 2m", "4m", or "due" for a time at or before now.
std::string Until(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (at <= now) return "due";
  auto minutes = duration_cast<std::chrono::minutes>(at - now).count();
  if (minutes >= 24 * 60)
    return std::to_string(minutes / (24 * 60)) + "d " + std::to_string(minutes / 60 % 24) + "h";
  if (minutes >= 60) return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
  return std::to_string(minutes) + "m";
}

const CertificateStatus* Find(const std::vector<CertificateStatus>& all, const std::string& name) {
  for (const CertificateStatus& s : all)
    if (s.name == name) return &s;
  return nullptr;
}

Error SystemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Reads the request head (up to 8 KiB) and gives its target path; empty when it is
// not a GET or HEAD request line. head is set for HEAD.
std::string ReadRequest(int fd, bool& head) {
  std::string request;
  char buffer[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view line = std::string_view(request).substr(0, request.find("\r\n"));
  head = line.starts_with("HEAD ");
  if (!line.starts_with("GET ") && !head) return "";
  line.remove_prefix(line.find(' ') + 1);
  std::string_view target = line.substr(0, line.find(' '));
  return std::string(target.substr(0, target.find('?')));
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Answer(int fd, const std::function<MetricsSnapshot()>& snapshot) {
  bool head = false;
  std::string path = ReadRequest(fd, head);
  std::string status = "200 OK", type, body;
  if (path == "/metrics") {
    type = "text/plain; version=0.0.4; charset=utf-8";
    body = PrometheusText(snapshot());
  } else if (path == "/") {
    type = "text/html; charset=utf-8";
    body = StatusPage(snapshot());
  } else {
    status = path.empty() ? "405 Method Not Allowed" : "404 Not Found";
    type = "text/plain; charset=utf-8";
    body = status + "\n";
  }
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head) reply += body;
  SendAll(fd, reply);
}

}  // namespace

std::string PrometheusText(const MetricsSnapshot& s) {
  const ConnectionTotals& c = s.connections;
  std::string out;
  Family(out, "tolvex_connections_accepted_total", "counter", "Client connections accepted.");
  Sample(out, "tolvex_connections_accepted_total", "", c.accepted);
  Family(out, "tolvex_connections_active", "gauge", "Client connections open now.");
  Sample(out, "tolvex_connections_active", "", c.active);
  Family(out, "tolvex_connections_relayed_total", "counter", "Connections relayed to an upstream.");
  Sample(out, "tolvex_connections_relayed_total", "", c.relayed);
  Family(out, "tolvex_connections_refused_total", "counter",
         "Connections closed without a relay, by reason.");
  Sample(out, "tolvex_connections_refused_total", "reason=\"no_hostname_match\"", c.noHostnameMatch);
  Sample(out, "tolvex_connections_refused_total", "reason=\"upstream_connect_failed\"", c.upstreamFailed);
  Sample(out, "tolvex_connections_refused_total", "reason=\"handshake_failed\"", c.handshakeFailed);
  Sample(out, "tolvex_connections_refused_total", "reason=\"over_client_limit\"", c.overClientLimit);
  Family(out, "tolvex_handshakes_total", "counter", "Completed TLS handshakes, full or resumed.");
  Sample(out, "tolvex_handshakes_total", "kind=\"full\"", c.fullHandshakes);
  Sample(out, "tolvex_handshakes_total", "kind=\"resumed\"", c.resumedHandshakes);
  Family(out, "tolvex_relayed_bytes_total", "counter", "Bytes relayed, by direction.");
  Sample(out, "tolvex_relayed_bytes_total", "direction=\"client_to_upstream\"", c.bytesFromClient);
  Sample(out, "tolvex_relayed_bytes_total", "direction=\"upstream_to_client\"", c.bytesFromUpstream);
  Family(out, "tolvex_upstream_connections_total", "counter", "Connections made to each upstream.");
  auto upstreamLabels = [](const UpstreamState& u) {
    return "name=\"" + LabelValue(u.name) + "\",upstream=\"" + LabelValue(u.address) + "\"";
  };
  for (const UpstreamState& u : s.upstreams)
    Sample(out, "tolvex_upstream_connections_total", upstreamLabels(u), u.connections);
  Family(out, "tolvex_upstream_connect_failures_total", "counter", "Connects to each upstream that failed or timed out.");
  for (const UpstreamState& u : s.upstreams)
    Sample(out, "tolvex_upstream_connect_failures_total", upstreamLabels(u), u.connectFailures);
  Family(out, "tolvex_upstream_up", "gauge", "1 while an upstream is up, 0 while it is down after a failed connect.");
  for (const UpstreamState& u : s.upstreams) Sample(out, "tolvex_upstream_up", upstreamLabels(u), u.up ? 1 : 0);
  Family(out, "tolvex_access_log_lines_total", "counter",
         "Access log lines written, and dropped (the writer behind, the file not writable).");
  Sample(out, "tolvex_access_log_lines_total", "outcome=\"written\"", s.accessLinesWritten);
  Sample(out, "tolvex_access_log_lines_total", "outcome=\"dropped\"", s.accessLinesDropped);
  Family(out, "tolvex_certificate_expiry_timestamp_seconds", "gauge",
         "Expiry of the certificate held for each name, as a Unix time.");
  for (const CertificateStatus& cert : s.certificates)
    if (cert.notAfter.time_since_epoch().count() > 0)
      Sample(out, "tolvex_certificate_expiry_timestamp_seconds", "name=\"" + LabelValue(cert.name) + "\"",
             static_cast<std::uint64_t>(cert.notAfter.time_since_epoch().count()));
  Family(out, "tolvex_certificate_issuance_attempts_total", "counter",
         "Issuances and renewals asked of the authority, per name.");
  for (const CertificateStatus& cert : s.certificates)
    Sample(out, "tolvex_certificate_issuance_attempts_total", "name=\"" + LabelValue(cert.name) + "\"",
           cert.attempts);
  Family(out, "tolvex_certificate_issuance_failures_total", "counter",
         "Issuances and renewals that failed, per name.");
  for (const CertificateStatus& cert : s.certificates)
    Sample(out, "tolvex_certificate_issuance_failures_total", "name=\"" + LabelValue(cert.name) + "\"",
           cert.failures);
  return out;
}

std::string StatusPage(const MetricsSnapshot& s) {
  const ConnectionTotals& c = s.connections;
  std::string rows;
  for (const std::string& name : s.names) {
    const CertificateStatus* cert = Find(s.certificates, name);
    bool held = cert && cert->notAfter.time_since_epoch().count() > 0;
    std::string renewal = "&mdash;";
    if (cert && cert->nextRenewal.time_since_epoch().count() > 0)
      renewal = Html(Until(cert->nextRenewal, s.now));
    else if (held)  // renewal starts 30 days before expiry
      renewal = "about " + Html(Until(cert->notAfter - std::chrono::hours(720), s.now));
    rows += "<tr><td>" + Html(name) + "</td><td>" + (held ? Html(cert->issuer) : "none yet") + "</td><td>" +
            (held ? Html(cert->notAfterText) : "&mdash;") + "</td><td>" + renewal +
            "</td><td class=\"err\">" + (cert ? Html(cert->lastError) : "") + "</td></tr>\n";
  }
  auto count = [](const char* what, std::uint64_t n) {
    return std::string("<tr><th>") + what + "</th><td>" + std::to_string(n) + "</td></tr>\n";
  };
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>tolvex status</title>\n"
         "<style>body{font:14px/1.4 "
         "sans-serif;margin:2em;color:#222}table{border-collapse:collapse;margin:1em 0}"
         "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left}th{background:#f2f2f2}"
         ".err{color:#a00}</style></head><body>\n<h1>tolvex</h1>\n<h2>Names</h2>\n<table "
         "id=\"names\"><tr><th>Name</th><th>Issuer</th><th>Expires</th>"
         "<th>Renewal in</th><th>Last issuance error</th></tr>\n" +
         rows + "</table>\n<h2>Connections</h2>\n<table id=\"connections\">\n" + count("Open", c.active) +
         count("Accepted", c.accepted) + count("Relayed", c.relayed) +
         count("No hostname match", c.noHostnameMatch) + count("Upstream connect failed", c.upstreamFailed) +
         count("Handshake failed", c.handshakeFailed) + count("Full handshakes", c.fullHandshakes) +
         count("Resumed handshakes", c.resumedHandshakes) +
         count("Bytes client to upstream", c.bytesFromClient) +
         count("Bytes upstream to client", c.bytesFromUpstream) + "</table>\n</body></html>\n";
}

Result<int> OpenMetricsListener(const std::string& address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return parts.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc =
      getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(), parts->port.c_str(), &hints, &found);
  if (rc != 0) return Error(gai_strerror(rc));
  Error first;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (!first) first = SystemError("socket");
      continue;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      freeaddrinfo(found);
      return fd;
    }
    if (!first) first = SystemError("bind");
    ::close(fd);
  }
  freeaddrinfo(found);
  return first ? first : Error("no address");
}

void RunMetricsServer(int listener, std::function<MetricsSnapshot()> snapshot) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) ::usleep(100'000);  // no descriptors left: try again shortly
      continue;
    }
    // A slow or silent client holds up only other scrapes, and only this long.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Answer(fd, snapshot);
    ::close(fd);
  }
}

}  // namespace tolvex
