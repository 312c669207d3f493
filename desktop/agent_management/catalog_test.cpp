// The catalog child: its output rules against the recording fake
// tavrin-agent, and the whole path against the real tavrin-agent over the
// fake platform.

#include "desktop/agent_management/catalog.h"

#include <gtest/gtest.h>

#include "testing/desktop/temp_app.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/fake_platform_api.h"

namespace tavrin::agent_management {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgent;

// An empty array has its own text, kCatalogEmpty, even written as " [ ] ", while empty output
// counts as invalid. Unknown keys and surrounding white space are accepted, but one bad entry
// fails the whole output: a valid "a" followed by an entry without agentId gives kCatalogInvalid,
// not a shorter list. A repeated key is refused even when both values are equal, as with the two
// empty capabilities.
TEST(CatalogOutput, OnlyOneNonEmptyArrayOfEntriesIsRead) {
  struct Case {
    const char* out;
    std::string_view want;  // empty: read
  } cases[] = {
      {" [{\"agentId\":\"a\",\"displayName\":\"A\",\"x\":{\"y\":[1]}}]\n", ""},
      {"[]", kCatalogEmpty},
      {" [ ] ", kCatalogEmpty},
      {"null", kCatalogInvalid},
      {"{\"agentId\":\"a\"}", kCatalogInvalid},
      {"[{\"agentId\":\"a\"}] []", kCatalogInvalid},
      {"[{\"agentId\":\"a\"}]x", kCatalogInvalid},
      {"[{\"agentId\":\"a\",\"agentId\":\"b\"}]", kCatalogInvalid},
      {"[{\"agentId\":\"a\",\"capabilities\":{},\"capabilities\":{}}]", kCatalogInvalid},
      {"[{\"agentId\":\"a\"},{\"name\":\"no id\"}]", kCatalogInvalid},
      {"[{\"agentId\":7}]", kCatalogInvalid},
      {"", kCatalogInvalid},
  };
  for (const auto& c : cases) {
    auto r = read_catalog_output(c.out);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.out;
    } else {
      // This must stop the test on failure, because the next line reads the error and a result
      // that holds a value has none.
      ASSERT_FALSE(r.has_value()) << c.out;
      EXPECT_EQ(r.error().message(), c.want) << c.out;
    }
  }
}

// The comparison is on the written text, so it fixes the key order as well as which unset values
// are "", null, {} or []. The id is written as given: " a " keeps its spaces.
TEST(CatalogProfile, BaseProfileWritesThirteenKeysInOrder) {
  EXPECT_EQ(write_profile(empty_runtime_profile_base(" a ")),
            R"({"agentId":" a ","platform":"macos-x86_64","runnerKind":"","configAdapterId":"",)"
            R"("iconKey":"","apiCheck":null,"capabilities":{},"configAdapter":null,"config":null,)"
            R"("configFiles":[],"scripts":[],"workflow":null,"cachePath":null})");
}

// The second member of the key becomes the profile's capabilities, and the adapter, icon and check
// values come from the third. Null capabilities stay null here, where the base profile alone would
// write {}.
TEST(CatalogProfile, FillsOnlyFromRuntimeSettings) {
  CatalogAgentKey bare{"a", nullptr, nullptr};
  auto p = profile_from_entry("a", bare);
  EXPECT_TRUE(p.capabilities.is_null());
  EXPECT_EQ(p.configAdapterId, "");
  EXPECT_TRUE(p.apiCheck.is_null() && p.configAdapter.is_null());

  CatalogAgentKey full{"a", json{{"managedService", true}},
                       json{{"configAdapterId", "cfg"},
                            {"iconKey", "ic"},
                            {"apiCheck", {{"url", "u"}}},
                            {"configAdapter", {1, 2}}}};
  p = profile_from_entry("a", full);
  EXPECT_EQ(p.configAdapterId, "cfg");
  EXPECT_EQ(p.iconKey, "ic");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(p.apiCheck, (json{{"url", "u"}}));
  EXPECT_EQ(p.configAdapter, json({1, 2}));
  EXPECT_EQ(p.capabilities, (json{{"managedService", true}}));

  // A value of the wrong type, here 5 or null where text belongs, reads as "" and does not fail
  // the profile.
  CatalogAgentKey numbers{"a", nullptr, json{{"configAdapterId", 5}, {"iconKey", nullptr}}};
  EXPECT_EQ(profile_from_entry("a", numbers).configAdapterId, "");
  // Settings given as an array are not searched, so the iconKey inside its object is not found.
  CatalogAgentKey listed{"a", nullptr, json::array({json{{"iconKey", "x"}}})};
  EXPECT_EQ(profile_from_entry("a", listed).iconKey, "");
}

