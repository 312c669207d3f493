#include "desktop/toolkit/main_queue.h"

namespace tavrin::toolkit {

void MainQueue::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (!scheduled_) wake = scheduled_ = true;
  }
  if (wake) wake_();
}

void MainQueue::drain() {
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
  }
  for (;;) {
    Task task;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // A task may spin a nested loop (a modal dialog): keep a drain
      // scheduled so that loop goes on with the rest, in order.
      if (!tasks_.empty() && !scheduled_) wake = scheduled_ = true;
    }
    if (wake) wake_();
    task();
  }
}

}  // namespace tavrin::toolkit
