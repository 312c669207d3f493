#include "internal/base/crypto.h"

namespace tavrin::base {
Sha256Digest sha256(std::string_view) { return {}; }
std::string sha256_hex(std::string_view) { return {}; }
Sha256Digest hmac_sha256(std::string_view, std::string_view) { return {}; }
bool constant_time_equal(std::string_view a, std::string_view b) { return a == b; }
Result<std::string> aes_gcm_seal(std::string_view, std::string_view, std::string_view) {
  return error("not implemented");
}
Result<std::string> aes_gcm_open(std::string_view, std::string_view, std::string_view) {
  return error("not implemented");
}
}  // namespace tavrin::base
