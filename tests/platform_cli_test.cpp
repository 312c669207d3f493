// The platform subcommands of tavrin-agent (catalog, offerings,
// runtime-profile, runtime-cache-refresh) against the fake platform API on
// loopback, in a private HOME: what they print, what they send, and the
// cache files they leave. Runs in its own network namespace.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/fake_platform_api.h"
#include "testing/temp_home.h"

namespace {

namespace json = tavrin::base::json;
using namespace std::chrono_literals;
using tavrin::base::Context;
using tavrin::base::RunOutput;
using tavrin::base::SpawnOptions;
using tavrin::testing::FakePlatformApi;
using Json = FakePlatformApi::Json;

// Runs the built binary once per command and checks what it prints, which requests the fake
// platform receives and which files stay behind. The fixture gives each test its own home and
// fake; run builds the environment and captures both streams, and ok and expect_failure wrap it
// for the two usual outcomes. Commands of one test share the cache files and the fake's request
// log, so their order matters: an early run fills a cache, the fake is then stopped or changed,
// and a later run shows whether the cache or the network answered.
const std::string kAgent = std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";

class PlatformCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = FakePlatformApi::start({"account-token"});
    ASSERT_TRUE(api.has_value()) << api.error().message();
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform").has_value());
    // The runtime cache's variant holds the host's node and npm versions. The
    // real npm can miss its probe time limit on a loaded machine, so the runs
    // see stand-ins that answer at once.
    bin_ = home_.root() + "/bin";
    ASSERT_TRUE(std::filesystem::create_directories(bin_));
    for (auto [name, version] : {std::pair{"node", "v20.11.1"}, std::pair{"npm", "10.2.4"}}) {
      ASSERT_TRUE(tavrin::base::write_file(bin_ + "/" + name,
                                           std::string("#!/bin/sh\necho ") + version + "\n", 0755)
                      .has_value());
    }
  }

  RunOutput run(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnOptions opts;
    opts.argv = {kAgent};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.set_env = home_.env();
    opts.set_env.emplace_back("TMPDIR", home_.root());
    // PATH is replaced, not extended, so the host's own node and npm cannot be found.
    opts.set_env.emplace_back("PATH", bin_);
    opts.unset_env = {"HTTP_PROXY",          "http_proxy",           "HTTPS_PROXY", "https_proxy",
                      "TAVRIN_ACCESS_TOKEN", "TAVRIN_CATALOG_CACHE", "LOCALAPPDATA"};
    // Values of the caller come last. A test may pass TAVRIN_ACCESS_TOKEN although it is also in
    // the list above: that list removes the inherited value, and the one set here still reaches
    // the program.
    for (auto& e : env) opts.set_env.push_back(std::move(e));
    auto out = tavrin::base::run(opts, Context::with_timeout(Context::background(), 60s), 1 << 20);
    EXPECT_TRUE(out.has_value());
    // EXPECT does not end the helper, so after a failed run the caller goes on with an empty
    // result and its own checks fail too.
    return out.value_or(RunOutput{});
  }

  // A run that succeeded with one JSON document on standard output.
  Json ok(std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOutput r = run(std::move(args), std::move(env));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    // With these arguments a parse error yields a discarded value instead of an exception, and the
    // next line reports it with the text. Anything but white space after the first document is an
    // error too.
    Json v = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.out;
    return v;
  }

  // Standard output must stay empty, so a caller never takes half a document for a result. The
  // message is compared as a prefix: a wanted text ending in a newline fixes the whole first line,
  // a shorter one leaves the detail after it open.
  void expect_failure(std::vector<std::string> args, const std::string& stderr_starts) {
    SCOPED_TRACE(args.front());
    RunOutput r = run(std::move(args));
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(stderr_starts)) << r.err;
  }

  std::string api() const { return fake_->base_url(); }

  // Declared first and so destroyed last; bin_ is a path inside it.
  tavrin::testing::TempHome home_;
  std::string bin_;
  std::unique_ptr<FakePlatformApi> fake_;
};

