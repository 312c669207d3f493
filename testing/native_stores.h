#pragma once
// Agents' own session stores written under a test HOME: Codex rollouts and
// Claude Code histories in the shapes their readers take, and well-formed
// native ids made from a number. Header-only.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "testing/files.h"

namespace tavrin::testing {

// 8-4-4-4-12 hexadecimal digits, distinct for each n.
inline std::string native_id(std::uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n >> 48),
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return buf;
}

// The local date directory of Codex rollouts `days` from today, in Codex's
// own home below `home` (~/.codex).
inline std::string codex_day_dir(const std::string& home, int days = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return home + "/.codex/sessions/" + buf;
}

// A rollout whose first line names the conversation; with a turn behind it
// when `turns`. Answers its path.
inline std::string put_codex_rollout(const std::string& home, const std::string& id,
                                     const std::string& cwd, bool turns = true, int days = 0) {
  const std::string path = codex_day_dir(home, days) + "/rollout-" + id + ".jsonl";
  put_file(path, R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
                     "\"}}\n" + (turns ? "{\"type\":\"turn\"}\n" : ""));
  return path;
}

// A Claude Code history in the project directory named `slug` (the reader's
// slug of the working directory). Answers its path.
inline std::string put_claude_history(const std::string& home, std::string_view slug,
                                      const std::string& id, const std::string& cwd,
                                      const std::string& title) {
  const std::string path = home + "/.claude/projects/" + std::string(slug) + "/" + id + ".jsonl";
  put_file(path, "{\"summary\":\"" + title + "\"}\n{\"type\":\"user\",\"cwd\":\"" + cwd + "\"}\n");
  return path;
}

// What Codex 0.177 prints when its shared app-server cannot start (here: a
// file where its control socket's directory belongs), with a line of the
// server's own log that carries an id of Codex's internals: `stray_id`,
// which is no conversation. Terminal lines end in "\r\n".
inline std::string codex_failed_start_output(const std::string& home,
                                             const std::string& stray_id) {
  const std::string codex = home + "/.codex";
  std::string text =
      "Error: app server did not become ready on " + codex +
      "/app-server-control/app-server-control.sock\n\n"
      "Daemon used app-server:\n"
      "  path: " + codex + "/packages/app-server-daemon/current/bin/codex\n"
      "  version: 0.177.3\n\n"
      "Managed app-server stderr (" + codex + "/app-server-daemon/daemon.stderr.log):\n"
      "  \x1b[2m2026-12-17T09:15:02.899930Z\x1b[0m \x1b[31mERROR\x1b[0m "
      "\x1b[2mrmcp::transport::streamable_http_client\x1b[0m\x1b[2m:\x1b[0m fail to delete "
      "session: Client error: HTTP request failed: http/request failed: error sending request "
      "for url (http://127.0.0.1:43765/mcp) \x1b[3msession_id\x1b[0m\x1b[2m=\x1b[0m\"" + stray_id +
      "\"\n"
      "  Error: socket directory path exists and is not a directory: " + codex +
      "/app-server-control\n  \n"
      "  Stack backtrace:\n     0: <unknown>\n     1: <unknown>: failed to connect to " + codex +
      "/app-server-control/app-server-control.sock: Not a directory (os error 20)\n"
      "To work without the background server, rerun the same command with --no-daemon "
      "(including resume or fork and its arguments).\n\n"
      "Stack backtrace:\n   0: <unknown>\n   1: <unknown>\n";
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace tavrin::testing
