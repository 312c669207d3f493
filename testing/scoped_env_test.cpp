/*
 * Checks that ScopedEnv puts variables back both when a fatal assertion cuts a function short and
 * when one variable changes several times in a scope. Values are compared as optionals, so unset
 * and empty stay distinct.
 */
#include "testing/scoped_env.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::testing {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A test body that changes HOME and then fails an assertion, leaving early.
void change_home_then_fail() {
  ScopedEnv scoped;
  scoped.set("HOME", "/tmp/tavrin-scoped-env-elsewhere").unset("XDG_DATA_HOME");
  ASSERT_TRUE(false) << "failed on purpose";
}

TEST(ScopedEnv, FailedAssertionLeavesHomeAsItWas) {
  ScopedEnv outer;
  outer.set("HOME", "/tmp/tavrin-scoped-env-home")
      .set("XDG_DATA_HOME", "/tmp/tavrin-scoped-env-data");
  // The fatal assertion returns from the function, which destroys its guard; the macro absorbs the
  // expected failure.
  EXPECT_FATAL_FAILURE(change_home_then_fail(), "failed on purpose");
  EXPECT_EQ(env("HOME"), "/tmp/tavrin-scoped-env-home");
  EXPECT_EQ(env("XDG_DATA_HOME"), "/tmp/tavrin-scoped-env-data");
}

TEST(ScopedEnv, RestoresInReverseOrderAndRemovesWhatWasUnset) {
  unsetenv("TAVRIN_SCOPED_ENV_PROBE");
  {
    // Saves unset, "one", "two" in that order; restoring them first to last would leave "two"
    // behind.
    ScopedEnv scoped("TAVRIN_SCOPED_ENV_PROBE", "one");
    scoped.set("TAVRIN_SCOPED_ENV_PROBE", "two").unset("TAVRIN_SCOPED_ENV_PROBE");
    EXPECT_EQ(env("TAVRIN_SCOPED_ENV_PROBE"), std::nullopt);
  }
  EXPECT_EQ(env("TAVRIN_SCOPED_ENV_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::testing
