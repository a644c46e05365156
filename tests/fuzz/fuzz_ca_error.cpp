// A failed reply of the certificate authority as the client reads it: the error
// document (JSON, text or nothing) with its status and headers, the error text made of
// it, and the Link header targets. Input: a status byte, header lines, an empty line,
// then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/http_transport.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  HttpReply reply;
  reply.status = 400 + data[0] % 200;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) break;
    (void)ReadHeadLine(line, reply);
  }
  reply.body = std::string(rest);
  CaError error = ReadCaError(reply);
  (void)error.Text();
  (void)MakeCaError(error).text();
  for (const char* rel : {"up", "next", "index", "alternate"}) (void)LinkTargets(reply.headers, rel);
  return 0;
}
