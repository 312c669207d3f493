#include "internal/sessionhost/session_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/sessionhost/host_options.h"
#include "internal/sessionhost/protocol.h"
#include "internal/sessionhost/pty.h"
#include "internal/sessionhost/pty_writer.h"
#include "internal/sessionhost/terminal_state.h"

namespace tavrin::sessionhost {
namespace {

using namespace std::chrono_literals;

HostEnd fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return {kStartupFailureStatus, 0};
}

HostEnd fail_startup(const base::Error& err, std::string_view context) {
  return fail_startup(base::wrap(err, context).message());
}

// Terminal output can carry secrets, so the log is private to the user.
base::UniqueFd open_log(const std::optional<std::string>& path) {
  if (!path) return {};
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return base::UniqueFd(fd);
}

void set_exited(SharedState& shared) {
  if (auto st = shared.lock()) (*st)->exited = true;
}

// True when a stop was requested or the state is unusable.
bool stop_wanted(SharedState& shared) {
  auto st = shared.lock();
  return !st || (*st)->stop_requested;
}

// SIGTERM to the group, SIGKILL after 750 ms.
void end_program(PtyChild& child) {
  for (;;) {
    child.signal_group(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 750ms;
    bool ended = false;
    for (;;) {
      auto r = child.poll();
      if (r && *r) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(25ms);
    }
    if (!ended) {
      child.signal_group(SIGKILL);
      if (!child.wait()) {
        std::this_thread::sleep_for(250ms);
        continue;
      }
    }
    return;
  }
}

// Until the program has ended; the status is 0 after a stop, whatever the
// program's own. The session reads as exited once the reader has taken the
// last of the output, just before the host ends with this status.
HostEnd supervise(SharedState& shared, PtyChild& child) {
  for (;;) {
    if (stop_wanted(shared)) {
      end_program(child);
      return {0, 0};
    }
    auto r = child.poll();
    if (!r) return {1, 0};
    if (*r) return {(*r)->status, (*r)->signal};
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

HostEnd run_session_host(const std::vector<std::string>& argv) {
  base::ignore_sigpipe();
  auto opts = parse_host_options(argv);
  if (!opts) return fail_startup(opts.error().message());

  base::UniqueFd log = open_log(opts->log_path);

  auto pty = open_pty(opts->rows, opts->cols);
  if (!pty) return fail_startup(pty.error(), "open PTY");

  PtyCommand cmd;
  cmd.program = opts->program;
  cmd.args = opts->args;
  if (opts->cwd) {
    cmd.cwd = *opts->cwd;
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd)
      return fail_startup(base::errno_error("session working directory is unavailable").message());
    cmd.cwd = cwd;
    std::free(cwd);
  }
  cmd.env = build_environment(current_environment(), *opts);

  auto child = spawn_on_pty(*pty, cmd);
  if (!child) return fail_startup(child.error(), "spawn PTY process");

  int master = pty->master.get();
  auto listener = bind_loopback_listener();
  if (!listener) return fail_startup(listener.error().message());

  base::json::Value ready = base::json::Value::object();
  ready["address"] = listener->address;
  ready["token"] = opts->token;
  std::string line = base::json::marshal_line(ready);
  const bool told = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  if (std::fflush(stdout) != 0 || !told) {
    // Nobody took the line: no daemon will ever know of this session.
    const int cause = errno;
    end_program(*child);
    return fail_startup(base::errno_error("write ready line", cause).message());
  }

  // Never freed: detached connection threads may use it until the exit.
  auto* writer = new PtyWriter(master);

  State state;
  state.screen = make_screen_model(opts->rows, opts->cols);
  state.token = opts->token;
  state.pty_writer = writer;
  state.pty_master = master;
  state.rows = opts->rows;
  state.cols = opts->cols;
  state.log_file = std::move(log);
  auto shared = std::make_shared<SharedState>(std::move(state));
  keep_prompt_lines(shared, *writer, master);

  // Told to the reader once the program has ended: it drains the terminal
  // and ends, and the host with it, whatever else still holds the terminal;
  // the host's exit closes the controlling side, which hangs up the rest.
  // (Without one it waits for the output's end.)
  base::UniqueFd drain(::eventfd(0, EFD_CLOEXEC));

  std::thread reader;
  try {
    writer->start();
    reader = std::thread(run_pty_reader, shared, master, drain ? drain.get() : -1);
    std::thread([shared, fd = std::move(listener->fd)]() mutable {
      run_acceptor(shared, std::move(fd));
    }).detach();
  } catch (const std::exception& e) {
    if (reader.joinable()) reader.detach();
    return fail_startup(std::string("failed to spawn thread: ") + e.what());
  }

  const HostEnd end = supervise(*shared, *child);
  const std::uint64_t one = 1;
  if (drain) {
    (void)!::write(drain.get(), &one, sizeof one);
  } else {
    set_exited(*shared);  // the reader may wait long for the output's end
  }
  reader.join();
  // Keep the controlling side open until exit: detached connection threads
  // may still hold it.
  (void)pty->master.release();
  return end;
}

}  // namespace tavrin::sessionhost