// Runs server_catalog and server_agent_profile against the recording fake. fake_ is declared after
// t_, so it is destroyed first, while the app it was built from is still alive.
class CatalogChild : public ::testing::Test {
 protected:
  // The fake is created on the first call and reused after that, so a test that needs the program
  // in place calls this once before it acts, even if it sets no rules.
  FakeAgent& fake() {
    if (!fake_) fake_.emplace(t_.root(), TAVRIN_FAKE_AGENT);
    return *fake_;
  }
  testing::TempApp t_;
  std::optional<FakeAgent> fake_;
};

// The address is handed over untrimmed, spaces included, and the id " b " comes back untrimmed
// too. The cache directory is named under the app's root and must exist afterwards.
TEST_F(CatalogChild, RunsTheChildWithExactlyItsArguments) {
  fake().set_rules(json::array({FakeAgent::rule(
      {"catalog"},
      R"([{"agentId":"a"},{"agentId":" b ","capabilities":{"runtimeMode":"cli"}}])")}));
  auto got = server_catalog(t_.app(), " http://127.0.0.1:1 ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The size is asserted before element 1 is read; with fewer entries that access would be out of
  // range.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].agentId, " b ");
  auto calls = fake().calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string cache = (t_.root() / "cache" / "catalog").string();
  EXPECT_EQ(calls[0]["argv"], json({fake().path().string(), "catalog", "--api",
                                    " http://127.0.0.1:1 ", "--cache", cache}));
  EXPECT_TRUE(calls[0]["stdin"].is_null());
  EXPECT_EQ(calls[0]["pid"], calls[0]["sid"]);  // a session of its own
  EXPECT_TRUE(fs::is_directory(cache));
}

// The last rule prints a valid list but exits with 1, so the exit status outranks the output. Its
// "boom" text does not reach the message, which is the fixed one.
TEST_F(CatalogChild, FailuresAreTheFixedTexts) {
  struct Case {
    json rule;
    std::string_view want;
  } cases[] = {
      {FakeAgent::rule({"catalog"}, "[]"), kCatalogEmpty},
      {FakeAgent::rule({"catalog"}, R"([{"agentId":"a","agentId":"a"}])"), kCatalogInvalid},
      {FakeAgent::rule({"catalog"}, R"([{"agentId":"a"}])", 1, "load Agent catalog: boom"),
       kCatalogFailed},
  };
  for (const auto& c : cases) {
    fake().set_rules(json::array({c.rule}));
    auto got = server_catalog(t_.app(), "http://127.0.0.1:1");
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// White space alone counts as no address. No recorded call and no cache directory together show
// that the check comes before any preparation.
TEST_F(CatalogChild, BlankUrlFailsBeforeAnythingRuns) {
  // With the program in place, the failure below cannot come from its absence.
  fake();
  auto got = server_catalog(t_.app(), "  \t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kInstallServiceUnavailable);
  EXPECT_TRUE(fake().calls().empty());
  EXPECT_FALSE(fs::exists(t_.root() / "cache"));
}

TEST_F(CatalogChild, UnusableCacheDirectoryAndMissingProgram) {
  fake();
  // A regular file at the cache path makes it impossible to create the directory there, so the run
  // has to fail before the child starts.
  testing::write_text(t_.root() / "cache", "a file, not a directory");
  auto blocked = server_catalog(t_.app(), "http://127.0.0.1:1");
  ASSERT_FALSE(blocked);
  // Searching from position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(blocked.error().message().rfind("无法准备目录缓存：", 0), 0u)
      << blocked.error().message();
  EXPECT_TRUE(fake().calls().empty());

  // The blocking file goes first, so that the second failure can only come from the missing
  // program.
  fs::remove(t_.root() / "cache");
  fs::remove(fake().path());
  auto missing = server_catalog(t_.app(), "http://127.0.0.1:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "应用运行组件不可用，请重新下载 Tavrin。");
}

// The request " a " matches "a " once both are trimmed, and the later "a" loses to it, hence the
// icon "first". The returned entry keeps the catalog's spelling of the id, the profile the
// caller's.
TEST_F(CatalogChild, ProfileMatchesTrimmedIdsFirstEntryFirst) {
  fake().set_rules(json::array({FakeAgent::rule(
      {"catalog"}, R"([{"agentId":"x"},{"agentId":"a ","runtimeSettings":{"iconKey":"first"}},)"
                   R"({"agentId":"a","runtimeSettings":{"iconKey":"second"}}])")}));
  auto got = server_agent_profile(t_.app(), "http://127.0.0.1:1", " a ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->first.agentId, "a ");
  EXPECT_EQ(got->second.agentId, " a ");
  EXPECT_EQ(got->second.iconKey, "first");

  auto blank = server_agent_profile(t_.app(), "http://127.0.0.1:1", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), kAgentIdBlank);
  // Only "x" and the two spellings of "a" are listed, so this shows that ids are compared with
  // their case.
  auto absent = server_agent_profile(t_.app(), "http://127.0.0.1:1", "A");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), kAgentNotInCatalog);

  // The catalog is read first: a blank id with a failing catalog gets its text.
  fake().set_rules(json::array({FakeAgent::rule({"catalog"}, "[]")}));
  auto empty = server_agent_profile(t_.app(), "http://127.0.0.1:1", " ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kCatalogEmpty);
}

// Links the built tavrin-agent into the app's root and serves it from a fake platform, so a
// catalog passes through the real child.
class CatalogLive : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.home().apply();
    fs::create_symlink(fs::path(TAVRIN_BIN_DIR) / "tavrin-agent", t_.root() / "tavrin-agent");
    auto started = testing::FakePlatformApi::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use platform_
    // without checking it.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    platform_ = std::move(*started);
    ASSERT_TRUE(platform_->load("platform"));
  }
  testing::TempApp t_;
  std::unique_ptr<testing::FakePlatformApi> platform_;
};

TEST_F(CatalogLive, TheRealChildAnswersThePlatformsAgents) {
  using P = testing::FakePlatformApi;
  auto second = P::sample_catalog_entry("second-agent");
  second["runtimeSettings"] = {{"configAdapterId", "adapter-2"}, {"iconKey", "icon-2"}};
  platform_->set_catalog(P::Json::array({P::sample_catalog_entry(P::kSampleAgent), second}));
  auto got = server_catalog(t_.app(), platform_->base_url());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].agentId, P::kSampleAgent);
  EXPECT_EQ((*got)[1].agentId, "second-agent");
  // This count has to be taken before server_agent_profile, which reads the catalog again and
  // could add a request.
  EXPECT_EQ(platform_->requests_ending("/v1/agents/catalog").size(), 1u);

  auto profile = server_agent_profile(t_.app(), platform_->base_url(), "second-agent");
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(profile->second.configAdapterId, "adapter-2");
  EXPECT_EQ(profile->second.iconKey, "icon-2");
}

// The real child refuses an empty or inconsistent catalog itself (it exits
// non-zero, having no cache to fall back on), so the desktop says the
// catalog is unavailable; "[]" from a child is covered above.
TEST_F(CatalogLive, AnEmptyOrDuplicatedCatalogIsUnavailable) {
  using P = testing::FakePlatformApi;
  for (const P::Json& agents : {P::Json::array(), P::Json::array({P::sample_catalog_entry("a"),
                                                                  P::sample_catalog_entry("a")})}) {
    platform_->set_catalog(agents);
    auto got = server_catalog(t_.app(), platform_->base_url());
    ASSERT_FALSE(got) << agents.dump();
    EXPECT_EQ(got.error().message(), kCatalogFailed) << agents.dump();
  }
}

// The text is the same as for a catalog the child refuses, so the message does not tell the two
// causes apart.
TEST_F(CatalogLive, AnUnreachablePlatformIsNotAvailable) {
  ASSERT_TRUE(platform_->load("down"));
  auto got = server_catalog(t_.app(), platform_->base_url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kCatalogFailed);
}

}  // namespace
}  // namespace tavrin::agent_management
