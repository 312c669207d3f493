#include "internal/base/files.h"

#include <unistd.h>

namespace tavrin::base {
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}
Result<UniqueFd> open_file(const std::string&, int, mode_t) { return error("not implemented"); }
Result<UniqueFd> create_exclusive(const std::string&, mode_t) { return error("not implemented"); }
Result<void> write_all(int, std::string_view) { return error("not implemented"); }
Result<std::string> read_all(int, std::size_t, std::string_view) { return error("not implemented"); }
Result<std::string> read_file(const std::string&, std::size_t) { return error("not implemented"); }
Result<std::optional<std::string>> read_file_if_exists(const std::string&, std::size_t) { return error("not implemented"); }
Result<void> write_file_atomic(const std::string&, std::string_view, mode_t) { return error("not implemented"); }
Result<void> write_file(const std::string&, std::string_view, mode_t) { return error("not implemented"); }
Result<void> make_dirs(const std::string&, mode_t) { return error("not implemented"); }
bool path_exists(const std::string&) { return false; }
Result<FileLock> FileLock::acquire(const std::string&, mode_t) { return error("not implemented"); }
Result<std::optional<FileLock>> FileLock::try_acquire(const std::string&, mode_t) { return error("not implemented"); }
}  // namespace tavrin::base
