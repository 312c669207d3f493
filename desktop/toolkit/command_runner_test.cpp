/*
 * Checks the order in which MainQueue runs its tasks, and the threads, ordering and error texts of
 * CommandRunner. The test thread plays the main loop: outcomes posted by workers set Loop's
 * pending flag, and run_until drains the queue until a condition holds. The answer callbacks
 * therefore run on the test thread and need no lock, unlike data that bodies touch on a worker.
 */
#include "desktop/toolkit/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::toolkit {
namespace {

// A main queue drained by the test thread itself.
struct Loop {
  // These three are declared before queue because its wake callback uses them; they are built
  // first and destroyed last.
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  MainQueue queue{[this] {
    std::lock_guard lock(mu);
    pending = true;
    cv.notify_all();
  }};
  // Drains until pred holds.
  template <class P>
  void run_until(P pred) {
    while (!pred()) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return pending; });
        // Cleared before the drain, so a wake that arrives while tasks run is kept for the next
        // round.
        pending = false;
      }
      queue.drain();
    }
  }
};

// A task that spins a nested loop (as a modal folder picker does) while
// later tasks wait: the nested loop runs them in the order they were posted.
TEST(MainQueue, NestedLoopKeepsTheOrder) {
  int wakes = 0;
  MainQueue queue{[&] { ++wakes; }};
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(3); });
    while (wakes > 0) {  // the nested loop: one drain per scheduled wake
      --wakes;
      queue.drain();
    }
  });
  queue.post([&] { ran.push_back(2); });
  // The drain below stands for the wake already raised, so only wakes raised while task 1 runs can
  // drive the nested loop.
  wakes = 0;
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(CommandRunner, ThreadModeRunsInSubmissionOrderOnOneThread) {
  Loop loop;
  std::vector<int> answered;
  std::set<std::thread::id> threads;
  std::mutex threads_mu;
  {
    CommandRunner runner(loop.queue);
    for (int i = 0; i < 200; ++i) {
      runner.submit(
          RunMode::kThread,
          [&, i] {
            std::lock_guard lock(threads_mu);
            threads.insert(std::this_thread::get_id());
            return CallResult(std::to_string(i));
          },
          [&](CallResult out) { answered.push_back(std::stoi(*out)); });
    }
    loop.run_until([&] { return answered.size() == 200; });
  }
  // The runner is gone and its threads are joined, so the set can be read without threads_mu.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(answered[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(CommandRunner, PoolNeverMakesAJobWaitForABlockedOne) {
  Loop loop;
  std::promise<void> release;
  // Shared, so that each of the three bodies can hold a copy and wait on the one promise.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> answered;
  CommandRunner runner(loop.queue);
  // Three jobs that block until released, then one that must finish first.
  for (int i = 0; i < 3; ++i) {
    runner.submit(
        RunMode::kPool,
        [released] {
          released.wait();
          return CallResult("slow");
        },
        [&](CallResult out) { answered.push_back(*out); });
  }
  runner.submit(
      RunMode::kPool, [] { return CallResult("fast"); },
      [&](CallResult out) { answered.push_back(*out); });
  loop.run_until([&] { return !answered.empty(); });
  EXPECT_EQ(answered.front(), "fast");
  // Three blocked workers and the one that ran "fast".
  EXPECT_GE(runner.pool_threads(), 4u);
  // Must happen before runner goes out of scope, as its destructor joins the blocked workers.
  release.set_value();
  loop.run_until([&] { return answered.size() == 4; });
}

TEST(CommandRunner, ThrowingBodyAnswersItsSummaryOnce) {
  Loop loop;
  std::vector<CallResult> answered;
  CommandRunner runner(loop.queue);
  runner.submit(
      RunMode::kPool, []() -> CallResult { throw std::runtime_error("disk on fire"); },
      [&](CallResult out) { answered.push_back(out); }, "任务日志读取异常");
  // An int is not a std::exception, so this takes the catch-all path, with the default summary.
  runner.submit(
      RunMode::kThread, []() -> CallResult { throw 42; },
      [&](CallResult out) { answered.push_back(out); });
  loop.run_until([&] { return answered.size() == 2; });
  // One more drain gives a second answer to either job a chance to show up in the count.
  loop.queue.drain();
  ASSERT_EQ(answered.size(), 2u);
  ASSERT_FALSE(answered[0]);
  ASSERT_FALSE(answered[1]);
  // A set, because the two jobs run on different threads and may answer in either order.
  std::set<std::string> texts{answered[0].error().message(), answered[1].error().message()};
  EXPECT_TRUE(texts.count("任务日志读取异常：disk on fire"));
  EXPECT_TRUE(texts.count("命令执行异常：unknown failure"));
}

}  // namespace
}  // namespace tavrin::toolkit
