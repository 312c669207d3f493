#include "desktop/toolkit/main_queue.h"

namespace tavrin::toolkit {

void MainQueue::post(Task task) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (was_empty) wake_();
}

void MainQueue::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
  }
  for (auto& t : batch) t();
}

}  // namespace tavrin::toolkit
