#pragma once
// Child processes. spawn() runs argv directly (no shell), with full control
// of environment, working directory, process group or session, and each
// standard stream. The child starts with an empty signal mask and default
// signal actions. Our descriptors are all O_CLOEXEC, so the child gets only
// the three standard streams.
//
// A Child owns its pid until it is reaped: the pid (held through a pidfd
// where the kernel has one) cannot be reused while we hold it unreaped, and
// once reaped the Child refuses to signal it, so a reused pid is never hit.
// Child methods are thread-safe: one thread may wait while another signals.
// Destroying an unreaped Child neither kills nor waits; callers decide.
//
// Process-wide rules: ignore_sigpipe() at start of every program; SIGCHLD
// is never set to SIG_IGN (that would make children unwaitable).

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"

namespace tavrin::base {

// How one standard stream of the child is set up.
struct Stdio {
  // kStdout (standard error only): the same as the child's standard output,
  // so both streams arrive interleaved on one pipe or file.
  enum class Kind { kInherit, kNull, kPipe, kFile, kAppend, kFd, kStdout };
  Kind kind = Kind::kInherit;
  std::string path;  // kFile (create/truncate, 0600) and kAppend (create, 0600)
  int fd = -1;       // kFd: dup'ed into the child, not owned

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::kNull, {}, -1}; }
  static Stdio pipe() { return {Kind::kPipe, {}, -1}; }
  static Stdio file(std::string p) { return {Kind::kFile, std::move(p), -1}; }
  static Stdio append(std::string p) { return {Kind::kAppend, std::move(p), -1}; }
  static Stdio from_fd(int f) { return {Kind::kFd, {}, f}; }
  static Stdio same_as_stdout() { return {Kind::kStdout, {}, -1}; }
};

struct SpawnOptions {
  // argv[0] is the program: a path when it holds '/', else looked up in the
  // absolute entries of this process's PATH (/bin:/usr/bin when it is
  // unset); a relative entry, an empty one included, is never searched, so
  // a program in the working directory is never run by its bare name.
  // Must not be empty.
  std::vector<std::string> argv;
  // Working directory; this process's when unset.
  std::optional<std::string> cwd{};
  // Environment: this process's, or exactly `env` when replace_env is set;
  // then `unset_env` names are removed and `set_env` pairs set (last wins).
  bool replace_env = false;
  std::vector<std::string> env{};  // "NAME=value" entries used with replace_env
  std::vector<std::pair<std::string, std::string>> set_env{};
  std::vector<std::string> unset_env{};

  enum class Group { kInherit, kNewGroup, kNewSession };
  Group group = Group::kInherit;

  Stdio in{}, out{}, err{};
  // A descriptor the child gets as fd 3 (not owned; -1: none). Every other
  // descriptor from 3 up is closed in the child.
  int pass_fd = -1;
  // The signal the child gets when the thread that starts it ends, a kill
  // of this process included (0: none). Set in the child before it runs
  // the program; a parent that died just before is seen, and the child
  // then gets the signal at once instead of running the program.
  int parent_death_signal = 0;
};

// Variables by which the terminal (or app bundle) that started us says what
// it is. A program run in a terminal of ours must not inherit them, or it
// would take itself to be in that other terminal.
inline constexpr std::array<std::string_view, 17> kTerminalIdentityEnv = {
    "NO_COLOR",
    "COLOR",
    "FORCE_COLOR",
    "CLICOLOR",
    "CLICOLOR_FORCE",
    "COLORTERM",
    "TERM_PROGRAM",
    "TERM_PROGRAM_VERSION",
    "TERM_SESSION_ID",
    "ITERM_PROFILE",
    "ITERM_SESSION_ID",
    "LC_TERMINAL",
    "LC_TERMINAL_VERSION",
    "TERMINFO_DIRS",
    "TERM_FEATURES",
    "COLORFGBG",
    "__CFBundleIdentifier",
};

// The variable the session host sets for the program it starts on its
// terminal, when it has none itself: the id of the terminal session that
// program leads (its pid). Inherited with the session's mark, it tells what
// is still in the Agent's terminal session from what made a session of its
// own.
inline constexpr std::string_view kTerminalSessionVariable = "TAVRIN_SESSION_TERMINAL";

