#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tavrin::base {

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256(bytes_of(data), data.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hex_encode(std::span<const std::uint8_t>(d));
}

struct Sha256Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  void start() {
    // Only allocation can fail here, and then nothing else would work.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->start(); }
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  state_->start();
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
       out.data(), &len);
  return out;
}

Result<std::string> aes_gcm_seal(std::string_view key, std::string_view plaintext,
                                 std::string_view additional_data) {
  if (key.size() != kAesKeySize) return error("invalid key size");
  auto nonce = random_bytes(kGcmNonceSize);
  if (!nonce) return nonce;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return error("aes-gcm: out of memory");
  std::string out = *nonce;
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kGcmNonceSize;
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(*nonce)) != 1 ||
      (!additional_data.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(additional_data),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + plaintext.size()) != 1)
    return error("aes-gcm seal failed");
  return out;
}

Result<std::string> aes_gcm_open(std::string_view key, std::string_view sealed,
                                 std::string_view additional_data) {
  if (key.size() != kAesKeySize) return error("invalid key size");
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return error("ciphertext too short");
  std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  std::string_view body = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return error("aes-gcm: out of memory");
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      (!additional_data.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(additional_data),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1)
    return error("aes-gcm open failed");
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return error("message authentication failed");
  }
  return out;
}

}  // namespace tavrin::base
