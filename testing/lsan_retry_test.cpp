// testing/lsan_retry, the sanitizer build's test launcher, with a stand-in
// test: only a crash of the leak checker after a passing run is run again,
// and only once.

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_home.h"

namespace tavrin::testing {
namespace {

constexpr const char* kCrash =
    "echo 'Tracer caught signal 11: addr=0x14e0'; "
    "echo '==307==LeakSanitizer has encountered a fatal error.'; exit 1";

struct RetryCase {
  const char* name;
  std::string first;  // what the stand-in's first run prints and how it ends
  std::string later;  // and every later run
  int status;         // the launcher's exit status
  int runs;           // how many times the stand-in ran
};

TEST(LsanRetry, RunsAgainOnlyWhenTheLeakCheckerCrashedAfterAPass) {
  const RetryCase cases[] = {
      {"a crash of the checker, then a pass", kCrash, "echo passed; exit 0", 0, 2},
      {"a crash of the checker every time", kCrash, kCrash, 1, 2},
      {"a leak found", "echo '==1==ERROR: LeakSanitizer: detected memory leaks'; exit 23",
       "exit 0", 23, 1},
      {"a failed test, then the crash",
       "echo '[  FAILED  ] A.B'; echo '==1==LeakSanitizer has encountered a fatal error.'; "
       "exit 1",
       "exit 0", 1, 1},
      {"a plain failure", "echo no; exit 3", "exit 0", 3, 1},
      {"a pass", "exit 0", "exit 1", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome dir;
    const std::string runs = dir.root() + "/runs";
    put_file(dir.root() + "/stand-in",
             "echo run >> '" + runs + "'\n"
             "if [ \"$(wc -l < '" + runs + "')\" -eq 1 ]; then " + c.first + "; fi\n" +
             c.later + "\n");
    const std::string command = std::string(TAVRIN_SOURCE_DIR) + "/testing/lsan_retry sh '" +
                                dir.root() + "/stand-in' > /dev/null";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << raw;
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    const std::string log = slurp(runs);
    EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), c.runs);
  }
}

}  // namespace
}  // namespace tavrin::testing
