#pragma once
// Runs this build's tavrin-agent (TAVRIN_BIN_DIR, set for every test target)
// from a test: argv, a private HOME/XDG tree, optional standard input, and a
// bound on the run. Header-only; needs tavrin_base.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "testing/temp_home.h"

namespace tavrin::testing {

inline const std::string& agent_path() {
  static const std::string path = std::string(TAVRIN_BIN_DIR) + "/tavrin-agent";
  return path;
}

// Spawn options for `tavrin-agent <args...>` with `home`'s environment.
inline base::SpawnOptions agent_command(const std::vector<std::string>& args,
                                        const TempHome& home) {
  base::SpawnOptions o;
  o.argv = {agent_path()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.set_env = home.env();
  o.unset_env = {"CODEX_HOME"};  // Codex's home stays in the tree
  return o;
}

// Runs `options` to the end (output kept up to 1 MiB each), ending it after
// `timeout`. A run that could not start or was ended gives status -1 and
// the reason in err.
inline base::RunOutput run_to_end(base::SpawnOptions options,
                                  std::optional<std::string> input = std::nullopt,
                                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto out = base::run(std::move(options),
                       base::Context::with_timeout(base::Context::background(), timeout), 1 << 20,
                       std::move(input));
  if (!out) {
    base::RunOutput failed;
    failed.status.code = -1;
    failed.err = out.error().message();
    return failed;
  }
  return std::move(*out);
}

}  // namespace tavrin::testing
