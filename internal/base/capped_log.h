#pragma once
// Capped log files and the retention of old ones. A capped log is
// append-only; a write that would take it past its limit first empties the
// file in place and starts it with a marker line. Each write is one step
// under the file's own mutex, so records never interleave and two writers
// never both empty the file. A CappedLog is shared by the threads that
// write it (shared_ptr).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/time.h"

namespace tavrin::base {

inline constexpr std::int64_t kCappedLogLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kCappedLogMarker =
    "[Tavrin log truncated; retaining the latest output]\n";

class CappedLog {
 public:
  // Creates the file's directory (0700) and opens the file for appending
  // (created 0600). `marker` starts the file each time it is emptied.
  static Result<std::shared_ptr<CappedLog>> open(const std::string& path,
                                                 std::int64_t limit = kCappedLogLimit,
                                                 std::string_view marker = kCappedLogMarker);

  CappedLog(const CappedLog&) = delete;
  CappedLog& operator=(const CappedLog&) = delete;

  // Writes all of data, emptying the file first when it would pass the
  // limit (a record larger than the limit is still written whole, after
  // the marker). A failure of the size check, the emptying or the marker
  // writes nothing of data. "invalid argument" once closed.
  Result<std::size_t> write(std::string_view data);
  // "invalid argument" once closed.
  Result<void> close();

 private:
  CappedLog(UniqueFd fd, std::int64_t limit, std::string_view marker)
      : file_(std::move(fd)), limit_(limit), marker_(marker) {}

  std::mutex mu_;
  UniqueFd file_;  // guarded by mu_
  const std::int64_t limit_;
  const std::string marker_;
};

// Removes the files directly in `directory` whose names end in ".log" (any
// letter case) and that were last modified more than 14 days before `now`.
// Reports nothing; a missing directory is fine.
void remove_old_logs(const std::string& directory, SysTime now);
// As above for the regular files whose names `match` accepts.
void remove_old_logs(const std::string& directory, SysTime now,
                     const std::function<bool(std::string_view name)>& match);

}  // namespace tavrin::base
