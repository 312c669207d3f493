// tavrin-agent: one executable, one job per run, picked by the first argument.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/process.h"

namespace tavrin::agent {

namespace {

// Set by failure_with_status and failure_with_signal; one handler runs per
// process.
int g_failure_status = 1;
int g_failure_signal = 0;

// In the order the entry tests them.
constexpr Subcommand kSubcommands[] = {
    {"job", run_job},
    {"task", run_task, true},
    {"attach", run_attach},
    {"config", run_config},
    {"daemon", run_daemon, true},
    {"catalog", run_catalog},
    {"profile", run_profile},
    {"download", run_download},
    {"api-proxy", run_api_proxy, true},
    {"check-api", run_check_api},
    {"offerings", run_offerings},
    {"runtime-profile", run_runtime_profile},
    {"terminal-attach", run_terminal_attach},
    {"runtime-cache-refresh", run_runtime_cache_refresh},
};

int usage() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int exit_status(const base::Result<void>& result) {
  if (result) return 0;
  const base::Error& err = result.error();
  if (err.is(base::ErrorKind::kHelp)) return 0;
  if (err.is(base::ErrorKind::kUsage)) return 2;
  if (err.message().empty()) return g_failure_status;  // the handler has reported it
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return g_failure_status;
}

int run(const Subcommand& sub, const Args& args) {
  const auto result = sub.run(args);
  int status = exit_status(result);
  std::fflush(nullptr);
  if (!result && g_failure_signal != 0) base::exit_by_signal(g_failure_signal);
  if (sub.quick_exit) std::_Exit(status);
  return status;
}

}  // namespace

std::unexpected<base::Error> failure_with_status(int status, std::string message) {
  g_failure_status = status >= 1 && status <= 255 ? status : 1;
  return base::error(std::move(message));
}

std::unexpected<base::Error> failure_with_signal(int sig, std::string message) {
  g_failure_signal = sig;
  return base::error(std::move(message));
}

}  // namespace tavrin::agent

int main(int argc, char** argv) {
  using namespace tavrin::agent;
  // A peer that goes away must surface as a write error, never kill us.
  tavrin::base::ignore_sigpipe();
  if (argc < 2) return usage();
  std::string_view word = argv[1];
  for (const auto& sub : kSubcommands) {
    if (sub.name == word) return run(sub, Args(argv + 2, argv + argc));
  }
  return usage();
}
