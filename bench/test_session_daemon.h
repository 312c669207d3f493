#pragma once
// The test daemon (tavrin-test-session-daemon) started for a benchmark:
// `program` trusted as its own executable, the session host beside it, its
// state under `state_dir`; answered once it answers a ping. Aborts when it
// does not come up.

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/process.h"
#include "internal/taskdaemon/client.h"

namespace tavrin::bench {

inline base::Child start_test_session_daemon(
    const std::string& bin_dir, const std::string& state_dir, const std::string& program,
    std::vector<std::pair<std::string, std::string>> env = {}) {
  base::SpawnOptions o;
  o.argv = {bin_dir + "/tavrin-test-session-daemon", "--endpoint", state_dir + "/tasks.sock",
            "--state-dir", state_dir, "--program", program, "--host",
            bin_dir + "/tavrin-session-host"};
  o.set_env = std::move(env);
  o.in = base::Stdio::null();
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  auto c = base::spawn(o);
  if (!c) std::abort();
  for (int i = 0; i < 400; ++i) {
    taskdaemon::Request ping;
    ping.action = "ping";
    if (taskdaemon::Call(nullptr, state_dir + "/tasks.sock", ping)) return std::move(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::abort();
}

}  // namespace tavrin::bench
