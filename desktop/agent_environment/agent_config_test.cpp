// Agent configuration: the adapter check as a table.

#include "desktop/agent_environment/agent_config.h"

#include <gtest/gtest.h>

namespace tavrin::agent_environment {
namespace {

// Each row runs one catalog and requested pair; an id differing only in case must fail, while
// surrounding blanks must not matter.
TEST(ValidatedConfigAdapter, Cases) {
  struct Case {
    const char* catalog;
    std::optional<std::string> requested;
    std::string want;  // the id, or the failure text
  } cases[] = {
      {" codex.toml.v1 ", std::nullopt, "codex.toml.v1"},
      {"codex.toml.v1", "", "codex.toml.v1"},
      {"codex.toml.v1", " \t", "codex.toml.v1"},
      {"codex.toml.v1", " codex.toml.v1 ", "codex.toml.v1"},
      {"codex.toml.v1", "CODEX.toml.v1", std::string(kAdapterMismatch)},
      {"", "codex.toml.v1", std::string(kNoConfigCapability)},
      {"  ", std::nullopt, std::string(kNoConfigCapability)},
  };
  for (const auto& c : cases) {
    auto got = validated_config_adapter(c.catalog, c.requested);
    // One column serves both outcomes: a success is compared by its id, a failure by its message,
    // so an unexpected error shows its text in the test output.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.catalog;
  }
}

}  // namespace
}  // namespace tavrin::agent_environment
