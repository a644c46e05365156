/*
 * Turns the program's arguments into a filled TolvexServer, or into a message and an exit status.
 * ParseCommandLine walks the arguments from left to right and passes an option's value to the
 * apply function of its kOptions row, which checks it, writes it into the record and returns a
 * text when it refuses. Rules that join options wait until the arguments have run out.
 * NewTolvexServer then checks the secret files and last reads the names file, which needs the host
 * pairs and the --ask setting from the parse. MakeUsageText reads the same table, so a new row
 * reaches both the parse and the usage text.
 */
#include "command_line.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "ca_client/ca_client.h"
#include "serving/host_table.h"

#ifndef TOLVEX_VERSION
// Used when the build defines no version of its own; VersionText prints it.
#define TOLVEX_VERSION "unknown"
#endif

namespace tolvex {

// Splits the text into leading digits and a unit that must match exactly. "30s" gives 30000 ms,
// while "5" (no unit), "1h30m" (unit "h30m") and "-1s" (no leading digit) give nullopt.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // Zero may stand without a unit; without this line "0" would fail below for its empty unit. "0s"
  // takes the ordinary way and gives zero too.
  if (text == "0") return std::chrono::milliseconds::zero();
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The bound also keeps the conversion to milliseconds from overflowing: 999999999 hours are
  // about 3.6e15 ms, well within 64 bits.
  if (digits == 0 || digits > 9) return std::nullopt;  // at most 999999999 of a unit
  long long n = 0;
  // The result needs no check: the range holds one to nine digits, which fit a long long.
  std::from_chars(text.data(), text.data() + digits, n);
  std::string_view unit = text.substr(digits);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  if (unit == "h") return std::chrono::hours(n);
  return std::nullopt;
}

