/*
 * Records failure events as JSON lines in a local log and an upload queue, and serves the queue
 * back in batches. An event passes through the settings check, is cleaned and built into one line,
 * is appended to the chosen files, and each file is then cut if it has grown too large. Reading
 * and acknowledging work on the same queue file and count raw lines, so both must agree on what a
 * line is. Code that needs both locks must take the log lock before the queue lock, or two threads
 * could deadlock.
 */
#include "desktop/desktop_shell/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "desktop/desktop_base/failure_text.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/opener.h"
#include "desktop/desktop_shell/settings.h"
#include "internal/base/files.h"
#include "internal/base/strict_json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace tavrin::desktop_shell {
namespace {

namespace strict = base::strict;

constexpr std::size_t kMaxFileRead = 64 << 20;

std::mutex& log_lock() {
  static std::mutex mu;
  return mu;
}
std::mutex& queue_lock() {
  static std::mutex mu;
  return mu;
}
std::atomic<std::uint64_t> g_diagnostic_sequence{1};

base::Result<void> append_line(const std::filesystem::path& path, const std::string& line) {
  // The file is opened by path for each record and with O_APPEND, so a write lands at the current
  // end even after compaction or an acknowledgement has rewritten or deleted the file.
  auto fd = base::open_file(path.string(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = base::write_all(fd->get(), line); !w) return std::unexpected(w.error());
  return {};
}

// The queue's text, or nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_queue(const std::filesystem::path& path) {
  auto text = base::read_file(path.string(), kMaxFileRead);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Cleaning comes before the cut, so the limit counts characters of the cleaned text and the
// cleaner sees whole lines. Line breaks are normalised on the way: "a\r\nb\n" becomes "a\nb",
// without a trailing break. A value that is not a string gives empty text and not an error.
std::string diagnostic_field(const nlohmann::json& event, std::string_view key, std::size_t limit) {
  if (!event.is_object()) return {};
  auto it = event.find(std::string(key));
  if (it == event.end() || !it->is_string()) return {};
  const std::string& text = it->get_ref<const std::string&>();
  std::string joined;
  bool first = true;
  for (const auto& line : desktop_base::sanitize_lines(text)) {
    if (!first) joined += '\n';
    first = false;
    joined += line;
  }
  return std::string(base::cut_runes(joined, limit));
}

// Only the keys named here are copied, so extra keys in the event are dropped. The version,
// process id and timestamp come from this process, and values the event carries under those names
// are ignored. An event that is not an object still yields a full record with empty text fields.
std::string diagnostic_record_line(const nlohmann::json& event, std::uint64_t timestamp_ms) {
  strict::Value record = strict::Value::object();
  record["agentId"] = diagnostic_field(event, "agentId", 128);
  record["applicationVersion"] = std::string(kAppVersion);
  record["detail"] = diagnostic_field(event, "detail", 12000);
  record["errorClass"] = diagnostic_field(event, "errorClass", 128);
  record["errorMessage"] = diagnostic_field(event, "errorMessage", 4000);
  record["errorStage"] = diagnostic_field(event, "errorStage", 128);
  record["operation"] = diagnostic_field(event, "operation", 64);
  record["processId"] = static_cast<std::uint32_t>(::getpid());
  record["sessionId"] = diagnostic_field(event, "sessionId", 128);
  record["timestamp"] = timestamp_ms;
  record["traceId"] = diagnostic_field(event, "traceId", 128);
  return strict::write(record);
}

// Example: a file of 5,242,881 bytes is one over the cap, so the kept part starts at byte
// 2,621,441 and the result is the marker plus 2,621,440 bytes. The cut ignores line ends, so the
// first line after the marker may be the tail of a record; diagnostics_pending skips it if it does
// not parse.
void compact_log_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) <= kDiagnosticsMaxBytes) return;
  auto text = base::read_file(path.string(), kMaxFileRead);
  // The size is checked again on the text actually read, since the file may have changed after
  // stat; a text shorter than the kept size would make the subtraction below wrap around.
  if (!text || text->size() <= kDiagnosticsMaxBytes) return;
  std::size_t start = text->size() - kDiagnosticsKeepBytes;
  // Begin the kept part on a character boundary: skip continuation bytes.
  while (start < text->size() && (static_cast<unsigned char>((*text)[start]) & 0xC0) == 0x80) {
    ++start;
  }
  std::string compacted(kLogTruncatedMarker);
  compacted.append(*text, start, std::string::npos);
  (void)base::write_file(path.string(), compacted, 0666);
}

base::Result<std::filesystem::path> diagnostics_log_directory(const App& app) {
  const auto& log = app.dirs().log;
  if (!log) return base::error("无法确定诊断日志目录：" + log.error().message());
  return *log;
}

// Callers must hold neither lock, as both are plain mutexes taken here. A failed log step returns
// early, so the queue step is then skipped.
base::Result<void> record_diagnostic_blocking(const App& app, const nlohmann::json& event,
                                              bool queue, bool log) {
  // Being switched off counts as success, and returning here also keeps the log directory from
  // being created.
  if (!load_persistent_settings(app).enabled) return {};
  std::lock_guard log_guard(log_lock());
  auto dir = diagnostics_log_directory(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = base::make_dirs(dir->string(), 0777); !made) {
    return base::error("无法创建诊断日志目录：" + made.error().message());
  }
  // The line is built once, under the log lock, so both files get identical bytes and the clock is
  // read in the same order as the lines are appended.
  const std::string line =
      diagnostic_record_line(event, static_cast<std::uint64_t>(base::unix_millis_now())) + "\n";
  if (log) {
    const auto path = *dir / kDiagnosticsLogFile;
    if (auto w = append_line(path, line); !w)
      return base::error("无法写入诊断日志：" + w.error().message());
    compact_log_file(path);
  }
  if (queue) {
    std::lock_guard queue_guard(queue_lock());
    const auto path = *dir / kDiagnosticsQueueFile;
    if (auto w = append_line(path, line); !w) {
      return base::error("无法写入待上传诊断日志：" + w.error().message());
    }
    compact_log_file(path);
  }
  return {};
}

