// The runtime configuration cache: its file name, entity tags per request
// variant, the fallback when the platform fails, and the snapshot checks.

#include "internal/platformclient/runtime_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/platformclient/cache_internal.h"
#include "testing/fake_platform_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::platformclient {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatformApi;
using Json = FakePlatformApi::Json;

// Turns a configuration into its JSON text, so that one string comparison covers all the encoded
// members at once.
std::string json_text(const RuntimeConfig& c) { return base::json::marshal(encode(c)); }

// Each test gets its own home directory, fake platform and client. The tests drive
// GetRuntimeConfigCached through get() and then judge it from three sides: the result, the
// requests the fake recorded, and the cache file or the captured log.
class RuntimeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.apply();
    // A proxy taken from the developer's environment could divert the plain HTTP requests meant
    // for the local fake.
    for (const char* v : {"HTTP_PROXY", "http_proxy"}) env_.unset(v);
    auto api = FakePlatformApi::start();
    ASSERT_TRUE(api.has_value());
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform").has_value());
    // The added "/" is deliberate: PathIgnoresVersionsAndToken builds its expected key from the
    // address without it, which shows that it is dropped.
    auto c = Client::New(fake_->base_url() + "/");
    ASSERT_TRUE(c.has_value());
    client_ = std::make_unique<Client>(std::move(*c));
    client_->SetBearerToken("token");
    capture_ = std::make_shared<base::CaptureHandler>();
    client_->set_logger(std::make_shared<base::Logger>(capture_));
  }

  // The Node and npm versions are fixed, the Agent version stays empty and no target is set, so
  // two requests differ in variant only through os and arch.
  RuntimeConfigRequest request(bool refresh, std::string os = "14.1", std::string arch = "amd64") {
    RuntimeConfigRequest r;
    r.agentId = "sample-agent";
    r.platform = "macos-x86_64";
    r.osVersion = std::move(os);
    r.arch = std::move(arch);
    r.versions = {"v20.0.0", "10.0.0"};
    r.refresh = refresh;
    return r;
  }
  base::Result<RuntimeConfig> get(const RuntimeConfigRequest& r,
                                  base::ContextPtr ctx = base::Context::background()) {
    return GetRuntimeConfigCached(*client_, ctx, r);
  }
  // Names the file that the requests above use. Passing "amd64" also serves a request that says
  // "x86_64", because both normalise to the same architecture.
  std::string path() {
    return RuntimeConfigCachePath(*client_, "sample-agent", "macos-x86_64", "amd64", std::nullopt);
  }
  // The recorded requests show whether a call went to the platform at all, and which headers it
  // sent.
  std::vector<testing::RecordedRequest> fetches() {
    return fake_->requests_to("/v1/agents/sample-agent/runtime-config");
  }

  // Members are destroyed in reverse order, so the client goes before the fake server it talks to,
  // and the temporary home goes last.
  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::unique_ptr<FakePlatformApi> fake_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<base::CaptureHandler> capture_;
};

TEST_F(RuntimeCache, PathIgnoresVersionsAndToken) {
  std::string p = path();
  std::string dir = home_.cache_home() + "/Tavrin/runtime-config/";
  ASSERT_TRUE(p.starts_with(dir)) << p;
  // 32 hex digits and the 5 characters of ".json".
  EXPECT_EQ(p.size(), dir.size() + 32 + 5);
  // Blanks and case are normalised away: " X86_64 " becomes "x86_64", the same value that "amd64"
  // gives in path().
  EXPECT_EQ(p, RuntimeConfigCachePath(*client_, "sample-agent", "macos-x86_64", " X86_64 ",
                                      std::nullopt));
  // A target with three empty members gives the same key as no target.
  EXPECT_EQ(p, RuntimeConfigCachePath(*client_, "sample-agent", "macos-x86_64", "x64",
                                      RuntimeConfigTarget{}));
  EXPECT_NE(
      p, RuntimeConfigCachePath(*client_, "sample-agent", "macos-x86_64", "arm64", std::nullopt));
  // A single non-empty target member is enough to get a different file.
  EXPECT_NE(p, RuntimeConfigCachePath(*client_, "sample-agent", "macos-x86_64", "amd64",
                                      RuntimeConfigTarget{"p", "", ""}));
  // The name is a digest of this key; a changed key would orphan every cache.
  const std::string key = R"({"API":")" + fake_->base_url() +
                          R"(","Agent":"sample-agent","Platform":"macos-x86_64","Arch":"x86_64",)"
                          R"("Target":{"APIPlatformID":"","GroupID":"","ModelID":""}})";
  // 16 digest bytes make the 32 hex digits. The key holds the normalised "x86_64" although path()
  // passes "amd64", and the address without its trailing "/".
  EXPECT_EQ(p, dir + hex_prefix(key, 16) + ".json");
  // Unlike the path, the variant does include the OS, Agent and runtime versions, and it takes the
  // architecture as the caller spelled it.
  EXPECT_EQ(RuntimeConfigVariant("14.1", "1.2", "arm64", {"v20", "10"},
                                 RuntimeConfigTarget{"p", "g", "m"}),
            R"(["14.1","1.2","arm64",{"NodeVersion":"v20","NPMVersion":"10"},)"
            R"({"APIPlatformID":"p","GroupID":"g","ModelID":"m"}])");
  client_->SetBearerToken("another");
  EXPECT_EQ(p, path());
  // The trailing "/" of the address takes no part either.
  auto bare = Client::New(fake_->base_url());
  EXPECT_EQ(p,
            RuntimeConfigCachePath(*bare, "sample-agent", "macos-x86_64", "amd64", std::nullopt));
}

