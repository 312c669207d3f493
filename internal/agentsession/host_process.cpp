/*
 * Finds, checks and ends the processes of a session: its host and the programs below it. A host is
 * known by its arguments, its owner and a mark in its environment, while the programs are found by
 * parent links or by marks of their own. ProcessTree keeps handles to what it has gathered, so a
 * process stays within reach after its parent has died and the links to it are gone.
 * stop_session_process joins the parts: it gathers the tree, kills the host, waits for it to go
 * and then ends what was gathered.
 */
#include "internal/agentsession/host_process.h"

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/proc.h"

namespace tavrin::agentsession {

namespace {

using namespace std::chrono_literals;

// Looks at the process before the clock, so a limit of 0 still gives one check, and an end during
// the last sleep is noticed. A number that process_alive rejects, such as 1, counts as gone at
// once.
bool wait_gone(std::int64_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// Takes in what a host's program left in its terminal session: the
// host's descendants whose session is one its own children lead (the
// program on its terminal), not those that made a session of their own.
void add_terminal_below(ProcessTree& tree, std::int64_t host) {
  // Example: host 100 has the child 200, which leads session 200 and started 201 in that session
  // and 202, which made session 202. Only 200 is both a direct child and a leader, so 200 and 201
  // are added. 202 leads a session too, but its parent is 200, so it is left alone.
  const std::vector<std::int64_t> below = session_descendant_pids(host);
  std::set<std::int64_t> sessions;
  for (std::int64_t pid : below) {
    const auto p = static_cast<pid_t>(pid);
    auto parent = platform::parent_pid(p);
    auto sid = platform::process_session(p);
    if (parent && *parent == host && sid && *sid == p) sessions.insert(pid);
  }
  for (std::int64_t pid : below) {
    auto sid = platform::process_session(static_cast<pid_t>(pid));
    if (sid && sessions.contains(*sid)) tree.add(pid);
  }
}

}  // namespace

std::vector<std::int64_t> session_descendant_pids(std::int64_t root) {
  std::vector<std::int64_t> out;
  // 0 and 1 are refused as a root: nearly every process descends from 1, and the answer would be
  // most of the machine.
  if (root < 2) return out;
  // The kernel's lists of children: the walk reads the tree alone, cheap
  // enough to repeat while a runtime lives.
  if (platform::child_pids(static_cast<pid_t>(root))) {
    // The root is in the set from the start and insert().second lets each pid through once, so the
    // root is not in the answer and no process is walked twice.
    std::set<std::int64_t> seen{root};
    std::vector<std::int64_t> next{root};
    while (!next.empty()) {
      const std::int64_t pid = next.back();
      next.pop_back();
      auto children = platform::child_pids(static_cast<pid_t>(pid));
      if (!children) continue;  // gone meanwhile
      for (pid_t c : *children) {
        if (c >= 2 && seen.insert(c).second) {
          out.push_back(c);
          next.push_back(c);
        }
      }
    }
    return out;
  }
  // The other way, for when the root has no list of children to read: it notes each process's
  // parent once, and the passes below then work on links that no longer change.
  std::map<std::int64_t, std::int64_t> parent;
  for (pid_t pid : platform::list_pids()) {
    if (auto pp = platform::parent_pid(pid)) parent[pid] = *pp;
  }
  std::set<std::int64_t> in{root};
  // Repeats until a pass adds nothing, because the map is ordered by pid and a child can have a
  // lower number than its parent. With root 500, 600 below it and 300 below 600, the first pass
  // skips 300 and adds 600, the second adds 300, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent) {
      if (pid >= 2 && !in.contains(pid) && in.contains(pp)) {
        in.insert(pid);
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

// Only adds, so repeated calls gather what started in between, and processes whose parent has
// since died stay members. Members are told apart by pid alone, and an ended one counts as known
// until drop_ended takes it out.
void ProcessTree::add_below(std::int64_t root) {
  for (std::int64_t pid : session_descendant_pids(root)) {
    const auto p = static_cast<pid_t>(pid);
    bool known = false;
    for (const auto& m : members_) known = known || m.pid() == p;
    if (known) continue;
    // A process that cannot be opened, such as one that ended since the listing, is left out
    // without an error.
    if (auto handle = base::ProcessHandle::open(p)) members_.push_back(std::move(*handle));
  }
}

void ProcessTree::signal(int sig, std::int64_t skip_group) const {
  base::signal_processes(members_, sig, static_cast<pid_t>(skip_group));
}

void ProcessTree::add(std::int64_t pid) {
  const auto p = static_cast<pid_t>(pid);
  for (const auto& m : members_) {
    if (m.pid() == p) return;
  }
  if (auto handle = base::ProcessHandle::open(p)) members_.push_back(std::move(*handle));
}

void ProcessTree::drop_ended() {
  std::erase_if(members_, [](const base::ProcessHandle& m) { return !m.alive(); });
}

// Unlike drop_ended this leaves ended members in place. The list holds for the moment only: a pid
// in it may be gone when the caller uses it.
std::vector<std::int64_t> ProcessTree::alive() const {
  std::vector<std::int64_t> out;
  for (const auto& m : members_) {
    if (m.alive()) out.push_back(m.pid());
  }
  return out;
}

base::Result<void> end_process_tree(const ProcessTree& tree, std::chrono::milliseconds grace) {
  return base::end_processes(tree.members(), grace);
}

// Two variables are read together: one holds the number of the terminal session, the other the
// session's mark. The first process with the right mark and a usable number decides, and 0 means
// that there was none.
pid_t terminal_session_of(std::string_view mark) {
  const std::string marked = std::string(kSessionMarkVariable) + "=" + std::string(mark);
  for (const auto& [pid, value] : platform::pids_marked(base::kTerminalSessionVariable)) {
    auto env = platform::process_environ(pid);
    if (!env) continue;
    // The first setting of the mark is the one the process has.
    auto set = std::find_if(env->begin(), env->end(), [](const std::string& e) {
      return e.starts_with(std::string(kSessionMarkVariable) + "=");
    });
    if (set == env->end() || *set != marked) continue;
    pid_t session = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), session);
    // The whole value must be a number above 1: "412" passes, while "412x", "1" and an empty value
    // do not, and the search goes on with the next process.
    if (ec == std::errc() && end == value.data() + value.size() && session > 1) return session;
  }
  return 0;
}

std::vector<pid_t> session_terminal_pids(std::string_view mark) {
  const pid_t session = terminal_session_of(mark);
  if (session <= 1) return {};
  return platform::pids_in_terminal(kSessionMarkVariable, mark, session, 0);
}

std::vector<std::pair<std::int64_t, std::string>> session_hosts_of(std::string_view state_mark,
                                                                   std::string_view version) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  const std::string mark = std::string(kHostStateVariable) + "=" + std::string(state_mark);
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  for (pid_t pid : platform::list_pids()) {
    if (pid == self) continue;
    auto argv = platform::process_cmdline(pid);
    if (!argv || argv->empty() || (*argv)[0].find("tavrin-session-host") == std::string::npos) {
      continue;
    }
    std::string session_id;
    bool same_version = false;
    // The bound i + 1 keeps a flag at the very end, which has no value, from reading past the
    // list. If --session-id is given twice, the last one counts.
    for (std::size_t i = 0; i + 1 < argv->size(); ++i) {
      if ((*argv)[i] == "--session-id") session_id = (*argv)[i + 1];
      if ((*argv)[i] == "--tavrin-version" && (*argv)[i + 1] == version) same_version = true;
    }
    if (session_id.empty() || !same_version) continue;
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != me) continue;
    auto env = platform::process_environ(pid);
    // The whole entry is compared, so the mark "a1" does not match a host marked "a10". A host
    // without the entry is left out here, while session_host_identity_matches can accept one.
    if (!env || std::find(env->begin(), env->end(), mark) == env->end()) continue;
    out.emplace_back(pid, std::move(session_id));
  }
  return out;
}

