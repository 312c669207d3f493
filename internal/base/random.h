#pragma once
// Random bytes from the OS CSPRNG (getrandom), never from rand().
// Thread-safe. Failure to get randomness is fatal to the caller's purpose,
// so the byte functions return errors rather than weaker bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/errors.h"

namespace tavrin::base {

// n random bytes. Errors: "read random bytes: <strerror>".
Result<std::string> random_bytes(std::size_t n);

// Fills buf with random bytes.
Result<void> fill_random(void* buf, std::size_t n);

// 2*n lower-case hexadecimal digits of n random bytes.
Result<std::string> random_hex(std::size_t n);

// A uniformly random integer in [0, bound). REQUIRES: bound > 0.
Result<std::uint64_t> random_below(std::uint64_t bound);

}  // namespace tavrin::base
