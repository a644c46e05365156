// The one server record of the process, built from the command line.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "certificates/deadline.h"
#include "certificates/result.h"
#include "serving/host_table.h"

namespace tolvex {

class TolvexServer {
 public:
  HostTable pairs;                              // lower-cased DNS name -> upstream address
  std::vector<std::string> bindAddrs{":443"};   // listen addresses, in command-line order
  bool anyCustomBindAddresses = false;          // whether a --bind has been taken yet
  std::string cacheDir = ".";                   // certificate cache directory
  Error errInvalidHost{"Invalid host"};         // what HostPolicy refuses with, always this value

  // Builds the certificate manager and the TLS settings, starts a listener per
  // address and blocks for good.
  [[noreturn]] void Start() const;

  // Success exactly when host is a key of pairs; errInvalidHost otherwise.
  Error HostPolicy(const Deadline& deadline, const std::string& host) const;
};

// What the command line asks for, before anything is written or ended.
struct UsageRequested {};
struct RejectedArgument {
  std::string argument;
};
using ParsedCommandLine = std::variant<TolvexServer, UsageRequested, RejectedArgument>;

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text (without the extra line feed that follows it on output).
extern const std::string_view kUsageText;

// The record for args; for --help or a rejected argument it writes its text and ends
// the process (status 0 or 1).
TolvexServer NewTolvexServer(const std::vector<std::string>& args);

}  // namespace tolvex
