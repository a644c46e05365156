// The command line: one table of options drives the parse, the usage text and the
// manual page; NewTolvexServer turns the arguments into the one server record.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvex_server.h"

namespace tolvex {

// One option of the command line. An option is recognised only as a whole argument
// spelled exactly so; an option with a value takes the next argument unchanged.
struct OptionSpec {
  std::string_view name;       // "--drain-timeout"
  std::string_view valueName;  // "DURATION", or empty for an option without a value
  std::string_view help;       // description; "\n" starts a continuation line
  // Applies the value to the record; an error text when the value is not acceptable.
  std::optional<std::string> (*apply)(TolvexServer& server, const std::string& value);
};

// Every option, in the order of the usage text.
std::span<const OptionSpec> CommandLineOptions();

// What the command line asks for, before anything is written or ended.
struct UsageRequested {};
struct VersionRequested {};
struct RejectedArgument {
  std::string argument;  // the argument at fault, as given
  std::string message;   // the whole line for standard error, without its line feed
};
using ParsedCommandLine = std::variant<TolvexServer, UsageRequested, VersionRequested, RejectedArgument>;

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text (without the extra line feed that follows it on output).
const std::string& UsageText();

// "tolvex VERSION" and the versions of the TLS and HTTPS libraries in use, one per line.
std::string VersionText();

// Files the options name that hold secrets must exist, be regular files and be neither
// readable nor writable by group or others. The text says which file is at fault.
std::optional<std::string> CheckSecretFiles(const TolvexServer& server);

// The record for args; for --help, --version or a rejected argument it writes its text
// and ends the process (status 0, 0 or 1).
TolvexServer NewTolvexServer(const std::vector<std::string>& args);

// A duration written as a whole number and a unit: "250ms", "30s", "5m", "1h" ("0" alone
// is zero). nullopt when the text is not one.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace tolvex
