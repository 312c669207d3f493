// `tavrin-agent daemon`: the long-lived task daemon on its endpoint, or,
// from a configuration file, the install proxy.

#include <cstdio>
#include <cstdlib>

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::agent {

void run_daemon(const Args& args) {
  base::FlagSet flags("daemon");
  auto& config = flags.add_string("config", "", "path to daemon JSON configuration");
  auto& endpoint = flags.add_string("endpoint", "", "local task IPC endpoint");
  auto& state_dir = flags.add_string("state-dir", "", "persistent task state directory");
  auto& version = flags.add_string("version", std::string(taskdaemon::kDefaultVersion),
                                   "Desktop/daemon application version");
  flags.parse_or_exit(args);
  base::ContextPtr ctx = base::signal_context(base::Context::background());

  if (endpoint.empty() && state_dir.empty()) {
    if (config.empty()) {
      fail("usage: tavrin-agent daemon --config <file> OR --endpoint <socket-or-pipe> "
           "--state-dir <directory>");
    }
    // The install proxy mode needs the install network, which this build
    // does not carry.
    fail("load daemon config: install proxy is not available in this build");
  }
  if (endpoint.empty() || state_dir.empty()) {
    fail("usage: tavrin-agent daemon --endpoint <socket-or-pipe> --state-dir <directory>");
  }

  // The endpoint lock comes first: a second daemon must not read or write
  // any stored state.
  auto listener = taskdaemon::UnixListener::listen(endpoint);
  if (!listener) fail("task daemon failed: {}", listener.error().message());
  auto server = taskdaemon::Server::NewWithVersion(state_dir, nullptr, version);
  if (!server) {
    (void)(*listener)->Close();
    fail("create task daemon: {}", server.error().message());
  }
  if (auto r = (*server)->Serve(ctx, **listener); !r) {
    fail("task daemon failed: {}", r.error().message());
  }
  // Connections still open are not awaited; end here rather than race
  // their threads against the process's static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tavrin::agent
