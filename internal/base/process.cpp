/*
 * Starts child processes, waits for them, signals them and reaps them. spawn() works out a
 * ChildPlan while it may still allocate, then calls vfork; run_child() carries the plan out with
 * raw system calls and reports a failure through the memory both sides share. A Child then wraps a
 * State whose mutex ties reaping to signalling, while the wait loops sleep in wait_event() without
 * that mutex, so another thread can signal meanwhile. ProcessHandle watches and signals processes
 * through pidfds alone, with no reaping of its own. The descriptor limit seen at the start sits in
 * two atomics that spawn() reads for each child.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/read_buffer.h"
#include "internal/base/text.h"

extern char** environ;

namespace tavrin::base {

// Lives on the heap so that a Child can move while the mutex, which cannot, stays put. spawn()
// sets pid, pidfd and own_group before it hands the Child out and nothing here writes them later,
// so they are read without mu.
struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid when the kernel has no pidfd_open
  bool own_group = false;
  bool reaped = false;  // guarded by mu
  ExitStatus status;    // guarded by mu; valid once reaped
  // Our ends of the pipes, invalid for a stream that is not a pipe. mu does not guard them: the
  // accessors hand out plain references.
  UniqueFd in, out, err;
};

namespace {

// Unpacks a wait status word: 0x0300 is exit code 3, 0x8b is signal 11 with a core dump. The pidfd
// query below delivers the same encoding, so it uses this too.
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

// Reaps without blocking. REQUIRES: s.mu held.
Result<std::optional<ExitStatus>> reap_locked(Child::State& s) {
  // Once reaped, the pid may belong to another process, so the stored status answers and waitpid
  // is not asked again.
  if (s.reaped) return std::optional<ExitStatus>(s.status);
  int st = 0;
  pid_t r;
  do {
    // WNOHANG keeps the time under mu short; a blocking wait here would hold up signal() until the
    // child had ended.
    r = ::waitpid(s.pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return error(errno_error(fmt::format("wait for process {}", s.pid)));
  if (r == 0) return std::optional<ExitStatus>();
  // Set under the same lock as the waitpid that freed the pid: signal() and signal_group() test
  // this flag under mu before they send.
  s.reaped = true;
  s.status = decode(st);
  // The pidfd stays open until the Child goes: another thread may be
  // polling it right now.
  return std::optional<ExitStatus>(s.status);
}

Result<std::optional<ExitStatus>> try_reap(Child::State& s) {
  std::lock_guard lock(s.mu);
  return reap_locked(s);
}

// Waits until the child may have ended, the context is done, or the
// timeout passes (-1: none). Returns true when the context is done.
bool wait_event(Child::State& s, int ctx_fd, int timeout_ms) {
  // With neither descriptor the array stays empty and poll() is a plain sleep.
  pollfd fds[2];
  int n = 0;
  int pidfd = s.pidfd.get();
  if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
  int ctx_index = -1;
  if (ctx_fd >= 0) {
    ctx_index = n;
    fds[n++] = {ctx_fd, POLLIN, 0};
  }
  // Without a pidfd, check again every 10 ms.
  int t = pidfd >= 0 ? timeout_ms : (timeout_ms < 0 || timeout_ms > 10 ? 10 : timeout_ms);
  // Without a pidfd a timeout of 5 stays 5, while 500 and -1 both become 10.
  int r = ::poll(fds, static_cast<nfds_t>(n), t);
  // False covers a child that ended, a timeout and an interrupted or failed poll alike. The wait
  // loops try to reap again after each return, so an early one costs just another turn.
  return r > 0 && ctx_index >= 0 && (fds[ctx_index].revents & POLLIN);
}

// The marks of this thread's live ScopedChildMark objects, oldest first.
thread_local std::vector<std::pair<std::string, std::string>> child_marks;

// Later steps win: a name in both unset_env and set_env ends up set, and a mark replaces a set_env
// value of the same name.
std::vector<std::string> build_env(const SpawnOptions& o) {
  std::vector<std::string> env;
  if (o.replace_env) {
    env = o.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto drop = [&](const std::string& name) {
    std::erase_if(env, [&](const std::string& kv) {
      // The "=" must follow the name directly: dropping "PATH" takes "PATH=/bin" but leaves
      // "PATHEXT=x". The size test comes first so that the index stays in range.
      return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
             kv[name.size()] == '=';
    });
  };
  for (const auto& n : o.unset_env) drop(n);
  for (const auto& [k, v] : o.set_env) {
    // Dropping before adding keeps one entry per name: pairs A=1 and A=2 leave just A=2.
    drop(k);
    env.push_back(k + "=" + v);
  }
  // Oldest first, so of two nested marks with one name the inner one stays.
  for (const auto& [k, v] : child_marks) {
    drop(k);
    env.push_back(k + "=" + v);
  }
  return env;
}

// The child answers a working directory it cannot enter with the same
// errno as a program it cannot run; this tells the two apart, naming the
// directory: "chdir <dir>: <cause>". nullopt when the directory can be
// entered.
std::optional<std::string> chdir_failure(const std::string& dir) {
  struct stat st {};
  int e = 0;
  // Checks in the order chdir depends on: the path exists, it is a directory, it may be searched.
  // The first that fails gives the cause.
  if (::stat(dir.c_str(), &st) != 0) {
    e = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    e = ENOTDIR;
  } else if (::access(dir.c_str(), X_OK) != 0) {
    e = errno;
  }
  if (e == 0) return std::nullopt;
  return "chdir " + dir + ": " + go_errno_text(e);
}

// The descriptor limit the process started with, once raise_descriptor_limit
// raised it; children get it back.
std::atomic<bool> limit_raised{false};
// Means something only once limit_raised is true; raise_descriptor_limit() stores this value
// before the flag.
std::atomic<rlim_t> started_soft_limit{0};

// The entries of a $PATH text that are searched: the absolute ones. A
// relative entry (an empty one means ".") would run whatever lies in the
// working directory; Go refuses those results too.
std::vector<std::string> absolute_path_entries(std::string_view path) {
  std::vector<std::string> out;
  for (;;) {
    const auto colon = path.find(':');
    // "/bin::lib:/usr/bin" gives "/bin" and "/usr/bin". Without a colon left, substr(0, npos)
    // takes the whole rest, and an empty text gives an empty list.
    const std::string_view dir = path.substr(0, colon);
    if (dir.starts_with('/')) out.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

// What the child does between vfork and exec, worked out beforehand: it
// then only makes system calls (raw ones: nothing that a sanitizer or libc
// might lock or allocate in), in this order.
struct ChildPlan {
  struct Dup {
    int from, to;
  };
  // Applied in order, so a later entry sees the result of earlier ones; {1, 2} for a shared stdout
  // and stderr relies on that.
  std::vector<Dup> dups;
  int close_from = 3;
  // The pointers in the plan are borrowed from the SpawnOptions and from locals of spawn(). They
  // hold long enough because vfork keeps the calling thread stopped until the child execs or
  // exits.
  const char* cwd = nullptr;
  bool new_group = false, new_session = false;
  bool restore_limit = false;
  // Filled in only when restore_limit is set.
  rlimit limit{};
  int death_signal = 0;  // PR_SET_PDEATHSIG, 0: none
  pid_t parent = 0;      // this process, which the child checks it still has
  std::vector<const char*> programs;  // tried in turn, as a $PATH search does
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Written by the child in shared memory, hence volatile: the parent must read it afresh after
  // vfork. Still 0 means that the exec worked.
  volatile int failure = 0;  // the child's errno when it could not exec
};

// The layout the raw rt_sigaction call reads, which is not that of libc's struct sigaction. The
// call also takes the size of the mask, sizeof(unsigned long).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] __attribute__((noinline, no_sanitize_address)) void child_failed(ChildPlan& p,
                                                                               long e) {
  p.failure = static_cast<int>(e);
  // The 127 reaches nobody: spawn() reaps this child and reports p.failure instead.
  for (;;) ::syscall(SYS_exit_group, 127);
}

// Must not return: the child runs on the stack of the thread stopped in spawn(). The order counts
// too: streams are placed before the other descriptors close, and the directory changes before
// exec, so a relative program path such as "./tool" is looked up in the new directory.
[[noreturn]] __attribute__((noinline, no_sanitize_address)) void run_child(ChildPlan& p) {
  auto fail = [&p](long e) { child_failed(p, e); };
  // Either call makes the child's pid its group id, which signal_group() relies on when it signals
  // -pid.
  if (p.new_session && ::syscall(SYS_setsid) < 0) fail(errno);
  if (p.new_group && ::syscall(SYS_setpgid, 0, 0) < 0) fail(errno);
  // Every signal back to its default, then none blocked.
  KernelSigaction dfl{};
  // Exec keeps ignored signals ignored, so without this the program would inherit our ignored
  // SIGPIPE. After vfork the child has its own table of actions, so ours stay as they are.
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) {
    // The kernel refuses to change the action of these two.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  // spawn() blocked every signal before vfork and exec keeps the mask, so the program would
  // otherwise start deaf to them. This has to follow the reset above, or a pending signal could
  // run one of our handlers in shared memory.
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (p.death_signal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, p.death_signal, 0, 0, 0) < 0) fail(errno);
    // Another thread may have ended this process before the signal was
    // set: the child then has another parent and goes as it would have.
    if (::syscall(SYS_getppid) != p.parent) {
      ::syscall(SYS_kill, ::syscall(SYS_getpid), p.death_signal);
      // Reached when the signal's default action does not end a process; the program must not run
      // in that case either.
      for (;;) ::syscall(SYS_exit_group, 128 + p.death_signal);
    }
  }
  for (const auto& d : p.dups) {
    // The same number: only its close-on-exec flag goes.
    const long r = d.from == d.to ? ::syscall(SYS_fcntl, d.to, F_SETFD, 0)
                                  : ::syscall(SYS_dup3, d.from, d.to, 0);
    if (r < 0) fail(errno);
  }
  // Comes after the dups, whose sources may themselves lie at close_from or above.
  if (::syscall(SYS_close_range, p.close_from, ~0u, 0) < 0) {
    // For a kernel that lacks close_range (it came with Linux 5.9): closing a number that is not
    // open fails harmlessly.
    for (int fd = p.close_from; fd < 65536; ++fd) ::syscall(SYS_close, fd);
  }
  if (p.cwd && ::syscall(SYS_chdir, p.cwd) < 0) fail(errno);
  if (p.restore_limit) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &p.limit, nullptr);
  // The answer when there is nothing to try, as with a PATH that has no absolute entry.
  long last = ENOENT;
  bool denied = false;
  for (const char* prog : p.programs) {
    ::syscall(SYS_execve, prog, p.argv, p.envp);
    // execve returns only when it failed, so getting here means this candidate did not start.
    last = errno;
    if (last == EACCES) {
      denied = true;
    } else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
               last != ETIMEDOUT) {
      // Other errors, ENOEXEC for one, mean that the file was found but cannot run, so later
      // directories are not tried.
      break;
    }
  }
  // A refused candidate says more than a missing one: EACCES in the first directory and ENOENT in
  // the second report EACCES. An error that stopped the search is reported as it is.
  child_failed(p, denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last);
}

// Where a program named without a slash is looked for: each absolute entry
// of this process's $PATH, as look_path() searches it.
std::vector<std::string> path_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  // This process's PATH counts, even when set_env gives the child another one. Unset falls back to
  // the default below; set but empty yields no candidates, and the start fails with ENOENT.
  const char* env = ::getenv("PATH");
  std::vector<std::string> out;
  for (const auto& dir : absolute_path_entries(env ? env : "/bin:/usr/bin"))
    out.push_back(dir + "/" + name);
  return out;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal) ? ::strsignal(signal) : "unknown";
  // strsignal() gives "Killed" where the wanted text is "killed".
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name + (core_dumped ? " (core dumped)" : "");
}

Child::Child(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

// Still gives the old number after the reap, when the kernel may have handed it to another
// process.
pid_t Child::pid() const { return state_->pid; }
UniqueFd& Child::stdin_pipe() { return state_->in; }
UniqueFd& Child::stdout_pipe() { return state_->out; }
UniqueFd& Child::stderr_pipe() { return state_->err; }

bool Child::reaped() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}
bool Child::own_group() const { return state_->own_group; }

Result<std::optional<ExitStatus>> Child::try_wait() { return try_reap(*state_); }

Result<std::optional<ExitStatus>> Child::peek_exit() {
  // Held over the check and the waitid, so no other thread can reap in between.
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  // Zeroed because with WNOHANG a child that still runs shows only as an si_pid of 0.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return error(errno_error(fmt::format("wait for process {}", state_->pid)));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus st;
  // si_status is already the plain exit code or signal number, not the packed word that decode()
  // takes.
  if (info.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.core_dumped = info.si_code == CLD_DUMPED;
  }
  return std::optional<ExitStatus>(st);
}

int Child::exit_fd() const { return state_->pidfd.get(); }

Result<ExitStatus> Child::wait() {
  for (;;) {
    auto r = try_reap(*state_);
    if (!r) return error(r.error());
    if (*r) return **r;
    wait_event(*state_, -1, -1);
  }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds timeout) {
  // A fixed end time, so that wakeups along the way do not stretch the wait. A timeout of zero
  // still tries to reap once.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = try_reap(*state_);
    if (!r || *r) return r;
    // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and spin until the
    // end.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    // Capped at 2^30 ms, about 12 days, to fit poll's int; a longer wait goes round again.
    wait_event(*state_, -1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  }
}

Result<ExitStatus> Child::wait(const ContextPtr& ctx) {
  for (;;) {
    auto r = try_reap(*state_);
    if (!r) return error(r.error());
    if (*r) return **r;
    // Asked after the reap, so a child that has already ended gives its status even when the
    // context is done too.
    if (ctx->done()) return error(ctx->err());
    wait_event(*state_, ctx->fd(), ctx->poll_timeout_ms());
  }
}

Result<void> Child::signal(int sig) {
  // Held until the signal is out: a reap between the check and the kill would free the pid for
  // another process.
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return error("process already finished");
  int rc;
  if (state_->pidfd.valid())
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, state_->pidfd.get(), sig, nullptr, 0));
  else
    rc = ::kill(state_->pid, sig);
  if (rc != 0) return error(errno_error(fmt::format("signal process {}", state_->pid)));
  return {};
}

Result<void> Child::signal_group(int sig) {
  // Such a child shares our group and its pid names none, so -pid would be the wrong target.
  if (!state_->own_group) return error("process has no group of its own");
  // While the leader is unreaped its pid, and so the group id, cannot be
  // reused.
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return error("process already finished");
  if (::kill(-state_->pid, sig) != 0)
    return error(errno_error(fmt::format("signal process group {}", state_->pid)));
  return {};
}

Result<ExitStatus> Child::terminate(std::chrono::nanoseconds grace) {
  auto send = [&](int sig) {
    auto r = state_->own_group ? signal_group(sig) : signal(sig);
    (void)r;  // it may have ended meanwhile; the wait tells
  };
  send(SIGTERM);
  // Only the child itself is waited for. When it ends within the grace no SIGKILL follows, even if
  // others in its group still run.
  auto r = wait_for(grace);
  if (!r) return error(r.error());
  if (*r) return **r;
  send(SIGKILL);
  return wait();
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  // Zero and negative numbers name groups, not one process, in calls such as kill().
  if (pid < 1) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ProcessHandle(pid, UniqueFd(fd));
}

bool ProcessHandle::alive() const {
  // A pidfd turns readable once its process has ended.
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // Zero means that nothing was readable, so the process runs on. A failed poll counts as ended.
  return r == 0;
}

namespace {

// The kernel's answer to PIDFD_GET_INFO (linux/pidfd.h, 6.13 on), as far as
// we read it; the headers here predate it.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exit_code;
};
// 8 + 8 + 11 * 4 + 4 = 64. The size is part of the request number that _IOWR builds below, so a
// field more or less would make it a different request.
static_assert(sizeof(PidfdInfo) == 64);  // PIDFD_INFO_SIZE_VER0
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

std::optional<ExitStatus> pidfd_exit_status(int fd) {
  PidfdInfo info{};
  // The mask asks on the way in and answers on the way out: if the bit is missing afterwards, the
  // kernel had no exit status to give.
  info.mask = kPidfdInfoExit;
  if (::ioctl(fd, kPidfdGetInfo, &info) != 0 || !(info.mask & kPidfdInfoExit)) return std::nullopt;
  return decode(info.exit_code);
}

}  // namespace

std::optional<ExitStatus> ProcessHandle::exit_status() const {
  return pidfd_exit_status(fd_.get());
}

bool ProcessHandle::keeps_exit_status() {
  // Probed with a real child on the first call, then kept for the life of this process.
  static const bool keeps = [] {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // _exit skips the exit handlers and stdio flushing, which in a forked copy would write
    // buffered output twice.
    if (pid == 0) ::_exit(0);
    // Has to come before waitpid, which frees the pid. If it fails, the child is still reaped
    // below.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) return false;
    const bool known = pidfd_exit_status(fd).has_value();
    ::close(fd);
    return known;
  }();
  return keeps;
}

void exit_by_signal(int sig) {
  // Neither death by signal nor _exit flushes stdio, so buffered output would be lost.
  std::fflush(nullptr);
  // Those whose default is to be ignored or to stop end nobody.
  const bool ends = sig > 0 && sig < NSIG && sig != SIGCHLD && sig != SIGCONT && sig != SIGURG &&
                    sig != SIGWINCH && sig != SIGSTOP && sig != SIGTSTP && sig != SIGTTIN &&
                    sig != SIGTTOU;
  // SIGKILL can be neither caught nor blocked, so it needs no preparation.
  if (ends && sig != SIGKILL) {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
  // With SIGCHLD (17) nothing is raised and the exit status is 145; a number out of range gives
  // 128.
  if (ends) (void)::raise(sig);
  ::_exit(128 + (sig > 0 && sig < NSIG ? sig : 0));
}

Result<void> ProcessHandle::signal(int sig) const {
  // Needs no lock or reaped flag as Child::signal() does: the pidfd names the process itself, not
  // a number that can be reused.
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0)
    return error(errno_error(fmt::format("signal process {}", pid_)));
  return {};
}

ScopedChildMark::ScopedChildMark(std::string name, std::string value) {
  child_marks.emplace_back(std::move(name), std::move(value));
}

// Removes the newest mark of the calling thread without checking whose it is, so a mark must be
// destroyed on the thread that made it.
ScopedChildMark::~ScopedChildMark() { child_marks.pop_back(); }

void signal_processes(std::span<const ProcessHandle> members, int sig, pid_t skip_group) {
  // getpgid() goes by number, so alive() is asked first; an ended process gives -1.
  auto group_of = [](const ProcessHandle& m) { return m.alive() ? ::getpgid(m.pid()) : -1; };
  std::vector<pid_t> groups;
  for (const auto& m : members) {
    // Leaders go first. A group is noted only when killpg worked, so after a failure its members
    // still get the signal one by one below.
    if (const pid_t g = group_of(m); g == m.pid() && g != skip_group && ::killpg(g, sig) == 0)
      groups.push_back(g);
  }
  for (const auto& m : members) {
    const pid_t g = group_of(m);
    // Skips those already reached, so that none gets the signal twice. With 100 leading group 100,
    // 101 in it and 102 in group 50, killpg reaches the first two and this pass signals just 102.
    if (g <= 0 || g == skip_group || std::find(groups.begin(), groups.end(), g) != groups.end())
      continue;
    (void)m.signal(sig);
  }
}

bool wait_for_an_exit(std::span<const ProcessHandle> members,
                      std::chrono::steady_clock::time_point until) {
  std::vector<pollfd> fds;
  for (const auto& m : members) fds.push_back({m.exit_fd(), POLLIN, 0});
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A time already past becomes 0, which makes the poll a single look without waiting.
    const std::int64_t wait_ms = std::clamp<std::int64_t>(left.count(), 0, 1 << 30);
    const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(wait_ms));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) {
      // Keeps a caller that loops on this function from spinning when poll fails at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(20, wait_ms)));
      return false;
    }
  }
}

Result<void> end_processes(std::span<const ProcessHandle> members,
                           std::chrono::milliseconds grace) {
  auto first_alive = [&]() -> pid_t {
    for (const auto& m : members) {
      if (m.alive()) return m.pid();
    }
    return 0;
  };
  auto gone_within = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looked at before the clock, so even a grace of zero notices processes that have already
      // ended. A zombie counts as gone.
      if (first_alive() == 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (first_alive() == 0) return {};
  signal_processes(members, SIGTERM);
  if (gone_within(grace)) return {};
  signal_processes(members, SIGKILL);
  if (gone_within(std::chrono::seconds(5))) return {};
  return error(fmt::format("process {} is still running after kill", first_alive()));
}

Result<Child> spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return error("start: empty command");
  const std::string& prog = o.argv[0];
  auto state = std::make_unique<Child::State>();
  ChildPlan plan;
  std::vector<UniqueFd> keep;  // parent-side copies of child ends, closed after spawn
  const Stdio* streams[3] = {&o.in, &o.out, &o.err};
  UniqueFd* parent_ends[3] = {&state->in, &state->out, &state->err};
  // The index is also the child's descriptor number: 0, 1, 2.
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind) {
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kNull: {
        // The flag closes the original at exec; the copy that dup3 makes in the child does not
        // carry it.
        UniqueFd null(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return error(errno_error("start " + prog + ": open /dev/null"));
        plan.dups.push_back({null.get(), target});
        // Moving the UniqueFd keeps the descriptor open under the number just noted in the plan.
        keep.push_back(std::move(null));
        break;
      }
      case Stdio::Kind::kPipe: {
        int p[2];
        // Close-on-exec from the start, so a child that another thread starts at this moment does
        // not keep an end open and hold back the end of file.
        if (::pipe2(p, O_CLOEXEC) != 0) return error(errno_error("start " + prog + ": pipe"));
        UniqueFd r(p[0]), w(p[1]);
        if (target == 0) {
          plan.dups.push_back({r.get(), 0});
          *parent_ends[0] = std::move(w);
          keep.push_back(std::move(r));
        } else {
          plan.dups.push_back({w.get(), target});
          *parent_ends[target] = std::move(r);
          keep.push_back(std::move(w));
        }
        break;
      }
      case Stdio::Kind::kFile:
      case Stdio::Kind::kAppend: {
        int flags = O_WRONLY | O_CREAT | (s.kind == Stdio::Kind::kAppend ? O_APPEND : O_TRUNC);
        auto fd = open_file(s.path, flags, 0600);
        if (!fd) return error(wrap(fd.error(), "start " + prog));
        plan.dups.push_back({fd->get(), target});
        keep.push_back(std::move(*fd));
        break;
      }
      case Stdio::Kind::kFd:
        plan.dups.push_back({s.fd, target});
        break;
      case Stdio::Kind::kStdout:
        if (target != 2)
          return error("start " + prog + ": only standard error can follow standard output");
        // Refers to the child's descriptor 1, which the turn before has already put in place.
        plan.dups.push_back({1, 2});
        break;
    }
  }
  // Descriptors this process inherited without close-on-exec (a lock a
  // script holds on fd 9, say) must not live on in a long-lived child.
  if (o.pass_fd >= 0) plan.dups.push_back({o.pass_fd, 3});
  // With a passed descriptor sitting at 3, closing begins at 4.
  plan.close_from = o.pass_fd >= 0 ? 4 : 3;
  if (o.cwd) plan.cwd = o.cwd->c_str();
  if (o.group == SpawnOptions::Group::kNewGroup) {
    plan.new_group = true;
    state->own_group = true;
  } else if (o.group == SpawnOptions::Group::kNewSession) {
    plan.new_session = true;
    state->own_group = true;
  }
  plan.death_signal = o.parent_death_signal;
  plan.parent = ::getpid();
  if (limit_raised.load() && ::getrlimit(RLIMIT_NOFILE, &plan.limit) == 0) {
    // A start at 1024 gives the child 1024 again and leaves the hard limit alone. The minimum
    // matters if the hard limit was lowered since: a soft limit above it is refused.
    plan.limit.rlim_cur = std::min(started_soft_limit.load(), plan.limit.rlim_max);
    plan.restore_limit = true;
  }

  std::vector<char*> argv;
  for (const auto& s : o.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = build_env(o);
  std::vector<char*> envp;
  // Pointers are taken only after env is complete; a later push_back could move the strings.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::vector<std::string> programs = path_candidates(prog);
  for (const auto& p : programs) plan.programs.push_back(p.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();

  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // This thread goes on only once the child has exec'ed or exited, so plan.failure is final by
  // then.
  pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  // Saved before the next call can change it.
  const int spawn_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return error(errno_error("start " + prog, spawn_errno));
  if (const int rc = plan.failure; rc != 0) {
    int ignored = 0;
    // No Child is made for a failed start, so it is reaped here or it would stay a zombie.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    if (o.cwd) {
      if (auto e = chdir_failure(*o.cwd)) return error(*e);
    }
    return error(errno_error("start " + prog, rc));
  }
  state->pid = pid;
  // The child may have ended already, but unreaped it still holds its pid, so this cannot catch
  // another process. On failure the pidfd stays invalid and wait_event() checks on a timer.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd.reset(pidfd);
  }
  return Child(std::move(state));
}

Result<RunOutput> run(SpawnOptions options, const ContextPtr& ctx, std::size_t cap,
                      std::optional<std::string> input) {
  options.in = input ? Stdio::pipe() : Stdio::null();
  options.out = Stdio::pipe();
  if (options.err.kind != Stdio::Kind::kStdout) options.err = Stdio::pipe();
  auto child = spawn(options);
  if (!child) return error(child.error());
  RunOutput result;
  UniqueFd in = std::move(child->stdin_pipe());
  UniqueFd out = std::move(child->stdout_pipe());
  UniqueFd err = std::move(child->stderr_pipe());
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // A blocking write of input larger than the pipe could stall us while the child stalls on output
  // that we are not reading.
  if (in.valid()) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  // Closing at once gives the child end of file when the input is empty.
  if (in.valid() && pending.empty()) in.reset();
  auto drain = [&](UniqueFd& fd, std::string& into, bool& truncated) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    // End of file or a read error: closing the descriptor takes this stream out of the loop.
    if (n <= 0) {
      fd.reset();
      return;
    }
    // With a cap of 100000 and 65536 bytes kept, another full read has room for 34464; the rest is
    // dropped and marked as truncated.
    size_t room = cap > into.size() ? cap - into.size() : 0;
    size_t take = std::min(room, static_cast<size_t>(n));
    reserve_for_read(into, take);
    into.append(buf, take);
    if (take < static_cast<size_t>(n)) truncated = true;
  };
  while (out.valid() || err.valid() || in.valid()) {
    if (ctx->done()) {
      (void)child->terminate(std::chrono::seconds(1));
      return error(ctx->err());
    }
    // Room for three streams and the context.
    pollfd fds[4];
    int n = 0, io = -1, ie = -1, ii = -1;
    if (out.valid()) io = n, fds[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) ie = n, fds[n++] = {err.get(), POLLIN, 0};
    if (in.valid()) ii = n, fds[n++] = {in.get(), POLLOUT, 0};
    fds[n++] = {ctx->fd(), POLLIN, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), ctx->poll_timeout_ms());
    if (r < 0 && errno != EINTR) return error(errno_error("run " + options.argv[0] + ": poll"));
    // A timeout or an interruption goes back to the context check at the top.
    if (r <= 0) continue;
    // Any event counts, not just POLLIN: a hangup without data has to reach read() to be seen as
    // end of file.
    if (io >= 0 && fds[io].revents) drain(out, result.out, result.out_truncated);
    if (ie >= 0 && fds[ie].revents) drain(err, result.err, result.err_truncated);
    if (ii >= 0 && fds[ii].revents) {
      ssize_t w = ::write(in.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that closed its stdin early shows as EPIPE, provided SIGPIPE is ignored. That ends
      // the input but not the run.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
    }
  }
  // Closed streams do not mean that the child has ended, so the wait still obeys the context.
  auto st = child->wait(ctx);
  if (!st) {
    (void)child->terminate(std::chrono::seconds(1));
    return error(st.error());
  }
  result.status = *st;
  return result;
}

Result<void> reap_in_background(Child child) {
  // Shared so that the Child is still here to terminate when the thread cannot start.
  auto shared = std::make_shared<Child>(std::move(child));
  try {
    std::thread([shared] {
      pthread_setname_np(pthread_self(), "tavrin-child-reaper");
      (void)shared->wait();
    }).detach();
  } catch (const std::system_error& e) {
    (void)shared->terminate(std::chrono::milliseconds(150));
    return error(e.what());
  }
  return {};
}

Result<std::string> look_path(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    // Any of the three execute bits will do; whether this user may run the file shows only at
    // exec.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return error("exec: " + name + ": not an executable file");
  }
  const char* env = std::getenv("PATH");
  // Here an unset PATH searches nothing, without the default that path_candidates() has. An empty
  // name takes the same way, so a bare directory is never tried.
  for (const auto& dir : absolute_path_entries(env && !name.empty() ? env : "")) {
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return error("exec: " + go_quote(name) + ": executable file not found in $PATH");
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<void> raise_descriptor_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return error(errno_error("getrlimit"));
  // The first call sees the limit the process started with.
  if (!limit_raised.load()) {
    started_soft_limit.store(l.rlim_cur);
    limit_raised.store(true);
  }
  // The starting value is recorded even when there is nothing to raise; children then simply get
  // that same limit.
  if (l.rlim_cur == l.rlim_max) return {};
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return error(errno_error("setrlimit"));
  return {};
}

void restore_started_descriptor_limit() {
  if (!limit_raised.load()) return;
  rlimit l{};
  // The raw call and the atomics take no lock, which a forked child of a threaded process depends
  // on.
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &l) != 0) return;
  l.rlim_cur = std::min(started_soft_limit.load(), l.rlim_max);
  ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &l, nullptr);
}

void drop_job_variables() {
  // Collected first, because unsetenv() shifts the array this loop walks. Wiping comes last, since
  // a name wiped earlier could no longer be found to unset.
  std::vector<std::string> names;
  std::vector<std::pair<char*, std::size_t>> texts;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || !is_job_variable(entry.substr(0, eq))) continue;
    names.emplace_back(entry.substr(0, eq));
    texts.emplace_back(*e, entry.size());
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
  // unsetenv leaves the starting block as it was, and that is what
  // /proc/PID/environ shows.
  for (auto [text, size] : texts) std::memset(text, 0, size);
}

}  // namespace tavrin::base
