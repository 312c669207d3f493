/*
 * Runs command bodies off the main thread and posts each outcome to the main queue. submit files a
 * job in one of two queues under mu_, from which the delivery thread or a pool worker takes it and
 * runs it with the lock released. Threads leave their loops only when stopping with an empty
 * queue, so jobs already queued still run before the destructor returns.
 */
#include "desktop/toolkit/command_runner.h"

#include <exception>

namespace tavrin::toolkit {

CommandRunner::CommandRunner(MainQueue& main) : main_(main) {
  delivery_ = std::thread([this] { delivery_loop(); });
}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  delivery_cv_.notify_all();
  pool_cv_.notify_all();
  delivery_.join();
  // Workers need mu_ to finish, so joining them while holding it would deadlock; the swap lets the
  // joins run unlocked.
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mu_);
    pool.swap(pool_);
  }
  for (auto& t : pool) t.join();
}

void CommandRunner::submit(RunMode mode, Body body, Done done, std::string failure_summary) {
  Job job{std::move(body), std::move(done), std::move(failure_summary)};
  std::unique_lock lock(mu_);
  if (mode == RunMode::kThread) {
    delivery_jobs_.push_back(std::move(job));
    lock.unlock();
    delivery_cv_.notify_one();
    return;
  }
  pool_jobs_.push_back(std::move(job));
  // Elastic: a job never waits for a busy worker.
  if (idle_workers_ < pool_jobs_.size()) {
    // The whole queue is compared, since a notified worker counts as idle until it wakes: with 1
    // idle and 2 jobs queued, a thread is added.
    pool_.emplace_back([this] { pool_loop(); });
  }
  lock.unlock();
  pool_cv_.notify_one();
}

std::size_t CommandRunner::pool_threads() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

void CommandRunner::run_job(Job& job) {
  CallResult out = base::error("no answer");
  try {
    out = job.body();
  } catch (const std::exception& e) {
    out = base::error(job.summary + "：" + e.what());
  } catch (...) {
    out = base::error(job.summary + "：unknown failure");
  }
  main_.post(
      [done = std::move(job.done), out = std::move(out)]() mutable { done(std::move(out)); });
}

void CommandRunner::delivery_loop() {
  for (;;) {
    std::unique_lock lock(mu_);
    delivery_cv_.wait(lock, [&] { return stopping_ || !delivery_jobs_.empty(); });
    if (delivery_jobs_.empty()) return;
    Job job = std::move(delivery_jobs_.front());
    delivery_jobs_.pop_front();
    lock.unlock();
    run_job(job);
  }
}

void CommandRunner::pool_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_workers_;
    pool_cv_.wait(lock, [&] { return stopping_ || !pool_jobs_.empty(); });
    --idle_workers_;
    if (pool_jobs_.empty()) return;
    Job job = std::move(pool_jobs_.front());
    pool_jobs_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

}  // namespace tavrin::toolkit
