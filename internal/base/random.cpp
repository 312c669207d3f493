#include "internal/base/random.h"

namespace tavrin::base {
Result<std::string> random_bytes(std::size_t) { return error("not implemented"); }
Result<void> fill_random(void*, std::size_t) { return error("not implemented"); }
Result<std::string> random_hex(std::size_t) { return error("not implemented"); }
Result<std::uint64_t> random_below(std::uint64_t) { return error("not implemented"); }
}  // namespace tavrin::base