namespace {

using Applied = std::optional<std::string>;
// An empty optional means success and a text means refusal, so "if (Applied bad = ...)" runs on
// failure. A lambda in kOptions that also returns a string literal has to spell out "-> Applied",
// since its return types would otherwise be deduced differently and not compile.
const Applied kAccepted;

const char kDurationForm[] = "expected a duration such as 500ms, 30s, 5m or 1h";

// Accepts bytes 0x21 to 0x7e, so spaces, control characters and non-ASCII bytes fail. An empty
// text passes; callers that need a value test for that themselves.
bool IsPrintableWithoutSpace(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The host of an http or https URL ("" when the URL has none or is not one).
struct UrlParts {
  std::string scheme, host;
  bool hasUserInfo = false;
};
std::optional<UrlParts> SplitUrl(std::string_view url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  for (char c : url.substr(0, sep)) parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'. Cutting there first keeps an '@' or ':' of
  // the path or query from being taken for part of the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  // An IPv6 address holds colons itself, so its brackets mark its end; the search for ':' in the
  // other branch would cut "[::1]" down to "[".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole URL is tested here, not only the host, so a space or control character in the path
  // refuses it as well.
  if (parts.host.empty() || !IsPrintableWithoutSpace(url)) return std::nullopt;
  return parts;
}

// Expects the host in lower case and without brackets, as SplitUrl leaves it. A "127." prefix
// alone is not enough: "127.0.0.1.example.com" is a DNS name that may lead anywhere, and its
// letters make the last test fail.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// An https URL, or an http one whose host is a loopback address.
Applied CheckAuthorityUrl(const std::string& value, bool httpAnywhere) {
  std::optional<UrlParts> url = SplitUrl(value);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return "expected an http or https URL";
  if (url->hasUserInfo) return "a URL must not carry a user name or password";
  if (url->scheme == "http" && !httpAnywhere && !IsLoopbackHost(url->host))
    return "only https URLs are accepted (http only for a loopback host)";
  return kAccepted;
}

// Checks only that a path was given, not that it leads to a file. CheckSecretFiles and
// ReadNamesFile look at some of these files once parsing is over.
Applied SetPath(std::string& field, const std::string& value) {
  if (value.empty()) return "expected a file path";
  field = value;
  return kAccepted;
}

// The field is written only after the checks pass, so a refused value leaves it as it was.
// zeroAllowed is true for --drain-timeout alone, where "0" is accepted.
Applied SetDuration(std::chrono::milliseconds& field, const std::string& value, bool zeroAllowed) {
  std::optional<std::chrono::milliseconds> d = ParseDuration(value);
  if (!d) return kDurationForm;
  if (!zeroAllowed && d->count() == 0) return "the duration must be more than 0";
  field = *d;
  return kAccepted;
}

// The most event loops --threads takes.
constexpr std::size_t kMaxThreads = 1024;

// A whole number from 1 to 1 000 000 000.
Applied SetCount(std::size_t& field, const std::string& value) {
  std::size_t n = 0;
  // For an unsigned type from_chars takes no sign and no leading space, and it reports overflow
  // through ec. The comparison with the end of the text refuses trailing characters, so "10k"
  // fails although its digits parse.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 1'000'000'000)
    return "expected a whole number from 1 to 1000000000";
  field = n;
  return kAccepted;
}

Applied SetTlsVersion(std::uint16_t& field, std::string_view text) {
  // The numbers are the protocol versions as TLS sends them. They rise with the version, which
  // CheckCombination relies on when it compares tlsMin with tlsMax.
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 4> kVersions{{
      {"1.0", 0x0301}, {"1.1", 0x0302}, {"1.2", 0x0303}, {"1.3", 0x0304}}};
  for (const auto& [name, wire] : kVersions) {
    if (text == name) {
      field = wire;
      return kAccepted;
    }
  }
  return "expected 1.0, 1.1, 1.2 or 1.3";
}

// A number from 1 to 100000000.
// HOST:PORT with a port of 1 to 65535; an empty host means loopback.
Applied SetMetricsAddress(TolvexServer& s, const std::string& value) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own:
  // "[::1]:9090" splits into "[::1]" and "9090".
  auto colon = value.rfind(':');
  if (colon == std::string::npos) return "expected [HOST]:PORT";
  std::string_view port = std::string_view(value).substr(colon + 1);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
    return "expected [HOST]:PORT with a port from 1 to 65535";
  std::string host = value.substr(0, colon);
  // The brackets come off only for the tests that follow. The stored address takes the host from
  // value again, brackets included, so that its port stays distinguishable.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!IsPrintableWithoutSpace(host)) return "expected [HOST]:PORT";
  s.metricsAddr = (host.empty() ? std::string("127.0.0.1") : value.substr(0, colon)) + ":" + std::string(port);
  return kAccepted;
}

// The order here is the order of the usage text. The apply functions are plain function pointers,
// so their lambdas cannot capture anything. --help and --version have none, because
// ParseCommandLine answers them before it searches the table.
const OptionSpec kOptions[] = {
    {"--bind", "[HOST]:PORT",
     "Change bind address (default: \":443\")\nSpecify multiple times to add additional bind addresses.",
     [](TolvexServer& s, const std::string& v) {
       // The first --bind removes the default address and later ones add to the list. Without the
       // flag, a second --bind would erase the first, or the default would stay beside the chosen
       // addresses.
       if (!s.anyCustomBindAddresses) {
         s.bindAddrs.clear();
         s.anyCustomBindAddresses = true;
       }
       s.bindAddrs.push_back(v);
       return kAccepted;
     }},
    {"--cache-dir", "PATH",
     "Directory for certificate cache (default: .)\nThe directory will be created if it doesn't exist.",
     [](TolvexServer& s, const std::string& v) {
       s.cacheDir = v;
       // Records that the option was used, whatever its value: CheckCombination could not tell
       // "--cache-dir ." from the default by the path alone.
       s.cacheDirGiven = true;
       return kAccepted;
     }},
    {"--acme-directory", "URL",
     "ACME directory of the certificate authority\n(default: the build's, Let's Encrypt production)",
     [](TolvexServer& s, const std::string& v) {
       if (Applied bad = CheckAuthorityUrl(v, false)) return bad;
       s.acmeDirectory = v;
       return kAccepted;
     }},
    {"--acme-email", "ADDR", "Contact address of the ACME account",
     [](TolvexServer& s, const std::string& v) -> Applied {
       std::string address = v.starts_with("mailto:") ? v.substr(7) : v;
       auto at = address.find('@');
       if (at == std::string::npos || at == 0 || at + 1 == address.size() || !IsPrintableWithoutSpace(address) ||
           address.find_first_of(",<>\"") != std::string::npos)
         return "expected an e-mail address such as admin@example.com";
       s.acmeEmail = address;
       return kAccepted;
     }},
    {"--acme-eab", "FILE",
     "External account binding: a file of two lines,\nthe key identifier and the base64url HMAC key",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.acmeEabFile, v); }},
    {"--acme-profile", "NAME", "Certificate profile to ask the authority for",
     [](TolvexServer& s, const std::string& v) -> Applied {
       if (v.empty() || !IsPrintableWithoutSpace(v)) return "expected a profile name";
       s.acmeProfile = v;
       return kAccepted;
     }},
    {"--half-close-timeout", "DURATION",
     "Close a connection this long after one direction\nhas ended with no bytes moving (default: 60s)",
     [](TolvexServer& s, const std::string& v) { return SetDuration(s.halfCloseTimeout, v, false); }},
    {"--idle-timeout", "DURATION", "Close a connection with no bytes either way\nfor this long (default: off)",
     [](TolvexServer& s, const std::string& v) {
       // Parsed into a local first, so idleTimeout is assigned only once the value has been
       // accepted.
       std::chrono::milliseconds d{};
       Applied bad = SetDuration(d, v, false);
       if (!bad) s.idleTimeout = d;
       return bad;
     }},
    {"--drain-timeout", "DURATION",
     "On SIGTERM, let connections finish for this long\nbefore closing them (default: 30s)",
     [](TolvexServer& s, const std::string& v) { return SetDuration(s.drainTimeout, v, true); }},
    {"--proxy-protocol", "v1|v2", "Send a PROXY protocol header to the upstream",
     [](TolvexServer& s, const std::string& v) -> Applied {
       if (v == "v1") s.proxyProtocol = 1;
       else if (v == "v2") s.proxyProtocol = 2;
       else return "expected v1 or v2";
       return kAccepted;
     }},
    {"--upstream-down-time", "DURATION",
     "How long an upstream of a list stays down after a\nfailed connect before it is tried again (default: 10s)",
     [](TolvexServer& s, const std::string& v) { return SetDuration(s.upstreamDownTime, v, false); }},
    {"--max-connections", "N",
     "Connections open at once; more wait in the kernel's\nbacklog (default: what the descriptor limit allows)",
     [](TolvexServer& s, const std::string& v) { return SetCount(s.maxConnections, v); }},
    {"--max-connections-per-client", "N",
     "Connections open at once from one client address;\nmore are closed at accept (default: no limit)",
     [](TolvexServer& s, const std::string& v) { return SetCount(s.maxConnectionsPerClient, v); }},
    {"--threads", "N",
     "Event loops, each on a thread of its own pinned to one\nof the process's CPUs (default: one per CPU it may use)",
     [](TolvexServer& s, const std::string& v) -> Applied {
       std::size_t n = 0;
       // SetCount returns a text on failure, so a true result means a bad number. Its own message
       // names a far higher limit and is replaced by one with the limit of this option.
       if (SetCount(n, v) || n > kMaxThreads) return "expected a whole number from 1 to 1024";
       s.threads = static_cast<unsigned>(n);
       return kAccepted;
     }},
    {"--max-waiting-per-name", "N",
     "Handshakes that may wait for one name's certificate;\nmore fail at once (default: 1000)",
     [](TolvexServer& s, const std::string& v) { return SetCount(s.maxWaitingPerName, v); }},
    {"--tls-min", "VERSION", "Lowest TLS version: 1.0, 1.1, 1.2 or 1.3 (default: 1.0)",
     [](TolvexServer& s, const std::string& v) { return SetTlsVersion(s.tlsMin, v); }},
    {"--tls-max", "VERSION", "Highest TLS version: 1.0, 1.1, 1.2 or 1.3 (default: 1.2)",
     [](TolvexServer& s, const std::string& v) { return SetTlsVersion(s.tlsMax, v); }},
    {"--metrics", "[HOST]:PORT", "Serve metrics and a status page over HTTP\n(an empty HOST means loopback)",
     SetMetricsAddress},
    {"--etcd", "URL[,URL...]", "Keep certificates in etcd, at these members'\nclient URLs, instead of --cache-dir",
     [](TolvexServer& s, const std::string& v) -> Applied {
       std::vector<std::string> urls;
       std::string_view rest = v;
       while (true) {
         auto comma = rest.find(',');
         std::string url(rest.substr(0, comma));
         if (Applied bad = CheckAuthorityUrl(url, true)) return bad;
         urls.push_back(std::move(url));
         if (comma == std::string_view::npos) break;
         rest.remove_prefix(comma + 1);
       }
       // Stored only when every member has passed. A second --etcd replaces the list of the first,
       // unlike --bind, which adds.
       s.etcdEndpoints = std::move(urls);
       return kAccepted;
     }},
    {"--etcd-prefix", "PREFIX", "Key prefix of the entries in etcd (default: tolvex/)",
     [](TolvexServer& s, const std::string& v) -> Applied {
       if (v.empty() || v.find('\0') != std::string::npos) return "expected a non-empty key prefix";
       s.etcdPrefix = v;
       return kAccepted;
     }},
    {"--etcd-ca", "FILE", "CA certificates that etcd's certificate is checked with",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.etcdCaFile, v); }},
    {"--etcd-cert", "FILE", "Client certificate for etcd",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.etcdCertFile, v); }},
    {"--etcd-key", "FILE", "Private key of the client certificate for etcd",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.etcdKeyFile, v); }},
    {"--etcd-auth", "FILE", "etcd user and password: a file of two lines",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.etcdAuthFile, v); }},
    {"--store-key", "FILE", "A 32-byte key that seals the entries kept in etcd",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.storeKeyFile, v); }},
    {"--names-file", "FILE",
     "Also serve the DNSNAME=UPSTREAM lines of FILE; read\nagain on SIGHUP and whenever it changes",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.namesFile, v); }},
    {"--ask", "URL",
     "Before a name that only a pattern of the names file\nmatches gets a certificate, GET URL?domain=NAME:\n2xx allows it (https, or http on loopback)",
     [](TolvexServer& s, const std::string& v) {
       if (Applied bad = CheckAuthorityUrl(v, false)) return bad;
       s.askUrl = v;
       return kAccepted;
     }},
    {"--max-held-certificates", "N",
     "Hold at most N certificates in memory (default: 20000);\nothers are read from the cache when next asked for",
     [](TolvexServer& s, const std::string& v) { return SetCount(s.maxHeldCertificates, v); }},
    {"--max-orders", "N",
     "Run at most N orders (issuances, renewals) with the\nauthority at once (default: 8); the others wait",
     [](TolvexServer& s, const std::string& v) { return SetCount(s.maxOrders, v); }},
    {"--metrics-names", "N",
     "Certificate metrics per name up to N names (default:\n1000); totals and a histogram above",
     [](TolvexServer& s, const std::string& v) { return SetCount(s.metricsPerNameLimit, v); }},
    {"--access-log", "PATH|-", "Write one JSON line per connection when it ends\nto PATH (- for standard output; default: off)",
     [](TolvexServer& s, const std::string& v) { return SetPath(s.accessLog, v); }},
    {"--log-format", "text|json", "Format of the log lines on standard error:\ntext (local time, the default) or JSON (UTC)",
     [](TolvexServer& s, const std::string& v) -> Applied {
       if (v == "text") s.logJson = false;
       else if (v == "json") s.logJson = true;
       else return "expected text or json";
       return kAccepted;
     }},
    {"--help", "", "Display this message", nullptr},
    {"--version", "", "Display the versions of tolvex and its libraries", nullptr},
};

