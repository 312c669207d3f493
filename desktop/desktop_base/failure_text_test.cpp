/*
 * Checks the failure-text helpers against exact expected strings. Small builders make the inputs:
 * repeat and lines give plain text, while record writes one JSON log line that job_opening and
 * script_run chain into a whole job log. The task-log test feeds the detail it gets into
 * failure_summary, so a change in line selection can show in the detail, the summary or both. The
 * tests share no state, and each table row carries its own input and result.
 */
#include "desktop/desktop_base/failure_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::desktop_base {
namespace {

// The piece is copied whole, so n counts pieces, not bytes: repeat("错", 40000) is 40000 characters
// in 120000 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Both ends are included and every line ends in a line feed, so more text can follow directly;
// lines(3, 10) gives eight lines.
std::string lines(int from, int to, std::string_view prefix = "step ") {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

TEST(FailureText, SanitizeLine) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Markers match as substrings of the lower-cased line. The blank belongs to the bearer marker
  // and the quotes to the token key, which is why "Authorization:Bearer" and "tokenizer" pass
  // through. When a marker and URL credentials meet, the whole line is replaced, not just masked.
  const Case cases[] = {
      {"plain", "install failed: exit 1", "install failed: exit 1"},
      {"bearer any case", "Authorization: BEARER abc", "[敏感字段已隐藏]"},
      {"bearer without blank is kept", "Authorization:Bearer abc", "Authorization:Bearer abc"},
      {"token key", R"({"token":"x"})", "[敏感字段已隐藏]"},
      {"token key in capitals", R"({"TOKEN":"x"})", "[敏感字段已隐藏]"},
      {"tokenizer is no marker", "loading tokenizer", "loading tokenizer"},
      {"flag", "run --token abc", "[敏感字段已隐藏]"},
      {"api key", "API_KEY=1", "[敏感字段已隐藏]"},
      {"query secret", "https://h/x?secret=1", "[敏感字段已隐藏]"},
      {"url user information", "fetch https://user:pw@example.com/path failed",
       "fetch https://***@example.com/path failed"},
      {"url and marker", "https://u:p@h --token x", "[敏感字段已隐藏]"},
      {"at sign after the address", "see https://example.com/a@b", "see https://example.com/a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_line(c.in), c.want);
  }
}

TEST(FailureText, SanitizeLinesSplitsLikeTheRecorder) {
  EXPECT_EQ(sanitize_lines("a\r\n\r\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(sanitize_lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sanitize_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(sanitize_lines("").empty());
  EXPECT_EQ(sanitize_lines("ok\n--token t"), (std::vector<std::string>{"ok", "[敏感字段已隐藏]"}));
}

TEST(FailureText, CombinedDetail) {
  // White space alone trims to nothing, so no joining line feed is left behind.
  EXPECT_EQ(combined_detail("", " \n\t"), "");
  EXPECT_EQ(combined_detail("", "boom\n"), "boom");
  EXPECT_EQ(combined_detail("out", "err"), "out\nerr");
  EXPECT_EQ(combined_detail("\xff"
                            "x",
                            ""),
            "\xef\xbf\xbdx");
  // The limit applies to the joined text: the first 32768 of the 40000 letters use it up and
  // nothing of the error stream remains.
  EXPECT_EQ(combined_detail(std::string(40000, 'a'), "tail"), std::string(32768, 'a'));
  // A multi-byte character counts once and is never cut in half.
  const std::string wide = repeat("错", 40000);
  // A limit in bytes would leave 10922 characters and two stray bytes here; counted in characters,
  // 32768 remain, which is 98304 bytes.
  EXPECT_EQ(combined_detail(wide, ""), repeat("错", 32768));
}

TEST(FailureText, CompactErrorDetail) {
  EXPECT_EQ(compact_error_detail(lines(1, 10)),
            "step 3\nstep 4\nstep 5\nstep 6\nstep 7\nstep "
            "8\nstep 9\nstep 10");
  // The error is the second of ten lines, outside the last eight, so lines must be filtered before
  // the tail is taken.
  EXPECT_EQ(compact_error_detail("step 1\nError: x\n" + lines(3, 10)), "Error: x");
  EXPECT_EQ(compact_error_detail(lines(1, 12, "failed ")),
            "failed 5\nfailed 6\nfailed 7\nfailed 8\nfailed 9\nfailed 10\nfailed 11\nfailed 12");
  EXPECT_EQ(compact_error_detail("\n  \n\t\n"), "");
  EXPECT_EQ(compact_error_detail(""), "");
  // Redaction comes before selection: a hidden line is never an error line.
  EXPECT_EQ(compact_error_detail("error --token x\nfine"), "[敏感字段已隐藏]\nfine");
  EXPECT_EQ(compact_error_detail("  npm ERR! boom  \nnext"), "npm ERR! boom");
  std::string longs;
  for (int i = 0; i < 8; ++i) longs += "error " + std::string(1000, 'x') + "\n";
  // Eight lines of 1006 characters and seven line feeds make 8055, so the limit cuts inside the
  // sixth line. The text is ASCII, so size() equals the character count.
  EXPECT_EQ(std::string(compact_error_detail(longs)).size(), 6000u);
}

// The Agent program's workflow log carries timeoutSeconds= on every method
// line: an attribute name is no failure, so the summary keeps the lines that
// report one.
TEST(FailureText, CompactErrorDetailSkipsKeywordsInsideAttributeNames) {
  const std::string started =
      "time=2025-05-01T10:00:00Z level=INFO msg=\"workflow action method started\" "
      "action=x.launch-app methodId=m1 methodCount=1 timeoutSeconds=30 attempt=1";
  const std::string json_started =
      R"({"time":"2025-05-01T10:00:00Z","level":"INFO","msg":"workflow action method )"
      R"(completed","timeoutSeconds":30,"elapsedSeconds":1})";
  const std::string failed =
      "time=2025-05-01T10:00:02Z level=WARN msg=\"workflow action method failed\" "
      "action=x.launch-app timeoutSeconds=30 timedOut=false error=\"script exited: 1\"";
  const std::string last = "Agent profile failed: workflow action x.launch-app failed";
  std::string log;
  // Twelve lines without a failure exceed the limit of eight. If timeoutSeconds counted as a
  // keyword, the last eight lines of this log would be kept, four of them from this loop.
  for (int i = 0; i < 6; ++i) log += started + "\n" + json_started + "\n";
  log += "launch error: boom\n" + failed + "\n" + started + "\n" + last + "\n";
  EXPECT_EQ(compact_error_detail(log), "launch error: boom\n" + failed + "\n" + last);
  // Without any failure line every line is kept, as always.
  EXPECT_EQ(compact_error_detail(started + "\n" + json_started),
            started + "\n" + json_started);
  // The keyword standing on its own, or ending a name, still counts.
  EXPECT_EQ(compact_error_detail("a\nconnect timeout\nb"), "connect timeout");
  EXPECT_EQ(compact_error_detail("a\nconnectTimeout=5\nb"), "connectTimeout=5");
  // A capital S follows the keyword here, so a following capital alone must not be taken as the
  // sign of a camelCase name.
  EXPECT_EQ(compact_error_detail("a\nTIMEOUTS: 3\nb"), "TIMEOUTS: 3");
}

TEST(FailureText, FailureSummary) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Some rows hold words of several groups, and the order of the groups decides. "Permission
  // denied while downloading node archive" gives the Node.js summary, although "permission denied"
  // in the EACCES row gives the permission one. A time-out by itself selects no group: "request
  // timed out" falls to the default, while "Agent probe timed out" does not.
  const Case cases[] = {
      {"Insufficient disk space on /", "磁盘可用空间不足"},
      {"SESSION_INACTIVE", "安装授权已过期或失效"},
      {"Permission denied while downloading node archive", "Node.js 下载或校验失败"},
      {"Node.js installer SHA mismatch", "Node.js 下载或校验失败"},
      {"installer sha mismatch", "官方安装脚本已更新，安装配置待同步"},
      {"node.js system installer exited", "Node.js 系统安装未完成"},
      {"cloudflare 502", "服务连接失败，请重试"},
      {"npm ERR! code E404", "软件包下载或安装失败"},
      {"EACCES: permission denied", "权限不足或文件被占用"},
      {"Agent probe timed out", "安装后验证失败"},
      {"platform API returned 500", "安装服务连接或授权失败"},
      {"request timed out", "安装程序返回错误"},
      {"", "安装程序返回错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(failure_summary(c.in), c.want);
  }
}

// One job log record as the task log holds it.
std::string record(std::string_view level, std::string_view msg, std::string_view attrs = "") {
  // Level, message and attributes are inserted without JSON escaping, so callers must pass text
  // free of bare quotes and backslashes. The attributes come as ready "key":value pairs without
  // braces.
  std::string r = R"({"time":"2026-01-01T00:00:00Z","level":")" + std::string(level) +
                  R"(","msg":")" + std::string(msg) + "\"";
  // The comma is added only when attributes follow; a trailing one would make the record invalid
  // JSON.
  if (!attrs.empty()) r += "," + std::string(attrs);
  return r + "}\n";
}

