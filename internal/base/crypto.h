#pragma once
// Hashes, message authentication and authenticated encryption over
// OpenSSL. Callers see bytes in std::string / spans and our errors; key
// material is never logged or put in an error text. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tavrin::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal, 64 digits.
std::string sha256_hex(std::string_view data);

// SHA-256 over data given in pieces, for inputs too large to hold at once.
// Move-only; one thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given since construction or the last
  // finish(), which starts the hasher afresh.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Equality in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM with a fresh 12-byte nonce from the OS random source. The
// result is nonce || ciphertext || tag (no prefix or separator).
// Errors: "invalid key size" when key is not 32 bytes; an OpenSSL failure.
Result<std::string> aes_gcm_seal(std::string_view key, std::string_view plaintext,
                                 std::string_view additional_data = {});

// Opens nonce || ciphertext || tag made by aes_gcm_seal under the same key
// and additional data. Errors: "invalid key size"; "ciphertext too short"
// (fewer than 28 bytes); "message authentication failed" for a wrong key,
// additional data or any changed byte.
Result<std::string> aes_gcm_open(std::string_view key, std::string_view sealed,
                                 std::string_view additional_data = {});

}  // namespace tavrin::base
