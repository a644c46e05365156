// The certificate reply and its chain as the authority hands them over: every GET of
// the client is answered from the input (a status, header lines such as Link and
// Retry-After, a body), so leaf, "up" links, issuer fetches and their limits are all
// driven by it.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/http_transport.h"
#include "certificates/crypto.h"

using namespace tolvex;

namespace {

class InputTransport final : public HttpTransport {
 public:
  explicit InputTransport(FuzzedDataProvider& input) : input_(input) {}

  Result<HttpReply> Send(const Deadline&, const HttpRequest& request) override {
    if (++requests_ > 64 || input_.remaining_bytes() == 0) return Error("no more replies");
    HttpReply reply;
    static constexpr int kStatuses[] = {200, 200, 200, 202, 404, 500, 503};
    reply.status = kStatuses[input_.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)];
    reply.statusText = std::to_string(reply.status);
    for (int n = input_.ConsumeIntegralInRange(0, 6); n > 0; --n) {
      static constexpr const char* kNames[] = {"Link", "Retry-After", "Content-Type", "Location"};
      const char* name = kNames[input_.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
      reply.headers.Add(name, input_.ConsumeRandomLengthString(200));
    }
    reply.body = input_.ConsumeRandomLengthString(request.maxBodyBytes < 1 << 16 ? request.maxBodyBytes : 1 << 16);
    return reply;
  }

 private:
  FuzzedDataProvider& input_;
  int requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PKey key = *GenerateP256Key();
  FuzzedDataProvider input(data, size);
  InputTransport transport(input);
  int sleeps = 0;
  CaClient client(key, CaClientSettings{
                           .directoryUrl = "https://ca.test/directory",
                           .transport = &transport,
                           .sleep = [&sleeps](const Deadline&, std::chrono::milliseconds) -> Error {
                             return ++sleeps > 8 ? Error("enough waiting") : Error();
                           },
                       });
  (void)client.PollCertificate(Deadline::In(std::chrono::seconds(10)), "https://ca.test/cert/1");
  return 0;
}
