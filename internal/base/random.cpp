/*
 * Draws random bytes from getrandom and shapes them into strings, hex digits or bounded integers,
 * with fill_random underneath them all.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/base/text.h"

namespace tavrin::base {

Result<void> fill_random(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked, so p and n advance by what arrived.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("read random bytes"));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (auto ok = fill_random(out.data(), n); !ok) return std::unexpected(ok.error());
  return out;
}

Result<std::string> random_hex(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return bytes;
  return hex_encode(*bytes);
}

Result<std::uint64_t> random_below(std::uint64_t bound) {
  // Reject the top partial range so every result is equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // With bound 10, limit ends in 610; the six values from there up are drawn again, since they
  // would favour 0 to 5.
  for (;;) {
    std::uint64_t v = 0;
    if (auto ok = fill_random(&v, sizeof v); !ok) return std::unexpected(ok.error());
    if (v < limit) return v % bound;
  }
}

}  // namespace tavrin::base
