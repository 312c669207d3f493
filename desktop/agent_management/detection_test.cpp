// Detection: finished runs (as the profile run hands them over) turned into
// snapshots and failure texts. Pure tables.

#include "desktop/agent_management/detection.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "testing/scoped_env.h"

namespace tavrin::agent_management {
namespace {

using desktop_base::ChildOutput;

// A run that ended by itself, with both streams as given.
ChildOutput exited(int code, std::string out, std::string err = {}) {
  ChildOutput run;
  run.status.exited = true;
  run.status.code = code;
  run.out = std::move(out);
  run.err = std::move(err);
  return run;
}

// Leaves `exited` at its default, which is what sends exit_status_text to its signal branch; both
// streams stay empty.
ChildOutput killed(int sig, bool core = false) {
  ChildOutput run;
  run.status.signal = sig;
  run.status.core_dumped = core;
  return run;
}

// Each row gives the run, then the expected status, version, path and detail. The Windows paths
// are written with either separator and in mixed case, and the rows beside them change one thing
// at a time: one folder more, an empty folder name, another Agent id. In the row with two verdicts
// the deciding line ends in \r\n, so a carriage return must not spoil it.
TEST(DetectionSnapshot, Cases) {
  struct Case {
    const char* name;
    std::string id;
    ChildOutput run;
    std::string status;
    // An absent value and "" are different here: a snapshot holding an empty version would fail a
    // row that expects none.
    std::optional<std::string> version, path, detail;
  } cases[] = {
      {"progress then verdict", "x",
       exited(0,
              "checking...\n{\"status\":\"installed\",\"version\":\"1.2.0\",\"path\":\"/usr/"
              "local/bin/x\"}\n"),
       "installed", "1.2.0", "/usr/local/bin/x", std::nullopt},
      {"last verdict wins, trailing log ignored", "x",
       exited(0, "{\"status\":\"not-installed\"}\n{\"status\":\"installed\"}\r\ntrailing log\n"),
       "installed", std::nullopt, std::nullopt, std::nullopt},
      {"not_installed spelling", "x", exited(0, "{\"status\":\"not_installed\"}"), "not-installed",
       std::nullopt, std::nullopt, std::nullopt},
      {"text after the object is no verdict", "x",
       exited(0, "{\"status\":\"installed\"} done\n  {\"status\":\"not-installed\"}  \n"),
       "not-installed", std::nullopt, std::nullopt, std::nullopt},
      {"empty version and path are none", "x",
       exited(0, "{\"status\":\"installed\",\"version\":\"\",\"path\":\"\",\"x\":[1]}"),
       "installed", std::nullopt, std::nullopt, std::nullopt},
      {"null lists and values read as absent", "x",
       exited(0, "{\"status\":\"installed\",\"probeArgs\":null,\"version\":null}"), "installed",
       std::nullopt, std::nullopt, std::nullopt},
      {"repeated key is no verdict", "x",
       exited(0, "{\"status\":\"installed\",\"status\":\"installed\"}"), "error", std::nullopt,
       std::nullopt, "检测组件未返回有效结果"},
      {"broken with its own detail", "x",
       exited(1, "{\"status\":\"broken\",\"detail\":\" bad install \"}"), "error", std::nullopt,
       std::nullopt, " bad install "},
      {"unknown word", "x", exited(0, "{\"status\":\"weird\",\"version\":\"1\"}"), "error", "1",
       std::nullopt, "检测组件返回未知状态：weird"},
      {"empty output, exit 0", "x", exited(0, ""), "error", std::nullopt, std::nullopt,
       "检测组件未返回有效结果"},
      {"empty output, exit 3", "x", exited(3, ""), "error", std::nullopt, std::nullopt,
       "检测组件退出失败：exit status: 3"},
      {"killed", "x", killed(9), "error", std::nullopt, std::nullopt,
       "检测组件退出失败：signal: 9 (SIGKILL)"},
      {"dumped core", "x", killed(11, true), "error", std::nullopt, std::nullopt,
       "检测组件退出失败：signal: 11 (SIGSEGV) (core dumped)"},
      {"failed exit with output", "x", exited(1, "npm ERR! boom\n", "error: broken\n"), "error",
       std::nullopt, std::nullopt, "npm ERR! boom\nerror: broken"},
      {"verdict on standard error is not taken", "x",
       exited(1, "", "{\"status\":\"installed\"}\nfatal: gone\n"), "error", std::nullopt,
       std::nullopt, "fatal: gone"},
      {"codex under the Windows folder", "codex",
       exited(0,
              "{\"status\":\"installed\",\"version\":\"1.2\",\"path\":\"C:/Users/a/AppData/Local/"
              "OpenAI/Codex/bin/1.2/codex.exe\"}"),
       "not-installed", std::nullopt, std::nullopt, std::nullopt},
      {"codex error keeps its explanation", "codex",
       exited(0,
              "{\"status\":\"error\",\"detail\":\"d\",\"path\":\"x\\\\openai\\\\CODEX\\\\bin\\\\"
              "v\\\\codex.CMD\"}"),
       "not-installed", std::nullopt, std::nullopt, "d"},
      {"codex one folder deeper stays", "codex",
       exited(0, "{\"status\":\"installed\",\"path\":\"C:/OpenAI/Codex/bin/1.2/x/codex.exe\"}"),
       "installed", std::nullopt, "C:/OpenAI/Codex/bin/1.2/x/codex.exe", std::nullopt},
      {"codex no folder stays", "codex",
       exited(0, "{\"status\":\"installed\",\"path\":\"C:/OpenAI/Codex/bin//codex.exe\"}"),
       "installed", std::nullopt, "C:/OpenAI/Codex/bin//codex.exe", std::nullopt},
      {"another Agent at that path stays", "codex-cli",
       exited(0, "{\"status\":\"installed\",\"path\":\"C:/OpenAI/Codex/bin/1.2/codex.exe\"}"),
       "installed", std::nullopt, "C:/OpenAI/Codex/bin/1.2/codex.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since the checks below print only the values.
    SCOPED_TRACE(c.name);
    AgentSnapshot s = detection_snapshot(c.id, c.run);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_FALSE(s.logPath);
  }
}

// A detail of two spaces counts as none, so the diagnostic lines are built instead. The verdict
// line is dropped from the output, which leaves "warn: y" as the reason.
TEST(DetectionSnapshot, BrokenWithBlankDetailGetsTheFailureDetail) {
  auto s = detection_snapshot(
      "x", exited(2, "{\"status\":\"broken\",\"detail\":\"  \",\"command\":\"x\"}\nwarn: y\n"));
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.detail, "status=broken\ncommand=x\nexitStatus=exit status: 2\nreason=warn: y");
  // The verdict is the only output and names no command, so both the command and the reason fall
  // back to their fixed texts.
  auto silent = detection_snapshot("x", exited(2, "{\"status\":\"error\"}"));
  EXPECT_EQ(silent.detail,
            "status=error\ncommand=未解析到可执行文件\nexitStatus=exit status: 2\n"
            "reason=检测命令返回失败，但没有输出错误文本");
}

// The verdict holds both command "c" and path "/p", and the path is the one shown. The order of
// the lines is fixed by the code and not by the JSON: searchedPaths comes before nodePath in the
// input but last in the text.
TEST(DetectionFailureDetail, AllLinesInOrderAndTheLimit) {
  auto verdict = parse_detection_line(
      R"( {"status":"error","command":"c","path":"/p","detail":"why","probeArgs":["--version","-q"],)"
      R"("searchedPaths":["/a","/b"],"nodePath":"/n","npmPath":"/m","npmPrefix":"/pre","exitCode":-3} )");
  // Stops here if the line was not read, because the verdict is dereferenced next.
  ASSERT_TRUE(verdict);
  // The run exits with 1 while the verdict reports -3, which shows that exitStatus and exitCode
  // come from different places.
  EXPECT_EQ(detection_failure_detail(*verdict, exited(1, "")),
            "status=error\ncommand=/p\nexitStatus=exit status: 1\nreason=why\n"
            "probeArgs=--version -q\nexitCode=-3\nnodePath=/n\nnpmPath=/m\nnpmPrefix=/pre\n"
            "searchedPaths=/a | /b");

  DetectionOutput long_detail;
  long_detail.status = "error";
  std::string many;
  // 13000 characters of three bytes each make 39000 bytes, past the limit of 12000 by either
  // count. A limit in bytes would leave only about 4000 characters and fail the check below.
  for (int i = 0; i < 13000; ++i) many += "检";
  long_detail.detail = many;
  auto text = detection_failure_detail(long_detail, exited(1, ""));
  EXPECT_EQ(base::count_runes(text), kDetectionFailureDetailLimit);
  // The start of the text survives, so the cut is made at the end.
  EXPECT_TRUE(text.starts_with("status=error\n"));
}

// One value of the wrong type discards the whole line, even in an optional field: probeArgs
// holding a number does so, and so does exitCode 2147483648, one more than a 32-bit signed integer
// can hold. A null status counts as a missing one. Unknown keys may hold anything, and tabs or
// spaces around the object are accepted.
TEST(DetectionLine, OnlyWholeObjectsWithAStatusOfTheRightTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"{\"status\":\"installed\"}", true},
      {"\t{\"status\":\"x\",\"unknown\":{\"a\":[]}} ", true},
      {"{}", false},
      {"{\"status\":null}", false},
      {"{\"status\":\"installed\",\"exitCode\":2147483648}", false},
      {"{\"status\":\"installed\",\"probeArgs\":[1]}", false},
      {"[\"status\"]", false},
      {"{\"status\":\"installed\"}{}", false},
  };
  for (const auto& [line, ok] : cases) {
    EXPECT_EQ(parse_detection_line(line).has_value(), ok) << line;
  }
}

