#include "internal/base/context.h"
#include "internal/base/context_poll.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testing/eventually.h"

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

bool fd_ready(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  bg->cancel();
  EXPECT_FALSE(bg->done());
  EXPECT_EQ(bg->err().message(), "");
  EXPECT_FALSE(bg->deadline().has_value());
  EXPECT_FALSE(fd_ready(bg->fd(), 0));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = Context::with_cancel(Context::background());
  auto child = Context::with_cancel(parent);
  auto grandchild = Context::with_timeout(child, 1h);
  int calls = 0;
  grandchild->on_done([&] { ++calls; });
  EXPECT_FALSE(fd_ready(grandchild->fd(), 0));

  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err().is(ErrorKind::kCancelled));
  EXPECT_EQ(grandchild->err().message(), "context canceled");
  EXPECT_TRUE(fd_ready(grandchild->fd(), 0));
  EXPECT_TRUE(fd_ready(grandchild->fd(), 0));  // stays readable
  child->cancel();
  EXPECT_EQ(calls, 1);

  // A callback added after the end runs at once.
  grandchild->on_done([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineWakesWaiters) {
  auto ctx = Context::with_timeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx->deadline().has_value());
  EXPECT_TRUE(fd_ready(ctx->fd(), 10'000));
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(ctx->err().is(ErrorKind::kDeadline));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx->poll_timeout_ms(), 0);
  // A later cancel keeps the first reason.
  ctx->cancel();
  EXPECT_TRUE(ctx->err().is(ErrorKind::kDeadline));
}

TEST(Context, DeadlineEndsPollsCallbacksAndWaitsWithoutAskingFirst) {
  // A poll on cancel_fd bounded by poll_timeout_ms() ends with the deadline.
  auto polled = Context::with_timeout(Context::background(), 20ms);
  for (int i = 0; i < 1000 && !polled->done(); ++i) {
    fd_ready(cancel_fd(*polled), polled->poll_timeout_ms(10'000));
  }
  EXPECT_TRUE(polled->done());
  EXPECT_TRUE(polled->err().is(ErrorKind::kDeadline));
  EXPECT_TRUE(fd_ready(cancel_fd(*polled), 0));
  // Nobody asks: a callback still runs and a waiter still wakes at the deadline.
  auto quiet = Context::with_timeout(Context::background(), 20ms);
  std::atomic<bool> ran{false};
  quiet->on_done([&] { ran = true; });
  EXPECT_TRUE(quiet->wait_for(testing::kWaitLimit));
  EXPECT_EVENTUALLY(ran.load());
  // cancel() reaches cancel_fd at once.
  auto cancelled = Context::with_timeout(Context::background(), 1h);
  cancelled->cancel();
  EXPECT_TRUE(fd_ready(cancel_fd(*cancelled), 0));
}

TEST(Context, ChildInheritsEarlierDeadlineAndPastDeadlineIsDone) {
  auto parent = Context::with_timeout(Context::background(), 1h);
  auto child = Context::with_timeout(parent, 10h);
  EXPECT_EQ(child->deadline(), parent->deadline());
  EXPECT_LE(child->poll_timeout_ms(1000), 1000);
  auto past = Context::with_deadline(parent, std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past->done());
  EXPECT_TRUE(past->err().is(ErrorKind::kDeadline));
}

// A limit too long for the clock is as good as none: the deadline saturates
// instead of wrapping into the past, also for a count of seconds that no
// nanosecond count can hold.
TEST(Context, HugeTimeoutsSaturate) {
  for (auto timeout :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(9223372036LL * 1000000000LL),
        saturating_seconds(9223372036), saturating_seconds(INT64_MAX)}) {
    auto ctx = Context::with_timeout(Context::background(), timeout);
    EXPECT_FALSE(ctx->done());
    EXPECT_FALSE(ctx->wait_for(std::chrono::milliseconds(1)));
    EXPECT_GT(ctx->poll_timeout_ms(-1), 1000);
  }
  EXPECT_EQ(saturating_seconds(INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_seconds(INT64_MIN), std::chrono::nanoseconds::min());
  EXPECT_EQ(saturating_seconds(7), std::chrono::seconds(7));
  auto past = Context::with_timeout(Context::background(), saturating_seconds(INT64_MIN));
  EXPECT_TRUE(past->done());
}

TEST(Context, WaitForAcrossThreads) {
  auto ctx = Context::with_cancel(Context::background());
  EXPECT_FALSE(ctx->wait_for(1ms));
  std::thread t([&] { ctx->cancel(); });
  ctx->wait();
  t.join();
  EXPECT_TRUE(ctx->wait_for(0ns));
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto ctx = Context::with_cancel(Context::background());
  bool ran = false;
  auto id = ctx->on_done([&] { ran = true; });
  ctx->remove_callback(id);
  ctx->cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DroppedChildUnhooksFromParent) {
  auto parent = Context::with_cancel(Context::background());
  std::weak_ptr<Context> weak;
  {
    auto child = Context::with_cancel(parent);
    weak = child;
  }
  EXPECT_TRUE(weak.expired());
  parent->cancel();  // must not touch the dropped child
  EXPECT_TRUE(parent->done());
}

// Run in a forked child so the handlers stay out of the test process.
TEST(SignalContext, TerminateSignalCancels) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto ctx = signal_context(Context::background());
    ::kill(::getpid(), SIGTERM);
    bool done = ctx->wait_for(testing::kWaitLimit);
    ::_exit(done && ctx->err().is(ErrorKind::kCancelled) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace tavrin::base
