// The one server record of the process, built from the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/result.h"
#include "names_file.h"
#include "serving/host_table.h"

namespace tolvex {

class TolvexServer {
 public:
  HostTable pairs;                              // lower-cased DNS name -> its upstreams
  std::vector<std::string> bindAddrs{":443"};   // listen addresses, in command-line order
  bool anyCustomBindAddresses = false;          // whether a --bind has been taken yet
  std::string cacheDir = ".";                   // certificate cache directory
  Error errInvalidHost{"Invalid host"};         // what HostPolicy refuses with, always this value

  // The options beyond listen addresses and cache directory; each default keeps the
  // behaviour of a command line without it.
  bool cacheDirGiven = false;                   // whether a --cache-dir has been taken

  // The certificate authority.
  std::string acmeDirectory;                    // empty: the build's default directory URL
  std::string acmeEmail;                        // account contact address, empty for none
  std::string acmeEabFile;                      // external account binding file, empty for none
  std::string acmeProfile;                      // certificate profile to ask for, empty for none

  // Connections.
  std::chrono::milliseconds halfCloseTimeout{std::chrono::seconds(60)};  // one direction ended
  std::optional<std::chrono::milliseconds> idleTimeout;                  // no bytes either way
  std::chrono::milliseconds drainTimeout{std::chrono::seconds(30)};      // after SIGTERM
  int proxyProtocol = 0;                        // PROXY protocol header version, 0 for none
  std::chrono::milliseconds upstreamDownTime{std::chrono::seconds(10)};  // of a list's upstream after a failure
  std::size_t maxConnections = 0;               // open at once, 0: what the descriptor limit allows
  std::size_t maxConnectionsPerClient = 0;      // open at once from one address, 0: no limit
  unsigned threads = 0;                          // event loops, 0: one per CPU the process may use
  std::size_t maxWaitingPerName = 1000;         // handshakes waiting for one name's certificate
  std::uint16_t tlsMin = 0x0301;                // lowest TLS version (wire value), TLS 1.0
  std::uint16_t tlsMax = 0x0303;                // highest TLS version (wire value), TLS 1.2

  // Operations.
  std::string metricsAddr;                      // HOST:PORT of the metrics listener, empty for none
  std::string accessLog;                        // access log file, "-" for standard output, empty for none
  bool logJson = false;                         // log lines as JSON (UTC) instead of text

  // Names beyond the command line's.
  std::string namesFile;                        // --names-file, empty for none
  NamesFileContent namesAtStart;                // its names as NewTolvexServer read them
  std::size_t maxHeldCertificates = 20000;      // certificates held in memory at most
  std::size_t maxOrders = 8;                    // orders with the authority at once
  std::size_t metricsPerNameLimit = 1000;       // names with series of their own, at most
  std::string askUrl;                           // --ask: asked before a pattern's name gets a certificate

  // A certificate store shared by several machines through etcd.
  std::vector<std::string> etcdEndpoints;       // members' client URLs, empty for none
  std::string etcdPrefix = "tolvex/";           // key prefix of every entry
  std::string etcdCaFile, etcdCertFile, etcdKeyFile;  // TLS to etcd, empty for defaults / none
  std::string etcdAuthFile;                     // user and password, empty for none
  std::string storeKeyFile;                     // 32-byte key sealing entries at rest, empty for none

  // Builds the certificate manager and the TLS settings, starts a listener per
  // address and blocks for good.
  [[noreturn]] void Start() const;

  // Success exactly when host is a key of pairs; errInvalidHost otherwise.
  Error HostPolicy(const Deadline& deadline, const std::string& host) const;
};

// The command line that makes the record: command_line.h.

}  // namespace tolvex
