#pragma once
// The daemon-mode attachment shared by `attach` and `terminal-attach`: the
// session's attach point through the daemon, then one session_stream that
// carries the terminal's bytes both ways, with sizes sent as
// session_resize. The terminal mode found is restored on every way out,
// also after SIGINT or SIGTERM.

#include <string>

#include "internal/base/errors.h"

namespace tavrin::agent {

// Errors: "连接会话：...", "会话已在其他窗口打开", "会话连接已断开[：...]".
// A signal, the end of standard input or the end of the session is no
// error.
base::Result<void> run_daemon_terminal_attach(const std::string& endpoint,
                                              const std::string& session_id,
                                              const std::string& kind);

}  // namespace tavrin::agent
