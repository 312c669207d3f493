// The edge selector with a fake clock and scripted probes: batches,
// ranking, probe windows, penalties, live rates and the history file.

#include "internal/installproxy/selector.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/eventually.h"

namespace tavrin::installproxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The history path comes from this host, among other things, so two selectors made in one test
// with the same directory share a history file.
constexpr const char* kHost = "abcdefghijklmnopqr.maldrix.com";

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("1.0.0." + std::to_string(i));
  return out;
}

// Each test has its own directory for history files and a clock that moves only when told to, so
// windows and penalties can be stepped through without waiting. mu_ covers the probe record,
// because a selector may call its probe from several threads.
class Selector : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in them.
    std::string tmpl = (fs::temp_directory_path() / "tavrin-edges-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<EdgeSelector> make(std::vector<std::string> addresses,
                                     std::optional<installedge::Policy> policy = std::nullopt) {
    return EdgeSelector::create(policy, addresses, kHost, clock_, dir_);
  }

  // A probe that records its batches and answers from `times` (missing: a
  // failure).
  EdgeSelector::Probe probe() {
    // The scripted time is returned at once and clock_ does not move, so a probe's length affects
    // the rates but not the windows. Tests fill times_ without the lock, so they must do it while
    // no round is running.
    return [this](const base::ContextPtr&,
                  const std::string& a) -> base::Result<std::chrono::nanoseconds> {
      std::lock_guard lock(mu_);
      probed_.push_back(a);
      auto it = times_.find(a);
      if (it == times_.end()) return base::error("probe failed");
      return it->second;
    };
  }
  // Hands over the probes since the last call and empties the record, so a test can tell one round
  // from the next. The sort removes the order in which concurrent probes happened to finish.
  std::vector<std::string> take_probed() {
    std::lock_guard lock(mu_);
    auto out = std::move(probed_);
    probed_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  // Starting 18250 days after the zero time leaves room to step the clock back an hour and to
  // stamp history entries 25 h in the past.
  base::FakeClock clock_{base::SysTime{} + std::chrono::hours(24 * 365 * 50)};
  std::mutex mu_;
  std::vector<std::string> probed_;
  std::map<std::string, std::chrono::nanoseconds> times_;
};

TEST_F(Selector, NoSelectorWithoutEdges) {
  EXPECT_FALSE(make({}));
  EXPECT_FALSE(make({"8.8.8.8"}, installedge::Policy{}));  // a present policy wins, even empty
  EXPECT_TRUE(make({"8.8.8.8"}));
}

TEST_F(Selector, FirstRoundsWalkTheConfiguredAddresses) {
  auto all = numbered(10);
  for (const auto& a : all) times_[a] = 100ms;
  times_[""] = 100ms;
  auto s = make(all);
  auto ranked = s->candidates(nullptr, probe());
  std::vector<std::string> first = {"",        "1.0.0.1", "1.0.0.2", "1.0.0.3",
                                    "1.0.0.4", "1.0.0.5", "1.0.0.6", "1.0.0.7"};
  EXPECT_EQ(take_probed(), first);
  EXPECT_EQ(ranked, first);  // equal rates keep byte order

  clock_.advance(5min);
  s->candidates(nullptr, probe());
  auto second = take_probed();
  EXPECT_EQ(second.size(), 8u);
  for (const char* want : {"1.0.0.8", "1.0.0.9", "1.0.0.10"}) {
    EXPECT_NE(std::find(second.begin(), second.end(), want), second.end()) << want;
  }
}

TEST_F(Selector, RankingByRateHoldsForItsWindow) {
  times_ = {{"", 100ms}, {"1.0.0.1", 200ms}, {"1.0.0.2", 50ms}};
  auto s = make(numbered(2));
  EXPECT_EQ(s->candidates(nullptr, probe()), (std::vector<std::string>{"1.0.0.2", "", "1.0.0.1"}));
  // The rate is the probe's size over its time: 262144 bytes in 50 ms is 5242880 bytes per second,
  // against 2621440 for the empty address and 1310720 for 1.0.0.1.
  EXPECT_DOUBLE_EQ(s->effective_rate("1.0.0.2"), 262144 / 0.05);
  take_probed();
  clock_.advance(4min);
  EXPECT_EQ(s->candidates(nullptr, probe()).front(), "1.0.0.2");
  EXPECT_TRUE(take_probed().empty());
  clock_.advance(1min);
  s->candidates(nullptr, probe());
  EXPECT_FALSE(take_probed().empty());  // a new window
}

