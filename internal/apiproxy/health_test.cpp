/*
 * Drives the health table through scripted outcomes on a clock moved by hand, checking when a key
 * trips, how its window and back-off evolve, and what brings it back. A second part compares the
 * probe requests built for several protocols with exact expected text. The health tests mostly
 * share one key, but each builds its own table, so no state passes between them.
 */
#include "internal/apiproxy/health.h"

#include <gtest/gtest.h>

#include "internal/apiproxy/probe.h"

namespace tavrin::apiproxy {
namespace {

using namespace std::chrono_literals;

// The function from fn() holds a pointer to this object, so the clock must outlive the table; the
// tests declare it first for that reason.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
  HealthClock fn() {
    return [this] { return now; };
  }
};

const std::string kKey = health_key("p", "m", "openai-chat");

// Time moves one second before each outcome, so events have distinct, rising times. Any letter
// other than S counts as a failure.
void outcomes(HealthTable& t, FakeClock& clock, std::string_view seq) {
  for (char c : seq) {
    clock.now += 1s;
    if (c == 'S')
      t.providerSuccess(kKey);
    else
      t.providerFailure(kKey);
  }
}

TEST(Health, TripRules) {
  struct Case {
    const char* name;
    const char* outcomes;  // S success, F failure
    bool tripped;
  };
  // "FFFF" stays below both thresholds of five. "SFSFF" never has more than two failures in a row
  // and trips on the ratio alone, 3 of 5. In the last case the run restarts at the S, but the
  // sixth outcome already makes 5 of 6 failed.
  const Case cases[] = {
      {"five in a row", "FFFFF", true},
      {"four in a row", "FFFF", false},
      {"three of five", "SFSFF", true},
      {"exactly half", "SSFFSF", false},
      {"success resets the run", "FFFFSFFFF", true},  // 8 of 9 failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    HealthTable t(clock.fn());
    outcomes(t, clock, c.outcomes);
    EXPECT_EQ(!t.providerEligible(kKey), c.tripped);
  }
}

TEST(Health, OldEventsDropOutOfTheWindow) {
  FakeClock clock;
  HealthTable t(clock.fn());
  // Two failures of five is 0.4, so this does not trip.
  outcomes(t, clock, "SSSFF");
  clock.now += 11min;
  outcomes(t, clock, "F");  // the window now holds this one failure only
  auto e = t.entry(kKey);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->events.size(), 1u);
  // The run of failures does not age with the window: the two old ones still count beside the new
  // one.
  EXPECT_EQ(e->consecutiveFailures, 3);
  EXPECT_TRUE(t.providerEligible(kKey));
}

TEST(Health, BusyKeyKeepsABoundedWindow) {
  FakeClock clock;
  HealthTable t(clock.fn());
  // All 5000 events fall within five seconds, so only the size cap can remove any.
  for (int i = 0; i < 5000; ++i) {
    clock.now += 1ms;
    t.providerSuccess(kKey);
  }
  // Four failures in 4096 events are far below half, and the run is one short of five.
  for (int i = 0; i < 4; ++i) t.providerFailure(kKey);
  auto e = t.entry(kKey);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->events.size(), HealthTable::kMaxEvents);
  EXPECT_EQ(e->failures, 4u);
  EXPECT_TRUE(t.providerEligible(kKey));
  t.providerFailure(kKey);  // five in a row still trips
  EXPECT_FALSE(t.providerEligible(kKey));
}

TEST(Health, BackoffAndProbes) {
  FakeClock clock;
  HealthTable t(clock.fn());
  outcomes(t, clock, "FFFFF");
  auto e = t.entry(kKey);
  ASSERT_TRUE(e && e->retryAt);
  EXPECT_EQ(*e->retryAt - clock.now, 5min);
  EXPECT_FALSE(t.providerNeedsProbe(kKey));
  // The clock now equals retryAt exactly, which already counts as due.
  clock.now += 5min;
  EXPECT_TRUE(t.providerNeedsProbe(kKey));
  EXPECT_FALSE(t.providerEligible(kKey));  // past retryAt, still out until probed

  // Starting from the 5 min of the trip, each failed probe doubles the wait; 80 min is capped at
  // 60 and stays there.
  for (auto want : {10min, 20min, 40min, 60min, 60min}) {
    t.providerProbeFailure(kKey);
    EXPECT_EQ(t.entry(kKey)->backoff, want);
  }
  t.providerProbeSuccess(kKey);
  EXPECT_FALSE(t.entry(kKey));
  // Had the old run of five survived the probe, this failure would be the sixth and trip the key
  // at once.
  t.providerFailure(kKey);
  EXPECT_EQ(t.entry(kKey)->consecutiveFailures, 1);
  EXPECT_TRUE(t.providerEligible(kKey));
}

