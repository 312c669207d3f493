#pragma once
// What the crypto module (tavrin-crypto.so, built from crypto_module/)
// hands crypto.cpp. OpenSSL's libcrypto alone costs a program more at start
// than all the rest of it, and only some subcommands hash or seal; so it is
// loaded on first use. Both sides are compiled from this header in one
// build.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/module.h"

namespace tavrin::base::detail {

inline constexpr const char* kCryptoModuleFile = "tavrin-crypto.so";
inline constexpr const char* kCryptoModuleEntry = "tavrin_crypto_module";

#ifndef TAVRIN_MODULE_BUILD
#error "TAVRIN_MODULE_BUILD names the build modules and programs come from"
#endif
inline constexpr const char* kCryptoModuleBuild = TAVRIN_MODULE_BUILD;

struct CryptoTable {
  ModuleHeader header;
  void (*sha256)(std::string_view data, Sha256Digest& out);
  // A streaming SHA-256 state: made, fed, finished (which starts it afresh)
  // and freed; null from hasher_new only when memory ran out.
  void* (*hasher_new)();
  void (*hasher_update)(void* state, std::string_view data);
  void (*hasher_finish)(void* state, Sha256Digest& out);
  void (*hasher_free)(void* state);
  void (*hmac_sha256)(std::string_view key, std::string_view data, Sha256Digest& out);
  // nonce is kGcmNonceSize fresh random bytes; key is kAesKeySize bytes.
  Result<std::string> (*aes_gcm_seal)(std::string_view key, std::string_view nonce,
                                      std::string_view plaintext, std::string_view additional_data);
  Result<std::string> (*aes_gcm_open)(std::string_view key, std::string_view sealed,
                                      std::string_view additional_data);
};

}  // namespace tavrin::base::detail
