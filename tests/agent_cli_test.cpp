// The tavrin-agent entry: which words dispatch, what the usage line says and
// which exit status each kind of mistake gets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/agent_run.h"

namespace {

using tavrin::testing::agent_command;
using tavrin::testing::run_to_end;

const std::string kUsageLine =
    "usage: tavrin-agent <catalog|runtime-profile|offerings|job|download|daemon|task|"
    "api-proxy|check-api|profile|config|attach|terminal-attach> [options]\n";

TEST(AgentCli, UnknownOrMissingSubcommandPrintsUsageAndExits2) {
  tavrin::testing::TempHome home;
  const std::vector<std::vector<std::string>> cases = {{}, {"Task"}, {"tasks"}, {"--help"}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : "'" + args[0] + "'");
    auto r = run_to_end(agent_command(args, home));
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, kUsageLine);
  }
}

TEST(AgentCli, EveryTableWordIsDispatched) {
  tavrin::testing::TempHome home;
  // Words outside the usage line are accepted too.
  for (const char* word :
       {"job", "task", "attach", "config", "daemon", "catalog", "profile", "download", "api-proxy",
        "check-api", "offerings", "runtime-profile", "terminal-attach", "runtime-cache-refresh"}) {
    SCOPED_TRACE(word);
    auto r = run_to_end(agent_command({word, "--no-such-flag-here"}, home));
    EXPECT_NE(r.status.code, 0);
    EXPECT_EQ(r.err.find("usage: tavrin-agent <"), std::string::npos) << r.err;
  }
}

}  // namespace