// The column where descriptions begin, as the original options were laid out: an option
// and its value fill 23 characters; a longer one puts its description on the next line.
constexpr std::size_t kDescriptionColumn = 23;

std::string MakeUsageText() {
  std::string text = "\nUsage:\n  tolvex [OPTIONS]...\n\nOptions:\n";
  auto addEntry = [&text](std::string head, std::string_view help) {
    head = "  " + head;
    // With its indent a head may take 21 characters: "DNSNAME=UP1,UP2,..." has 19 and just fits,
    // while "--half-close-timeout DURATION" has 29 and gets a line of its own.
    if (head.size() + 2 > kDescriptionColumn) {  // at least two spaces before a description
      text += head + "\n";
      head.clear();
    }
    // Pads a short head up to the description; a head cleared above becomes blanks alone.
    head.resize(kDescriptionColumn, ' ');
    bool first = true;
    while (true) {
      auto nl = help.find('\n');
      text += (first ? head : std::string(kDescriptionColumn + 1, ' ')) + std::string(help.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      help.remove_prefix(nl + 1);
      first = false;
    }
  };
  for (const OptionSpec& o : kOptions) {
    // The two forms of a host pair are not options and have no row, so they are printed just
    // before --help. If that row went, they would vanish from the usage text too.
    if (o.name == "--help") {
      addEntry("DNSNAME=UPSTREAM", "Listen on DNSNAME, forward connections to tcp:UPSTREAM");
      addEntry("DNSNAME=UP1,UP2,...", "Several upstreams: connections go round robin to those up");
    }
    addEntry(o.valueName.empty() ? std::string(o.name) : std::string(o.name) + " " + std::string(o.valueName), o.help);
  }
  return text;
}

// Writes all of text to fd; a failing write is ignored, as nothing could report it.
void WriteAllIgnoringErrors(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    // A write may take only part of the text, to a pipe for example; the loop goes on with the
    // rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

RejectedArgument Unknown(const std::string& arg) {
  return RejectedArgument{arg, "Unknown argument '" + arg + "' (try --help)"};
}

// Rules that join options, checked once every argument has been taken.
std::optional<std::string> CheckCombination(const TolvexServer& s) {
  if (s.cacheDirGiven && !s.etcdEndpoints.empty()) return "Options --cache-dir and --etcd cannot be used together";
  // The defaults take part: by the help text --tls-max is 1.2, so "--tls-min 1.3" alone is refused
  // until --tls-max is raised as well.
  if (s.tlsMin > s.tlsMax) return "Option --tls-min names a version above --tls-max";
  // The prefix counts as given when it differs from its default, so this literal must stay equal
  // to the default in the record. "--etcd-prefix tolvex/" without --etcd goes unnoticed.
  bool etcdOnly = !s.etcdCaFile.empty() || !s.etcdCertFile.empty() || !s.etcdKeyFile.empty() ||
                  !s.etcdAuthFile.empty() || !s.storeKeyFile.empty() || s.etcdPrefix != "tolvex/";
  if (etcdOnly && s.etcdEndpoints.empty()) return "Options --etcd-* and --store-key need --etcd";
  // True when exactly one of the two is set; both or neither pass.
  if (s.etcdCertFile.empty() != s.etcdKeyFile.empty()) return "Options --etcd-cert and --etcd-key go together";
  return std::nullopt;
}

}  // namespace

// The span points into a static table, so it stays valid for callers to keep.
std::span<const OptionSpec> CommandLineOptions() { return kOptions; }

const std::string& UsageText() {
  // Built on the first call and kept, so the returned reference stays valid while the program
  // runs.
  static const std::string text = MakeUsageText();
  return text;
}

std::string VersionText() {
  // Both library calls report the version loaded at run time, which may differ from the headers
  // used for the build.
  return std::string("tolvex ") + TOLVEX_VERSION + "\n" + OpenSSL_version(OPENSSL_VERSION) + "\n" +
         curl_version() + "\n";
}

// The first argument that settles the matter wins: "--help" after a bad argument is not reached.
// Nothing is printed and the process is not ended here, so the outcome can be examined by the
// caller.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TolvexServer server;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") return UsageRequested{};
    if (arg == "--version") return VersionRequested{};
    const OptionSpec* option = nullptr;
    for (const OptionSpec& o : kOptions)
      if (o.apply && arg == o.name) option = &o;
    // An option takes the next argument whatever it looks like, so "--threads --help" reports
    // "--help" as an invalid value. An option in last place has no value and falls through to the
    // host pair parse below.
    if (option && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (std::optional<std::string> bad = option->apply(server, value))
        return RejectedArgument{value, "Invalid value '" + value + "' for " + arg + ": " + *bad};
      continue;
    }
    if (std::optional<NamePair> pair = ParseNamePair(arg)) {
      Result<std::shared_ptr<UpstreamGroup>> upstreams = ParseUpstreams(pair->upstream);
      if (!upstreams) return RejectedArgument{arg, "Invalid upstreams for " + arg.substr(0, arg.find('=')) + ": " + upstreams.error().text()};
      // A name given twice on the command line keeps its last upstreams, whereas ParseNamesFile
      // refuses a repeated name.
      server.pairs.insert_or_assign(std::move(pair->name), std::move(*upstreams));
      continue;
    }
    return Unknown(arg);
  }
  // Checked after the loop so that the order of the options does not matter: --etcd-ca may come
  // before --etcd. No single argument is at fault, hence the empty argument field.
  if (std::optional<std::string> bad = CheckCombination(server)) return RejectedArgument{"", *bad};
  return server;
}

