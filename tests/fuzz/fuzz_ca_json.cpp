// The JSON documents of the certificate authority, draft and RFC 8555: directory,
// authorization, challenge, order, problem and renewal information. The first byte
// picks the decoder, the rest is the reply body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/json_fields.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)DecodeDirectory(body);
      break;
    case 1:
      if (Result<CaAuthorization> authz = DecodeAuthorization(body)) (void)ChooseChallenge(authz->challenges);
      break;
    case 2:
      (void)DecodeChallenge(body);
      break;
    case 3:
      if (Result<nlohmann::json> object = ParseJsonObject(body)) (void)DecodeOrderDocument(*object);
      break;
    case 4:
      if (Result<nlohmann::json> object = ParseJsonObject(body)) {
        if (Result<CaError> problem = DecodeProblem(*object)) (void)MakeCaError(*problem).text();
      }
      break;
    case 5: {
      HttpReply reply;
      reply.status = 200;
      reply.body = std::string(body);
      (void)DecodeRenewalInfo(reply, std::chrono::system_clock::now());
      break;
    }
  }
  return 0;
}
