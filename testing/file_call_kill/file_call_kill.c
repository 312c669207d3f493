// A preload library for crash tests: it counts the file calls a program
// makes (opens outside /proc and /dev, writes to regular files, syncs,
// renames, removals, links, directory and mode changes) once the program
// arms it, and kills the program with SIGKILL at the Nth, before that call
// runs (or sends it another signal there, and the call goes on). Only the
// process that armed it counts: its children (forked, or exec'd with the
// library still preloaded) never do.
//
//   TAVRIN_KILL_AT=N   the call to die at (1 is the first after arming);
//                      unset or 0: only count.
//   TAVRIN_KILL_SIGNAL=TERM, HUP or INT  that signal instead of the kill
//                      signal; TERM+HUP the terminate signal and at once
//                      the hang-up signal (as a logout sends them).
//
// The program arms it and reads the count through dlsym(RTLD_DEFAULT, ...):
//   void tavrin_file_calls_arm(void);   starts counting in this process
//   long tavrin_file_calls(void);       the calls counted so far
//   void tavrin_file_calls_hold(int on); while on, nothing counts (for the
//                                        test's own stand-ins in-process)
// Tests only; never installed.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_long calls;
static atomic_int armed_pid;
static long kill_at;
static int kill_signals[2] = {SIGKILL, 0};
static atomic_int held;

__attribute__((constructor)) static void file_calls_init(void) {
  const char* at = getenv("TAVRIN_KILL_AT");
  kill_at = at ? atol(at) : 0;
  const char* sig = getenv("TAVRIN_KILL_SIGNAL");
  if (!sig) return;
  if (strcmp(sig, "TERM") == 0) kill_signals[0] = SIGTERM;
  if (strcmp(sig, "HUP") == 0) kill_signals[0] = SIGHUP;
  if (strcmp(sig, "INT") == 0) kill_signals[0] = SIGINT;
  if (strcmp(sig, "TERM+HUP") == 0) {
    kill_signals[0] = SIGTERM;
    kill_signals[1] = SIGHUP;
  }
}

void tavrin_file_calls_arm(void) {
  atomic_store(&calls, 0);
  atomic_store(&armed_pid, (int)syscall(SYS_getpid));
}

long tavrin_file_calls(void) { return atomic_load(&calls); }

void tavrin_file_calls_hold(int on) { atomic_store(&held, on); }

static void count_call(void) {
  if (atomic_load(&held) || atomic_load(&armed_pid) != (int)syscall(SYS_getpid)) return;
  const long n = atomic_fetch_add(&calls, 1) + 1;
  if (kill_at > 0 && n == kill_at) {
    for (int i = 0; i < 2 && kill_signals[i] != 0; ++i)
      syscall(SYS_kill, syscall(SYS_getpid), kill_signals[i]);
  }
}

static int counted_path(const char* path) {
  return path && strncmp(path, "/proc/", 6) != 0 && strncmp(path, "/dev/", 5) != 0;
}

static int regular_fd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define NEXT(name) \
  static __typeof__(name)* next_##name; \
  if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  NEXT(open);
  if (counted_path(path)) count_call();
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  NEXT(open64);
  if (counted_path(path)) count_call();
  return next_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  NEXT(openat);
  if (counted_path(path)) count_call();
  return next_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  NEXT(openat64);
  if (counted_path(path)) count_call();
  return next_openat64(dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  NEXT(creat);
  count_call();
  return next_creat(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  NEXT(write);
  if (regular_fd(fd)) count_call();
  return next_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  NEXT(pwrite);
  if (regular_fd(fd)) count_call();
  return next_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  NEXT(pwrite64);
  if (regular_fd(fd)) count_call();
  return next_pwrite64(fd, buf, n, at);
}

ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  NEXT(sendfile);
  count_call();
  return next_sendfile(out, in, at, n);
}

ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  NEXT(copy_file_range);
  count_call();
  return next_copy_file_range(in, in_at, out, out_at, n, flags);
}

#define COUNTED(ret, name, params, args) \
  ret name params {                      \
    NEXT(name);                          \
    count_call();                        \
    return next_##name args;             \
  }

COUNTED(int, fsync, (int fd), (fd))
COUNTED(int, fdatasync, (int fd), (fd))
COUNTED(int, ftruncate, (int fd, off_t n), (fd, n))
COUNTED(int, rename, (const char* a, const char* b), (a, b))
COUNTED(int, renameat, (int da, const char* a, int db, const char* b), (da, a, db, b))
COUNTED(int, renameat2, (int da, const char* a, int db, const char* b, unsigned f), (da, a, db, b, f))
COUNTED(int, unlink, (const char* p), (p))
COUNTED(int, unlinkat, (int d, const char* p, int f), (d, p, f))
COUNTED(int, remove, (const char* p), (p))
COUNTED(int, rmdir, (const char* p), (p))
COUNTED(int, mkdir, (const char* p, mode_t m), (p, m))
COUNTED(int, mkdirat, (int d, const char* p, mode_t m), (d, p, m))
COUNTED(int, chmod, (const char* p, mode_t m), (p, m))
COUNTED(int, fchmod, (int fd, mode_t m), (fd, m))
COUNTED(int, fchmodat, (int d, const char* p, mode_t m, int f), (d, p, m, f))
COUNTED(int, symlink, (const char* a, const char* b), (a, b))
COUNTED(int, symlinkat, (const char* a, int d, const char* b), (a, d, b))
COUNTED(int, link, (const char* a, const char* b), (a, b))
COUNTED(int, linkat, (int da, const char* a, int db, const char* b, int f), (da, a, db, b, f))
