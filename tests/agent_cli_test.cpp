// The tavrin-agent entry: which words dispatch, what the usage line says and
// which exit status each kind of mistake gets.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

const std::string kAgent = std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";
const std::string kUsageLine =
    "usage: tavrin-agent <catalog|runtime-profile|offerings|job|download|daemon|task|"
    "api-proxy|check-api|profile|config|attach|terminal-attach> [options]\n";

struct Outcome {
  int status;
  std::string err;
};

Outcome run_agent(const std::string& args) {
  char path[] = "/tmp/agent-cli-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::string cmd = kAgent + " " + args + " </dev/null >/dev/null 2>" + path;
  int raw = std::system(cmd.c_str());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ss.str()};
}

TEST(AgentCli, UnknownOrMissingSubcommandPrintsUsageAndExits2) {
  for (const char* args : {"", "Task", "tasks", "--help", "''"}) {
    SCOPED_TRACE(args);
    Outcome r = run_agent(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kUsageLine);
  }
}

TEST(AgentCli, EveryTableWordIsDispatched) {
  // Words outside the usage line are accepted too.
  for (const char* word : {"job", "task", "attach", "config", "daemon", "catalog", "profile",
                           "download", "api-proxy", "check-api", "offerings", "runtime-profile",
                           "terminal-attach", "runtime-cache-refresh"}) {
    SCOPED_TRACE(word);
    Outcome r = run_agent(std::string(word) + " --no-such-flag-here");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("usage: tavrin-agent <"), std::string::npos) << r.err;
  }
}

}  // namespace