// The variables the daemon and the desktop give the work they start: owner
// marks (a session's, an install task's, a runtime's), what a session host
// is told, and the job variables of sessions, scripts, runtimes, the
// install proxy and configuration scripts. A program started from such
// work's terminal inherits them; the daemon and the desktop drop them when
// they start, so that a mark only ever names work its own daemon started.
// Settings a user gives (TAVRIN_ACCESS_TOKEN, TAVRIN_CATALOG_CACHE, ...)
// are not among them.
inline constexpr std::array<std::string_view, 35> kJobVariables = {
    "TAVRIN_SESSION_OWNER",     "TAVRIN_TASK_OWNER",         "TAVRIN_RUNTIME_OWNER",
    kTerminalSessionVariable,   "TAVRIN_SESSION_HOST_TOKEN", "TAVRIN_SESSION_HOST_STATE",
    "TAVRIN_ASSET_ROOT",        "TAVRIN_WORKING_DIRECTORY",  "TAVRIN_PERMISSION_PROFILE",
    "TAVRIN_SESSION_ID",        "TAVRIN_SESSION_NAME",       "TAVRIN_AGENT_VERSION",
    "TAVRIN_NATIVE_SESSION_ID", "TAVRIN_FOREGROUND",         "TAVRIN_RUNTIME_MODE",
    "TAVRIN_PROFILE_OPERATION", "TAVRIN_RUNTIME_PORT",       "TAVRIN_SCRIPT_ID",
    "TAVRIN_AGENT_ID",          "TAVRIN_AGENT_OPERATION",    "TAVRIN_ACTION_OPERATION",
    "TAVRIN_PLATFORM",          "TAVRIN_WORK_DIR",           "TAVRIN_PROXY_URL",
    "TAVRIN_RESULT_FILE",       "TAVRIN_REMOVE_USER_DATA",   "TAVRIN_OPERATION",
    "TAVRIN_DOWNLOADER",        "TAVRIN_PERMISSION_ARGS",    "TAVRIN_INSTALL_TOKEN",
    "TAVRIN_LOCAL_PROXY_SECRET", "TAVRIN_CONFIG_TRANSACTION", "TAVRIN_CONFIG_PARAMETERS",
    // Prefixes: a script's parameters and results.
    "TAVRIN_PARAM_*",           "TAVRIN_RESULT_*",
};

// Whether `name` is one of kJobVariables (a name ending in "*" there
// stands for every name it begins). The marks' own headers assert it.
constexpr bool is_job_variable(std::string_view name) {
  for (std::string_view v : kJobVariables) {
    if (v.ends_with('*') ? name.starts_with(v.substr(0, v.size() - 1)) : name == v) return true;
  }
  return false;
}

// Removes the job variables from this process's environment and wipes
// them in the block /proc/PID/environ shows, so that no lookup by mark
// takes this process for the work that set them. Call before any thread
// starts.
void drop_job_variables();

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit; `code` holds the status
  int code = 0;
  int signal = 0;  // the signal that ended it when !exited
  bool core_dumped = false;  // with `signal`: a core was written

  bool success() const { return exited && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core
  // dumped)" (Go's wording).
  std::string describe() const;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Pipe ends for streams spawned with Stdio::pipe(); invalid otherwise.
  // Callers may take (release/move) them.
  UniqueFd& stdin_pipe();
  UniqueFd& stdout_pipe();
  UniqueFd& stderr_pipe();

  // Reaps without blocking: nullopt while the child runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends and reaps it. Repeated calls after it was
  // reaped answer the same status.
  Result<ExitStatus> wait();
  // As wait() with a bound: nullopt when still running after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds timeout);
  // As wait(); fails with the context's error when it is done first, leaving
  // the child running.
  Result<ExitStatus> wait(const ContextPtr& ctx);

  // How the child ended, once it has, without reaping it (waitid with
  // WNOWAIT): the pid and the process group id it leads stay taken, so a
  // signal to the group cannot reach a process that reused them. nullopt
  // while it runs. After it was reaped: the status it had.
  Result<std::optional<ExitStatus>> peek_exit();
  // A descriptor that becomes readable once the child has ended (its
  // pidfd), for poll() next to other descriptors; -1 when the kernel has
  // no pidfd (callers then check peek_exit() every few milliseconds).
  int exit_fd() const;

  // Sends `sig` to the child (or, with signal_group, to its process group,
  // when it was spawned with its own group or session). After the child was
  // reaped: fails with "process already finished", sends nothing.
  Result<void> signal(int sig);
  Result<void> signal_group(int sig);

  // SIGTERM (to the group when it has its own, else the child), wait up to
  // `grace`, then SIGKILL the same way, then reap. Returns how it ended.
  Result<ExitStatus> terminate(std::chrono::nanoseconds grace);

  bool reaped() const;
  bool own_group() const;

  struct State;  // implementation detail

 private:
  friend Result<Child> spawn(const SpawnOptions&);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A process that is not our child, held through a pidfd: a signal sent
// through it reaches that process or none, never one that took its pid
// after it was reaped. Move-only; thread-safe for concurrent const use.
class ProcessHandle {
 public:
  // nullopt when no such process is left (or the kernel has no pidfd).
  static std::optional<ProcessHandle> open(pid_t pid);
  pid_t pid() const { return pid_; }
  // False once the process has ended; a zombie has ended.
  bool alive() const;
  // Fails with "signal process <pid>: <cause>" (ESRCH once it is gone).
  Result<void> signal(int sig) const;
  // Becomes readable once the process has ended, for poll().
  int exit_fd() const { return fd_.get(); }
  // How the process ended, once its parent has reaped it: the kernel keeps
  // that for a process a pidfd was held on when it ended (Linux 6.15 on).
  // nullopt while it runs or is not yet reaped, and on older kernels.
  std::optional<ExitStatus> exit_status() const;
  // Whether this kernel keeps how a process ended for its pidfds.
  static bool keeps_exit_status();

 private:
  ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  UniqueFd fd_;
};

// Signals each process still alive: the whole group of one that leads a
// group, which then also reaches members started after the handles were
// taken (while the leader lives its pid, the group id, cannot be reused);
// the others one by one. Groups are read at the signal. Members of
// `skip_group` are left to the caller.
void signal_processes(std::span<const ProcessHandle> members, int sig, pid_t skip_group = 0);
// Waits until one of `members` has ended (at once when one has already),
// or `until` has passed: the kernel tells through their pidfds, so nothing
// is read again on a timer. True when one has ended; false at `until`, or
// after a short pause when the wait itself failed (callers look at the
// clock and the processes again either way).
bool wait_for_an_exit(std::span<const ProcessHandle> members,
                      std::chrono::steady_clock::time_point until);
// Ends the processes still alive: the terminate signal as signal_processes
// sends it, up to `grace`, then the kill signal, up to 5 s more. Error:
// "process %d is still running after kill".
Result<void> end_processes(std::span<const ProcessHandle> members, std::chrono::milliseconds grace);

// While one lives, every child that spawn() starts on this thread gets
// NAME=value in its starting environment (after set_env, over any value of
// that name). Descendants pass it on, so what a piece of work started can
// be found again (platform::pids_marked) once the process that owned
// the work has died. Nest in stack order; not movable.
class ScopedChildMark {
 public:
  ScopedChildMark(std::string name, std::string value);
  ~ScopedChildMark();
  ScopedChildMark(const ScopedChildMark&) = delete;
  ScopedChildMark& operator=(const ScopedChildMark&) = delete;
};

// Starts a child. Fails when the working directory cannot be entered
// ("chdir <dir>: <cause>", the cause in Go's lower-case form), the program
// cannot be found or executed ("start <argv0>: <cause>"), or a stream file
// cannot be opened.
Result<Child> spawn(const SpawnOptions& options);

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;  // more than the cap was written; rest dropped
  bool err_truncated = false;
};