std::optional<std::string> CheckSecretFiles(const TolvexServer& server) {
  const std::pair<const char*, const std::string*> files[] = {
      {"--acme-eab", &server.acmeEabFile},
      {"--etcd-auth", &server.etcdAuthFile},
      {"--store-key", &server.storeKeyFile},
  };
  for (const auto& [option, path] : files) {
    // An empty path means the option was not given.
    if (path->empty()) continue;
    struct stat st {};
    // stat follows symbolic links, so the type and mode tested below are those of the file the
    // link leads to.
    if (::stat(path->c_str(), &st) != 0)
      return std::string("Cannot read the file of ") + option + " '" + *path + "': " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return std::string("The file of ") + option + " '" + *path + "' is not a regular file";
    // Any permission bit of group or others refuses the file, execute included: 0600 passes, and
    // 0640 leaves 0040 and fails.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
      return std::string("The file of ") + option + " '" + *path +
             "' is open to group or others: allow its owner alone (chmod 600)";
  }
  if (!server.acmeEabFile.empty()) {
    // The content is read here only to find a fault in it before serving starts; the parsed
    // binding is dropped.
    if (Result<ExternalAccountBinding> eab = ReadExternalAccountBinding(server.acmeEabFile); !eab)
      return "--acme-eab: " + eab.error().text();
  }
  return std::nullopt;
}

