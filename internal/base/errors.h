#pragma once
// Errors as values. An Error is a message ("context: cause", lower case, no
// full stop) plus an optional typed marker for the few conditions callers
// branch on. Result<T> is std::expected<T, Error>. Errors are plain values:
// copy them freely between threads.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::base {

// Typed markers. Only conditions that some caller tests get one.
enum class ErrorKind {
  kNone,
  kDeadline,         // "context deadline exceeded"
  kCancelled,        // "context canceled"
  kNotModified,      // a conditional fetch found nothing new
  kRestartRequired,  // the operation succeeded but needs a reboot to finish
  kHelp,             // a program's help was asked for and has been shown
  kUsage,            // a command line was refused and the reason has been shown
  kTemporary,        // passes by itself (out of descriptors or memory): retry shortly
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return error("bad thing");` from a function returning Result<T>.
inline std::unexpected<Error> error(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> error(Error err) { return std::unexpected<Error>(std::move(err)); }

// "context: cause", keeping the cause's marker (Go's %w).
Error wrap(const Error& cause, std::string_view context);

// Independent failures on separate lines (Go's errors.Join). Empty messages
// are skipped; all-empty input gives an empty Error. The first marker wins.
Error join(std::span<const Error> errors);

// "context: strerror(errnum)"; errnum defaults to the current errno.
Error errno_error(std::string_view context, int errnum = -1);

// strerror(errnum) as the C library writes it ("Connection refused").
std::string errno_text(int errnum);
// strerror(errnum) in the lower case Go prints ("connection refused"): the
// first letter lowered unless the first word is an acronym.
std::string go_errno_text(int errnum);

}  // namespace tavrin::base
