/*
 * Answers questions about running processes by parsing the text files and reading the links under
 * /proc. Single-number lookups go through stat_number, which builds on stat_fields; system-wide
 * searches walk list_pids and test every pid against its stat, environment or descriptor table.
 * Finding who listens on a port takes two steps: socket inodes come from the network tables, then
 * descriptor links are matched against them. No state is kept here between calls, and a process
 * may end between two reads, so the searches skip a pid they cannot read while single-pid lookups
 * report the failure to their caller.
 */
#include "internal/platform/proc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/module.h"
#include "internal/base/process.h"

namespace tavrin::platform {
namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses; fields[0] is field 3 (state).
base::Result<std::vector<std::string_view>> stat_fields(pid_t pid, std::string& storage) {
  auto text = base::read_file(proc_path(pid, "stat"), 64 * 1024);
  if (!text) return base::error(text.error());
  // The returned views point into the caller's string, so it must outlive them and stay unchanged;
  // a local string here would leave them dangling.
  storage = std::move(*text);
  // Searching from the end finds the parenthesis that closes the name even when the name contains
  // one: "7 (a) b) S 1" leaves " S 1", so fields[0] is "S" and fields[1] is "1".
  size_t close = storage.rfind(')');
  if (close == std::string::npos) return base::error("malformed " + proc_path(pid, "stat"));
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(storage).substr(close + 1);
  while (!rest.empty()) {
    size_t a = rest.find_first_not_of(" \n");
    if (a == std::string_view::npos) break;
    rest.remove_prefix(a);
    size_t b = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, b));
    rest = b == std::string_view::npos ? std::string_view() : rest.substr(b);
  }
  return fields;
}

// Takes the field number as counted in the stat line, starting at 1, and converts the text to T.
// Field 4 becomes index 1, because the list starts at field 3. A number below 3 wraps around to a
// huge index and ends in the size check's error.
template <class T>
base::Result<T> stat_number(pid_t pid, size_t field) {
  std::string storage;
  auto fields = stat_fields(pid, storage);
  if (!fields) return base::error(fields.error());
  size_t index = field - 3;
  if (fields->size() <= index) return base::error("malformed " + proc_path(pid, "stat"));
  T v{};
  auto f = (*fields)[index];
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // The number must fill the whole field: "12x" stops early and is refused, as is a value that
  // does not fit T.
  if (ec != std::errc() || p != f.data() + f.size())
    return base::error("malformed " + proc_path(pid, "stat"));
  return v;
}

base::Result<std::string> read_link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return base::error(base::errno_error("readlink " + path));
  // readlink writes no terminating NUL, so the length it returns has to bound the string.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

base::Result<std::string> self_exe() { return base::own_executable(); }

