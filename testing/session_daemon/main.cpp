// tavrin-test-session-daemon --endpoint E --state-dir D --version V
//   --program P --host H [--relay-backlog BYTES]
// The task daemon with P trusted as its own executable and H as the
// session host beside it. Ends on SIGINT/SIGTERM like the real one.

#include <cstdio>

#include "internal/agentsession/sessions.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/process.h"
#include "internal/taskdaemon/ipc_unix.h"
#include "internal/taskdaemon/server.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  base::ignore_sigpipe();
  base::FlagSet flags("tavrin-test-session-daemon");
  auto& endpoint = flags.add_string("endpoint", "", "task daemon socket");
  auto& state_dir = flags.add_string("state-dir", "", "state directory");
  auto& version = flags.add_string("version", "1.0.0", "daemon version");
  auto& program = flags.add_string("program", "", "program trusted as the daemon's own");
  auto& host = flags.add_string("host", "", "session host trusted beside it");
  auto& backlog = flags.add_uint("relay-backlog", 0, "host output a stream holds (0: default)");
  if (!flags.parse_args(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  base::ContextPtr ctx = base::signal_context(base::Context::background());
  auto listener = taskdaemon::UnixListener::listen(endpoint);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  taskdaemon::Server::Options o;
  o.version = version;
  const agentsession::TrustedPaths paths{program, host};
  o.sessions = agentsession::session_factory(
      {.trusted_paths = [paths]() -> base::Result<agentsession::TrustedPaths> { return paths; },
       .relay_backlog = static_cast<std::size_t>(backlog)});
  auto server = taskdaemon::Server::New(state_dir, std::move(o));
  if (!server) {
    std::fprintf(stderr, "create: %s\n", server.error().message().c_str());
    (void)(*listener)->Close();
    return 1;
  }
  auto served = (*server)->Serve(ctx, **listener);
  std::fflush(nullptr);
  // Open connections are not awaited (as in the real daemon).
  std::_Exit(served ? 0 : 1);
}