// Runs a child to the end, collecting stdout and stderr (each kept up to
// `cap` bytes; further output is read and dropped so the child never blocks).
// With options.err = Stdio::same_as_stdout() both streams land in `out`.
// Stdin is `input` when given (then closed), else /dev/null. options.out,
// .err and .in are overridden. When ctx is done first, the child (its group
// when it has one) is terminated with a 1 s grace and the context's error
// returned.
Result<RunOutput> run(SpawnOptions options, const ContextPtr& ctx, std::size_t cap,
                      std::optional<std::string> input = std::nullopt);

// Hands a child nobody waits for to a detached "tavrin-child-reaper"
// thread that reaps it. When that thread cannot start, the child is ended
// (terminate with a short grace) and the error is the thread start's own
// text.
Result<void> reap_in_background(Child child);

// Ends this process by `sig`, as the program it ran was ended, so that
// whoever waits for it learns the signal: the signal's default action, with
// it unblocked in this thread and no core file written (that would land in
// the user's folder). A signal whose default action does not end a process
// exits 128 + sig instead.
[[noreturn]] void exit_by_signal(int sig);

// Go's exec.LookPath: a name holding "/" is checked as it is; otherwise the
// first absolute entry of $PATH that holds an executable regular file of
// that name (relative entries, an empty one included, are passed over, as
// Go refuses their results; spawn() searches the same entries). Fails with
// `exec: "<name>": executable file not found in $PATH`.
Result<std::string> look_path(const std::string& name);

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit. Every long-lived program calls it first thing: the desktop's
// children often start with a soft limit of 1024, which a burst of
// connections exhausts long before memory or the hard limit would.
// The soft limit seen by its first call is kept: every child spawn()
// starts gets it back, since programs that use select() or close every
// descriptor up to the limit break or crawl past 1024.
Result<void> raise_descriptor_limit();
// Puts that started-with soft limit back on this process; nothing when the
// limit was never raised. Async-signal-safe: for a child between fork and
// exec that spawn() did not start.
void restore_started_descriptor_limit();

// Sets SIGPIPE to SIG_IGN: writes to a closed pipe or socket then fail with
// EPIPE instead of ending the process. Children get the default back.
void ignore_sigpipe();

}  // namespace tavrin::base
