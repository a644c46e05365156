// The head of an HTTP reply, line by line as libcurl hands it over: status lines
// (interim replies included), header fields and the end of the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ca_client/detail/http_transport.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HttpReply reply;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    (void)ReadHeadLine(line, reply);
    if (reply.status < 0 || reply.status > 999999) std::abort();
  }
  for (const auto& [name, value] : reply.headers.fields()) (void)reply.headers.Get(name), (void)value;
  (void)reply.headers.Values("link");
  return 0;
}
