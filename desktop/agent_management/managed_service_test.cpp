/*
 * Checks the JSON a runtime start sends and the checks that run before anything is sent. The
 * payload is compared as one dumped string, so key order and escaping count as well as values. The
 * start test walks one profile through unusable cache paths and then a usable one, so the error
 * text shows which check stopped the call.
 */
#include "desktop/agent_management/managed_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/desktop/temp_app.h"

namespace tavrin::agent_management {
namespace {

using nlohmann::json;

TEST(RuntimeStartPayload, SevenKeysInOrderAndTheWorkingDirectoryOnlyWhenGiven) {
  const std::string dumped =
      runtime_start_payload("svc", "/bin/tavrin-agent", "/c/svc.json", std::nullopt).dump();
  // The pattern's backslashes appear doubled because dump() escapes them. Its piece uses the
  // delimiter x since the text holds a parenthesis followed by a quote, which would end a plain
  // raw string.
  EXPECT_EQ(dumped,
            R"({"runtime":{"agentId":"svc","args":["profile","--agent","svc","--operation",)"
            R"("launchApp","--cache-file","/c/svc.json"],"program":"/bin/tavrin-agent",)"
            R"x("runtimeCachePath":"/c/svc.json","urlPattern":"(?m)^dsh web:\\s+(https?://\\S+)",)x"
            R"("waitSeconds":180,"workingDirectory":null}})");
  EXPECT_EQ(kRuntimeUrlPattern.size(), 30u);
  EXPECT_EQ(runtime_start_payload("svc", "p", "c", "  ")["runtime"]["workingDirectory"], nullptr);
  EXPECT_EQ(runtime_start_payload("svc", "p", "c", " /w ")["runtime"]["workingDirectory"], " /w ");
}

// A start whose cache path is unusable sends nothing: it fails before the
// agent program is even looked for (this App has none).
TEST(ManagedServiceStart, UnusableCachePathFailsFirst) {
  testing::TempApp t;
  std::filesystem::create_directories(t.root() / "dir");
  AgentActionRequest request;
  request.agent = "svc";
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string want;
  };
  // An absent and a blank path share one text, while a path that was given is echoed back
  // unchanged in the error.
  const Case cases[] = {
      {"absent", std::nullopt, std::string(kRuntimeCacheUnavailable)},
      {"blank", " \t", std::string(kRuntimeCacheUnavailable)},
      {"relative", "cache/svc.json", "Agent runtime cache does not exist: cache/svc.json"},
      {"directory", (t.root() / "dir").string(),
       "Agent runtime cache does not exist: " + (t.root() / "dir").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogAgentProfile profile = empty_runtime_profile_base("svc");
    profile.cachePath = c.path;
    auto got = start_managed_agent_service(t.app(), request, profile);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The temporary stream closes at the end of this statement, so the file exists before the start
  // looks for it. With the cache check passed, the failure moves on to the missing agent program.
  std::ofstream(t.root() / "svc.json") << "{}";
  CatalogAgentProfile profile = empty_runtime_profile_base("svc");
  profile.cachePath = (t.root() / "svc.json").string();
  auto got = start_managed_agent_service(t.app(), request, profile);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "应用运行组件不可用，请重新下载 Tavrin。");
}

}  // namespace
}  // namespace tavrin::agent_management