namespace {

// The names file as read at start; a file that cannot be used ends the process. A name
// that the command line gives too is a command line to mend; any other fault is the file's.
NamesFileContent NamesAtStart(const std::string& path, const HostTable& commandLine, bool patternsAllowed) {
  Result<NamesFileContent> names = ReadNamesFile(path, commandLine, patternsAllowed);
  if (names) return std::move(*names);
  const Error& bad = names.error();
  // ParseNamesFile attaches NameOnCommandLine only to a name that is also in commandLine. That
  // case is reported like a rejected option value, the others through Fatal.
  if (!bad.detail<NameOnCommandLine>()) Fatal("names file " + path + " not applied: " + bad.text());
  WriteAllIgnoringErrors(STDERR_FILENO, "Invalid value '" + path + "' for --names-file: " + bad.text() + "\n");
  std::_Exit(1);
}

}  // namespace

TolvexServer NewTolvexServer(const std::vector<std::string>& args) {
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (std::holds_alternative<UsageRequested>(parsed)) {
    WriteAllIgnoringErrors(STDOUT_FILENO, UsageText() + "\n");
    // _Exit runs no destructors or exit handlers and flushes no stdio buffers. Nothing is lost by
    // that, as the text went straight to the descriptor with write.
    std::_Exit(0);
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    WriteAllIgnoringErrors(STDOUT_FILENO, VersionText());
    std::_Exit(0);
  }
  if (auto* rejected = std::get_if<RejectedArgument>(&parsed)) {
    WriteAllIgnoringErrors(STDERR_FILENO, rejected->message + "\n");
    std::_Exit(1);
  }
  // The other three alternatives have ended the process above, so the variant holds the record
  // here and std::get cannot throw.
  TolvexServer server = std::get<TolvexServer>(std::move(parsed));
  if (std::optional<std::string> bad = CheckSecretFiles(server)) {
    WriteAllIgnoringErrors(STDERR_FILENO, *bad + "\n");
    std::_Exit(1);
  }
  // Patterns such as "*.example.com" are accepted in the file only when --ask was given. The
  // command line's pairs go along so that a name present in both places is refused.
  if (!server.namesFile.empty()) server.namesAtStart = NamesAtStart(server.namesFile, server.pairs, !server.askUrl.empty());
  return server;
}

}  // namespace tolvex
