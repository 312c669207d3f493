#pragma once
// Client diagnostics: failures of the page and of the desktop's own code,
// kept as one JSON object a line in two files of the log directory: the
// local diagnostics log (client-diagnostics.jsonl) and the upload queue
// (client-diagnostics.pending.jsonl) that the page drains to the platform.
// The `enabled` setting (settings.json) switches recording off; while it is
// off nothing is written and the queue reads as empty.
//
// Every record holds exactly eleven keys in byte order; text fields are
// cleaned line by line (credentials hidden, URL user information masked)
// and cut to their limits in characters. A file that grows past 5 MiB is cut
// to a marker line and its last 2.5 MiB, moved forward to the next UTF-8
// character boundary so the queue stays valid text.
//
// Locks: one process-wide log lock serialises every recording; the queue
// lock is taken inside it for the queue step, and alone by pending/ack.
// The settings are read before either lock. All functions may run on any
// thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

inline constexpr std::string_view kDiagnosticsLogFile = "client-diagnostics.jsonl";
inline constexpr std::string_view kDiagnosticsQueueFile = "client-diagnostics.pending.jsonl";
inline constexpr std::string_view kLogTruncatedMarker =
    "[Tavrin log truncated; retaining the latest output]\n";
inline constexpr std::uint64_t kDiagnosticsMaxBytes = 5'242'880;
inline constexpr std::uint64_t kDiagnosticsKeepBytes = 2'621'440;
inline constexpr std::size_t kPendingBatch = 64;

// The text under `key` when `event` is an object holding a string there
// (else empty), sanitised line by line, joined by "\n", cut to `limit`
// characters.
std::string diagnostic_field(const nlohmann::json& event, std::string_view key, std::size_t limit);

// The record written for `event` at `timestamp_ms`, as compact JSON without
// the line feed.
std::string diagnostic_record_line(const nlohmann::json& event, std::uint64_t timestamp_ms);

// The size cap of one file (see the header comment); failures are ignored.
void compact_log_file(const std::filesystem::path& path);

// The log directory, or "无法确定诊断日志目录：<cause>".
base::Result<std::filesystem::path> diagnostics_log_directory(const App& app);

// The one writer of both files. Failures: "diagnostic log lock unavailable",
// "诊断待上传队列不可用", "无法确定诊断日志目录：…", "无法创建诊断日志目录：…",
// "诊断日志编码失败：…", "无法写入诊断日志：…" (queue step skipped),
// "无法写入待上传诊断日志：…".
base::Result<void> record_diagnostic_blocking(const App& app, const nlohmann::json& event,
                                              bool queue, bool log);

// A failure of the desktop's own code, recorded in both files with a trace
// id "native-<ms hex>-<pid hex>-<seq mod 65536, 4 hex>". Never fails its
// caller; writes nothing while diagnostics are off (the sequence still
// advances).
void record_native_diagnostic_context(const App& app, std::string_view agent_id,
                                      std::string_view session_id, std::string_view operation,
                                      std::string_view error_class, std::string_view error_stage,
                                      std::string_view error_message, std::string_view detail);

// The trace id for the given time, pid and sequence value.
std::string native_trace_id(std::uint64_t millis, std::uint32_t pid, std::uint64_t sequence);

// Commands of the page.
base::Result<void> record_client_diagnostic(const App& app, const nlohmann::json& event);
base::Result<void> queue_client_diagnostic(const App& app, const nlohmann::json& event);
// Up to the first 64 lines of the queue, those that parse, in file order.
base::Result<nlohmann::json> diagnostics_pending(const App& app);
// Drops the first `count` lines of the queue; deletes it when none remain.
// Failure also: "无法更新待上传诊断日志：…".
base::Result<void> diagnostics_ack(const App& app, std::uint64_t count);
// {"enabled": bool}
nlohmann::ordered_json diagnostics_settings(const App& app);
base::Result<nlohmann::ordered_json> set_diagnostics_enabled(const App& app, bool enabled);
// Creates the log directory and opens it with the system opener.
// Failures: the directory texts, "无法打开日志目录：<cause>".
base::Result<void> open_log_directory(const App& app);

}  // namespace tavrin::desktop_shell
