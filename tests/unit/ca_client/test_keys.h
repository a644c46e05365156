// Keys for the certificate authority client tests: fixed vectors and fresh keys.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

#include "ca_client/detail/jws.h"
#include "certificates/crypto.h"

namespace tolvex::testing {

inline BIGNUM* BnFromB64Url(const std::string& text) {
  std::string bytes = *Base64UrlDecode(text);
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                   nullptr);
}

// A key from OSSL parameters built by fill.
template <class Fill>
PKey KeyFromParams(const char* type, int selection, Fill fill) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  fill(bld);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, selection, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return AdoptPKey(key);
}

// The public RSA key of modulus n and exponent e (base64url).
inline PKey RsaPublicKey(const std::string& n, const std::string& e) {
  BIGNUM* bn = BnFromB64Url(n);
  BIGNUM* be = BnFromB64Url(e);
  PKey key = KeyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, [&](OSSL_PARAM_BLD* bld) {
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  });
  BN_free(bn);
  BN_free(be);
  return key;
}

// The P-256 key pair of the private scalar d (base64url).
inline PKey P256FromScalar(const std::string& d) {
  BIGNUM* priv = BnFromB64Url(d);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* pub = EC_POINT_new(group);
  EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr);
  unsigned char point[65];
  std::size_t len =
      EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr);
  PKey key = KeyFromParams("EC", EVP_PKEY_KEYPAIR, [&](OSSL_PARAM_BLD* bld) {
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, len);
  });
  EC_POINT_free(pub);
  EC_GROUP_free(group);
  BN_free(priv);
  return key;
}

inline PKey EcKey(const char* curve) { return AdoptPKey(EVP_EC_gen(curve)); }
inline PKey RsaKey(unsigned bits = 2048) { return AdoptPKey(EVP_RSA_gen(bits)); }

// A fixed P-256 key; its JWK coordinates and thumbprint were computed independently.
inline constexpr const char* kP256D = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X9fCQBapGqY";
inline constexpr const char* kP256X = "0t_EdilpBTqhsgbjuAezvL8uILMG3SEssZjQU_yNgYk";
inline constexpr const char* kP256Y = "7k93uTf-A7WVdYa7Wffn4H90CUfeRP_CYGACaMuFGaY";
inline constexpr const char* kP256Thumbprint = "KS-y4hypdRPDSviGG1T8Xbllnw7Hfw9rVRBC_HyUkgc";

}  // namespace tolvex::testing