// Standard output comes before standard error, each line is trimmed, and a verdict is dropped from
// either stream. The status word does not matter for that: "x" is no known word, but its line
// still reads as a verdict.
TEST(DetectionOutputDetail, DropsVerdictsAndBlankLines) {
  EXPECT_EQ(detection_output_detail(
                exited(1, "  one  \n\n{\"status\":\"installed\"}\n", " {\"status\":\"x\"}\n two")),
            "one\ntwo");
  // A run that printed nothing but its verdict gives empty text, the case in which callers turn to
  // their fixed sentences.
  EXPECT_EQ(detection_output_detail(exited(1, "{\"status\":\"installed\"}", "")), "");
}

// The runner kind is copied as it is, with its leading space.
TEST(ProfileContextDetail, RunnerKindAndPathEntries) {
  testing::ScopedEnv env;
  env.set("PATH", "/a:/b");
  CatalogAgentProfile p = empty_runtime_profile_base("a");
  p.runnerKind = " workflow";
  EXPECT_EQ(profile_context_detail(p), "runnerKind= workflow; pathEntries=2");
  // An empty PATH counts as one entry, not none, while "/a:/b" counts as two.
  env.set("PATH", "");
  EXPECT_EQ(profile_context_detail(p), "runnerKind= workflow; pathEntries=1");
}

}  // namespace
}  // namespace tavrin::agent_management