// The records every install writes before its workflow: the install session
// (naming its worker host), the local install proxy.
std::string job_opening() {
  // These records report success, and none of their text may appear in a detail expected below.
  return record("INFO", "task started", R"("agent":"demo","operation":"install")") +
         record("INFO", "install session ready",
                R"("workerHost":"worker.example.test","expiresAt":"2026-01-01T01:00:00Z")") +
         record("INFO", "local install proxy ready", R"("address":"127.0.0.1:40001")");
}

// Gives one start record, then one output record per line, in order. The start record separates
// the runs: when two scripts are chained, only the output after the later one belongs to the
// script that was running.
std::string script_run(std::string_view id, std::initializer_list<std::string_view> out) {
  std::string r = record("INFO", "published lifecycle script started",
                         R"("scriptId":")" + std::string(id) + R"(","sha256":"ab","operation":"install")");
  for (auto line : out) {
    r += record("INFO", "published script output",
                R"("stream":"stderr","line":")" + std::string(line) + "\"");
  }
  return r;
}

TEST(FailureText, TaskFailureDetailKeepsTheFailuresOwnLines) {
  struct Case {
    const char* name;
    std::string log;
    std::string detail;
    std::string_view summary;
  };
  const std::string curl_404 = "curl: (22) The requested URL returned error: 404";
  const std::string script_error =
      "workflow action demo.install failed: Agent 脚本 s-install 执行失败: exit status 7";
  // In the first row "checking relay" is dropped with the earlier script and "downloading demo
  // 2.4.1" because it does not look like an error. The ERROR record is preferred to the WARN
  // record before it, and its message and error text are joined by ": ". The third row has no
  // ERROR record, so the WARN record stands in. The interrupted job yields an empty detail, which
  // leads to the default summary.
  const Case cases[] = {
      {"a script that fails after the install network came up",
       job_opening() + script_run("s-detect", {"checking relay"}) +
           script_run("s-install", {"downloading demo 2.4.1", curl_404}) +
           record("WARN", "workflow action method failed",
                  R"("elapsedSeconds":0,"timedOut":false,"willTryNext":false,"error":"Agent 脚本 s-install 执行失败: exit status 7")") +
           record("ERROR", "agent job failed", R"("error":")" + script_error + "\""),
       curl_404 + "\nagent job failed: " + script_error, "安装程序返回错误"},
      {"the install network itself fails",
       job_opening() + record("ERROR", "agent job failed",
                              R"("error":"start local install proxy: worker websocket: handshake refused")"),
       "agent job failed: start local install proxy: worker websocket: handshake refused",
       "服务连接失败，请重试"},
      {"the script's own words decide",
       job_opening() + script_run("s-install", {"npm ERR! code E404"}) +
           record("WARN", "workflow action method failed",
                  R"("willTryNext":false,"error":"Agent 脚本 s-install 执行失败: exit status 1")"),
       "npm ERR! code E404\nworkflow action method failed: Agent 脚本 s-install 执行失败: exit status 1",
       "软件包下载或安装失败"},
      {"an interrupted job: no failure record, no ordinary step",
       job_opening() + script_run("s-install", {"downloading demo"}), "", kDefaultFailureSummary},
      {"a plain text log is taken whole", "step\ninsufficient disk space\n",
       "step\ninsufficient disk space", "磁盘可用空间不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string detail = task_failure_detail(c.log);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(failure_summary(detail), c.summary);
  }
}

TEST(FailureText, AgentDisplayName) {
  EXPECT_EQ(agent_display_name("claude-code"), "Claude Code");
  EXPECT_EQ(agent_display_name("gemini_cli"), "Gemini Cli");
  EXPECT_EQ(agent_display_name("GEMINI_cli"), "Gemini Cli");
  EXPECT_EQ(agent_display_name("gemini_CLI"), "Gemini Cli");
  // Needs case mapping beyond ASCII: É stays a capital as first letter, while the Greek letters
  // after Σ are lower-cased.
  EXPECT_EQ(agent_display_name("ÉLAN-ΣΟΦΙΑ"), "Élan Σοφια");
  // Leading, trailing and doubled separators must not produce empty words, or extra spaces would
  // appear in the name.
  EXPECT_EQ(agent_display_name("  deepseek--harness "), "Deepseek Harness");
  EXPECT_EQ(agent_display_name("élan"), "Élan");
  EXPECT_EQ(agent_display_name(" -_ "), "Agent");
  EXPECT_EQ(agent_display_name(""), "Agent");
}

}  // namespace
}  // namespace tavrin::desktop_base
