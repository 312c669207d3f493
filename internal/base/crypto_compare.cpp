// Kept apart from crypto.cpp so that a program needing only this comparison
// (the session host checks its token with it) does not load libcrypto.

#include "internal/base/crypto.h"

namespace tavrin::base {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones held; the compiler
  // cannot stop early on an accumulated OR through a volatile.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tavrin::base