TEST_F(PlatformCli, AddressAndUsageFailures) {
  expect_failure({"catalog", "--api", "http://example.invalid"},
                 "create platform client: platform API URL must use HTTPS\n");
  // For catalog a blank address counts as a missing one and gives the usage line, unlike offerings
  // further down.
  expect_failure({"catalog", "--api", " "},
                 "usage: tavrin-agent catalog --api <url> [--platform <key>] [--cache <path>]\n");
  expect_failure(
      {"runtime-profile", "--api", api()},
      "usage: tavrin-agent runtime-profile --api <url> --agent <id> [--operation launch]\n");
  expect_failure({"runtime-cache-refresh"},
                 "usage: tavrin-agent runtime-cache-refresh --api <url>\n");
  expect_failure({"offerings"}, "usage: tavrin-agent offerings --api <url>\n");
  // Blanks pass the usage test of offerings and fail as an address.
  expect_failure({"offerings", "--api", "  "}, "load offerings: platform API URL is invalid\n");
  // The value is valid JSON but an array, where the option takes an object from agent id to
  // version, as in the refresh test at the end.
  expect_failure({"runtime-cache-refresh", "--api", api(), "--agent-versions", "[1]"},
                 "decode Agent versions: json: cannot unmarshal array");
  // Every command above has to fail before it sends anything, including those that were given the
  // fake's real address.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(PlatformCli, OfferingsUnderAPathPrefixWithoutToken) {
  // The prefix ends in a slash, yet the requests below must arrive under /pre/v1 without a doubled
  // one. The token is set only to show that offerings does not send it.
  Json offerings =
      ok({"offerings", "--api", api() + "/pre/"}, {{"TAVRIN_ACCESS_TOKEN", "account-token"}});
  ASSERT_EQ(offerings.size(), 2u);
  EXPECT_EQ(offerings[0]["operation"], "install");
  EXPECT_EQ(offerings[1]["operation"], "upgrade");
  // Comparing the dumped text fixes the order of the fields as well as their values.
  EXPECT_EQ(
      offerings[0].dump(),
      R"({"offeringId":"sample-agent-install","agentId":"sample-agent","operation":"install",)"
      R"("platform":"macos-x86_64","channel":"stable","descriptorId":"descriptor-1",)"
      R"("retryWindowSeconds":600,"revision":1})");

  auto catalog = fake_->requests_to("/pre/v1/agents/catalog");
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].query, "platform=macos-x86_64");
  EXPECT_FALSE(catalog[0].header("Authorization").has_value());
  auto install = fake_->requests_to("/pre/v1/agents/sample-agent/offerings");
  // One catalog request is followed by one offerings request per operation, install before
  // upgrade.
  ASSERT_EQ(install.size(), 2u);
  EXPECT_EQ(install[0].query, "operation=install&platform=macos-x86_64");
  EXPECT_EQ(install[1].query, "operation=upgrade&platform=macos-x86_64");
  EXPECT_FALSE(install[0].header("Authorization").has_value());

  // With nothing on offer the output is still an array, so a reader need not handle null.
  fake_->set_offerings(std::string(FakePlatformApi::kSampleAgent), Json::array());
  RunOutput none = run({"offerings", "--api", api()});
  EXPECT_EQ(none.status.code, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(PlatformCli, CatalogAnswersFromItsCacheWhenThePlatformIsGone) {
  const std::string dir = home_.root() + "/catalog-cache";
  ASSERT_TRUE(tavrin::base::make_dirs(dir).has_value());
  // The cache path is an existing directory here, so the program puts catalog.json inside it.
  RunOutput live = run({"catalog", "--api", api(), "--cache", dir});
  ASSERT_EQ(live.status.code, 0) << live.err;
  EXPECT_TRUE(live.out.starts_with(R"([{"agentId":"sample-agent","displayName":"Sample Agent",)"))
      << live.out;
  const std::string file = dir + "/catalog.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A path that does not exist yet is the cache file itself.
  const std::string named = home_.root() + "/named.json";
  ASSERT_EQ(run({"catalog", "--api", api(), "--cache", named}).status.code, 0);
  EXPECT_TRUE(tavrin::base::path_exists(named));

  // From here on a live answer is impossible, so a successful run can only have used the file.
  fake_->stop();
  RunOutput cached = run({"catalog", "--api", api(), "--cache", dir});
  EXPECT_EQ(cached.status.code, 0) << cached.err;
  EXPECT_EQ(cached.out, live.out);

  std::string text = *tavrin::base::read_file(file, 1 << 20);
  // Both names are 12 characters long, so the file keeps its size and stays valid JSON. Only a
  // check of the content itself can notice the change.
  text.replace(text.find("Sample Agent"), 12, "Simple Agent");
  ASSERT_TRUE(tavrin::base::write_file(file, text).has_value());
  // The damaged file is not used: the live failure is what is reported.
  expect_failure({"catalog", "--api", api(), "--cache", dir}, "load Agent catalog: ");
}

TEST_F(PlatformCli, CatalogDefaultCacheLivesUnderTheUserCacheDirectory) {
  ASSERT_EQ(run({"catalog", "--api", api()}).status.code, 0);
  const std::string dir = home_.cache_home() + "/Tavrin/catalog";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  // The empty braces are the end iterator, so this counts the entries. Exactly one is expected,
  // and its name is left open.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(PlatformCli, RuntimeProfileRefreshUsesTheEntityTag) {
  std::vector<std::string> args = {"runtime-profile", "--api",        api(),  "--agent",
                                   "sample-agent",    "--os-version", "14.1", "--refresh"};
  // The blanks around the token must be trimmed: the header checked below is "Bearer
  // account-token" for this run.
  Json first = ok(args, {{"TAVRIN_ACCESS_TOKEN", " account-token "}});
  Json second = ok(args, {{"TAVRIN_ACCESS_TOKEN", "account-token"}});
  EXPECT_EQ(first, second);
  EXPECT_EQ(first["runnerKind"], "workflow");
  EXPECT_EQ(first["workflow"]["operation"], "launchApp");
  // The document keeps its field order, so back() is the last field, and cachePath has to be it.
  EXPECT_EQ(first.back(), first["cachePath"]);

  auto fetches = fake_->requests_to("/v1/agents/sample-agent/runtime-config");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].header("Authorization"), "Bearer account-token");
  // The first fetch has no stored tag to send. The second one still asks the platform because of
  // --refresh, but names the tag kept from the first, and must print the same plan.
  EXPECT_FALSE(fetches[0].header("If-None-Match").has_value());
  EXPECT_EQ(fetches[1].header("If-None-Match"), "\"rev-1\"");
  EXPECT_NE(fetches[0].query.find("osVersion=14.1"), std::string::npos) << fetches[0].query;

  const std::string path = first["cachePath"];
  EXPECT_TRUE(path.starts_with(home_.cache_home() + "/Tavrin/runtime-config/")) << path;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the cache in place no request is made; "amd64" and "x86_64" share it.
  fake_->stop();
  // This run also leaves out --os-version, ends the address with a slash and writes Launch with a
  // capital, and must still find the same cached plan.
  Json cached = ok({"runtime-profile", "--api", api() + "/", "--agent", "sample-agent", "--arch",
                    "x86_64", "--operation", "Launch"});
  EXPECT_EQ(cached, first);
}

