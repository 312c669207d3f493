// The catalog cache file: what makes a file usable, and the fallback of
// the cached listing when the platform fails or answers nothing.

#include "internal/platformclient/catalog_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/fake_platform_api.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace tavrin::platformclient {
namespace {

using namespace std::chrono_literals;
using base::SysTime;
using testing::FakePlatformApi;

// Takes the result unchecked, so text must be valid RFC 3339.
SysTime at(const char* text) { return *base::parse_rfc3339(text); }

// The default family "macos" covers the key "macos-x86_64" that the cache file tests write with,
// so the entry passes validation there.
std::vector<AgentCatalogEntry> one_entry(std::vector<std::string> platforms = {"macos"}) {
  AgentCatalogEntry e;
  e.agentId = "claude";
  e.displayName = "Claude";
  e.supportedPlatforms = std::move(platforms);
  e.capabilities = Value{{"x", 1}};
  return {e};
}

class CatalogCache : public ::testing::Test {
 protected:
  void SetUp() override { path_ = home_.root() + "/cache/catalog.json"; }
  std::string read() { return *base::read_file(path_, 1 << 20); }
  // ASSERT_TRUE returns only from this helper, so after a failed write the calling test is marked
  // as failed but runs on.
  void write(const std::string& text) { ASSERT_TRUE(base::write_file(path_, text).has_value()); }

