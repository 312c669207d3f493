// Variant rules and the Agent adapter's choice of session adapter.

#include "internal/sessionadapter/agent_adapter.h"

#include <gtest/gtest.h>

namespace tavrin::sessionadapter {
namespace {

TEST(VariantRulesTest, TheHeaviestMatchingRuleWins) {
  // Agent, platform, feature, exact, minimum, maximum, variant.
  const std::vector<VariantRule> rules = {
      {"codex", "macos", "session-id", "", "1.2", "", "by-platform"},
      {"codex", "*", "session-id", "1.2.0", "", "", "exact"},
  };
  // Both rules match, "macos" through the family prefix; 100 + 1 beats 8.
  EXPECT_EQ(ResolveVariantFromRules(rules, "codex", "1.2", "macos-x86_64", "session-id"),
            "by-platform");
  // The platform rules out the first entry, and 1.2 equals the exact 1.2.0 because missing
  // components count as 0.
  EXPECT_EQ(ResolveVariantFromRules(rules, "codex", "1.2", "linux", "session-id"), "exact");
  // Without digits neither the minimum nor the exact version can be compared, so both rules fail.
  EXPECT_EQ(ResolveVariantFromRules(rules, "codex", "no digits", "macos-x86_64", "session-id"),
            "default");
  // 1.10.2 clears the minimum 1.2 since 10 > 2 as numbers, and "DARWIN" is lowered and read as
  // macos.
  EXPECT_EQ(ResolveVariantFromRules(rules, " codex ", "v1.10.2-beta", "DARWIN", "session-id"),
            "by-platform");
  // Unlike the platform, the Agent id is compared with its letter case.
  EXPECT_EQ(ResolveVariantFromRules(rules, "Codex", "1.2", "macos", "session-id"), "default");
  EXPECT_EQ(ResolveVariantFromRules(rules, "codex", "1.2", "macos", "other"), "default");

  // A rule without platform and versions weighs 0, which beats nothing.
  const std::vector<VariantRule> bare = {
      {"grok", "", "session-id", "", "", "", " any "},
      {"grok", "", "session-id", "", "", "", "later"},
      {"grok", "", "session-id", "", "", "", " "},
  };
  // The first two rules tie at 0 and the earlier one stays; its variant comes back trimmed.
  EXPECT_EQ(ResolveVariantFromRules(bare, "grok", "", "", "session-id"), "any");
}

TEST(VariantRulesTest, VersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {{"1.2", "1.2.0", 0},
               {"1.10", "1.9", 1},
               {"v2", "10", -1},
               {"x", "1", std::nullopt},
               {"99999999999999999999", "1", std::nullopt}};
  // "1.10" against "1.9" tells numeric from textual order, and the twenty nines exceed 64 bits.
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(AgentAdapterTest, ForVersionChoosesByAgentId) {
  auto a = ForVersion(" claude-code ", " 2.0 ", " ", "");
  EXPECT_EQ(a.ID(), "claude-code");
  // Equal addresses show that both calls reach the same shared object.
  EXPECT_EQ(&a.SessionAdapter(), &ForVariant("claude-code"));
  EXPECT_TRUE(a.SessionAdapter().ResumeSupported());
  EXPECT_EQ(a.Variant(kSessionIDFeature), "default");
  EXPECT_FALSE(ForVersion("Claude-Code", "").SessionAdapter().ResumeSupported());
  // No factory has this key, so the ordinary Codex reader answers.
  EXPECT_EQ(&ForVariant("codex", "unknown-variant"), &ForVariant("codex"));
  EXPECT_TRUE(DefaultResumable(" GROK "));
  EXPECT_FALSE(DefaultResumable("grok-build"));
}

}  // namespace
}  // namespace tavrin::sessionadapter
