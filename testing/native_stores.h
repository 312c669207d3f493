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

// A Claude Code 2.1 history as it stands after the first answer (the file
// appears with the first prompt), cut to the records a reader looks at.
// Answers its path.
inline std::string put_claude_code_history(const std::string& home, std::string_view slug,
                                           const std::string& id, const std::string& cwd) {
  const std::string path = home + "/.claude/projects/" + std::string(slug) + "/" + id + ".jsonl";
  const std::string sid = R"("sessionId":")" + id + "\"";
  put_file(path,
           R"({"type":"mode","mode":"normal",)" + sid + "}\n" +
               R"({"type":"permission-mode","permissionMode":"auto",)" + sid + "}\n" +
               R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"role":"user",)"
               R"("content":"say hello please"},"uuid":"b2fdfce7-3fa8-4ec3-a1cc-b7efeb254129",)"
               R"("timestamp":"2026-12-17T09:25:40.880Z","userType":"external","entrypoint":"cli",)"
               R"("cwd":")" +
               cwd + R"(",)" + sid + R"(,"version":"2.1.349","gitBranch":"HEAD"})" + "\n" +
               R"({"parentUuid":"a5d59bd3-ec94-433f-bde0-bdd513698983","isSidechain":false,)"
               R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
               R"("content":[{"type":"text","text":"Hello."}],"stop_reason":"end_turn"},)"
               R"("type":"assistant","cwd":")" +
               cwd + R"(",)" + sid + "}\n" +
               R"({"type":"last-prompt","lastPrompt":"say hello please",)"
               R"("leafUuid":"189be397-9fee-4c05-8114-14d2bd6363ea",)" +
               sid + "}\n");
  return path;
}

// A Gemini CLI 0.72 chat, JSON lines, where 0.72 puts it: the project
// directory named after the folder's last element, its marker naming the
// folder (no line feed), and the chat session-<start>-<first 8 digits of
// the id>.jsonl. The first lines are written at start, before any prompt
// (the session context is a "user" record); `prompts` adds a prompt and an
// answer each. Answers the chat's path.
inline std::string put_gemini_chat(const std::string& home, const std::string& cwd,
                                   const std::string& id, int prompts = 0,
                                   std::string_view stamp = "2026-12-17T09-26") {
  const std::string project = home + "/.gemini/tmp/" + cwd.substr(cwd.find_last_of('/') + 1);
  put_file(project + "/.project_root", cwd);
  std::string chat =
      R"({"sessionId":")" + id +
      R"(","projectHash":"c8f4b795c49f64c91732f304e0c3afbe520a6e8d)"
      R"(a88d97eeed546aa81f087f34","startTime":"2026-12-17T09:26:07.609Z",)"
      R"("lastUpdated":"2026-12-17T09:26:07.609Z","kind":"main"})"
      "\n"
      R"({"id":"d04923d38bb0f6017037e74183378ef4","timestamp":"2026-12-17T09:26:07.610Z",)"
      R"("type":"user","content":[{"text":"<session_context>\nThis is the Gemini CLI.)"
      R"(\n</session_context>"}]})"
      "\n"
      R"({"$set":{"lastUpdated":"2026-12-17T09:26:07.611Z"}})"
      "\n";
  for (int i = 0; i < prompts; ++i) {
    const std::string n = std::to_string(i);
    chat += R"({"id":"7dbd1e9b-793f-4d3d-88d8-b2ebf8e2cb3)" + n +
            R"(","timestamp":"2026-12-17T09:26:48.147Z","type":"user",)"
            R"("content":[{"text":"say hello please"}]})"
            "\n"
            R"({"$set":{"lastUpdated":"2026-12-17T09:26:48.148Z"}})"
            "\n"
            R"({"id":"fd3e883d-4301-4f88-b458-64c488c1cca)" +
            n +
            R"(","timestamp":"2026-12-17T09:26:48.170Z","type":"gemini","content":"Hello.",)"
            R"("thoughts":[],"tokens":{"input":5,"output":3,"cached":0,"thoughts":0,"tool":0,)"
            R"("total":8},"model":"gemini-3.1-pro-preview-customtools"})"
            "\n"
            R"({"$set":{"lastUpdated":"2026-12-17T09:26:48.170Z"}})"
            "\n";
  }
  const std::string path =
      project + "/chats/session-" + std::string(stamp) + "-" + id.substr(0, 8) + ".jsonl";
  put_file(path, chat);
  return path;
}

// What Codex 0.177 prints when its shared app-server cannot start (here: a
// file where its control socket's directory belongs), with a line of the
// server's own log that carries an id of Codex's internals: `stray_id`,
// which is no conversation. Terminal lines end in "\r\n".
inline std::string codex_failed_start_output(const std::string& home, const std::string& stray_id) {
  const std::string codex = home + "/.codex";
  std::string text =
      "Error: app server did not become ready on " + codex +
      "/app-server-control/app-server-control.sock\n\n"
      "Daemon used app-server:\n"
      "  path: " +
      codex +
      "/packages/app-server-daemon/current/bin/codex\n"
      "  version: 0.177.3\n\n"
      "Managed app-server stderr (" +
      codex +
      "/app-server-daemon/daemon.stderr.log):\n"
      "  \x1b[2m2026-12-17T09:15:02.899930Z\x1b[0m \x1b[31mERROR\x1b[0m "
      "\x1b[2mrmcp::transport::streamable_http_client\x1b[0m\x1b[2m:\x1b[0m fail to delete "
      "session: Client error: HTTP request failed: http/request failed: error sending request "
      "for url (http://127.0.0.1:43765/mcp) \x1b[3msession_id\x1b[0m\x1b[2m=\x1b[0m\"" +
      stray_id +
      "\"\n"
      "  Error: socket directory path exists and is not a directory: " +
      codex +
      "/app-server-control\n  \n"
      "  Stack backtrace:\n     0: <unknown>\n     1: <unknown>: failed to connect to " +
      codex +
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
