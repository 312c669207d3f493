#include "cmd/tavrin-agent/stdin_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tavrin::agent {

std::string read_stdin_limited(std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    ssize_t n = ::read(0, buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<std::string_view> first_json_value(std::string_view input) {
  if (base::is_blank(input)) return base::error("EOF");
  auto decoded = base::json::decode(input);
  if (!decoded) {
    if (decoded.error().message() == "unexpected end of JSON input") {
      return base::error("unexpected EOF");
    }
    return base::error(decoded.error());
  }
  return input.substr(0, decoded->end);
}

}  // namespace tavrin::agent