bool process_alive(std::int64_t pid) {
  // The range is tested before the cast: 4294967301 would otherwise shrink to 5 and ask about
  // another process.
  return pid >= 2 && pid <= INT32_MAX && platform::process_alive(static_cast<pid_t>(pid));
}

// Arguments are joined with spaces, so one with a space inside looks like two; the identity checks
// read the argument list itself. The text is empty if the process is gone or its arguments cannot
// be read.
std::string process_command_line(std::int64_t pid) {
  if (!process_alive(pid)) return {};
  auto argv = platform::process_cmdline(static_cast<pid_t>(pid));
  if (!argv || argv->empty()) return {};
  std::string line;
  for (const auto& a : *argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  line += '\n';
  return line;
}

// Whatever cannot be read counts as no match, because stop_session_process kills on the strength
// of this answer.
bool session_host_identity_matches(std::int64_t pid, std::string_view session_id,
                                   std::string_view version, std::string_view state_mark) {
  if (pid < 2 || base::is_blank(session_id) || base::is_blank(state_mark) ||
      !process_alive(pid)) {
    return false;
  }
  auto argv = platform::process_cmdline(static_cast<pid_t>(pid));
  if (!argv || argv->empty()) return false;
  // Flag and value as whole arguments: session "s1" is not "s10", and
  // version "1.2" is not "1.20".
  auto has_pair = [&](std::string_view flag, std::string_view value) {
    for (std::size_t i = 0; i + 1 < argv->size(); ++i) {
      if ((*argv)[i] == flag && (*argv)[i + 1] == value) return true;
    }
    return false;
  };
  if ((*argv)[0].find("tavrin-session-host") == std::string::npos) return false;
  if (!has_pair("--session-id", session_id)) return false;
  // A blank version skips this test and, at the end, also lets in a host that carries no mark at
  // all.
  if (!base::is_blank(version) && !has_pair("--tavrin-version", version)) return false;
  // Ours, and started by this daemon: only the owner can read the
  // starting environment.
  auto uid = platform::process_uid(static_cast<pid_t>(pid));
  if (!uid || *uid != ::getuid()) return false;
  auto env = platform::process_environ(static_cast<pid_t>(pid));
  if (!env) return false;
  const std::string mark = std::string(kHostStateVariable) + "=" + std::string(state_mark);
  if (std::find(env->begin(), env->end(), mark) != env->end()) return true;
  // Another daemon's host carries its own mark; an earlier build's, none.
  const std::string name = std::string(kHostStateVariable) + "=";
  // With a blank version, an environment without the variable passes and one with another value
  // fails. With a version given, a missing mark fails as well.
  return base::is_blank(version) &&
         std::none_of(env->begin(), env->end(),
                      [&](const std::string& e) { return e.starts_with(name); });
}

// A child of our own is signalled directly, while a bare pid must first pass the identity check,
// since the number may belong to another process by now. With neither there is nothing to do, and
// that is a success.
base::Result<void> stop_session_process(base::Child* child, std::int64_t pid,
                                        std::string_view session_id, std::string_view version,
                                        std::string_view state_mark) {
  ProcessTree tree;
  if (child) {
    // Gathered before the kill: once the host is dead its children get a new parent and are no
    // longer found below it.
    add_terminal_below(tree, child->pid());
    // A reaped child is gone already: nothing to signal.
    if (auto r = child->signal(SIGKILL); !r && !child->reaped()) return r;
  } else if (pid >= 2) {
    if (!session_host_identity_matches(pid, session_id, version, state_mark)) {
      return base::error(
          fmt::format("refusing to terminate PID {} because it is not verified "
                      "as session {}",
                      pid, base::go_quote(session_id)));
    }
    add_terminal_below(tree, pid);
    // ESRCH means that the host ended between the check and the kill, which is the outcome wanted.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
      return base::error(base::errno_error("kill"));
    }
  }
  std::int64_t watch = pid;
  if (watch < 2 && child) watch = child->pid();
  if (watch < 2) return {};
  // On a time-out the error goes back at once, and the gathered programs are not signalled.
  if (!wait_gone(watch, 5s, 50ms)) {
    return base::error(fmt::format("session process {} is still running after kill", watch));
  }
  // The same grace the host gives its program before the kill signal.
  return end_process_tree(tree, 750ms);
}

}  // namespace tavrin::agentsession