  testing::TempHome home_;
  std::string path_;
};

TEST_F(CatalogCache, RoundTripWithPrivateModes) {
  ASSERT_TRUE(WriteCatalogCache(path_, "macos-x86_64", one_entry(), at("2026-01-01T10:00:00Z")));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home_.root() + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Pins the order of the keys as well as their values, because the digest is taken over this same
  // form.
  EXPECT_TRUE(read().starts_with(
      R"({"schemaVersion":2,"fetchedAt":"2026-01-01T10:00:00Z","platform":"macos-x86_64","agents":[{"agentId":"claude")"));

  // The blanks around the platform must be ignored, and 23 hours 59 minutes is just inside the age
  // limit.
  auto got = ReadCatalogCache(path_, " macos-x86_64 ", at("2026-01-02T09:59:00Z"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].displayName, "Claude");
}

TEST_F(CatalogCache, UnusableFiles) {
  ASSERT_TRUE(WriteCatalogCache(path_, "macos-x86_64", one_entry(), at("2026-01-01T10:00:00Z")));
  const std::string good = read();
  // Swaps the first match only, and from must occur in s: with npos, std::string::replace throws.
  // "Claude" hits displayName, as the agentId is lower-case.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string file;
    const char* platform;
    const char* now;
    std::string error;
  };
  // The schema case also leaves the digest stale, so its expected message shows that the schema is
  // checked first. The edited entry is still valid JSON and a valid catalog; the digest alone
  // gives it away.
  const Case cases[] = {
      {"a day and a minute old", good, "macos-x86_64", "2026-01-02T10:01:00Z",
       kCatalogCacheExpired},
      {"from the future", good, "macos-x86_64", "2026-01-01T09:00:00Z", kCatalogCacheExpired},
      {"another platform", good, "macos-arm64", "2026-01-01T11:00:00Z", kCatalogCacheMismatch},
      {"entry edited by hand", replace(good, "Claude", "Clawed"), "macos-x86_64",
       "2026-01-01T11:00:00Z", kCatalogCacheIntegrity},
      {"older schema", replace(good, "\"schemaVersion\":2", "\"schemaVersion\":1"), "macos-x86_64",
       "2026-01-01T11:00:00Z", "catalog cache schema is unsupported"},
      {"not JSON", "{", "macos-x86_64", "2026-01-01T11:00:00Z",
       "decode catalog cache: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    auto got = ReadCatalogCache(path_, c.platform, at(c.now));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_EQ(ReadCatalogCache("", "macos-x86_64", at("2026-01-01T11:00:00Z")).error().message(),
            "catalog cache path is empty");
}

TEST(CatalogValidation, Cases) {
  auto entry = [](std::string id, std::vector<std::string> platforms = {}) {
    AgentCatalogEntry e;
    e.agentId = std::move(id);
    e.supportedPlatforms = std::move(platforms);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<AgentCatalogEntry> entries;
    const char* platform;
    const char* error;  // nullptr: valid
  };
  // The blank platform comes with no entries, so its error must come from the check ahead of the
  // loop. The repeated id differs only in blanks, and the message quotes it trimmed.
  const Case cases[] = {
      {"empty catalog", {}, "macos-x86_64", nullptr},
      {"family", {entry("a", {"macos"})}, "macos-x86_64", nullptr},
      {"other case and a blank", {entry("a", {"MacOS-X86_64 "})}, "macos-x86_64", nullptr},
      {"any", {entry("a", {"*"})}, "windows-x64", nullptr},
      {"no list", {entry("a")}, "macos-x86_64", nullptr},
      {"other architecture",
       {entry("a", {"macos-x86_64"})},
       "macos-arm64",
       "Agent \"a\" does not support platform \"macos-arm64\""},
      {"family needs a longer key",
       {entry("a", {"macos"})},
       "macos-",
       "Agent \"a\" does not support platform \"macos-\""},
      {"blank platform", {}, " ", "catalog platform is required"},
      {"blank id", {entry(" ")}, "macos-x86_64", "catalog contains an empty Agent ID"},
      {"repeated id",
       {entry("a"), entry(" a ")},
       "macos-x86_64",
       "catalog contains duplicate Agent \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateAgentCatalog(c.entries, c.platform);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CatalogCachePath, NamedAfterAddressAndPlatform) {
  testing::TempHome home;
  home.apply();
  std::string a = DefaultCatalogCachePath(" https://api.example.com/ ", "macos-x86_64");
  std::string b = DefaultCatalogCachePath("https://api.example.com", " macos-x86_64");
  std::string c = DefaultCatalogCachePath("https://api.example.com", "macos-arm64");
  std::string dir = home.cache_home() + "/Tavrin/catalog/";
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  ASSERT_TRUE(a.starts_with(dir)) << a;
  // 24 hex digits plus the 5 characters of ".json".
  EXPECT_EQ(a.size(), dir.size() + 24 + 5);
  testing::ScopedEnv gone;
  // With both variables gone there is no user cache directory, which turns into an empty path.
  gone.unset("XDG_CACHE_HOME").unset("HOME");
  EXPECT_EQ(DefaultCatalogCachePath("https://api.example.com", "macos-x86_64"), "");
}

// Runs ListAgentCatalogCached through a real Client against a fake server, with time under the
// test's control. A fatal failure in SetUp keeps the test body from running, so tests may use
// client_ and fake_ without checking them.
class CachedListing : public CatalogCache {
 protected:
  void SetUp() override {
    // Sets path_; with it empty the write would succeed without storing anything and the fallback
    // would have nothing to read.
    CatalogCache::SetUp();
    // A proxy from the surrounding environment could otherwise come between the client and the
    // fake server.
    for (const char* v : {"HTTP_PROXY", "http_proxy"}) env_.unset(v);
    auto api = FakePlatformApi::start();
    ASSERT_TRUE(api.has_value());
    fake_ = std::move(*api);
    ASSERT_TRUE(fake_->load("platform").has_value());
    auto c = Client::New(fake_->base_url());
    ASSERT_TRUE(c.has_value());
    client_ = std::make_unique<Client>(std::move(*c));
    // The client gets a pointer, so clock_ has to outlive it; being declared before client_, it is
    // destroyed later.
    client_->set_clock(&clock_);
  }
  base::Result<std::vector<AgentCatalogEntry>> list() {
    return ListAgentCatalogCached(*client_, base::Context::background(), "macos-x86_64", path_);
  }

  base::FakeClock clock_{at("2026-01-01T10:00:00Z")};
  testing::ScopedEnv env_;
  std::unique_ptr<FakePlatformApi> fake_;
  std::unique_ptr<Client> client_;
};

TEST_F(CachedListing, FallsBackToAFreshCache) {
  ASSERT_TRUE(list().has_value());
  ASSERT_TRUE(base::path_exists(path_));

  fake_->set_catalog(FakePlatformApi::Json::array());
  // The file was stamped at 10:00, so at 23 hours it is still usable, and the empty answer set
  // above has to fall through to it.
  clock_.advance(23h);
  auto cached = list();
  ASSERT_TRUE(cached.has_value()) << cached.error().message();
  EXPECT_EQ(cached->at(0).agentId, FakePlatformApi::kSampleAgent);

  // Now the listing fails outright instead of being empty, and the same 23-hour-old file must
  // serve.
  ASSERT_TRUE(fake_->load("down").has_value());
  EXPECT_TRUE(list().has_value());

  // 23 + 2 = 25 hours is past the limit. The expected error is the live one, not the cache's
  // expiry message.
  clock_.advance(2h);
  auto stale = list();
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().message().starts_with("platform API invalid_response: "))
      << stale.error().message();
}

TEST_F(CachedListing, EmptyLiveCatalogWithoutCache) {
  fake_->set_catalog(FakePlatformApi::Json::array());
  EXPECT_EQ(list().error().message(), kEmptyCatalog);
  EXPECT_FALSE(base::path_exists(path_));
}

}  // namespace
}  // namespace tavrin::platformclient
