// The crypto module: hashes, HMAC and AES-256-GCM on OpenSSL's libcrypto.
// Loaded by crypto.cpp on first use; exports only tavrin_crypto_module().

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

#include "internal/base/crypto_module_table.h"

namespace tavrin::base {

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Lets unique_ptr free the cipher context on each return path, the early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The provider's AES-256-GCM, fetched once: handing EVP_aes_256_gcm() to an
// init makes OpenSSL 3 look the implementation up again on every call.
// Never freed; falls back to the legacy handle when the fetch fails.
const EVP_CIPHER* aes_256_gcm() {
  // The initializer of a function-local static runs once even when several threads arrive
  // together; later calls only read the pointer.
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c != nullptr ? c : EVP_aes_256_gcm();
  }();
  return cipher;
}

void openssl_sha256(std::string_view data, Sha256Digest& out) {
  SHA256(bytes_of(data), data.size(), out.data());
}

void* openssl_hasher_new() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A context that cannot be initialised is freed here, so the caller gets either a hasher ready
  // for data or null, with nothing to clean up.
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void openssl_hasher_update(void* state, std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data.data(), data.size());
}

void openssl_hasher_finish(void* state, Sha256Digest& out) {
  auto* ctx = static_cast<EVP_MD_CTX*>(state);
  unsigned int len = 0;
  // The final call leaves the context allocated but unable to take more data. The init that
  // follows makes it usable again, so an update may come straight after a finish.
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  // Only allocation can fail here, and then nothing else would work.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

void openssl_hasher_free(void* state) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }

void openssl_hmac_sha256(std::string_view key, std::string_view data, Sha256Digest& out) {
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
       out.data(), &len);
}

Result<std::string> openssl_aes_gcm_seal(std::string_view key, std::string_view nonce,
                                         std::string_view plaintext,
                                         std::string_view additional_data) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return error("aes-gcm: out of memory");
  // The string starts as the nonce and grows to its full size at once, so the cipher writes in
  // place. A 9-byte plaintext gives 12 + 9 + 16 = 37 bytes, with ciphertext from offset 12 and the
  // tag from offset 21.
  std::string out(nonce);
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kGcmNonceSize;
  int len = 0;
  // The order matters: key and nonce, additional data, plaintext, final, and only then can the tag
  // be read. A null output pointer marks data that is authenticated but not encrypted. GCM
  // ciphertext is as long as its plaintext and the final call adds no bytes, so the tag belongs at
  // dst + plaintext.size(). The chain stops at the first step that fails.
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      (!additional_data.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(additional_data),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + plaintext.size()) !=
          1)
    return error("aes-gcm seal failed");
  return out;
}

Result<std::string> openssl_aes_gcm_open(std::string_view key, std::string_view sealed,
                                         std::string_view additional_data) {
  // Splits by fixed sizes: of 37 bytes, 0 to 11 are the nonce, 12 to 20 the body and 21 to 36 the
  // tag. The input must hold at least 28 bytes, which aes_gcm_open in crypto.cpp checks before
  // calling, or the subtractions would wrap.
  std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  std::string_view body = sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  // Copied because the ctrl call takes a non-const pointer, which a string_view cannot give.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return error("aes-gcm: out of memory");
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The steps mirror sealing, except that the expected tag is handed over before the final call.
  // The update writes plaintext before anything has been verified, so out must not be returned
  // yet.
  if (EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      (!additional_data.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(additional_data),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, bytes_of(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1)
    return error("aes-gcm open failed");
  // This call compares the tags. On a mismatch the decrypted bytes are unauthenticated, so they
  // are wiped before the string's memory is given back.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return error("message authentication failed");
  }
  return out;
}

}  // namespace
}  // namespace tavrin::base

// C linkage keeps the symbol name unmangled, so it matches the text in kCryptoModuleEntry.
extern "C" __attribute__((visibility("default"))) const tavrin::base::ModuleHeader*
tavrin_crypto_module() {
  using namespace tavrin::base;
  // The entries are positional and must follow the member order of CryptoTable. The function
  // signatures all differ, so swapping two of them would not compile. Being static, the table
  // outlives the call that returns a pointer into it.
  static const detail::CryptoTable table = {
      {sizeof(detail::CryptoTable), detail::kCryptoModuleBuild},
      &openssl_sha256,
      &openssl_hasher_new,
      &openssl_hasher_update,
      &openssl_hasher_finish,
      &openssl_hasher_free,
      &openssl_hmac_sha256,
      &openssl_aes_gcm_seal,
      &openssl_aes_gcm_open,
  };
  return &table.header;
}
