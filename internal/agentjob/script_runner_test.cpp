// The script runner with real bash children: checks before anything is
// written, the contract environment, result files, output capture and line
// logging, and the removal of the temporary directory.

#include "internal/agentjob/script_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentjob/plan_builder_test.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::agentjob {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Fixture that gives a test its own home directory and points TMPDIR into it, so that whatever the
// runner leaves behind can be counted by temp_entries(). The request, the digest and the captured
// log live as long as the test, so several run() calls in one test act like scripts of one
// workflow.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.root() + "/tmp";
    fs::create_directories(tmp_);
    // The working directories of the scripts are made below TMPDIR; ContractEnvironmentAndResults
    // checks this through pwd. Without this line they would land outside tmp_ and the counts of 0
    // would prove nothing.
    env_.set("TMPDIR", tmp_);
    marker_ = home_.root() + "/ran";
  }
  // Wraps the script in a profile and runs it under a context that is not cancelled. request_ goes
  // in by reference, so results written by one script are still there for the next call, and
  // digest_ is overwritten by each call.
  base::Result<void> run(const pc::RuntimeScript& s, pc::Raw permissions = std::nullopt,
                         std::string proxy = "") {
    return runRegisteredScript(base::Context::background(), proxy, &log_, request_,
                               script_profile(s, std::move(permissions)), &digest_);
  }
  // Counts direct children of tmp_ only. A left-over script directory therefore counts as 1,
  // however many files it holds.
  int temp_entries() const {
    int n = 0;
    for (auto it = fs::directory_iterator(tmp_); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // Reads up to 1 MiB and turns a read failure into an empty string, so a missing file and an
  // empty one look the same to the caller.
  std::string slurp(const std::string& path) {
    auto r = base::read_file(path, 1 << 20);
    return r ? *r : "";
  }

  // Declaration order matters here: env_ is destroyed before home_, so TMPDIR is restored before
  // the home goes, and capture_ must come before log_, which is built from it.
  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::string tmp_, marker_;
  std::shared_ptr<base::CaptureHandler> capture_ = std::make_shared<base::CaptureHandler>();
  base::Logger log_{capture_};
  RunRequest request_{.agentId = "demo", .operation = "install", .actionOperation = "install"};
  std::string digest_;
};

TEST_F(ScriptRunnerTest, RefusedBeforeAnythingIsWritten) {
  // The marker file is the proof that bash ran: a refused script must not create it, and the
  // unchanged script at the end of the test must.
  const std::string body = "touch '" + marker_ + "'\n";
  auto good = shell_script("s1", body);
  struct Case {
    const char* name;
    std::function<void(pc::RuntimeScript&)> change;
    std::string want;
  };
  // Each case spoils one thing in a script that would otherwise run and expects the exact message.
  // Where the content itself is the fault, the digest is computed again so that it still matches;
  // otherwise the digest mismatch could answer in place of the content rule.
  const Case cases[] = {
      {"blank digest", [](auto& s) { s.sha256 = " "; },
       "lifecycle script \"s1\" has no published sha256"},
      {"wrong digest", [](auto& s) { s.sha256 = std::string(64, 'a'); },
       "lifecycle script \"s1\" does not match its published sha256"},
      {"content changed", [](auto& s) { s.content += "id\n"; },
       "lifecycle script \"s1\" does not match its published sha256"},
      {"blank id", [](auto& s) { s.scriptId = " "; }, "lifecycle script identity is invalid"},
      {"white space only",
       [](auto& s) {
         s.content = " \n";
         s.sha256 = base::sha256_hex(s.content);
       },
       "lifecycle script content is empty"},
      {"too long",
       [](auto& s) {
         // One byte over the limit. AScriptOfExactlyOneMebibyteRuns covers the other side of the
         // same boundary.
         s.content = std::string(kMaxScriptBytes + 1, '#');
         s.sha256 = base::sha256_hex(s.content);
       },
       "lifecycle script content is invalid"},
      {"other platform", [](auto& s) { s.platforms = {"windows-x64"}; },
       "lifecycle script platform mismatch: macos-x86_64"},
      {"Shell", [](auto& s) { s.interpreter = "Shell"; }, "未注册的 Agent 脚本解释器: Shell"},
      {"powershell", [](auto& s) { s.interpreter = "powershell"; },
       "PowerShell Agent 脚本只能在 Windows 执行"},
      {"NUL byte",
       [](auto& s) {
         // The explicit length of 9 counts the NUL: "echo a" is 6 bytes, then the NUL, "b" and the
         // newline. Built without a length, the string would stop at the NUL and hold a harmless
         // "echo a".
         s.content = std::string("echo a\0b\n", 9);
         s.sha256 = base::sha256_hex(s.content);
       },
       "Agent 脚本内容为空或无效"},
      {"node is not rendered", [](auto& s) { s.interpreter = "node"; },
       "render Agent script s1: unsupported script template interpreter \"node\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up and hide which one caused the
    // refusal.
    auto s = good;
    c.change(s);
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(temp_entries(), 0);
  }
  // The last case changed the interpreter but not the content or the digest, so digest_ holds the
  // good value: the digest is reported even for a script that is then refused.
  EXPECT_EQ(digest_, good.sha256);
  // The unchanged script runs, which shows that the refusals above came from the changes and that
  // the marker does appear when bash is started.
  ASSERT_TRUE(run(good));
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_EQ(temp_entries(), 0);
}

// A profile that is not one script is refused before its digest is known.
TEST_F(ScriptRunnerTest, AProfileThatIsNotAScriptIsRefused) {
  struct Case {
    const char* name;
    pc::Raw config;
    std::string want;
  };
  const Case cases[] = {
      {"config not an object", pc::Value::array({1}),
       "decode script profile: json: cannot unmarshal array into Go value of type struct { "
       "Script platform.RuntimeScript }"},
      {"script not an object", pc::Value{{"script", "echo hi"}},
       "decode script profile: json: cannot unmarshal string into Go value of type "
       "platformclient.RuntimeScript"},
      {"no script", pc::Value::object(), "lifecycle script identity is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale value is planted so that the check below can tell a digest that was cleared from one
    // that was left alone.
    digest_ = "earlier";
    // The plan is filled in by hand because run() takes a RuntimeScript and cannot express a
    // config of the wrong shape.
    RuntimeExecutionPlan p;
    p.runnerKind = "script";
    p.config = c.config;
    auto r = runRegisteredScript(base::Context::background(), "", &log_, request_, p, &digest_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(digest_, "");
    EXPECT_EQ(temp_entries(), 0);
  }
}

TEST_F(ScriptRunnerTest, AScriptOfExactlyOneMebibyteRuns) {
  std::string content = "touch '" + marker_ + "'\n";
  // Pads with a shell comment to the exact limit. With a first line of 40 bytes this adds 1048576
  // - 40 - 1 = 1048535 hashes and a newline, which makes 1048576 bytes in total.
  content += std::string(kMaxScriptBytes - content.size() - 1, '#') + "\n";
  ASSERT_EQ(content.size(), kMaxScriptBytes);
  ASSERT_TRUE(run(shell_script("big", content)));
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(ScriptRunnerTest, ContractEnvironmentAndResults) {
  testing::ScopedEnv env;
  // HTTP_PROXY comes from the parent process. The first run passes no proxy, so the inherited
  // value must go through unchanged; the second run passes one and must replace it.
  env.set("TAVRIN_INSTALL_PATH", "/opt/demo").set("HTTP_PROXY", "http://inherited:1");
  // With TAVRIN_WORK_DIR unset, its value is taken from TAVRIN_WORKING_DIRECTORY and trimmed: "
  // /work/dir " arrives as "/work/dir".
  env.unset("TAVRIN_WORK_DIR").set("TAVRIN_WORKING_DIRECTORY", " /work/dir ");
  const std::string out = home_.root() + "/env.txt";
  // Dumps the environment, appends the working directory, then writes one result with a valid key
  // and one whose key holds a space.
  auto first = shell_script("first", "env > '" + out + "'\npwd >> '" + out +
                                         "'\nprintf 'STATUS=installed\\nbad key=1\\n' > "
                                         "\"$TAVRIN_RESULT_FILE\"\n");
  request_.removeUserData = true;
  ASSERT_TRUE(run(first));
  std::string env_text = slurp(out);
  // The newline at the end of an expected entry pins the whole value, so "TAVRIN_PROXY_URL=\n"
  // means set but empty. TAVRIN_DOWNLOADER has none because its path depends on the machine; it is
  // checked just for being absolute.
  for (const char* want :
       {"TAVRIN_SCRIPT_ID=first\n", "TAVRIN_AGENT_ID=demo\n", "TAVRIN_AGENT_OPERATION=install\n",
        "TAVRIN_OPERATION=install\n", "TAVRIN_PLATFORM=macos-x86_64\n",
        "TAVRIN_INSTALL_PATH=/opt/demo\n", "TAVRIN_WORK_DIR=/work/dir\n", "TAVRIN_PROXY_URL=\n",
        "TAVRIN_REMOVE_USER_DATA=true\n", "HTTP_PROXY=http://inherited:1\n",
        "TAVRIN_DOWNLOADER=/"}) {
    EXPECT_NE(env_text.find(want), std::string::npos) << want << "\n" << env_text;
  }
  // The leading newline ties the match to the start of a line, which makes it the pwd output and
  // not a variable that happens to contain the same path.
  EXPECT_NE(env_text.find("\n" + tmp_ + "/tavrin-agent-asset-"), std::string::npos) << env_text;
  EXPECT_EQ(env_text.find("HTTPS_PROXY="), std::string::npos);
  EXPECT_EQ(request_.ResultVars["STATUS"], "installed");
  // A size of 1 shows that "bad key=1" was dropped without failing the run.
  EXPECT_EQ(request_.ResultVars.size(), 1u);

  // A later script of the same run sees the results; a proxy sets all four.
  auto second = shell_script("second", "env > '" + out + "'\n");
  ASSERT_TRUE(run(second, std::nullopt, "http://u:p@127.0.0.1:9"));
  env_text = slurp(out);
  for (const char* want :
       {"TAVRIN_RESULT_STATUS=installed\n", "HTTP_PROXY=http://u:p@127.0.0.1:9\n",
        "https_proxy=http://u:p@127.0.0.1:9\n", "TAVRIN_PROXY_URL=http://u:p@127.0.0.1:9\n"}) {
    EXPECT_NE(env_text.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(temp_entries(), 0);
}

// A result named FILE would be TAVRIN_RESULT_FILE for the scripts after
// it; the runner's own contract variables are never replaced by results.
TEST_F(ScriptRunnerTest, AResultNeverReplacesTheNextScriptsResultFile) {
  const std::string elsewhere = home_.root() + "/elsewhere";
  ASSERT_TRUE(
      run(shell_script("first", "echo 'FILE=" + elsewhere + "' > \"$TAVRIN_RESULT_FILE\"\n")));
  // If the FILE result had become TAVRIN_RESULT_FILE, this script would write to the other path:
  // STATUS would be missing from the results and the file "elsewhere" would exist.
  ASSERT_TRUE(run(shell_script("detect", "echo STATUS=installed > \"$TAVRIN_RESULT_FILE\"\n")));
  EXPECT_EQ(request_.ResultVars["STATUS"], "installed");
  EXPECT_FALSE(fs::exists(elsewhere));

  // The same rule without a process. FILE would map to TAVRIN_RESULT_FILE, which the contract
  // already holds, so it is dropped, while OTHER becomes TAVRIN_RESULT_OTHER. An empty downloader
  // path adds no variable, but an empty proxy still yields "TAVRIN_PROXY_URL=".
  auto env = scriptEnvironmentWithMetadata({}, "", "", {{"TAVRIN_RESULT_FILE", "/own/result.env"}},
                                           {{"FILE", "/elsewhere"}, {"OTHER", "x"}});
  std::vector<std::string> want = {"TAVRIN_PROXY_URL=", "TAVRIN_RESULT_FILE=/own/result.env",
                                   "TAVRIN_RESULT_OTHER=x"};
  EXPECT_EQ(env, want);
}

TEST_F(ScriptRunnerTest, ResultFileLines) {
  // The byte order mark and the carriage return are stripped. Keys that start with a digit, are in
  // lower case or contain a space are dropped, as is a line without "=". "  VERSION= 1.0  " loses
  // its outer blanks but keeps the one after "=", giving " 1.0". The second A replaces the first.
  const std::string text =
      "\xEF\xBB\xBF"
      "STATUS=installed\r\n"
      "A=b=c\n"
      "lower=1\n"
      "1ABC=1\n"
      "export KEY=1\n"
      "  VERSION= 1.0  \n"
      "NOEQUALS\n"
      "A=later\n";
  auto got = parseScriptResults(text);
  std::map<std::string, std::string> want = {
      {"STATUS", "installed"}, {"A", "later"}, {"VERSION", " 1.0"}};
  EXPECT_EQ(got, want);
  // Checked apart because the text above overwrites A. The split is at the first "=", so the value
  // keeps the second one.
  EXPECT_EQ(parseScriptResults("A=b=c")["A"], "b=c");
}

// What a script leaves in place of its result file is read only when it is
// a regular file, and never waited on: a named pipe there fails the run at
// once with the reason, as does a directory or a link, and the script's own
// failure is kept beside it.
TEST_F(ScriptRunnerTest, AResultFileThatIsNotARegularFileFailsTheRunAtOnce) {
  // Where each script's result file was, so that a run that waits on a pipe
  // can be let go by the test instead of holding it.
  const std::string where = home_.root() + "/result-path";
  // Put in front of each body, so the path is on record before the script replaces the file, even
  // if the run then hangs or fails.
  const std::string note = "echo \"$TAVRIN_RESULT_FILE\" > '" + where + "'\n";
  const std::string not_regular = ": not a regular file";
  // The text of ELOOP, which an open that refuses to follow links gives for a link. It is the same
  // whatever the link points to, so even a link to a regular file with a valid result is refused.
  const std::string linked = ": Too many levels of symbolic links";
  struct Case {
    const char* name;
    std::string body;
    std::string failure;  // the script's own, before the result's reason
    std::string reason;   // after "open <result file>"
  };
  const Case cases[] = {
      {"a named pipe", "rm -f \"$TAVRIN_RESULT_FILE\"\nmkfifo \"$TAVRIN_RESULT_FILE\"\n", "",
       not_regular},
      {"a named pipe left by a failing script",
       "mkfifo \"$TAVRIN_RESULT_FILE\"\necho STATUS=x >&2\nexit 3\n",
       "Agent 脚本 s1 执行失败: exit status 3: STATUS=x\n", not_regular},
      {"a directory", "mkdir \"$TAVRIN_RESULT_FILE\"\n", "", not_regular},
      {"a link to a named pipe",
       "mkfifo pipe\nln -s \"$PWD/pipe\" \"$TAVRIN_RESULT_FILE\"\n", "", linked},
      {"a link to a device", "ln -s /dev/zero \"$TAVRIN_RESULT_FILE\"\n", "", linked},
      {"a link to a file with a result",
       "echo STATUS=installed > elsewhere\nln -s \"$PWD/elsewhere\" \"$TAVRIN_RESULT_FILE\"\n",
       "", linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One earlier result is planted to show that a failed read neither adds to the results nor
    // clears them.
    request_.ResultVars = {{"EARLIER", "kept"}};
    std::promise<base::Result<void>> result;
    auto done = result.get_future();
    // The run gets its own thread so that the test can notice a run that blocks on a pipe; a
    // direct call would hang the whole test program.
    std::thread runner([&] { result.set_value(run(shell_script("s1", note + c.body))); });
    const bool ended = testing::eventually("the run to end", [&] {
      return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (!ended) {
      // Each open of the writer's end lets one waiting open return.
      const std::string pipe(base::trim_space(slurp(where)));
      ADD_FAILURE() << "the run waited on " << pipe;
      while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // O_NONBLOCK keeps the test itself from blocking: opening a pipe for writing this way
        // fails at once when no reader is there, and the loop tries again 10 ms later.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    // The thread must be joined before an assertion can return from the test, since destroying a
    // joinable std::thread ends the program.
    runner.join();
    auto r = done.get();
    ASSERT_FALSE(r);
    const std::string file(base::trim_space(slurp(where)));
    EXPECT_EQ(r.error().message(),
              c.failure + "read Agent script result s1: open " + file + c.reason);
    EXPECT_EQ(request_.ResultVars, (std::map<std::string, std::string>{{"EARLIER", "kept"}}));
    // The run's directory is gone by now, as the next check confirms, so this also covers the
    // marker lookup on a path that does not exist: it reports false.
    EXPECT_FALSE(scriptResultHasMarker(file, "REBOOT_REQUIRED"));
    EXPECT_EQ(temp_entries(), 0);
  }
  // A regular file and no file at all are as before.
  ASSERT_TRUE(run(shell_script("s2", "echo STATUS=installed > \"$TAVRIN_RESULT_FILE\"\n")));
  EXPECT_EQ(request_.ResultVars["STATUS"], "installed");
  // A script that deletes its result file still succeeds; absence means no results, not an error.
  ASSERT_TRUE(run(shell_script("s3", "rm -f \"$TAVRIN_RESULT_FILE\"\n")));
}

// The marker is found despite its lower-case key, which parseScriptResults would drop. The error
// has the kind kRestartRequired, which run_action relies on to stop the workflow, and its text
// still starts with the script's exit status.
TEST_F(ScriptRunnerTest, ARestartRequestKeepsTheScriptsError) {
  auto s = shell_script("reboot",
                        "echo 'tavrin_reboot_required=TRUE' > \"$TAVRIN_RESULT_FILE\"\nexit 3\n");
  auto r = run(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::kRestartRequired));
  EXPECT_EQ(r.error().message(), "exit status 3\n" + std::string(kRestartRequired));
}

TEST_F(ScriptRunnerTest, OutputIsCappedInTheErrorAndLoggedLineByLine) {
  // 2 MiB of output in 64 lines of 32 KiB, then a failure.
  auto s = shell_script("loud",
                        "for i in $(seq 64); do head -c 32768 /dev/zero | tr '\\0' x; echo; done\n"
                        "exit 1\n");
  auto r = run(s);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  const std::string prefix = "Agent 脚本 loud 执行失败: exit status 1: ";
  ASSERT_TRUE(msg.starts_with(prefix)) << msg.substr(0, 200);
  EXPECT_TRUE(msg.ends_with("\n[output truncated]"));
  // The cap of 1048576 bytes applies to the output alone; the prefix and the truncation note come
  // on top of it.
  EXPECT_EQ(msg.size(), prefix.size() + 1048576 + std::string("\n[output truncated]").size());
  // Every byte is logged, in pieces of at most 16384 (a line that reaches
  // that size, or the once-a-second flush, ends a piece).
  std::size_t logged = 0, longest = 0;
  for (const auto& line : records_named(*capture_, "published script output")) {
    logged += attr(line, "line").size();
    longest = std::max(longest, attr(line, "line").size());
  }
  // The log is not capped: 64 lines of 32768 bytes are 2097152 bytes, twice what the error keeps.
  // Newlines are not part of the logged pieces and are not counted.
  EXPECT_EQ(logged, 64u * 32768u);
  // A line of 32768 bytes is cut into two full pieces of 16384 unless a timed flush falls inside
  // it, so the longest piece reaches the limit exactly.
  EXPECT_EQ(longest, 16384u);
}

TEST_F(ScriptRunnerTest, PartialLinesReachTheLogWithinASecond) {
  // The sleep is longer than the flush interval of one second, so "abc" is logged before "def" is
  // written. Neither printf ends its text with a newline, so "abc" and "ghi" depend on a flush to
  // be logged at all.
  auto s = shell_script("slow", "printf abc; sleep 1.6; echo def >&2; printf ghi\n");
  ASSERT_TRUE(run(s));
  auto lines = records_named(*capture_, "published script output");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(attr(lines[0], "line"), "abc");  // flushed while the script slept
  EXPECT_EQ(attr(lines[1], "line"), "def");
  EXPECT_EQ(attr(lines[1], "stream"), "stderr");
  EXPECT_EQ(attr(lines[2], "line"), "ghi");  // flushed at the end
}

TEST_F(ScriptRunnerTest, PermissionProfiles) {
  // The profile "yolo" has an argument with a space, which must stay one argument; "bad" has one
  // with a line break, which makes it invalid.
  pc::Value perms = {
      {"runtime", {{"permissionProfiles", {{"yolo", {"--yolo", "a b"}}, {"bad", {"x\ny"}}}}}}};
  struct Case {
    const char* profile;
    std::string want_error;
    std::vector<std::string> want_args;
  };
  // An empty name and "default", with or without blanks around it, mean no extra arguments. An
  // unknown name is an error and does not fall back to the default.
  const Case cases[] = {
      {"", "", {}},
      {" default ", "", {}},
      {"yolo", "", {"--yolo", "a b"}},
      {"missing", "permission profile \"missing\" is not configured", {}},
      {"bad", "permission profile contains an invalid argument", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto got = runtimePermissionArgs(perms, {{"TAVRIN_PERMISSION_PROFILE", c.profile}});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want_args);
    }
  }
  // A configuration that is not an object is reported as a decoding error, even though no profile
  // was asked for.
  auto broken = runtimePermissionArgs(pc::Value("x"), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode runtime permissions: "))
      << broken.error().message();

  // Through the runner, a failure names the configuration.
  request_.operation = "startSession";
  request_.actionOperation = "start-session";
  // The script refers to the permission arguments, and the profile named in the environment is not
  // in perms, so the run is refused with the runner's own prefix before the lookup error.
  auto missing = shell_script("p", "x {{TAVRIN_PERMISSION_ARGS}}\n");
  env_.set("TAVRIN_PERMISSION_PROFILE", "missing");
  auto r = run(missing, perms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "解析 Agent 运行配置: permission profile \"missing\" is not configured");
}

// A parameter reaches the script in the variable its reference names, byte
// for byte; nothing inherited stands in for it.
TEST_F(ScriptRunnerTest, ParametersArriveThroughTheirOwnVariables) {
  // Holds a multi-byte character, a backslash and a quote, followed by a touch command. Spliced
  // into script text, it could close a quoted string and run that command, which would leave the
  // .pwned file.
  const std::string work = "/w/\xE4\xB8\xAD\\\";touch '" + marker_ + ".pwned';#";
  env_.set("TAVRIN_WORK_DIR", work);
  env_.set("TAVRIN_PARAM_WORK_DIR", "inherited");
  // perms defines two arguments for "yolo", so the third variable has no value of its own. The
  // inherited one must be removed, or the script would see an argument that nobody configured.
  env_.set("TAVRIN_PARAM_PERMISSION_ARGS_3", "inherited");
  env_.set("TAVRIN_PERMISSION_PROFILE", "yolo");
  // In GBK the byte AD can pair with the backslash that follows it as one character, which would
  // leave the quote after it without its escape. Values passed through variables do not depend on
  // such escaping.
  env_.set("LC_ALL", "zh_CN.GBK");
  pc::Value perms = {{"runtime", {{"permissionProfiles", {{"yolo", {"--yolo", "a b"}}}}}}};
  request_.actionOperation = "start-session";
  request_.ResultVars["PARAM_WORK_DIR"] = "result";
  auto s = shell_script(
      "p", "printf '%s|' {{TAVRIN_WORK_DIR}} {{TAVRIN_PERMISSION_ARGS}} >'" + marker_ +
               "'\nprintf '%s' \"$TAVRIN_PARAM_PERMISSION_ARGS_3\" >>'" + marker_ + "'\n");
  auto r = run(s, perms);
  ASSERT_TRUE(r) << r.error().message();
  // printf repeats its format for each argument, so the bars show the word boundaries: the path,
  // "--yolo" and "a b" arrive as three words. Nothing after the last bar means the third argument
  // variable was empty.
  EXPECT_EQ(slurp(marker_), work + "|--yolo|a b|");
  EXPECT_FALSE(fs::exists(marker_ + ".pwned"));
}

TEST_F(ScriptRunnerTest, CancellationStopsTheScriptsGroup) {
  // Cancelled only once the script ignores TERM, so only the kill can end it.
  auto ctx = base::Context::with_cancel(base::Context::background());
  // The trap comes before the marker, so once the marker exists TERM is already ignored. The
  // background sleep inherits that and would outlive the shell if the kill reached the shell
  // alone.
  auto s = shell_script("hang", "trap '' TERM\nsleep 100 &\n: > '" + marker_ + "'\nsleep 100\n");
  // Cancelling needs a second thread because runRegisteredScript blocks until the script has
  // ended.
  std::thread cancel([&] {
    EXPECT_EVENTUALLY(fs::exists(marker_));
    ctx->cancel();
  });
  // A null digest pointer is accepted, for callers that do not need the digest.
  auto r = runRegisteredScript(ctx, "", &log_, request_, script_profile(s), nullptr);
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Agent 脚本 hang 执行失败: signal: killed");
  EXPECT_EQ(temp_entries(), 0);
}

TEST_F(ScriptRunnerTest, EnvironmentRules) {
  std::vector<std::string> base_env = {"tavrin_agent_id=old", "TAVRIN_DOWNLOADER_X=keep",
                                       "PATH=/bin"};
  // Names are compared whole and without regard to case: "tavrin_agent_id=old" is replaced in its
  // place by the contract's value, while TAVRIN_DOWNLOADER_X is a different name and stays. The
  // empty TAVRIN_CONFIG_PATH and the invalid key "bad-key" are left out.
  auto env = scriptEnvironmentWithMetadata(
      base_env, "/bin/agent", "", {{"TAVRIN_AGENT_ID", "demo"}, {"TAVRIN_CONFIG_PATH", ""}},
      {{"STATUS", "ok"}, {"bad-key", "x"}});
  std::vector<std::string> want = {
      "TAVRIN_AGENT_ID=demo",         "TAVRIN_DOWNLOADER_X=keep", "PATH=/bin",
      "TAVRIN_DOWNLOADER=/bin/agent", "TAVRIN_PROXY_URL=",        "TAVRIN_RESULT_STATUS=ok"};
  EXPECT_EQ(env, want);
  // The operation name is trimmed and compared without regard to case, so " StartSession " counts
  // as interactive.
  EXPECT_TRUE(isInteractiveScriptOperation(" StartSession "));
  EXPECT_TRUE(isInteractiveScriptOperation("resume"));
  EXPECT_FALSE(isInteractiveScriptOperation("launchApp"));
}

TEST_F(ScriptRunnerTest, RecoveryScripts) {
  // Recovery scripts are passed as plain text with no published digest to compare, so the digest
  // of the exact text is written to the log as a record of what ran.
  auto ok = runAIScript(base::Context::background(), "shell", "echo fine; touch '" + marker_ + "'",
                        "", &log_, request_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(fs::exists(marker_));
  auto started = records_named(*capture_, "AI recovery script started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(attr(started[0], "sha256"), base::sha256_hex("echo fine; touch '" + marker_ + "'"));

  auto bad = runAIScript(base::Context::background(), "shell", "echo nope token=abc; exit 2", "",
                         &log_, request_);
  ASSERT_FALSE(bad);
  // Output that contains something like a token is replaced as a whole: the word "nope" is gone
  // from the message as well.
  EXPECT_EQ(bad.error().message(), "AI script failed: exit status 2: [redacted]");
  auto ps = runAIScript(base::Context::background(), "powershell", "x", "", &log_, request_);
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message(), "PowerShell Agent 脚本只能在 Windows 执行");
  EXPECT_EQ(temp_entries(), 0);
}

}  // namespace
}  // namespace tavrin::agentjob
