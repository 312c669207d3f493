#include "internal/base/errors.h"

#include <cerrno>
#include <cstring>

namespace tavrin::base {

Error wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause.kind());
}

Error join(std::span<const Error> errors) {
  std::string msg;
  ErrorKind kind = ErrorKind::kNone;
  for (const auto& e : errors) {
    if (e.message().empty()) continue;
    if (!msg.empty()) msg += '\n';
    msg += e.message();
    if (kind == ErrorKind::kNone) kind = e.kind();
  }
  return Error(std::move(msg), kind);
}

Error errno_error(std::string_view context, int errnum) {
  if (errnum < 0) errnum = errno;
  std::string msg(context);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::move(msg));
}

}  // namespace tavrin::base
