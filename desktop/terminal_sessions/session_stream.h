#pragma once
// The in-app terminal stream: one running session carried into the
// window's terminal view through a short-lived helper child,
// `tavrin-agent terminal-attach ... --attachment-kind app`, which attaches
// through the task daemon and relays raw bytes on its standard streams.
// A reader thread per stream sends the helper's output as channel events
// ({"type":"data","data":<base64>} per read of at most 16 KiB, then exactly
// one {"type":"closed"} or {"type":"error","message":...}); keystrokes come
// back through stream_write to the helper's standard input. The readers are
// counted by the store (SessionStore::readers): the exit hook waits for them,
// so none sends through the App after it.
//
// The helpers, their inputs and the newest stream of each session live in
// the tables of SessionStore. A second start for a session takes over its
// input and active entries; the older stream keeps only its helper entry
// until it ends. Locks: the store lock only for table work, never across a
// child's lock except in the exit hook (store, then child).

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/desktop_shell/app.h"
#include "internal/base/errors.h"

namespace tavrin::terminal_sessions {

using desktop_shell::App;

inline constexpr std::string_view kStreamOtherWindow = "会话已在其他窗口打开";
inline constexpr std::string_view kStreamDisconnected = "会话连接已断开";
inline constexpr std::string_view kStreamUnreachable = "暂时无法连接会话";

// "stream-" + millis in hex + the low 16 bits of `sequence` as 4 hex digits.
std::string stream_id_at(std::uint64_t millis, std::uint64_t sequence);

// Starts a stream of `session_id` whose events go to `events`; answers its
// id. Failures: the daemon client's texts, helper_executable's text,
// "暂时无法连接会话：<cause>", "会话输出不可用", "会话输入不可用",
// kStoreUnavailable.
base::Result<std::string> stream_start(App& app, const std::string& session_id,
                                       desktop_shell::Channel events);

// Ends one stream: closes its input, waits up to 350 ms, then kills it. An
// unknown or ended id is no error. Failure: kStoreUnavailable.
base::Result<void> stream_close(App& app, const std::string& stream_id);

// Writes the decoded bytes to the session's newest helper. Failures:
// "会话输入格式无效", kStoreUnavailable, kStreamOtherWindow (no stream),
// "会话输入不可用", "会话输入已断开".
base::Result<void> stream_write(App& app, const std::string& session_id, std::string_view data);

// Asks the daemon to resize the session (at least 20 by 5). Failures: the
// daemon client's texts.
base::Result<void> stream_resize(App& app, const std::string& session_id, std::uint16_t cols,
                                 std::uint16_t rows);

}  // namespace tavrin::terminal_sessions
