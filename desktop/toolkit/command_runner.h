#pragma once
// Where command bodies run. Thread-mode commands run one at a time, in the
// order they were submitted, on one delivery thread; pool-mode commands each
// get a worker of an elastic blocking pool (a new thread when none is idle),
// so a command that waits 70 s holds up nobody else. Every outcome is handed
// to a MainQueue, never answered from the worker itself.
//
// Thread rule: submit() from any thread. The destructor stops accepting work,
// waits for running bodies and joins every thread; it must not run on a
// worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/toolkit/main_queue.h"
#include "internal/base/errors.h"

namespace tavrin::toolkit {

enum class RunMode { kThread, kPool };

// One command's answer: a JSON value (as text) or the error the page gets
// as its text.
using CallResult = base::Result<std::string>;

class CommandRunner {
 public:
  using Body = std::function<CallResult()>;
  using Done = std::function<void(CallResult)>;

  explicit CommandRunner(MainQueue& main);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs body per mode and posts done(outcome) to the main queue. A body that
  // throws answers "<summary>：<what>" instead, where summary is the text the
  // caller passes for that case.
  void submit(RunMode mode, Body body, Done done, std::string failure_summary = "命令执行异常");

  // Threads the pool holds now (busy or idle); for tests.
  std::size_t pool_threads() const;

 private:
  struct Job {
    Body body;
    Done done;
    std::string summary;
  };
  void run_job(Job& job);
  void delivery_loop();
  void pool_loop();

  MainQueue& main_;
  mutable std::mutex mu_;
  std::condition_variable delivery_cv_;
  std::condition_variable pool_cv_;
  std::deque<Job> delivery_jobs_;  // guarded by mu_
  std::deque<Job> pool_jobs_;      // guarded by mu_
  std::size_t idle_workers_ = 0;   // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::vector<std::thread> pool_;  // guarded by mu_
  std::thread delivery_;
};

}  // namespace tavrin::toolkit
