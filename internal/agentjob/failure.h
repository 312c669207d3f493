#pragma once
// Failure capture, redaction and classification for jobs. A capture
// handler keeps the job's own warning and error records as short, redacted
// diagnostic events; redaction removes credentials from any text before it
// leaves the machine or reaches a log; classification maps a failure and
// its events to a failure class and the stage it belongs to.
//
// Threads: a DiagnosticCollector is guarded by its own lock (the job, its
// heartbeat and proxy tasks and the workflow log into it while the driver
// may take snapshots). The capture handler keeps no other mutable state.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/platformclient/records.h"

namespace tavrin::agentjob {

// Limits in characters (code points).
inline constexpr std::size_t kComponentLimit = 128;
inline constexpr std::size_t kMessageLimit = 512;
inline constexpr std::size_t kDetailLimit = 2000;
inline constexpr std::size_t kPlatformErrorLimit = 8000;
inline constexpr std::size_t kRecoveryScriptLimit = 12000;
inline constexpr std::size_t kScriptLineLimit = 16384;
inline constexpr std::size_t kScriptResultLimit = 65536;
inline constexpr std::size_t kCapturedOutputLimit = 1048576;

inline constexpr std::size_t kMaxDiagnosticEvents = 64;

// The events of one job, oldest first; a 65th drops the oldest.
class DiagnosticCollector {
 public:
  void add(platformclient::DiagnosticEvent event);
  std::vector<platformclient::DiagnosticEvent> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::deque<platformclient::DiagnosticEvent> events_;  // guarded by mu_
};

// Wraps a handler: each record at warning level and above also becomes an
// event in the collector (time, level, the last `component` attribute, the
// message, and the detail: the attributes error, host, targetHost,
// workerHost, status, package, action, methodId and scriptId as key=value
// pairs in order, joined by blanks; each redacted and cut). Every record is
// then passed on unchanged.
class FailureCaptureHandler : public base::Handler {
 public:
  FailureCaptureHandler(std::shared_ptr<base::Handler> wrapped,
                        std::shared_ptr<DiagnosticCollector> collector)
      : wrapped_(std::move(wrapped)), collector_(std::move(collector)) {}
  bool enabled(base::Level level) const override;
  void handle(const base::Record& record) override;

 private:
  std::shared_ptr<base::Handler> wrapped_;  // may be null: capture only
  std::shared_ptr<DiagnosticCollector> collector_;
};

// Trimmed; "[redacted]" when the lower-cased text holds
// "authorization: bearer", "proxy-authorization", "token=", "secret=" or
// "\"credential\""; otherwise every http(s)/ws(s) address with user
// information masked as "<scheme>://***@"; then cut to `limit` characters
// with "..." appended.
std::string redactDiagnostic(std::string_view text, std::size_t limit);

// One of "disk_space", "tunnel_connection_failed", "node_download_failed",
// "npm_install_failed", "verification_failed", "authorization_failed",
// "runner_error", with its stage; both empty when `err` is empty.
std::pair<std::string, std::string> classifyInstallFailure(
    const base::Error& err, std::span<const platformclient::DiagnosticEvent> events);

}  // namespace tavrin::agentjob