// A size published as 5e9 is not an integer to the desktop's preflight;
// the printed plan, fresh and from the cache, keeps it as it was sent.
TEST_F(PlatformCli, RuntimeProfileKeepsPublishedNumbersAsWritten) {
  Json config = FakePlatformApi::sample_runtime_config("sample-agent");
  // The literal is a double, so the number is sent as 5000000000.0 and not as the integer
  // 5000000000.
  config["effectiveConfig"]["installer"]["minimumFreeBytes"] = 5e9;
  fake_->set_runtime_config("sample-agent", config, "");
  const std::vector<std::string> args = {"runtime-profile", "--api", api(), "--agent",
                                         "sample-agent"};
  RunOutput fresh = run({args[0], args[1], args[2], args[3], args[4], "--refresh"});
  ASSERT_EQ(fresh.status.code, 0) << fresh.err;
  // The raw text is searched because parsed values would not show the difference: 5000000000.0 and
  // 5000000000 compare equal as JSON numbers.
  EXPECT_NE(fresh.out.find("\"minimumFreeBytes\":5000000000.0"), std::string::npos) << fresh.out;
  fake_->stop();
  RunOutput cached = run(args);
  ASSERT_EQ(cached.status.code, 0) << cached.err;
  EXPECT_EQ(cached.out, fresh.out);
}

