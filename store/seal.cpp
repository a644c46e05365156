/*
 * Encrypts a value with AES-256-GCM under the store key and opens it again. A sealed value is
 * magic, version byte, nonce, ciphertext and tag; Seal fills that layout in one buffer and Open
 * cuts it at the same offsets, so the two must change together. The entry name is bound in as
 * associated data, so a value moved to another name does not open.
 */
#include "store/detail/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "certificates/crypto.h"

namespace tolvex {
namespace {

constexpr std::string_view kMagic = "TVXS";
constexpr char kVersion = 1;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// 4 + 1 + 12 = 17 bytes, so 100 bytes of content are stored as 17 + 100 + 16 = 133.
constexpr std::size_t kHead = kMagic.size() + 1 + kNonce;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s, std::size_t at) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}

}  // namespace

bool LooksSealed(std::string_view value) { return value.starts_with(kMagic); }

Result<std::string> Seal(const StoreKey& key, std::string_view name, std::string_view plain) {
  std::string out(kMagic);
  out += kVersion;
  out.resize(kHead + plain.size() + kTag);
  // A fresh nonce for each value: GCM breaks down when a nonce repeats under the same key.
  if (RAND_bytes(Bytes(out, kMagic.size() + 1), kNonce) != 1)
    return Error("seal: no random nonce: " + OpenSslErrorText());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update with a null output takes in the name, and must come before the content.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(out, kMagic.size() + 1)) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(name), static_cast<int>(name.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out, kHead), &len, Bytes(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out, kHead + static_cast<std::size_t>(len)), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, Bytes(out, kHead + plain.size())) != 1) {
    return Error("seal: " + OpenSslErrorText());
  }
  return out;
}

Result<std::string> Open(const StoreKey& key, std::string_view name, std::string_view sealed) {
  if (!LooksSealed(sealed)) return Error("value is not sealed, but a store key is set");
  // Without this check the length computed for body would wrap around. Exactly 33 bytes is an
  // empty content.
  if (sealed.size() < kHead + kTag) return Error("sealed value is cut short");
  if (sealed[kMagic.size()] != kVersion) return Error("sealed value of an unknown version");
  std::string_view body = sealed.substr(kHead, sealed.size() - kHead - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  std::string out(body.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                         Bytes(sealed.substr(kMagic.size() + 1))) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(name), static_cast<int>(name.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out, 0), &len, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) {
    OpenSslErrorText();
    return Error("sealed value cannot be opened");
  }
  // The tag is verified here. Until then the bytes in out are unproven, so they are returned only
  // after this step.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out, static_cast<std::size_t>(len)), &len) != 1) {
    OpenSslErrorText();
    return Error("sealed value does not open with this store key under this name (another key, or changed)");
  }
  return out;
}

}  // namespace tolvex
