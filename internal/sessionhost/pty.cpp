/*
 * Opens a pseudo-terminal and runs one program on it. spawn_on_pty prepares environment and
 * arguments, then forks; the child makes the slave side its controlling terminal and standard
 * streams before it executes the program, and reports a failed step as an errno through a pipe.
 * PtyChild then reaps the program through poll or wait, which both record the result that
 * signal_group consults before sending.
 */
#include "internal/sessionhost/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "internal/base/process.h"

namespace tavrin::sessionhost {
namespace {

using base::errno_error;
using base::error;
using base::Result;

PtyChild::Ended ended_from(int wstatus) {
  // Exit status 3 gives {3, 0}; an end by SIGKILL gives {1, 9}.
  if (WIFEXITED(wstatus)) return {WEXITSTATUS(wstatus)};
  return {1, WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0};
}

[[noreturn]] void child_fail(int err_pipe, int err) {
  (void)!write(err_pipe, &err, sizeof err);
  // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers, which here are copies
  // of the parent's.
  _exit(127);
}

// Writes `pid` in decimal over the blanks of `digits` (room for any pid),
// ending it there. Async-signal-safe.
void put_pid(char* digits, pid_t pid) {
  char rev[16];
  int n = 0;
  do {
    // Digits come out lowest first: pid 4071 is stored as "1704" and copied back in reverse.
    rev[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && n < 15);
  while (n > 0) *digits++ = rev[--n];
  *digits = '\0';
}

// Only async-signal-safe calls after fork: everything is prepared before.
[[noreturn]] void exec_child(int slave, int err_pipe, const char* cwd, char* const argv[],
                             char* const envp[], const char* program, char* session_digits) {
  // A blocked signal mask and ignored signals survive exec, so both are reset or the program would
  // inherit the host's. sigaction fails for SIGKILL and SIGSTOP, which does not matter.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  // Must come before TIOCSCTTY, since only a session leader can acquire a controlling terminal. It
  // also makes the pid the process group id that signal_group uses.
  if (setsid() < 0) child_fail(err_pipe, errno);
  if (session_digits) put_pid(session_digits, getpid());
  if (ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(err_pipe, errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (dup2(slave, fd) < 0) child_fail(err_pipe, errno);
  }
  if (slave > 2) close(slave);
  if (chdir(cwd) < 0) child_fail(err_pipe, errno);
  // The Agent gets the descriptor limit the host started with.
  base::restore_started_descriptor_limit();
  execvpe(program, argv, envp);
  child_fail(err_pipe, errno);
}

}  // namespace

Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  int master = -1, slave = -1;
  struct winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) < 0) return error(errno_error("openpty"));
  PtyPair pair{base::UniqueFd(master), base::UniqueFd(slave)};
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Programs write UTF-8; let line editing erase whole characters.
  struct termios t;
  if (tcgetattr(slave, &t) == 0) {
    t.c_iflag |= IUTF8;
    tcsetattr(slave, TCSANOW, &t);
  }
  return pair;
}

bool input_unechoed(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0;
}

Result<void> resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  struct winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(master, TIOCSWINSZ, &ws) < 0) return error(errno_error("resize"));
  return {};
}

Result<PtyChild> spawn_on_pty(PtyPair& pty, const PtyCommand& cmd) {
  std::vector<std::string> env_strings;
  env_strings.reserve(cmd.env.size() + 1);
  bool has_session = false;
  for (const auto& [name, value] : cmd.env) {
    env_strings.push_back(name + "=" + value);
    has_session = has_session || name == base::kTerminalSessionVariable;
  }
  // Blanks the child overwrites with its own pid, the id of its session.
  if (!has_session) env_strings.push_back(std::string(base::kTerminalSessionVariable) + "=" +
                                          std::string(15, ' '));
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete; growth could move the strings and leave
  // them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The digits start after the name and its "=", hence the + 1. The child writes into its own copy
  // of this memory, so the parent's string keeps its blanks.
  char* session_digits =
      has_session ? nullptr
                  : env_strings.back().data() + base::kTerminalSessionVariable.size() + 1;
  std::vector<std::string> arg_strings;
  arg_strings.push_back(cmd.program);
  arg_strings.insert(arg_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec turns the pipe into a success signal: a successful exec closes the child's end
  // and the read below returns 0, while a failure delivers a whole int.
  if (pipe2(fds, O_CLOEXEC) < 0) return error(errno_error("pipe"));
  base::UniqueFd err_read(fds[0]), err_write(fds[1]);

  pid_t pid = fork();
  if (pid < 0) return error(errno_error("fork"));
  if (pid == 0) {
    exec_child(pty.slave.get(), err_write.get(), cmd.cwd.c_str(), argv.data(), envp.data(),
               cmd.program.c_str(), session_digits);
  }
  // With this end still open here, the read below would never see the end of the pipe after a
  // successful exec.
  err_write.reset();
  pty.slave.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int wstatus;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return error(base::errno_text(child_errno));
  }
  return PtyChild(pid);
}

Result<std::optional<PtyChild::Ended>> PtyChild::poll() {
  // Once reaped, the pid may belong to another process, so the stored result is returned without
  // waiting again.
  if (reaped_) return reaped_;
  int wstatus = 0;
  pid_t r = waitpid(pid_, &wstatus, WNOHANG);
  if (r < 0) return error(errno_error("wait"));
  if (r == 0) return std::nullopt;
  reaped_ = ended_from(wstatus);
  return reaped_;
}

Result<PtyChild::Ended> PtyChild::wait() {
  if (reaped_) return *reaped_;
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return error(errno_error("wait"));
  reaped_ = ended_from(wstatus);
  return *reaped_;
}

void PtyChild::signal_group(int sig) {
  // A default PtyChild has pid -1, whose negation would address process 1; a pid of 0 would
  // address the host's own group.
  if (reaped_ || pid_ <= 0) return;
  kill(-pid_, sig);
}

}  // namespace tavrin::sessionhost
