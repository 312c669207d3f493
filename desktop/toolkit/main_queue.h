#pragma once
// The one FIFO by which work reaches the main (GTK) thread: command replies
// and channel messages are posted here from any thread and run on the main
// thread in exactly the order they were posted, so a channel message sent
// before a command answers is seen first.
//
// Thread rule: post() from any thread; drain() only on the thread that owns
// the queue. The wake function runs on the posting thread whenever the queue
// goes from empty to non-empty; it must arrange for drain() to be called.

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
  // Runs every task posted so far, in order. Tasks posted while draining run
  // in a later drain (the wake fires again for them).
  void drain();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<Task> tasks_;  // guarded by mu_
};

}  // namespace tavrin::toolkit
