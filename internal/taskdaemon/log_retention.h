#pragma once
// Capped log files and the retention of old ones. A capped log is
// append-only; a write that would take it past its limit (8 MiB) first
// empties the file in place and starts it with a marker line. Each write is
// one step under the file's own mutex, so records never interleave and two
// writers never both empty the file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace tavrin::taskdaemon {

using base::Result;

inline constexpr std::int64_t kLogLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kLogMarker =
    "[Tavrin log truncated; retaining the latest output]\n";

class cappedLogFile {
 public:
  // Creates the file's directory (0700) and opens the file for appending
  // (created 0600).
  static Result<std::shared_ptr<cappedLogFile>> openCappedLog(const std::string& path,
                                                              std::int64_t limit = kLogLimit);

  // Writes all of data, emptying the file first when it would pass the
  // limit. A failure of the size check, the emptying or the marker writes
  // nothing of data.
  Result<std::size_t> Write(std::string_view data);
  // "invalid argument" once closed.
  Result<void> Close();

 private:
  cappedLogFile(base::UniqueFd fd, std::int64_t limit) : file_(std::move(fd)), limit_(limit) {}

  std::mutex mu_;
  base::UniqueFd file_;  // guarded by mu_
  const std::int64_t limit_;
};

// Removes the files directly in `directory` whose names end in ".log" (any
// letter case) and that were last modified more than 14 days before `now`.
// Reports nothing; a missing directory is fine.
void cleanupLogDirectory(const std::string& directory, base::SysTime now);

}  // namespace tavrin::taskdaemon
