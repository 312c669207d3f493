// The calls behind crypto.h, forwarded to the crypto module on first use.

#include "internal/base/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/base/crypto_module_table.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace tavrin::base {

namespace {

using detail::CryptoTable;

// A failed load is left to the caller: sealing and opening return it as an error, while the
// hashing calls go through module_or_die().
const Result<const CryptoTable*>& module() {
  return module_table<CryptoTable>(detail::kCryptoModuleFile, detail::kCryptoModuleEntry,
                                   detail::kCryptoModuleBuild, "crypto layer");
}

// Hashing has no failure to report; a program installed without its crypto
// module cannot go on computing wrong digests.
const CryptoTable& module_or_die() {
  const auto& m = module();
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    std::abort();
  }
  // The first * unwraps the Result, the second follows the table pointer inside it.
  return **m;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  module_or_die().sha256(data, out);
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hex_encode(std::span<const std::uint8_t>(d));
}

// Keeps the module's opaque context together with the table that made it, so the same module
// feeds, finishes and frees it. m is declared before ctx, so it is set by the time the constructor
// body calls hasher_new.
struct Sha256Hasher::State {
  const CryptoTable& m = module_or_die();
  void* ctx = nullptr;
  State() {
    ctx = m.hasher_new();
    // Only allocation can fail here, and then nothing else would work.
    if (ctx == nullptr) std::abort();
  }
  ~State() { m.hasher_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256Hasher::~Sha256Hasher() = default;
// Moving leaves the source with a null state_. It may then only be destroyed or assigned to, since
// update() and finish() dereference state_ without a check.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view data) { state_->m.hasher_update(state_->ctx, data); }

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  state_->m.hasher_finish(state_->ctx, out);
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  module_or_die().hmac_sha256(key, data, out);
  return out;
}

Result<std::string> aes_gcm_seal(std::string_view key, std::string_view plaintext,
                                 std::string_view additional_data) {
  // Checked before the module is asked for, so a wrong key size is reported even where the module
  // cannot load.
  if (key.size() != kAesKeySize) return error("invalid key size");
  const auto& m = module();
  if (!m) return error(m.error());
  // Drawn anew on each call: GCM loses its protection when a nonce repeats under one key.
  auto nonce = random_bytes(kGcmNonceSize);
  if (!nonce) return nonce;
  return (*m)->aes_gcm_seal(key, *nonce, plaintext, additional_data);
}

Result<std::string> aes_gcm_open(std::string_view key, std::string_view sealed,
                                 std::string_view additional_data) {
  if (key.size() != kAesKeySize) return error("invalid key size");
  // Sealing an empty plaintext gives 12 + 16 = 28 bytes, so 28 is accepted and 27 refused. The
  // module subtracts both sizes from the length without checking and relies on this line.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return error("ciphertext too short");
  const auto& m = module();
  if (!m) return error(m.error());
  return (*m)->aes_gcm_open(key, sealed, additional_data);
}

}  // namespace tavrin::base
