/*
 * Builds Error values from other errors and from errno. wrap and join make a new Error and carry a
 * marker over from their input, while errno_error sets none.
 */
#include "internal/base/errors.h"

#include <cctype>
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
    // Keeps looking until a message with a marker turns up: an unmarked "a" followed by a
    // cancelled "b" gives kCancelled.
    if (kind == ErrorKind::kNone) kind = e.kind();
  }
  return Error(std::move(msg), kind);
}

Error errno_error(std::string_view context, int errnum) {
  // errno is read before the message is built, since allocating could change it.
  if (errnum < 0) errnum = errno;
  std::string msg(context);
  msg += ": ";
  msg += errno_text(errnum);
  return Error(std::move(msg));
}

std::string errno_text(int errnum) { return std::strerror(errnum); }

std::string go_errno_text(int errnum) {
  std::string s = errno_text(errnum);
  auto upper = [&](std::size_t i) {
    return i < s.size() && std::isupper(static_cast<unsigned char>(s[i]));
  };
  // A capital second letter marks an acronym, which is kept. Empty text fails upper(0), so s[0] is
  // not touched.
  if (upper(0) && !upper(1))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tavrin::base