// All refreshes here share one file, and each successful one replaces the stored variant. The tag
// is therefore offered only when a request repeats the variant of the refresh just before it:
// amd64/14.1, x86_64/14.1 and amd64/15.0 all differ, and the fourth repeats the third.
TEST_F(RuntimeCache, RefreshOffersTheTagOfTheSameVariant) {
  auto first = get(request(true));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = get(request(true, "14.1", "x86_64"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto third = get(request(true, "15.0"));
  ASSERT_TRUE(third.has_value()) << third.error().message();

  auto reqs = fetches();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].header("If-None-Match").has_value());
  // Another spelling of the architecture is another variant, yet one file.
  EXPECT_FALSE(reqs[1].header("If-None-Match").has_value());
  EXPECT_FALSE(reqs[2].header("If-None-Match").has_value());

  // The third refresh left the 15.0 variant in the file, so this equal request is the first that
  // may send If-None-Match.
  auto fourth = get(request(true, "15.0"));
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  reqs = fetches();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].header("If-None-Match"), "\"rev-1\"");
  EXPECT_EQ(fourth->configRevision, "rev-1");
}

TEST_F(RuntimeCache, WithoutRefreshOnlyTheFileIsRead) {
  auto missing = get(request(false));
  // The temporary home holds no cache file yet, so the read fails at open and no fetch is tried in
  // its place.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("load cached Agent runtime config: open "))
      << missing.error().message();
  ASSERT_TRUE(get(request(true)).has_value());
  // OS "99" was never fetched, yet the read succeeds: without refresh the stored variant is not
  // compared. The single recorded fetch comes from the refresh above.
  ASSERT_TRUE(get(request(false, "99")).has_value());
  EXPECT_EQ(fetches().size(), 1u);
}

// Three failures in turn: a platform that never answers, an answer that fails the snapshot check,
// and the same bad answer with no usable file left.
TEST_F(RuntimeCache, FailedFetchFallsBackToAnyVariant) {
  ASSERT_TRUE(get(request(true, "14.1")).has_value());
  ASSERT_TRUE(fake_->load("hang").has_value());
  // The 300 ms deadline ends the hanging fetch. The stored file belongs to 14.1 while this request
  // says 15.0, so the fallback must accept another variant.
  auto slow =
      get(request(true, "15.0"), base::Context::with_timeout(base::Context::background(), 300ms));
  ASSERT_TRUE(slow.has_value()) << slow.error().message();

  ASSERT_TRUE(fake_->load("platform").has_value());
  Json broken = FakePlatformApi::sample_runtime_config("sample-agent");
  // The result is still well-formed, so it passes decoding and is refused only by the check that a
  // step's action belongs to its own workflow.
  broken["workflows"][0]["steps"][0]["actionId"] = "action-install";  // of another workflow
  fake_->set_runtime_config("sample-agent", broken, "\"rev-2\"");
  auto kept = get(request(true));
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The old action shows that the refused configuration was neither returned nor written over the
  // stored one.
  EXPECT_EQ(kept->workflows[0].steps[0].actionId, "action-launchApp");

  // An empty object carries no supported schema version, so it is no fallback. The caller then
  // gets the error of the fetched configuration, not the one from reading the file.
  ASSERT_TRUE(base::write_file(path(), "{}").has_value());
  auto none = get(request(true));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), kMissingAction);
}

TEST_F(RuntimeCache, UnwritableCacheIsLoggedNotFailed) {
  // A regular file cannot be renamed over a directory, so the write fails while the fetch itself
  // succeeds.
  ASSERT_TRUE(base::make_dirs(path()).has_value());  // a directory where the file goes
  auto got = get(request(true));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  bool logged = false;
  // The caller sees a normal result, so the warning in the log is the only sign of the failed
  // write.
  for (const auto& r : capture_->records()) {
    logged = logged || (r.message == "could not persist Agent runtime cache" &&
                        r.level == base::Level::kWarn);
  }
  EXPECT_TRUE(logged);
}