base::Result<std::string> self_exe_dir() {
  auto exe = self_exe();
  if (!exe) return exe;
  // Cuts before the last slash: /opt/t/bin/prog gives /opt/t/bin.
  return exe->substr(0, exe->rfind('/'));
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number, which drops entries such as "self", "net" and
    // "..".
    if (ec == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  // readdir promises no order; the searches built on this list get their ascending results from
  // this sort.
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Result<uid_t> process_uid(pid_t pid) {
  auto text = base::read_file(proc_path(pid, "status"), 64 * 1024);
  if (!text) return base::error(text.error());
  // The leading newline ties the match to the start of a line. Those five characters are what the
  // +5 below skips.
  auto at = text->find("\nUid:");
  if (at == std::string::npos) return base::error("malformed " + proc_path(pid, "status"));
  std::string_view rest = std::string_view(*text).substr(at + 5);
  // When only blanks remain the search gives npos, and removing more than the view holds is
  // undefined; the clamp leaves an empty view, which then fails to parse.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  uid_t uid = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  // Trailing text is accepted here, since more ids follow the first: "1000 1000 1000 1000" yields
  // 1000.
  if (ec != std::errc()) return base::error("malformed " + proc_path(pid, "status"));
  return uid;
}

namespace {

// A /proc file of NUL-separated texts, split (empty texts dropped unless
// `keep_empty`).
base::Result<std::vector<std::string>> nul_separated(pid_t pid, const char* file, bool keep_empty) {
  auto text = base::read_file(proc_path(pid, file), 4 * 1024 * 1024);
  if (!text) return base::error(text.error());
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    // For "a", NUL, NUL, "b", NUL the result is "a", "", "b" with keep_empty and "a", "b" without.
    // The final NUL ends "b" and adds no empty text after it.
    if (keep_empty || nul != 0) out.emplace_back(rest.substr(0, nul));
    // A last text without a NUL has been stored whole by now. Going on would compute npos + 1,
    // which is 0, and the loop would never end.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> process_cmdline(pid_t pid) {
  // Empty arguments are kept because dropping one would shift the position of those after it.
  return nul_separated(pid, "cmdline", true);
}

base::Result<std::vector<std::string>> process_environ(pid_t pid) {
  return nul_separated(pid, "environ", false);
}

std::vector<std::pair<pid_t, std::string>> pids_marked(std::string_view name) {
  std::vector<std::pair<pid_t, std::string>> out;
  // The equals sign belongs to the prefix so that a search for AB does not match ABC=1.
  const std::string prefix = std::string(name) + "=";
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  for (pid_t pid : list_pids()) {
    if (pid == self) continue;
    auto uid = process_uid(pid);
    if (!uid || *uid != me) continue;
    auto env = process_environ(pid);
    if (!env) continue;
    for (const auto& e : *env) {
      if (e.starts_with(prefix)) {
        out.emplace_back(pid, e.substr(prefix.size()));
        // Stopping at the first match gives each pid at most one entry, even if the name is set
        // twice.
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> pids_in_terminal(std::string_view name, std::string_view value, pid_t session,
                                    dev_t terminal) {
  std::vector<pid_t> out;
  // With neither a session nor a terminal given nothing could match, so the scan is skipped.
  if (session <= 0 && terminal == 0) return out;
  const std::string entry = std::string(name) + "=" + std::string(value);
  const std::string prefix = std::string(name) + "=";
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  for (pid_t pid : list_pids()) {
    if (pid == self) continue;
    // The session and terminal first: every user may read them, and they
    // rule out nearly every process before its environment is read.
    std::string storage;
    auto fields = stat_fields(pid, storage);
    if (!fields || fields->size() < 5) continue;
    // Answers -1 for text that is not a number; the tests below want a positive session or
    // terminal, so -1 matches neither.
    auto number = [](std::string_view f) {
      long long v = 0;
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      return ec == std::errc() && p == f.data() + f.size() ? v : -1;
    };
    const long long sid = number((*fields)[3]);
    // Index 4 is field 7, the controlling terminal, and 0 means none. As an example, 34817 is
    // 0x8801: major 0x88 = 136 and minor 1, which equals makedev(136, 1). The shift by 12 moves
    // minor bits 20-31 down to bits 8-19.
    const long long tty = number((*fields)[4]);
    // The kernel's encoding of a device number: minor bits 0-7 and 20-31,
    // major bits 8-19.
    const bool on_terminal =
        terminal != 0 && tty > 0 &&
        ::makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00)) == terminal;
    if (!(session > 0 && sid == session) && !on_terminal) continue;
    auto uid = process_uid(pid);
    if (!uid || *uid != me) continue;
    auto env = process_environ(pid);
    if (!env) continue;
    // The first setting is the one the process sees.
    auto set = std::find_if(env->begin(), env->end(),
                            [&](const std::string& e) { return e.starts_with(prefix); });
    // If the first setting holds another value the process is left out, even when a later
    // duplicate equals the entry.
    if (set != env->end() && *set == entry) out.push_back(pid);
  }
  return out;
}

base::Result<pid_t> process_session(pid_t pid) { return stat_number<pid_t>(pid, 6); }

base::Result<std::vector<pid_t>> child_pids(pid_t pid) {
  const std::string tasks = proc_path(pid, "task");
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return base::error(base::errno_error("open " + tasks));
  std::vector<pid_t> out;
  // A thread can end between being listed and being read, so one failed read does not spoil the
  // result. The first error is kept and returned only if no list was read at all.
  bool read_one = false;
  std::optional<base::Error> failed;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto text = base::read_file(tasks + "/" + e->d_name + "/children", 1 << 20);
    if (!text) {
      if (!failed) failed = text.error();
      continue;
    }
    read_one = true;
    std::string_view rest = *text;
    while (!rest.empty()) {
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      pid_t child = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
      // Also the normal way out: for "12 34 " both pids are stored, then the last blank is
      // stripped and parsing the empty rest fails.
      if (ec != std::errc() || p == rest.data()) break;
      out.push_back(child);
      rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    }
  }
  ::closedir(dir);
  if (!read_one && failed) return base::error(*failed);
  return out;
}

bool process_alive(pid_t pid) {
  // kill gives zero and negative pids a different meaning, addressing process groups or every
  // process, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks that the target exists. EPERM still proves
  // existence: the process is there but may not be signalled by this user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string storage;
  auto fields = stat_fields(pid, storage);
  if (!fields || fields->empty()) return false;
  char state = (*fields)[0].empty() ? '?' : (*fields)[0][0];
  // A zombie still answers signal 0 until it is reaped, which is why the state letter has to be
  // read as well.
  return state != 'Z' && state != 'X';
}

base::Result<pid_t> parent_pid(pid_t pid) { return stat_number<pid_t>(pid, 4); }

base::Result<std::string> process_exe(pid_t pid) { return read_link(proc_path(pid, "exe")); }

base::Result<std::string> process_cwd(pid_t pid) { return read_link(proc_path(pid, "cwd")); }

base::Result<std::uint64_t> process_start_time(pid_t pid) {
  return stat_number<std::uint64_t>(pid, 22);
}

namespace {

// Inodes of sockets in state LISTEN (0A) on `port` in one /proc/net table.
void listening_inodes(const char* table, int port, std::vector<std::string>& out) {
  auto text = base::read_file(table, 64u << 20);
  // A table that cannot be read adds nothing, so the other address family can still give results.
  if (!text) return;
  std::string_view rest(*text);
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // True only for the first line, the column titles; the exchange clears the flag in the same
    // step.
    if (std::exchange(header, false)) continue;
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      size_t a = line.find_first_not_of(' ', i);
      if (a == std::string_view::npos) break;
      size_t b = line.find(' ', a);
      f.push_back(line.substr(a, b == std::string_view::npos ? b : b - a));
      i = b == std::string_view::npos ? line.size() : b;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    // The local address is written as address:port in hexadecimal: 0100007F:1F90 gives 0x1F90,
    // which is port 8080.
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    std::string_view hex = f[1].substr(colon + 1);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
    if (ec != std::errc() || static_cast<int>(local_port) != port) continue;
    // Spelled exactly as the link of a socket descriptor reads, so callers can compare plain
    // strings.
    out.push_back("socket:[" + std::string(f[9]) + "]");
  }
}

}  // namespace

namespace {

// The processes with a descriptor for which `holds` (given the fd entry's
// path) is true, ascending; only fd tables this user may read are seen.
template <typename Holds>
std::vector<pid_t> pids_with_descriptor(Holds holds) {
  std::vector<pid_t> out;
  for (pid_t pid : list_pids()) {
    const std::string dir = proc_path(pid, "fd");
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (holds(dir + "/" + e->d_name)) {
        found = true;
        // One matching descriptor is enough. This leaves only the inner loop, so the directory is
        // still closed below.
        break;
      }
    }
    ::closedir(d);
    if (found) out.push_back(pid);
  }
  return out;
}

}  // namespace

base::Result<std::vector<pid_t>> tcp_listener_pids(int port) {
  std::vector<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  // Without a listener there is nothing to match, which saves walking every descriptor table.
  if (sockets.empty()) return std::vector<pid_t>{};
  return pids_with_descriptor([&](const std::string& fd) {
    auto target = read_link(fd);
    return target && std::find(sockets.begin(), sockets.end(), *target) != sockets.end();
  });
}

std::vector<pid_t> pids_holding_socket(std::uint32_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  return pids_with_descriptor([&](const std::string& fd) {
    auto target = read_link(fd);
    return target && *target == want;
  });
}

base::Result<std::vector<pid_t>> pids_holding_file(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return base::error(base::errno_error("stat " + path));
  return pids_with_descriptor([&](const std::string& fd) {
    // stat follows the descriptor's link to the open file itself, so a file opened under another
    // hard link matches too. Device and inode are compared together because inode numbers repeat
    // across filesystems.
    struct stat st {};
    return ::stat(fd.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
  });
}

std::optional<std::set<std::uint32_t>> sockets_held(pid_t pid,
                                                    const std::set<std::uint32_t>& inodes) {
  const std::string dir = proc_path(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::set<std::uint32_t> held;
  // Stops as soon as every wanted socket was found. Two descriptors for the same socket count
  // once, since held is a set, and an empty `inodes` gives an empty set without reading an entry.
  while (held.size() < inodes.size()) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    auto target = read_link(dir + "/" + e->d_name);
    unsigned long ino = 0;
    if (target && std::sscanf(target->c_str(), "socket:[%lu]", &ino) == 1 &&
        inodes.contains(static_cast<std::uint32_t>(ino))) {
      held.insert(static_cast<std::uint32_t>(ino));
    }
  }
  ::closedir(d);
  return held;
}

bool holds_socket(pid_t pid, const std::set<std::uint32_t>& inodes) {
  auto held = sockets_held(pid, inodes);
  // An unreadable table and a table without a match both end as false here; call sockets_held to
  // tell them apart.
  return held && !held->empty();
}

}  // namespace tavrin::platform