TEST_F(Selector, FailedProbesBringUrgentRoundsAtMostThreePerWindow) {
  // times_ is left empty, so each of the three probes fails and nothing can be ranked.
  auto s = make(numbered(2));
  EXPECT_TRUE(s->candidates(nullptr, probe()).empty());
  EXPECT_EQ(take_probed().size(), 3u);
  clock_.advance(10s);
  s->candidates(nullptr, probe());
  EXPECT_TRUE(take_probed().empty());  // within 15 s of the last round
  // Counts the round already seen above. The five steps of 16 s each exceed the 15 s gap and end
  // at 90 s, well inside the five-minute window, so it is the limit of three that stops further
  // rounds.
  int rounds = 1;
  for (int i = 0; i < 5; ++i) {
    clock_.advance(16s);
    s->candidates(nullptr, probe());
    if (!take_probed().empty()) ++rounds;
  }
  EXPECT_EQ(rounds, 3);
}

TEST_F(Selector, PenaltyBlocksRanksLastAndLeavesTheHistory) {
  times_ = {{"", 100ms}, {"1.0.0.1", 200ms}, {"1.0.0.2", 50ms}};
  auto s = make(numbered(2));
  s->candidates(nullptr, probe());
  std::string text;
  std::getline(std::ifstream(s->history_path()), text);
  EXPECT_NE(text.find("1.0.0.2"), std::string::npos) << text;

  s->penalize("1.0.0.2");
  EXPECT_TRUE(s->blocked("1.0.0.2"));
  EXPECT_EQ(s->candidates(nullptr, probe()).back(), "1.0.0.2");
  // The file is opened anew because penalize() must already have rewritten it without the blocked
  // address; getline replaces the earlier text.
  std::getline(std::ifstream(s->history_path()), text);
  EXPECT_EQ(text.find("1.0.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("1.0.0.1"), std::string::npos) << text;

  // A round while blocked leaves it out of the batch.
  take_probed();
  // 16 s is past the 15 s gap between rounds but inside the 30 s block, so a round runs while the
  // address is still out. The next 15 s bring the total to 31 s and end the block.
  clock_.advance(16s);
  s->candidates(nullptr, probe());
  auto batch = take_probed();
  EXPECT_EQ(std::find(batch.begin(), batch.end(), "1.0.0.2"), batch.end());
  clock_.advance(15s);
  EXPECT_FALSE(s->blocked("1.0.0.2"));
}

// The ranking's window, the next round and penalties run on the steady
// clock: a step of the wall clock, back or forward, moves none of them.
TEST_F(Selector, WallClockStepsMoveNoneOfItsTimes) {
  times_ = {{"", 100ms}, {"1.0.0.1", 50ms}};
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    // Each pass has a subdirectory named after its step, "-1" or "1", so the second selector does
    // not start from the first one's history.
    auto s = EdgeSelector::create(std::nullopt, numbered(1), kHost, clock_,
                                  dir_ + "/" + std::to_string(step.count()));
    s->candidates(nullptr, probe());
    EXPECT_EQ(take_probed().size(), 2u);
    // set() shifts the wall time alone, while advance() below moves the steady time on which the
    // window ends.
    clock_.set(clock_.now() + step);
    s->candidates(nullptr, probe());
    EXPECT_TRUE(take_probed().empty());  // the window holds
    clock_.advance(5min);
    s->candidates(nullptr, probe());
    EXPECT_EQ(take_probed().size(), 2u);  // and ends on time

    s->penalize("1.0.0.1");
    clock_.set(clock_.now() + step);
    EXPECT_TRUE(s->blocked("1.0.0.1"));
    clock_.advance(31s);
    EXPECT_FALSE(s->blocked("1.0.0.1"));
    s->observe("1.0.0.1", 5u << 20, 10s);
    clock_.set(clock_.now() + step);
    EXPECT_DOUBLE_EQ(s->effective_rate("1.0.0.1"), 512 * 1024);  // the live rate, still fresh
  }
}

TEST_F(Selector, LiveRatesAverageWhileFresh) {
  auto s = make(numbered(1));
  s->observe("1.0.0.1", 5u << 20, 10s);  // 512 KiB/s
  EXPECT_DOUBLE_EQ(s->effective_rate("1.0.0.1"), 512 * 1024);
  clock_.advance(10s);
  s->observe("1.0.0.1", 20u << 20, 20s);  // 1 MiB/s
  // The mean of the two reports: (512 + 1024) / 2 = 768 KiB/s. The first is 10 s old here and
  // still counts.
  EXPECT_DOUBLE_EQ(s->effective_rate("1.0.0.1"), 768 * 1024);
  s->observe("1.0.0.1", 100u << 20, 9s);  // too short to count
  s->observe("1.0.0.1", 1000, 60s);       // too small to count
  EXPECT_DOUBLE_EQ(s->effective_rate("1.0.0.1"), 768 * 1024);
  clock_.advance(2min);
  EXPECT_DOUBLE_EQ(s->effective_rate("1.0.0.1"), 0);  // stale, and never probed
}

TEST_F(Selector, HistoryFileIsReadWithItsLimits) {
  auto s = make(numbered(3));
  std::string path = s->history_path();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
  EXPECT_EQ(fs::path(path).filename().string().size(), 64u + 5);
  auto now = clock_.now();
  base::json::Value doc = base::json::Value::array();
  auto entry = [&](const std::string& a, double rate, base::SysTime t) {
    base::json::Value o = base::json::Value::object();
    o["Address"] = a;
    o["Rate"] = rate;
    o["Observed"] = base::format_rfc3339_utc(t);
    doc.push_back(o);
  };
  entry("1.0.0.1", 1000, now - 1h);
  entry("1.0.0.2", 5000, now - 25h);  // too old
  entry("8.8.8.8", 9000, now - 1h);   // not in the policy
  entry("1.0.0.3", 2000, now - 2h);
  entry("1.0.0.3", 0, now - 1h);  // no rate
  // The temporary stream is closed at the end of this statement, so the whole document is on disk
  // before the next selector loads it.
  std::ofstream(path) << base::json::marshal(doc);
  auto loaded = make(numbered(3))->history();
  // Of five entries two pass the limits, and they come back by falling rate, 2000 before 1000, not
  // in file order.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].address, "1.0.0.3");
  EXPECT_EQ(loaded[1].address, "1.0.0.1");

  std::string big = base::json::marshal(doc);
  // Trailing spaces keep the JSON valid, so at 65537 bytes, one over 64 KiB, only its size can
  // cause the rejection.
  big.append(65537 - big.size(), ' ');
  std::ofstream(path, std::ios::trunc) << big;
  EXPECT_TRUE(make(numbered(3))->history().empty());
}

TEST_F(Selector, ExclusionsAloneProbeTheNameResolution) {
  times_[""] = 100ms;
  // Only the exclusion list is filled. That is enough for a selector to exist, but it offers no
  // address of its own, which leaves the empty one as the sole candidate.
  auto s = make({}, installedge::Policy{{}, {}, {"9.9.9.9"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->candidates(nullptr, probe()), std::vector<std::string>{""});
  EXPECT_EQ(take_probed(), std::vector<std::string>{""});
}

TEST_F(Selector, ASecondCallerWaitsForTheRunningRound) {
  std::mutex gate_mu;
  std::condition_variable gate;
  bool open = false;
  int at_gate = 0;  // probes held at the gate
  auto arrived = [&] {
    std::lock_guard lock(gate_mu);
    return at_gate > 0;
  };
  times_ = {{"", 100ms}, {"1.0.0.1", 50ms}};
  auto s = make(numbered(1));
  auto slow = [&](const base::ContextPtr& c, const std::string& a) {
    std::unique_lock lock(gate_mu);
    ++at_gate;
    gate.wait(lock, [&] { return open; });
    // Released before probe() takes mu_, so the two locks are not held together.
    lock.unlock();
    return probe()(c, a);
  };
  std::vector<std::string> first, second;
  std::thread a([&] { first = s->candidates(nullptr, slow); });
  // The first caller's round must be under way before the second thread starts, or either of them
  // might run it.
  EXPECT_EVENTUALLY(arrived());
  std::thread b([&] { second = s->candidates(nullptr, slow); });
  // The second caller's wait cannot be seen from here; give it time to
  // begin. Arriving late it must get the same answer and no second round.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first, (std::vector<std::string>{"1.0.0.1", ""}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(take_probed().size(), 2u);  // one round only

  // A caller whose context ends while another round runs gets nothing.
  clock_.advance(5min);
  // Both earlier callers have been joined, so the gate can be shut again; the five minutes just
  // added make a new round due.
  open = false;
  at_gate = 0;
  std::thread c([&] { s->candidates(nullptr, slow); });
  EXPECT_EVENTUALLY(arrived());
  auto ctx = base::Context::with_timeout(base::Context::background(), 50ms);
  EXPECT_TRUE(s->candidates(ctx, slow).empty());
  {
    // The gate has to open before the join, since c's probes wait on it without a time limit.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate.notify_all();
  c.join();
}

}  // namespace
}  // namespace tavrin::installproxy