TEST(Health, LateSuccessClearsTrip) {
  FakeClock clock;
  HealthTable t(clock.fn());
  outcomes(t, clock, "FFFFF");
  ASSERT_FALSE(t.providerEligible(kKey));
  outcomes(t, clock, "F");  // an attempt begun before the trip: tripped again, longer
  EXPECT_EQ(t.entry(kKey)->backoff, 10min);
  outcomes(t, clock, "S");
  EXPECT_TRUE(t.providerEligible(kKey));
  // With the back-off cleared, the next trip would start again from 5 min rather than 20.
  EXPECT_EQ(t.entry(kKey)->backoff, 0s);
}

// "ab" begins with "a", so it shows that ids are matched whole and not as bare prefixes.
TEST(Health, RemoveProvidersAndKeys) {
  HealthTable t;
  t.providerUsed(health_key("a", "m", ""));
  t.providerUsed(health_key("a", "n", "openai-chat"));
  t.providerUsed(health_key("ab", "m", ""));
  EXPECT_EQ(t.keys_of("a").size(), 2u);
  t.remove_providers([](std::string_view id) { return id == "a"; });
  EXPECT_EQ(t.keys_of("a").size(), 0u);
  EXPECT_EQ(t.keys_of("ab").size(), 1u);
}

TEST(Probe, Requests) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* base;
    const char* url;
    const char* body;
  };
  // Bodies are compared as strings, so the order of JSON keys matters. The bases cover a trailing
  // slash, a version segment already present, which is not added twice, and a query, which must
  // stay behind the appended path.
  const Case cases[] = {
      {"chat", "openai-chat", "https://x/v1/", "https://x/v1/chat/completions",
       R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"m1","stream":false})"},
      {"responses", "openai-responses", "https://x", "https://x/v1/responses",
       R"({"input":"Hi","max_output_tokens":16,"model":"m1","stream":false})"},
      {"anthropic", "anthropic-messages", "https://x/api?x=1", "https://x/api/v1/messages?x=1",
       R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"m1","stream":false})"},
      {"gemini", "gemini-generate-content", "https://g/v1beta",
       "https://g/v1beta/models/m1:generateContent?key=sk",
       R"({"contents":[{"parts":[{"text":"Hi"}]}],"generationConfig":{"maxOutputTokens":1}})"},
      {"gemini, model with a slash", "gemini-generate-content", "https://g/v1beta",
       "https://g/v1beta/models/vendor%2Fm1:generateContent?key=sk",
       R"({"contents":[{"parts":[{"text":"Hi"}]}],"generationConfig":{"maxOutputTokens":1}})"},
      {"unknown protocol", "", "https://x", "https://x/v1/chat/completions",
       R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"m1","stream":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.protocol = c.protocol;
    p.baseUrl = c.base;
    p.apiKey = "sk";
    // With no single model set, the expected requests name the first of the list. The slash case
    // sets one, which wins over the list and must be escaped to stay one path segment.
    p.models = {"m1", "m2"};
    if (std::string_view(c.name).ends_with("slash")) p.model = "vendor/m1";
    auto got = buildProbeRequest(p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->limit, 30s);
  }

  Provider p;
  p.protocol = "openai-chat";
  p.baseUrl = "https://x";
  p.apiKey = "sk";
  p.model = "mm";
  // The method is expected trimmed and in upper case, and both model placeholders replaced. The
  // listed status 401 takes the place of the usual success, so 200 fails below.
  p.probe = ProbeConfig{" get ", "/health", "{\"m\":\"${model}\",\"n\":\"${model}\"}", {401}, 100};
  auto got = buildProbeRequest(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "GET");
  EXPECT_EQ(got->url, "https://x/health");
  EXPECT_EQ(got->body, R"({"m":"mm","n":"mm"})");
  EXPECT_EQ(got->limit, 30s);  // below 250 ms means the default
  EXPECT_TRUE(probe_succeeded(p, 401));
  EXPECT_FALSE(probe_succeeded(p, 200));
  // The lowest timeout that is taken as given.
  p.probe->timeoutMs = 250;
  EXPECT_EQ(buildProbeRequest(p)->limit, 250ms);
  p.baseUrl = "::nonsense";
  EXPECT_EQ(buildProbeRequest(p).error().message(), "invalid provider URL");
}

}  // namespace
}  // namespace tavrin::apiproxy
