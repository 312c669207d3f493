// tavrin-agent: one executable, one job per run, picked by the first argument.

#include <cstdio>
#include <cstdlib>

#include "cmd/tavrin-agent/subcommands.h"
#include "internal/base/process.h"

namespace tavrin::agent {

void fail(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

void not_available(std::string_view subcommand) {
  fail("{}: not available yet", subcommand);
}

namespace {

// In the order the entry tests them.
constexpr Subcommand kSubcommands[] = {
    {"job", run_job},
    {"task", run_task},
    {"attach", run_attach},
    {"config", run_config},
    {"daemon", run_daemon},
    {"catalog", run_catalog},
    {"profile", run_profile},
    {"download", run_download},
    {"api-proxy", run_api_proxy},
    {"check-api", run_check_api},
    {"offerings", run_offerings},
    {"runtime-profile", run_runtime_profile},
    {"terminal-attach", run_terminal_attach},
    {"runtime-cache-refresh", run_runtime_cache_refresh},
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

}  // namespace
}  // namespace tavrin::agent

int main(int argc, char** argv) {
  using namespace tavrin::agent;
  // A peer that goes away must surface as a write error, never kill us.
  tavrin::base::ignore_sigpipe();
  if (argc < 2) usage();
  std::string_view word = argv[1];
  for (const auto& sub : kSubcommands) {
    if (sub.name == word) {
      sub.run(Args(argv + 2, argv + argc));
      std::fflush(stdout);
      return 0;
    }
  }
  usage();
}
