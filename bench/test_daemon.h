#pragma once
// The test session daemon as the session benchmarks start it: trusting a
// script as its program, quiet, answering before the call returns.

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"

namespace tavrin::bench {

// The daemon from `bin` with its state in `state_dir`, listening on
// `endpoint`, `program` as every session's Agent and `bin`'s session host;
// returned once it answers a ping. Aborts when it cannot be started or does
// not answer within a minute.
inline base::Child start_test_daemon(
    const std::string& bin, const std::string& endpoint, const std::string& state_dir,
    const std::string& program, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  base::SpawnOptions o;
  o.argv = {bin + "/tavrin-test-session-daemon",
            "--endpoint",
            endpoint,
            "--state-dir",
            state_dir,
            "--program",
            program,
            "--host",
            bin + "/tavrin-session-host"};
  o.set_env = env;
  o.in = base::Stdio::null();
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  auto c = base::spawn(o);
  if (!c) std::abort();
  for (int i = 0; i < 2400; ++i) {
    taskdaemon::Request ping;
    ping.action = "ping";
    if (taskdaemon::Call(nullptr, endpoint, ping)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::abort();
}

}  // namespace tavrin::bench