// A published time limit is kept as written when it fits a count of
// seconds, however long; one that cannot be a number of seconds is a
// malformed answer, not an unreachable platform.
TEST_F(PlatformCli, PublishedTimeLimitsThatCannotBeDurations) {
  // 1e300 is far beyond any 64-bit integer, and 18446744073709551616 is 2^64, one more than the
  // largest unsigned one. 9223372036 seconds are 9223372036000000000 nanoseconds, which still fits
  // below the signed 64-bit limit of 9223372036854775807.
  for (const char* number : {"1e300", "18446744073709551616", "9223372036"}) {
    SCOPED_TRACE(number);
    Json config = FakePlatformApi::sample_runtime_config("sample-agent");
    for (auto& wf : config["workflows"]) {
      for (auto& action : wf["actions"]) {
        // The number goes into every method of every workflow, so the outcome does not depend on
        // which of them the command reads. Parsing it from text avoids forcing it into a C++ type
        // first.
        for (auto& m : action["methods"]) m["timeoutSeconds"] = Json::parse(number);
      }
    }
    fake_->set_runtime_config("sample-agent", config, "");
    RunOutput r = run({"runtime-profile", "--api", api(), "--agent", "sample-agent", "--refresh"});
    // The one value that fits must succeed and come out digit for digit; the other two go on to
    // the failure checks.
    if (std::string(number) == "9223372036") {
      EXPECT_EQ(r.status.code, 0) << r.err;
      EXPECT_NE(r.out.find("\"timeoutSeconds\":9223372036"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(r.err.starts_with("load published runtime profile: ")) << r.err;
    EXPECT_NE(r.err.find("cannot unmarshal number"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << r.err;
  }
}

TEST_F(PlatformCli, RuntimeProfileWithoutCacheAsksThePlatform) {
  // No refresh is asked for, but without a cached file the command has to fetch anyway.
  Json plan =
      ok({"runtime-profile", "--api", api(), "--agent", "sample-agent", "--operation", "detect"});
  EXPECT_EQ(plan["workflow"]["operation"], "detect");
  EXPECT_EQ(fake_->requests_to("/v1/agents/sample-agent/runtime-config").size(), 1u);
  EXPECT_FALSE(fake_->requests_to("/v1/agents/sample-agent/runtime-config")[0]
                   .header("Authorization")
                   .has_value());

  // --refresh-if-missing finds the file and asks nothing.
  ok({"runtime-profile", "--api", api(), "--agent", "sample-agent", "--refresh-if-missing"});
  // The count stays at 1: the file left by the detect run also serves this run, which names no
  // operation.
  EXPECT_EQ(fake_->requests_to("/v1/agents/sample-agent/runtime-config").size(), 1u);
}

TEST_F(PlatformCli, RuntimeProfileOptionalAndUnsupported) {
  // With --optional a missing workflow is an answer, not an error; the same command without it
  // fails below.
  RunOutput optional = run({"runtime-profile", "--api", api(), "--agent", "sample-agent",
                            "--operation", "stop", "--optional"});
  EXPECT_EQ(optional.status.code, 0) << optional.err;
  EXPECT_EQ(optional.out, "{\"configured\":false}\n");
  expect_failure(
      {"runtime-profile", "--api", api(), "--agent", "sample-agent", "--operation", "stop"},
      "published runtime profile has no workflow for stop\n");

  // The refusal must carry the published reason, so the text set here reappears after the fixed
  // part of the message.
  Json config = FakePlatformApi::sample_runtime_config("other");
  config["supported"] = false;
  config["supportReason"] = "需要更新";
  fake_->set_runtime_config("other", config, "");
  expect_failure({"runtime-profile", "--api", api(), "--agent", "other", "--refresh"},
                 "Agent 不支持当前系统：需要更新\n");
  // No configuration was set for this id, so the fake answers 404, and its code, message and
  // status all have to reach the user.
  expect_failure(
      {"runtime-profile", "--api", api(), "--agent", "missing", "--refresh"},
      "load published runtime profile: platform API not_found: unknown Agent (HTTP 404)");
}

// A document that cannot be written is a failed run, with the cause on
// standard error.
TEST_F(PlatformCli, AResultThatCannotBeWrittenIsAFailure) {
  // The wanted text is only the part that names the document; the shared ending is added in the
  // loop.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"catalog", "--api", api()}, "encode Agent catalog: "},
      {{"runtime-profile", "--api", api(), "--agent", "sample-agent"}, "encode runtime profile: "},
      {{"runtime-profile", "--api", api(), "--agent", "sample-agent", "--optional", "--operation",
        "stop"},
       "encode runtime profile status: "},
      {{"runtime-cache-refresh", "--api", api()}, "encode runtime cache refresh summary: "},
      {{"offerings", "--api", api()}, "encode offerings: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The shell only redirects standard output to /dev/full and then becomes the agent through
    // exec, with "sh" as its $0 and the rest as "$@". The status is therefore the agent's own.
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh", kAgent};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Built by hand because run puts the agent first in argv, where this test needs the shell.
    SpawnOptions opts;
    opts.argv = args;
    opts.set_env = home_.env();
    opts.set_env.emplace_back("TMPDIR", home_.root());
    opts.set_env.emplace_back("PATH", bin_);
    auto r = tavrin::base::run(opts, Context::with_timeout(Context::background(), 60s), 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 1) << r->err;
    // Equality, not a prefix: the failed write must be the only thing reported.
    EXPECT_EQ(r->err, c.want + "write: No space left on device\n");
  }
}

TEST_F(PlatformCli, RuntimeCacheRefreshCountsEachAgent) {
  // Without --agent-versions and with an empty cache there is no agent to refresh, so the run
  // succeeds without a single request.
  RunOutput nothing = run({"runtime-cache-refresh", "--api", api()});
  EXPECT_EQ(nothing.status.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "{\"failed\":0,\"updated\":0}\n");
  EXPECT_TRUE(fake_->requests().empty());

  Json config = FakePlatformApi::sample_runtime_config("old-mac");
  config["supported"] = false;
  fake_->set_runtime_config("old-mac", config, "");
  RunOutput counted =
      run({"runtime-cache-refresh", "--api", api(), "--os-version", " 14.2 ", "--agent-versions",
           R"({"sample-agent":"1.2.3","old-mac":"1","missing":"2"})"});
  // Failures of single agents are only counted; the command itself still exits with 0.
  EXPECT_EQ(counted.status.code, 0) << counted.err;
  // sample-agent is the one updated. old-mac is published as unsupported and missing is unknown to
  // the platform, which makes 2 failed.
  EXPECT_EQ(counted.out, "{\"failed\":2,\"updated\":1}\n");
  auto fetches = fake_->requests_to("/v1/agents/sample-agent/runtime-config");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_NE(fetches[0].query.find("agentVersion=1.2.3"), std::string::npos);
  // The version was passed with blanks around it. Including the & in the search proves that the
  // value ends right after 14.2, so an encoded trailing blank would fail.
  EXPECT_NE(fetches[0].query.find("osVersion=14.2&"), std::string::npos) << fetches[0].query;
}

}  // namespace
