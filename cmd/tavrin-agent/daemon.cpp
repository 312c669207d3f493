// `tavrin-agent daemon`: the long-lived task daemon on its endpoint, or,
// from a configuration file, the install proxy.

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/installproxy/config.h"
#include "internal/installproxy/proxy.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/server.h"

namespace tavrin::agent {

base::Result<void> run_daemon(const Args& args) {
  (void)base::raise_descriptor_limit();
  base::FlagSet flags("daemon");
  auto& config = flags.add_string("config", "", "path to daemon JSON configuration");
  auto& endpoint = flags.add_string("endpoint", "", "local task IPC endpoint");
  auto& state_dir = flags.add_string("state-dir", "", "persistent task state directory");
  auto& version = flags.add_string("version", std::string(taskdaemon::kDefaultVersion),
                                   "Desktop/daemon application version");
  if (auto parsed = flags.parse_args(args); !parsed) return parsed;
  // The task daemon, started from a session's terminal, would pass that
  // session's marks on to all its work and be taken for that session's
  // itself. (The install proxy is given its credentials in job variables.)
  if (!endpoint.empty() || !state_dir.empty()) base::drop_job_variables();
  base::ContextPtr ctx = base::signal_context(base::Context::background());

  if (endpoint.empty() && state_dir.empty()) {
    if (config.empty()) {
      return failure(
          "usage: tavrin-agent daemon --config <file> OR --endpoint <socket-or-pipe> "
          "--state-dir <directory>");
    }
    auto cfg = installproxy::LoadConfig(config);
    if (!cfg) return failure("load daemon config: {}", cfg.error().message());
    auto secrets = installproxy::SecretsFromEnvironment(*cfg);
    if (!secrets) return failure("load daemon credentials: {}", secrets.error().message());
    const auto& [token, secret] = *secrets;
    if (auto r =
            installproxy::RunWithReady(ctx, token, secret, &base::default_logger(), nullptr, *cfg);
        !r) {
      return failure("daemon failed: {}", r.error().message());
    }
    return {};
  }
  if (endpoint.empty() || state_dir.empty()) {
    return failure(
        "usage: tavrin-agent daemon --endpoint <socket-or-pipe> --state-dir <directory>");
  }

  // The endpoint lock comes first: a second daemon must not read or write
  // any stored state.
  auto listener = taskdaemon::UnixListener::listen(endpoint);
  if (!listener) return failure("task daemon failed: {}", listener.error().message());
  auto server = taskdaemon::Server::NewWithVersion(state_dir, nullptr, version);
  if (!server) {
    (void)(*listener)->Close();
    return failure("create task daemon: {}", server.error().message());
  }
  // Connections still open are not awaited: the table entry ends the
  // process without static destructors, which their threads could race.
  if (auto r = (*server)->Serve(ctx, **listener); !r) {
    return failure("task daemon failed: {}", r.error().message());
  }
  return {};
}

}  // namespace tavrin::agent