// The sequence wraps at 65536 and is padded to four hex digits, so the text always fits its 8-byte
// buffer. Time 0, pid 1 and sequence 65537 give "native-0-1-0001".
std::string native_trace_id(std::uint64_t millis, std::uint32_t pid, std::uint64_t sequence) {
  char seq[8];
  std::snprintf(seq, sizeof seq, "%04llx", static_cast<unsigned long long>(sequence % 65536));
  return "native-" + hex(millis) + "-" + hex(pid) + "-" + seq;
}

void record_native_diagnostic_context(const App& app, std::string_view agent_id,
                                      std::string_view session_id, std::string_view operation,
                                      std::string_view error_class, std::string_view error_stage,
                                      std::string_view error_message, std::string_view detail) {
  const auto millis = static_cast<std::uint64_t>(base::unix_millis_now());
  // The atomic counter gives events of the same millisecond different trace ids, and no lock is
  // needed for it.
  const std::uint64_t sequence = g_diagnostic_sequence.fetch_add(1);
  nlohmann::json event = nlohmann::json::object();
  event["agentId"] = base::to_valid_utf8_lossy(agent_id);
  event["sessionId"] = base::to_valid_utf8_lossy(session_id);
  event["operation"] = base::to_valid_utf8_lossy(operation);
  event["errorClass"] = base::to_valid_utf8_lossy(error_class);
  event["errorStage"] = base::to_valid_utf8_lossy(error_stage);
  event["errorMessage"] = base::to_valid_utf8_lossy(error_message);
  event["detail"] = base::to_valid_utf8_lossy(detail);
  event["traceId"] = native_trace_id(millis, static_cast<std::uint32_t>(::getpid()), sequence);
  try {
    (void)record_diagnostic_blocking(app, event, true, true);
  } catch (...) {
    // A native event never fails its caller.
  }
}

base::Result<void> record_client_diagnostic(const App& app, const nlohmann::json& event) {
  return record_diagnostic_blocking(app, event, false, true);
}

base::Result<void> queue_client_diagnostic(const App& app, const nlohmann::json& event) {
  return record_diagnostic_blocking(app, event, true, false);
}

base::Result<nlohmann::json> diagnostics_pending(const App& app) {
  if (!load_persistent_settings(app).enabled) return nlohmann::json::array();
  std::lock_guard queue_guard(queue_lock());
  auto dir = diagnostics_log_directory(app);
  if (!dir) return std::unexpected(dir.error());
  nlohmann::json events = nlohmann::json::array();
  auto text = read_queue(*dir / kDiagnosticsQueueFile);
  if (!text) return events;
  auto lines = base::split_lines(*text);
  // The batch is cut before parsing, so unreadable lines use up places in it: a marker and a
  // broken line ahead of 70 events leave 62 events in the answer.
  if (lines.size() > kPendingBatch) lines.resize(kPendingBatch);
  for (auto line : lines) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) events.push_back(std::move(value));
  }
  return events;
}

// Does not look at the enabled setting, so a queue can still be drained while recording is off.
// The queue lock is held from the read to the rewrite; otherwise a record appended in between
// would be lost.
base::Result<void> diagnostics_ack(const App& app, std::uint64_t count) {
  if (count == 0) return {};
  std::lock_guard queue_guard(queue_lock());
  auto dir = diagnostics_log_directory(app);
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / kDiagnosticsQueueFile;
  auto text = read_queue(path);
  if (!text) return {};
  auto lines = base::split_lines(*text);
  std::string rest;
  // A count beyond the end is clamped, which leaves nothing over and deletes the file.
  const std::size_t first = count < lines.size() ? count : lines.size();
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) rest += '\n';
    rest.append(lines[i]);
  }
  if (rest.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  // The loop puts breaks only between lines, so the last one is restored here; without it the next
  // appended record would join the last line.
  rest += '\n';
  if (auto w = base::write_file(path.string(), rest, 0666); !w) {
    return base::error("无法更新待上传诊断日志：" + w.error().message());
  }
  return {};
}

nlohmann::ordered_json diagnostics_settings(const App& app) {
  nlohmann::ordered_json answer;
  answer["enabled"] = load_persistent_settings(app).enabled;
  return answer;
}

base::Result<nlohmann::ordered_json> set_diagnostics_enabled(const App& app, bool enabled) {
  // The stored settings are loaded first so that changing this one value keeps the others.
  PersistentSettings settings = load_persistent_settings(app);
  settings.enabled = enabled;
  if (auto saved = save_persistent_settings(app, settings); !saved) {
    return std::unexpected(saved.error());
  }
  nlohmann::ordered_json answer;
  answer["enabled"] = enabled;
  return answer;
}

base::Result<void> open_log_directory(const App& app) {
  auto dir = diagnostics_log_directory(app);
  if (!dir) return std::unexpected(dir.error());
  // The directory may not exist before the first recording, so it is created before the opener
  // gets it.
  if (auto made = base::make_dirs(dir->string(), 0777); !made) {
    return base::error("无法创建诊断日志目录：" + made.error().message());
  }
  return open_with_system_opener(app, dir->string(), "无法打开日志目录");
}

}  // namespace tavrin::desktop_shell
