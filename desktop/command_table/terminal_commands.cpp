/*
 * Each handler turns a command's named arguments into a call on the terminal session layer and its
 * outcome into JSON or an error. Where a command has arguments, all are read through an ArgReader
 * and the reader is tested once before anything acts, so a bad argument leaves the sessions
 * untouched. Failed stream, poll and system-terminal calls are recorded as diagnostics before the
 * error is returned. Argument failures and those of set_terminal_preference go back with no record
 * made here.
 */
#include "desktop/command_table/terminal_commands.h"

#include "desktop/desktop_shell/diagnostics.h"
#include "desktop/terminal_sessions/session_poll.h"
#include "desktop/terminal_sessions/session_stream.h"
#include "desktop/terminal_sessions/system_terminal.h"

namespace tavrin::command_table {

namespace ts = terminal_sessions;
using nlohmann::ordered_json;

namespace {

// Records a failed stream command and answers its text.
CommandResult stream_failure(App& app, const base::Error& error, std::string_view session_id,
                             std::string_view operation, std::string_view error_class,
                             std::string_view stage, std::string_view message) {
  // The fixed message goes into the diagnostic only; the caller gets the original error unchanged.
  desktop_shell::record_native_diagnostic_context(app, "", session_id, operation, error_class,
                                                  stage, message, error.message());
  return std::unexpected(error);
}

}  // namespace

CommandResult session_stream_start(App& app, const CommandArgs& a) {
  ArgReader r("session_stream_start", a);
  std::string session_id = r.text("sessionId");
  desktop_shell::ChannelRef channel = r.channel("onEvent");
  // One test after both reads covers either argument, and it comes before the channel is built, so
  // no stream starts with half its arguments.
  if (!r) return r.failure();
  auto id = ts::stream_start(app, session_id, desktop_shell::Channel(&app, channel));
  if (!id) {
    return stream_failure(app, id.error(), session_id, "session-stream-start",
                          "session_attach_failed", "stream-start", "打开应用内会话终端失败");
  }
  // The answer is the id from stream_start. session_stream_close asks for a streamId, not for the
  // session id given here.
  return *id;
}

CommandResult session_stream_close(App& app, const CommandArgs& a) {
  ArgReader r("session_stream_close", a);
  std::string stream_id = r.text("streamId");
  if (!r) return r.failure();
  if (auto closed = ts::stream_close(app, stream_id); !closed) {
    // This command receives no session id, so the diagnostic is recorded with an empty one.
    return stream_failure(app, closed.error(), "", "session-stream-close", "session_attach_failed",
                          "stream-close", "关闭应用内会话终端失败");
  }
  // JSON null is a success with nothing to report; failures travel in the error side of
  // CommandResult.
  return ordered_json(nullptr);
}

CommandResult session_write(App& app, const CommandArgs& a) {
  ArgReader r("session_write", a);
  std::string session_id = r.text("sessionId");
  std::string data = r.text("data");
  if (!r) return r.failure();
  if (auto written = ts::stream_write(app, session_id, data); !written) {
    return stream_failure(app, written.error(), session_id, "session-write", "session_input_failed",
                          "input", "发送会话输入失败");
  }
  return ordered_json(nullptr);
}

CommandResult session_resize(App& app, const CommandArgs& a) {
  ArgReader r("session_resize", a);
  std::string session_id = r.text("sessionId");
  // Both sizes are 16-bit, so nothing above 65535 can reach stream_resize. Zero is not singled out
  // here.
  std::uint16_t cols = r.u16("cols");
  std::uint16_t rows = r.u16("rows");
  if (!r) return r.failure();
  if (auto resized = ts::stream_resize(app, session_id, cols, rows); !resized) {
    return stream_failure(app, resized.error(), session_id, "session-resize",
                          "session_action_failed", "resize", "调整会话终端大小失败");
  }
  return ordered_json(nullptr);
}

CommandResult session_attach(App& app, const CommandArgs& a) {
  ArgReader r("session_attach", a);
  std::string session_id = r.text("sessionId");
  std::optional<std::uint64_t> cursor = r.optional_u64("cursor");
  if (!r) return r.failure();
  // A missing cursor is polled as 0, so leaving it out and sending 0 make the same request.
  auto polled = ts::session_attach_poll(app, session_id, cursor.value_or(0));
  if (!polled) {
    return stream_failure(app, polled.error(), session_id, "session-attach-poll",
                          "session_attach_failed", "poll", "读取会话终端输出失败");
  }
  return *polled;
}

CommandResult session_open_system_terminal(App& app, const CommandArgs& a) {
  ArgReader r("session_open_system_terminal", a);
  std::string session_id = r.text("sessionId");
  if (!r) return r.failure();
  auto opened = ts::open_system_terminal(app, session_id);
  if (!opened) {
    desktop_shell::record_native_diagnostic_context(app, "", session_id, "session-open-terminal",
                                                    "session_attach_failed", "system-terminal",
                                                    "打开系统终端失败", opened.error().message());
    return std::unexpected(opened.error());
  }
  return ordered_json(nullptr);
}

// There are no arguments to read, and this handler has no failure path of its own.
CommandResult terminal_settings(App& app, const CommandArgs&) {
  return ts::terminal_settings_json(ts::terminal_settings_inner(app));
}

CommandResult set_terminal_preference(App& app, const CommandArgs& a) {
  ArgReader r("set_terminal_preference", a);
  std::string id = r.text("terminalId");
  if (!r) return r.failure();
  // The setter returns the settings after the change, and they are answered in the same JSON form
  // as terminal_settings, so the caller need not ask again.
  auto settings = ts::set_terminal_preference(app, id);
  if (!settings) return std::unexpected(settings.error());
  return ts::terminal_settings_json(*settings);
}

}  // namespace tavrin::command_table
