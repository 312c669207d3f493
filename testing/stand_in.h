#pragma once
// A misbehaving program for tests of the desktop's children: a shell script
// written at a path (usually in place of tavrin-agent) that appends its pid
// to <path>.pid and then runs `body`. The desktop starts such children as
// leaders of a process group of their own, so each recorded pid names the
// group of one run and of whatever that run left behind; end() (and the
// destructor) kill those groups, so nothing a script started outlives the
// test. Plus returned(): a call that may block for good, run so that the
// test fails instead of hanging. Header-only; tests only.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/files.h"

namespace tavrin::testing {

class StandIn {
 public:
  StandIn(std::filesystem::path path, const std::string& body) : path_(std::move(path)) {
    std::filesystem::remove(pid_file());
    put_file(path_.string(),
             "#!/bin/sh\necho $$ >> '" + pid_file().string() + "'\n" + body + "\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~StandIn() { end(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The pids of the runs so far, in order.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pid_file());
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  }
  // Kills the process group of every run so far.
  void end() const {
    for (pid_t p : pids()) {
      if (p > 1) ::kill(-p, SIGKILL);
    }
  }

 private:
  std::filesystem::path pid_file() const { return path_.string() + ".pid"; }
  std::filesystem::path path_;
};

// Runs `call` on a thread of its own and answers its result. When it has
// not returned within kWaitLimit the test fails, `release` runs (it should
// unblock the call, for example by ending the child the call waits on) and
// the call's result is awaited after all.
template <class F>
auto returned(F call, const std::function<void()>& release) -> decltype(call()) {
  std::optional<decltype(call())> result;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    result.emplace(call());
    done = true;
  });
  EXPECT_TRUE(eventually("the call to return", [&] { return done.load(); }));
  if (!done) release();
  runner.join();
  return std::move(*result);
}

}  // namespace tavrin::testing