TEST(RuntimeSnapshot, Checks) {
  auto base_config = [] {
    return *decode_RuntimeConfig(FakePlatformApi::sample_runtime_config("a"));
  };
  struct Case {
    const char* name;
    // A plain function pointer suffices because the edits below are lambdas without captures.
    void (*edit)(RuntimeConfig&);
    const char* error;  // nullptr: valid
  };
  // Each edit breaks one rule of a valid sample. "A" against "a" shows that Agent ids are compared
  // with case, and " \n" that a script of blanks counts as empty. "action-detect" in workflow 1
  // shows that an action is looked up within the step's own workflow.
  const Case cases[] = {
      {"sample", [](RuntimeConfig&) {}, nullptr},
      {"other Agent", [](RuntimeConfig& c) { c.agentId = "A"; }, kSnapshotMismatch},
      {"other platform", [](RuntimeConfig& c) { c.platform = "macos-arm64"; }, kSnapshotMismatch},
      {"no effective config", [](RuntimeConfig& c) { c.effectiveConfig.reset(); },
       kSnapshotMismatch},
      {"no workflow", [](RuntimeConfig& c) { c.workflows.clear(); }, kSnapshotMismatch},
      {"blank script", [](RuntimeConfig& c) { c.scripts[0].content = " \n"; }, kIncompleteScript},
      {"script without interpreter", [](RuntimeConfig& c) { c.scripts[1].interpreter = ""; },
       kIncompleteScript},
      {"missing script",
       [](RuntimeConfig& c) { c.workflows[2].actions[0].methods[0].scriptId = "gone"; },
       kMissingScript},
      {"action of another workflow",
       [](RuntimeConfig& c) { c.workflows[1].steps[0].actionId = "action-detect"; },
       kMissingAction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from reaching the next.
    RuntimeConfig config = base_config();
    c.edit(config);
    auto got = ValidateRuntimeSnapshot("a", "macos-x86_64", config);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(RuntimeCacheFile, ReadChecks) {
  testing::TempHome home;
  const std::string path = home.root() + "/rc.json";
  RuntimeCacheEntry entry{*decode_RuntimeConfig(FakePlatformApi::sample_runtime_config("a")),
                          "\"e\"", "[]"};
  ASSERT_TRUE(WriteRuntimeConfigCache(path, entry).has_value());
  auto back = ReadRuntimeCacheEntry(path, "a", "macos-x86_64");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->etag, "\"e\"");
  EXPECT_EQ(json_text(back->config), json_text(entry.config));

  EXPECT_EQ(ReadRuntimeConfigCache("", "a", "macos-x86_64").error().message(),
            "runtime config cache path is empty");
  // The text has no config either, yet the error names the schema: the version is checked before
  // the snapshot.
  ASSERT_TRUE(base::write_file(path, R"({"schemaVersion":2})").has_value());
  EXPECT_EQ(ReadRuntimeConfigCache(path, "a", "macos-x86_64").error().message(),
            "runtime config cache schema is unsupported");
  // The path is fine here; the empty Agent, platform and effective configuration stop the write
  // before the snapshot check could answer with its own message.
  RuntimeCacheEntry empty;
  EXPECT_EQ(WriteRuntimeConfigCache(path, empty).error().message(),
            "runtime config cache input is incomplete");
}

// The file's members in order, and Go's texts for a file that does not read.
TEST(RuntimeCacheFile, FormAndDecodeErrors) {
  testing::TempHome home;
  const std::string path = home.root() + "/rc.json";
  RuntimeCacheEntry entry{*decode_RuntimeConfig(FakePlatformApi::sample_runtime_config("a")),
                          "\"e\"", "[]"};
  ASSERT_TRUE(WriteRuntimeConfigCache(path, entry).has_value());
  // Compares the whole file, so spacing, member order and the escaped quotes of the tag are all
  // fixed.
  EXPECT_EQ(*base::read_file(path, 1 << 20),
            R"({"schemaVersion":)" + std::to_string(kRuntimeCacheSchema) + R"(,"config":)" +
                json_text(entry.config) + R"(,"etag":"\"e\"","variant":"[]"})");
  // An empty tag and variant are left out rather than written as "", so the text ends right after
  // the config.
  entry.etag.clear();
  entry.variant.clear();
  ASSERT_TRUE(WriteRuntimeConfigCache(path, entry).has_value());
  EXPECT_TRUE(base::read_file(path, 1 << 20)->ends_with(json_text(entry.config) + "}"));

  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The config and tag cases have no schemaVersion but still report a decoding error, so decoding
  // comes before the schema check. Errors inside the config name RuntimeConfig as the struct, not
  // the envelope around it.
  const Case cases[] = {
      {"not an object", "[]",
       "json: cannot unmarshal array into Go value of type "
       "platformclient.runtimeConfigCacheEnvelope"},
      {"schema of the wrong kind", R"({"schemaVersion":"2"})",
       "json: cannot unmarshal string into Go struct field "
       "runtimeConfigCacheEnvelope.schemaVersion of type int64"},
      {"config not an object", R"({"config":7})",
       "json: cannot unmarshal number into Go value of type platformclient.RuntimeConfig"},
      {"inside the config", R"({"config":{"agentId":7}})",
       "json: cannot unmarshal number into Go struct field RuntimeConfig.agentId of type string"},
      {"tag of the wrong kind", R"({"etag":1})",
       "json: cannot unmarshal number into Go struct field runtimeConfigCacheEnvelope.etag of "
       "type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::write_file(path, c.text).has_value());
    auto r = ReadRuntimeCacheEntry(path, "a", "macos-x86_64");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::platformclient
