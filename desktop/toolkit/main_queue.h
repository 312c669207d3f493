#pragma once
// The one FIFO by which work reaches the main (GTK) thread: command replies
// and channel messages are posted here from any thread and run on the main
// thread in exactly the order they were posted, so a channel message sent
// before a command answers is seen first.
//
// Thread rule: post() from any thread; drain() only on the thread that owns
// the queue. The wake function runs on a posting or draining thread whenever
// queued tasks need a drain that is not already scheduled; it must arrange
// for drain() to be called.

#include <deque>
#include <functional>
#include <mutex>

namespace tavrin::toolkit {

class MainQueue {
 public:
  using Task = std::function<void()>;
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  void post(Task task);
  // Runs queued tasks in order until the queue is empty, tasks posted
  // meanwhile included. Re-entrant: a drain called from inside a task (a
  // nested loop) takes the next tasks in the same order.
  void drain();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<Task> tasks_;  // guarded by mu_
  bool scheduled_ = false;  // a wake is pending: guarded by mu_
};

}  // namespace tavrin::toolkit
